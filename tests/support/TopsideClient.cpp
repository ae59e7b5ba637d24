/*
 * Plays the topside end of the sensor's three TCP links: status, data and file. Commands go out on
 * the status link, and ReadPacket and WaitForText take packets from it. A keep-alive thread sends
 * on that same link, so sends share a lock, and the thread is stopped before Close or CloseStatus
 * drops the link. Recordings come over the file link through pull_, whose state is reset with each
 * new connection. The status link must be up before ArmKeepAlive, and the file link before
 * PullRecording.
 */
#include "tests/support/TopsideClient.h"

#include "platform/Clock.h"
#include "protocol/CommandIds.h"
#include "protocol/ECCmdPacket.h"
#include "protocol/TextPacket.h"

#include <cstdio>
#include <thread>

#include <sys/ioctl.h>
#include <linux/sockios.h>

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kSliceMs = 100;  // receive time-out of one look, so deadlines are kept
constexpr uint32_t kRetryMs = 20;   // tests start the sensor just before connecting

}  // namespace

std::unique_ptr<TCPClient> TopsideClient::ConnectOne(const std::string& address, uint16_t port, Duration timeout,
                                                     const char* name)
{
    auto client = std::make_unique<TCPClient>(address, port, nullptr, name);
    TCPClient::ConnectLimits limits;
    // The deadline is a fixed point in time, so all retries together share one timeout.
    limits.deadline = platform::Now() + timeout;
    limits.flush = false;  // a test wants every text the sensor sends
    limits.retryMs = kRetryMs;
    if (!client->Connect(kSliceMs, limits))
        return nullptr;
    return client;
}

platform::Socket* TopsideClient::Raw(const std::unique_ptr<TCPClient>& client)
{
    // The client keeps its socket while connected; the pointer lives as long as the link.
    return client ? client->SharedSocket().get() : nullptr;
}

bool TopsideClient::ConnectStatus(const std::string& address, uint16_t port, Duration timeout)
{
    status_ = ConnectOne(address, port, timeout, "STATUS");
    // The reader follows one byte stream, so it starts afresh with each new link.
    reader_.Reset();
    return status_ != nullptr;
}

bool TopsideClient::ConnectData(const std::string& address, uint16_t port, Duration timeout)
{
    data_ = ConnectOne(address, port, timeout, "DATA");
    return data_ != nullptr;
}

bool TopsideClient::ConnectFile(const std::string& address, uint16_t port, Duration timeout)
{
    file_ = ConnectOne(address, port, timeout, "FILE");
    pull_.ResetConnection();  // a new connection has nothing in flight
    return file_ != nullptr;
}

bool TopsideClient::Connect(const std::string& address, uint16_t basePort, Duration timeout)
{
    // With base port 5000 the links use 5000, 5001 and 5002. Each has the full timeout to itself,
    // and the first failure stops the sequence but leaves the earlier links open.
    return ConnectStatus(address, basePort, timeout) && ConnectData(address, basePort + 1, timeout) &&
           ConnectFile(address, basePort + 2, timeout);
}

void TopsideClient::CloseStatus()
{
    // The thread sends through status_, so it must have ended before the pointer is reset.
    StopKeepAlive();
    status_.reset();
}

void TopsideClient::Close()
{
    StopKeepAlive();
    status_.reset();
    data_.reset();
    file_.reset();
    pull_.ResetConnection();
}

bool TopsideClient::Send(const Packet& packet)
{
    return SendBytes(packet.Bytes());
}

bool TopsideClient::SendBytes(std::span<const uint8_t> bytes)
{
    // Keeps a caller's packet and one from the keep-alive thread from using the link at the same
    // time.
    std::lock_guard lock(sendLock_);
    return status_ && status_->SendPacket(bytes);
}

ECCmdPacket TopsideClient::KeepAlive() const
{
    // The packet is built anew for each send, so a counted one carries the number of status
    // packets read up to that moment.
    ECCmdPacket keepAlive(ToByte(EcCommand::Command19));
    if (keepAliveCounted_) {
        ECCmd c = keepAlive.GetCommand();
        ECCmdPacket::SetStatusReadMark(c, statusPacketsRead_.load());
        keepAlive.SetCommand(c);
    }
    return keepAlive;
}

bool TopsideClient::ArmKeepAlive(KeepAliveKind kind)
{
    // The old thread reads keepAliveCounted_ without a lock and must be joined before the field
    // changes. Assigning to a std::thread that still runs would also end the program.
    StopKeepAlive();
    keepAliveCounted_ = kind == KeepAliveKind::Counted;
    // The first keep-alive goes out at once on the caller's thread, so a dead link is reported
    // here and no thread starts.
    if (!Send(KeepAlive()))
        return false;
    {
        std::lock_guard lock(keepAliveLock_);
        // StopKeepAlive left the flag set; a thread started before it is cleared could leave its
        // loop at once.
        keepAliveStop_ = false;
    }
    keepAlive_ = std::thread([this] { KeepAliveLoop(); });
    return true;
}

void TopsideClient::StopKeepAlive()
{
    {
        // Setting the flag under the lock means the thread cannot miss the wake-up between testing
        // the flag and going to sleep.
        std::lock_guard lock(keepAliveLock_);
        keepAliveStop_ = true;
    }
    keepAliveWake_.notify_all();
    if (keepAlive_.joinable())
        keepAlive_.join();
}

bool TopsideClient::WaitSent(Duration timeout)
{
    platform::Socket* socket = Raw(status_);
    if (!socket || !socket->Valid())
        return false;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        int unsent = 0;
        // SIOCOUTQ also counts bytes sent but not yet acknowledged. Zero therefore means the other
        // host's TCP has them, not that the program there has read them.
        if (::ioctl(socket->Fd(), SIOCOUTQ, &unsent) != 0)
            return false;
        if (unsent == 0)
            return true;
        // Tested after the queue, so even a zero timeout gets one look.
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void TopsideClient::KeepAliveLoop()
{
    std::unique_lock lock(keepAliveLock_);
    // wait_for returns the flag: false after a full period, which sends the next keep-alive, and
    // true once a stop is asked for.
    while (!keepAliveWake_.wait_for(lock, kKeepAlivePeriod, [this] { return keepAliveStop_; })) {
        // The lock is released while sending, so StopKeepAlive can set the flag even if the send
        // blocks. A failed send does not end the loop.
        lock.unlock();
        Send(KeepAlive());
        lock.lock();
    }
}

std::optional<TopsideClient::ReceivedPacket> TopsideClient::ReadPacket(Duration timeout)
{
    if (!status_)
        return std::nullopt;
    PacketReader::Received received;
    uint16_t error = 0;
    // A time-out and every other event that is not a whole packet look the same to the caller: no
    // value.
    if (reader_.Next(*status_, received, error, platform::Now() + timeout) != PacketReader::Event::Packet)
        return std::nullopt;
    // Packets of all types count, also those WaitForText skips. The counter is atomic because the
    // keep-alive thread reads it.
    statusPacketsRead_.fetch_add(1);
    return ReceivedPacket{received.header, std::move(received.bytes)};
}

bool TopsideClient::WaitForText(std::string_view fragment, Duration timeout, std::vector<std::string>* texts)
{
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        // Each read gets only the time left, so a steady flow of other packets cannot stretch the
        // wait.
        const auto left = std::chrono::duration_cast<Duration>(deadline - Clock::now());
        std::optional<ReceivedPacket> packet = ReadPacket(left);
        if (!packet)
            return false;
        // Packets read here are gone for later readers, so the latest scan log is put aside.
        if (packet->header.GetType() == PACKET_SCAN_LOG)
            lastScanLog_ = packet;
        if (packet->header.GetType() != PACKET_TEXT)
            continue;
        TextPacket text;
        if (text.Parse(packet->bytes) != PacketResult::Ok)
            continue;
        const std::string body = text.GetText();
        // Texts are added before the comparison, so the list includes the matching one and, after
        // a failure, shows what came instead.
        if (texts)
            texts->push_back(body);
        if (body.find(fragment) != std::string::npos)
            return true;
    }
    return false;
}

TopsideClient::PullResult TopsideClient::PullRecording(Recording& out, Duration timeout)
{
    return PullRecording(out, timeout, 1);
}

TopsideClient::PullResult TopsideClient::PullRecording(RecordingTarget& target, Duration timeout, uint32_t window)
{
    if (!file_)
        return PullResult::Failed;
    return pull_.Pull(*file_, target, timeout, window);
}

TopsideClient::PullResult TopsideClient::PullRecording(Recording& out, Duration timeout, uint32_t window)
{
    // The caller's buffer is reused (a recording is tens of megabytes).
    MemoryRecording memory;
    // The buffer is moved out before `out` is reset, which would otherwise free it.
    memory.raw = std::move(out.raw);
    out = Recording{};
    const PullResult result = PullRecording(memory, timeout, window);
    // These fields are filled whatever the result, so after a failed pull `out` holds what had
    // arrived, and its buffer can serve the next pull.
    out.time = memory.opening.time;
    out.transferLength = memory.opening.transferLength;
    out.elementSize = memory.opening.elementSize;
    out.records = memory.records;
    out.raw = std::move(memory.raw);
    return result;
}

bool TopsideClient::SaveRaw(const std::filesystem::path& path, const Recording& recording)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return false;
    const bool written = std::fwrite(recording.raw.data(), 1, recording.raw.size(), file) == recording.raw.size();
    // fclose stands first so that the file is closed even after a short write. It also reports
    // errors from flushing the last buffered bytes.
    return std::fclose(file) == 0 && written;
}

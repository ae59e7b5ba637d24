/*
 * Plays the client end of three TCP links: requests and their answers on the control link, texts
 * gathered and acknowledged by a thread on the text link, and a data link left to the caller.
 * Connect opens the links in turn, starts the text thread and makes a first request. After that
 * the caller and an optional poll thread share the control link through controlLock_, held from a
 * request to its answer. Atomic flags stop or freeze the text thread, and Close ends both threads
 * before it drops the clients they use.
 */
#include "tests/support/NXPeer.h"

#include "tests/support/BoundedWait.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Connects one link as the GUI does, retrying while the head is not listening; the time-out is
// real time whatever clock the test installed.
std::unique_ptr<TCPClient> ConnectRetrying(const std::string& address, uint16_t port, const char* name,
                                           uint32_t receiveTimeoutMs, std::chrono::milliseconds timeout)
{
    auto client = std::make_unique<TCPClient>(address, port, nullptr, name);
    TCPClient::ConnectLimits limits;
    limits.flush = false;  // the head may send first (its texts)
    limits.retryMs = 50;
    const bool connected = WaitUntil(
        [&] {
            // Set anew for each attempt: a deadline fixed once before the loop would already have
            // passed on the later retries.
            limits.deadline = platform::Now() + std::chrono::milliseconds(1000);
            return client->Connect(receiveTimeoutMs, limits);
        },
        timeout, std::chrono::milliseconds(50));
    return connected ? std::move(client) : nullptr;
}

}  // namespace

bool NXPeer::Connect(const std::string& address, Ports ports, Duration timeout)
{
    Close();
    // A link that fails leaves null and skips those after it, so testing data_ covers all three.
    // Each step has the full time-out to itself. The text link's 100 ms receive time-out lets
    // TextLoop look at its flags regularly.
    control_ = ConnectRetrying(address, ports.control, "CFG Comm Control", 0, timeout);
    text_ = control_ ? ConnectRetrying(address, ports.text, "Text Comm Control", 100, timeout) : nullptr;
    data_ = text_ ? ConnectRetrying(address, ports.data, "Data Comm", 0, timeout) : nullptr;
    if (!data_) {
        Close();
        return false;
    }
    // Close has just set stop_, so the flags are cleared before the thread starts; otherwise
    // TextLoop would return at once.
    stop_ = false;
    textEnded_ = false;
    freeze_ = false;
    frozen_ = false;
    textThread_ = std::thread([this] {
        TextLoop();
        textEnded_ = true;
    });
    // The GUI's first request follows its connection at once (its status poll); a peer that
    // says nothing is dropped by the head. The calibration request counts no status answers.
    if (!RequestCalibration(timeout)) {
        Close();
        return false;
    }
    return true;
}

void NXPeer::Close()
{
    // The poll thread goes first because it uses control_. Then stop_ and the disconnect bring
    // TextLoop out of its receive, and text_ is released only after the join, since that thread
    // uses it without a lock. On a peer that is already closed these steps do nothing, so Close
    // may be repeated.
    StopPolling();
    stop_ = true;
    if (text_)
        text_->Disconnect();
    if (textThread_.joinable())
        textThread_.join();
    text_.reset();
    control_.reset();
    data_.reset();
}

void NXPeer::PollStatus(Duration period)
{
    StopPolling();
    stopPoll_ = false;
    pollThread_ = std::thread([this, period] {
        std::array<uint8_t, nxstatus::kBlockSize> block{};
        for (;;) {
            {
                // The wait doubles as the pause between polls, so the first request goes out after
                // one period. The lock is dropped before Exchange; held through it, it would keep
                // StopPolling from setting its flag.
                std::unique_lock lock(pollLock_);
                if (pollWake_.wait_for(lock, period, [&] { return stopPoll_.load(); }))
                    return;
            }
            if (!Exchange(statusRequest_.Bytes(), NX_STATUS_ACK, block, std::chrono::seconds(10)))
                return;
        }
    });
}

void NXPeer::StopPolling()
{
    {
        // The flag is atomic, yet set under the lock: otherwise the notification could fall
        // between the poll thread's test and its wait, and be missed for a whole period.
        std::lock_guard lock(pollLock_);
        stopPoll_ = true;
    }
    pollWake_.notify_all();
    if (pollThread_.joinable())
        pollThread_.join();
}

void NXPeer::NoteSent()
{
    lastSent_ = std::chrono::steady_clock::now().time_since_epoch().count();
}

bool NXPeer::Exchange(std::span<const uint8_t> request, uint16_t answer, std::span<uint8_t> data, Duration timeout)
{
    // Held until the answer is read, so a poll and a test's own request cannot take each other's
    // answers.
    std::lock_guard lock(controlLock_);
    if (!control_ || !control_->SendPacket(request))
        return false;
    NoteSent();
    return ReadAnswer(answer, data, timeout);
}

void NXPeer::Freeze()
{
    StopPolling();
    freeze_ = true;
    // The text thread finishes what it holds (a packet read is answered) and then reads no more.
    WaitUntil([&] { return frozen_.load() || textEnded_.load() || !textThread_.joinable(); }, std::chrono::seconds(30));
}

bool NXPeer::ReadAnswer(uint16_t id, std::span<uint8_t> data, Duration timeout)
{
    const auto socket = control_ ? control_->SharedSocket() : nullptr;
    if (!socket)
        return false;
    socket->SetReceiveTimeout(static_cast<uint32_t>(timeout.count()));
    std::array<uint8_t, NXPacketHeader::kSize> bytes{};
    uint16_t error = 0;
    if (!control_->ReadPacketHdr(bytes, error))
        return false;
    const NXPacketHeader header = NXPacketHeader::Read(bytes);
    // The length must match exactly: 450 for a calibration block, 0 for an acknowledgement with an
    // empty span. On a mismatch the body is left unread.
    if (header.id != id || header.dataLength != data.size())
        return false;
    return data.empty() || control_->ReadPacketData(data, error);
}

std::optional<std::array<uint8_t, nxstatus::kBlockSize>> NXPeer::RequestStatus(Duration timeout)
{
    std::array<uint8_t, nxstatus::kBlockSize> block{};
    if (!Exchange(statusRequest_.Bytes(), NX_STATUS_ACK, block, timeout))
        return std::nullopt;
    return block;
}

std::optional<std::array<uint8_t, 450>> NXPeer::RequestCalibration(Duration timeout)
{
    std::array<uint8_t, 450> block{};
    if (!Exchange(calibrationRequest_.Bytes(), NX_CAL_ACK, block, timeout))
        return std::nullopt;
    return block;
}

bool NXPeer::SendGuiConfig(const NXGuiConfig& config, Duration timeout)
{
    NXGuiCFGPacket packet;
    packet.SetConfig(config);
    return Exchange(packet.Bytes(), NX_GUI_CFG_ACK, {}, timeout);
}

bool NXPeer::SendGuiConfigs(std::span<const NXGuiConfig> configs, Duration timeout)
{
    std::vector<uint8_t> bytes;
    for (const NXGuiConfig& config : configs) {
        NXGuiCFGPacket packet;
        packet.SetConfig(config);
        const auto one = packet.Bytes();
        bytes.insert(bytes.end(), one.begin(), one.end());
    }
    std::lock_guard lock(controlLock_);
    if (!control_ || !control_->SendPacket(bytes))
        return false;
    NoteSent();
    // The time-out applies to each answer: three configurations go out in one write, then up to
    // three acknowledgements are read, each with its own wait.
    for (std::size_t i = 0; i < configs.size(); ++i)
        if (!ReadAnswer(NX_GUI_CFG_ACK, {}, timeout))
            return false;
    return true;
}

bool NXPeer::SendGain(uint8_t code, Duration timeout)
{
    NXGainPacket packet;
    packet.SetGain(code);
    return Exchange(packet.Bytes(), NX_GAIN_ACK, {}, timeout);
}

bool NXPeer::SendControlBytes(std::span<const uint8_t> bytes)
{
    // No answer is read here; if one comes, the next exchange finds it first and fails on its id.
    std::lock_guard lock(controlLock_);
    if (!control_ || !control_->SendPacket(bytes))
        return false;
    NoteSent();
    return true;
}

bool NXPeer::SendTextBytes(std::span<const uint8_t> bytes)
{
    if (!text_ || !text_->SendPacket(bytes))
        return false;
    NoteSent();
    return true;
}

bool NXPeer::TextClosedByHead(Duration timeout)
{
    // The flag is set however TextLoop ends, so an unexpected packet or a failed acknowledgement
    // also makes this true.
    return WaitUntil([&] { return textEnded_.load(); }, timeout);
}

bool NXPeer::ControlClosedByHead(Duration timeout)
{
    // Holding the lock keeps polls out while incoming bytes are discarded. Each receive gets the
    // full time-out, so arriving data extends the wait.
    std::lock_guard lock(controlLock_);
    const auto socket = control_ ? control_->SharedSocket() : nullptr;
    if (!socket)
        return true;
    socket->SetReceiveTimeout(static_cast<uint32_t>(timeout.count()));
    std::array<uint8_t, 64> scratch{};
    for (;;) {
        uint16_t error = 0;
        const long n = socket->ReceiveSome(scratch, &error);
        if (n == 0)
            return true;
        if (n < 0)
            return error != platform::kSocketTimedOut;
    }
}

std::vector<NXPeer::Text> NXPeer::Texts() const
{
    std::lock_guard lock(textsLock_);
    return texts_;
}

bool NXPeer::WaitForText(const std::string& fragment, Duration timeout)
{
    // Searches every text kept so far, including those from before this call or an earlier
    // connection.
    return WaitUntil(
        [&] {
            for (const Text& t : Texts())
                if (t.text.find(fragment) != std::string::npos)
                    return true;
            return false;
        },
        timeout);
}

void NXPeer::TextLoop()
{
    // Bytes are gathered across the short receive time-outs, so a packet split by one is whole.
    std::vector<uint8_t> pending;
    std::array<uint8_t, 512> chunk{};
    NXTextACKPacket ack;
    const size_t packetSize = NXTextPacket::kTotalSize;
    while (!stop_.load()) {
        if (freeze_.load()) {
            frozen_ = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        uint16_t error = 0;
        const long n = text_->ReceiveSome(chunk, error);
        if (n == 0 || (n < 0 && error != platform::kSocketTimedOut))
            return;
        if (n > 0)
            pending.insert(pending.end(), chunk.begin(), chunk.begin() + n);
        while (pending.size() >= NXPacketHeader::kSize) {
            const NXPacketHeader header =
                NXPacketHeader::Read(std::span<const uint8_t, NXPacketHeader::kSize>(pending.data(), NXPacketHeader::kSize));
            // Checked as soon as the header is in, so a wrong packet ends the loop without waiting
            // for its body.
            if (header.id != NX_TEXT || header.dataLength != NXTextPacket::kDataSize)
                return;  // not a text packet: the test sees no more texts
            if (pending.size() < packetSize)
                break;
            NXTextPacket packet;
            std::copy(pending.begin(), pending.begin() + packetSize, packet.GetPacket());
            pending.erase(pending.begin(), pending.begin() + packetSize);
            {
                std::lock_guard lock(textsLock_);
                texts_.push_back({packet.Level(), std::string(packet.Text())});
            }
            // A slow GUI: the acknowledgement waits (a freeze or the end meanwhile keeps it back).
            const auto answerAt = std::chrono::steady_clock::now() + textAnswerDelay_.load();
            while (std::chrono::steady_clock::now() < answerAt && !stop_.load() && !freeze_.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // The text stays in texts_ but is not counted as answered. The outer loop then ends
            // or, on a freeze, sets frozen_, which Freeze is waiting for.
            if (stop_.load() || freeze_.load())
                break;
            if (!text_->SendPacket(ack.Bytes()))
                return;
            NoteSent();
            textsAnswered_.fetch_add(1);
        }
    }
}

std::unique_ptr<platform::Socket> NXPeer::ConnectFrom(const std::string& source, const std::string& address,
                                                      uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return nullptr;
    auto socket = std::make_unique<platform::Socket>(fd);
    // The local port stays 0, so the kernel picks a free one; binding before the connect is what
    // fixes the source address.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    if (inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1 ||
        inet_pton(AF_INET, address.c_str(), &remote.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0)
        return nullptr;
    return socket;
}

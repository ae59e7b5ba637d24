#include "tests/support/TopsideClient.h"

#include "platform/Clock.h"
#include "processing/RawFormat.h"
#include "protocol/TextPacket.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kSliceMs = 100;  // receive time-out of one look, so deadlines are kept

}  // namespace

std::unique_ptr<platform::Socket> TopsideClient::ConnectOne(const std::string& address, uint16_t port,
                                                           Duration timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (auto socket = platform::Socket::Connect(address, port)) {
            socket->SetNoDelay(true);
            socket->SetReceiveTimeout(kSliceMs);
            return socket;
        }
        if (Clock::now() >= deadline)
            return nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool TopsideClient::ConnectStatus(const std::string& address, uint16_t port, Duration timeout)
{
    status_ = ConnectOne(address, port, timeout);
    return status_ != nullptr;
}

bool TopsideClient::ConnectData(const std::string& address, uint16_t port, Duration timeout)
{
    data_ = ConnectOne(address, port, timeout);
    return data_ != nullptr;
}

bool TopsideClient::ConnectFile(const std::string& address, uint16_t port, Duration timeout)
{
    file_ = ConnectOne(address, port, timeout);
    requestsAhead_ = 0;  // a new connection has nothing in flight
    return file_ != nullptr;
}

bool TopsideClient::Connect(const std::string& address, uint16_t basePort, Duration timeout)
{
    return ConnectStatus(address, basePort, timeout) && ConnectData(address, basePort + 1, timeout) &&
           ConnectFile(address, basePort + 2, timeout);
}

void TopsideClient::CloseStatus()
{
    if (status_)
        status_->Shutdown();
    status_.reset();
}

void TopsideClient::Close()
{
    for (auto* socket : {&status_, &data_, &file_}) {
        if (*socket)
            (*socket)->Shutdown();
        socket->reset();
    }
    requestsAhead_ = 0;
}

bool TopsideClient::Send(const Packet& packet)
{
    return SendBytes(packet.Bytes());
}

bool TopsideClient::SendBytes(std::span<const uint8_t> bytes)
{
    return status_ && status_->SendAll(bytes);
}

bool TopsideClient::ReadExact(platform::Socket& socket, std::span<uint8_t> out, Duration timeout)
{
    const auto deadline = Clock::now() + timeout;
    std::size_t have = 0;
    while (have < out.size()) {
        uint16_t error = 0;
        const long n = socket.ReceiveSome(out.subspan(have), &error);
        if (n > 0) {
            have += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0 || error != platform::kSocketTimedOut || Clock::now() >= deadline)
            return false;
    }
    return true;
}

std::optional<TopsideClient::ReceivedPacket> TopsideClient::ReadPacket(Duration timeout)
{
    if (!status_)
        return std::nullopt;
    ReceivedPacket packet;
    packet.bytes.resize(PacketHdr::kSize);
    if (!ReadExact(*status_, packet.bytes, timeout))
        return std::nullopt;
    if (PacketHdr::Check(packet.bytes, packet.header) != PacketResult::Ok)
        return std::nullopt;
    const std::optional<uint32_t> payload = PayloadBytesOnWire(packet.header.GetType());
    if (!payload)
        return std::nullopt;
    packet.bytes.resize(PacketHdr::kSize + *payload);
    if (!ReadExact(*status_, std::span<uint8_t>(packet.bytes).subspan(PacketHdr::kSize), timeout))
        return std::nullopt;
    return packet;
}

bool TopsideClient::WaitForText(std::string_view fragment, Duration timeout, std::vector<std::string>* texts)
{
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        const auto left = std::chrono::duration_cast<Duration>(deadline - Clock::now());
        std::optional<ReceivedPacket> packet = ReadPacket(left);
        if (!packet)
            return false;
        if (packet->header.GetType() == PACKET_SCAN_LOG)
            lastScanLog_ = packet;
        if (packet->header.GetType() != PACKET_TEXT)
            continue;
        TextPacket text;
        if (text.Parse(packet->bytes) != PacketResult::Ok)
            continue;
        const std::string body = text.GetText();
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

TopsideClient::PullResult TopsideClient::PullRecording(Recording& out, Duration timeout, uint32_t window)
{
    if (!file_)
        return PullResult::Failed;
    window = std::max<uint32_t>(window, 1);
    // The caller's buffer is reused (a recording is tens of megabytes): every byte of it is
    // overwritten by what arrives, so it is not cleared first.
    std::vector<uint8_t> buffer = std::move(out.raw);
    out = Recording{};
    out.raw = std::move(buffer);
    recordsPulled_ = 0;
    std::vector<uint8_t> opening(17 + 11 + 7);
    if (!ReadExact(*file_, opening, timeout) || std::memcmp(opening.data(), "TS:", 3) != 0 ||
        std::memcmp(opening.data() + 17, "FL:", 3) != 0 || std::memcmp(opening.data() + 28, "SC:", 3) != 0)
        return PullResult::Failed;
    std::memcpy(&out.time, opening.data() + 3, sizeof(TimeTag));
    std::memcpy(&out.transferLength, opening.data() + 20, 8);
    std::memcpy(&out.elementSize, opening.data() + 31, 4);
    const uint64_t overhead = sizeof(RawFileHeader) + sizeof(RawTrailer);
    if (out.elementSize == 0 || out.transferLength < overhead ||
        (out.transferLength - overhead) % out.elementSize != 0)
        return PullResult::Failed;
    const uint64_t elements = (out.transferLength - overhead) / out.elementSize;

    out.raw.resize(out.transferLength);
    if (!ReadExact(*file_, std::span<uint8_t>(out.raw).first(sizeof(RawFileHeader)), timeout))
        return PullResult::Failed;

    // Requests left over from a cancelled recording are answered first, with this one's records.
    uint64_t asked = std::min(requestsAhead_, elements);
    requestsAhead_ -= asked;
    static constexpr uint8_t kRequest[3] = {'R', 'D', ':'};
    // Room for one send of a whole window of requests.
    std::array<uint8_t, 3 * 64> requests{};
    for (std::size_t k = 0; k < requests.size(); k += 3)
        std::memcpy(requests.data() + k, kRequest, 3);
    const uint64_t burst = requests.size() / 3;
    for (uint64_t i = 0; i < elements; ++i) {
        // Top the window up to `window` requests beyond the records already received.
        const uint64_t wanted = std::min<uint64_t>(elements, i + window);
        while (asked < wanted) {
            const uint64_t count = std::min(wanted - asked, burst);
            if (!file_->SendAll(std::span<const uint8_t>(requests).first(3 * count)))
                return PullResult::Failed;
            asked += count;
        }
        uint8_t* element = out.raw.data() + sizeof(RawFileHeader) + i * out.elementSize;
        // "RESET" (5 bytes) comes in place of an element when the scan was stopped.
        const std::size_t probe = std::min<std::size_t>(5, out.elementSize);
        if (!ReadExact(*file_, {element, probe}, timeout))
            return PullResult::Failed;
        if (probe == 5 && std::memcmp(element, "RESET", 5) == 0) {
            // "RESET" answered request i; those after it are still queued at the sensor.
            requestsAhead_ += asked - (i + 1);
            return PullResult::Reset;
        }
        if (!ReadExact(*file_, {element + probe, out.elementSize - probe}, timeout))
            return PullResult::Failed;
        ++out.records;
        recordsPulled_ = out.records;
    }
    // The final pitch/roll block replaces the one of the header, as on the sensor disk.
    std::array<uint8_t, sizeof(PitchRollBlock)> pitchRoll{};
    if (!ReadExact(*file_, pitchRoll, timeout) ||
        !ReadExact(*file_, std::span<uint8_t>(out.raw).last(sizeof(RawTrailer)), timeout))
        return PullResult::Failed;
    std::memcpy(out.raw.data() + offsetof(RawFileHeader, PitchRoll), pitchRoll.data(), pitchRoll.size());
    return PullResult::Complete;
}

bool TopsideClient::SaveRaw(const std::filesystem::path& path, const Recording& recording)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return false;
    const bool written = std::fwrite(recording.raw.data(), 1, recording.raw.size(), file) == recording.raw.size();
    return std::fclose(file) == 0 && written;
}

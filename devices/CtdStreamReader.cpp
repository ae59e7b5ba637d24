#include "devices/CtdStreamReader.h"

#include "platform/Socket.h"

#include <arpa/inet.h>
#include <cmath>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

namespace devices {

CtdStreamReader::Outcome CtdStreamReader::Next(const Receive& receive, CtdPacket& packet, uint16_t& error)
{
    const uint8_t* frame = nullptr;
    const Outcome outcome = Next(receive, frame, error);
    if (outcome == Outcome::Packet)
        packet.Assign(std::span<const uint8_t, CtdPacket::kSize>(frame, CtdPacket::kSize));
    return outcome;
}

CtdStreamReader::Outcome CtdStreamReader::Next(const Receive& receive, const uint8_t*& packetBytes, uint16_t& error)
{
    constexpr std::size_t kSize = CtdPacket::kSize;
    while (end_ - start_ < kSize) {
        if (start_ > 0) {
            // Fewer than 27 bytes are held: moved to the front, they leave the whole buffer for
            // one large receive instead of a small one into the tail.
            std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
            end_ -= start_;
            start_ = 0;
        }
        error = 0;
        const long got = receive(std::span<uint8_t>(buffer_.data() + end_, kBufferSize - end_), error);
        if (got <= 0) {
            if (got == 0 && error == 0)
                error = platform::kSocketPeerClosed;
            return Outcome::ReadFailed;
        }
        end_ += static_cast<std::size_t>(got);
    }

    const uint8_t* frame = buffer_.data() + start_;
    const bool sync = frame[0] == 0x03 && frame[1] == 0x3D;
    // A packet cut short by the sender shows the next packet's start (sync word and the same
    // version byte) inside the 27 bytes: that frame mixes two packets and is not taken.
    bool cutShort = false;
    for (const uint8_t* at = frame + 1; sync && !cutShort;) {
        at = static_cast<const uint8_t*>(std::memchr(at, 0x03, static_cast<std::size_t>(frame + kSize - 2 - at)));
        if (!at)
            break;
        cutShort = at[1] == 0x3D && at[2] == frame[2];
        ++at;
    }
    if (sync && !cutShort) {
        packetBytes = frame;
        start_ += kSize;
        return Outcome::Packet;
    }
    // Skip to the next possible sync word (0x03 0x3D on the wire; a lone 0x03 at the very end
    // may be its first half).
    std::size_t skip = kSize;
    for (std::size_t k = 1; k < kSize; ++k) {
        if (frame[k] == 0x03 && (k + 1 == kSize || frame[k + 1] == 0x3D)) {
            skip = k;
            break;
        }
    }
    start_ += skip;
    return Outcome::BadSync;
}

bool CtdValuesFinite(const CtdPacket& packet)
{
    return std::isfinite(packet.GetTemperature()) && std::isfinite(packet.GetSalinity()) &&
           std::isfinite(packet.GetPressure());
}

std::string PeerAddressOf(const platform::Socket& socket)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getpeername(socket.Fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sin_family != AF_INET)
        return {};
    char text[INET_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET, &address.sin_addr, text, sizeof text))
        return {};
    return text;
}

bool PeerIsAllowed(const platform::Socket& socket, const std::string& allowed, std::string* from)
{
    const std::string peer = PeerAddressOf(socket);
    if (from)
        *from = peer;
    return allowed.empty() || peer == allowed;
}

}  // namespace devices

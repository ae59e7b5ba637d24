/*
 * Turns a byte stream into packets through a read-ahead buffer in which start_ to end_ marks the
 * bytes still unread. Next receives until 27 are held and leaves the decision to TakeHeld. Two
 * checks for receivers follow: finite values and the peer's address.
 */
#include "devices/CtdStreamReader.h"

#include "platform/Socket.h"

#include <cmath>
#include <cstring>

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
            // With start_ 4080 and end_ 4096, 16 bytes move and 4080 are free.
            end_ -= start_;
            start_ = 0;
        }
        error = 0;
        const long got = receive(std::span<uint8_t>(buffer_.data() + end_, kBufferSize - end_), error);
        if (got <= 0) {
            // A close arrives as 0 with no code of its own; a code the callback did set is kept.
            if (got == 0 && error == 0)
                error = platform::kSocketPeerClosed;
            return Outcome::ReadFailed;
        }
        end_ += static_cast<std::size_t>(got);
    }
    return TakeHeld(packetBytes);
}

bool CtdValuesFinite(const CtdPacket& packet)
{
    return std::isfinite(packet.GetTemperature()) && std::isfinite(packet.GetSalinity()) &&
           std::isfinite(packet.GetPressure());
}

bool PeerIsAllowed(const platform::Socket& socket, const std::string& allowed, std::string* from)
{
    const std::string peer = platform::PeerAddressOf(socket);
    // Filled before the comparison, so a refused peer can be named too; the match is on exact
    // text.
    if (from)
        *from = peer;
    return allowed.empty() || peer == allowed;
}

}  // namespace devices

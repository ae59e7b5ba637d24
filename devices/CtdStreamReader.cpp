#include "devices/CtdStreamReader.h"

#include "platform/Socket.h"

#include <arpa/inet.h>
#include <cmath>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace devices {

namespace {

// True when the sync word followed by the frame's own version byte starts at one of the
// offsets 1 to 24 of the 27-byte frame. Every packet is checked, so this is the reader's inner
// loop: sixteen offsets at a time where the machine has the vector unit, all loads inside the
// frame.
bool HoldsPacketStart(const uint8_t* frame)
{
#if defined(__SSE2__)
    const __m128i low = _mm_set1_epi8(0x03);
    const __m128i high = _mm_set1_epi8(0x3D);
    const __m128i version = _mm_set1_epi8(static_cast<char>(frame[2]));
    auto starts = [&](const uint8_t* at) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 1));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 2));
        const __m128i hit =
            _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(a, low), _mm_cmpeq_epi8(b, high)), _mm_cmpeq_epi8(c, version));
        return _mm_movemask_epi8(hit) != 0;
    };
    static_assert(CtdPacket::kSize == 27, "offsets 1..16 and 9..24, each reading two bytes further");
    return starts(frame + 1) || starts(frame + 9);
#else
    for (std::size_t k = 1; k + 2 < CtdPacket::kSize; ++k)
        if (frame[k] == 0x03 && frame[k + 1] == 0x3D && frame[k + 2] == frame[2])
            return true;
    return false;
#endif
}

}  // namespace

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
    const bool cutShort = sync && HoldsPacketStart(frame);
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

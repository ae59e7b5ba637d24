#pragma once
// Reading CtdPackets off the vehicle's TCP stream, shared by the single-sensor controller and the
// heads of the two-head lidar. The stream has no framing beyond the sync word, so the reader
// takes 27 bytes at a time and, when they do not start with 0x3D03 (a sender out of step, a
// stray byte, a packet cut short), looks for the next sync word in what it already holds
// instead of misreading every later packet. Bytes are read ahead in blocks; a receive time-out
// keeps what had arrived, so a packet split over the time-out is still read whole.
//
// Also here: the rule for which values a receiver takes, and the check that a connecting peer
// is the configured vehicle.
#include "devices/CtdPacket.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace platform {
class Socket;
}

namespace devices {

class CtdStreamReader {
public:
    enum class Outcome {
        Packet,      // a packet with the sync word
        BadSync,     // 1 to 27 bytes skipped while looking for the next sync word
        ReadFailed,  // the receive failed (time-out, error or the peer closed; error set)
    };

    // One receive of at most buffer.size() bytes, as platform::Socket::ReceiveSome: > 0 bytes
    // received, 0 the peer closed, < 0 failure with the socket error code in `error`.
    using Receive = std::function<long(std::span<uint8_t> buffer, uint16_t& error)>;

    static constexpr std::size_t kBufferSize = 4096;

    // Reads until it can decide on the next 27 bytes. `packet` is set for Packet only.
    Outcome Next(const Receive& receive, CtdPacket& packet, uint16_t& error);
    // The same without the copy: for Packet, `frame` points at the packet's 27 bytes inside the
    // reader, valid until the next call.
    Outcome Next(const Receive& receive, const uint8_t*& frame, uint16_t& error);
    // Decides on the next 27 bytes held, without receiving; Buffered() must be at least 27.
    // What Next does once enough bytes are held: a caller reading a burst goes through the
    // read-ahead with this, packet after packet, after one Next.
    Outcome TakeHeld(const uint8_t*& frame);
    // Forgets everything held (a new connection starts a new stream).
    void Reset() { start_ = end_ = 0; }
    std::size_t Buffered() const { return end_ - start_; }

private:
    std::array<uint8_t, kBufferSize> buffer_{};
    std::size_t start_ = 0;
    std::size_t end_ = 0;
};

namespace detail {

// True when the sync word followed by the frame's own version byte starts at one of the
// offsets 1 to 24 of the 27-byte frame. Every packet is checked, so this is the reader's inner
// loop: sixteen offsets at a time where the machine has the vector unit, all loads inside the
// frame.
inline bool HoldsPacketStart(const uint8_t* frame)
{
    static_assert(CtdPacket::kSize == 27, "offsets 1..16 and 9..24, each reading two bytes further");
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
    return starts(frame + 1) || starts(frame + 9);
#else
    for (std::size_t k = 1; k + 2 < CtdPacket::kSize; ++k)
        if (frame[k] == 0x03 && frame[k + 1] == 0x3D && frame[k + 2] == frame[2])
            return true;
    return false;
#endif
}

}  // namespace detail

inline CtdStreamReader::Outcome CtdStreamReader::TakeHeld(const uint8_t*& packetBytes)
{
    constexpr std::size_t kSize = CtdPacket::kSize;
    const uint8_t* frame = buffer_.data() + start_;
    // A packet cut short by the sender shows the next packet's start (sync word and the same
    // version byte) inside the 27 bytes: that frame mixes two packets and is not taken.
    if (frame[0] == 0x03 && frame[1] == 0x3D && !detail::HoldsPacketStart(frame)) {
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

// True when all three values are finite numbers (NaN or infinity would reach every range).
bool CtdValuesFinite(const CtdPacket& packet);

// Water a CTD can report, and the refractive index that follows from it; a value outside these
// ranges comes from a broken sender or sensor, and using it would bend every range and mirror
// angle of the scan.
struct CtdLimits {
    double minTemperature = -5.0, maxTemperature = 45.0;  // degrees C
    double minSalinity = 0.0, maxSalinity = 45.0;         // psu
    double minPressure = 0.0, maxPressure = 12000.0;      // dbar
    double minIndex = 1.30, maxIndex = 1.40;
};
inline bool CtdValuesPlausible(double temperature, double salinity, double pressure, double index,
                               const CtdLimits& limits = {})
{
    // Written so that NaN fails every comparison.
    return temperature >= limits.minTemperature && temperature <= limits.maxTemperature &&
           salinity >= limits.minSalinity && salinity <= limits.maxSalinity && pressure >= limits.minPressure &&
           pressure <= limits.maxPressure && index >= limits.minIndex && index <= limits.maxIndex;
}

// True when `allowed` is empty (any peer) or equals the peer's address; `from` gets the peer's
// address for a message.
bool PeerIsAllowed(const platform::Socket& socket, const std::string& allowed, std::string* from = nullptr);

}  // namespace devices

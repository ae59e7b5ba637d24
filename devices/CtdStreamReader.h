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
    // Forgets everything held (a new connection starts a new stream).
    void Reset() { start_ = end_ = 0; }
    std::size_t Buffered() const { return end_ - start_; }

private:
    std::array<uint8_t, kBufferSize> buffer_{};
    std::size_t start_ = 0;
    std::size_t end_ = 0;
};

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

// The peer's dotted IPv4 address; empty when it cannot be told.
std::string PeerAddressOf(const platform::Socket& socket);
// True when `allowed` is empty (any peer) or equals the peer's address; `from` gets the peer's
// address for a message.
bool PeerIsAllowed(const platform::Socket& socket, const std::string& allowed, std::string* from = nullptr);

}  // namespace devices

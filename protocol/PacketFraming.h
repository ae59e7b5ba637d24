#pragma once
// Reading the packets of the status/command and data links from a byte stream, without knowing
// the socket behind it: exact reads of header and payload, resynchronisation on the sync word
// after a loss of alignment, and the checks of type and length before anything is sized from
// the peer's numbers. The topside GUI's link threads, the test peer and kvd_scan_client all read
// with this code.
#include "platform/Clock.h"
#include "protocol/Packet.h"
#include "utils/ByteStream.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

using HeaderBytes = std::array<uint8_t, PacketHdr::kSize>;

enum class ResyncResult : uint8_t { Found, NotFound, TimedOut, Closed, Failed };

// Searches the stream for the sync bytes F0 3D and reads the rest of the header that starts
// there into `header`. Gives up after `maxScan` bytes without a sync word (NotFound), or when a
// receive fails (Closed, Failed; TimedOut once `deadline`, or without one the first receive
// time-out, has passed). A sync word split between two receives is found.
ResyncResult ResyncToHeader(ByteStream& stream, HeaderBytes& header, uint16_t& error, std::size_t maxScan = 1024,
                            std::optional<platform::SteadyTime> deadline = std::nullopt);

// The same, starting with the 14 bytes just read as a header that cannot be trusted (a wrong
// sync word, or read after the stream lost its alignment): a valid header there is taken as it
// is, a sync word inside it is followed, and only then is the stream searched. So the packet
// that follows a skipped one is not lost.
ResyncResult RealignHeader(ByteStream& stream, HeaderBytes& header, uint16_t& error, std::size_t maxScan = 1024,
                           std::optional<platform::SteadyTime> deadline = std::nullopt);

uint16_t HeaderSync(const HeaderBytes& header);
uint16_t HeaderType(const HeaderBytes& header);
uint16_t HeaderPayloadLength(const HeaderBytes& header);

// Reads whole packets, one after the other, and keeps track of the alignment: after an unknown
// packet or a bad header the next header is searched for, not trusted.
class PacketReader {
public:
    static constexpr std::size_t kDrainLimit = 1024;  // payload bytes of an unknown packet skipped

    enum class Event : uint8_t {
        Packet,       // `bytes` holds header and payload as on the wire
        UnknownType,  // header of a type no link carries; up to kDrainLimit payload bytes drained
        NoSync,       // no header found within the resync bound
        TimedOut,
        Closed,
        Failed,
    };

    struct Received {
        PacketHdr header;
        std::vector<uint8_t> bytes;  // header and payload
    };

    // The next packet. Payload sizes come from the packet type, never from the peer's length
    // field (a text packet always carries 126 bytes whatever its field says).
    Event Next(ByteStream& stream, Received& out, uint16_t& error,
               std::optional<platform::SteadyTime> deadline = std::nullopt);

    bool Aligned() const { return aligned_; }
    void Realign() { aligned_ = false; }
    void Reset() { aligned_ = true; }

private:
    bool aligned_ = true;
};

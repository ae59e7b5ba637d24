/*
 * Cuts a byte stream into whole packets and finds the way back to a header when the position in
 * the stream is in doubt. PacketReader::Next reads 14 bytes, has RealignHeader shift them or
 * search on when needed, checks them, then reads the payload its type calls for. Its aligned_ flag
 * outlives the call: once a payload breaks off or a type is unknown, the next call realigns even
 * if its bytes begin with a sync word. Search is the scan behind ResyncToHeader and RealignHeader;
 * a header it finds has only its sync word verified, so PacketHdr::Check must still follow.
 */
#include "protocol/PacketFraming.h"

#include "platform/Socket.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint8_t kSyncLow = PacketHdr::kSync & 0xFF;  // the sync word as it stands in the stream
constexpr uint8_t kSyncHigh = PacketHdr::kSync >> 8;

// Low byte first whatever the host's byte order: F0 3D gives 0xF0 | 0x3D00 = 0x3DF0. The offset
// may be at most 12.
uint16_t U16At(const HeaderBytes& header, std::size_t offset)
{
    return static_cast<uint16_t>(header[offset] | (header[offset + 1] << 8));
}

// Used once a sync word is in hand and only the rest of the header was missing, which is why a
// complete read counts as Found.
ResyncResult FromRead(ReadStatus status)
{
    switch (status) {
    case ReadStatus::Ok: return ResyncResult::Found;
    case ReadStatus::TimedOut: return ResyncResult::TimedOut;
    case ReadStatus::Closed: return ResyncResult::Closed;
    case ReadStatus::Failed: break;
    }
    return ResyncResult::Failed;
}

}  // namespace

uint16_t HeaderSync(const HeaderBytes& header) { return U16At(header, 0); }
uint16_t HeaderType(const HeaderBytes& header) { return U16At(header, 2); }
uint16_t HeaderPayloadLength(const HeaderBytes& header) { return U16At(header, 8); }

namespace {

// Slides a window of one kept byte and up to 8 new ones over the stream. At most 9 bytes are in
// hand at a match, fewer than a header's 14, so the scan never eats into the payload behind it.
ResyncResult Search(ByteStream& stream, HeaderBytes& header, uint16_t& error, std::size_t maxScan,
                    std::optional<platform::SteadyTime> deadline, uint8_t carry)
{
    // window[0] carries the last byte of the previous receive, so a sync word split between two
    // receives is still seen; it starts as 0 (never the first sync byte) unless a caller carries
    // a byte it already holds.
    std::array<uint8_t, 9> window{};
    window[0] = carry;
    std::size_t scanned = 0;
    // Tested between receives: with a limit of 1024 and full receives of 8 bytes, the scan stops
    // at 1032.
    while (scanned <= maxScan) {
        const long n = stream.ReceiveSome(std::span<uint8_t>(window).subspan(1, 8), error);
        if (n == 0) {
            error = platform::kSocketPeerClosed;
            return ResyncResult::Closed;
        }
        if (n < 0) {
            if (error != platform::kSocketTimedOut)
                return ResyncResult::Failed;
            // The deadline is looked at only when a receive times out; while bytes keep coming,
            // maxScan ends the search.
            if (!deadline || platform::Now() >= *deadline)
                return ResyncResult::TimedOut;
            continue;
        }
        const std::size_t last = static_cast<std::size_t>(n);  // window[1..last] are new
        for (std::size_t i = 0; i < last; ++i) {
            if (window[i] != kSyncLow || window[i + 1] != kSyncHigh)
                continue;
            // A match at i = 3 after a receive of 8 leaves 6 bytes in hand, and 8 more complete
            // the header.
            const std::size_t inHand = last + 1 - i;
            std::memcpy(header.data(), window.data() + i, inHand);
            const ReadStatus rest =
                ReadExact(stream, std::span<uint8_t>(header).subspan(inHand), error, deadline);
            return FromRead(rest);
        }
        window[0] = window[last];
        scanned += last;
    }
    return ResyncResult::NotFound;
}

}  // namespace

ResyncResult ResyncToHeader(ByteStream& stream, HeaderBytes& header, uint16_t& error, std::size_t maxScan,
                            std::optional<platform::SteadyTime> deadline)
{
    return Search(stream, header, error, maxScan, deadline, 0);
}

ResyncResult RealignHeader(ByteStream& stream, HeaderBytes& header, uint16_t& error, std::size_t maxScan,
                           std::optional<platform::SteadyTime> deadline)
{
    PacketHdr checked;
    if (PacketHdr::Check(header, checked) == PacketResult::Ok)
        return ResyncResult::Found;
    // Starts at 1 because a sync word at 0 belongs to the header just refused. A match at 5 moves
    // 9 bytes to the front and reads the 5 missing ones behind them.
    for (std::size_t i = 1; i + 1 < header.size(); ++i) {
        if (header[i] != kSyncLow || header[i + 1] != kSyncHigh)
            continue;
        std::memmove(header.data(), header.data() + i, header.size() - i);
        return FromRead(ReadExact(stream, std::span<uint8_t>(header).last(i), error, deadline));
    }
    // The last byte had no successor to be compared with, so it goes along as the carry.
    return Search(stream, header, error, maxScan, deadline, header.back());
}

PacketReader::Event PacketReader::Next(ByteStream& stream, Received& out, uint16_t& error,
                                       std::optional<platform::SteadyTime> deadline)
{
    HeaderBytes header{};
    for (;;) {
        ReadStatus status = ReadExact(stream, header, error, deadline);
        if (status == ReadStatus::Ok && (!aligned_ || HeaderSync(header) != PacketHdr::kSync)) {
            switch (RealignHeader(stream, header, error, kDrainLimit, deadline)) {
            case ResyncResult::Found: break;
            case ResyncResult::NotFound: return Event::NoSync;
            // Folded into the read status, so the checks below serve both ways of getting a
            // header.
            case ResyncResult::TimedOut: status = ReadStatus::TimedOut; break;
            case ResyncResult::Closed: status = ReadStatus::Closed; break;
            case ResyncResult::Failed: status = ReadStatus::Failed; break;
            }
        }
        if (status == ReadStatus::TimedOut)
            return Event::TimedOut;
        if (status == ReadStatus::Closed)
            return Event::Closed;
        if (status == ReadStatus::Failed)
            return Event::Failed;
        aligned_ = true;

        PacketHdr checked;
        if (PacketHdr::Check(header, checked) != PacketResult::Ok) {
            // A sync word inside some other data: look again from here.
            aligned_ = false;
            continue;
        }
        out.header = checked;
        const std::optional<uint32_t> payload = PayloadBytesOnWire(checked.GetType());
        if (!payload) {
            // The length field is the only clue to the size of an unknown type, so it is followed
            // up to the limit: of 5000 announced bytes, 1024 are skipped and 3976 stay for the
            // next call to search. A time-out here still gives UnknownType, as the header is
            // already in `out`.
            std::array<uint8_t, kDrainLimit> drain{};
            const std::size_t skip = std::min<std::size_t>(checked.GetPayloadLength(), kDrainLimit);
            out.bytes.assign(header.begin(), header.end());
            const ReadStatus drained = ReadExact(stream, std::span<uint8_t>(drain).first(skip), error, deadline);
            aligned_ = false;
            if (drained == ReadStatus::Closed)
                return Event::Closed;
            if (drained == ReadStatus::Failed)
                return Event::Failed;
            return Event::UnknownType;
        }
        out.bytes.resize(PacketHdr::kSize + *payload);
        std::memcpy(out.bytes.data(), header.data(), PacketHdr::kSize);
        status = ReadExact(stream, std::span<uint8_t>(out.bytes).subspan(PacketHdr::kSize), error, deadline);
        if (status == ReadStatus::Ok)
            return Event::Packet;
        // The stream now stands somewhere inside a payload, so the next 14 bytes cannot be taken
        // as a header on sight.
        aligned_ = false;
        if (status == ReadStatus::TimedOut)
            return Event::TimedOut;
        return status == ReadStatus::Closed ? Event::Closed : Event::Failed;
    }
}

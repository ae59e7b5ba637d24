/*
 * Feeds devices::CtdStreamReader with byte sequences from memory and checks which packets,
 * outcomes and error codes come out. Packets are turned into raw bytes, cut, joined or spoiled,
 * and loaded into a Stream, which stands in for the socket's receive call. The reader pulls from
 * it through a Receive callback; ReadAll repeats that until ReadFailed, while tests that look at
 * single steps call Next themselves. The reader keeps unread bytes between calls, so a test that
 * goes on after ReadFailed must keep the same reader and the same Stream. The value rules at the
 * end are plain functions and need neither.
 */
#include "devices/CtdPacket.h"
#include "devices/CtdStreamReader.h"
#include "platform/Socket.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <string>
#include <vector>

namespace {

using Outcome = devices::CtdStreamReader::Outcome;

std::vector<uint8_t> Bytes(const CtdPacket& packet)
{
    // Two separate calls supply begin and end, so Bytes() must give a view of the same storage
    // each time, not a fresh copy.
    return {packet.Bytes().begin(), packet.Bytes().end()};
}

// A stream handed out in the given pieces (each receive gives at most one piece, cut to the
// buffer); then a time-out, or the peer closing.
struct Stream {
    // No piece may be empty: it would return 0, which means that the peer closed.
    std::deque<std::vector<uint8_t>> pieces;
    bool closeAtEnd = false;

    long operator()(std::span<uint8_t> buffer, uint16_t& error)
    {
        // Running dry is not final: a test may add pieces after a time-out and call again with the
        // same Stream.
        if (pieces.empty()) {
            // The 0 is returned without touching error; naming the close kSocketPeerClosed is left
            // to the reader.
            if (closeAtEnd)
                return 0;
            error = platform::kSocketTimedOut;
            return -1;
        }
        auto& piece = pieces.front();
        // What does not fit stays at the front for the next call: a piece of 27 bytes read into a
        // buffer of 10 gives 10 and keeps 17.
        const size_t n = std::min(piece.size(), buffer.size());
        std::copy(piece.begin(), piece.begin() + static_cast<long>(n), buffer.begin());
        piece.erase(piece.begin(), piece.begin() + static_cast<long>(n));
        if (piece.empty())
            pieces.pop_front();
        return static_cast<long>(n);
    }
};

struct Read {
    std::vector<Outcome> outcomes;
    std::vector<double> temperatures;  // of the packets, in order
};

// Collects every outcome up to and including the first ReadFailed, and the temperature of each
// packet on the way. The Stream is captured by reference, so its pieces are used up in the
// caller's object.
Read ReadAll(Stream& stream, devices::CtdStreamReader& reader)
{
    Read read;
    devices::CtdStreamReader::Receive receive = [&stream](std::span<uint8_t> b, uint16_t& e) { return stream(b, e); };
    // The bound ends the loop even if the reader never reports ReadFailed, so such an error shows
    // as a failed test and not as a hang.
    for (int guard = 0; guard < 1000; ++guard) {
        CtdPacket packet;
        uint16_t error = 0;
        const Outcome outcome = reader.Next(receive, packet, error);
        read.outcomes.push_back(outcome);
        if (outcome == Outcome::ReadFailed)
            break;
        if (outcome == Outcome::Packet)
            read.temperatures.push_back(packet.GetTemperature());
    }
    return read;
}

// A braced part such as {0x55} is a vector holding that one byte; repeated bytes need the
// parentheses form, as in vector(27, 0x77).
std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

TEST(CtdStreamReader, ReadsPacketsWhateverTheReceivesCutThem)
{
    // The three temperatures differ, so the list read back shows a lost, doubled or reordered
    // packet.
    const auto a = Bytes(CtdPacket(10.0, 30.0, 500.0));
    const auto b = Bytes(CtdPacket(11.0, 31.0, 501.0));
    const auto c = Bytes(CtdPacket(12.0, 32.0, 502.0));
    const auto all = Concat({a, b, c});
    // The same bytes are cut into single bytes, into small pieces and into larger ones that need
    // not end where a packet ends. The last piece may be shorter, hence the min with all.size().
    for (size_t piece : {1u, 5u, 26u, 27u, 28u, 81u}) {
        SCOPED_TRACE(piece);
        Stream stream;
        for (size_t i = 0; i < all.size(); i += piece)
            stream.pieces.emplace_back(all.begin() + static_cast<long>(i),
                                       all.begin() + static_cast<long>(std::min(all.size(), i + piece)));
        devices::CtdStreamReader reader;
        const Read read = ReadAll(stream, reader);
        EXPECT_EQ(read.temperatures, (std::vector<double>{10.0, 11.0, 12.0}));
        // Shows that the loop ended on the Stream's time-out and not on the guard of ReadAll.
        EXPECT_EQ(read.outcomes.back(), Outcome::ReadFailed);
    }
}

TEST(CtdStreamReader, ResynchronisesOnTheSyncWord)
{
    const auto good = Bytes(CtdPacket(10.0, 30.0, 500.0));
    const auto next = Bytes(CtdPacket(11.0, 31.0, 501.0));
    // The cut packet still begins with a valid sync word, so a frame read from there runs on into
    // the following packet, whose start then lies at offset 20.
    std::vector<uint8_t> cut(good.begin(), good.begin() + 20);  // a packet cut short by its sender
    struct Case {
        const char* name;
        std::vector<uint8_t> stream;
        std::vector<double> temperatures;
    };
    const std::vector<Case> cases = {
        {"a stray byte before a packet", Concat({{0x55}, good, next}), {10.0, 11.0}},
        {"a stray 0x03 before a packet", Concat({{0x03}, good, next}), {10.0, 11.0}},
        {"three stray bytes", Concat({good, {1, 2, 3}, next}), {10.0, 11.0}},
        {"a packet cut short", Concat({cut, good, next}), {10.0, 11.0}},
        {"27 bytes of noise", Concat({std::vector<uint8_t>(27, 0x77), next}), {11.0}},
        {"every tenth packet after a stray byte",
         Concat({good, good, good, good, good, good, good, good, good, {0xEE}, next}),
         {10.0, 10.0, 10.0, 10.0, 10.0, 10.0, 10.0, 10.0, 10.0, 11.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stream stream;
        stream.pieces.push_back(c.stream);
        devices::CtdStreamReader reader;
        const Read read = ReadAll(stream, reader);
        EXPECT_EQ(read.temperatures, c.temperatures);
        // Skipped bytes must also be reported: right temperatures alone would not show that the
        // reader noticed the disturbance.
        EXPECT_NE(std::find(read.outcomes.begin(), read.outcomes.end(), Outcome::BadSync), read.outcomes.end());
    }
}

// A frame holding a second packet start (sync word and the same version byte) at any offset
// is not taken; the sync word with another version byte, or too near the end to show its
// version, leaves the frame a packet.
TEST(CtdStreamReader, RefusesAFrameHoldingASecondPacketStartAtAnyOffset)
{
    // From offset 2 on (offset 1 would spoil the frame's own sync word); at offset 2 the start
    // overwrites the frame's version byte, which then is 0x03.
    for (size_t at = 2; at + 1 < CtdPacket::kSize; ++at) {
        // At the last offset the version byte would fall outside the frame, so both rounds build
        // the same frame and expect a packet.
        for (bool sameVersion : {true, false}) {
            SCOPED_TRACE(::testing::Message()
                         << "offset " << at << (sameVersion ? ", same version" : ", other version"));
            auto frame = Bytes(CtdPacket(10.0, 30.0, 500.0));
            frame[at] = 0x03;
            frame[at + 1] = 0x3D;
            const bool versionShown = at + 2 < CtdPacket::kSize;
            // This must follow the two writes above. At offset 2 frame[2] is already 0x03, so the
            // start planted there gets version 0x03, or 0x04 in the other round; from offset 3 on,
            // frame[2] is still the packet's own version.
            if (versionShown)
                frame[at + 2] = sameVersion ? frame[2] : static_cast<uint8_t>(frame[2] + 1);
            Stream stream;
            stream.pieces.push_back(frame);
            devices::CtdStreamReader reader;
            devices::CtdStreamReader::Receive receive = [&stream](std::span<uint8_t> b, uint16_t& e) {
                return stream(b, e);
            };
            const uint8_t* taken = nullptr;
            uint16_t error = 0;
            const bool secondStart = versionShown && sameVersion;
            EXPECT_EQ(reader.Next(receive, taken, error), secondStart ? Outcome::BadSync : Outcome::Packet);
            // A refused frame is skipped up to the second start, which may be the next packet.
            EXPECT_EQ(reader.Buffered(), secondStart ? CtdPacket::kSize - at : 0u);
        }
    }
}

TEST(CtdStreamReader, KeepsPartOfAPacketOverATimeOutAndForgetsItOnReset)
{
    const auto good = Bytes(CtdPacket(10.0, 30.0, 500.0));
    Stream stream;
    // Only the first 10 bytes arrive before the time-out; the rest comes in a later piece, and the
    // two must join into one packet.
    stream.pieces.emplace_back(good.begin(), good.begin() + 10);
    devices::CtdStreamReader reader;
    devices::CtdStreamReader::Receive receive = [&stream](std::span<uint8_t> b, uint16_t& e) { return stream(b, e); };
    CtdPacket packet;
    uint16_t error = 0;
    EXPECT_EQ(reader.Next(receive, packet, error), Outcome::ReadFailed);
    EXPECT_EQ(error, platform::kSocketTimedOut);
    EXPECT_EQ(reader.Buffered(), 10u);
    stream.pieces.emplace_back(good.begin() + 10, good.end());
    ASSERT_EQ(reader.Next(receive, packet, error), Outcome::Packet);
    EXPECT_EQ(packet.GetTemperature(), 10.0);

    stream.pieces.emplace_back(good.begin(), good.begin() + 10);
    EXPECT_EQ(reader.Next(receive, packet, error), Outcome::ReadFailed);
    reader.Reset();
    // Without the reset, these 10 bytes would be put in front of whatever the next connection
    // sends.
    EXPECT_EQ(reader.Buffered(), 0u);
    stream.closeAtEnd = true;
    EXPECT_EQ(reader.Next(receive, packet, error), Outcome::ReadFailed);
    // The variable still held the time-out of the call before, so this also shows that the reader
    // replaced it.
    EXPECT_EQ(error, platform::kSocketPeerClosed);
}

// CtdValuesFinite is tried with one bad value at a time, so each of the three must be checked by
// itself.
TEST(CtdStreamReader, ValueRules)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_TRUE(devices::CtdValuesFinite(CtdPacket(10.0, 30.0, 500.0)));
    EXPECT_FALSE(devices::CtdValuesFinite(CtdPacket(nan, 30.0, 500.0)));
    EXPECT_FALSE(devices::CtdValuesFinite(CtdPacket(10.0, inf, 500.0)));
    EXPECT_FALSE(devices::CtdValuesFinite(CtdPacket(10.0, 30.0, -inf)));

    struct Case {
        double t, s, p, n;
        bool plausible;
    };
    // Accepted rows sit on limits, refused ones just beyond: t passes at -5.0 and fails at -5.1, p
    // passes at 12000.0 and fails at 12001.0. NaN needs its own rows because every ordered
    // comparison with it is false, so a rule written as "refuse if below or above" would let it
    // through.
    const std::vector<Case> cases = {
        {10.0, 30.0, 500.0, 1.34, true},  {0.0, 0.0, 0.0, 1.336, true},    {-5.0, 45.0, 12000.0, 1.35, true},
        {-5.1, 30.0, 500.0, 1.34, false}, {45.1, 30.0, 500.0, 1.34, false}, {10.0, -0.1, 500.0, 1.34, false},
        {10.0, 45.1, 500.0, 1.34, false}, {10.0, 30.0, -1.0, 1.34, false},  {10.0, 30.0, 12001.0, 1.34, false},
        {10.0, 30.0, 500.0, 1.29, false}, {10.0, 30.0, 500.0, 1.41, false}, {nan, 30.0, 500.0, 1.34, false},
        {10.0, 30.0, 500.0, nan, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(devices::CtdValuesPlausible(c.t, c.s, c.p, c.n), c.plausible) << c.t << " " << c.s << " " << c.p << " " << c.n;
}

}  // namespace

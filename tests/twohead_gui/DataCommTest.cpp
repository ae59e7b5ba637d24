// Laser-data reception without a head: packets fed through an in-memory stream. Good packets
// are acknowledged and unpacked line by line; packets whose sizes do not fit are refused before
// a line is read and the link is marked down.
#include "protocol/NXPacket.h"
#include "tests/support/LaserDataPackets.h"
#include "tests/support/RecordingSink.h"
#include "twohead_gui/DataComm.h"
#include "twohead_gui/HeadLineSink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>

namespace {

// Bytes queued for the receiver; what it sends is kept. An empty queue reads as a receive
// time-out, as an idle head's link does.
class MemoryStream final : public ByteStream {
public:
    // Appends, so several packets can be queued back to back and read one after another.
    void Feed(const std::vector<uint8_t>& bytes) { in_.insert(in_.end(), bytes.begin(), bytes.end()); }
    // Returns the byte count, 0 for a closed link, or -1 with an error code. The queue is tested
    // first, so bytes fed before Close() are still delivered before the end of the link shows.
    long ReceiveSome(std::span<uint8_t> out, uint16_t& error) override
    {
        if (in_.empty()) {
            error = closed_ ? 0 : platform::kSocketTimedOut;
            return closed_ ? 0 : -1;
        }
        // At most 1000 bytes a receive, so packets arrive in pieces as they do over TCP.
        const size_t n = std::min({out.size(), in_.size(), size_t{1000}});
        std::copy_n(in_.begin(), n, out.begin());
        in_.erase(in_.begin(), in_.begin() + static_cast<long>(n));
        return static_cast<long>(n);
    }
    // Sending cannot fail here, so the error argument stays untouched.
    bool SendAll(std::span<const uint8_t> bytes, uint16_t&) override
    {
        sent.insert(sent.end(), bytes.begin(), bytes.end());
        return true;
    }
    // Leaves the queued bytes in place, which lets a test cut a packet at a chosen byte.
    void Close() { closed_ = true; }
    size_t Pending() const { return in_.size(); }
    // Grows over the stream's whole life, so equality with Ack() means exactly one acknowledgement
    // and nothing else was sent.
    std::vector<uint8_t> sent;

private:
    std::deque<uint8_t> in_;
    bool closed_ = false;
};

struct Seen final : HeadLineSink {
    // Holds plain copies taken during the callback, so the checks do not depend on the record
    // afterwards.
    struct Line {
        int head;
        uint8_t second;
        float rawAz0;
        bool last;
    };
    std::vector<Line> lines;
    void OnScanLine(int head, const ScanLineRecord& record, bool last) override
    {
        lines.push_back({head, record.GetTimeTag().GetSecond(), record.RawAz(0), last});
    }
};

// The bytes of a default-built acknowledgement, the form expected whatever the packet held.
std::vector<uint8_t> Ack()
{
    NXACKPacket ack;
    const auto b = ack.Bytes();
    return {b.begin(), b.end()};
}

// The log and the sink stand before the receiver because it is given their addresses: members are
// built in this order and destroyed in reverse, so both outlive it.
struct DataCommFixture : ::testing::Test {
    RecordingSink log;
    Seen seen;
    DataComm data{&log, 1, 2001, nullptr, &seen};
    MemoryStream stream;
};

}  // namespace

TEST_F(DataCommFixture, ThreeLinesAreUnpackedAtOffsets54And7568And15082)
{
    const std::vector<TimeTag> times = {WireTime(2026, 1, 31, 12, 0, 1), WireTime(2026, 1, 31, 12, 0, 2),
                                        WireTime(2026, 1, 31, 12, 0, 3)};
    const auto packet = LaserDataPacket(2, 500, 1, times);  // head 2's id on head 1's link
    uint32_t dataLength = 0;
    // The packet header takes 10 bytes, with the data length in its last four.
    std::memcpy(&dataLength, packet.data() + 6, 4);
    EXPECT_EQ(dataLength, 54u + 3 * 7514);
    // The lines' own time tags stand at those offsets of the data.
    for (uint32_t k = 0; k < 3; ++k) {
        // A line of 500 lines of sight with one point takes 14 + 500 x 15 = 7514 bytes. After the
        // 54-byte data header the lines thus start at 54, 54 + 7514 = 7568 and 7568 + 7514 =
        // 15082.
        const uint32_t offset = std::vector<uint32_t>{54, 7568, 15082}[k];
        TimeTag t;
        std::memcpy(&t, packet.data() + 10 + offset, sizeof t);
        EXPECT_EQ(t.GetSecond(), k + 1);
    }
    stream.Feed(packet);
    // The 22,606 bytes come in pieces of at most 1000, so this passes only if the receiver keeps
    // reading until the packet is complete.
    EXPECT_EQ(data.ReceivePacket(stream), DataComm::PacketResult::Lines);
    EXPECT_EQ(stream.sent, Ack());
    // Must stop the test on a mismatch, since the loop below indexes three entries.
    ASSERT_EQ(seen.lines.size(), 3u);
    for (size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(seen.lines[k].head, 1);  // taken as the link's head
        EXPECT_EQ(seen.lines[k].second, k + 1);
        EXPECT_EQ(seen.lines[k].rawAz0, -5.0f);
        // The flag marks the end of a packet, so only the third line carries it.
        EXPECT_EQ(seen.lines[k].last, k == 2);
    }
    uint16_t los = 0;
    uint8_t points = 0;
    // The record keeps the dimensions and line values after the packet has been handled.
    data.Record().GetDimensions(los, points);
    EXPECT_EQ(los, 500);
    EXPECT_EQ(points, 1);
    EXPECT_EQ(data.Record().GetLineValues().gain, 5);
    EXPECT_DOUBLE_EQ(data.Record().RefractiveIndex(), 1.34);
}

TEST_F(DataCommFixture, AChangedConfigurationIsLoggedWithDebugMessagesOn)
{
    // Passed by address, so it has to outlive the receiver that reads it.
    std::atomic<bool> debug{true};
    DataComm verbose(&log, 2, 2002, nullptr, &seen, &debug);
    stream.Feed(LaserDataPacket(2, 100, 1, {WireTime(2026, 1, 31, 12, 0, 1)}));
    stream.Feed(LaserDataPacket(2, 100, 1, {WireTime(2026, 1, 31, 12, 0, 2)}));
    // Three points make a line of sight 29 bytes instead of 15, so the data comes to 54 + 50 x 29
    // + 14 = 1518 bytes, the 10-byte packet header not counted.
    stream.Feed(LaserDataPacket(2, 50, 3, {WireTime(2026, 1, 31, 12, 0, 3)}));
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(verbose.ReceivePacket(stream), DataComm::PacketResult::Lines);
    const auto texts = log.Texts();
    const auto count = std::count_if(texts.begin(), texts.end(),
                                     [](const std::string& t) { return t.find("data configuration") != std::string::npos; });
    // The first packet is logged because nothing came before it and the third because its sizes
    // differ. The second repeats the first and adds no message.
    EXPECT_EQ(count, 2);
    EXPECT_TRUE(log.Contains("Lidar 2 data configuration -->3 points per LOS, 50 LOS per scan line, 1 scan lines per "
                             "packet, " +
                             std::to_string(54 + 50 * 29 + 14) + " bytes per packet"));
}

TEST_F(DataCommFixture, BadPacketsAreRefusedAndTheLinkMarkedDown)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> packet;
        const char* message;
    };
    NXLaserDataHeader zeroP = DataHeaderFor(100, 1, 1);
    zeroP.pointsPerLos = 0;
    NXLaserDataHeader sixP = DataHeaderFor(100, 5, 1);
    sixP.pointsPerLos = 6;
    // Set to 100 x 6 so that the header agrees with itself and only the point count, one above the
    // limit of 5, is at fault.
    sixP.pointsPerScanLine = 600;
    NXLaserDataHeader tooManyLos = DataHeaderFor(100, 1, 1);
    // One above the 2500 lines of sight allowed.
    tooManyLos.pointsPerScanLine = 2501;
    const auto line = PackedLine(100, 1, WireTime(2026, 1, 31, 12, 0, 1));
    // The length that fits one line of 100: 54 + 14 + 100 x 15 = 1568.
    const uint32_t good = static_cast<uint32_t>(54 + line.size());
    NXPacketHeader wrongId;
    wrongId.id = NX_TEXT;
    wrongId.dataLength = 257;
    std::vector<uint8_t> wrong(10);
    wrongId.Write(std::span<uint8_t, 10>(wrong.data(), 10));
    // "short length" announces two lines, which need 54 + 2 x 1514 = 3082 bytes, but gives 1568.
    // "oversized length" has to be refused on the number alone, before any room or wait for that
    // much data. "wrong id" is a bare header, so the id must be judged before the data is read.
    const Case cases[] = {
        {"P = 0", RawLaserDataPacket(NX_LASER_DATA_HEAD1, zeroP, good, line), "Laser data packet refused, Head 1"},
        {"P = 6", RawLaserDataPacket(NX_LASER_DATA_HEAD1, sixP, good, line), "Laser data packet refused, Head 1"},
        {"L = 2501", RawLaserDataPacket(NX_LASER_DATA_HEAD1, tooManyLos, good, line), "Laser data packet refused"},
        {"short length", RawLaserDataPacket(NX_LASER_DATA_HEAD1, DataHeaderFor(100, 1, 2), good, line),
         "Laser data packet refused"},
        {"oversized length", RawLaserDataPacket(NX_LASER_DATA_HEAD1, DataHeaderFor(100, 1, 1), 0xFFFFFFF0u, line),
         "data length 4294967280"},
        {"wrong id", wrong, "ERROR: Received Invalid Packet ID: 2832"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a new stream, because a refused packet may leave unread bytes that would
        // be taken for the next header.
        MemoryStream s;
        s.Feed(c.packet);
        log.Clear();
        seen.lines.clear();
        EXPECT_EQ(data.ReceivePacket(s), DataComm::PacketResult::LinkDown);
        EXPECT_TRUE(log.Contains(c.message)) << testing::PrintToString(log.Texts());
        EXPECT_TRUE(s.sent.empty());  // not acknowledged
        EXPECT_TRUE(seen.lines.empty());
        EXPECT_FALSE(data.IsConnected());
    }
}

TEST_F(DataCommFixture, QuietLinksStayUpAndBrokenOnesGoDown)
{
    // A time-out before the first header byte is normal for a head that is not scanning: the
    // result is Idle and nothing is logged.
    EXPECT_EQ(data.ReceivePacket(stream), DataComm::PacketResult::Idle);
    EXPECT_TRUE(log.Texts().empty());

    auto packet = LaserDataPacket(1, 100, 1, {WireTime(2026, 1, 31, 12, 0, 1)});
    packet.resize(5);  // half a header, then the head goes quiet
    stream.Feed(packet);
    EXPECT_EQ(data.ReceivePacket(stream), DataComm::PacketResult::LinkDown);
    EXPECT_TRUE(log.Contains("ERROR: Read Packet Hdr Error, socket Error: 10060"));

    // A head that closed its end between packets (its shutdown) ended the link: no error.
    MemoryStream closed;
    closed.Close();
    log.Clear();
    // A close before any header byte falls between packets, so the link still goes down but with a
    // plain message.
    EXPECT_EQ(data.ReceivePacket(closed), DataComm::PacketResult::LinkDown);
    EXPECT_TRUE(log.Contains("Head 1 closed its data link.")) << testing::PrintToString(log.Texts());
    for (const std::string& text : log.Texts())
        EXPECT_EQ(text.find("ERROR"), std::string::npos) << text;

    // One that closed it halfway through a header cut a packet: that is a failed read.
    MemoryStream halfClosed;
    packet = LaserDataPacket(1, 100, 1, {WireTime(2026, 1, 31, 12, 0, 1)});
    packet.resize(5);
    halfClosed.Feed(packet);
    halfClosed.Close();
    EXPECT_EQ(data.ReceivePacket(halfClosed), DataComm::PacketResult::LinkDown);
    // The stream itself reports error 0 on a close; the receiver logs a close inside a packet as
    // 51, which tells it apart from the time-out's 10060 above.
    EXPECT_TRUE(log.Contains("ERROR: Read Packet Hdr Error, socket Error: 51"));

    MemoryStream cut;
    packet = LaserDataPacket(1, 100, 1, {WireTime(2026, 1, 31, 12, 0, 1)});
    // The header arrives whole and announces 1568 bytes, but the last one never comes, so the
    // failure is reported for the data and not for the header.
    packet.resize(packet.size() - 1);
    cut.Feed(packet);
    cut.Close();
    EXPECT_EQ(data.ReceivePacket(cut), DataComm::PacketResult::LinkDown);
    EXPECT_TRUE(log.Contains("ERROR: Reading packet data, size 1568, socket error: 51"));
}

TEST_F(DataCommFixture, InReplayModePacketsAreAcknowledgedAndDropped)
{
    data.SetMode(2);
    stream.Feed(LaserDataPacket(1, 100, 1, {WireTime(2026, 1, 31, 12, 0, 1)}));
    EXPECT_EQ(data.ReceivePacket(stream), DataComm::PacketResult::Dropped);
    // The acknowledgement goes out even though the lines are not used.
    EXPECT_EQ(stream.sent, Ack());
    EXPECT_TRUE(seen.lines.empty());
    data.SetMode(0);
    stream.Feed(LaserDataPacket(1, 100, 1, {WireTime(2026, 1, 31, 12, 0, 2)}));
    // Succeeds only if the dropped packet was read to its last byte; otherwise this read would
    // start in the middle of it.
    EXPECT_EQ(data.ReceivePacket(stream), DataComm::PacketResult::Lines);
    // The one line is the second packet's: lines dropped in replay mode are not delivered later.
    EXPECT_EQ(seen.lines.size(), 1u);
}

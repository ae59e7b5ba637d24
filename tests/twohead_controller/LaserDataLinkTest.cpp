// The head's data link with the GUI's end on loopback: packet fill, the time limit, the stop,
// the scan prepare, acknowledgements.
#include "twohead_controller/LaserDataLink.h"

#include "platform/Clock.h"
#include "protocol/NXStatusBlock.h"
#include "protocol/ScanLineRecord.h"
#include "tests/support/BoundedWait.h"
#include "tests/support/FreePorts.h"
#include "tests/support/LaserDataReader.h"
#include "tests/support/NXPeer.h"
#include "tests/support/RecordingSink.h"
#include "twohead_controller/Comms.h"
#include "twohead_controller/HeadStatus.h"
#include "twohead_controller/MessageRing.h"
#include "twohead_controller/RecordPool.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>

using namespace std::chrono_literals;

namespace {

GuiConfig ScanConfig(uint32_t los, uint32_t points)
{
    GuiConfig c;
    c.bytes[GuiConfig::kGain] = 5;
    c.Set<uint32_t>(GuiConfig::kSamples, 100);
    c.Set<uint32_t>(GuiConfig::kLinesOfSight, los);
    c.Set<uint32_t>(GuiConfig::kPoints, points);
    return c;
}

HeadParameters Parameters()
{
    HeadParameters p = DefaultHeadParameters();
    p.elAngleFixedDeg = 0.5f;
    p.azInputScaleNegative = 0.75f;  // record offset 150
    p.azInputScalePositive = 1.25f;  // record offset 154
    return p;
}

// The values of line `line`, LOS i, return k, as the test writes and expects them.
float Angle(uint32_t line, uint32_t i) { return float(line) + 0.001f * float(i); }
float Range(uint32_t line, uint32_t i, uint32_t k) { return 1.0f + float(line % 7) + 0.01f * float(i) + 0.1f * float(k); }
uint16_t Amplitude(uint32_t line, uint32_t i, uint32_t k) { return static_cast<uint16_t>(line * 31 + i * 3 + k); }
uint8_t Width(uint32_t line, uint32_t i, uint32_t k) { return static_cast<uint8_t>(line + i + k); }
double Offset(uint32_t i) { return 0.0002 * i; }

class DataLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        port_ = FreeLoopbackPorts(1);
        ASSERT_NE(port_, 0);
        status_.Write<float>(nxstatus::kRefractiveIndex, 1.34f);
        link_ = std::make_unique<LaserDataLink>(&sink_, port_, LinkSettings{});
        link_->Attach(&pool_, &status_);
        ASSERT_TRUE(link_->Start());
        ASSERT_TRUE(Connect());
    }
    void TearDown() override
    {
        gui_.reset();
        link_.reset();
    }

    bool Connect()
    {
        link_->Data().RequestAccept();
        WaitUntil([&] { return (gui_ = platform::Socket::ConnectWithin("127.0.0.1", port_, 1000)) != nullptr; }, 20s,
                  50ms);
        return gui_ && WaitUntil([&] { return link_->IsConnected(); }, 20s);
    }

    // Lays the pool out for N and P and prepares the link for that scan.
    void Prepare(uint32_t los, uint32_t points)
    {
        const records::PoolLayout layout{los, 100, points};
        if (!built_) {
            ASSERT_TRUE(pool_.Build(layout));
            built_ = true;
        }
        pool_.Rebuild(layout);
        los_ = los;
        points_ = points;
        ASSERT_TRUE(link_->Prepare(ScanConfig(los, points), Parameters()));
    }

    // Processed range records for lines first .. first + count - 1.
    void AddLines(uint32_t first, uint32_t count)
    {
        for (uint32_t line = first; line < first + count; ++line) {
            records::RangeRecord r = pool_.TakeFreeRange();
            ASSERT_TRUE(r) << line;
            TimeTag tag;
            tag.SetNanoseconds(line);
            r.SetTime(tag);
            r.SetGain(static_cast<uint8_t>(line % 12 + 1));
            r.SetValue(records::RangeRecord::kDigitizerTemperature, 30.0f + float(line));
            r.SetValue(records::RangeRecord::kCtdTemperature, 10.0f);
            r.SetValue(records::RangeRecord::kCtdSalinity, 31.0f);
            r.SetValue(records::RangeRecord::kCtdPressure, 500.0f + float(line));
            r.SetValue(records::RangeRecord::kMinimumRange, 1.5f);
            r.SetValue(records::RangeRecord::kMaximumRange, 10.0f);
            for (uint32_t i = 0; i < los_; ++i) {
                r.SetAngle(i, Angle(line, i));
                r.SetTimeOffset(i, Offset(i));
                for (uint32_t k = 0; k < points_; ++k) {
                    r.SetRange(i, k, Range(line, i, k));
                    r.SetAmplitude(i, k, Amplitude(line, i, k));
                    r.SetPulseWidth(i, k, Width(line, i, k));
                }
            }
            ASSERT_TRUE(pool_.SetRangeState(r.Index(), records::kRangeProcessed));
        }
    }

    // Reads one packet, checks each line against what AddLines wrote (lines from `first` on),
    // and acknowledges it. The number of lines, or -1.
    int ReadAndCheck(uint32_t first, uint16_t ackId = NX_ACK)
    {
        const auto packet = ReadLaserData(*gui_, 20s);
        if (!packet)
            return -1;
        const NXLaserDataHeader& h = packet->header;
        EXPECT_EQ(packet->nx.id, link_->PacketId());
        EXPECT_EQ(packet->nx.dataLength, NXLaserDataHeader::kSize + h.byteCount);
        EXPECT_EQ(h.pointsPerScanLine, los_ * points_);
        EXPECT_EQ(h.pointsPerLos, points_);
        EXPECT_EQ(h.elevationFixedDeg, 0.5f);
        EXPECT_EQ(h.azScalePositive, 1.25f);  // where the GUI reads the positive side
        EXPECT_EQ(h.azScaleNegative, 0.75f);
        EXPECT_EQ(h.refractiveIndex, double{1.34f});
        const uint32_t last = first + h.lines - 1;
        EXPECT_EQ(h.gain, last % 12 + 1);  // the values of the last line packed
        EXPECT_EQ(h.digTempC, 30.0f + float(last));
        EXPECT_EQ(h.ctdPressureDbar, 500.0f + float(last));
        EXPECT_EQ(h.minRange, 1.5f);
        EXPECT_EQ(h.maxRange, 10.0f);
        ScanLineRecord record;
        EXPECT_TRUE(record.SetDimensions(static_cast<uint16_t>(los_), static_cast<uint8_t>(points_), 0.0f, 1.0f, 1.0f, 1.0));
        const uint32_t size = record.PackedSize();
        for (uint32_t n = 0; n < h.lines; ++n) {
            const uint32_t line = first + n;
            EXPECT_TRUE(record.Unpack(std::span<const uint8_t>(packet->lines).subspan(size_t{n} * size, size)));
            EXPECT_EQ(record.GetTimeTag().GetNanoseconds(), line);
            for (uint32_t i = 0; i < los_; i += 37) {
                EXPECT_EQ(record.RawAz(i), Angle(line, i));
                EXPECT_EQ(record.TimeOffset(i), static_cast<float>(Offset(i)));
                for (uint32_t k = 0; k < points_; ++k) {
                    EXPECT_EQ(record.RawRange(i, k), Range(line, i, k));
                    EXPECT_EQ(record.Intensity(i, k), Amplitude(line, i, k));
                    EXPECT_EQ(record.Fwhm(i, k), Width(line, i, k));
                }
            }
        }
        EXPECT_TRUE(SendLaserDataAck(*gui_, ackId));
        return h.lines;
    }

    platform::ScaledClock clock_{10.0};
    platform::ScopedTestClock scoped_{clock_};
    RecordingSink sink_;
    HeadStatus status_;
    RecordPool pool_{&sink_, records::PoolBudget{2'000'000, 40'000'000}};
    bool built_ = false;
    uint16_t port_ = 0;
    uint32_t los_ = 0, points_ = 0;
    std::unique_ptr<LaserDataLink> link_;
    std::unique_ptr<platform::Socket> gui_;
};

}  // namespace

TEST_F(DataLink, PacketsHoldTheLinesThatStayBelow400000Bytes)
{
    struct Case {
        uint32_t los, points, lines;
        std::vector<int> packets;  // lines per packet; the last one leaves by the time limit
        uint32_t firstTotal;
    };
    const Case cases[] = {
        {2500, 5, 7, {3, 3, 1}, 322606},
        {100, 1, 300, {264, 36}, 399760},
        {500, 1, 60, {53, 7}, 398306},
    };
    uint32_t line = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "N " << c.los << " P " << c.points);
        Prepare(c.los, c.points);
        AddLines(line, c.lines);
        link_->SetSending(true);
        for (size_t p = 0; p < c.packets.size(); ++p) {
            if (p == 0) {
                const auto packet = ReadLaserData(*gui_, 20s);
                ASSERT_TRUE(packet);
                EXPECT_EQ(packet->TotalSize(), c.firstTotal);
                EXPECT_EQ(packet->header.lines, c.packets[0]);
                EXPECT_EQ(packet->header.byteCount, c.packets[0] * ScanLineLayout::PackedSize(c.los, c.points));
                ASSERT_TRUE(SendLaserDataAck(*gui_));
            } else {
                ASSERT_EQ(ReadAndCheck(line), c.packets[p]);
            }
            line += static_cast<uint32_t>(c.packets[p]);
        }
        ASSERT_TRUE(link_->StopSending(20000));
        EXPECT_EQ(pool_.Counters().rangeProcessed, 0u);
    }
    EXPECT_TRUE(link_->IsConnected());
    EXPECT_EQ(link_->LinesSent(), line);
}

TEST_F(DataLink, EveryLineArrivesInOrderWithItsValues)
{
    Prepare(500, 2);
    AddLines(0, 40);
    link_->SetSending(true);
    uint32_t line = 0;
    while (line < 40) {
        const int lines = ReadAndCheck(line);
        ASSERT_GT(lines, 0);
        line += static_cast<uint32_t>(lines);
    }
    EXPECT_EQ(line, 40u);
}

TEST_F(DataLink, AStopSendsThePartlyFilledPacket)
{
    link_->SetFlushLimitMs(3'600'000);  // only the stop can send these lines
    Prepare(100, 1);
    link_->SetSending(true);
    AddLines(0, 10);
    ASSERT_TRUE(WaitUntil([&] { return pool_.Counters().rangeProcessed == 0; }, 20s));
    link_->SetSending(false);
    EXPECT_EQ(ReadAndCheck(0), 10);

    // The draining stop also packs what is still waiting in the ring.
    Prepare(100, 1);
    link_->SetSending(true);
    AddLines(10, 5);
    auto stop = std::async(std::launch::async, [&] { return link_->StopSending(20000); });
    EXPECT_EQ(ReadAndCheck(10), 5);
    EXPECT_TRUE(stop.get());
    EXPECT_FALSE(link_->Sending());
    EXPECT_EQ(link_->LinesSent(), 15u);
}

TEST_F(DataLink, ATimeLimitSendsLinesAtLowLineRates)
{
    Prepare(100, 1);
    link_->SetSending(true);
    for (uint32_t line = 0; line < 3; ++line) {
        AddLines(line, 1);
        EXPECT_EQ(ReadAndCheck(line), 1);
    }
    EXPECT_TRUE(link_->Sending());
}

TEST_F(DataLink, PrepareStartsBothBuffersEmpty)
{
    link_->SetFlushLimitMs(3'600'000);
    Prepare(100, 1);
    link_->SetSending(true);
    AddLines(0, 5);
    ASSERT_TRUE(WaitUntil([&] { return pool_.Counters().rangeProcessed == 0; }, 20s));
    // Five lines of N = 100 sit in the filling buffer when the next scan is prepared.
    Prepare(500, 1);
    AddLines(100, 3);
    ASSERT_TRUE(WaitUntil([&] { return pool_.Counters().rangeProcessed == 0; }, 20s));
    link_->SetSending(false);
    // A packet of the new scan's three lines only, its counts its own.
    EXPECT_EQ(ReadAndCheck(100), 3);
}

TEST_F(DataLink, AWrongAcknowledgementDropsTheLink)
{
    Prepare(100, 1);
    link_->SetSending(true);
    AddLines(0, 2);
    ASSERT_EQ(ReadAndCheck(0, NX_ACK + 1), 2);
    ASSERT_TRUE(WaitUntil([&] { return !link_->IsConnected(); }, 20s));
    EXPECT_EQ(link_->LinesSent(), 0u);
    // The lines of that packet went with it; later lines wait for the link to come back.
    AddLines(2, 1);
    // What the supervisor does with a lost link: close it, then accept the GUI again.
    link_->Data().RequestDisconnect();
    ASSERT_TRUE(WaitUntil([&] { return !link_->Data().Disconnecting(); }, 20s));
    gui_.reset();
    ASSERT_TRUE(Connect());
    EXPECT_EQ(ReadAndCheck(2), 1);
}

// A stop that comes after the GUI left, while the link waits for it to come back (the
// supervisor has asked for the accept): nothing can be sent, so the stop's drain returns at
// once, not when its limit for a link that makes no progress has passed (a minute here).
TEST_F(DataLink, AStopAfterTheGuiLeftDoesNotWaitForTheLinkToComeBack)
{
    Prepare(100, 1);
    link_->SetSending(true);
    gui_.reset();
    ASSERT_TRUE(WaitUntil([&] { return !link_->IsConnected(); }, 20s));
    link_->Data().RequestDisconnect();
    ASSERT_TRUE(WaitUntil([&] { return !link_->Data().Disconnecting(); }, 20s));
    link_->Data().RequestAccept();
    AddLines(0, 2);

    auto stop = std::async(std::launch::async, [&] { return link_->StopSending(600000); });
    const bool returned = stop.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the stop waited for a GUI that had left";
    if (!returned) {
        ASSERT_TRUE(Connect());  // the link's thread takes the drain up once the GUI is back
    }
    EXPECT_TRUE(stop.get());
    EXPECT_FALSE(link_->Sending());
}

TEST_F(DataLink, PacketIdsByHead)
{
    EXPECT_EQ(LaserDataLink(nullptr, 2001, LinkSettings{}).PacketId(), NX_LASER_DATA_HEAD1);
    EXPECT_EQ(LaserDataLink(nullptr, 2002, LinkSettings{}).PacketId(), NX_LASER_DATA_HEAD2);
    link_->SetHead(2);
    Prepare(100, 1);
    link_->SetSending(true);
    AddLines(0, 1);
    const auto packet = ReadLaserData(*gui_, 20s);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->nx.id, NX_LASER_DATA_HEAD2);
    EXPECT_TRUE(SendLaserDataAck(*gui_));
}

// With the whole link supervisor: a wrong acknowledgement id makes Comms drop and accept all
// three links again, as for any other lost link.
TEST(DataLinkWithComms, AWrongAcknowledgementReconnectsAllLinks)
{
    platform::ScaledClock clock{10.0};
    platform::ScopedTestClock scoped{clock};
    MessageRing ring;
    HeadStatus status;
    RecordPool pool(nullptr, records::PoolBudget{1'000'000, 4'000'000});
    const uint16_t base = FreeLoopbackPorts(3);
    ASSERT_NE(base, 0);
    const LinkPorts ports{base, static_cast<uint16_t>(base + 1), static_cast<uint16_t>(base + 2)};
    HeadParameters params = DefaultHeadParameters();
    params.headNumber = 2;
    Comms comms(ring, status, ports, LinkSettings{});
    ASSERT_TRUE(comms.Start(params));
    NXPeer peer;
    ASSERT_TRUE(peer.Connect("127.0.0.1", {ports.data, ports.control, ports.text}, 20s));
    ASSERT_TRUE(WaitUntil([&] { return comms.IsConnected(); }, 20s));

    LaserDataLink& link = *comms.GetDataLink();
    const records::PoolLayout layout{100, 100, 1};
    ASSERT_TRUE(pool.Build(layout));
    pool.Rebuild(layout);
    link.Attach(&pool, &status);
    link.Prepare(ScanConfig(100, 1), params);
    link.SetSending(true);
    records::RangeRecord r = pool.TakeFreeRange();
    ASSERT_TRUE(r);
    pool.SetRangeState(r.Index(), records::kRangeProcessed);

    const auto packet = ReadLaserData(*peer.DataSocket(), 20s);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->nx.id, NX_LASER_DATA_HEAD2);
    ASSERT_TRUE(SendLaserDataAck(*peer.DataSocket(), NX_GAIN_ACK));
    EXPECT_TRUE(ClosedByHead(*peer.DataSocket(), 20s));
    EXPECT_TRUE(peer.ControlClosedByHead(20s));
    peer.Close();
    NXPeer again;
    EXPECT_TRUE(again.Connect("127.0.0.1", {ports.data, ports.control, ports.text}, 20s));
    EXPECT_TRUE(WaitUntil([&] { return comms.IsConnected(); }, 20s));
    again.Close();
    comms.Stop();
}

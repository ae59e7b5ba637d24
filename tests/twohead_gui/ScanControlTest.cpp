// Starting and stopping a scan of two fake heads: Sensor OK from the enabled heads, Start Scan
// refused until then, the start alarm, lasers commanded off on the other head when one drops
// out (also when it is back before the next check), and the archive file closed with its counts
// at every stop.
#include "tests/support/BoundedWait.h"
#include "tests/support/LaserDataPackets.h"
#include "tests/support/NXFakeHead.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"
#include "tests/twohead_gui/LinkTestKit.h"
#include "tests/twohead_gui/RaaTestFiles.h"
#include "twohead_gui/CommSubsystem.h"
#include "twohead_gui/ControlRules.h"
#include "twohead_gui/HeadLineSink.h"
#include "twohead_gui/ScanControl.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ysolde::ScanControl;

TEST(CheckHeads, SensorOkAndDropOutsFromTheEnabledHeads)
{
    using ysolde::HeadCheckInput;
    const HeadCheckInput ready{true, true, true, false};
    const HeadCheckInput off{false, false, false, false};
    const HeadCheckInput down{true, false, false, false};
    const HeadCheckInput notInitialised{true, true, false, false};
    const HeadCheckInput backAgain{true, true, true, true};  // lost and found since the last check
    const HeadCheckInput offButLost{false, false, false, true};
    struct Case {
        const char* what;
        HeadCheckInput h1, h2;
        bool wasOk;
        bool ok, lasersOff, lamp1, lamp2;
    };
    const Case cases[] = {
        {"both ready", ready, ready, true, true, false, true, true},
        {"head 2 disabled", ready, off, true, true, false, true, false},
        {"head 1 disabled", off, ready, false, true, false, false, true},
        {"no head enabled", off, off, false, false, false, false, false},
        {"head 2 not initialised", ready, notInitialised, false, false, false, true, true},
        {"head 2 dropped out", ready, down, true, false, true, true, false},
        {"head 2 down, system was not OK", ready, down, false, false, false, true, false},
        {"head 2 lost and back between checks", ready, backAgain, true, true, true, true, true},
        {"a disabled head's losses do not count", ready, offButLost, true, true, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = ysolde::CheckHeads({c.h1, c.h2}, c.wasOk);
        EXPECT_EQ(r.systemOk, c.ok);
        EXPECT_EQ(r.lasersOff, c.lasersOff);
        EXPECT_EQ(r.commLamp[0], c.lamp1);
        EXPECT_EQ(r.commLamp[1], c.lamp2);
    }
}

namespace {

ysolde::SensorParameters Sensor()
{
    ysolde::SensorParameters p;
    p.laserPowerA = 100;
    p.laserPowerB = 1000;
    p.linesOfSight = 50;
    return p;
}

// Two fake heads, both enabled; head 1 opens the files.
struct ScanFixture : ::testing::Test, TwoHeadRig {
    int alarms = 0;
    std::vector<ScanControl::StopCause> stops;

    void SetUp() override
    {
        for (auto& head : heads) {
            ASSERT_TRUE(head.HasPorts());
            ASSERT_TRUE(head.Start());
        }
        comm->SetArchiveMaster(1);
        scan->SetAlarmHandler([this] { ++alarms; });
        scan->SetStoppedHandler([this](ScanControl::StopCause cause) { stops.push_back(cause); });
        ASSERT_TRUE(comm->Start(true, "127.0.0.1", true, "127.0.0.1"));
    }

    // Both heads up, a scan started, lines of both heads in an open file.
    void StartScanning()
    {
        ASSERT_TRUE(TickUntil([](const ScanControl::Check& c) { return c.systemOk; })) << testing::PrintToString(log.Texts());
        const auto sensor = Sensor();
        ASSERT_EQ(scan->Start(ysolde::BuildGuiPayload(sensor, 1), ysolde::BuildGuiPayload(sensor, 2)), 3u);
        EXPECT_TRUE(scan->Scanning());
        EXPECT_EQ(alarms, 1);
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(WaitUntil([&] { return heads[i].Configs().size() == 1; }, 30s));
            EXPECT_EQ(heads[i].Configs()[0].start, 1);
            heads[i].StartStream(SecondPackets(i + 1), 20ms);
        }
        ASSERT_TRUE(WaitUntil([&] { return sink.lines[0] >= 2 && sink.lines[1] >= 2 && comm->Archive().FileOpen(); }, 60s));
    }

    // The stop each head received last, once it came.
    bool StopReceived(int i, size_t configs)
    {
        const auto all = heads[i].Configs();
        return all.size() == configs && all.back().start == 0;
    }

    void ExpectClosedWithCounts(const std::string& file)
    {
        ASSERT_FALSE(file.empty());
        const SecondReader reader{fs::path(file)};
        EXPECT_TRUE(reader.complete);
        size_t counts[2] = {0, 0};
        for (const auto& r : reader.records)
            ++counts[r.id == 0x3D53 ? 0 : 1];
        EXPECT_GT(counts[0], 0u);
        EXPECT_EQ(reader.head1Lines, counts[0]);
        EXPECT_EQ(reader.head2Lines, counts[1]);
    }
};

}  // namespace

TEST_F(ScanFixture, StartIsRefusedUntilTheCheckFindsTheSystemOk)
{
    const auto sensor = Sensor();
    EXPECT_EQ(scan->Start(ysolde::BuildGuiPayload(sensor, 1), ysolde::BuildGuiPayload(sensor, 2)), 0u);
    EXPECT_FALSE(scan->Scanning());
    EXPECT_EQ(alarms, 0);
    EXPECT_FALSE(comm->Control(1).ConfigPending());
    EXPECT_FALSE(comm->Control(2).ConfigPending());
}

// Head 2 goes away in the middle of a scan: head 1 is commanded off with the configuration of
// the start (start byte cleared), the file is closed with the counts of the records it holds,
// and the owner hears of the stop.
TEST_F(ScanFixture, AHeadDroppingOutStopsTheOtherHeadsLasersAndClosesTheArchive)
{
    StartScanning();
    const std::string file = comm->Archive().CurrentFile();
    heads[1].StopStream();
    heads[1].Kill();
    ASSERT_TRUE(TickUntil([](const ScanControl::Check& c) { return c.lasersCommandedOff; }));
    EXPECT_FALSE(scan->Scanning());
    EXPECT_FALSE(comm->Archive().FileOpen());
    EXPECT_EQ(stops, std::vector<ScanControl::StopCause>{ScanControl::StopCause::HeadDropOut});
    EXPECT_TRUE(log.Contains("Head 2 dropped out: commanding lasers off."));
    ASSERT_TRUE(WaitUntil([&] { return StopReceived(0, 2); }, 30s));
    const NXGuiConfig stop = heads[0].Configs().back();
    EXPECT_EQ(stop.laserPowerCode, ysolde::LaserPowerCode(100));
    EXPECT_EQ(stop.linesOfSight, 50u);
    heads[0].StopStream();
    ExpectClosedWithCounts(file);

    // Lines that still come are not written until the next start.
    const int before = sink.lines[0].load();
    heads[0].StartStream(SecondPackets(1), 20ms);
    ASSERT_TRUE(WaitUntil([&] { return sink.lines[0].load() >= before + 2; }, 30s));
    EXPECT_FALSE(comm->Archive().FileOpen());
}

// Head 2's data link is reset and made again before the next check looks: the loss is still a
// drop-out, and both heads are commanded off.
TEST_F(ScanFixture, ADropOutBetweenTwoChecksIsNotMissed)
{
    StartScanning();
    const uint32_t losses = comm->Losses(2);
    heads[1].BreakDataLink(NXFakeHead::Break::Reset);
    ASSERT_TRUE(WaitUntil([&] { return comm->Losses(2) > losses && comm->HeadLinksUp(2) && comm->DataLinkUp(2); }, 60s));
    const auto check = scan->Tick();
    EXPECT_TRUE(check.lasersCommandedOff);
    EXPECT_TRUE(check.systemOk);  // the head is back
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(WaitUntil([&] { return StopReceived(i, 2); }, 30s)) << "head " << i + 1;
    EXPECT_FALSE(comm->Archive().FileOpen());
}

// The emergency stop sends its own configurations: here the file is closed and the scan is
// over, and nothing more is queued that could overwrite the emergency stop's configuration.
TEST_F(ScanFixture, AnEmergencyStopClosesTheArchiveAndQueuesNothing)
{
    StartScanning();
    const std::string file = comm->Archive().CurrentFile();
    scan->Stop(ScanControl::StopCause::EmergencyStop);
    EXPECT_FALSE(scan->Scanning());
    EXPECT_FALSE(comm->Archive().FileOpen());
    EXPECT_FALSE(comm->Control(1).ConfigPending());
    EXPECT_FALSE(comm->Control(2).ConfigPending());
    EXPECT_EQ(stops, std::vector<ScanControl::StopCause>{ScanControl::StopCause::EmergencyStop});
    for (auto& head : heads)
        head.StopStream();
    ExpectClosedWithCounts(file);
}

// The operator's stop: both heads get the start's configuration with the start byte cleared,
// the file is closed; the next start opens a new one and sounds the alarm again.
TEST_F(ScanFixture, TheOperatorsStopAndTheNextStart)
{
    StartScanning();
    const std::string file = comm->Archive().CurrentFile();
    scan->Stop(ScanControl::StopCause::Operator);
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(WaitUntil([&] { return StopReceived(i, 2); }, 30s)) << "head " << i + 1;
    EXPECT_EQ(heads[1].Configs().back().laserPowerCode, ysolde::LaserPowerCode(1000));
    EXPECT_FALSE(comm->Archive().FileOpen());

    ASSERT_TRUE(TickUntil([](const ScanControl::Check& c) { return c.systemOk; }));
    const auto sensor = Sensor();
    EXPECT_EQ(scan->Start(ysolde::BuildGuiPayload(sensor, 1), ysolde::BuildGuiPayload(sensor, 2)), 3u);
    EXPECT_EQ(alarms, 2);
    ASSERT_TRUE(WaitUntil([&] { return comm->Archive().FileOpen() && comm->Archive().CurrentFile() != file; }, 60s));
    for (auto& head : heads)
        head.StopStream();
    scan->Stop(ScanControl::StopCause::Operator);
    ExpectClosedWithCounts(file);
}

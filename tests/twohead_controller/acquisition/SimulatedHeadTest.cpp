/*
 * Runs a whole laser head on simulated hardware, with a fake laser, and checks the result at both
 * ends of the chain. A GUI configuration starts a scan, the simulated shots clock the mirror, and
 * the acquired lines land in the head's record pool. The first test reads one record back from
 * that pool; the second passes the lines through processing and the data link to a reader thread
 * that plays the GUI. Each head needs its devices set before Init, and a successful Init before
 * its pool is used. The last test covers the settings taken from the environment.
 */
#include "twohead_controller/SimulatedTwoHead.h"

#include "devices/LaserPulse.h"
#include "devices/SimScope.h"
#include "platform/Clock.h"
#include "tests/support/BoundedWait.h"
#include "tests/support/FreePorts.h"
#include "tests/support/LaserDataReader.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"
#include "tests/twohead_controller/acquisition/HeadFakes.h"
#include "twohead_controller/Acquisition.h"
#include "twohead_controller/HeadDevices.h"
#include "twohead_controller/HeadStatus.h"
#include "twohead_controller/LaserDataLink.h"
#include "twohead_controller/LaserHead.h"
#include "twohead_controller/LinkSettings.h"
#include "twohead_controller/ScanStages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

using namespace std::chrono_literals;

namespace {

// With the identity in both scanner polynomials and 2.2 degrees a volt, the drive voltage follows
// directly from the angle: 9.4 / 2.2 is about 4.27 V. The first test relies on this.
HeadParameters SimHeadParams()
{
    HeadParameters p = DefaultHeadParameters();
    p.processForAir = 0;
    p.digRefPosT0Cnts = 75;
    p.digitizerVoltageRangeV = 1.0f;
    p.azAoDegToVolt = 2.2f;
    const double identity[5] = {1, 0, 0, 0, 0};
    std::copy(identity, identity + 5, p.scannerNegPolynom);
    std::copy(identity, identity + 5, p.scannerPosPolynom);
    return p;
}

// The head's real scanner I/O on the simulated DAQ, the simulated digitizer clocking the mirror
// with its shots; only the laser is a stand-in.
TEST(SimulatedHead, ShotsClockTheMirrorAndTheRecordsCarryItsSweep)
{
    platform::ScaledClock clock(20.0);
    platform::ScopedTestClock scoped(clock);
    RecordingSink log;
    HeadStatus status;
    // The sweep depends on this index: sin 7 degrees x 1.34 is about 0.163, the sine of 9.4
    // degrees, which is the angle expected of the mirror further down.
    status.Write(nxstatus::kRefractiveIndex, 1.34f);
    SimHeadSettings settings;
    // Room for six raw and six range records of 500 lines of sight, 527 samples and one point. The
    // GUI configuration below must ask for the same sizes, or the budget no longer means six
    // records.
    settings.poolBudget = {6 * records::RawRecordSize(500, 527), 6 * records::RangeRecordSize(500, 1)};
    SimulatedTwoHead hardware(1, settings, "");
    ScannerIO scanner(hardware.Daq(), &log, status);
    ScannerMirror mirror(scanner);
    FakeLaser laser;
    LaserDataLink link(&log, 2001, LinkSettings{});
    HeadDevices devices;
    devices.scope = &hardware.Scope();
    devices.mirror = &mirror;
    devices.laser = &laser;
    devices.poolBudget = settings.poolBudget;
    LaserHead head(&log, status, &link, SimHeadParams(), 1);
    head.SetDevices(devices);
    ASSERT_TRUE(head.Init());

    GuiConfig config;
    config.bytes[1] = 1;
    config.bytes[GuiConfig::kGain] = 5;
    config.Set(GuiConfig::kSamples, 527u);
    config.Set(GuiConfig::kLinesOfSight, 500u);
    config.Set(GuiConfig::kPoints, 1u);
    config.Set(GuiConfig::kScanWidth, 7.0f);
    config.Set(GuiConfig::kMinRange, 1.5f);
    config.Set(GuiConfig::kMaxRange, 10.0f);
    ASSERT_TRUE(head.Start(config.bytes));
    // The text after << is built only when the wait fails, so the collected log costs nothing in a
    // passing run. Two lines of 500 shots are also what makes 1000 clock edges the least to
    // expect.
    ASSERT_TRUE(WaitUntil([&] { return head.GetAcquisition()->LinesAcquired() >= 2; }, 60s)) << [&] {
        std::string all;
        for (const auto& t : log.Texts())
            all += t + "\n";
        return all;
    }();

    // The DAQ saw one clock edge per shot and drove the mirror through the sweep.
    EXPECT_GE(hardware.Daq().ClockEdges(), 1000u);
    const std::vector<double> drive = hardware.Daq().ClockedDrive(1);
    ASSERT_FALSE(drive.empty());
    const auto [low, high] = std::minmax_element(drive.begin(), drive.end());
    // 7 degrees in the water is 9.4 in air, 4.3 V at 2.2 degrees a volt.
    EXPECT_NEAR(*low, -9.4 / 2.2, 0.1);
    EXPECT_NEAR(*high, 9.4 / 2.2, 0.1);

    // The acquired record's angles are the feedback of that sweep, one per line of sight.
    records::RawRecord record = head.Pool()->OldestAcquired();
    // The handle can be empty, so it is checked before any angle is read from it.
    ASSERT_TRUE(record);
    const float first = record.Angle(0);
    const float last = record.Angle(499);
    // A full sweep from -9.4 to 9.4 degrees spans 18.8, so 15 leaves room for feedback error. The
    // absolute values here and in the next check let the sweep run in either direction.
    EXPECT_GT(std::fabs(first - last), 15.0f) << first << " " << last;
    EXPECT_LT(std::fabs(std::fabs(first) - 9.4f), 1.0f);
    // The digitizer was asked for the scan's records at 5 GS/s.
    const devices::SimScopeState scope = hardware.Scope().State();
    EXPECT_EQ(scope.numRecords, 500);
    EXPECT_EQ(scope.recordLength, 527);
    EXPECT_EQ(scope.sampleRate, 5e9);

    head.RequestStop();
    ASSERT_TRUE(WaitUntil([&] { return head.ScansStopped() == 1; }, 60s));
    EXPECT_EQ(hardware.Scope().State().aborts, 1);
}

// The whole road inside one head: the simulated sensor's lines acquired, processed and sent on
// the data link to a GUI that acknowledges each packet. At the stop nothing stays behind: the
// lines acquired are the lines the link sent and the GUI received.
TEST(SimulatedHead, EveryAcquiredLineIsSentAndReceived)
{
    platform::ScaledClock clock(10.0);
    platform::ScopedTestClock scoped(clock);
    RecordingSink log;
    HeadStatus status;
    status.Write(nxstatus::kRefractiveIndex, 1.34f);
    SimHeadSettings settings;
    settings.poolBudget = {12 * records::RawRecordSize(500, 527), 12 * records::RangeRecordSize(500, 1)};
    SimulatedTwoHead hardware(2, settings, "");
    ScannerIO scanner(hardware.Daq(), &log, status);
    ScannerMirror mirror(scanner);
    FakeLaser laser;
    const uint16_t port = FreeLoopbackPorts(1);
    // Port 0 means that no free port was found.
    ASSERT_NE(port, 0);
    LaserDataLink link(&log, port, LinkSettings{});
    // The reader below counts a packet as wrong unless it carries the id of head 2, so the link
    // must be told its head.
    link.SetHead(2);
    TempDir files;
    const auto pulse = files.Path() / "ni_pulse.bin";
    ASSERT_TRUE(devices::EnsureMatchedFilterPulse(pulse, nullptr, devices::kScopeSamplePeriodNs));
    ProcessingStage processing(&log, status, SimHeadParams(), 4);
    DataLinkStage sending(link, SimHeadParams());
    HeadDevices devices;
    devices.scope = &hardware.Scope();
    devices.mirror = &mirror;
    devices.laser = &laser;
    devices.poolBudget = settings.poolBudget;
    devices.stages = {&processing, &sending};
    LaserHead head(&log, status, &link, SimHeadParams(), 2);
    head.SetDevices(devices);
    ASSERT_TRUE(head.Init());
    // Processing and the link both work on the head's pool, so they are connected to it only after
    // Init has succeeded and before the scan starts.
    ASSERT_TRUE(processing.Start(*head.Pool(), pulse));
    link.Attach(head.Pool(), &status);
    ASSERT_TRUE(link.Start());
    link.Data().RequestAccept();
    std::unique_ptr<platform::Socket> gui;
    // Each attempt that fails leaves gui null and is repeated until the 20 s are over. The socket
    // is declared outside the lambda so that the connection outlives the wait.
    ASSERT_TRUE(WaitUntil([&] { return (gui = platform::Socket::ConnectWithin("127.0.0.1", port, 1000)) != nullptr; },
                          20s, 50ms));
    ASSERT_TRUE(WaitUntil([&] { return link.IsConnected(); }, 20s));

    // These three are shared between the reader thread and the test body, hence atomic.
    std::atomic<uint64_t> received{0};
    std::atomic<uint64_t> wrongPackets{0};
    std::atomic<bool> reading{true};
    std::thread reader([&] {
        LaserDataPacket packet;
        while (reading.load()) {
            if (!ReadLaserData(*gui, 60s, packet))
                return;
            // A line of 500 lines of sight with one point takes 8 x 500 + 7 x 500 + 14 = 7514
            // bytes, so a packet of two lines must hold 15028.
            if (packet.nx.id != NX_LASER_DATA_HEAD2 || packet.lines.size() != size_t{packet.header.lines} * (8 * 500 + 7 * 500 + 14))
                wrongPackets.fetch_add(1);
            received.fetch_add(packet.header.lines);
            SendLaserDataAck(*gui);
        }
    });
    // Ended also when an assertion gives up on the test half-way: a thread left joinable would
    // abort the whole binary instead of failing the test.
    const auto endReader = [&] {
        // The flag alone can't wake a reader blocked in a read; shutting the socket down does, and
        // only then can the join finish. The joinable check allows the second call, which AtExit
        // makes after the explicit one.
        reading.store(false);
        gui->Shutdown();
        if (reader.joinable())
            reader.join();
    };
    // Declared after the thread, the socket and the counters, so it is destroyed before them and
    // the reader has ended by the time they go.
    struct AtExit {
        const decltype(endReader)& run;
        ~AtExit() { run(); }
    } readerEnds{endReader};

    GuiConfig config;
    config.bytes[1] = 1;
    config.bytes[GuiConfig::kGain] = 5;
    config.Set(GuiConfig::kSamples, 527u);
    config.Set(GuiConfig::kLinesOfSight, 500u);
    config.Set(GuiConfig::kPoints, 1u);
    config.Set(GuiConfig::kScanWidth, 7.0f);
    config.Set(GuiConfig::kMinRange, 1.5f);
    config.Set(GuiConfig::kMaxRange, 10.0f);
    ASSERT_TRUE(head.Start(config.bytes));
    // EXPECT rather than ASSERT, so that the head is still stopped in order when too few lines
    // arrive.
    EXPECT_TRUE(WaitUntil([&] { return received.load() >= 12; }, 120s));
    head.RequestStop();
    ASSERT_TRUE(WaitUntil([&] { return head.ScansStopped() == 1; }, 60s));
    // Read after the scan has stopped, when the count is final. Lines may still be in processing
    // or on the link, so the next wait lets them arrive before the reader is ended.
    const uint64_t acquired = head.GetAcquisition()->LinesAcquired();
    EXPECT_TRUE(WaitUntil([&] { return received.load() >= acquired; }, 30s));
    endReader();

    EXPECT_GE(acquired, 12u);
    EXPECT_EQ(link.LinesSent(), acquired);
    EXPECT_EQ(received.load(), acquired);
    EXPECT_EQ(wrongPackets.load(), 0u);
    EXPECT_EQ(head.Pool()->Counters().rangeProcessed, 0u);
    // However slow the processing was at the stop, it was waited for: nothing was given up.
    EXPECT_EQ(head.Pool()->Counters().linesDropped, 0u);
    std::printf("lines acquired %llu, sent %llu, received %llu, dropped at the stop %llu, cancelled at the stop %llu\n",
                static_cast<unsigned long long>(acquired), static_cast<unsigned long long>(link.LinesSent()),
                static_cast<unsigned long long>(received.load()),
                static_cast<unsigned long long>(head.Pool()->Counters().linesDropped),
                static_cast<unsigned long long>(head.GetAcquisition()->LinesCancelled()));
    // The link was given the head's pool, and head, declared later, is destroyed first; the link
    // is therefore stopped while both still exist.
    link.Stop();
}

// The variables belong to the whole process, so they are removed at the end. The checks are
// EXPECTs, which lets a failing run reach that removal too. The pool size counts decimal
// megabytes: 40 gives 40'000'000 bytes.
TEST(SimulatedHeadSettings, EnvironmentIsChecked)
{
    SimHeadSettings defaults;
    EXPECT_EQ(defaults.shotRate, 5000.0);
    EXPECT_EQ(defaults.poolBudget.rawBytes, 300'000'000u);
    ::setenv("KVD_NX_SHOT_RATE", "2500", 1);
    ::setenv("KVD_NX_RAW_POOL_MB", "40", 1);
    SimHeadSettings s;
    std::string error;
    EXPECT_TRUE(SimHeadSettings::FromEnvironment(s, &error)) << error;
    EXPECT_EQ(s.shotRate, 2500.0);
    EXPECT_EQ(s.poolBudget.rawBytes, 40'000'000u);
    // Zero, a number with trailing text, a word and a rate far too high. "2,5e3" must not pass as
    // 2 by stopping at the comma.
    for (const char* bad : {"0", "2,5e3", "fast", "1e9"}) {
        ::setenv("KVD_NX_SHOT_RATE", bad, 1);
        EXPECT_FALSE(SimHeadSettings::FromEnvironment(s, &error)) << bad;
        EXPECT_NE(error.find("KVD_NX_SHOT_RATE"), std::string::npos);
    }
    ::unsetenv("KVD_NX_SHOT_RATE");
    ::unsetenv("KVD_NX_RAW_POOL_MB");
}

}  // namespace

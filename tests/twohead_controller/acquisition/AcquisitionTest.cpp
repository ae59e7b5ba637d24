#include "twohead_controller/Acquisition.h"

#include "devices/SimScope.h"
#include "devices/TwoHeadScene.h"
#include "platform/Clock.h"
#include "tests/support/BoundedWait.h"
#include "tests/support/RecordingSink.h"
#include "tests/twohead_controller/acquisition/HeadFakes.h"
#include "twohead_controller/Digitizer.h"
#include "twohead_controller/EmergencyMonitor.h"
#include "twohead_controller/HeadStatus.h"
#include "twohead_controller/LaserDataLink.h"
#include "twohead_controller/LaserHead.h"
#include "twohead_controller/LinkSettings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <thread>

using namespace std::chrono_literals;

namespace {

HeadParameters Params()
{
    HeadParameters p = DefaultHeadParameters();
    p.processForAir = 0;
    p.digRefPosT0Cnts = 75;
    p.digitizerVoltageRangeV = 1.0f;
    p.triggerLevelVolt = 0.1;
    p.triggerCouplingType = 1;
    p.prfTuneWaitMs = 0;
    p.digTemperatureLimitC = 50.0f;
    p.emergencyShutdown = 1;
    p.ocbTemperatureLimitC = 100.0f;
    p.ocbHumidityLimit = 100.0f;
    p.pbTemperatureLimit1C = 100.0f;
    p.pbHumidityLimit = 100.0f;
    return p;
}

std::array<uint8_t, 36> StartConfig(uint8_t gain, uint32_t s, uint32_t n, uint32_t p)
{
    GuiConfig config;
    config.bytes[1] = 1;
    config.bytes[GuiConfig::kGain] = gain;
    config.Set(GuiConfig::kSamples, s);
    config.Set(GuiConfig::kLinesOfSight, n);
    config.Set(GuiConfig::kPoints, p);
    config.Set(GuiConfig::kScanWidth, 7.0f);
    config.Set(GuiConfig::kMinRange, 1.5f);
    config.Set(GuiConfig::kMaxRange, 10.0f);
    return config.bytes;
}

double Seconds(platform::SteadyTime from, platform::SteadyTime to)
{
    return std::chrono::duration<double>(to - from).count();
}

// One head on the simulated digitizer, a fake mirror and a fake laser, its time 20 times
// faster than real time. A small pool (8 raw records) keeps the memory low.
class HeadFixture : public ::testing::Test {
protected:
    explicit HeadFixture(double timeScale = 20.0)
        : clock_(timeScale), scoped_(clock_), link_(&log_, 2001, LinkSettings{})
    {
        devices::LoadTwoHeadScene(world_, 1);
        scope_.AttachWorld(&world_);
        status_.Write(nxstatus::kRefractiveIndex, 1.34f);
        HeadDevices devices;
        devices.scope = &scope_;
        devices.mirror = &mirror_;
        devices.laser = &laser_;
        devices.poolBudget = {8 * records::RawRecordSize(500, 400), 8 * records::RangeRecordSize(500, 1)};
        head_ = std::make_unique<LaserHead>(&log_, status_, &link_, params_, 1);
        head_->SetDevices(devices);
    }
    ~HeadFixture() override { head_.reset(); }

    platform::ScaledClock clock_;
    platform::ScopedTestClock scoped_;
    RecordingSink log_;
    HeadStatus status_;
    HeadParameters params_ = Params();
    LaserDataLink link_;
    devices::SimWorld world_;
    devices::SimScope scope_;
    FakeMirror mirror_;
    FakeLaser laser_;
    std::unique_ptr<LaserHead> head_;
};

TEST_F(HeadFixture, StartFillsRawRecordsAndStopResetsThePool)
{
    ASSERT_TRUE(head_->Init());
    ASSERT_TRUE(head_->Start(StartConfig(5, 400, 500, 1)));
    Acquisition* acquisition = head_->GetAcquisition();
    ASSERT_TRUE(WaitUntil([&] { return acquisition->LinesAcquired() >= 3; }, 30s));
    // The status report (every 2 s of head time) shows the lines and the pool.
    ASSERT_TRUE(WaitUntil([&] { return status_.Read<float>(nxstatus::kScanRate) > 0.0f; }, 30s));
    const auto block = status_.Copy();
    EXPECT_LT(HeadStatus::Field<float>(block, nxstatus::kRawFreePercent), 100.0f);
    EXPECT_GE(HeadStatus::Field<float>(block, nxstatus::kRawFreePercent), 0.0f);
    EXPECT_GT(HeadStatus::Field<uint32_t>(block, nxstatus::kRawAcquired), 0u);
    EXPECT_EQ(HeadStatus::Field<uint32_t>(block, nxstatus::kRawFree) +
                  HeadStatus::Field<uint32_t>(block, nxstatus::kRawFilling) +
                  HeadStatus::Field<uint32_t>(block, nxstatus::kRawAcquired),
              8u);

    // What the simulated digitizer was asked and gave.
    const devices::SimScopeState scope = scope_.State();
    EXPECT_EQ(scope.numRecords, 500);
    EXPECT_EQ(scope.recordLength, 400);
    EXPECT_DOUBLE_EQ(scope.refPosition, 18.75);
    EXPECT_GE(scope.initiations, 3);
    EXPECT_GE(scope.fetchCalls, 3 * 5) << "at most 100 records a fetch";
    EXPECT_EQ(mirror_.prepares.load(), 1);
    EXPECT_EQ(mirror_.arms.load(), 1);
    EXPECT_EQ(laser_.Count("eye-safe"), 1);
    EXPECT_EQ(laser_.Count("laser on"), 1);

    // An acquired record: its gain, its angles from the mirror, its waveforms from the shots.
    records::RawRecord record = head_->Pool()->OldestAcquired();
    ASSERT_TRUE(record);
    EXPECT_EQ(record.Gain(), 5);
    EXPECT_EQ(record.Angle(10), 10 * 0.01f - 5.0f);
    EXPECT_GT(record.Time().GetYear(), 2000);
    for (uint32_t j : {0u, 250u, 499u}) {
        auto wave = record.Waveform(j);
        const auto t0 = std::max_element(wave.begin(), wave.begin() + 100) - wave.begin();
        EXPECT_NEAR(t0, 62, 2);
        EXPECT_DOUBLE_EQ(record.TriggerTime(j), -75 * 0.2e-9);
        EXPECT_NEAR(record.LineTime(j), j / 5000.0, 1e-9);
    }

    head_->RequestStop();
    ASSERT_TRUE(WaitUntil([&] { return head_->ScansStopped() == 1; }, 30s));
    EXPECT_FALSE(head_->IsScanning());
    EXPECT_FALSE(acquisition->Acquiring());
    EXPECT_EQ(laser_.Count("laser off"), 1);
    EXPECT_EQ(mirror_.stops.load(), 1);
    const devices::SimScopeState after = scope_.State();
    EXPECT_EQ(after.aborts, 1);
    EXPECT_EQ(after.abortThread, after.fetchThread) << "abort and reset run on the acquisition thread";
    EXPECT_EQ(after.resetThread, after.fetchThread);
    EXPECT_EQ(status_.Read<float>(nxstatus::kScanRate), 0.0f);
    EXPECT_EQ(status_.Read<float>(nxstatus::kRawFreePercent), 100.0f);
    EXPECT_EQ(status_.Read<uint32_t>(nxstatus::kRawFree), 8u);
    EXPECT_TRUE(log_.Contains("Stopping Scan Operation"));
    EXPECT_TRUE(log_.Contains("      Stop finished, may now recover."));
    EXPECT_TRUE(log_.Contains("NtQuery, minRes 156250, maxRes 5000, curRec 5000"));
}

// Timing measured on the head's clock: run it only 4 times faster, so a busy machine's
// scheduling delays stay small in head time.
class HeadTiming : public HeadFixture {
protected:
    HeadTiming() : HeadFixture(4.0) {}
};

TEST_F(HeadTiming, AStopSoonAfterTheScanStartedIsCarriedOutOneSecondAfterTheStart)
{
    ASSERT_TRUE(head_->Init());
    const platform::SteadyTime started = platform::Now();
    ASSERT_TRUE(head_->Start(StartConfig(5, 400, 500, 1)));
    ASSERT_TRUE(WaitUntil([&] { return mirror_.arms.load() == 1; }, 30s));
    const platform::SteadyTime stopped = platform::Now();
    head_->RequestStop();
    ASSERT_TRUE(WaitUntil([&] { return head_->ScansStopped() == 1; }, 30s));
    // The stop's work begins with its gain 1 to the optics (the laser off, asked for by the stop
    // itself at once, is not asked again).
    platform::SteadyTime off;
    ASSERT_TRUE(laser_.First("laser off", off));
    std::optional<platform::SteadyTime> carried;
    for (const HeadRequest& r : laser_.Requests())
        if (r.what == "gain 1" && r.at >= stopped)
            carried = r.at;
    ASSERT_TRUE(carried);
    EXPECT_LE(off, *carried);
    // On the head's clock: not before 1 s after the START, and at once after it (within the
    // loop's pass) unless the scan itself started later than that, as it may on a slow machine.
    EXPECT_GE(Seconds(started, *carried), 1.0);
    const double due = std::max(1.0, Seconds(started, stopped));
    EXPECT_LT(Seconds(started, *carried) - due, LaserHead::kLoopMs / 1000.0 + 0.25) << "due " << due;
}

// A stop (the GUI's STOP or emergency stop, a lost link, a fault) that comes while the head
// is still taking a START through its steps: no laser on is asked for after it, and the laser
// off follows at once, not after the prepare, whether the laser on was already asked for or the
// START had the board busy with its steps (the off cuts them short, so the board is free for
// whatever comes next).
TEST_F(HeadFixture, AStopDuringTheStartsStepsKeepsTheLaserOffOrSwitchesItOffAtOnce)
{
    ASSERT_TRUE(head_->Init());
    enum class Step { BoardBusy, EyeSafeCheck, Prepare };
    struct Case {
        const char* name;
        Step step;
        bool laserAskedFor;  // the START had asked for the laser before the stop came
    } const cases[] = {
        {"while the board finishes earlier requests", Step::BoardBusy, false},
        {"during the eye-safe check", Step::EyeSafeCheck, false},
        {"during the prepare, the laser asked for", Step::Prepare, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_.Clear();
        const uint64_t stopped = head_->ScansStopped();
        const int ons = laser_.Count("laser on");
        const int offs = laser_.Count("laser off");
        const int checks = laser_.Count("eye-safe");
        Gate& gate = c.step == Step::BoardBusy      ? laser_.idleGate
                     : c.step == Step::EyeSafeCheck ? laser_.eyeSafeGate
                                                    : mirror_.prepareGate;
        gate.Close();
        ASSERT_TRUE(head_->Start(StartConfig(5, 400, 500, 1)));
        ASSERT_TRUE(gate.WaitHeld(30s));
        head_->RequestStop();
        // Done by the stop itself, while the START's thread is still held.
        EXPECT_EQ(laser_.Count("laser off"), offs + 1);
        gate.Open();
        ASSERT_TRUE(WaitUntil([&] { return head_->ScansStopped() == stopped + 1; }, 30s));
        EXPECT_FALSE(head_->IsScanning());
        EXPECT_EQ(laser_.Count("laser on"), ons + (c.laserAskedFor ? 1 : 0));
        // The stop's laser off, asked for once: at the stop, not again by the stop's work.
        EXPECT_EQ(laser_.Count("laser off"), offs + 1);
        EXPECT_EQ(mirror_.arms.load(), 0) << "no scan was started";
        EXPECT_EQ(head_->ScansStarted(), 0u);
        EXPECT_EQ(laser_.Count("eye-safe"), checks + (c.step == Step::BoardBusy ? 0 : 1));
        EXPECT_TRUE(log_.Contains("      Stop finished, may now recover."));
    }
}

// The head's clock at real speed: a stop is carried out no earlier than 1 s after its START, so
// a stop asked for half a second into a running scan waits for the loop.
class HeadRealTime : public HeadFixture {
protected:
    HeadRealTime() : HeadFixture(1.0) {}
};

// A stop in a running scan asks for the laser off itself, at once: not a loop pass (or the rest
// of the second after the START) later, when the stop's work begins. The stop's work does not ask
// a second time.
TEST_F(HeadRealTime, AStopInARunningScanAsksForTheLaserOffAtOnce)
{
    ASSERT_TRUE(head_->Init());
    ASSERT_TRUE(head_->Start(StartConfig(5, 400, 500, 1)));
    ASSERT_TRUE(WaitUntil([&] { return mirror_.arms.load() == 1; }, 30s));
    ASSERT_EQ(laser_.Count("laser on"), 1);
    ASSERT_EQ(laser_.Count("laser off"), 0);
    head_->RequestStop();
    const int offsAtOnce = laser_.Count("laser off");
    // The stop's work has not begun yet (it waits for the second after the START).
    ASSERT_FALSE(log_.Contains("Stopping Scan Operation")) << "the machine stalled for half a second";
    EXPECT_EQ(offsAtOnce, 1) << "laser off asked for by the stop itself";
    ASSERT_TRUE(WaitUntil([&] { return head_->ScansStopped() == 1; }, 30s));
    EXPECT_EQ(laser_.Count("laser off"), 1);
    EXPECT_FALSE(head_->IsScanning());
}

TEST_F(HeadFixture, RefusedConfigurationsLeaveTheLaserOffAndTellTheGui)
{
    ASSERT_TRUE(head_->Init());
    struct Case {
        uint8_t gain;
        uint32_t s, n, p;
        const char* says;
    } const cases[] = {
        {5, 400, 102, 1, "lines of sight 102"},
        {5, 1501, 2500, 1, "lines of sight x samples 3752500"},
        {0, 400, 500, 1, "gain code 0"},
        {13, 400, 500, 1, "gain code 13"},
        {5, 400, 500, 0, "returns per line of sight 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        log_.Clear();
        const uint64_t before = head_->Pool()->Counters().rawCount;
        ASSERT_TRUE(head_->Start(StartConfig(c.gain, c.s, c.n, c.p)));
        ASSERT_TRUE(WaitUntil([&] { return !head_->IsScanning(); }, 30s));
        EXPECT_TRUE(log_.Contains(std::string("Scan refused: ") + c.says));
        EXPECT_EQ(head_->Pool()->Counters().rawCount, before) << "nothing sized from it";
    }
    EXPECT_EQ(laser_.Count("laser on"), 0);
    EXPECT_EQ(laser_.Count("eye-safe"), 0);
    EXPECT_EQ(mirror_.prepares.load(), 0);
    EXPECT_EQ(scope_.State().numRecords, 0) << "the digitizer was never configured";
}

TEST_F(HeadFixture, AFailedPrepareTurnsTheLaserOffAgain)
{
    mirror_.prepareResult = false;
    ASSERT_TRUE(head_->Init());
    ASSERT_TRUE(head_->Start(StartConfig(5, 400, 500, 1)));
    ASSERT_TRUE(WaitUntil([&] { return laser_.Count("laser off") == 1; }, 30s));
    ASSERT_TRUE(WaitUntil([&] { return !head_->IsScanning(); }, 30s));
    EXPECT_TRUE(log_.Contains("Scan preparation failed, laser off and scan stopped"));
    EXPECT_EQ(laser_.Count("laser on"), 1);
    EXPECT_EQ(mirror_.arms.load(), 0);
    EXPECT_FALSE(head_->GetAcquisition()->Acquiring());
}

TEST_F(HeadFixture, AFailedEyeSafeCheckStopsTheScan)
{
    laser_.eyeSafe = false;
    ASSERT_TRUE(head_->Init());
    ASSERT_TRUE(head_->Start(StartConfig(5, 400, 500, 1)));
    ASSERT_TRUE(WaitUntil([&] { return head_->ScansStopped() == 1; }, 30s));
    EXPECT_TRUE(log_.Contains("Safety check failed or filters out of position, stopping the scan"));
    EXPECT_EQ(laser_.Count("laser on"), 0);
    EXPECT_FALSE(head_->IsScanning());
}

TEST_F(HeadFixture, NoTriggerEndsTheAcquisitionWithTheCableMessage)
{
    scope_.SetTrigger(false);
    laser_.register5 = 0;  // the diode went off
    ASSERT_TRUE(head_->Init());
    ASSERT_TRUE(head_->Start(StartConfig(5, 400, 500, 1)));
    // The diode's message is the failure's last: the others stand before it.
    ASSERT_TRUE(WaitUntil(
        [&] { return log_.Contains("Error No Data due to the Laser Diode shutting off, Crystal Temp = 25.500000 C"); },
        60s));
    EXPECT_TRUE(log_.Contains("Error Acquiring data"));
    EXPECT_TRUE(log_.Contains("Error, Check External RF cable - no trigger."));
    EXPECT_TRUE(WaitUntil([&] { return !head_->GetAcquisition()->Acquiring(); }, 10s));
    EXPECT_EQ(laser_.Count("status"), 1);
    EXPECT_EQ(head_->GetAcquisition()->LinesAcquired(), 0u);
    EXPECT_EQ(head_->Pool()->Counters().rawFilling, 0u) << "the record went back";
    EXPECT_TRUE(head_->IsScanning()) << "the head scans on until it is told to stop";
    EXPECT_EQ(scope_.State().recordsFetched, 0);
}

// The mirror's answer after a fetched line: stopped (the stop reached it first) or failed. Either
// way the record goes back and no line leaves with angles it was not swept at; only a failed
// read is an error that ends the acquisition.
class MirrorAnswer : public HeadFixture, public ::testing::WithParamInterface<AngleRead> {};

TEST_P(MirrorAnswer, ALineWithoutItsOwnAnglesIsNeverPassedOn)
{
    const bool error = GetParam() == AngleRead::Failed;
    mirror_.readResult = GetParam();
    ASSERT_TRUE(head_->Init());
    ASSERT_TRUE(head_->Start(StartConfig(5, 400, 500, 1)));
    Acquisition* acquisition = head_->GetAcquisition();
    if (error) {
        ASSERT_TRUE(WaitUntil([&] { return log_.Contains("Error Reading Scanner data"); }, 60s));
        EXPECT_TRUE(WaitUntil([&] { return !acquisition->Acquiring(); }, 10s));
    } else {
        ASSERT_TRUE(WaitUntil([&] { return acquisition->LinesCancelled() >= 3; }, 60s));
        EXPECT_TRUE(acquisition->Acquiring());
        EXPECT_FALSE(log_.Contains("Error Reading Scanner data"));
    }
    EXPECT_EQ(acquisition->LinesAcquired(), 0u);
    EXPECT_FALSE(head_->Pool()->OldestAcquired());
    head_->RequestStop();
    EXPECT_TRUE(WaitUntil([&] { return head_->ScansStopped() == 1; }, 30s));
}

INSTANTIATE_TEST_SUITE_P(StoppedOrFailed, MirrorAnswer, ::testing::Values(AngleRead::Stopped, AngleRead::Failed),
                         [](const ::testing::TestParamInfo<AngleRead>& info) {
                             return std::string(info.param == AngleRead::Stopped ? "Stopped" : "Failed");
                         });

// A stop that gives up waiting for the line being read (its mirror read does not answer within
// the abort's limit) goes on and resets the pool under that line: the line is then cancelled,
// never counted as acquired, since it was never handed on.
TEST_F(HeadFixture, ALineWhoseRecordTheStopResetIsCancelledNotAcquired)
{
    ASSERT_TRUE(head_->Init());
    Acquisition* acquisition = head_->GetAcquisition();
    mirror_.Hold();
    ASSERT_TRUE(head_->Start(StartConfig(5, 400, 500, 1)));
    ASSERT_TRUE(mirror_.WaitHolding(60s));
    head_->RequestStop();
    ASSERT_TRUE(WaitUntil([&] { return head_->ScansStopped() == 1; }, 60s));
    EXPECT_TRUE(log_.Contains("Digitizer abort not carried out by the Scanner Thread"));
    EXPECT_EQ(acquisition->LinesCancelled(), 0u);

    mirror_.Release();
    EXPECT_TRUE(WaitUntil([&] { return acquisition->LinesCancelled() == 1; }, 30s));
    EXPECT_EQ(acquisition->LinesAcquired(), 0u);
    EXPECT_FALSE(head_->Pool()->OldestAcquired());
    EXPECT_EQ(head_->Pool()->Counters().rawFree, head_->Pool()->Counters().rawCount);
}

TEST_F(HeadFixture, ADigitizerThatHeatsUpDuringAScanRaisesItsFaultBitAndStopsTheScan)
{
    ASSERT_TRUE(head_->Init());
    EXPECT_EQ(status_.Read<float>(nxstatus::kDigitizerTemperature), 35.0f) << "read at open";
    EmergencyMonitor monitor(&log_, status_, params_);
    monitor.SetLaserHead(head_.get());
    ASSERT_TRUE(monitor.Start());
    ASSERT_TRUE(head_->Start(StartConfig(5, 400, 500, 1)));
    ASSERT_TRUE(WaitUntil([&] { return head_->ScansStarted() == 1; }, 30s));
    EXPECT_EQ(head_->ScanConfig().DigitizerTemperature(), 35.0f);
    EXPECT_GE(scope_.State().temperatureReads, 3) << "again at the START and at configure";

    // The digitizer's next reading (once a minute during a scan) brings the heat into the
    // block; the monitor's look raises the bit and stops the scan.
    status_.Write(nxstatus::kDigitizerTemperature, 55.0f);
    ASSERT_TRUE(WaitUntil([&] { return monitor.Check() == nxstatus::kFaultDigitizerTemperature; }, 30s));
    EXPECT_EQ(status_.Read<uint16_t>(nxstatus::kFaultBits), nxstatus::kFaultDigitizerTemperature);
    ASSERT_TRUE(WaitUntil([&] { return head_->ScansStopped() == 1; }, 30s));
    EXPECT_EQ(laser_.Count("laser on"), 1);
    EXPECT_EQ(laser_.Count("laser off"), 1);
}

TEST_F(HeadFixture, AConditionTheMonitorHasNotSeenYetRefusesTheStart)
{
    ASSERT_TRUE(head_->Init());
    // The block still holds the 35 C read at open and no fault bit; the digitizer is hotter
    // now, and no monitor has looked.
    scope_.SetTemperature(55.0);
    ASSERT_EQ(status_.Read<uint16_t>(nxstatus::kFaultBits), 0);
    ASSERT_TRUE(head_->Start(StartConfig(5, 400, 500, 1)));
    ASSERT_TRUE(WaitUntil([&] { return !head_->IsScanning(); }, 30s));
    EXPECT_TRUE(log_.Contains(
        "Scan refused: emergency fault 0x20 (digitizer temperature) at or above its limit; the laser stays off"));
    EXPECT_EQ(laser_.Count("laser on"), 0);
    EXPECT_EQ(laser_.Count("eye-safe"), 0);
    EXPECT_EQ(head_->ScansStarted(), 0u);
    EXPECT_EQ(status_.Read<float>(nxstatus::kDigitizerTemperature), 55.0f);
    EXPECT_EQ(status_.Read<uint16_t>(nxstatus::kFaultBits), nxstatus::kFaultDigitizerTemperature)
        << "the GUI sees what the refusal names";
}

TEST_F(HeadFixture, AStandingFaultRefusesTheStartBeforeTheLaserGoesOn)
{
    ASSERT_TRUE(head_->Init());
    status_.Write<uint16_t>(nxstatus::kFaultBits, nxstatus::kFaultDigitizerTemperature | nxstatus::kFaultOpticsHumidity);
    ASSERT_TRUE(head_->Start(StartConfig(5, 400, 500, 1)));
    ASSERT_TRUE(WaitUntil([&] { return !head_->IsScanning(); }, 30s));
    EXPECT_TRUE(log_.Contains("Scan refused: emergency fault 0x02 (optics board humidity), 0x20 (digitizer "
                              "temperature) at or above its limit; the laser stays off"));
    EXPECT_EQ(laser_.Count("laser on"), 0);
    EXPECT_EQ(head_->ScansStarted(), 0u);

    // Once the fault has gone the same START scans.
    status_.Write<uint16_t>(nxstatus::kFaultBits, 0);
    ASSERT_TRUE(head_->Start(StartConfig(5, 400, 500, 1)));
    ASSERT_TRUE(WaitUntil([&] { return head_->ScansStarted() == 1; }, 30s));
    EXPECT_EQ(laser_.Count("laser on"), 1);
}

// A head whose clock runs only twice as fast: a stop takes long enough (more than half a second)
// that a START right after a STOP comes while the scan is still stopping.
class HeadStopping : public HeadFixture {
protected:
    HeadStopping() : HeadFixture(2.0) {}
};

TEST_F(HeadStopping, AStartWhileTheScanIsStoppingIsCarriedOutAfterTheStopUnlessAStopFollows)
{
    ASSERT_TRUE(head_->Init());
    struct Case {
        const char* name;
        bool stopRunning;  // the START comes in the middle of the stop, the laser already off
        bool stopAgain;    // a STOP follows the START before the stop has finished
    } const cases[] = {
        {"stop asked for", false, false},
        {"stop running", true, false},
        {"stop asked for, then STOP", false, true},
        {"stop running, then STOP", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!head_->IsScanning()) {
            const uint64_t started = head_->ScansStarted();
            ASSERT_TRUE(head_->Start(StartConfig(5, 400, 500, 1)));
            ASSERT_TRUE(WaitUntil([&] { return head_->ScansStarted() == started + 1; }, 30s));
        }
        const uint64_t started = head_->ScansStarted();
        const uint64_t stopped = head_->ScansStopped();
        const int ons = laser_.Count("laser on");
        if (c.stopRunning)
            mirror_.HoldStop();
        head_->RequestStop();
        if (c.stopRunning) {
            ASSERT_TRUE(mirror_.WaitStopHolding(30s));
        }
        EXPECT_TRUE(head_->Start(StartConfig(6, 400, 500, 1)));
        EXPECT_TRUE(head_->StartPending());
        EXPECT_TRUE(head_->IsScanning()) << "a STOP from the GUI still reaches the head";
        if (c.stopAgain) {
            head_->RequestStop();
            EXPECT_FALSE(head_->StartPending());
        }
        mirror_.ReleaseStop();
        ASSERT_TRUE(WaitUntil([&] { return head_->ScansStopped() == stopped + 1; }, 30s));
        if (c.stopAgain) {
            ASSERT_TRUE(WaitUntil([&] { return !head_->IsScanning(); }, 30s));
            EXPECT_EQ(head_->ScansStarted(), started);
            EXPECT_EQ(laser_.Count("laser on"), ons);
        } else {
            ASSERT_TRUE(WaitUntil([&] { return head_->ScansStarted() == started + 1; }, 30s));
            EXPECT_TRUE(head_->IsScanning());
            EXPECT_EQ(laser_.Count("laser on"), ons + 1);
            EXPECT_EQ(head_->ScanConfig().Gain(), 6) << "the configuration of the START that waited";
        }
        EXPECT_FALSE(head_->StartPending());
        EXPECT_EQ(head_->ScansStopped(), stopped + 1);
    }
    EXPECT_TRUE(log_.Contains(
        "START received while the previous scan is stopping; the scan starts when the stop has finished"));
}

TEST_F(HeadStopping, AStopRightAfterTheStartIsNotLostWhenTheStartIsTakenUp)
{
    ASSERT_TRUE(head_->Init());
    // Both before the thread's next pass takes the START up (it comes every 250 ms); should the
    // pass come in between, the START waits for the board before its eye-safe check.
    laser_.idleGate.Close();
    ASSERT_TRUE(head_->Start(StartConfig(5, 400, 500, 1)));
    head_->RequestStop();
    laser_.idleGate.Open();
    ASSERT_TRUE(WaitUntil([&] { return head_->ScansStopped() == 1; }, 30s));
    EXPECT_FALSE(head_->IsScanning());
    EXPECT_EQ(laser_.Count("laser on"), 0) << "the START's steps came after its stop";
    EXPECT_EQ(laser_.Count("laser off"), 1);
}

TEST_F(HeadFixture, AShutdownRightAfterAStopRequestStillTurnsTheLaserOff)
{
    ASSERT_TRUE(head_->Init());
    ASSERT_TRUE(head_->Start(StartConfig(5, 400, 500, 1)));
    ASSERT_TRUE(WaitUntil([&] { return head_->ScansStarted() == 1; }, 30s));
    head_->RequestStop();
    head_.reset();  // before the thread's 250 ms pass comes round
    EXPECT_EQ(laser_.Count("laser on"), 1);
    EXPECT_EQ(laser_.Count("laser off"), 1);
    EXPECT_EQ(scope_.State().aborts, 1);
}

// Offset 119 of the status block: the mirror's sweep pairs (two lines) a second over the 2 s
// report period, whole pairs only, so in steps of 0.5 Hz; the f32 as the GUI reads it.
TEST(ScanRate, StatusFieldInSweepPairsASecond)
{
    struct Case {
        uint32_t lines;
        float hz;
        std::array<uint8_t, 4> bytes;
    } const cases[] = {
        {40, 10.0f, {0x00, 0x00, 0x20, 0x41}},
        {41, 10.0f, {0x00, 0x00, 0x20, 0x41}},
        {43, 10.5f, {0x00, 0x00, 0x28, 0x41}},
        {20, 5.0f, {0x00, 0x00, 0xA0, 0x40}},
        {3, 0.5f, {0x00, 0x00, 0x00, 0x3F}},
        {1, 0.0f, {0x00, 0x00, 0x00, 0x00}},
        {0, 0.0f, {0x00, 0x00, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        HeadStatus status;
        status.Write(nxstatus::kScanRate, Acquisition::ScanRate(c.lines));
        const auto block = status.Copy();
        EXPECT_EQ(HeadStatus::Field<float>(block, nxstatus::kScanRate), c.hz);
        EXPECT_TRUE(std::equal(c.bytes.begin(), c.bytes.end(), block.begin() + 119));
    }
}

TEST(LinePause, BySamplesAndTuning)
{
    const struct {
        uint32_t s;
        int32_t tune;
        uint32_t pause;
    } cases[] = {{1200, 5, 30}, {400, 0, 0}, {750, 3, 3}, {751, 0, 10}, {1000, 0, 10}, {1001, 0, 25},
                 {1500, 0, 25}, {1501, 0, 50}, {2500, -60, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(Acquisition::LinePauseMs(c.s, c.tune), c.pause) << c.s << " " << c.tune;
}

TEST(LaserHeadParts, InitWithoutHardwareFails)
{
    RecordingSink log;
    HeadStatus status;
    LaserHead head(&log, status, nullptr, Params(), 1);
    EXPECT_FALSE(head.Init());
    EXPECT_TRUE(log.Contains("   ERROR Building Hardware Subsystem"));
}

}  // namespace

// The pan-tilt drivers and the model probe against the simulated Sidus units on pseudo-terminals,
// with the platform clock running fast so the units' fixed pauses pass quickly.
#include "devices/serial/PanTiltSimulator.h"
#include "devices/serial/StepControllerUnit.h"
#include "platform/Clock.h"
#include "sensor_controller/core/PanTilt.h"
#include "sensor_controller/core/SensorData.h"
#include "sensor_controller/pantilt/PanTiltQuery.h"
#include "sensor_controller/pantilt/PanTiltSidus250.h"
#include "sensor_controller/pantilt/PanTiltSidus250MKII.h"
#include "sensor_controller/pantilt/PanTiltSidus350.h"
#include "tests/sensor_controller/ControllerProcess.h"
#include "tests/sensor_controller/PanTiltTestSupport.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace pantilt_test {
namespace {

constexpr double kClockFactor = 5.0;

class PanTiltFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        WriteGoodParameterFiles(root.Path());
        WriteFile(root.Path() / "D" / "KVD" / "CFG" / "params_ec.cfg",
                  "RAW_ARCHIVE_PATH = \"D:\\DATA\"\nINU = \"NONE\"\nCTD = \"OPERATOR\"\nEMERGENCY_SHUTDOWN = \"true\"\n"
                  "L_D_CABLE_SET = \"PRIMARY\"\nGPS_SYNC_CLOCK = 0\nPAN_PRE_HOME_ANGLE = 0.0\nTILT_PRE_HOME_ANGLE = 0.0\n"
                  "PAN_SPEED_DEG_SEC = 14.0\nTILT_SPEED_DEG_SEC = 14.0\nPAN_OVERSHOOT_DEG = 4.0\n"
                  "PAN_HOME_TIMEOUT_SEC = 60\nTILT_HOME_TIMEOUT_SEC = 30\nPAN_TILT_STABILITY_DEG = 0.3\n");
    }

    std::unique_ptr<devices::PanTiltSimulator> Simulator(const char* model)
    {
        auto sim = devices::PanTiltSimulator::Create(model);
        if (sim)
            sim->Device().ExportAsComPort("COM8:");
        return sim;
    }

    ScopedKvdRoot root;
    RecordingSink sink;
    platform::ScaledClock clock{kClockFactor};
    platform::ScopedTestClock useClock{clock};
    SensorData data;
};

}  // namespace

TEST(PanTiltStatusTest, EventTable)
{
    struct Case {
        uint8_t before, event, after;
    };
    const Case cases[] = {{0x45, 10, 0x44}, {0x80, 11, 0x01}, {0x05, 12, 0x03}, {0x0B, 13, 0x05}, {0x01, 14, 0x81},
                          {0xFF, 15, 0x01}, {0x00, 16, 0x15}, {0x15, 17, 0x0D}, {0x4D, 18, 0x25}, {0x25, 19, 0x45},
                          {0x01, 20, 0x81}, {0x03, 21, 0x83}, {0x45, 22, 0x45}};
    for (const Case& c : cases)
        EXPECT_EQ(PanTilt::NextStatus(c.before, c.event), c.after) << int(c.event);
}

TEST(PanTiltStatusTest, PlainPanTiltReportsOffAtZero)
{
    SensorData data;
    PanTilt plain;
    plain.Attach(&data);
    data.SetPanTiltAngles(12.0f, 3.0f);
    plain.MoveTo(10.0f, 5.0f, 0);
    EXPECT_EQ(StatusByte(data) & PANTILT_POWERED, 0);
    PanTiltCFG position{};
    data.GetPanTiltPosition(&position);
    EXPECT_EQ(position.Pan, 0.0);
    EXPECT_TRUE(plain.WaitUntilStable(10.0));
}

TEST(PanTiltStatusTest, CountConversions)
{
    EXPECT_EQ(PanTiltSidus250::DegreesToCounts(-170.0), -1933);
    EXPECT_EQ(PanTiltSidus250::DegreesToCounts(-30.0), -340);
    EXPECT_EQ(PanTiltSidus250::DegreesToCounts(54.0), 614);
    EXPECT_EQ(PanTiltSidus250::DegreesToCounts(50.0), 569);
    EXPECT_EQ(PanTiltSidus250::SpeedToSetting(1.4), 15929);  // 15928.9 + 0.5, toward zero
    EXPECT_EQ(PanTiltSidus250MKII::DegreesToCounts(0.0f), 5000);
    EXPECT_EQ(PanTiltQuery::ModelType(0), 1);
    EXPECT_EQ(PanTiltQuery::ModelType(2), 3);
    EXPECT_EQ(PanTiltQuery::ModelType(4), 1);
    EXPECT_EQ(PanTiltQuery::ModelType(5), 3);
    EXPECT_EQ(PanTiltQuery::ModelType(6), 0);
}

struct ProbeCase {
    const char* model;
    int result;
    uint8_t type;
};

class PanTiltProbeDriverTest : public PanTiltFixture, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(PanTiltProbeDriverTest, ProbeNamesTheModelAndSelectsItsDriver)
{
    auto sim = Simulator(GetParam().model);
    ASSERT_TRUE(sim);
    PanTiltQuery query;
    query.Attach(&data);
    query.SetLogger(&sink);
    uint8_t model = 99;
    ASSERT_TRUE(query.Identify(model));
    EXPECT_EQ(model, GetParam().result);
    EXPECT_EQ(PanTiltQuery::ModelType(model), GetParam().type);
    EXPECT_EQ(StatusByte(data), 0x00);  // not "homing" once the probe is over
    auto driver = PanTiltQuery::CreateDriver(model, &data);
    ASSERT_TRUE(driver);
}

INSTANTIATE_TEST_SUITE_P(Models, PanTiltProbeDriverTest,
                         ::testing::Values(ProbeCase{"SS250", 0, 1}, ProbeCase{"SS350", 2, 3},
                                           ProbeCase{"SS250MKII", 4, 1}, ProbeCase{"SS350MKII", 5, 3}),
                         [](const auto& info) { return std::string(info.param.model); });

TEST_F(PanTiltFixture, ProbeWithoutAnswerNamesNothing)
{
    auto sim = Simulator("SS250");
    ASSERT_TRUE(sim);
    sim->Device().SetPowerSource([] { return false; });
    PanTiltQuery query;
    query.Attach(&data);
    query.SetLogger(&sink);
    uint8_t model = 0;
    EXPECT_FALSE(query.Identify(model));
    EXPECT_TRUE(sink.Contains("ERROR! Pan Tilt unit not recognized"));
}

namespace {

// Holds the thread that logs a given text inside that log call until released, so a test can
// keep the probe at one of its steps for as long as it needs.
class HoldingSink final : public MessageSink {
public:
    explicit HoldingSink(std::string fragment) : fragment_(std::move(fragment)) {}
    ~HoldingSink() override { Release(); }

    bool WaitHeld(std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(mutex_);
        return wake_.wait_for(lock, timeout, [&] { return held_; });
    }
    void Release()
    {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        wake_.notify_all();
    }
    bool Contains(std::string_view fragment) const
    {
        std::lock_guard lock(mutex_);
        for (const std::string& text : texts_)
            if (text.find(fragment) != std::string::npos)
                return true;
        return false;
    }

protected:
    void PostText(std::string_view text) override { Post(text); }
    void PostTextLevel(uint8_t, std::string_view text) override { Post(text); }

private:
    void Post(std::string_view text)
    {
        std::unique_lock lock(mutex_);
        texts_.emplace_back(text);
        if (released_ || text.find(fragment_) == std::string_view::npos)
            return;
        held_ = true;
        wake_.notify_all();
        wake_.wait(lock, [&] { return released_; });
    }

    const std::string fragment_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<std::string> texts_;
    bool held_ = false;
    bool released_ = false;
};

// True while the thread `tid` of this process is blocked in a futex wait: for a thread that no
// longer sleeps or locks anything, the wait for another thread to end (a join).
bool BlockedInFutex(pid_t tid)
{
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return file >> number && number == SYS_futex;
}

}  // namespace

// The controller's stop cancels a probe that is still at work: by the time Identify returns, the
// probe thread has finished its last steps (rotator line off, status idle), so the teardown may
// free the scanner and the logger after it. A probe cut short finds no fault.
TEST_F(PanTiltFixture, ACancelledProbeHasEndedWhenIdentifyReturns)
{
    auto sim = Simulator("SS250MKII");
    ASSERT_TRUE(sim);
    // The probe is kept at its first step (the unit powered, the status "probing") until the
    // test lets it go: Identify must wait for it however long that takes.
    HoldingSink holding("Stand by, Querying Pan Tilt Unit");
    PanTiltQuery query;
    query.Attach(&data);
    query.SetLogger(&holding);
    std::atomic<pid_t> identifyTid{0};
    std::atomic<bool> returned{false};
    std::thread identify([&] {
        identifyTid = static_cast<pid_t>(::syscall(SYS_gettid));
        uint8_t model = 0;
        EXPECT_FALSE(query.Identify(model));
        returned = true;
    });
    const bool held = holding.WaitHeld(60s);
    query.Cancel();
    // Identify sees the cancel within a slice of its wait; then it either returns or waits for
    // the probe, which is still held.
    const bool decided = WaitUntil([&] { return returned.load() || BlockedInFutex(identifyTid.load()); }, 60s);
    const bool returnedWhileProbeRan = returned.load();
    holding.Release();
    ASSERT_TRUE(WaitUntil([&] { return returned.load(); }, 60s));
    // Read at once: nothing of the probe may still be running.
    const uint8_t status = StatusByte(data);
    identify.join();
    ASSERT_TRUE(held) << "the probe never began";
    ASSERT_TRUE(decided);
    EXPECT_FALSE(returnedWhileProbeRan) << "Identify returned while the cancelled probe still ran";
    EXPECT_EQ(status, 0x00) << "the probe was still running when Identify returned";
    EXPECT_FALSE(holding.Contains("ERROR! Pan Tilt unit not recognized"));
}

TEST_F(PanTiltFixture, Sidus250PowersOnAndOvershootsUpwardMoves)
{
    auto sim = Simulator("SS250");
    ASSERT_TRUE(sim);
    PanTiltSidus250 driver;
    driver.Attach(&data);
    driver.SetLogger(&sink);
    std::vector<uint8_t> seen;
    driver.PowerOn();
    ASSERT_TRUE(WaitUntil(
        [&] {
            const uint8_t s = StatusByte(data);
            if (seen.empty() || seen.back() != s)
                seen.push_back(s);
            return s == 0x45 || (s & PANTILT_FAULT);
        },
        60s));
    EXPECT_EQ(StatusByte(data), 0x45);
    EXPECT_TRUE(sink.Contains("     Pan Tilt Initialization Complete"));

    driver.MoveTo(10.0f, 0.0f, 0);
    ASSERT_TRUE(WaitUntil([&] { return sink.Contains("     Move Complete"); }, 60s));
    sink.Clear();
    sim->Device().ClearTranscript();
    driver.MoveTo(50.0f, 0.0f, 0);
    ASSERT_TRUE(WaitUntil([&] { return sink.Contains("     Move Complete"); }, 60s));
    ASSERT_TRUE(WaitMoveEndPublished(data)) << int(StatusByte(data));
    std::vector<std::string> moves;
    for (const auto& c : sim->Device().ReceivedCommands())
        if (c.rfind("/1A", 0) == 0)
            moves.push_back(c);
    ASSERT_EQ(moves.size(), 2u);
    EXPECT_EQ(moves[0], "/1A0614R\r");
    EXPECT_EQ(moves[1], "/1A0569R\r");
    EXPECT_NEAR(driver.PanAngle(), 50.0f, 0.2f);
    EXPECT_EQ(StatusByte(data) & (PANTILT_MOVING | PANTILT_MOTION_COMPLETE), PANTILT_MOTION_COMPLETE);

    // Soft stop.
    sink.Clear();
    driver.MoveTo(200.0f, 0.0f, 0);
    ASSERT_TRUE(WaitUntil([&] { return sink.Contains("     Move Complete") || sink.Contains("failed"); }, 120s));
    EXPECT_TRUE(sink.Contains("WARNING, Soft Stop: Pan angle set to 169.00"));

    driver.PowerOff();
    ASSERT_TRUE(WaitUntil([&] { return sink.Contains("     Complete"); }, 30s));
    EXPECT_EQ(StatusByte(data) & PANTILT_POWERED, 0);
}

TEST_F(PanTiltFixture, Sidus350EmergencyStopEndsAMoveAtOnce)
{
    auto sim = Simulator("SS350");
    ASSERT_TRUE(sim);
    PanTiltSidus350 driver;
    driver.Attach(&data);
    driver.SetLogger(&sink);
    driver.PowerOn();
    ASSERT_TRUE(WaitUntil([&] { return StatusByte(data) == 0x45 || (StatusByte(data) & PANTILT_FAULT); }, 60s));
    ASSERT_EQ(StatusByte(data), 0x45);
    driver.MoveTo(-150.0f, 0.0f, 0);
    ASSERT_TRUE(WaitUntil([&] { return sim->Unit().IsMoving(devices::PanTiltAxis::Pan); }, 30s));
    const auto start = std::chrono::steady_clock::now();
    driver.ToggleEStop();
    // The stop went out within a few exchanges, not after the move's time limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(WaitUntil([&] { return !sim->Unit().IsMoving(devices::PanTiltAxis::Pan); }, 5s));
    EXPECT_TRUE(WaitUntil([&] { return sink.Contains("     Pan Cmd failed waiting for Move Operation"); }, 30s));
    driver.MoveTo(10.0f, 0.0f, 0);  // ignored while the emergency stop is set
    EXPECT_EQ(driver.PendingRequests(), 0u);
}

TEST_F(PanTiltFixture, Sidus250MKIIInitialisesZeroesAndHomes)
{
    auto sim = Simulator("SS250MKII");
    ASSERT_TRUE(sim);
    sim->Unit().Place(devices::PanTiltAxis::Pan, 10.0);
    sim->Unit().Place(devices::PanTiltAxis::Tilt, 5.0);
    PanTiltSidus250MKII driver;
    driver.Attach(&data);
    driver.SetLogger(&sink);
    driver.PowerOn();
    ASSERT_TRUE(WaitUntil([&] { return sink.Contains("Initialization Complete") || sink.Contains("ERROR - restart"); }, 90s));
    ASSERT_TRUE(WaitInitPublished(data)) << int(StatusByte(data));
    EXPECT_TRUE(sink.Contains("Serial #: 2101,2102 Firmware #: 0107"));
    // The silent zero's event 19 is overwritten by event 15 before event 13: powered, initialised.
    EXPECT_EQ(StatusByte(data), 0x05);
    driver.Home();
    ASSERT_TRUE(WaitUntil([&] { return sink.Contains("     Pan Tilt HOME Successful") || sink.Contains("HOME ERROR"); }, 120s));
    EXPECT_TRUE(driver.IsHomed());
    EXPECT_TRUE(StatusByte(data) & PANTILT_HOMED);
    EXPECT_NEAR(sim->Unit().PhysicalAngle(devices::PanTiltAxis::Pan), 0.0, 0.3);
}

namespace {

// The request ring alone, without a driver thread draining it.
class RingOnly : public PanTiltDriver {
public:
    RingOnly() : PanTiltDriver("ring test") {}
    using PanTiltDriver::Queue;
    using PanTiltDriver::TakeRequest;
};

}  // namespace

// Twenty requests fill the ring. A further ordinary request is refused and logged; a stop or a
// power-off takes the place of the newest ordinary request, so neither is ever lost; what stays
// queued keeps its order.
TEST(PanTiltRingTest, FullRingRefusesOrdinaryRequestsButNeverLosesAStop)
{
    RecordingSink sink;
    RingOnly ring;
    ring.SetLogger(&sink);
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(ring.Queue(PanTiltDriver::REQ_MOVE, static_cast<float>(i), 0.0f));
    EXPECT_EQ(ring.PendingRequests(), 20u);
    EXPECT_FALSE(ring.Queue(PanTiltDriver::REQ_HOME));
    EXPECT_TRUE(sink.Contains("Pan Tilt request queue full, request 3 dropped"));
    EXPECT_TRUE(ring.Queue(PanTiltDriver::REQ_STOP));
    EXPECT_TRUE(ring.Queue(PanTiltDriver::REQ_POWER_OFF));
    EXPECT_TRUE(sink.Contains("Pan Tilt request queue full, request 4 dropped"));
    EXPECT_EQ(ring.PendingRequests(), 20u);

    std::vector<PanTiltRequest> taken;
    PanTiltRequest request;
    while (ring.TakeRequest(request))
        taken.push_back(request);
    ASSERT_EQ(taken.size(), 20u);
    for (int i = 0; i < 18; ++i) {
        EXPECT_EQ(taken[i].code, PanTiltDriver::REQ_MOVE);
        EXPECT_EQ(taken[i].pan, static_cast<float>(i));  // the two newest moves gave way
    }
    EXPECT_EQ(taken[18].code, PanTiltDriver::REQ_STOP);
    EXPECT_EQ(taken[19].code, PanTiltDriver::REQ_POWER_OFF);

    // A ring of nothing but stops refuses the next one (and says so) rather than overwrite.
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(ring.Queue(PanTiltDriver::REQ_STOP));
    EXPECT_FALSE(ring.Queue(PanTiltDriver::REQ_STOP));
    EXPECT_EQ(ring.PendingRequests(), 20u);
}

// Wrapped around the end of the ring: 15 taken, 20 more queued, all come out in order.
TEST(PanTiltRingTest, OrderSurvivesWrapAround)
{
    RingOnly ring;
    for (int i = 0; i < 15; ++i)
        ring.Queue(PanTiltDriver::REQ_MOVE, static_cast<float>(i));
    PanTiltRequest request;
    for (int i = 0; i < 15; ++i)
        ASSERT_TRUE(ring.TakeRequest(request));
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(ring.Queue(PanTiltDriver::REQ_MOVE, static_cast<float>(100 + i)));
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(ring.TakeRequest(request));
        EXPECT_EQ(request.pan, static_cast<float>(100 + i));
    }
    EXPECT_FALSE(ring.TakeRequest(request));
}

}  // namespace pantilt_test

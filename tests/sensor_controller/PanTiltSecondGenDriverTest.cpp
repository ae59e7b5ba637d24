// The second-generation drivers (SS250 MkII, SS350 MkII) against the simulated unit: the index
// search with its reversal at a limit and its time-out, zero at count 5000, two-pass positioning,
// the stable-platform wait, the emergency stop and a line that answers nonsense.
#include "devices/serial/SecondGenPanTiltUnit.h"
#include "sensor_controller/pantilt/PanTiltSidus250MKII.h"
#include "sensor_controller/pantilt/PanTiltSidus350MKII.h"
#include "tests/sensor_controller/PanTiltTestSupport.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <cmath>

namespace pantilt_test {
namespace {

class SecondGenDriverTest : public PanTiltTest {
protected:
    bool PowerUp(PanTiltSidus250MKII& driver)
    {
        driver.Attach(&data);
        driver.SetLogger(&sink);
        driver.PowerOn();
        // The initialisation's last text, then the status byte published after it.
        return WaitUntil([&] { return sink.Contains("Initialization Complete") || sink.Contains("ERROR - restart"); }, 60s) &&
               WaitInitPublished(data) && sink.Contains("Initialization Complete");
    }
    // The move's last text, then the motion-complete byte published after it.
    bool WaitForMove(std::chrono::milliseconds timeout = 90s)
    {
        return WaitUntil([&] { return sink.Contains("     Move Complete:") || sink.Contains("     Move Operation Failed"); },
                         timeout) &&
               WaitMoveEndPublished(data);
    }
    bool WaitForHome(std::chrono::milliseconds timeout = 150s)
    {
        return WaitUntil([&] { return sink.Contains("HOME Successful") || sink.Contains("HOME ERROR") || sink.Contains("Home Operation Cancelled"); },
                         timeout);
    }
    static std::vector<std::string> Moves(const std::vector<std::string>& commands)
    {
        std::vector<std::string> out;
        for (const auto& c : commands)
            if (c.compare(1, 4, "AMML") == 0)
                out.push_back(c);
        return out;
    }
    static devices::SecondGenPanTiltUnit& Unit(devices::PanTiltSimulator& sim)
    {
        return static_cast<devices::SecondGenPanTiltUnit&>(sim.Unit());
    }
};

}  // namespace

TEST(SecondGenDriverCountsTest, AnglesAndCountsConvertAroundCount5000)
{
    EXPECT_EQ(PanTiltSidus250MKII::DegreesToCounts(0.0f), 5000);
    EXPECT_EQ(PanTiltSidus250MKII::DegreesToCounts(14.0f), 5159);
    EXPECT_EQ(PanTiltSidus250MKII::DegreesToCounts(10.0f), 5114);
    EXPECT_EQ(PanTiltSidus250MKII::DegreesToCounts(-20.0f), 4772);
    EXPECT_FLOAT_EQ(PanTiltSidus250MKII::CountsToDegrees(5000), 0.0f);
    EXPECT_NEAR(PanTiltSidus250MKII::CountsToDegrees(5114), 10.0206, 1e-4);
}

// Upward pan moves go to P + overshoot first, then to P; a downward move goes straight to P and
// also sends the tilt move when the tilt needs none.
TEST_F(SecondGenDriverTest, TwoPassPositioningAndTheTiltResend)
{
    auto sim = Simulator("SS250MKII");
    ASSERT_TRUE(sim);
    PanTiltSidus250MKII driver;
    ASSERT_TRUE(PowerUp(driver));
    EXPECT_TRUE(sink.Contains("     Pan Tilt SS250 MkII, Serial #: 2101,2102 Firmware #: 0107, Pan, Tilt Temp C: 24, 23"));

    struct Step {
        float pan, tilt;
        std::vector<std::string> moves;
    };
    const Step steps[] = {
        {10.0f, 0.0f, {"#AMML5159W", "#AMML5114W"}},  // the upward pass counts the tilt as done
        {-20.0f, 0.0f, {"#AMML4772W", "$AMML5000W"}},
        {-20.0f, 40.0f, {"$AMML5353W"}},  // tilt soft stop: 31 degrees
    };
    for (const Step& step : steps) {
        sink.Clear();
        sim->Device().ClearTranscript();
        driver.MoveTo(step.pan, step.tilt, 0);
        ASSERT_TRUE(WaitForMove());
        EXPECT_TRUE(sink.Contains("     Move Complete:")) << step.pan << ", " << step.tilt;
        EXPECT_EQ(Moves(sim->Device().ReceivedCommands()), step.moves) << step.pan << ", " << step.tilt;
    }
    EXPECT_TRUE(sink.Contains("WARNING, Soft Stop: tilt angle set to 31.00"));
    EXPECT_NEAR(driver.PanAngle(), -20.0f, 0.2f);
    EXPECT_NEAR(driver.TiltAngle(), 31.0f, 0.2f);
    EXPECT_NEAR(Position(data).Pan, -20.0, 0.2);
    EXPECT_NEAR(Position(data).Tilt, 31.0, 0.2);
    EXPECT_EQ(StatusByte(data) & (PANTILT_MOVING | PANTILT_MOTION_COMPLETE), PANTILT_MOTION_COMPLETE);
}

// Readings that come late (every answer 300 ms behind, on a clock five times faster: each poll of
// the position takes over 1.5 s of the driver's time) stretch the confirming readings of an axis
// standing on its target past the move's time limit (15 s): the move still completes, it is not
// reported as a timeout.
TEST_F(SecondGenDriverTest, LateReadingsOfAnAxisOnItsTargetCompleteTheMove)
{
    auto sim = Simulator("SS250MKII");
    ASSERT_TRUE(sim);
    PanTiltSidus250MKII driver;
    ASSERT_TRUE(PowerUp(driver));
    sink.Clear();
    sim->Device().InjectFault(devices::SerialFault::DelayedReply, -1, 300ms);
    driver.MoveTo(-10.0f, 10.0f, 0);
    ASSERT_TRUE(WaitForMove(180s));
    EXPECT_FALSE(sink.Contains("Move timeout"));
    EXPECT_TRUE(sink.Contains("     Move Complete:"));
    EXPECT_FALSE(sink.Contains("     Move Operation Failed"));
    EXPECT_NEAR(driver.PanAngle(), -10.0f, 0.2f);
    EXPECT_NEAR(driver.TiltAngle(), 10.0f, 0.2f);
    sim->Device().ClearFault();
}

// The pan shaft stands CCW of its index: the backward search ends at the hard stop, the index read
// says "not on the mark", the search reverses and finds it. Units of both kinds are in the field:
// one loads count 5000 on the mark, the other counts on from the zero the home began with, and the
// driver then loads 5000 itself. Either way the homed angles read 0.
class SecondGenHomingTest : public SecondGenDriverTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SecondGenHomingTest, IndexSearchReversesAtTheLimitAndHomesAtCount5000)
{
    const bool loadsIndexCount = GetParam();
    devices::PanTiltUnitOptions options{1.0, -30.0, 4.0};
    options.loadsIndexCount = loadsIndexCount;
    auto sim = Simulator("SS250MKII", options);
    ASSERT_TRUE(sim);
    PanTiltSidus250MKII driver;
    ASSERT_TRUE(PowerUp(driver));
    sim->Device().ClearTranscript();
    driver.Home();
    ASSERT_TRUE(WaitForHome());
    EXPECT_TRUE(sink.Contains("     Pan Tilt HOME Successful"));
    EXPECT_TRUE(sink.Contains("     Pan Home Operation reached limits, now rotating in the opposite direction to find Home..."));
    EXPECT_TRUE(sink.Contains("     Homing...searching CCW for pan home index"));
    EXPECT_TRUE(sink.Contains("     Homing...searching CW for pan home index"));
    EXPECT_TRUE(sink.Contains("     PAN HOME Operation Successful"));
    EXPECT_TRUE(sink.Contains("     TILT HOME Operation Successful"));
    const auto commands = sim->Device().ReceivedCommands();
    const std::vector<std::string> panZeros =
        loadsIndexCount ? std::vector<std::string>{"#AMZO0000W"} : std::vector<std::string>{"#AMZO0000W", "#AMZO5000W"};
    EXPECT_EQ(StartingWith(commands, "#AMZO"), panZeros);
    EXPECT_EQ(StartingWith(commands, "#AMHB"), std::vector<std::string>{"#AMHB1400W"});
    EXPECT_EQ(StartingWith(commands, "#AMHF1400W").size(), 1u);
    EXPECT_TRUE(driver.IsHomed());
    EXPECT_EQ(StatusByte(data) & (PANTILT_HOMED | PANTILT_FAULT | PANTILT_HOMING), PANTILT_HOMED);
    EXPECT_EQ(Unit(*sim).Count(devices::PanTiltAxis::Pan), 5000);
    EXPECT_EQ(Unit(*sim).Count(devices::PanTiltAxis::Tilt), 5000);
    EXPECT_NEAR(sim->Unit().PhysicalAngle(devices::PanTiltAxis::Pan), 0.0, 0.3);
    EXPECT_NEAR(sim->Unit().PhysicalAngle(devices::PanTiltAxis::Tilt), 0.0, 0.3);
    ASSERT_TRUE(WaitUntil([&] { return std::fabs(Position(data).Pan) < 0.1 && std::fabs(Position(data).Tilt) < 0.1; }, 10s));

    // A move after the home lands where the protractor says.
    driver.MoveTo(-20.0f, 10.0f, 0);
    ASSERT_TRUE(WaitForMove());
    EXPECT_NEAR(sim->Unit().PhysicalAngle(devices::PanTiltAxis::Pan), -20.0, 0.3);
    EXPECT_NEAR(sim->Unit().PhysicalAngle(devices::PanTiltAxis::Tilt), 10.0, 0.3);
}

INSTANTIATE_TEST_SUITE_P(BothUnitKinds, SecondGenHomingTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "LoadsIndexCount" : "CountsOn"; });

// A home asked for under the emergency stop does nothing on the line, but says so: the operation
// ends (motion complete) and the error text tells the operator what to do.
TEST_F(SecondGenDriverTest, HomeUnderEmergencyStopEndsWithItsEventAndErrorText)
{
    auto sim = Simulator("SS250MKII");
    ASSERT_TRUE(sim);
    PanTiltSidus250MKII driver;
    ASSERT_TRUE(PowerUp(driver));
    driver.ToggleEStop();
    ASSERT_TRUE(WaitUntil([&] { return driver.PendingRequests() == 0; }, 10s));
    platform::Sleep(500);
    sim->Device().ClearTranscript();
    data.SetPanTiltStatus(PANTILT_POWERED | PANTILT_INITIALISED);  // as if a move had not ended
    sink.Clear();
    driver.Home();
    const auto entries = sink.Entries();
    EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [](const RecordingSink::Entry& e) {
        return e.level == 2 && e.text == "Home refused: the emergency stop is set. Reset the E_STOP and home again.";
    }));
    EXPECT_EQ(StatusByte(data) & (PANTILT_MOTION_COMPLETE | PANTILT_HOMING | PANTILT_HOMED), PANTILT_MOTION_COMPLETE);
    EXPECT_FALSE(driver.IsHomed());
    EXPECT_TRUE(StartingWith(sim->Device().ReceivedCommands(), "#AMH").empty());
}

// A search that runs past PAN_HOME_TIMEOUT_SEC ends every attempt: the motor is stopped, the home
// fails with the fault bit and the unit is not homed.
TEST_F(SecondGenDriverTest, IndexSearchTimeOutEndsAllAttemptsAndTheUnitIsNotHomed)
{
    auto keys = DefaultPanTiltKeys();
    keys["PAN_HOME_TIMEOUT_SEC"] = "4";
    WriteParameters(keys);
    auto sim = Simulator("SS250MKII", devices::PanTiltUnitOptions{1.0, -100.0, 0.0});
    ASSERT_TRUE(sim);
    PanTiltSidus250MKII driver;
    ASSERT_TRUE(PowerUp(driver));
    sim->Device().ClearTranscript();
    driver.Home();
    ASSERT_TRUE(WaitForHome());
    EXPECT_TRUE(sink.Contains("     Warning: Approaching Pan Home timeout ..."));
    EXPECT_TRUE(sink.Contains("     Pan Home Operation timeout."));
    EXPECT_TRUE(sink.Contains("     Warning!, Pan Home operation unsuccessful"));
    EXPECT_TRUE(sink.Contains("     Please reposition in the CW direction and retry."));
    EXPECT_TRUE(sink.Contains("     Pan Tilt HOME ERROR"));
    EXPECT_FALSE(sink.Contains("Tilt home index"));
    const auto commands = sim->Device().ReceivedCommands();
    EXPECT_EQ(StartingWith(commands, "#AMHB").size() + StartingWith(commands, "#AMHF1400W").size(), 1u);
    EXPECT_GE(Count(commands, "#AMMF0000W"), 1);
    EXPECT_FALSE(driver.IsHomed());
    EXPECT_EQ(StatusByte(data) & (PANTILT_HOMED | PANTILT_FAULT), PANTILT_FAULT);
}

// Zero here at count 5000 marks the unit homed; the pan-only unit sends no tilt frame.
TEST_F(SecondGenDriverTest, ZeroHereSetsCount5000AndHomed)
{
    for (const char* model : {"SS250MKII", "SS350MKII"}) {
        SCOPED_TRACE(model);
        sink.Clear();
        auto sim = Simulator(model, devices::PanTiltUnitOptions{1.0, 12.0, 3.0});
        ASSERT_TRUE(sim);
        const bool panOnly = std::string(model) == "SS350MKII";
        std::unique_ptr<PanTiltSidus250MKII> driver;
        if (panOnly)
            driver = std::make_unique<PanTiltSidus350MKII>();
        else
            driver = std::make_unique<PanTiltSidus250MKII>();
        ASSERT_TRUE(PowerUp(*driver));
        driver->ZeroHere();
        ASSERT_TRUE(WaitUntil([&] { return driver->IsHomed(); }, 30s));
        EXPECT_TRUE(sink.Contains(panOnly ? "     Current Pan location has been set to home"
                                          : "     Current Pan Tilt location has been set to home"));
        EXPECT_EQ(Unit(*sim).Count(devices::PanTiltAxis::Pan), 5000);
        ASSERT_TRUE(WaitUntil([&] { return StatusByte(data) & PANTILT_HOMED; }, 10s));
        const auto commands = sim->Device().ReceivedCommands();
        EXPECT_EQ(Count(commands, "#AMZO5000W"), 2);  // initialisation and zero here
        EXPECT_EQ(StartingWith(commands, "$").empty(), panOnly);
        driver.reset();
    }
}

// The stable-platform wait: false while an axis keeps moving (also the tilt, once the pan has
// settled), true once both readings hold still.
TEST_F(SecondGenDriverTest, WaitUntilStableFollowsTheReadings)
{
    auto keys = DefaultPanTiltKeys();
    keys["TILT_SPEED_DEG_SEC"] = "2.0";
    keys["PAN_SPEED_DEG_SEC"] = "2.0";
    WriteParameters(keys);
    auto sim = Simulator("SS250MKII");
    ASSERT_TRUE(sim);
    PanTiltSidus250MKII driver;
    ASSERT_TRUE(PowerUp(driver));
    EXPECT_TRUE(driver.WaitUntilStable(10.0));

    driver.MoveTo(0.0f, -30.0f, 0);  // tilt only: the pan settles, the tilt does not
    ASSERT_TRUE(WaitUntil([&] { return sim->Unit().IsMoving(devices::PanTiltAxis::Tilt); }, 30s));
    platform::Sleep(1500);
    auto start = platform::Now();
    EXPECT_FALSE(driver.WaitUntilStable(3.0));
    EXPECT_GE(SimSecondsSince(start), 3.0);

    driver.Stop();
    ASSERT_TRUE(WaitUntil([&] { return driver.PendingRequests() == 0 && !sim->Unit().IsMoving(devices::PanTiltAxis::Tilt); }, 30s));
    driver.MoveTo(-60.0f, -20.0f, 0);
    ASSERT_TRUE(WaitUntil([&] { return sim->Unit().IsMoving(devices::PanTiltAxis::Pan); }, 30s));
    platform::Sleep(1500);
    start = platform::Now();
    EXPECT_FALSE(driver.WaitUntilStable(3.0));
    EXPECT_GE(SimSecondsSince(start), 3.0);
    driver.Stop();
    ASSERT_TRUE(WaitUntil([&] { return driver.PendingRequests() == 0 && !sim->Unit().IsMoving(devices::PanTiltAxis::Pan); }, 30s));
    EXPECT_TRUE(driver.WaitUntilStable(10.0));
}

// While the unit moves, the wait for it to rest ends as failed the moment its caller stops
// waiting (a stopped scan, the program's end) or the unit is emergency-stopped, whatever time-out
// it was given; the unit still moves when the first wait ends.
TEST_F(SecondGenDriverTest, WaitUntilStableEndsOnAStopWhileTheUnitMoves)
{
    auto keys = DefaultPanTiltKeys();
    keys["PAN_SPEED_DEG_SEC"] = "2.0";
    WriteParameters(keys);
    auto sim = Simulator("SS250MKII");
    ASSERT_TRUE(sim);
    PanTiltSidus250MKII driver;
    ASSERT_TRUE(PowerUp(driver));
    driver.MoveTo(-120.0f, 0.0f, 0);
    ASSERT_TRUE(WaitUntil([&] { return sim->Unit().IsMoving(devices::PanTiltAxis::Pan); }, 30s));
    // The driver's readings show the move (a wait of no time looks at them once).
    ASSERT_TRUE(WaitUntil([&] { return !driver.WaitUntilStable(0.0); }, 30s));

    std::atomic<bool> keepWaiting{true};
    auto stopped = std::async(std::launch::async, [&] {
        return driver.WaitUntilStable(1e6, [&] { return keepWaiting.load(); });
    });
    keepWaiting = false;
    ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(stopped.get());
    EXPECT_TRUE(sim->Unit().IsMoving(devices::PanTiltAxis::Pan));

    auto eStopped = std::async(std::launch::async, [&] { return driver.WaitUntilStable(1e6); });
    driver.ToggleEStop();
    ASSERT_EQ(eStopped.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(eStopped.get());
}

// The emergency stop during a move stops both motors at once, ends the wait as failed and refuses
// every transaction until it is reset; the line carries only whole frames.
TEST_F(SecondGenDriverTest, EmergencyStopStopsAtOnceAndRefusesTransactions)
{
    auto sim = Simulator("SS250MKII");
    ASSERT_TRUE(sim);
    PanTiltSidus250MKII driver;
    ASSERT_TRUE(PowerUp(driver));
    sim->Device().ClearTranscript();
    driver.MoveTo(-150.0f, 20.0f, 0);
    ASSERT_TRUE(WaitUntil([&] { return sim->Unit().IsMoving(devices::PanTiltAxis::Pan); }, 30s));
    driver.ToggleEStop();
    // Stopped when the call returns; how fast is a matter for the benchmarks.
    EXPECT_FALSE(sim->Unit().IsMoving(devices::PanTiltAxis::Pan));
    EXPECT_FALSE(sim->Unit().IsMoving(devices::PanTiltAxis::Tilt));
    EXPECT_TRUE(sink.Contains("     Pan Tilt E_STOP"));
    ASSERT_TRUE(WaitUntil([&] { return sink.Contains("     Move Operation Failed"); }, 30s));
    EXPECT_FALSE(sink.Contains("Move timeout"));  // the stop ended the wait, not its time limit
    ASSERT_TRUE(WaitUntil([&] { return driver.PendingRequests() == 0; }, 10s));

    // Refused: no frame reaches the line while the emergency stop is set.
    platform::Sleep(500);
    const std::size_t before = sim->Device().ReceivedCommands().size();
    driver.MoveTo(10.0f, 0.0f, 0);
    driver.Home();
    EXPECT_EQ(driver.PendingRequests(), 0u);
    platform::Sleep(3000);
    EXPECT_EQ(sim->Device().ReceivedCommands().size(), before);

    driver.ToggleEStop();
    EXPECT_TRUE(sink.Contains("     Pan Tilt E_STOP reset"));
    EXPECT_TRUE(sim->Device().WaitForCommands(before + 1, 10s));  // polling again
    for (const auto& c : sim->Device().ReceivedCommands())
        EXPECT_EQ(c.size(), 10u) << "mixed frame on the line: " << c;
}

// Stop during a move: the wait ends, both motors get the stop, and no failure is reported.
TEST_F(SecondGenDriverTest, StopDuringAMoveIsNotAFailure)
{
    auto sim = Simulator("SS250MKII");
    ASSERT_TRUE(sim);
    PanTiltSidus250MKII driver;
    ASSERT_TRUE(PowerUp(driver));
    driver.MoveTo(-150.0f, 0.0f, 0);
    ASSERT_TRUE(WaitUntil([&] { return sim->Unit().IsMoving(devices::PanTiltAxis::Pan); }, 30s));
    sim->Device().ClearTranscript();
    driver.Stop();
    ASSERT_TRUE(WaitUntil([&] { return driver.PendingRequests() == 0 && (StatusByte(data) & PANTILT_MOTION_COMPLETE); }, 30s));
    EXPECT_FALSE(sim->Unit().IsMoving(devices::PanTiltAxis::Pan));
    EXPECT_TRUE(sink.Contains("Stopping Pan Tilt Operation"));
    EXPECT_FALSE(sink.Contains("     Move Operation Failed"));
    EXPECT_GE(Count(sim->Device().ReceivedCommands(), "#AMMF0000W"), 1);
    EXPECT_GE(Count(sim->Device().ReceivedCommands(), "$AMMF0000W"), 1);
}

struct BadReplyCase {
    const char* name;
    devices::SerialFault fault;
};

class SecondGenDriverBadLineTest : public SecondGenDriverTest, public ::testing::WithParamInterface<BadReplyCase> {};

// Garbage or silence: each transaction fails after its retries and logs the label on the last
// try; the initialisation fails with the fault bit and nothing hangs.
TEST_P(SecondGenDriverBadLineTest, InitialisationFailsWithTheLabelledMessage)
{
    auto sim = Simulator("SS250MKII");
    ASSERT_TRUE(sim);
    sim->Device().InjectFault(GetParam().fault);
    PanTiltSidus250MKII driver;
    EXPECT_FALSE(PowerUp(driver));
    EXPECT_TRUE(sink.Contains("     Pan Tilt Error reading command: Read Pan Steps "));
    EXPECT_TRUE(sink.Contains("     Pan Tilt Initialization ERROR - restart"));
    EXPECT_EQ(StatusByte(data), 0x83);
    // The position read was tried four times.
    EXPECT_EQ(Count(sim->Device().ReceivedCommands(), "#AMRL0000R"), 4);
    driver.PowerOff();
    ASSERT_TRUE(WaitUntil([&] { return sink.Contains("     Complete"); }, 30s));
    EXPECT_EQ(StatusByte(data) & PANTILT_POWERED, 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, SecondGenDriverBadLineTest,
                         ::testing::Values(BadReplyCase{"Garbage", devices::SerialFault::GarbageReply},
                                           BadReplyCase{"Silence", devices::SerialFault::NoReply}),
                         [](const auto& info) { return std::string(info.param.name); });

// A reply with the right prefix but a non-digit among its four value places fails the transaction.
TEST_F(SecondGenDriverTest, ReplyWithNonDigitValueFails)
{
    // A unit whose position answers carry a letter in the value.
    class BadValueUnit : public devices::SerialDeviceModel {
    public:
        std::optional<std::string> TakeCommand(std::string& pending) override
        {
            if (pending.size() < 10)
                return std::nullopt;
            std::string command = pending.substr(0, 10);
            pending.erase(0, 10);
            return command;
        }
        std::string Respond(const std::string& command) override { return command.substr(0, 5) + "50X0" + command.substr(9, 1); }
    };
    devices::SerialDeviceSimulator device(std::make_shared<BadValueUnit>(), "bad value");
    ASSERT_TRUE(device.Start());
    device.ExportAsComPort("COM8:");
    PanTiltSidus250MKII driver;
    EXPECT_FALSE(PowerUp(driver));
    EXPECT_TRUE(sink.Contains("     Pan Tilt Error reading command: Read Pan Steps"));
    EXPECT_FALSE(sink.Contains("     Pan Tilt Error reading command: Read Pan Steps "));  // the digits case has no blank
}

}  // namespace pantilt_test

// The step-controller drivers (SS250 pan and tilt, SS350 pan only) against the simulated step
// controller: power-on status sequence, homing with the limit recovery, stall and stop handling,
// the emergency stop and what the line carries meanwhile, and a unit that answers nonsense.
#include "devices/serial/StepControllerUnit.h"
#include "sensor_controller/pantilt/PanTiltSidus350.h"
#include "tests/sensor_controller/PanTiltTestSupport.h"

#include <regex>

namespace pantilt_test {
namespace {

class StepDriverTest : public PanTiltTest {
protected:
    // Powers the driver on and waits for the end of its initialisation: its last text, then the
    // status byte published after it.
    bool PowerUp(PanTiltSidus250& driver)
    {
        driver.Attach(&data);
        driver.SetLogger(&sink);
        driver.PowerOn();
        return WaitUntil([&] { return sink.Contains("Initialization Complete") || sink.Contains("ERROR - restart"); }, 60s) &&
               WaitInitPublished(data) && sink.Contains("Initialization Complete");
    }

    // What the driver said, for failure messages.
    std::string Said() const
    {
        std::string all;
        for (const std::string& text : sink.Texts())
            all += "  | " + text + "\n";
        return all;
    }

    // The end of a move: its text, then the motion-complete byte published after it.
    bool WaitForMove(std::chrono::milliseconds timeout = 60s)
    {
        return WaitUntil([&] { return sink.Contains("     Move Complete") || sink.Contains("failed waiting for Move"); }, timeout) &&
               WaitMoveEndPublished(data);
    }

    // Every command the controller received was one whole command: a stop never cut into
    // another command's characters.
    static void ExpectOnlyWholeCommands(const std::vector<std::string>& commands)
    {
        static const std::regex kWhole(R"(/[12](\?|T|[AZzVmh] ?-?[0-9]+R)\r)");
        for (const std::string& c : commands)
            EXPECT_TRUE(std::regex_match(c, kWhole)) << "mixed command on the line: " << c;
    }
};

struct PowerUpCase {
    const char* model;
    std::vector<uint8_t> published;
};

class StepPowerUpTest : public StepDriverTest, public ::testing::WithParamInterface<PowerUpCase> {};

}  // namespace

// Attach publishes the unit off (0x00). Power on: event 11 (0x01), 12 (0x03); Initialize applies 15 and 12 again, the silent zero ends
// with 19 (0x43) and success with 13 (0x45).
TEST_P(StepPowerUpTest, StatusBytesFollowThePowerOnSequence)
{
    auto sim = Simulator(GetParam().model);
    ASSERT_TRUE(sim);
    const bool panOnly = std::string(GetParam().model) == "SS350";
    RecordedSidus250 driver(panOnly ? PanTiltSidus350::PanOnlyProfile() : PanTiltSidus250::Profile{});
    ASSERT_TRUE(PowerUp(driver));
    EXPECT_EQ(driver.log.Bytes(), GetParam().published);
    EXPECT_EQ(StatusByte(data), 0x45);
    EXPECT_TRUE(sink.Contains("     Warning: NOT HOMED YET"));

    // Set-up commands in order, the speed from PAN_SPEED_DEG_SEC (14 deg/s).
    const auto commands = sim->Device().ReceivedCommands();
    std::vector<std::string> setup;
    for (const auto& c : commands)
        if (c.size() > 2 && (c[2] == 'V' || c[2] == 'm' || c[2] == 'h'))
            setup.push_back(c);
    const std::vector<std::string> expected =
        panOnly ? std::vector<std::string>{"/1V159289R\r", "/1m100R\r", "/1h100R\r"}
                : std::vector<std::string>{"/1V159289R\r", "/2V159289R\r", "/1m100R\r", "/2m100R\r", "/1h100R\r", "/2h100R\r"};
    EXPECT_EQ(setup, expected);
    EXPECT_EQ(StartingWith(commands, "/2").empty(), panOnly);  // no tilt address on a pan-only unit

    driver.PowerOff();
    ASSERT_TRUE(WaitUntil([&] { return sink.Contains("     Complete"); }, 30s));
    EXPECT_EQ(StatusByte(data) & PANTILT_POWERED, 0);
    EXPECT_EQ(Position(data).Pan, 0.0);
    EXPECT_FALSE(driver.IsPowered());
}

INSTANTIATE_TEST_SUITE_P(Models, StepPowerUpTest,
                         ::testing::Values(PowerUpCase{"SS250", {0x00, 0x01, 0x03, 0x01, 0x03, 0x43, 0x45}},
                                           PowerUpCase{"SS350", {0x00, 0x01, 0x03, 0x01, 0x03, 0x43, 0x45}}),
                         [](const auto& info) { return std::string(info.param.model); });

struct BadLineCase {
    const char* name;
    devices::SerialFault fault;
};

class StepBadLineTest : public StepDriverTest, public ::testing::WithParamInterface<BadLineCase> {};

// Garbage or silence instead of position replies: the initialisation fails with the fault bit
// (0x83), nothing hangs, and the unit still powers down.
TEST_P(StepBadLineTest, InitialisationFailsWithTheFaultBitAndNothingHangs)
{
    auto sim = Simulator("SS250");
    ASSERT_TRUE(sim);
    sim->Device().InjectFault(GetParam().fault);
    RecordedSidus250 driver;
    EXPECT_FALSE(PowerUp(driver));
    EXPECT_TRUE(sink.Contains("     Read Pan Steps error"));
    EXPECT_TRUE(sink.Contains("     Pan Tilt Read Steps error"));
    EXPECT_TRUE(sink.Contains("     Pan Tilt Initialization ERROR - restart"));
    EXPECT_EQ(driver.log.Bytes(), (std::vector<uint8_t>{0x00, 0x01, 0x03, 0x01, 0x03, 0x83}));
    // The refused reply is not taken for count 0.
    EXPECT_EQ(Position(data).Pan, 0.0);
    driver.MoveTo(20.0f, 0.0f, 0);
    driver.PowerOff();
    ASSERT_TRUE(WaitUntil([&] { return sink.Contains("     Complete"); }, 60s));
    EXPECT_EQ(StatusByte(data) & PANTILT_POWERED, 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, StepBadLineTest,
                         ::testing::Values(BadLineCase{"Garbage", devices::SerialFault::GarbageReply},
                                           BadLineCase{"Silence", devices::SerialFault::NoReply}),
                         [](const auto& info) { return std::string(info.param.name); });

// A pan-only position reply without its framing (no 0xFF before the '/') is refused: the read
// fails instead of feeding a stale count to the waits.
TEST_F(StepDriverTest, Sidus350RefusesAnUnframedPositionReplyDuringAMove)
{
    auto sim = Simulator("SS350");
    ASSERT_TRUE(sim);
    RecordedSidus250 driver(PanTiltSidus350::PanOnlyProfile());
    ASSERT_TRUE(PowerUp(driver));
    sim->Device().InjectFault(devices::SerialFault::GarbageReply);
    driver.MoveTo(30.0f, 0.0f, 0);
    ASSERT_TRUE(WaitForMove());
    EXPECT_TRUE(sink.Contains("     Pan Cmd failed - Read Position failure"));
    EXPECT_TRUE(sink.Contains("     Pan Cmd failed waiting for Move Operation"));
    EXPECT_EQ(StatusByte(data) & (PANTILT_MOVING | PANTILT_MOTION_COMPLETE), PANTILT_MOTION_COMPLETE);
}

// A shaft held against the stop keeps its count: 37 equal readings far from the target are a
// stall, reported and stopped long before the time limit.
TEST_F(StepDriverTest, Sidus250ReportsAStalledAxisAndStopsIt)
{
    // Slow axes give the move a long time limit (60 / 2 x 1.3 + 10 = 49 s), well beyond the
    // 37 readings of the stall (some 22 s), also when a loaded machine slows the line.
    auto keys = DefaultPanTiltKeys();
    keys["PAN_SPEED_DEG_SEC"] = "2.0";
    WriteParameters(keys);
    auto sim = Simulator("SS250");
    ASSERT_TRUE(sim);
    RecordedSidus250 driver;
    ASSERT_TRUE(PowerUp(driver)) << Said();
    sim->Unit().SetJammed(devices::PanTiltAxis::Pan, true);
    sim->Device().ClearTranscript();
    driver.MoveTo(-60.0f, 0.0f, 0);
    ASSERT_TRUE(WaitForMove()) << Said();
    EXPECT_TRUE(sink.Contains("     Pan Tilt Error - Unit Stalled")) << Said();
    EXPECT_TRUE(sink.Contains("     Cmd failed waiting for Move Operation"));
    EXPECT_FALSE(sink.Contains("     Move Complete"));
    // Seen as a stall, not as the time limit (49 s) running out.
    EXPECT_FALSE(sink.Contains("Pan Move timeout"));
    // Written before the stall was logged; the simulated unit takes them in on its own thread.
    EXPECT_TRUE(WaitUntil([&] { return Count(sim->Device().ReceivedCommands(), "/1T\r") >= 3; }, 30s))
        << Count(sim->Device().ReceivedCommands(), "/1T\r");
    EXPECT_EQ(StatusByte(data) & (PANTILT_MOVING | PANTILT_MOTION_COMPLETE), PANTILT_MOTION_COMPLETE);
}

// Stop during a move ends the wait, stops the unit and is not reported as a failure; the pan-only
// unit reports the stopped move as not completed.
struct StopCase {
    const char* model;
    const char* failureText;
    bool failureLogged;
};

class StepStopTest : public StepDriverTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StepStopTest, StopDuringAMoveEndsItAndStopsTheUnit)
{
    auto sim = Simulator(GetParam().model);
    ASSERT_TRUE(sim);
    const bool panOnly = std::string(GetParam().model) == "SS350";
    RecordedSidus250 driver(panOnly ? PanTiltSidus350::PanOnlyProfile() : PanTiltSidus250::Profile{});
    ASSERT_TRUE(PowerUp(driver));
    driver.MoveTo(-150.0f, 0.0f, 0);
    ASSERT_TRUE(WaitUntil([&] { return sim->Unit().IsMoving(devices::PanTiltAxis::Pan); }, 30s));
    driver.Stop();
    ASSERT_TRUE(WaitUntil([&] { return !sim->Unit().IsMoving(devices::PanTiltAxis::Pan); }, 20s));
    ASSERT_TRUE(WaitUntil([&] { return driver.PendingRequests() == 0 && (StatusByte(data) & PANTILT_MOTION_COMPLETE); }, 30s));
    EXPECT_TRUE(sink.Contains(panOnly ? "Stopping Pan Operation" : "Stopping Pan Tilt Operation"));
    EXPECT_EQ(sink.Contains(GetParam().failureText), GetParam().failureLogged);
    EXPECT_GT(sim->Unit().PhysicalAngle(devices::PanTiltAxis::Pan), -140.0);  // stopped on the way
    // Written before the move ended; the simulated unit takes them in on its own thread.
    EXPECT_TRUE(WaitUntil([&] { return Count(sim->Device().ReceivedCommands(), "/1T\r") >= 3; }, 30s))
        << Count(sim->Device().ReceivedCommands(), "/1T\r");
}

INSTANTIATE_TEST_SUITE_P(Models, StepStopTest,
                         ::testing::Values(StopCase{"SS250", "     Cmd failed waiting for Move Operation", false},
                                           StopCase{"SS350", "     Pan Cmd failed waiting for Move Operation", true}),
                         [](const auto& info) { return std::string(info.param.model); });

// The emergency stop acts on the caller's thread at once, takes the line only between whole
// commands, ends the running wait, and blocks later moves and homes until it is reset.
TEST_F(StepDriverTest, EmergencyStopActsAtOnceBetweenWholeCommands)
{
    auto sim = Simulator("SS250");
    ASSERT_TRUE(sim);
    RecordedSidus250 driver;
    ASSERT_TRUE(PowerUp(driver));
    sim->Device().ClearTranscript();
    driver.MoveTo(-150.0f, 20.0f, 0);
    ASSERT_TRUE(WaitUntil([&] { return sim->Unit().IsMoving(devices::PanTiltAxis::Pan); }, 30s));
    driver.ToggleEStop();
    // The unit is stopped when the call returns, and the move's wait was ended by the stop, not
    // by its time limit (how long the stop takes is a matter for the benchmarks).
    EXPECT_FALSE(sim->Unit().IsMoving(devices::PanTiltAxis::Pan));
    EXPECT_TRUE(sink.Contains("     Pan Tilt E_STOP"));
    ASSERT_TRUE(WaitUntil([&] { return StatusByte(data) & PANTILT_MOTION_COMPLETE; }, 30s));
    EXPECT_TRUE(sink.Contains("     Cmd failed waiting for Move Operation"));
    EXPECT_FALSE(sink.Contains("Move timeout"));

    driver.MoveTo(10.0f, 0.0f, 0);
    driver.Home();
    EXPECT_EQ(driver.PendingRequests(), 0u);
    driver.ToggleEStop();
    EXPECT_TRUE(sink.Contains("     Pan Tilt E_STOP reset"));
    ExpectOnlyWholeCommands(sim->Device().ReceivedCommands());
}

// An emergency stop while the home command is being retried (the unit does not take it) ends the
// retries at once; the home ends as failed and not homed.
TEST_F(StepDriverTest, EmergencyStopEndsHomeRetriesAtOnceAndTheUnitIsNotHomed)
{
    auto sim = Simulator("SS250");
    ASSERT_TRUE(sim);
    RecordedSidus250 driver;
    ASSERT_TRUE(PowerUp(driver));
    sim->Device().ClearTranscript();
    sim->Device().InjectFault(devices::SerialFault::NoReply);
    driver.Home();
    ASSERT_TRUE(WaitUntil([&] { return Count(sim->Device().ReceivedCommands(), "/1Z6000000R\r") >= 1; }, 30s));
    driver.ToggleEStop();
    ASSERT_TRUE(WaitUntil([&] { return sink.Contains("     Pan Tilt HOME ERROR"); }, 30s));
    // Not the ten tries the unit would otherwise be given: the one under way when the stop came,
    // and at most one more that had begun before the stop was seen.
    EXPECT_LE(Count(sim->Device().ReceivedCommands(), "/1Z6000000R\r"), 2);
    EXPECT_FALSE(driver.IsHomed());
    EXPECT_EQ(StatusByte(data) & (PANTILT_HOMED | PANTILT_HOMING), 0);
    ExpectOnlyWholeCommands(sim->Device().ReceivedCommands());
}

// The pan shaft starts CCW of its index: the first search runs into the hard stop until the home
// time limit, the present place is redeclared as -170 degrees ("/1z-1933R") and the next attempt
// comes back past the index from 15 degrees and finds it.
TEST_F(StepDriverTest, Sidus250HomeRecoversFromTheLimitAndFindsTheIndex)
{
    auto keys = DefaultPanTiltKeys();
    keys["PAN_PRE_HOME_ANGLE"] = "-30.0";
    keys["PAN_HOME_TIMEOUT_SEC"] = "16";
    WriteParameters(keys);
    auto sim = Simulator("SS250");
    ASSERT_TRUE(sim);
    RecordedSidus250 driver;
    ASSERT_TRUE(PowerUp(driver));
    driver.log.Clear();
    sim->Device().ClearTranscript();
    driver.Home();
    ASSERT_TRUE(WaitUntil([&] { return sink.Contains("     Pan Tilt HOME Successful") || sink.Contains("HOME ERROR"); }, 120s));
    EXPECT_TRUE(sink.Contains("     Pan Tilt HOME Successful"));
    EXPECT_TRUE(sink.Contains("     Warning: Approaching Pan Home timeout ..."));
    EXPECT_TRUE(sink.Contains("     Pan Home Operation reached limits, now rotating in the opposite direction to find Home..."));
    EXPECT_TRUE(sink.Contains("     Moving to pre home pan angle: -30.0 deg ..."));
    EXPECT_TRUE(sink.Contains("     Moving to pre home pan angle: 15.0 deg ..."));
    EXPECT_TRUE(sink.Contains("     PAN HOME Operation Successful"));
    EXPECT_TRUE(sink.Contains("     Tilt HOME Successful"));
    const auto commands = sim->Device().ReceivedCommands();
    EXPECT_EQ(Count(commands, "/1z-1933R\r"), 1);
    EXPECT_EQ(Count(commands, "/1Z6000000R\r"), 2);
    EXPECT_TRUE(driver.IsHomed());
    EXPECT_NEAR(sim->Unit().PhysicalAngle(devices::PanTiltAxis::Pan), 0.0, 0.3);
    EXPECT_NEAR(driver.PanAngle(), 0.0f, 0.2f);
    // Home start (0x0D... as events 15, 17), home done (0x15), motion complete (0x55).
    const auto bytes = driver.log.Bytes();
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes[bytes.size() - 2], 0x15);
    EXPECT_EQ(bytes.back(), 0x55);
}

// A search that never finds the index within its time limit, on every attempt, is a failed home:
// never shown as homed.
TEST_F(StepDriverTest, Sidus250HomeThatNeverFindsTheIndexIsNotHomed)
{
    auto keys = DefaultPanTiltKeys();
    keys["PAN_PRE_HOME_ANGLE"] = "-30.0";
    keys["PAN_HOME_TIMEOUT_SEC"] = "3";
    WriteParameters(keys);
    auto sim = Simulator("SS250");
    ASSERT_TRUE(sim);
    RecordedSidus250 driver;
    ASSERT_TRUE(PowerUp(driver));
    driver.Home();
    ASSERT_TRUE(WaitUntil([&] { return sink.Contains("     Pan Tilt HOME Successful") || sink.Contains("HOME ERROR"); }, 150s));
    EXPECT_TRUE(sink.Contains("     Pan Tilt HOME ERROR"));
    EXPECT_TRUE(sink.Contains("     Warning!, Pan Home operation unsuccessful"));
    EXPECT_TRUE(sink.Contains("     Please reposition in the CW direction and retry."));
    EXPECT_FALSE(sink.Contains("Performing Tilt HOME operation"));
    EXPECT_EQ(Count(sim->Device().ReceivedCommands(), "/1Z6000000R\r"), 3);
    EXPECT_FALSE(driver.IsHomed());
    EXPECT_EQ(StatusByte(data) & (PANTILT_HOMED | PANTILT_HOMING), 0);
}

// The pan-only unit: a failed or cancelled home must not end with the homed bit (the GUI wants
// "homed" before a scan); a good one does.
TEST_F(StepDriverTest, Sidus350HomeCancelledIsNotHomedAndAGoodHomeIs)
{
    auto sim = Simulator("SS350", devices::PanTiltUnitOptions{1.0, 40.0, 0.0});
    ASSERT_TRUE(sim);
    RecordedSidus250 driver(PanTiltSidus350::PanOnlyProfile());
    ASSERT_TRUE(PowerUp(driver));
    driver.Home();
    ASSERT_TRUE(WaitUntil([&] { return sink.Contains("     Homing...searching CCW for pan home index"); }, 60s));
    driver.Stop();
    ASSERT_TRUE(WaitUntil([&] { return sink.Contains("     Pan Home Operation Cancelled") || sink.Contains("     Pan HOME"); }, 60s));
    ASSERT_TRUE(WaitUntil([&] { return driver.PendingRequests() == 0; }, 30s));
    EXPECT_FALSE(driver.IsHomed());
    EXPECT_EQ(StatusByte(data) & PANTILT_HOMED, 0);

    sink.Clear();
    driver.Home();
    ASSERT_TRUE(WaitUntil([&] { return sink.Contains("     Pan HOME Successful") || sink.Contains("     Pan HOME ERROR"); }, 90s));
    EXPECT_TRUE(sink.Contains("     PAN HOME Successful!"));
    EXPECT_TRUE(driver.IsHomed());
    EXPECT_EQ(StatusByte(data) & PANTILT_HOMED, PANTILT_HOMED);
}

// Zero here makes the present place 0 on both axes and sets the homed status; with the emergency
// stop set it is still queued but sends nothing.
TEST_F(StepDriverTest, Sidus250ZeroHereSetsHomedAndIsSilentUnderEmergencyStop)
{
    auto sim = Simulator("SS250", devices::PanTiltUnitOptions{1.0, 25.0, 10.0});
    ASSERT_TRUE(sim);
    RecordedSidus250 driver;
    ASSERT_TRUE(PowerUp(driver));
    driver.ZeroHere();
    ASSERT_TRUE(WaitUntil([&] { return sink.Contains("     Current Pan Tilt location has been set to home"); }, 60s));
    ASSERT_TRUE(WaitUntil([&] { return StatusByte(data) & PANTILT_HOMED; }, 10s));
    EXPECT_TRUE(driver.IsHomed());
    EXPECT_EQ(static_cast<devices::StepControllerUnit&>(sim->Unit()).Count(devices::PanTiltAxis::Pan), 0);
    EXPECT_EQ(static_cast<devices::StepControllerUnit&>(sim->Unit()).Count(devices::PanTiltAxis::Tilt), 0);

    driver.ToggleEStop();
    sim->Device().ClearTranscript();
    driver.ZeroHere();
    ASSERT_TRUE(WaitUntil([&] { return driver.PendingRequests() == 0; }, 10s));
    platform::Sleep(1000);
    EXPECT_TRUE(StartingWith(sim->Device().ReceivedCommands(), "/1z").empty());
}

}  // namespace pantilt_test

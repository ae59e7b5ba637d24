// The servo-command drivers (SS260 pan and tilt, SS360 pan only) driven directly: the probe never
// names these models. Defaults and torque settings on the line, positions, range refusal, stall,
// stop and emergency stop against the simulated servo unit.
#include "devices/serial/ServoPanTiltUnit.h"
#include "sensor_controller/pantilt/PanTiltSidus260.h"
#include "sensor_controller/pantilt/PanTiltSidus360.h"
#include "tests/sensor_controller/PanTiltTestSupport.h"

#include <cmath>
#include <limits>
#include <memory>

namespace pantilt_test {
namespace {

struct ServoModel {
    const char* model;
    bool hasTilt;
    std::vector<std::string> defaults;
    const char* stop;
    const char* complete;
};

const ServoModel kSS260{"SS260",
                        true,
                        {"#AMSP0100W\r\n", "$AMSP0100W\r\n", "#AMAC0020W\r\n", "$AMAC0020W\r\n", "#AMTQ0085W\r\n",
                         "$AMTQ0085W\r\n", "#AMBS0085W\r\n", "$AMBS0085W\r\n", "#AMLF358000W\r\n", "$AMLF358000W\r\n",
                         "#AMLB002000W\r\n", "$AMLB002000W\r\n"},
                        "#AMST0000R\r\n",
                        "     Pan Tilt SS260 Initialization Complete!"};
const ServoModel kSS360{"SS360",
                        false,
                        {"#AMSP0100W\r\n", "#AMAC0020W\r\n", "#AMTQ0085W\r\n", "#AMBS0085W\r\n", "#AMLF338000W\r\n",
                         "#AMLB002000W\r\n"},
                        "#AMST0000W\r\n",
                        "     Pan Initialization Complete!"};

class ServoDriverTest : public PanTiltTest, public ::testing::WithParamInterface<ServoModel> {
protected:
    std::unique_ptr<PanTiltSidus260> MakeDriver()
    {
        std::unique_ptr<PanTiltSidus260> driver;
        if (GetParam().hasTilt)
            driver = std::make_unique<PanTiltSidus260>();
        else
            driver = std::make_unique<PanTiltSidus360>();
        driver->Attach(&data);
        driver->SetLogger(&sink);
        return driver;
    }

    bool PowerUp(PanTiltSidus260& driver)
    {
        driver.PowerOn();
        // Ready, and the idle loop has read the position once. The defaults' own "... Initialization
        // Complete!" comes a moment before the driver's, so the wait names the driver's line.
        return WaitUntil([&] { return sink.Contains(GetParam().complete) || sink.Contains("ERROR - restart!"); }, 60s) &&
               sink.Contains(GetParam().complete) &&
               WaitUntil([&] { return std::fabs(driver.PanReading() - 180.0f) < 0.01f; }, 20s);
    }

    bool WaitForMoveEnd()
    {
        return WaitUntil([&] { return sink.Contains("Move Complete!") || sink.Contains("FAILED move command!"); }, 90s);
    }

    static std::vector<std::string> Written(const std::vector<std::string>& commands, const char* op)
    {
        std::vector<std::string> out;
        for (const auto& c : commands)
            if (c.size() > 5 && c.compare(3, 2, op) == 0)
                out.push_back(c);
        return out;
    }
};

}  // namespace

// Defaults in order, high torque among them; status: events 11, 12, 12, 16 and 13 of the servo
// table (powered, initialised, homed).
TEST_P(ServoDriverTest, InitialisationSendsTheDefaultsAndReportsReady)
{
    auto sim = Simulator(GetParam().model);
    ASSERT_TRUE(sim);
    auto driver = MakeDriver();
    ASSERT_TRUE(PowerUp(*driver));
    std::vector<std::string> settings;
    for (const auto& c : sim->Device().ReceivedCommands())
        if (c.find("RL") == std::string::npos)
            settings.push_back(c);
    EXPECT_EQ(settings, GetParam().defaults);
    EXPECT_EQ(StatusByte(data), 0x15);
    EXPECT_FALSE(driver->LowTorque());
    EXPECT_EQ(static_cast<devices::ServoPanTiltUnit&>(sim->Unit()).Torque(devices::PanTiltAxis::Pan), 85);
    // The unit's index reading (180.000) is reported as 0 degrees.
    EXPECT_NEAR(Position(data).Pan, 0.0, 1e-3);
}

// Low torque on request (flag non-zero), high again with flag 0; each switch is sent once.
TEST_P(ServoDriverTest, TorqueFlagSwitchesBetweenLowAndHighTorque)
{
    auto sim = Simulator(GetParam().model);
    ASSERT_TRUE(sim);
    auto driver = MakeDriver();
    ASSERT_TRUE(PowerUp(*driver));
    sim->Device().ClearTranscript();
    driver->MoveTo(0.0f, 0.0f, 1);
    ASSERT_TRUE(WaitUntil([&] { return driver->LowTorque() && driver->PendingRequests() == 0; }, 20s));
    driver->MoveTo(0.0f, 0.0f, 1);  // already low: no second switch
    driver->MoveTo(0.0f, 0.0f, 0);
    ASSERT_TRUE(WaitUntil([&] { return !driver->LowTorque() && driver->PendingRequests() == 0; }, 30s));
    const auto commands = sim->Device().ReceivedCommands();
    const std::vector<std::string> expected =
        GetParam().hasTilt ? std::vector<std::string>{"#AMTQ0040W\r\n", "$AMTQ0040W\r\n", "#AMTQ0085W\r\n", "$AMTQ0085W\r\n"}
                           : std::vector<std::string>{"#AMTQ0040W\r\n", "#AMTQ0085W\r\n"};
    EXPECT_EQ(Written(commands, "TQ"), expected);
    EXPECT_EQ(Written(commands, "BS").size(), GetParam().hasTilt ? 4u : 2u);
    EXPECT_EQ(static_cast<devices::ServoPanTiltUnit&>(sim->Unit()).Torque(devices::PanTiltAxis::Pan), 85);
}

// An upward pan target is approached from 4 degrees above; the angles reported are the unit's
// readings less the index offsets.
TEST_P(ServoDriverTest, MovesReachTheirTargetsAndPublishTheAngles)
{
    auto sim = Simulator(GetParam().model);
    ASSERT_TRUE(sim);
    auto driver = MakeDriver();
    ASSERT_TRUE(PowerUp(*driver));
    sim->Device().ClearTranscript();
    driver->MoveTo(45.5f, 10.0f, 0);
    if (GetParam().hasTilt) {
        ASSERT_TRUE(WaitForMoveEnd());
        EXPECT_TRUE(sink.Contains("     Move Complete!"));
    } else {
        ASSERT_TRUE(WaitUntil([&] { return driver->PendingRequests() == 0 && (StatusByte(data) & PANTILT_MOTION_COMPLETE); }, 90s));
        EXPECT_FALSE(sink.Contains("FAILED move command!"));
    }
    const auto moves = Written(sim->Device().ReceivedCommands(), "ML");
    const std::vector<std::string> expected =
        GetParam().hasTilt ? std::vector<std::string>{"#AMML229500W\r\n", "$AMML173000W\r\n", "#AMML225500W\r\n"}
                           : std::vector<std::string>{"#AMML229500W\r\n", "#AMML225500W\r\n"};
    EXPECT_EQ(moves, expected);
    ASSERT_TRUE(WaitUntil([&] { return std::fabs(Position(data).Pan - 45.5) < 0.3; }, 10s));
    EXPECT_NEAR(Position(data).Tilt, GetParam().hasTilt ? 10.0 : 0.0, 0.3);
    EXPECT_NEAR(sim->Unit().PhysicalAngle(devices::PanTiltAxis::Pan), 45.5, 0.3);

    // Downward: straight to the target.
    sim->Device().ClearTranscript();
    sink.Clear();
    driver->MoveTo(-20.0f, 10.0f, 0);
    ASSERT_TRUE(WaitUntil([&] { return driver->PendingRequests() == 0 && std::fabs(Position(data).Pan + 20.0) < 0.3; }, 90s));
    EXPECT_EQ(Written(sim->Device().ReceivedCommands(), "ML"), std::vector<std::string>{"#AMML160000W\r\n"});
}

struct RangeCase {
    float pan, tilt;
    const char* refusal;  // null: accepted
};

// The range check on the caller's thread: pan [-175, 175], tilt [-31, 31] on the pan-tilt unit,
// NaN refused; a refused request queues nothing.
TEST_P(ServoDriverTest, OutOfRangeRequestsAreRefusedAndQueueNothing)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const char* pan = "ERROR - Invalid PAN position requested (valid -175 to 175)";
    const char* tilt = "ERROR - Invalid TILT position requested (valid -31 to 31)";
    const bool t = GetParam().hasTilt;
    const RangeCase cases[] = {{175.001f, 0.0f, pan}, {-175.001f, 0.0f, pan}, {nan, 0.0f, pan},
                               {0.0f, 31.5f, t ? tilt : nullptr}, {0.0f, -32.0f, t ? tilt : nullptr},
                               {0.0f, nan, t ? tilt : nullptr}, {175.0f, 31.0f, nullptr}, {-175.0f, -31.0f, nullptr}};
    // Not powered: a queued move only fails on the closed port. The thread is held off by a
    // full look at the log instead of at the line.
    auto driver = MakeDriver();
    for (const RangeCase& c : cases) {
        sink.Clear();
        driver->MoveTo(c.pan, c.tilt, 0);
        if (c.refusal) {
            EXPECT_TRUE(sink.Contains(c.refusal)) << c.pan << ", " << c.tilt;
            EXPECT_FALSE(sink.Contains("Moving Pan")) << c.pan << ", " << c.tilt;
        } else {
            EXPECT_FALSE(sink.Contains("ERROR - Invalid")) << c.pan << ", " << c.tilt;
            EXPECT_TRUE(sink.Contains("Moving Pan")) << c.pan << ", " << c.tilt;
        }
    }
}

// A shaft that does not follow is a stall (10 still readings on the SS260, 6 on the SS360): logged,
// stopped twice, and the move fails.
TEST_P(ServoDriverTest, StalledAxisIsStoppedAndTheMoveFails)
{
    auto sim = Simulator(GetParam().model);
    ASSERT_TRUE(sim);
    auto driver = MakeDriver();
    ASSERT_TRUE(PowerUp(*driver));
    sim->Unit().SetJammed(devices::PanTiltAxis::Pan, true);
    sim->Device().ClearTranscript();
    driver->MoveTo(-40.0f, 0.0f, 0);
    ASSERT_TRUE(WaitForMoveEnd());
    EXPECT_TRUE(sink.Contains(GetParam().hasTilt ? "ERROR, Sidus SS260 motion stalled!" : "ERROR, Sidus motion stalled!"));
    EXPECT_TRUE(sink.Contains("    Please retry pan operation"));
    EXPECT_FALSE(sink.Contains("     Move Complete!"));
    EXPECT_GE(Count(sim->Device().ReceivedCommands(), GetParam().stop), 2);
    ASSERT_TRUE(WaitUntil([&] { return StatusByte(data) & PANTILT_MOTION_COMPLETE; }, 10s));
    EXPECT_EQ(StatusByte(data) & PANTILT_MOVING, 0);
}

// Stop during a move ends the wait as a success (no approach pass, no failure) and sends the stop.
TEST_P(ServoDriverTest, StopDuringAMoveEndsItAndStopsTheUnit)
{
    auto sim = Simulator(GetParam().model);
    ASSERT_TRUE(sim);
    auto driver = MakeDriver();
    ASSERT_TRUE(PowerUp(*driver));
    sim->Device().ClearTranscript();
    driver->MoveTo(150.0f, 0.0f, 0);
    ASSERT_TRUE(WaitUntil([&] { return sim->Unit().IsMoving(devices::PanTiltAxis::Pan); }, 30s));
    driver->Stop();
    ASSERT_TRUE(WaitUntil([&] { return !sim->Unit().IsMoving(devices::PanTiltAxis::Pan) && driver->PendingRequests() == 0; }, 30s));
    EXPECT_FALSE(sink.Contains("FAILED move command!"));
    EXPECT_EQ(sink.Contains("     Move Complete!"), GetParam().hasTilt);
    EXPECT_LT(sim->Unit().PhysicalAngle(devices::PanTiltAxis::Pan), 140.0);
    const auto commands = sim->Device().ReceivedCommands();
    EXPECT_GE(Count(commands, GetParam().stop), 1);
    EXPECT_EQ(Written(commands, "ML").size(), 1u);  // the approach pass was skipped
}

// The emergency stop goes out at once, ends the running wait as a failure and refuses moves and
// homes until it is toggled off.
TEST_P(ServoDriverTest, EmergencyStopEndsTheMoveAndRefusesTheNext)
{
    auto sim = Simulator(GetParam().model);
    ASSERT_TRUE(sim);
    auto driver = MakeDriver();
    ASSERT_TRUE(PowerUp(*driver));
    driver->MoveTo(-150.0f, 0.0f, 0);
    ASSERT_TRUE(WaitUntil([&] { return sim->Unit().IsMoving(devices::PanTiltAxis::Pan); }, 30s));
    driver->ToggleEStop();
    // Stopped when the call returns; how fast is a matter for the benchmarks.
    EXPECT_FALSE(sim->Unit().IsMoving(devices::PanTiltAxis::Pan));
    EXPECT_TRUE(sink.Contains(GetParam().hasTilt ? "     Pan Tilt SS260 E_STOP!" : "     Pan E_STOP!"));
    ASSERT_TRUE(WaitUntil([&] { return sink.Contains("FAILED move command!"); }, 30s));
    driver->MoveTo(10.0f, 0.0f, 0);
    driver->Home();
    EXPECT_EQ(driver->PendingRequests(), 0u);
    driver->ToggleEStop();
    EXPECT_TRUE(sink.Contains(GetParam().hasTilt ? "     Pan Tilt SS260 E_STOP reset" : "     Pan E_STOP reset"));
    for (const auto& c : sim->Device().ReceivedCommands())
        EXPECT_TRUE(c.size() == 14 || c.size() == 12) << "mixed command on the line: " << c;
}

INSTANTIATE_TEST_SUITE_P(Models, ServoDriverTest, ::testing::Values(kSS260, kSS360),
                         [](const auto& info) { return std::string(info.param.model); });

}  // namespace pantilt_test

// The pan-tilt emergency stop on the real EC-QX while the unit starts and runs (its probe,
// initialisation, home and moves at their real length): the stop is said within a second
// whatever the unit is doing, the power-on asked before it never powers or initialises the unit
// past it, an initialisation under way when it comes ends at once without clearing it (the
// status then shows no initialisation), a home or move under way ends and the unit stays where
// it stopped, and a move asked afterwards is refused and said. A power-on asked again behind
// the stop (in the same write, or while the first still probes) is refused and said: one at a
// time the first power-on had powered the unit, the second found it powered and left the stop
// standing. A second stop releases it.
#include "protocol/CommandIds.h"
#include "sensor_controller/core/PanTilt.h"
#include "tests/sensor_controller/MainRoadFixture.h"

#include <cstdio>

namespace mainroad {
namespace {

enum class When { SameWrite, After50ms, MidProbe, PoweredOn, Initialising, Homing, Moving };

struct EStopCase {
    const char* name;
    When when;
    // A power-on follows the stop: in the same write, or once the stop has been said.
    bool powerOnAgain = false;
};

class PanTiltEStopDuringStart : public MainRoad, public ::testing::WithParamInterface<EStopCase> {
protected:
    static std::vector<uint8_t> Bytes(EcCommand id, uint8_t onOff = 1, float pan = 0.0f)
    {
        ECCmd cmd{};
        cmd.CommandId = ToByte(id);
        cmd.OnOff = onOff;
        cmd.Pan = pan;
        ECCmdPacket packet;
        packet.SetCommand(cmd);
        return {packet.Bytes().begin(), packet.Bytes().end()};
    }
    // The stop's own text, not a refusal naming it.
    int StopTexts() const
    {
        int n = 0;
        for (const std::string& t : watch->texts)
            n += t.find("Pan Tilt E_STOP") != std::string::npos && t.find("reset") == std::string::npos &&
                 t.find("refused") == std::string::npos;
        return n;
    }
};

TEST_P(PanTiltEStopDuringStart, IsSaidWithinASecondAndTheUnitNeverMoves)
{
    const EStopCase& c = GetParam();
    timeScale = "1";
    ASSERT_NO_FATAL_FAILURE(StartSensor());
    watch->texts.clear();
    const auto power = Bytes(EcCommand::PanTiltPower);
    const auto stop = Bytes(EcCommand::PanTiltEStop);
    const bool running = c.when == When::Homing || c.when == When::Moving;
    auto sentAt = std::chrono::steady_clock::now();
    if (c.when == When::SameWrite) {
        std::vector<uint8_t> write = power;
        write.insert(write.end(), stop.begin(), stop.end());
        if (c.powerOnAgain)
            write.insert(write.end(), power.begin(), power.end());
        ASSERT_TRUE(client->SendBytes(write));
    } else {
        ASSERT_TRUE(client->SendBytes(power));
        if (c.when == When::After50ms) {
            // The moment is the case: the probe has just begun.
            std::this_thread::sleep_for(50ms);
        } else if (c.when == When::MidProbe) {
            ASSERT_TRUE(watch->WaitText("Querying Pan Tilt Unit", 60s)) << watch->Dump();
            std::this_thread::sleep_for(5s);
            ASSERT_FALSE(watch->Saw("Found ")) << "the probe had ended\n" << watch->Dump();
        } else if (c.when == When::PoweredOn) {
            // The probe has found the unit and its driver has powered it: the status shows the
            // model and the power (the initialisation follows half a second later; the stop at
            // that very moment, with the driver held there, is a case of the link server's tests).
            ASSERT_TRUE(watch->WaitText("Found ", 120s)) << watch->Dump() << controller.Output();
            ASSERT_TRUE(watch->Until(
                [&] { return watch->status.PanTiltModel != PANTILT_MODEL_NONE && (watch->status.PanTiltStatus & PANTILT_POWERED); },
                60s))
                << watch->Dump();
            std::printf("[ figure   ] %s: the stop sent with the status at 0x%02x, %s\n", c.name,
                        watch->status.PanTiltStatus,
                        watch->Saw("Initializing the Pan Tilt") ? "the initialisation begun" : "the initialisation not yet begun");
        } else if (c.when == When::Initialising) {
            ASSERT_TRUE(watch->WaitText("Initializing the Pan Tilt", 120s)) << watch->Dump() << controller.Output();
        } else {
            ASSERT_TRUE(watch->Until(
                [&] { return (watch->status.PanTiltStatus & (PANTILT_POWERED | PANTILT_INITIALISED)) == (PANTILT_POWERED | PANTILT_INITIALISED); },
                120s))
                << watch->Dump() << controller.Output();
            const uint8_t busy = c.when == When::Homing ? PANTILT_HOMING : PANTILT_MOVING;
            ASSERT_TRUE(client->SendBytes(c.when == When::Homing ? Bytes(EcCommand::PanTiltHome)
                                                                  : Bytes(EcCommand::PanTiltMove, 1, 30.0f)));
            ASSERT_TRUE(watch->Until([&] { return (watch->status.PanTiltStatus & busy) != 0; }, 60s)) << watch->Dump();
        }
        sentAt = std::chrono::steady_clock::now();
        ASSERT_TRUE(client->SendBytes(stop));
    }
    ASSERT_TRUE(watch->Until([&] { return StopTexts() > 0; }, 60s)) << watch->Dump() << controller.Output();
    const auto saidAt = std::chrono::steady_clock::now();
    const auto said = std::chrono::duration_cast<std::chrono::milliseconds>(saidAt - sentAt);
    std::printf("[ figure   ] %s: \"Pan Tilt E_STOP\" said %lld ms after the stop was sent (bound 1000 ms)\n", c.name,
                static_cast<long long>(said.count()));
    EXPECT_LT(said, 1s) << watch->Dump();
    if (c.powerOnAgain) {
        if (c.when != When::SameWrite) {
            ASSERT_TRUE(client->SendBytes(power));
        }
        EXPECT_TRUE(watch->WaitText("Pan Tilt power on refused: the emergency stop is set", 10s)) << watch->Dump();
    }

    // Whatever the power-on had begun has ended: the probe, and an initialisation under way.
    bool initialisingShown = false;
    ASSERT_TRUE(watch->Until(
        [&] {
            const bool probing = watch->Saw("Querying Pan Tilt Unit") && !watch->Saw("Found ") &&
                                 !watch->Saw("not recognized") && !watch->Saw("power on dropped");
            const bool initialising = watch->Saw("Initializing the Pan Tilt") && !watch->Saw("Initialization Complete") &&
                                      !watch->Saw("Initialization stopped") && !watch->Saw("Initialization ERROR");
            // A unit its driver had powered when the stop came still begins its initialisation.
            const bool toInitialise = c.when == When::PoweredOn && !watch->Saw("Initialization ");
            return !probing && !initialising && !toInitialise;
        },
        120s))
        << watch->Dump();
    const auto endedAt = std::chrono::steady_clock::now();
    if (!running) {
        // A power-on dropped by the stop never initialises the unit; an initialisation the stop
        // found under way keeps it and ends at its next step (not at the end of its exchanges,
        // which take some 20 s).
        if (watch->Saw("power on dropped")) {
            EXPECT_FALSE(watch->Saw("Initializing the Pan Tilt")) << watch->Dump();
        } else if (watch->Saw("Initializing the Pan Tilt")) {
            EXPECT_TRUE(watch->Saw("Initialization stopped")) << watch->Dump();
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(endedAt - saidAt);
            std::printf("[ figure   ] %s: the initialisation ended %lld ms after the stop was said (bound 10000 ms)\n",
                        c.name, static_cast<long long>(took.count()));
            EXPECT_LT(took, 10s) << watch->Dump();
        }
        EXPECT_FALSE(watch->Saw("Initialization Complete")) << watch->Dump();
    }
    // A few seconds of status: the stop still stands, nothing initialised the unit past it, and
    // the status no longer shows an initialisation, home or move under way.
    bool moved = false;
    float restPan = watch->status.Pan;
    auto watchFor = [&](std::chrono::milliseconds span) {
        watch->Until(
            [&] {
                const uint8_t status = watch->status.PanTiltStatus;
                moved = moved || std::abs(watch->status.Pan - restPan) > 0.5f ||
                        (!running && (status & PANTILT_MOVING) != 0);
                return false;
            },
            span);
    };
    if (running) {
        // The home or move ends with the stop: within a few status blocks the unit shows it at rest.
        EXPECT_TRUE(watch->Until([&] { return (watch->status.PanTiltStatus & (PANTILT_HOMING | PANTILT_MOVING)) == 0; }, 10s))
            << int(watch->status.PanTiltStatus) << watch->Dump();
        restPan = watch->status.Pan;
    }
    // Status blocks made before the end was said may still be on their way: two fresh ones
    // first, then every block of a few seconds.
    uint64_t seen = watch->statusCount;
    watch->Until([&] { return watch->statusCount > seen + 1; }, 10s);
    seen = watch->statusCount;
    watch->Until(
        [&] {
            initialisingShown = initialisingShown || (watch->status.PanTiltStatus & PANTILT_INITIALISING) != 0;
            return watch->statusCount > seen + 10;
        },
        20s);
    watchFor(3s);
    EXPECT_FALSE(watch->Saw("E_STOP reset")) << watch->Dump();
    // Cut short by the operator's stop, the initialisation is no fault of the unit.
    EXPECT_FALSE(watch->Saw("Initialization ERROR")) << watch->Dump();
    EXPECT_FALSE(initialisingShown) << int(watch->status.PanTiltStatus) << watch->Dump();
    // A move now is refused and said; the unit does not move.
    ASSERT_TRUE(client->SendBytes(Bytes(EcCommand::PanTiltMove, 1, 30.0f)));
    EXPECT_TRUE(watch->WaitText("move refused: the emergency stop is set", 10s)) << watch->Dump();
    watchFor(4s);
    EXPECT_FALSE(moved) << watch->Dump();
    EXPECT_EQ(StopTexts(), 1) << watch->Dump();

    // The operator releases it: the next stop says so.
    ASSERT_TRUE(client->SendBytes(stop));
    EXPECT_TRUE(watch->WaitText("Pan Tilt E_STOP reset", 10s)) << watch->Dump();
    ASSERT_NO_FATAL_FAILURE(ShutdownByCommand());
}

INSTANTIATE_TEST_SUITE_P(Cases, PanTiltEStopDuringStart,
                         ::testing::Values(EStopCase{"same_write", When::SameWrite},
                                           EStopCase{"after_50_ms", When::After50ms},
                                           EStopCase{"mid_probe_5_s", When::MidProbe},
                                           EStopCase{"powered_on", When::PoweredOn},
                                           EStopCase{"initialising", When::Initialising},
                                           EStopCase{"homing", When::Homing},
                                           EStopCase{"moving", When::Moving},
                                           EStopCase{"same_write_then_power_on", When::SameWrite, true},
                                           EStopCase{"mid_probe_then_power_on", When::MidProbe, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mainroad

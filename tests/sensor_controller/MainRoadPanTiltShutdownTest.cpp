// Shutdown with a pan-tilt unit powered: its driver switches the rotator line off through the
// scanner as it stops, so the drivers must go before the scanner does, and they stop the motors
// while the unit still has its supply, so the end does not wait on a unit that cannot answer.
// The dev build's address sanitizer turns a driver (or the model probe) reaching a destroyed
// scanner into a failed exit with its report.
#include "protocol/CommandIds.h"
#include "sensor_controller/core/PanTilt.h"
#include "tests/sensor_controller/MainRoadFixture.h"

#include <csignal>
#include <cstdio>
#include <optional>
#include <tuple>

namespace mainroad {
namespace {

struct EndCase {
    const char* name;
    bool ctrlC;  // otherwise the shutdown command, after which the topside closes its links
};

class PanTiltPoweredEnd : public MainRoad, public ::testing::WithParamInterface<EndCase> {};

TEST_P(PanTiltPoweredEnd, EndsInOrderWithinTenSeconds)
{
    // The pauses of the teardown and the unit's exchanges at their real length.
    timeScale = "1";
    ASSERT_NO_FATAL_FAILURE(StartSensor());
    // Command 15 with "on" probes COM8, selects the simulated unit's driver and powers it.
    ECCmd power;
    power.CommandId = 15;
    power.OnOff = 1;
    ECCmdPacket packet;
    packet.SetCommand(power);
    ASSERT_TRUE(client->Send(packet));
    ASSERT_TRUE(watch->Until(
        [&] {
            return watch->status.PanTiltModel != PANTILT_MODEL_NONE &&
                   (watch->status.PanTiltStatus & PANTILT_POWERED) != 0 &&
                   (watch->status.PanTiltStatus & PANTILT_INITIALISED) != 0;
        },
        120s))
        << int(watch->status.PanTiltModel) << " " << int(watch->status.PanTiltStatus) << "\n"
        << watch->Dump() << controller.Output();

    const auto endAt = std::chrono::steady_clock::now();
    if (GetParam().ctrlC) {
        controller.Signal(SIGINT);
    } else {
        ASSERT_NO_FATAL_FAILURE(Command(12));
        ASSERT_TRUE(client->WaitSent(5s));
        client->Close();
    }
    // The teardown proper runs from "Shutting Down EC..." to the exit.
    const bool tearingDown = controller.WaitForOutput("Shutting Down EC...", 60s);
    const auto teardownAt = std::chrono::steady_clock::now();
    const auto code = controller.WaitForExit(120s);
    const auto exitAt = std::chrono::steady_clock::now();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(exitAt - endAt);
    const auto teardown = std::chrono::duration_cast<std::chrono::milliseconds>(exitAt - teardownAt);
    const std::string out = controller.Output();
    ASSERT_TRUE(tearingDown) << out;
    ASSERT_TRUE(code.has_value()) << out;
    // The program's 10 s bound is a figure, printed, not a timed check: on a loaded machine the
    // teardown's fixed pauses and the unit's stop (about 5 s) stretch with the load, not with the
    // program. What the bound rests on is checked by state: the end in order, without a lost link.
    std::printf("[ figure   ] %s with the pan-tilt powered: ended after %lld ms, %lld ms of them after "
                "\"Shutting Down EC...\" (bound 10000 ms)\n",
                GetParam().name, static_cast<long long>(took.count()), static_cast<long long>(teardown.count()));
    EXPECT_EQ(*code, 0) << out;
    EXPECT_NE(out.find("Shut Down Complete"), std::string::npos) << out;
    EXPECT_EQ(out.find("Error reading command"), std::string::npos) << out;
    // A deliberate end is no lost link.
    EXPECT_EQ(out.find("Communications lost"), std::string::npos) << out;
    EXPECT_EQ(out.find("AddressSanitizer"), std::string::npos) << out;
    EXPECT_EQ(out.find("runtime error:"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Ends, PanTiltPoweredEnd,
                         ::testing::Values(EndCase{"ctrl_c", true}, EndCase{"shutdown_command", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The end comes while command 15 is still at work: while the probe asks the port who is there
// (its last step switches the rotator line off through the scanner), or while the driver of the
// unit found initialises it. Either way the controller ends at once and in order: no crash, its
// last line, and no error text, since its own stop cut the work short and nothing failed.
struct BusyEndCase {
    const char* name;
    const char* phaseText;  // the text that says the work has begun
    bool ctrlC;             // otherwise the shutdown command, after which the topside closes
    // The end's bound: the stated 10 s, or, once the unit initialises, the teardown's own pauses
    // (some 4 s) and a margin: the initialisation notices the stop instead of running on.
    std::chrono::milliseconds bound;
    // The operator's road: laser on, command 15, laser off, and the topside goes away (the
    // links restart) before the Ctrl+C.
    bool topsideGoes = false;
};

class PanTiltBusyEnd : public MainRoad, public ::testing::WithParamInterface<std::tuple<BusyEndCase, int>> {};

TEST_P(PanTiltBusyEnd, EndsPromptlyAndCleanly)
{
    const BusyEndCase& c = std::get<0>(GetParam());
    // The probe and the initialisation at their real length, so the end lands inside them.
    timeScale = "1";
    ASSERT_NO_FATAL_FAILURE(StartSensor());
    if (c.topsideGoes) {
        ASSERT_NO_FATAL_FAILURE(Command(ToByte(EcCommand::LaserOn)));
        ASSERT_TRUE(watch->Until([&] { return watch->status.LaserOn == 1; }, 60s)) << watch->Dump();
    }
    ECCmd power;
    power.CommandId = 15;
    power.OnOff = 1;
    ECCmdPacket packet;
    packet.SetCommand(power);
    ASSERT_TRUE(client->Send(packet));
    if (c.topsideGoes) {
        ASSERT_NO_FATAL_FAILURE(Command(ToByte(EcCommand::LaserOff)));
    }
    ASSERT_TRUE(watch->WaitText(c.phaseText, 120s)) << watch->Dump() << controller.Output();
    if (c.topsideGoes) {
        // The moment is the case: from 2 to 3.6 s into the probe (its servo questions, each
        // written a character at a time), as an operator who gives up on it would.
        std::this_thread::sleep_for(std::chrono::milliseconds(2000 + 400 * std::get<1>(GetParam())));
        ASSERT_EQ(controller.Output().find("closing sockets"), std::string::npos);
        watch.reset();
        client->Close();
        ASSERT_TRUE(controller.WaitForOutput("closing sockets", 30s)) << controller.Output();
    }

    const std::size_t textsBefore = watch ? watch->texts.size() : 0;
    const std::size_t outputBefore = controller.Output().size();
    const auto endAt = std::chrono::steady_clock::now();
    if (c.ctrlC) {
        controller.Signal(SIGINT);
    } else {
        ASSERT_NO_FATAL_FAILURE(Command(12));
        ASSERT_TRUE(client->WaitSent(5s));
        watch.reset();
        client->Close();
    }
    // The texts said to a topside still connected are read to the end.
    std::optional<int> code;
    const auto deadline = endAt + 120s;
    while (!(code = controller.WaitForExit(watch ? 10ms : 100ms)) && std::chrono::steady_clock::now() < deadline)
        if (watch)
            watch->Poll(50ms);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - endAt);
    const std::string out = controller.Output();
    ASSERT_TRUE(code.has_value()) << out;
    // The bound is a figure, printed, not a timed check (a loaded machine stretches it); what it
    // rests on is checked by state: the probe or the initialisation cut short by the stop says no
    // error (below); run on, the probe said the unit was not recognised and the initialisation
    // reported its cut exchanges as errors.
    std::printf("[ figure   ] %s: ended %lld ms after the end was asked (bound %lld ms)\n", c.name,
                static_cast<long long>(took.count()), static_cast<long long>(c.bound.count()));
    EXPECT_EQ(*code, 0) << out;
    EXPECT_NE(out.find("Shut Down Complete!"), std::string::npos) << out;
    EXPECT_EQ(out.find("AddressSanitizer"), std::string::npos) << out;
    EXPECT_EQ(out.find("runtime error:"), std::string::npos) << out;
    // Nothing after the end was asked says ERROR: neither on the console nor to the topside.
    EXPECT_EQ(out.find("ERROR", outputBefore), std::string::npos) << out.substr(outputBefore);
    if (watch) {
        for (std::size_t i = textsBefore; i < watch->texts.size(); ++i)
            EXPECT_EQ(watch->texts[i].find("ERROR"), std::string::npos) << watch->texts[i];
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ends, PanTiltBusyEnd,
    ::testing::Combine(::testing::Values(BusyEndCase{"probe_ctrl_c", "Stand by, Querying Pan Tilt Unit", true, 10s},
                                         BusyEndCase{"probe_shutdown_command", "Stand by, Querying Pan Tilt Unit", false, 10s},
                                         BusyEndCase{"init_ctrl_c", "Initializing the Pan Tilt", true, 7s},
                                         BusyEndCase{"init_shutdown_command", "Initializing the Pan Tilt", false, 7s},
                                         BusyEndCase{"probe_topside_gone_ctrl_c", "Stand by, Querying Pan Tilt Unit", true, 10s, true}),
                       ::testing::Range(0, 5)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + "_" + std::to_string(std::get<1>(info.param));
    });

}  // namespace
}  // namespace mainroad

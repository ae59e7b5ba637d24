// Factory Manual Mode of the Tarnwick program, driven through the X server as factory staff drive
// it, against the real EC-QX on the simulated head with the optics board on the test's side of
// its serial line: the board's transcript is the judge of what the laser was told. With the
// scan form's settings in default.cfg (200 points per line, gain 12) and Manual Mode's own
// (Number Segments 100, Gain "1 (eye safe)"), a Laser click lases at gain 1 and a manual
// acquisition is made at gain 1: the configuration Manual Mode sends is one the sensor takes,
// and nothing runs on the older settings. Number Segments 0, which the sensor's digitizer cannot
// read, cannot be typed in: the field says so and keeps its value, and the next Acquire runs.
// Then, lasing at gain 4000, "1 (eye safe)" is picked: it is sent at once, the board's last gain
// frame reads gain 1, and the window shows "1 (eye safe)" only once the sensor's status does.
#include <gtest/gtest.h>

#include <QImage>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devices/serial/OpticsBoardUnit.h"
#include "devices/serial/SerialDeviceSimulator.h"
#include "sensor_controller/optics/MicroP.h"
#include "tests/guikit/GuiTestSupport.h"
#include "tests/sensor_gui/window/TarnwickProgramDriver.h"  // last: it brings Xlib's macros
#include "tests/support/SimScanConfig.h"

namespace {

using namespace std::chrono_literals;

#if defined(KVD_HAVE_XTEST) && defined(TARNWICK_PATH)

using namespace tarnwicktest;

// The receiver gain the board had been told each time it was told to switch the emission on,
// from its transcript: the gain code reaches it as the two solenoids and a level 0-3 (codes 1-4:
// solenoid 1 in, 5-8: solenoid 2 in, 9-12: both out). 0: not all three told before.
std::vector<int> GainsAtEmissionOn(const devices::SerialDeviceSimulator& board)
{
    auto frame = [](uint8_t code, uint8_t value) { return MicroP::BuildFrame(code, std::vector<uint8_t>{value}); };
    std::vector<int> gains;
    int solenoid1 = -1, solenoid2 = -1, level = -1;
    for (const std::string& command : board.ReceivedCommands()) {
        for (uint8_t value = 0; value <= 3; ++value) {
            if (command == frame(MicroP::kCmdGainLevel, value))
                level = value;
            if (value <= 1 && command == frame(MicroP::kCmdSolenoid1, value))
                solenoid1 = value;
            if (value <= 1 && command == frame(MicroP::kCmdSolenoid2, value))
                solenoid2 = value;
        }
        if (command != frame(MicroP::kCmdLaserEmission, 1))
            continue;
        int gain = 0;
        if (level >= 0 && solenoid1 == 1 && solenoid2 == 0)
            gain = level + 1;
        else if (level >= 0 && solenoid1 == 0 && solenoid2 == 1)
            gain = level + 5;
        else if (level >= 0 && solenoid1 == 0 && solenoid2 == 0)
            gain = level + 9;
        gains.push_back(gain);
    }
    return gains;
}

// The gain the board was last told, from its solenoids and level (0: none of the twelve).
int BoardGain(const devices::OpticsBoardUnit& board)
{
    const int level = board.GainLevel();
    if (board.Solenoid1() == 1 && board.Solenoid2() == 0)
        return level + 1;
    if (board.Solenoid1() == 0 && board.Solenoid2() == 1)
        return level + 5;
    if (board.Solenoid1() == 0 && board.Solenoid2() == 0)
        return level + 9;
    return 0;
}

TEST(TarnwickManualMode, LasesAtTheGainItShowsAndItsFieldsCannotReachWhatTheSensorCannotAcquire)
{
    XSession x;
    if (const std::string why = NoUsableDisplay(x); !why.empty())
        GTEST_SKIP() << why;

    auto board = std::make_shared<devices::OpticsBoardUnit>();
    board->SetLaserTiming(200ms, 200ms);
    devices::SerialDeviceSimulator boardDevice(board, "optics board");
    ASSERT_TRUE(boardDevice.Start()) << boardDevice.LastError();
    ProgramRun run(x);
    run.controller.SetEnvironment("KVD_COM7", boardDevice.SlavePath());
    constexpr const char* kFactoryPassword = "f4";
    run.extraParams.push_back(std::string("TARNWICK_FACTORY_PASSWORD = \"") + kFactoryPassword + "\"");
    // The scan form's settings: a line of 200 points, the highest gain.
    FullCFG scanForm = MakeSimScanConfig(SimScanSettings{});
    scanForm.Digitizer.GainCode = 12;
    ASSERT_NO_FATAL_FAILURE(run.Start(scanForm));
    const Window main = *run.main;
    auto dump = [&] { return run.Dump(); };
    // What the sensor said: to the topside (the day log) and on its console.
    auto heard = [&] { return run.DayLog() + "\n" + run.controller.Output(); };
    const std::string mainTitle = "Korvalunith", title = "Factory Manual Mode";
    auto control = [&](const std::string& in, const std::string& kind, const std::string& name) {
        return FindControl(run, in, kind, name);
    };
    auto press = [&](Window w, const Control& c) { Press(x, w, c); };
    ASSERT_TRUE(WaitUntil([&] {
        return run.DayLog().find("Ethernet connection established with QX Sensor.") != std::string::npos;
    }, 120s, 200ms)) << dump();

    // Factory Manual Mode opened as the operator opens it.
    const std::optional<Window> manual = OpenFactoryManualMode(run, kFactoryPassword);
    ASSERT_TRUE(manual.has_value()) << dump();
    std::optional<Control> laser, acquire, segments, refusal;
    ASSERT_TRUE(WaitUntil([&] {
        laser = control(title, "button", "Laser");
        acquire = control(title, "button", "Acquire");
        segments = control(title, "entry", "segments");
        refusal = control(title, "refusal", "");
        return laser && acquire && segments && refusal;
    }, 60s)) << dump();

    // Laser: the board is told gain 1, the one the window shows, before every emission-on.
    press(*manual, *laser);
    ASSERT_TRUE(WaitUntil([&] { return board->LaserSwitchedOn(); }, 60s))
        << "the Laser click did not switch the laser on\n" << dump();
    EXPECT_EQ(board->Solenoid1(), 1) << dump();  // gain codes 1-4
    EXPECT_EQ(board->GainLevel(), 0) << dump();  // the first of them
    // A manual acquisition is made at the same gain.
    press(*manual, *acquire);
    ASSERT_TRUE(WaitUntil([&] { return heard().find("parms, gain: ") != std::string::npos; }, 60s)) << dump();
    EXPECT_NE(heard().find("parms, gain: 1,"), std::string::npos) << dump();
    for (const char* refusal : {"Scan configuration refused", "Laser on refused", "Manual acquisition refused"})
        EXPECT_EQ(heard().find(refusal), std::string::npos) << refusal << "\n" << dump();
    EXPECT_EQ(control(title, "refusal", "")->name, "") << dump();
    press(*manual, *acquire);
    press(*manual, *laser);
    ASSERT_TRUE(WaitUntil([&] { return !board->LaserSwitchedOn(); }, 60s)) << dump();
    const std::vector<int> gains = GainsAtEmissionOn(boardDevice);
    ASSERT_FALSE(gains.empty());
    for (const int gain : gains)
        EXPECT_EQ(gain, 1) << "emission on at a gain the window does not show\n" << dump();
    for (const char* line : {"parms, gain: 12", "parms, gain: 4,"})
        EXPECT_EQ(heard().find(line), std::string::npos) << line << "\n" << dump();

    // Number Segments 0, which the sensor's digitizer cannot read: the field says so beside it and
    // keeps its value, and Acquire runs on what it keeps.
    x.Click(*manual, segments->at.x + segments->at.width / 2, segments->at.y + segments->at.height / 2);
    ASSERT_TRUE(x.Key(*manual, XK_End));
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(x.Key(*manual, XK_BackSpace));
    ASSERT_TRUE(x.Type(*manual, "0"));
    ASSERT_TRUE(x.Key(*manual, XK_Tab));
    const std::string said = "Number Segments: 0 is below the least it takes, 1; it keeps 100";
    ASSERT_TRUE(WaitUntil([&] { return FindControl(run, "", "tool tip", said).has_value(); }, 60s))
        << "no word of the refused value beside the field\n"
        << dump();
    x.Grab().save(guitest::ScreenshotPath("tarnwick_manual_mode_segments_refused.png"));
    auto segmentsShown = [&] {
        for (const Control& c : ReadWidgetMap(run.widgetMap))
            if (c.window.starts_with(title) && c.kind == "value" && c.name.starts_with("segments "))
                return c.name.substr(9);
        return std::string();
    };
    EXPECT_TRUE(WaitUntil([&] { return segmentsShown().starts_with("100"); }, 30s)) << segmentsShown() << "\n"
                                                                                    << dump();
    EXPECT_NE(run.DayLog().find(said), std::string::npos) << "the message list says it too\n" << dump();
    // Each acquisition start says its gain once, to the topside and on the sensor's console.
    auto starts = [&] {
        const std::string text = heard();
        int n = 0;
        for (std::size_t at = text.find("parms, gain: "); at != std::string::npos;
             at = text.find("parms, gain: ", at + 1))
            ++n;
        return n;
    };
    const int startsBefore = starts();
    press(*manual, *laser);
    ASSERT_TRUE(WaitUntil([&] { return board->LaserSwitchedOn(); }, 60s)) << dump();
    press(*manual, *acquire);
    ASSERT_TRUE(WaitUntil([&] { return starts() > startsBefore; }, 60s)) << dump();
    for (const char* refusal : {"Scan configuration refused", "Manual acquisition refused", "Digitizer CFG refused",
                                "Digitizer read refused"})
        EXPECT_EQ(heard().find(refusal), std::string::npos) << refusal << "\n" << dump();
    EXPECT_EQ(control(title, "refusal", "")->name, "") << dump();
    press(*manual, *acquire);
    press(*manual, *laser);
    ASSERT_TRUE(WaitUntil([&] { return !board->LaserSwitchedOn(); }, 60s)) << dump();

    // The program ends by its stop.
    const std::optional<Control> stop = control(mainTitle, "button", "EMERGENCY STOP");
    ASSERT_TRUE(stop.has_value()) << dump();
    press(main, *stop);
    std::optional<int> exit;
    ASSERT_TRUE(WaitUntil([&] {
        if (const std::optional<Window> box = run.program.WindowNamed(kBoxCaption))
            x.Key(*box, XK_Return);
        return (exit = run.tarnwick.WaitForExit(2s)).has_value();
    }, 120s)) << "the program did not end\n" << dump();
}

// Lasing at gain 4000, "1 (eye safe)" is picked in the Gain list: it is sent at once (the board's
// gain frames read gain 1 and the emission is told on again at it), and the list shows
// "1 (eye safe)" only once the sensor's status shows the receiver at 1; before that it shows the
// gain in force, never "eye safe" while the board is at another gain.
TEST(TarnwickManualMode, AGainPickedWhileLasingIsSentAtOnceAndShownOnlyOnceTheSensorHasIt)
{
    XSession x;
    if (const std::string why = NoUsableDisplay(x); !why.empty())
        GTEST_SKIP() << why;

    auto board = std::make_shared<devices::OpticsBoardUnit>();
    board->SetLaserTiming(200ms, 200ms);
    devices::SerialDeviceSimulator boardDevice(board, "optics board");
    ASSERT_TRUE(boardDevice.Start()) << boardDevice.LastError();
    ProgramRun run(x);
    run.controller.SetEnvironment("KVD_COM7", boardDevice.SlavePath());
    constexpr const char* kFactoryPassword = "f4";
    run.extraParams.push_back(std::string("TARNWICK_FACTORY_PASSWORD = \"") + kFactoryPassword + "\"");
    ASSERT_NO_FATAL_FAILURE(run.Start(MakeSimScanConfig(SimScanSettings{})));
    const Window main = *run.main;
    auto dump = [&] { return run.Dump(); };
    const std::string title = "Factory Manual Mode";
    auto control = [&](const std::string& kind, const std::string& name) {
        return FindControl(run, title, kind, name);
    };
    ASSERT_TRUE(WaitUntil(
        [&] { return run.DayLog().find("Ethernet connection established with QX Sensor.") != std::string::npos; }, 120s,
        200ms))
        << dump();
    const std::optional<Window> manual = OpenFactoryManualMode(run, kFactoryPassword);
    ASSERT_TRUE(manual.has_value()) << dump();
    std::optional<Control> laser, trLevel;
    ASSERT_TRUE(WaitUntil(
        [&] {
            laser = control("button", "Laser");
            trLevel = control("entry", "trLevel");
            return laser && trLevel && control("list", "gain");
        },
        60s))
        << dump();
    // The item the Gain list shows, as the operator reads it.
    auto shownGain = [&] {
        for (const Control& c : ReadWidgetMap(run.widgetMap))
            if (c.window.starts_with(title) && c.kind == "value" && c.name.starts_with("gain "))
                return c.name.substr(5);
        return std::string();
    };
    // An item picked as the operator picks it by keyboard: into the list from "Tr Level (mV)"
    // (Tab past the two range lists), then End (the last item) or Home (the first).
    auto pick = [&](KeySym key) {
        Press(x, *manual, *trLevel);
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(x.Key(*manual, XK_Tab));
        ASSERT_TRUE(x.Key(*manual, key));
    };

    // "4000" picked before the laser: a setting for the next click, shown as picked.
    ASSERT_NO_FATAL_FAILURE(pick(XK_End));
    ASSERT_TRUE(WaitUntil([&] { return shownGain() == "4000"; }, 30s)) << shownGain() << "\n" << dump();
    Press(x, *manual, *laser);
    ASSERT_TRUE(WaitUntil([&] { return board->LaserSwitchedOn() && BoardGain(*board) == 12; }, 60s))
        << "gain " << BoardGain(*board) << "\n"
        << dump();
    ASSERT_TRUE(WaitUntil([&] { return shownGain() == "4000"; }, 30s)) << shownGain() << "\n" << dump();

    // "1 (eye safe)" picked while lasing.
    const std::size_t emissionsBefore = GainsAtEmissionOn(boardDevice).size();
    ASSERT_NO_FATAL_FAILURE(pick(XK_Home));
    bool eyeSafeTooEarly = false;
    std::string shownWhile;
    const bool taken = WaitUntil(
        [&] {
            // The window first, the board after: the board can only have moved on since.
            const std::string shown = shownGain();
            const int atBoard = BoardGain(*board);
            if (shown.find("eye safe") != std::string::npos && atBoard != 1) {
                eyeSafeTooEarly = true;
                shownWhile = shown + " with the board at " + std::to_string(atBoard);
            }
            return atBoard == 1 && shown == "1 (eye safe)";
        },
        60s);
    ASSERT_TRUE(taken) << "the board is at gain " << BoardGain(*board) << ", the list shows \"" << shownGain()
                       << "\" (a pick while lasing is sent at once)\n"
                       << dump();
    EXPECT_FALSE(eyeSafeTooEarly) << shownWhile;
    EXPECT_TRUE(board->LaserSwitchedOn()) << "the laser stays on through the change";
    // The emission was told on again after the gain frames of gain 1: the board lases at it.
    ASSERT_TRUE(WaitUntil([&] { return GainsAtEmissionOn(boardDevice).size() > emissionsBefore; }, 60s)) << dump();
    EXPECT_EQ(GainsAtEmissionOn(boardDevice).back(), 1) << dump();
    EXPECT_EQ(control("note", "").value_or(Control{}).name, "") << "the pick is in force: nothing pending is said";
    x.Grab(*manual).save(guitest::ScreenshotPath("tarnwick_manual_mode_gain_in_force.png"));

    // The laser off, and the program ends by its stop.
    Press(x, *manual, *laser);
    ASSERT_TRUE(WaitUntil([&] { return !board->LaserSwitchedOn(); }, 60s)) << dump();
    const std::optional<Control> stop = FindControl(run, "Korvalunith", "button", "EMERGENCY STOP");
    ASSERT_TRUE(stop.has_value()) << dump();
    Press(x, main, *stop);
    std::optional<int> exit;
    ASSERT_TRUE(WaitUntil(
        [&] {
            if (const std::optional<Window> box = run.program.WindowNamed(kBoxCaption))
                x.Key(*box, XK_Return);
            return (exit = run.tarnwick.WaitForExit(2s)).has_value();
        },
        120s))
        << "the program did not end\n"
        << dump();
}

#else

TEST(TarnwickManualMode, LasesAtTheGainItShowsAndItsFieldsCannotReachWhatTheSensorCannotAcquire)
{
    GTEST_SKIP() << "built without the X test extension (libxtst-dev) or without the Tarnwick program";
}

TEST(TarnwickManualMode, AGainPickedWhileLasingIsSentAtOnceAndShownOnlyOnceTheSensorHasIt)
{
    GTEST_SKIP() << "built without the X test extension (libxtst-dev) or without the Tarnwick program";
}

#endif

}  // namespace

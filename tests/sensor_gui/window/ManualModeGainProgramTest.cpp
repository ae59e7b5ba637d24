// Factory Manual Mode of the Tarnwick program, driven through the X server as factory staff drive
// it, against the real EC-QX on the simulated head with the optics board on the test's side of
// its serial line: the board's transcript is the judge of what the laser was told. With the
// scan form's settings in default.cfg (200 points per line, gain 12) and Manual Mode's own
// (Number Segments 100, Gain "1 (eye safe)"), a Laser click lases at gain 1 and a manual
// acquisition is made at gain 1: the configuration Manual Mode sends is one the sensor takes,
// and nothing runs on the older settings. Then Number Segments 0, which the sensor's digitizer
// cannot read: the sensor's refusal is shown in Manual Mode's own window, in its own words.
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

TEST(TarnwickManualMode, LasesAtTheGainItShowsAndShowsTheSensorsRefusalInItsOwnWindow)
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
    auto said = [&] { return run.DayLog() + "\n" + run.controller.Output(); };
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
    ASSERT_TRUE(WaitUntil([&] { return said().find("parms, gain: ") != std::string::npos; }, 60s)) << dump();
    EXPECT_NE(said().find("parms, gain: 1,"), std::string::npos) << dump();
    for (const char* refusal : {"Scan configuration refused", "Laser on refused", "Manual acquisition refused"})
        EXPECT_EQ(said().find(refusal), std::string::npos) << refusal << "\n" << dump();
    EXPECT_EQ(control(title, "refusal", "")->name, "") << dump();
    press(*manual, *acquire);
    press(*manual, *laser);
    ASSERT_TRUE(WaitUntil([&] { return !board->LaserSwitchedOn(); }, 60s)) << dump();
    const std::vector<int> gains = GainsAtEmissionOn(boardDevice);
    ASSERT_FALSE(gains.empty());
    for (const int gain : gains)
        EXPECT_EQ(gain, 1) << "emission on at a gain the window does not show\n" << dump();
    for (const char* line : {"parms, gain: 12", "parms, gain: 4,"})
        EXPECT_EQ(said().find(line), std::string::npos) << line << "\n" << dump();

    // Number Segments 0, then Acquire: the sensor's digitizer refuses, and Manual Mode says so.
    x.Click(*manual, segments->at.x + segments->at.width / 2, segments->at.y + segments->at.height / 2);
    ASSERT_TRUE(x.Key(*manual, XK_End));
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(x.Key(*manual, XK_BackSpace));
    ASSERT_TRUE(x.Type(*manual, "0"));
    ASSERT_TRUE(x.Key(*manual, XK_Tab));
    press(*manual, *acquire);
    const std::string shown =
        "The sensor refused these settings: its digitizer cannot read Samples per Pulse 358 x Number Segments 0.";
    ASSERT_TRUE(WaitUntil([&] {
        const std::optional<Control> line = control(title, "refusal", "");
        return line && line->name == shown;
    }, 60s)) << "Manual Mode's refusal line: \"" << control(title, "refusal", "")->name << "\"\n" << dump();
    EXPECT_FALSE(board->LaserSwitchedOn());
    // The refusal line on view, as the operator sees it.
    const std::optional<Control> line = control(title, "refusal", "");
    EXPECT_FALSE(line->seen.Empty()) << "the refusal is scrolled out of view";
    x.Grab(*manual).save(guitest::ScreenshotPath("tarnwick_manual_mode_refusal.png"));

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

#else

TEST(TarnwickManualMode, LasesAtTheGainItShowsAndShowsTheSensorsRefusalInItsOwnWindow)
{
    GTEST_SKIP() << "built without the X test extension (libxtst-dev) or without the Tarnwick program";
}

#endif

}  // namespace

// The Tarnwick program itself, driven from outside as an operator drives it: the real EC-QX on
// the simulated head, Tarnwick started as a process on an X display, the password typed into the
// laser safety certification with key events, the Scan button pressed with the pointer, and the
// streamed recording found in the archive; a screenshot of the window shows the result. The
// program is only seen through the X server: its windows by name and process, the Scan button
// by its colour, the scan's progress by the button's colour and by the files on disk.
#include <gtest/gtest.h>

#include <QImage>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "devices/LaserPulse.h"
#include "processing/RawFileReader.h"
#include "sensor_gui/TopsideParams.h"
#include "tests/guikit/GuiTestSupport.h"
#include "tests/guikit/WholeOnScreen.h"
#include "tests/sensor_controller/ControllerProcess.h"
#include "tests/support/BoundedWait.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/CommandLineCases.h"
#include "tests/support/SimScanConfig.h"
#include "tests/support/SimSensorConfig.h"
#include "tests/support/TempDir.h"
#include "tests/sensor_gui/window/RecordingRelay.h"
#include "tests/sensor_gui/window/TarnwickProgramDriver.h"  // last: it brings Xlib's macros

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

#if defined(KVD_HAVE_XTEST) && defined(TARNWICK_PATH)

using namespace tarnwicktest;

TEST(TarnwickProgram, CertifiedByTypingScanPressedAndTheRecordingIsArchived)
{
    XSession x;
    if (const std::string why = NoUsableDisplay(x); !why.empty())
        GTEST_SKIP() << why;

    // The scan form's default.cfg: the simulated tank's scan.
    SimScanSettings scan;
    scan.job = "PROGRAM";
    scan.subFolder = "XTEST";
    scan.fileTag = "typed";
    // The fewest points and lines the form allows (it raises smaller numbers to them).
    scan.points = 75;
    scan.lines = 76;
    FullCFG record = MakeSimScanConfig(scan);
    record.Processing.CtdTemperature = 15.0;
    record.Processing.CtdSalinity = 35.0;
    record.Processing.CtdPressure = 1.0;
    ProgramRun run(x);
    ASSERT_NO_FATAL_FAILURE(run.Start(record));
    TarnwickUnderTest& program = run.program;
    ChildProcess& tarnwick = run.tarnwick;
    const std::optional<Window>& main = run.main;
    const fs::path& archive = run.archive;
    auto dump = [&] { return run.Dump(); };

    // The sensor ready (the controller's word, in the program's day log), then Scan: the green
    // button, found in the window's picture, clicked.
    ASSERT_TRUE(WaitUntil([&] {
        return run.DayLog().find("Successful Sensor Initialization") != std::string::npos;
    }, 180s, 200ms)) << dump();
    // The sensor's own word that a scan started: a short scan can be over before a loaded
    // machine has shown the button red, and a second click would then start a second scan.
    auto scansStarted = [&] {
        const std::string log = run.DayLog();
        std::size_t count = 0;
        for (std::size_t at = log.find("Starting Stable Platform AzEl Scan"); at != std::string::npos;
             at = log.find("Starting Stable Platform AzEl Scan", at + 1))
            ++count;
        return count;
    };
    const std::size_t startedBefore = scansStarted();
    bool running = false;
    Area scanButton;
    for (int attempt = 0; attempt < 40 && !running; ++attempt) {
        // A box of the start-up (or a refused start) is answered first.
        while (program.AnswerBox()) {
        }
        if (scanButton.Empty()) {
            ASSERT_TRUE(WaitUntil([&] { return !(scanButton = FindColour(x.Grab(*main), kScanGreen)).Empty(); }, 60s))
                << "no Scan button in the window\n" << dump();
            ASSERT_GE(scanButton.width, 60) << "the green area is not the button";
            ASSERT_GE(scanButton.height, 20) << "the green area is not the button";
        }
        // A start asked for in the round before may show only now.
        if ((running = scansStarted() > startedBefore))
            break;
        x.Click(*main, scanButton.x + scanButton.width / 2, scanButton.y + scanButton.height / 2);
        // It starts (the button turns red), or asks (the pan-tilt is not homed), or refuses
        // (the status has not shown the sensor ready yet): the next round answers and retries.
        auto started = [&] {
            return scansStarted() > startedBefore || MostlyColour(x.Grab(*main), scanButton, kRunningRed);
        };
        WaitUntil([&] { return started() || program.WindowNamed(kBoxCaption).has_value(); }, 30s);
        while (program.AnswerBox()) {
        }
        running = WaitUntil(started, 5s);
    }
    ASSERT_TRUE(running) << "the scan did not start\n" << dump();

    // The streamed recording lands in the job's folder of the archive.
    const fs::path folder = archive / scan.job / scan.subFolder;
    std::vector<fs::path> recordings;
    ASSERT_TRUE(WaitUntil([&] { return !(recordings = RawFilesIn(folder)).empty(); }, 300s)) << dump();
    ASSERT_EQ(recordings.size(), 1u);
    EXPECT_TRUE(recordings[0].filename().string().ends_with("_" + scan.fileTag + ".raw")) << recordings[0];
    RawFileReader reader;
    ASSERT_TRUE(reader.Open(recordings[0])) << reader.Error();
    EXPECT_EQ(reader.RecordCount(), scan.lines);

    // The scan over: the button green again; the window as the operator sees it then.
    const bool over = WaitUntil([&] { return MostlyColour(x.Grab(*main), scanButton, kScanGreen); }, 120s);
    if (!over)
        x.Grab(*main).save(guitest::ScreenshotPath("tarnwick_program_scan_not_over.png"));
    ASSERT_TRUE(over) << dump();
    while (program.AnswerBox()) {
    }
    const QImage shot = x.Grab(*main);
    ASSERT_FALSE(shot.isNull());
    EXPECT_TRUE(shot.save(guitest::ScreenshotPath("tarnwick_program_scan_archived.png")));

    tarnwick.Signal(SIGTERM);
    EXPECT_TRUE(tarnwick.WaitForExit(30s).has_value());
}

// The operator clicks the close box, and while the exit question is up presses EMERGENCY STOP:
// the stop's message comes, and after its OK the program ends, without writing default.cfg,
// as every emergency stop ends it.
TEST(TarnwickProgram, TheEmergencyStopPressedDuringTheExitQuestionEndsTheProgram)
{
    XSession x;
    if (const std::string why = NoUsableDisplay(x); !why.empty())
        GTEST_SKIP() << why;
    ProgramRun run(x);
    ASSERT_NO_FATAL_FAILURE(run.Start(std::nullopt));
    const Window main = *run.main;
    ASSERT_TRUE(WaitUntil([&] {
        return run.DayLog().find("Ethernet connection established with QX Sensor.") != std::string::npos;
    }, 120s, 200ms)) << run.Dump();
    // A box of the start-up is answered first: while one is up the close box is not taken.
    while (run.program.AnswerBox()) {
    }
    auto boxes = [&] {
        return x.Windows(run.tarnwick.Pid(), [](const std::string& n) { return n == kBoxCaption; });
    };
    x.CloseBox(main);
    std::vector<Window> open;
    ASSERT_TRUE(WaitUntil([&] { return (open = boxes()).size() == 1; }, 30s)) << "no exit question\n" << run.Dump();
    const Window question = open.front();
    ASSERT_TRUE(WaitUntil([&] {
        return run.DayLog().find("Message Box: Are you sure you want to exit the Brennic GUI?") != std::string::npos;
    }, 30s, 200ms)) << run.Dump();

    // The stop: the red button (the laser off, no scan running: nothing else of the window is
    // that red). Another program's window on the same display may have left its pixels where
    // this one was just raised, until it repaints: a red area that is not mostly red is no
    // button, and the picture is taken again. A click lost among other programs' windows is
    // made again; once the stop ran it is no longer that red.
    auto findStop = [&] {
        const QImage image = x.Grab(main);
        const Area red = FindColour(image, kRunningRed);
        return red.width >= 60 && red.height >= 30 && MostlyColour(image, red, kRunningRed) ? red : Area{};
    };
    auto stopped = [&] {
        return run.DayLog().find("Message Box: An Emergency Stop has occurred!") != std::string::npos;
    };
    for (int attempt = 0; attempt < 10 && !stopped(); ++attempt) {
        Area stop;
        ASSERT_TRUE(WaitUntil([&] { return stopped() || !(stop = findStop()).Empty(); }, 60s, 200ms))
            << "no EMERGENCY STOP in the window\n" << run.Dump();
        if (!stop.Empty())
            x.Click(main, stop.x + stop.width / 2, stop.y + stop.height / 2);
        WaitUntil(stopped, 15s, 200ms);
    }
    ASSERT_TRUE(stopped()) << "the clicks did not reach the stop\n" << run.Dump();
    // The stop's message, a box of its own over the question.
    std::optional<Window> message;
    ASSERT_TRUE(WaitUntil([&] {
        for (Window w : boxes())
            if (w != question)
                message = w;
        return message.has_value();
    }, 30s)) << run.Dump();
    x.Grab(DefaultRootWindow(x.Get())).save(guitest::ScreenshotPath("tarnwick_program_stop_over_exit_question.png"));
    ASSERT_TRUE(x.Key(*message, XK_Return));

    const std::optional<int> exit = run.tarnwick.WaitForExit(60s);
    if (!exit)
        x.Grab(DefaultRootWindow(x.Get())).save(guitest::ScreenshotPath("tarnwick_program_stop_left_open.png"));
    ASSERT_TRUE(exit.has_value()) << "the program did not end after the emergency stop\n" << run.Dump();
    EXPECT_EQ(*exit, 0) << run.Dump();
    EXPECT_FALSE(fs::exists(run.cfg / "default.cfg")) << "an emergency stop writes no default.cfg";
    EXPECT_NE(run.DayLog().find("EXITING GUI..."), std::string::npos) << run.Dump();
}

// The windows the emergency stop is pressed over.
enum class OpenWindow { ManualMode, TemperatureTest, PanTiltControl, OverwriteQuestion };

// Tarnwick itself against the real EC-QX (one for all cases, as a sensor outlives its topside
// programs) through the recording relay: a window of the program open, EMERGENCY STOP clicked,
// then under the stop's message every control of that window clicked where it was (and Enter
// and Y typed into it). The window ends at the stop; the sensor gets the stops, and from them
// on nothing but stops and keep-alives.
class TarnwickProgramStop : public OneSensorForTheSuite<OpenWindow> {};

TEST_P(TarnwickProgramStop, NothingButTheStopsReachesTheSensorWhicheverWindowIsOpen)
{
    const OpenWindow which = GetParam();
    XSession x;
    if (const std::string why = NoUsableDisplay(x); !why.empty())
        GTEST_SKIP() << why;
    ASSERT_NE(controller_, nullptr);
    estoptest::RecordingRelay relay(controller_->BasePort());
    ASSERT_NE(relay.BasePort(), 0);
    ProgramRun run(x);
    constexpr const char* kFactoryPassword = "f4";
    run.extraParams.push_back(std::string("TARNWICK_FACTORY_PASSWORD = \"") + kFactoryPassword + "\"");
    // A default.cfg to start from, and for the overwrite question to be asked about.
    ASSERT_NO_FATAL_FAILURE(run.Start(MakeSimScanConfig(SimScanSettings{}), relay.BasePort()));
    const Window main = *run.main;
    TarnwickUnderTest& program = run.program;
    auto sent = [&] {
        std::string text = "sent:";
        for (const std::string& s : relay.Seen())
            text += " " + s;
        return text;
    };
    auto dump = [&] { return sent() + "\n" + run.Dump() + "\n--- shared controller ---\n" + controller_->Output(); };
    auto seenFrom = [&](const std::string& what, std::size_t from) {
        const std::vector<std::string> seen = relay.Seen();
        return std::find(seen.begin() + static_cast<long>(std::min(from, seen.size())), seen.end(), what) != seen.end();
    };
    // The control `name` of the window titled `title` (starts with), from the program's latest map.
    auto control = [&](const std::string& title, const std::string& name) { return FindControl(run, title, "", name); };
    auto press = [&](Window w, const Control& c) { Press(x, w, c); };
    const std::string mainTitle = "Korvalunith";

    ASSERT_TRUE(WaitUntil([&] {
        return run.DayLog().find("Ethernet connection established with QX Sensor.") != std::string::npos;
    }, 120s, 200ms)) << dump();

    // The window opened as the operator opens it.
    std::string title;
    std::optional<Window> window;
    switch (which) {
    case OpenWindow::ManualMode:
    case OpenWindow::TemperatureTest: {
        title = "Factory Manual Mode";
        window = OpenFactoryManualMode(run, kFactoryPassword);
        ASSERT_TRUE(window.has_value()) << dump();
        // Manual mode on at the sensor.
        ASSERT_TRUE(WaitUntil([&] { return seenFrom("3", 0); }, 60s)) << dump();
        if (which == OpenWindow::TemperatureTest) {
            const std::size_t mark = relay.Seen().size();
            std::optional<Control> test;
            ASSERT_TRUE(WaitUntil([&] { return (test = control(title, "Temperature Test")).has_value(); }, 30s));
            press(*window, *test);
            // The test works the laser from its timer.
            ASSERT_TRUE(WaitUntil([&] { return seenFrom("7", mark); }, 120s)) << dump();
        }
        break;
    }
    case OpenWindow::PanTiltControl: {
        title = "Pan/Tilt Control";
        ASSERT_TRUE(WaitUntil([&] {
            while (program.AnswerBox()) {
            }
            const std::optional<Control> button = control(mainTitle, "Pan Tilt Control");
            if (button)
                press(main, *button);
            return WaitUntil([&] { return (window = program.WindowNamed(title)).has_value(); }, 3s);
        }, 180s)) << dump();
        break;
    }
    case OpenWindow::OverwriteQuestion: {
        title = "Save Scan CFG";
        while (program.AnswerBox()) {
        }
        // CFG, then its second entry. The keys go to the menu's own window: sent to the main
        // window, they reach it whenever the menu has not taken the keyboard yet (a loaded
        // machine), and Return there presses whatever has the focus. A chooser that comes
        // after an attempt has given up on it is taken as it is.
        std::optional<Window> chooser;
        const auto all = [](const std::string&) { return true; };
        ASSERT_TRUE(WaitUntil([&] {
            if ((chooser = program.WindowNamed(title)))
                return true;
            const std::optional<Control> menu = control(mainTitle, "CFG");
            if (!menu)
                return false;
            const std::vector<Window> before = x.Windows(run.tarnwick.Pid(), all);
            press(main, *menu);
            // The keys go to the menu once it is on view: sent to a menu window not yet mapped
            // (a loaded machine), they are lost and the attempt is spent.
            const auto viewable = [&](Window w) {
                XWindowAttributes attributes{};
                return XGetWindowAttributes(x.Get(), w, &attributes) != 0 && attributes.map_state == IsViewable;
            };
            std::optional<Window> popup;
            if (!WaitUntil([&] {
                    for (Window w : x.Windows(run.tarnwick.Pid(), all))
                        if (std::find(before.begin(), before.end(), w) == before.end() && viewable(w))
                            popup = w;
                    return popup.has_value();
                }, 5s))
                return false;  // a menu left open by the last attempt was closed by this press
            x.Key(*popup, XK_Down);
            x.Key(*popup, XK_Down);
            x.Key(*popup, XK_Return);
            return WaitUntil([&] { return (chooser = program.WindowNamed(title)).has_value(); }, 5s);
        }, 120s)) << dump();
        // The name typed into the chooser and Save (Enter): the question whether to replace the file.
        auto question = [&]() -> std::optional<Window> {
            for (Window w : x.Windows(run.tarnwick.Pid(), [&](const std::string& n) { return n == title; }))
                if (w != *chooser)
                    return w;
            return std::nullopt;
        };
        ASSERT_TRUE(x.Type(*chooser, "default"));
        ASSERT_TRUE(WaitUntil([&] {
            x.Key(*chooser, XK_Return);
            return WaitUntil([&] { return (window = question()).has_value(); }, 3s);
        }, 30s)) << "no question about replacing default.cfg\n" << dump();
        break;
    }
    }
    ASSERT_TRUE(window.has_value());
    // Its controls as they are now, before the stop.
    std::vector<Control> controls;
    for (const Control& c : ReadWidgetMap(run.widgetMap))
        if (c.window == title)
            controls.push_back(c);
    {
        std::string shot = std::string("tarnwick_program_stop_over_") +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".png";
        std::replace(shot.begin(), shot.end(), '/', '_');
        x.Grab(DefaultRootWindow(x.Get())).save(guitest::ScreenshotPath(shot.c_str()));
    }
    const std::size_t beforeStop = relay.Seen().size();

    // EMERGENCY STOP clicked where it is, until its message is there.
    auto stopped = [&] {
        return run.DayLog().find("Message Box: An Emergency Stop has occurred!") != std::string::npos;
    };
    for (int attempt = 0; attempt < 3 && !stopped(); ++attempt) {
        const std::optional<Control> stop = control(mainTitle, "EMERGENCY STOP");
        ASSERT_TRUE(stop.has_value()) << "no EMERGENCY STOP in the map\n" << dump();
        press(main, *stop);
        WaitUntil(stopped, 15s, 200ms);
    }
    ASSERT_TRUE(stopped()) << "the clicks did not reach the stop with " << title << " open\n" << dump();

    // Under the stop's message: the window has ended; whatever of it is still on view is pressed.
    XWindowAttributes attributes{};
    const bool stillOpen = XGetWindowAttributes(x.Get(), *window, &attributes) && attributes.map_state == IsViewable;
    EXPECT_FALSE(stillOpen) << title << " stayed open under the stop's message";
    int pressed = 0;
    auto onView = [&] {
        XWindowAttributes a{};
        return XGetWindowAttributes(x.Get(), *window, &a) && a.map_state == IsViewable;
    };
    for (const Control& c : controls) {
        XWindowAttributes a{};
        if (!XGetWindowAttributes(x.Get(), *window, &a) || a.map_state != IsViewable)
            break;
        // A control scrolled out of the window's view is not where a click can reach it.
        const int cx = c.at.x + c.at.width / 2, cy = c.at.y + c.at.height / 2;
        if (cx < 0 || cy < 0 || cx >= a.width || cy >= a.height)
            continue;
        x.Click(*window, cx, cy);
        if (c.kind == "entry" || c.kind == "list")
            x.Type(*window, "5");
        ++pressed;
    }
    if (onView()) {
        x.Key(*window, XK_y);
        x.Key(*window, XK_Return);
    }
    // The stop's message answered: the program ends.
    std::optional<int> exit;
    ASSERT_TRUE(WaitUntil([&] {
        if (const std::optional<Window> box = program.WindowNamed(kBoxCaption))
            x.Key(*box, XK_Return);
        return (exit = run.tarnwick.WaitForExit(2s)).has_value();
    }, 120s)) << "the program did not end after the emergency stop\n" << dump();
    EXPECT_EQ(*exit, 0) << dump();

    // Everything it sent has reached the sensor once its links are closed.
    ASSERT_TRUE(WaitUntil([&] { return relay.CommandLinksOpen() == 0; }, 30s)) << dump();
    const std::vector<std::string> seen = relay.Seen();
    bool found = false;
    const std::vector<std::string> after = estoptest::AfterTheStop(seen, found);
    EXPECT_TRUE(found) << "the stops did not reach the sensor\n" << dump();
    EXPECT_EQ(after, std::vector<std::string>{}) << "sent after the emergency stop (" << pressed
                                                 << " controls pressed)\n" << dump();
    // The three stops reached it: laser off, pan-tilt emergency stop, scan stop (a window that
    // ends switches the laser off once more, which is a stop too).
    std::string counts;
    for (const char* stop : {"8", "18", "2"}) {
        const long n = std::count(seen.begin() + static_cast<long>(beforeStop), seen.end(), stop);
        EXPECT_GE(n, 1) << "stop " << stop << "\n" << dump();
        counts += std::string(counts.empty() ? "" : " ") + stop + ":" + std::to_string(n);
    }
    RecordProperty("stops_at_the_sensor", counts);
}

INSTANTIATE_TEST_SUITE_P(Windows, TarnwickProgramStop,
                         ::testing::Values(OpenWindow::ManualMode, OpenWindow::TemperatureTest,
                                           OpenWindow::PanTiltControl, OpenWindow::OverwriteQuestion),
                         [](const ::testing::TestParamInfo<OpenWindow>& info) {
                             switch (info.param) {
                             case OpenWindow::ManualMode: return std::string("ManualMode");
                             case OpenWindow::TemperatureTest: return std::string("TemperatureTest");
                             case OpenWindow::PanTiltControl: return std::string("PanTiltControl");
                             case OpenWindow::OverwriteQuestion: return std::string("OverwriteQuestion");
                             }
                             return std::string("unknown");
                         });

// What is open when the operator goes for the stop.
enum class Popup { CfgMenu, LaserPowerList, ToolTip };
std::string PopupName(Popup p)
{
    switch (p) {
    case Popup::CfgMenu: return "CfgMenu";
    case Popup::LaserPowerList: return "LaserPowerList";
    case Popup::ToolTip: return "ToolTip";
    }
    return "unknown";
}

// Tarnwick against the real EC-QX (one for all cases) through the recording relay, on the X
// display as it is: the main window whole on the screen with the stop and the laser indicator,
// nothing of it scrolled out of view on a screen of 1,280 x 1,024 or more; then a menu, a
// drop-down list or a tool tip open, and ONE click on EMERGENCY STOP: the stops reach the sensor.
class TarnwickProgramPopup : public OneSensorForTheSuite<Popup> {};

// Whether the screen is at least 1,280 x 1,024: there every window fits with nothing scrolled.
bool FullSizeScreen(const Area& screen) { return screen.width >= 1280 && screen.height >= 1024; }

// Whether the map shows a scroll bar with something to scroll in the window titled `title`.
bool Scrolls(const std::vector<Control>& map, const std::string& title)
{
    return std::any_of(map.begin(), map.end(),
                       [&](const Control& c) { return c.window.starts_with(title) && c.kind == "scroll bar"; });
}

// The controls of the window titled `title` (starts with) in the map lie inside the window,
// the window lies on the screen, and on a full-size screen nothing of it is scrolled away once
// the window has taken the size its content wants (it grows as the sensor's texts come in).
void ExpectWholeOnTheScreen(XSession& x, Window w, const std::string& title, const fs::path& widgetMap)
{
    const Area screen = x.Screen();
    if (FullSizeScreen(screen))
        WaitUntil([&] { return !Scrolls(ReadWidgetMap(widgetMap), title); }, 30s);
    const std::vector<Control> map = ReadWidgetMap(widgetMap);
    const Area window = x.OnScreen(w);
    SCOPED_TRACE(title + " at " + window.Text() + " on a " + std::to_string(screen.width) + " x " +
                 std::to_string(screen.height) + " screen");
    EXPECT_TRUE(screen.Holds(window));
    int controls = 0;
    for (const Control& c : map) {
        if (!c.window.starts_with(title))
            continue;
        ++controls;
        EXPECT_TRUE((Area{0, 0, window.width, window.height}.Holds(c.at))) << c.kind << " " << c.name << " at " << c.at.Text();
        if (FullSizeScreen(screen)) {
            EXPECT_NE(c.kind, "scroll bar") << "a part of the window is scrolled out of view: " << c.name << " scroll bar";
        }
    }
    EXPECT_GT(controls, 0);
}

// Whether the screen is at least 1,024 x 768: there Factory Manual Mode fits whole.
bool RoomForManualMode(const Area& screen) { return screen.width >= 1024 && screen.height >= 768; }

// Every control of the window titled `title` whole in its view: nothing scrolled (no scroll bar
// with something to scroll), nothing cut by the window's edge or covered by another control,
// and no two controls on each other. A control's and its text's ("value") places are one.
void ExpectEveryControlInView(XSession& x, Window w, const std::string& title, const fs::path& widgetMap)
{
    // The window grows to what its content wants as the sensor's texts come in.
    WaitUntil([&] { return !Scrolls(ReadWidgetMap(widgetMap), title); }, 30s);
    std::vector<Control> controls;
    for (const Control& c : ReadWidgetMap(widgetMap))
        if (c.window.starts_with(title) && c.kind != "value")
            controls.push_back(c);
    const Area window = x.OnScreen(w);
    // How far the controls reach, scrolled or not: what the window would need.
    int right = 0, bottom = 0;
    for (const Control& c : controls) {
        if (c.kind == "scroll bar")
            continue;
        right = std::max(right, c.at.x + c.at.width);
        bottom = std::max(bottom, c.at.y + c.at.height);
    }
    const std::string size = title + " is " + std::to_string(window.width) + " x " + std::to_string(window.height) +
                             ", its controls reach to " + std::to_string(right) + " x " + std::to_string(bottom);
    SCOPED_TRACE(size);
    ::testing::Test::RecordProperty("window_and_controls_reach", size);
    ASSERT_FALSE(controls.empty());
    int cut = 0;
    for (const Control& c : controls) {
        EXPECT_NE(c.kind, "scroll bar") << "a part of the window is scrolled out of view: " << c.name << " scroll bar";
        if (c.kind == "scroll bar" || c.at.Empty())
            continue;
        const bool whole = c.seen.x == c.at.x && c.seen.y == c.at.y && c.seen.width == c.at.width &&
                           c.seen.height == c.at.height;
        cut += whole ? 0 : 1;
        EXPECT_TRUE(whole) << c.kind << " " << c.name << " at " << c.at.Text() << " is on view only at " << c.seen.Text();
    }
    ::testing::Test::RecordProperty("controls_cut", cut);
    // (A scroll bar over the controls is said above.)
    std::erase_if(controls, [](const Control& c) { return c.kind == "scroll bar"; });
    for (std::size_t i = 0; i < controls.size(); ++i)
        for (std::size_t j = i + 1; j < controls.size(); ++j)
            EXPECT_FALSE(controls[i].at.Overlaps(controls[j].at))
                << controls[i].kind << " " << controls[i].name << " at " << controls[i].at.Text() << " and "
                << controls[j].kind << " " << controls[j].name << " at " << controls[j].at.Text() << " overlap";
}

TEST_P(TarnwickProgramPopup, OneClickOnTheStopStopsWhateverIsOpen)
{
    const Popup which = GetParam();
    XSession x;
    if (const std::string why = NoUsableDisplay(x); !why.empty())
        GTEST_SKIP() << why;
    if (!guitest::OnAScreenOfItsOwn()) {
        // The popup grabs its X server's pointer and keyboard: on an X server of its own, at the
        // size of the one the suite runs on.
        const Area screen = x.Screen();
        guitest::ExpectPassedOnScreen(QSize(screen.width, screen.height),
                                      "Popups/TarnwickProgramPopup.OneClickOnTheStopStopsWhateverIsOpen/" +
                                          PopupName(which));
        return;
    }
    ASSERT_NE(controller_, nullptr);
    estoptest::RecordingRelay relay(controller_->BasePort());
    ASSERT_NE(relay.BasePort(), 0);
    ProgramRun run(x);
    ASSERT_NO_FATAL_FAILURE(run.Start(MakeSimScanConfig(SimScanSettings{}), relay.BasePort()));
    const Window main = *run.main;
    auto dump = [&] {
        std::string sent = "sent:";
        for (const std::string& s : relay.Seen())
            sent += " " + s;
        return sent + "\n" + run.Dump() + "\n--- shared controller ---\n" + controller_->Output();
    };
    const std::string mainTitle = "Korvalunith";
    auto control = [&](const std::string& kind, const std::string& name) { return FindControl(run, mainTitle, kind, name); };
    ASSERT_TRUE(WaitUntil([&] {
        return run.DayLog().find("Ethernet connection established with QX Sensor.") != std::string::npos;
    }, 120s, 200ms)) << dump();
    while (run.program.AnswerBox()) {
    }

    // The main window on this screen: whole, the stop and the laser indicator in view.
    std::optional<Control> stop, laser;
    ASSERT_TRUE(WaitUntil([&] {
        return (stop = control("button", "EMERGENCY STOP")).has_value() && (laser = control("indicator", "laser"));
    }, 30s)) << dump();
    const Area screen = x.Screen();
    const Area window = x.OnScreen(main);
    for (const Control* c : {&*stop, &*laser}) {
        const Area at{window.x + c->at.x, window.y + c->at.y, c->at.width, c->at.height};
        EXPECT_TRUE(screen.Holds(at)) << c->name << " at " << at.Text() << " on the screen";
    }
    ExpectWholeOnTheScreen(x, main, mainTitle, run.widgetMap);

    // The popup opened as the operator opens it: a window of the program that was not there.
    const auto all = [](const std::string&) { return true; };
    const std::vector<Window> before = x.Windows(run.tarnwick.Pid(), all);
    auto opened = [&] {
        for (Window w : x.Windows(run.tarnwick.Pid(), all))
            if (std::find(before.begin(), before.end(), w) == before.end())
                return true;
        return false;
    };
    const char* name = "";
    std::optional<Control> opener;
    switch (which) {
    case Popup::CfgMenu: name = "cfg_menu"; opener = control("menu", "CFG"); break;
    case Popup::LaserPowerList: name = "laser_power_list"; opener = control("list", "laserPower"); break;
    case Popup::ToolTip: name = "tool_tip"; opener = control("button", "Scan"); break;
    }
    ASSERT_TRUE(opener.has_value()) << dump();
    const int ox = opener->at.x + opener->at.width / 2, oy = opener->at.y + opener->at.height / 2;
    auto open = [&] {
        if (which == Popup::ToolTip) {
            // A little move over the button starts the tool tip's wait again.
            x.Hover(main, ox - 4, oy);
            x.Hover(main, ox, oy);
        } else {
            // Clicked again only when nothing came of a click for a long while: a second click
            // on the opener would close what the first one opened.
            x.Click(main, ox, oy);
        }
        return WaitUntil(opened, which == Popup::ToolTip ? 5s : 30s);
    };
    ASSERT_TRUE(WaitUntil(open, 90s)) << "nothing opened over the window\n" << dump();
    const std::string shot = std::string("tarnwick_program_popup_") + name + "_" + std::to_string(screen.width) + "x" +
                             std::to_string(screen.height) + ".png";
    x.Grab(DefaultRootWindow(x.Get())).save(guitest::ScreenshotPath(shot.c_str()));

    // One click on the stop: the laser off and the pan-tilt emergency stop reach the sensor.
    const std::size_t mark = relay.Seen().size();
    auto seen = [&](const std::string& what) {
        const std::vector<std::string> all = relay.Seen();
        return std::find(all.begin() + static_cast<long>(std::min(mark, all.size())), all.end(), what) != all.end();
    };
    // Still open as the hand goes for the stop (a tool tip may go as the pointer leaves): opened
    // again when another program's window on a shared X server took the focus and closed it.
    if (which != Popup::ToolTip) {
        ASSERT_TRUE(WaitUntil([&] { return opened() || (open() && opened()); }, 90s))
            << "the " << name << " does not stay open\n" << dump();
    }
    x.ClickAsIs(main, stop->at.x + stop->at.width / 2, stop->at.y + stop->at.height / 2);
    const bool stopped = WaitUntil([&] { return seen("18") && seen("8"); }, 15s, 50ms);
    EXPECT_TRUE(stopped) << "one click on EMERGENCY STOP did not stop with the " << name << " open\n" << dump();
    if (!stopped)  // ended all the same
        x.Click(main, stop->at.x + stop->at.width / 2, stop->at.y + stop->at.height / 2);

    // The stop's message answered, the program ends.
    std::optional<int> exit;
    ASSERT_TRUE(WaitUntil([&] {
        if (const std::optional<Window> box = run.program.WindowNamed(kBoxCaption))
            x.Key(*box, XK_Return);
        return (exit = run.tarnwick.WaitForExit(2s)).has_value();
    }, 120s)) << "the program did not end\n" << dump();
}

INSTANTIATE_TEST_SUITE_P(Popups, TarnwickProgramPopup,
                         ::testing::Values(Popup::CfgMenu, Popup::LaserPowerList, Popup::ToolTip),
                         [](const ::testing::TestParamInfo<Popup>& info) { return PopupName(info.param); });

// Factory Manual Mode opened as the operator opens it: whole on the screen, clear of the stop,
// and on a screen of 1,024 x 768 or more nothing of it scrolled out of view or cut (its Status
// column, its Range Statistics, its refusal line, its plots), no control over another.
TEST_F(TarnwickProgramPopup, ManualModeOpensWholeBesideTheStop)
{
    XSession x;
    if (const std::string why = NoUsableDisplay(x); !why.empty())
        GTEST_SKIP() << why;
    ASSERT_NE(controller_, nullptr);
    estoptest::RecordingRelay relay(controller_->BasePort());
    ASSERT_NE(relay.BasePort(), 0);
    ProgramRun run(x);
    constexpr const char* kFactoryPassword = "f4";
    run.extraParams.push_back(std::string("TARNWICK_FACTORY_PASSWORD = \"") + kFactoryPassword + "\"");
    ASSERT_NO_FATAL_FAILURE(run.Start(MakeSimScanConfig(SimScanSettings{}), relay.BasePort()));
    const Window main = *run.main;
    auto dump = [&] { return run.Dump() + "\n--- shared controller ---\n" + controller_->Output(); };
    const std::string mainTitle = "Korvalunith", title = "Factory Manual Mode";
    auto control = [&](const std::string& in, const std::string& name) { return FindControl(run, in, "", name); };
    ASSERT_TRUE(WaitUntil([&] {
        return run.DayLog().find("Ethernet connection established with QX Sensor.") != std::string::npos;
    }, 120s, 200ms)) << dump();
    const std::optional<Window> manual = OpenFactoryManualMode(run, kFactoryPassword);
    ASSERT_TRUE(manual.has_value()) << dump();
    // Placed clear of the stop once it is on view; the map is written a few times a second.
    std::optional<Control> stop;
    ASSERT_TRUE(WaitUntil([&] {
        stop = control(mainTitle, "EMERGENCY STOP");
        const Area m = x.OnScreen(main), d = x.OnScreen(*manual);
        if (!stop || d.Empty())
            return false;
        const Area s{m.x + stop->at.x, m.y + stop->at.y, stop->at.width, stop->at.height};
        return s.x >= d.x + d.width || s.x + s.width <= d.x || s.y >= d.y + d.height || s.y + s.height <= d.y;
    }, 30s)) << "Manual Mode covers the stop\n" << dump();
    ASSERT_TRUE(WaitUntil([&] { return control(title, "Temperature Test").has_value(); }, 30s)) << dump();
    // Drawn: not the black of a window not yet painted.
    ASSERT_TRUE(WaitUntil([&] {
        const QImage image = x.Grab(*manual);
        return !image.isNull() && !MostlyColour(image, {0, 0, image.width(), image.height()}, 0x000000);
    }, 30s)) << dump();
    const Area screen = x.Screen();
    x.Grab(DefaultRootWindow(x.Get()))
        .save(guitest::ScreenshotPath(("tarnwick_program_manual_mode_" + std::to_string(screen.width) + "x" +
                                       std::to_string(screen.height) + ".png")
                                          .c_str()));
    ExpectWholeOnTheScreen(x, *manual, title, run.widgetMap);
    if (RoomForManualMode(screen))
        ExpectEveryControlInView(x, *manual, title, run.widgetMap);

    // The program ends by its stop.
    Press(x, main, *stop);
    std::optional<int> exit;
    ASSERT_TRUE(WaitUntil([&] {
        if (const std::optional<Window> box = run.program.WindowNamed(kBoxCaption))
            x.Key(*box, XK_Return);
        return (exit = run.tarnwick.WaitForExit(2s)).has_value();
    }, 120s)) << "the program did not end\n" << dump();
}

// The same on a 1,024 x 768 screen: an X server of that size of its own runs each case above.
class TarnwickProgramSmallScreen : public ::testing::TestWithParam<Popup> {};

TEST_P(TarnwickProgramSmallScreen, TheStopIsWholeAndOneClickStopsOnA1024By768Screen)
{
    XSession x;
    if (const std::string why = NoUsableDisplay(x); !why.empty())
        GTEST_SKIP() << why;
    const std::string name = PopupName(GetParam());
    guitest::ExpectPassedOnScreen(QSize(1024, 768), "Popups/TarnwickProgramPopup.OneClickOnTheStopStopsWhateverIsOpen/" + name);
}

INSTANTIATE_TEST_SUITE_P(Popups, TarnwickProgramSmallScreen,
                         ::testing::Values(Popup::CfgMenu, Popup::LaserPowerList, Popup::ToolTip),
                         [](const ::testing::TestParamInfo<Popup>& info) { return PopupName(info.param); });

// Factory Manual Mode on a 1,024 x 768 screen of its own: whole beside the stop, nothing scrolled.
TEST(TarnwickProgramSmallScreenManualMode, ManualModeIsWholeBesideTheStopOnA1024By768Screen)
{
    XSession x;
    if (const std::string why = NoUsableDisplay(x); !why.empty())
        GTEST_SKIP() << why;
    guitest::ExpectPassedOnScreen(QSize(1024, 768), "TarnwickProgramPopup.ManualModeOpensWholeBesideTheStop");
}

#else

TEST(TarnwickProgram, CertifiedByTypingScanPressedAndTheRecordingIsArchived)
{
    GTEST_SKIP() << "built without the X test extension (libxtst-dev) or without the Tarnwick program";
}

TEST(TarnwickProgram, TheEmergencyStopPressedDuringTheExitQuestionEndsTheProgram)
{
    GTEST_SKIP() << "built without the X test extension (libxtst-dev) or without the Tarnwick program";
}

#endif

#if defined(TARNWICK_PATH)

// Tarnwick answers its command line as every tool does, with no display: --help on standard
// output, a mistyped option or a bad port refused in one line that names it.
TEST(TarnwickProgram, AnswersHelpAndRefusesABadArgumentWithoutADisplay)
{
    TempDir root;
    const CommandLineCase cases[] = {
        {"--help", 0, "--base-port"},
        {"-h", 0, "--params"},
        {"--bogus", 2, "--bogus"},
        {"--base-port", 2, "--base-port"},
        {"--base-port 70000", 2, "70000"},
        {"scan.cfg", 2, "scan.cfg"},
    };
    ExpectCommandLineAnswers(TARNWICK_PATH, cases, root.Path());
}

#endif

}  // namespace

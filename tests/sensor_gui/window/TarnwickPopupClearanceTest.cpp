// No popup of Tarnwick covers EMERGENCY STOP or the laser indicator, and the stop takes one click
// or one key whatever popup is open. The program itself on an X display of its own (an open
// popup grabs its whole X server) at 1,280 x 1,024 and at 1,024 x 768, against the real EC-QX
// through the recording relay. The controls come from the widget map the program writes: the
// context menu of every entry, every drop-down list and every menu of the main window and of
// Factory Manual Mode is opened as the operator opens it, and none may overlap the stop's or
// the indicator's place. Then, with a context menu open beside the stop, one click on the stop's
// middle or on its left quarter, and F12 from an open menu (at once, or after Escape has handed
// the keys to the menu bar), reaches the sensor as the pan-tilt emergency stop (18).
#include <gtest/gtest.h>

#include <QSize>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "tests/guikit/WholeOnScreen.h"
#include "utils/NumberText.h"
#include "tests/sensor_gui/window/TarnwickProgramDriver.h"  // last: it brings Xlib's macros

namespace {

#if defined(KVD_HAVE_XTEST) && defined(TARNWICK_PATH)

using namespace tarnwicktest;
using Clock = std::chrono::steady_clock;

struct Screen {
    int width = 0, height = 0;
    std::string Name() const { return std::to_string(width) + "x" + std::to_string(height); }
};
const Screen kScreens[] = {{1280, 1024}, {1024, 768}};

const std::string kMainTitle = "Korvalunith";
// EMERGENCY STOP's face before it is pressed.
constexpr unsigned long kStopRed = 0xC80000;
const std::string kManualTitle = "Factory Manual Mode";
constexpr const char* kFactoryPassword = "f4";

// Pixels between two areas that do not overlap (0 when they touch or overlap).
int Gap(const Area& a, const Area& b)
{
    const int dx = std::max({0, a.x - (b.x + b.width), b.x - (a.x + a.width)});
    const int dy = std::max({0, a.y - (b.y + b.height), b.y - (a.y + a.height)});
    return dx + dy;
}

// One program run against the suite's EC-QX through the relay, with the helpers that find its
// controls on the screen, open their popups and see the stop arrive at the sensor.
template <class Param>
class ProgramFixture : public OneSensorForTheSuite<Param> {
protected:
    // Whether this process drives the program: on an X server of its own of the screen's size.
    // Else the test runs itself again on one, and takes its verdict.
    bool HereOnItsOwnScreen(const Screen& screen)
    {
        if (!guitest::OnAScreenOfItsOwn()) {
            const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
            guitest::ExpectPassedOnScreen(QSize(screen.width, screen.height),
                                          std::string(info->test_suite_name()) + "." + info->name());
            return false;
        }
        const Area actual = x_.Screen();
        EXPECT_EQ(actual.width, screen.width);
        EXPECT_EQ(actual.height, screen.height);
        return actual.width == screen.width && actual.height == screen.height;
    }

    // Tarnwick certified, its main window up, connected to the sensor, its start-up boxes
    // answered, the stop and the laser indicator in its map.
    void Start(const SimScanSettings& form = {})
    {
        ASSERT_NE(this->controller_, nullptr);
        relay_ = std::make_unique<estoptest::RecordingRelay>(this->controller_->BasePort());
        ASSERT_NE(relay_->BasePort(), 0);
        run_ = std::make_unique<ProgramRun>(x_);
        run_->extraParams.push_back(std::string("TARNWICK_FACTORY_PASSWORD = \"") + kFactoryPassword + "\"");
        ASSERT_NO_FATAL_FAILURE(run_->Start(MakeSimScanConfig(form), relay_->BasePort()));
        main_ = *run_->main;
        ASSERT_TRUE(WaitUntil([&] {
            return run_->DayLog().find("Ethernet connection established with QX Sensor.") != std::string::npos;
        }, 120s, 200ms)) << Dump();
        while (run_->program.AnswerBox()) {
        }
        ASSERT_TRUE(WaitUntil([&] {
            return Find(kMainTitle, "button", "EMERGENCY STOP") && Find(kMainTitle, "indicator", "laser");
        }, 30s)) << Dump();
    }

    std::string Dump() const
    {
        std::string sent = "sent:";
        if (relay_)
            for (const std::string& s : relay_->Seen())
                sent += " " + s;
        return sent + "\n" + (run_ ? run_->Dump() : std::string()) + "\n--- shared controller ---\n" +
               (this->controller_ ? this->controller_->Output() : std::string());
    }

    std::optional<Control> Find(const std::string& title, const std::string& kind, const std::string& name) const
    {
        return FindControl(*run_, title, kind, name);
    }

    // Where `inWindow` (an area of window w) is on the screen.
    Area OnScreen(Window w, const Area& inWindow) const
    {
        const Area at = x_.OnScreen(w);
        return {at.x + inWindow.x, at.y + inWindow.y, inWindow.width, inWindow.height};
    }
    Area Stop() const { return OnScreen(main_, Find(kMainTitle, "button", "EMERGENCY STOP")->at); }
    Area Laser() const { return OnScreen(main_, Find(kMainTitle, "indicator", "laser")->at); }

    std::vector<Window> AllWindows() const
    {
        return x_.Windows(run_->tarnwick.Pid(), [](const std::string&) { return true; });
    }

    struct Point {
        int x = 0, y = 0;
    };
    // The middle of what the window shows of control c.
    static Point Middle(const Control& c) { return {c.seen.x + c.seen.width / 2, c.seen.y + c.seen.height / 2}; }
    // The point of what window w shows of control c nearest to `target` (screen coordinates), a
    // few pixels inside: where the operator's right-click puts a context menu (it opens at the
    // pointer) as far over towards the target as it can go.
    Point Nearest(Window w, const Control& c, Point target) const
    {
        const Area at = x_.OnScreen(w);
        constexpr int kInside = 3;
        const int x = std::clamp(target.x - at.x, c.seen.x + kInside, c.seen.x + c.seen.width - 1 - kInside);
        const int y = std::clamp(target.y - at.y, c.seen.y + kInside, c.seen.y + c.seen.height - 1 - kInside);
        return {x, y};
    }
    Point StopMiddle() const
    {
        const Area stop = Stop();
        return {stop.x + stop.width / 2, stop.y + stop.height / 2};
    }

    // Opens what a click at `p` of window w opens (button 3: a context menu): the windows of the
    // program that came with it, the largest first; none when nothing opened.
    std::vector<Window> Open(Window w, Point p, unsigned button)
    {
        const std::vector<Window> before = AllWindows();
        std::vector<Window> opened;
        auto came = [&] {
            opened.clear();
            for (Window n : AllWindows())
                if (std::find(before.begin(), before.end(), n) == before.end())
                    opened.push_back(n);
            return !opened.empty();
        };
        // Clicked a second time only when nothing came of the first for a long while.
        for (int attempt = 0; attempt < 2 && opened.empty(); ++attempt) {
            x_.Click(w, p.x, p.y, button);
            WaitUntil(came, 15s);
        }
        std::sort(opened.begin(), opened.end(), [&](Window a, Window b) {
            const Area pa = x_.OnScreen(a), pb = x_.OnScreen(b);
            return pa.width * pa.height > pb.width * pb.height;
        });
        return opened;
    }

    // Escape closes the open popup (it holds the keyboard).
    bool Close(Window popup)
    {
        auto gone = [&] {
            const std::vector<Window> now = AllWindows();
            return std::find(now.begin(), now.end(), popup) == now.end();
        };
        for (int attempt = 0; attempt < 3 && !gone(); ++attempt) {
            x_.KeyAsIs(XK_Escape);
            WaitUntil(gone, 5s);
        }
        return gone();
    }

    // Factory Manual Mode opened as the operator opens it, placed and drawn.
    std::optional<Window> OpenManualMode()
    {
        std::optional<Window> manual = OpenFactoryManualMode(*run_, kFactoryPassword);
        const bool open = manual.has_value() &&
                          WaitUntil([&] { return !x_.OnScreen(*manual).Overlaps(Stop()); }, 30s) &&
                          WaitUntil([&] { return Find(kManualTitle, "button", "Temperature Test").has_value(); }, 30s);
        EXPECT_TRUE(open) << "Factory Manual Mode did not open clear of the stop\n" << Dump();
        return open ? manual : std::nullopt;
    }

    // Waits for the pan-tilt emergency stop (18) at the sensor among what came after `mark`,
    // and prints how long after `from` it was there. False when it did not come (the program,
    // left running, ends with the fixture).
    bool ExpectStopAtTheSensor(std::size_t mark, Clock::time_point from, const std::string& how)
    {
        auto arrived = [&] {
            const std::vector<std::string> seen = relay_->Seen();
            return std::find(seen.begin() + static_cast<long>(std::min(mark, seen.size())), seen.end(), "18") !=
                   seen.end();
        };
        const bool reached = WaitUntil(arrived, 15s, 5ms);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count();
        if (reached) {
            std::cout << "[ FIGURE   ] " << how << ": the pan-tilt emergency stop (18) reached the sensor " << ms
                      << " ms later\n";
            this->RecordProperty("stop_at_the_sensor_ms", static_cast<int>(ms));
        }
        EXPECT_TRUE(reached) << how << " did not stop the sensor\n" << Dump();
        return reached;
    }

    // The stop's message answered: the program ends.
    void ExpectTheProgramEnds()
    {
        std::optional<int> exit;
        EXPECT_TRUE(WaitUntil([&] {
            if (const std::optional<Window> box = run_->program.WindowNamed(kBoxCaption))
                x_.Key(*box, XK_Return);
            return (exit = run_->tarnwick.WaitForExit(2s)).has_value();
        }, 120s)) << "the program did not end\n" << Dump();
    }

    void Screenshot(const std::string& name) const
    {
        x_.Grab(DefaultRootWindow(x_.Get())).save(guitest::ScreenshotPath(name.c_str()));
    }

    XSession x_;
    std::unique_ptr<estoptest::RecordingRelay> relay_;
    std::unique_ptr<ProgramRun> run_;
    Window main_ = 0;
};

// Every popup of one window: the context menu of each entry, each drop-down list, each menu of
// its menu bar, opened from where the window shows the control, and checked against the stop
// and the laser indicator. The one that opened nearest the stop is photographed.
class TarnwickPopupClearance : public ProgramFixture<Screen> {
protected:
    void ExpectEveryPopupClear(Window w, const std::string& title, const std::string& shot)
    {
        const Area stop = Stop(), laser = Laser();
        SCOPED_TRACE(title + ": the stop at " + stop.Text() + ", the laser indicator at " + laser.Text());
        std::vector<Control> controls, outOfView;
        for (const Control& c : ReadWidgetMap(run_->widgetMap))
            if (c.window.starts_with(title) && (c.kind == "entry" || c.kind == "list" || c.kind == "menu"))
                (c.seen.Empty() ? outOfView : controls).push_back(c);
        for (const Control& c : outOfView)
            std::cout << "[ NOTE     ] " << title << ": " << c.kind << " " << c.name << " scrolled out of view\n";
        EXPECT_GE(controls.size(), 5u) << Dump();
        int opened = 0, nearest = -1;
        for (const Control& listed : controls) {
            // The window's first status can disable an entry after the list was read (the pan and
            // tilt entries while the pan-tilt is unpowered): a disabled control opens nothing and
            // leaves the map, so each is taken as the map shows it now.
            const std::optional<Control> now = Find(title, listed.kind, listed.name);
            if (!now || now->seen.Empty()) {
                std::cout << "[ NOTE     ] " << title << ": " << listed.kind << " " << listed.name
                          << " disabled or hidden since the list was read\n";
                continue;
            }
            const Control& c = *now;
            const std::string what = c.kind + " \"" + c.name + "\" at " + c.at.Text();
            // An entry's context menu right-clicked at its end nearest the stop; a list or a
            // menu opens where it opens wherever its box or title is clicked.
            const bool entry = c.kind == "entry";
            const std::vector<Window> popups = Open(w, entry ? Nearest(w, c, StopMiddle()) : Middle(c), entry ? 3 : 1);
            if (popups.empty() && !Find(title, c.kind, c.name)) {
                std::cout << "[ NOTE     ] " << title << ": the " << what << " was disabled as it was clicked\n";
                continue;
            }
            EXPECT_FALSE(popups.empty()) << "nothing opened from the " << what << "\n" << Dump();
            if (popups.empty())
                continue;
            ++opened;
            for (Window p : popups) {
                const Area at = x_.OnScreen(p);
                EXPECT_FALSE(at.Overlaps(stop)) << "the popup of the " << what << " at " << at.Text() << " covers the stop";
                EXPECT_FALSE(at.Overlaps(laser))
                    << "the popup of the " << what << " at " << at.Text() << " covers the laser indicator";
            }
            const int gap = Gap(x_.OnScreen(popups.front()), stop);
            if (nearest < 0 || gap < nearest) {
                nearest = gap;
                Screenshot(shot);
            }
            EXPECT_TRUE(Close(popups.front())) << "the popup of the " << what << " did not close\n" << Dump();
        }
        std::cout << "[ FIGURE   ] " << title << ": " << opened << " popups opened; the nearest " << nearest
                  << " px from the stop\n";
    }
};

TEST_P(TarnwickPopupClearance, NoContextMenuListOrMenuCoversTheStopOrTheLaserIndicator)
{
    const Screen screen = GetParam();
    if (const std::string why = NoUsableDisplay(x_); !why.empty())
        GTEST_SKIP() << why;
    if (!HereOnItsOwnScreen(screen))
        return;
    ASSERT_NO_FATAL_FAILURE(Start());
    ExpectEveryPopupClear(main_, kMainTitle, "tarnwick_popup_clear_main_" + screen.Name() + ".png");
    const std::optional<Window> manual = OpenManualMode();
    ASSERT_TRUE(manual.has_value());
    ExpectEveryPopupClear(*manual, kManualTitle, "tarnwick_popup_clear_manual_mode_" + screen.Name() + ".png");

    // The program ends by its stop.
    const std::size_t mark = relay_->Seen().size();
    const Area stop = Stop();
    const Area window = x_.OnScreen(main_);
    const Clock::time_point pressed = Clock::now();
    x_.Click(main_, stop.x - window.x + stop.width / 2, stop.y - window.y + stop.height / 2);
    if (ExpectStopAtTheSensor(mark, pressed, "a click on the stop"))
        ExpectTheProgramEnds();
}

INSTANTIATE_TEST_SUITE_P(Screens, TarnwickPopupClearance, ::testing::ValuesIn(kScreens),
                         [](const ::testing::TestParamInfo<Screen>& info) { return info.param.Name(); });

// The context menus the stop's click was lost under: Swath Height "Num Pts" of the main window
// (also during a scan, the laser on), Number Segments of Factory Manual Mode (whose "Step down"
// took the click).
enum class Under { MainNumPts, MainNumPtsDuringAScan, ManualSegments };
// Where on the stop the operator's click lands.
enum class Spot { Middle, LeftQuarter };

std::string CaseName(Under under, Spot spot, const Screen& screen)
{
    const char* names[] = {"MainNumPts", "MainNumPtsDuringAScan", "ManualSegments"};
    return std::string(names[static_cast<int>(under)]) + "_" +
           (spot == Spot::Middle ? "Middle" : "LeftQuarter") + "_" + screen.Name();
}

class TarnwickStopThroughAMenu : public ProgramFixture<std::tuple<Under, Spot, Screen>> {};

TEST_P(TarnwickStopThroughAMenu, OneClickOnTheStopStopsWithAContextMenuOpen)
{
    const auto [under, spot, screen] = GetParam();
    if (const std::string why = NoUsableDisplay(x_); !why.empty())
        GTEST_SKIP() << why;
    if (!HereOnItsOwnScreen(screen))
        return;
    ASSERT_NO_FATAL_FAILURE(Start());
    Window window = main_;
    std::string title = kMainTitle, entry = "heightPoints";
    if (under == Under::MainNumPtsDuringAScan) {
        // Scan pressed until the sensor runs it (the button shows what the sensor does); a
        // question of the start (the pan-tilt not homed) is answered Yes.
        ASSERT_TRUE(WaitUntil([&] {
            if (Find(kMainTitle, "button", "Running"))
                return true;
            while (run_->program.AnswerBox()) {
            }
            if (const std::optional<Control> scan = Find(kMainTitle, "button", "Scan"))
                x_.Click(main_, scan->at.x + scan->at.width / 2, scan->at.y + scan->at.height / 2);
            return WaitUntil([&] {
                while (run_->program.AnswerBox()) {
                }
                return Find(kMainTitle, "button", "Running").has_value();
            }, 10s);
        }, 120s)) << "the scan did not start\n" << Dump();
    }
    if (under == Under::ManualSegments) {
        const std::optional<Window> manual = OpenManualMode();
        ASSERT_TRUE(manual.has_value());
        window = *manual;
        title = kManualTitle;
        entry = "segments";
    }
    const std::optional<Control> c = Find(title, "entry", entry);
    ASSERT_TRUE(c.has_value()) << Dump();
    ASSERT_FALSE(c->seen.Empty()) << entry << " is scrolled out of view";
    // Where the click on the stop goes (screen coordinates); the menu right-clicked at the end of
    // the entry nearest it, so that left where it opens it would lie over that place.
    const Area stop = Stop();
    const Point target{stop.x + (spot == Spot::Middle ? stop.width / 2 : stop.width / 4), stop.y + stop.height / 2};
    const std::vector<Window> menu = Open(window, Nearest(window, *c, target), 3);
    ASSERT_FALSE(menu.empty()) << "no context menu\n" << Dump();
    Screenshot("tarnwick_stop_through_menu_" + CaseName(under, spot, screen) + ".png");

    // One click, the menu still open, as the hand goes: nothing raised, the keyboard left with
    // the menu.
    const Area at = x_.OnScreen(main_);
    const std::size_t mark = relay_->Seen().size();
    const Clock::time_point pressed = Clock::now();
    x_.ClickAsIs(main_, target.x - at.x, target.y - at.y);
    const std::string how = "one click on the stop's " + std::string(spot == Spot::Middle ? "middle" : "left quarter") +
                            " with the " + entry + " context menu open";
    const bool stopped = ExpectStopAtTheSensor(mark, pressed, how);
    if (stopped)
        ExpectTheProgramEnds();
}

INSTANTIATE_TEST_SUITE_P(Menus, TarnwickStopThroughAMenu,
                         ::testing::Combine(::testing::Values(Under::MainNumPts, Under::MainNumPtsDuringAScan,
                                                              Under::ManualSegments),
                                            ::testing::Values(Spot::Middle, Spot::LeftQuarter),
                                            ::testing::ValuesIn(kScreens)),
                         [](const auto& info) {
                             return CaseName(std::get<0>(info.param), std::get<1>(info.param), std::get<2>(info.param));
                         });

// How the operator's F12 comes to an open menu: at once, or after Escape has closed the menu and
// left the menu bar with the keys; from the CFG menu of the menu bar or from an entry's context
// menu beside the stop.
enum class Way { CfgMenu, CfgMenuThenEscape, ContextMenu };

std::string WayName(Way way)
{
    switch (way) {
    case Way::CfgMenu: return "CfgMenu";
    case Way::CfgMenuThenEscape: return "CfgMenuThenEscape";
    case Way::ContextMenu: return "ContextMenu";
    }
    return "unknown";
}

class TarnwickStopKey : public ProgramFixture<std::tuple<Way, Screen>> {};

TEST_P(TarnwickStopKey, F12FromAnOpenMenuStops)
{
    const auto [way, screen] = GetParam();
    if (const std::string why = NoUsableDisplay(x_); !why.empty())
        GTEST_SKIP() << why;
    if (!HereOnItsOwnScreen(screen))
        return;
    ASSERT_NO_FATAL_FAILURE(Start());
    const std::optional<Control> opener =
        way == Way::ContextMenu ? Find(kMainTitle, "entry", "heightPoints") : Find(kMainTitle, "menu", "CFG");
    ASSERT_TRUE(opener.has_value()) << Dump();
    const std::vector<Window> menu = way == Way::ContextMenu ? Open(main_, Nearest(main_, *opener, StopMiddle()), 3)
                                                             : Open(main_, Middle(*opener), 1);
    ASSERT_FALSE(menu.empty()) << "no menu opened\n" << Dump();
    if (way == Way::CfgMenuThenEscape) {
        ASSERT_TRUE(Close(menu.front()));
    }
    Screenshot("tarnwick_stop_key_" + WayName(way) + "_" + screen.Name() + ".png");

    const std::size_t mark = relay_->Seen().size();
    const Clock::time_point pressed = Clock::now();
    ASSERT_TRUE(x_.KeyAsIs(XK_F12));
    if (ExpectStopAtTheSensor(mark, pressed, "F12 (" + WayName(way) + ")"))
        ExpectTheProgramEnds();
}

INSTANTIATE_TEST_SUITE_P(Keys, TarnwickStopKey,
                         ::testing::Combine(::testing::Values(Way::CfgMenu, Way::CfgMenuThenEscape, Way::ContextMenu),
                                            ::testing::ValuesIn(kScreens)),
                         [](const auto& info) {
                             return WayName(std::get<0>(info.param)) + "_" + std::get<1>(info.param).Name();
                         });

// Escape closes the CFG menu opened from the menu bar, and the keys go back to the entry that had
// them: Space then opens nothing (the menu bar kept the keys, and Space opened the menu again),
// and a digit typed after it reaches the entry.
class TarnwickMenuKeys : public ProgramFixture<Screen> {};

TEST_P(TarnwickMenuKeys, EscapeThenSpaceDoesNotOpenTheMenuAgain)
{
    const Screen screen = GetParam();
    if (const std::string why = NoUsableDisplay(x_); !why.empty())
        GTEST_SKIP() << why;
    if (!HereOnItsOwnScreen(screen))
        return;
    ASSERT_NO_FATAL_FAILURE(Start());
    const std::optional<Control> entry = Find(kMainTitle, "entry", "heightPoints");
    const std::optional<Control> cfg = Find(kMainTitle, "menu", "CFG");
    ASSERT_TRUE(entry && cfg) << Dump();
    x_.Click(main_, Middle(*entry).x, Middle(*entry).y);
    std::optional<std::size_t> typed;
    ASSERT_TRUE(WaitUntil([&] { return (typed = ShownLength(*run_, kMainTitle, "heightPoints")).has_value(); }, 30s));
    const std::vector<Window> menu = Open(main_, Middle(*cfg), 1);
    ASSERT_FALSE(menu.empty()) << "no menu opened\n" << Dump();
    ASSERT_TRUE(Close(menu.front()));
    const std::vector<Window> before = AllWindows();
    ASSERT_TRUE(x_.KeyAsIs(XK_space));
    ASSERT_TRUE(x_.KeyAsIs(XK_9));
    const bool reached = WaitUntil([&] { return ShownLength(*run_, kMainTitle, "heightPoints") == *typed + 1; }, 30s);
    Screenshot("tarnwick_menu_escape_space_" + screen.Name() + ".png");
    EXPECT_EQ(AllWindows().size(), before.size()) << "a key after Escape opened a window (the menu again)";
    EXPECT_TRUE(reached) << "the keys did not go back to the entry after Escape\n" << Dump();
    // Whatever is open closes; the program ends by its stop.
    for (Window w : AllWindows())
        if (std::find(before.begin(), before.end(), w) == before.end())
            Close(w);
    const std::size_t mark = relay_->Seen().size();
    ASSERT_TRUE(x_.KeyAsIs(XK_F12));
    if (ExpectStopAtTheSensor(mark, Clock::now(), "F12"))
        ExpectTheProgramEnds();
}

INSTANTIATE_TEST_SUITE_P(Keys, TarnwickMenuKeys, ::testing::Values(kScreens[0]),
                         [](const auto& info) { return info.param.Name(); });

// The stop's key is written where the operator looks for the stop: on the window beside it (on
// view, next to it, in its column) and in the tool tip shown over it, and in the program's help;
// the key so named, pressed, stops.
class TarnwickStopKeyNamed : public ProgramFixture<Screen> {};

TEST_P(TarnwickStopKeyNamed, F12IsWrittenBesideTheStopInItsToolTipAndInTheHelp)
{
    const Screen screen = GetParam();
    if (const std::string why = NoUsableDisplay(x_); !why.empty())
        GTEST_SKIP() << why;
    if (!HereOnItsOwnScreen(screen))
        return;
    {
        std::string help;
        if (FILE* p = popen("'" TARNWICK_PATH "' --help 2>&1", "r")) {
            char buffer[4096];
            for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;)
                help.append(buffer, n);
            pclose(p);
        }
        EXPECT_NE(help.find("F12 presses EMERGENCY STOP"), std::string::npos) << help;
    }
    ASSERT_NO_FATAL_FAILURE(Start());
    // The map that holds the stop holds the window's texts with it. Both from one map: the
    // window lays itself out again when its start-up sets the captions' fonts, and a caption of
    // one layout beside the stop of the next is a few pixels off where neither layout puts it.
    std::optional<Control> caption, stopButton;
    for (const Control& c : ReadWidgetMap(run_->widgetMap)) {
        if (!c.window.starts_with(kMainTitle))
            continue;
        if (c.kind == "label" && c.name.find("F12") != std::string::npos)
            caption = c;
        if (c.kind == "button" && c.name == "EMERGENCY STOP")
            stopButton = c;
    }
    ASSERT_TRUE(caption.has_value()) << "F12 is written nowhere on the main window\n" << Dump();
    ASSERT_TRUE(stopButton.has_value()) << "the stop is not in the map that holds its caption\n" << Dump();
    EXPECT_NE(caption->name.find("EMERGENCY STOP"), std::string::npos) << caption->name;
    const Area stop = OnScreen(main_, stopButton->at);
    const Area at = OnScreen(main_, caption->at);
    EXPECT_FALSE(caption->seen.Empty()) << "the caption is scrolled out of view";
    EXPECT_TRUE(x_.Screen().Holds(at)) << "the caption at " << at.Text() << " is not whole on the screen";
    // Beside it: in its column, a few pixels off.
    EXPECT_LE(Gap(at, stop), 8) << "the caption at " << at.Text() << ", the stop at " << stop.Text();
    EXPECT_TRUE(at.x < stop.x + stop.width && stop.x < at.x + at.width)
        << "the caption at " << at.Text() << " is not in the stop's column at " << stop.Text();

    // The pointer rests on the stop: its tool tip.
    std::optional<Control> tip;
    const Area window = x_.OnScreen(main_);
    const int sx = stop.x - window.x + stop.width / 2, sy = stop.y - window.y + stop.height / 2;
    ASSERT_TRUE(WaitUntil([&] {
        x_.Hover(main_, sx - 4, sy);
        x_.Hover(main_, sx, sy);
        return WaitUntil([&] {
            for (const Control& c : ReadWidgetMap(run_->widgetMap))
                if (c.kind == "tool tip")
                    tip = c;
            return tip.has_value();
        }, 5s);
    }, 60s)) << "no tool tip over the stop\n" << Dump();
    EXPECT_NE(tip->name.find("F12"), std::string::npos) << "the stop's tool tip: " << tip->name;
    Screenshot("tarnwick_stop_key_named_" + screen.Name() + ".png");

    // The key so named, pressed as the operator reads it, stops.
    const std::size_t mark = relay_->Seen().size();
    const Clock::time_point pressed = Clock::now();
    ASSERT_TRUE(x_.KeyAsIs(XK_F12));
    if (ExpectStopAtTheSensor(mark, pressed, "F12 as the caption names it"))
        ExpectTheProgramEnds();
}

INSTANTIATE_TEST_SUITE_P(Screens, TarnwickStopKeyNamed, ::testing::ValuesIn(kScreens),
                         [](const ::testing::TestParamInfo<Screen>& info) { return info.param.Name(); });

// A context menu open beside the stop while the main window moves under it, as a window manager
// moves or resizes a window with a menu open: the stop comes to lie where the menu is. The menu
// must move clear of the stop or close, and one click on the stop's middle stops.
enum class Shift { Moved, Resized };

std::string ShiftName(Shift shift)
{
    return shift == Shift::Moved ? "Moved" : "Resized";
}

class TarnwickMenuWhileTheWindowMoves : public ProgramFixture<std::tuple<Shift, Screen>> {};

TEST_P(TarnwickMenuWhileTheWindowMoves, TheMenuLeavesTheStopAndOneClickOnItStops)
{
    const auto [shift, screen] = GetParam();
    if (const std::string why = NoUsableDisplay(x_); !why.empty())
        GTEST_SKIP() << why;
    if (!HereOnItsOwnScreen(screen))
        return;
    ASSERT_NO_FATAL_FAILURE(Start());
    const std::optional<Control> numPts = Find(kMainTitle, "entry", "heightPoints");
    ASSERT_TRUE(numPts.has_value()) << Dump();
    ASSERT_FALSE(numPts->seen.Empty()) << "Num Pts is scrolled out of view";
    const std::vector<Window> menu = Open(main_, Nearest(main_, *numPts, StopMiddle()), 3);
    ASSERT_FALSE(menu.empty()) << "no context menu\n" << Dump();
    const Area before = x_.OnScreen(menu.front());
    const Area stopBefore = Stop();
    ASSERT_FALSE(before.Overlaps(stopBefore));

    // The window goes so that the stop's middle comes to the menu's middle: moved whole, or its
    // right edge drawn in and its top moved (the stop stays beside the right edge).
    const int dx = before.x + before.width / 2 - (stopBefore.x + stopBefore.width / 2);
    const int dy = before.y + before.height / 2 - (stopBefore.y + stopBefore.height / 2);
    const Area window = x_.OnScreen(main_);
    // The shift, the window at `height` (its own when resized): where the window then is.
    auto shiftTo = [&](int height) {
        if (shift == Shift::Moved)
            XMoveWindow(x_.Get(), main_, window.x + dx, window.y + dy);
        else
            XMoveResizeWindow(x_.Get(), main_, window.x, window.y + dy, static_cast<unsigned>(window.width + dx),
                              static_cast<unsigned>(height));
        XSync(x_.Get(), False);
        return x_.OnScreen(main_);
    };
    Area shifted = shiftTo(window.height);
    // The program grows its window when its start-up's last texts are laid out, which on a
    // loaded machine can come after the menu opened. A growth made as the window is shifted
    // carries the place the program knew before and puts the window back there, as any
    // program's resize of that moment undoes a window manager's move; the operator then moves
    // it again, and so does the test, once for each size the program gives the window.
    int shiftsAgain = 0;
    auto stopThere = [&] {
        if (const Area now = x_.OnScreen(main_); now.width != shifted.width || now.height != shifted.height) {
            shifted = shiftTo(now.height);
            ++shiftsAgain;
        }
        const Area stop = Stop();
        return std::abs(stop.x + stop.width / 2 - (before.x + before.width / 2)) <= stop.width / 4 &&
               std::abs(stop.y + stop.height / 2 - (before.y + before.height / 2)) <= stop.height;
    };
    ASSERT_TRUE(WaitUntil(stopThere, 30s)) << "the stop did not come to where the menu was: the stop at "
                                           << Stop().Text() << ", the menu at " << before.Text() << ", the window at "
                                           << x_.OnScreen(main_).Text() << " (shifted from " << window.Text()
                                           << ", shifted again " << shiftsAgain << " times as the program resized it)\n"
                                           << Dump();
    auto menuClear = [&] {
        const std::vector<Window> now = AllWindows();
        if (std::find(now.begin(), now.end(), menu.front()) == now.end())
            return true;
        const Area at = x_.OnScreen(menu.front());
        return !at.Overlaps(Stop()) && !at.Overlaps(Laser());
    };
    // Clear, and the stop's red face on the screen where the stop is.
    auto stopOnView = [&] {
        const Area stop = Stop();
        const QImage screenNow = x_.Grab(DefaultRootWindow(x_.Get()));
        return MostlyColour(screenNow, {stop.x + stop.width / 4, stop.y + stop.height / 4, stop.width / 2, stop.height / 2},
                            kStopRed);
    };
    const bool clear = WaitUntil([&] { return menuClear() && stopOnView(); }, 10s);
    Screenshot("tarnwick_menu_while_window_" + ShiftName(shift) + "_" + screen.Name() + ".png");
    EXPECT_TRUE(clear) << "the menu at " << x_.OnScreen(menu.front()).Text() << " covers the stop at "
                       << Stop().Text() << " or the laser indicator at " << Laser().Text()
                       << (stopOnView() ? "" : "; the stop's face is not on view");

    // One click on the stop's middle, as the hand goes.
    const Area stop = Stop();
    const Area now = x_.OnScreen(main_);
    const std::size_t mark = relay_->Seen().size();
    const Clock::time_point pressed = Clock::now();
    x_.ClickAsIs(main_, stop.x - now.x + stop.width / 2, stop.y - now.y + stop.height / 2);
    if (ExpectStopAtTheSensor(mark, pressed, "one click on the stop's middle after the window " + ShiftName(shift)))
        ExpectTheProgramEnds();
}

INSTANTIATE_TEST_SUITE_P(Shifts, TarnwickMenuWhileTheWindowMoves,
                         ::testing::Combine(::testing::Values(Shift::Moved, Shift::Resized),
                                            ::testing::ValuesIn(kScreens)),
                         [](const auto& info) {
                             return ShiftName(std::get<0>(info.param)) + "_" + std::get<1>(info.param).Name();
                         });

// The figure beside a setting is the figure of the value the setting shows. Swath Height "Num
// Pts" keeps to even counts within 75 to 1450: the Fast Scan limit sets it (1450 points a line
// allow 84 lines), Page Down takes it down past its lower limit, and "Step down" of its context
// menu at 76 asks for 75; after each, both resolution readouts are read against the entries.
class TarnwickFiguresBesideTheSettings : public ProgramFixture<Screen> {
protected:
    // What the entry `name` of the main window shows, read as a number (locale-free).
    std::optional<double> Shown(const std::vector<Control>& map, const std::string& name) const
    {
        for (const Control& c : map)
            if (c.window.starts_with(kMainTitle) && c.kind == "value" && c.name.starts_with(name + " ")) {
                const std::string text = c.name.substr(name.size() + 1);
                double value = 0;
                const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
                if (error == std::errc())
                    return value;
            }
        return std::nullopt;
    }
    // The readout below the entry `name`, in its column.
    std::optional<std::string> Readout(const std::vector<Control>& map, const std::string& name) const
    {
        std::optional<Control> entry;
        for (const Control& c : map)
            if (c.window.starts_with(kMainTitle) && c.kind == "entry" && c.name == name)
                entry = c;
        if (!entry)
            return std::nullopt;
        std::optional<Control> best;
        for (const Control& c : map)
            if (c.window.starts_with(kMainTitle) && c.kind == "label" && c.name.ends_with(" mm") &&
                c.at.y >= entry->at.y + entry->at.height && c.at.x < entry->at.x + entry->at.width &&
                entry->at.x < c.at.x + c.at.width && (!best || c.at.y < best->at.y))
                best = c;
        if (!best)
            return std::nullopt;
        return best->name;
    }
    // The resolution of a swath from `start` to `stop` degrees over `points` at `range` metres:
    // the swath's width at that range over the points, in single precision, in millimetres.
    static std::string Figure(double start, double stop, double range, double points)
    {
        const float width = static_cast<float>(std::tan(std::fabs(start - stop) * M_PI / 180.0) * range);
        const float each = static_cast<float>(width / points);
        return numtext::Fixed(double(each) * 1000.0, 1) + " mm";
    }

    struct Seen {
        double points = 0;
        std::string shown, expected;
    };
    // The swath's points, and its readout as shown and as the shown entries give it.
    std::optional<Seen> Swath(const std::string& side) const
    {
        const std::vector<Control> map = ReadWidgetMap(run_->widgetMap);
        const auto start = Shown(map, side + "Start"), stop = Shown(map, side + "Stop"),
                   points = Shown(map, side + "Points"), range = Shown(map, "targetRange");
        const auto readout = Readout(map, side + "Points");
        if (!start || !stop || !points || !range || !readout || *points <= 0)
            return std::nullopt;
        return Seen{*points, *readout, Figure(*start, *stop, *range, *points)};
    }

    // Both readouts are the figures of what the entries show, once the window has settled on
    // the height `until` accepts; the height's count is even.
    void ExpectFiguresOfTheValues(const std::string& after, const std::function<bool(double)>& until)
    {
        SCOPED_TRACE(after);
        std::optional<Seen> height, width;
        WaitUntil([&] {
            while (run_->program.AnswerBox()) {
            }
            height = Swath("height");
            width = Swath("width");
            return height && width && until(height->points) && height->shown == height->expected &&
                   width->shown == width->expected;
        }, 10s);
        ASSERT_TRUE(height && width) << "the swath entries or readouts are not in the map\n" << Dump();
        std::cout << "[ FIGURE   ] " << after << ": Num Pts " << height->points << ", resolution " << height->shown
                  << "\n";
        EXPECT_TRUE(until(height->points)) << "Num Pts shows " << height->points;
        EXPECT_EQ(height->shown, height->expected) << "beside Num Pts " << height->points;
        EXPECT_EQ(width->shown, width->expected) << "beside Num Pts " << width->points;
        EXPECT_EQ(std::fmod(height->points, 2.0), 0.0) << "the swath's line count is odd: " << height->points;
    }
};

TEST_P(TarnwickFiguresBesideTheSettings, EachResolutionIsTheFigureOfTheValueShown)
{
    const Screen screen = GetParam();
    if (const std::string why = NoUsableDisplay(x_); !why.empty())
        GTEST_SKIP() << why;
    if (!HereOnItsOwnScreen(screen))
        return;
    SimScanSettings form;
    form.points = 1450;
    form.lines = 200;
    ASSERT_NO_FATAL_FAILURE(Start(form));
    ASSERT_NO_FATAL_FAILURE(ExpectFiguresOfTheValues("start", [](double n) { return n == 200; }));

    // Fast Scan: its warning says the limit, and Num Pts takes it.
    const std::optional<Control> fast = Find(kMainTitle, "button", "Fast Scan");
    ASSERT_TRUE(fast.has_value()) << Dump();
    x_.Click(main_, fast->at.x + fast->at.width / 2, fast->at.y + fast->at.height / 2);
    ASSERT_NO_FATAL_FAILURE(ExpectFiguresOfTheValues("Fast Scan", [](double n) { return n != 200; }));

    // Page Down on Num Pts until it is at its lower end.
    const std::optional<Control> numPts = Find(kMainTitle, "entry", "heightPoints");
    ASSERT_TRUE(numPts.has_value()) << Dump();
    ASSERT_FALSE(numPts->seen.Empty()) << "Num Pts is scrolled out of view";
    const Point middle = Middle(*numPts);
    for (int press = 0; press < 2; ++press) {
        const double before = Swath("height") ? Swath("height")->points : 0;
        x_.Click(main_, middle.x, middle.y);
        x_.Key(main_, XK_Page_Down);
        ASSERT_NO_FATAL_FAILURE(
            ExpectFiguresOfTheValues("Page Down", [before](double n) { return n < before || n <= 76; }));
    }

    // "Step down" of its context menu (its key d) at the lower end.
    ASSERT_TRUE(WaitUntil([&] {
        const std::vector<Window> menu = Open(main_, middle, 3);
        if (menu.empty())
            return false;
        Screenshot("tarnwick_num_pts_step_down_" + screen.Name() + ".png");
        x_.KeyAsIs(XK_d);
        return WaitUntil([&] {
            const std::vector<Window> now = AllWindows();
            return std::find(now.begin(), now.end(), menu.front()) == now.end();
        }, 10s);
    }, 60s)) << "no \"Step down\" taken from the context menu\n" << Dump();
    ASSERT_NO_FATAL_FAILURE(ExpectFiguresOfTheValues("Step down", [](double n) { return n <= 76; }));
    Screenshot("tarnwick_num_pts_at_its_limit_" + screen.Name() + ".png");
}

INSTANTIATE_TEST_SUITE_P(Screens, TarnwickFiguresBesideTheSettings, ::testing::Values(kScreens[0]),
                         [](const ::testing::TestParamInfo<Screen>& info) { return info.param.Name(); });

#endif

}  // namespace

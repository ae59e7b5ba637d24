#pragma once
// Driving the Tarnwick program from outside, as an operator drives it, for the tests that run it
// as a process on an X display against the real EC-QX: the X connection that finds its windows,
// types, clicks and reads pixels (XTest), the program started and certified, the widget map it
// writes of where its controls are, and one EC-QX shared by the cases of a suite.
#if defined(KVD_HAVE_XTEST) && defined(TARNWICK_PATH)

#include <gtest/gtest.h>

#include <QImage>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "devices/LaserPulse.h"
#include "sensor_gui/TopsideParams.h"
#include "tests/sensor_gui/window/RecordingRelay.h"
#include "tests/support/SimScanConfig.h"
#include "tests/guikit/GuiTestSupport.h"
#include "tests/sensor_controller/ControllerProcess.h"
#include "tests/support/BoundedWait.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/SimSensorConfig.h"
#include "tests/support/TempDir.h"

// Last: Xlib's macros (None, Status) would change the names of the headers above.
#include "tests/guikit/XScreen.h"

namespace tarnwicktest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The Scan button's colours when it is off ("Scan") and on ("Running").
constexpr unsigned long kScanGreen = 0x00A000;
constexpr unsigned long kRunningRed = 0xC80000;
// Every message box of the program has this caption.
inline const std::string kBoxCaption = "Brennic GUI";

using Area = xscreen::Area;
// One connection to the X server and what the test does through it.
using XSession = xscreen::Session;

// Where the image holds the colour `rgb`: the bounding box of those pixels.
inline Area FindColour(const QImage& image, unsigned long rgb)
{
    int left = image.width(), top = image.height(), right = -1, bottom = -1;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if ((image.pixel(x, y) & 0xFFFFFFu) == rgb) {
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
    if (right < 0)
        return {};
    return {left, top, right - left + 1, bottom - top + 1};
}

// Whether most of the area shows the colour `rgb` (the button's face, its text aside).
inline bool MostlyColour(const QImage& image, const Area& area, unsigned long rgb)
{
    if (image.isNull() || area.Empty())
        return false;
    long hits = 0, all = 0;
    for (int y = area.y; y < area.y + area.height && y < image.height(); ++y)
        for (int x = area.x; x < area.x + area.width && x < image.width(); ++x) {
            ++all;
            hits += (image.pixel(x, y) & 0xFFFFFFu) == rgb ? 1 : 0;
        }
    return all > 0 && 2 * hits > all;
}

inline std::vector<fs::path> RawFilesIn(const fs::path& folder)
{
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator d(folder, ec), end; !ec && d != end; d.increment(ec))
        if (d->is_regular_file() && d->path().extension() == ".raw")
            files.push_back(d->path());
    return files;
}

// The program under test, with the helpers that find its windows.
class TarnwickUnderTest {
public:
    TarnwickUnderTest(XSession& x, ChildProcess& child) : x_(x), child_(child) {}

    std::optional<Window> WindowNamed(const std::string& name) const
    {
        const auto found = x_.Windows(child_.Pid(), [&](const std::string& n) { return n == name; });
        if (found.empty())
            return std::nullopt;
        return found.front();
    }
    std::optional<Window> MainWindow() const
    {
        // The title holds the product, the GUI's name and its version.
        const auto found = x_.Windows(child_.Pid(), [](const std::string& n) {
            return n.starts_with("Korvalunith") && n.find("Brennic GUI") != std::string::npos;
        });
        if (found.empty())
            return std::nullopt;
        return found.front();
    }

    // Answers an open message box: Yes where it asks (its "Y" key), else its only button (Enter).
    // True when a box was there and it closed.
    bool AnswerBox()
    {
        const std::optional<Window> box = WindowNamed(kBoxCaption);
        if (!box)
            return false;
        x_.Key(*box, XK_y);
        if (WaitUntil([&] { return !WindowNamed(kBoxCaption); }, 3s))
            return true;
        x_.Key(*box, XK_Return);
        return WaitUntil([&] { return !WindowNamed(kBoxCaption); }, 10s);
    }

private:
    XSession& x_;
    ChildProcess& child_;
};

// The X display this test drives, or why there is none to drive (the test is then skipped).
inline std::string NoUsableDisplay(XSession& x)
{
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display)
        return "no DISPLAY: the program's window needs an X server (run the test under xvfb-run)";
    if (!x.Get())
        return std::string("the X display ") + display + " cannot be opened";
    if (!x.HasXTest())
        return std::string("the X server on ") + display + " has no XTest extension to type and click with";
    if (!x.TrueColour())
        return std::string("the X screen on ") + display +
               " has fewer than 24 bits of true colour (xvfb-run -s '-screen 0 1280x1024x24')";
    return {};
}

// The simulated sensor's controller as the demo runs it, and Tarnwick started against it with
// its own files below a KVD_ROOT of the test, certified by typing the password: Start ends with
// the main window on the screen.
struct ProgramRun {
    static constexpr const char* kPassword = "reef42";

    explicit ProgramRun(XSession& session) : x(session) {}

    // `defaultCfg`: the scan form's default.cfg to start with (none: the form's defaults).
    // `sensorPort`: the ports (first of three) of a controller already running; 0: one of its
    // own is started.
    void Start(const std::optional<FullCFG>& defaultCfg, uint16_t sensorPort = 0)
    {
        if (sensorPort == 0) {
            SimSensorConfig sensor;
            ASSERT_TRUE(WriteSimSensorConfig(sensorRoot.Path(), sensor, true));
            ASSERT_TRUE(devices::WriteMatchedFilterPulse(SimSensorConfigFolder(sensorRoot.Path()) / "mf_pulse.bin"));
            controller.SetEnvironment("KVD_TIME_SCALE", "10");
            ASSERT_TRUE(controller.Start());
            sensorPort = controller.BasePort();
        }

        // The parameter file naming the sensor, the archive and the key control password.
        fs::create_directories(cfg);
        {
            std::ofstream out(cfg / "params_tarnwick.cfg", std::ios::binary);
            out << "KVDSENSOR_TCPIP_ADDRESS = \"127.0.0.1\"\n"
                << "RAW_ARCHIVE_PATH = \"" << archive.string() << "\"\n"
                << "TARNWICK_PASSWORD = \"" << kPassword << "\"\n";
            for (const std::string& line : extraParams)
                out << line << "\n";
            ASSERT_TRUE(out.flush());
        }
        if (defaultCfg) {
            FullCFG record = *defaultCfg;
            ASSERT_TRUE(CFGParams_Scan().WriteFile(cfg / "default.cfg", record));
        }
        const fs::path runtime = topside.Path() / "run";
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);

        // What the X stack (the D-Bus connection of the xcb platform) and fontconfig leave at
        // the program's exit is not its own; its own leaks still fail its exit status.
        const fs::path leaks = topside.Path() / "lsan.supp";
        {
            std::ofstream out(leaks, std::ios::binary);
            out << "leak:libdbus-1.so\nleak:libfontconfig.so\nleak:libubsan.so\n";
            ASSERT_TRUE(out.flush());
        }
        tarnwick.SetEnvironment("LSAN_OPTIONS", "suppressions=" + leaks.string());
        tarnwick.SetEnvironment("KVD_ROOT", topside.Path().string());
        // On the X display, whatever platform this test's own widgets use.
        tarnwick.SetEnvironment("QT_QPA_PLATFORM", "xcb");
        // Its one-instance lock in a folder of its own, beside any other Tarnwick of this user.
        tarnwick.SetEnvironment("XDG_RUNTIME_DIR", runtime.string());
        // Where its controls are, for the tests that press them.
        tarnwick.SetEnvironment("TARNWICK_WIDGET_MAP", widgetMap.string());
        tarnwick.SetArguments({"--base-port", std::to_string(sensorPort)});
        ASSERT_TRUE(tarnwick.Start());

        // The certification: the password typed into its field, Enter to accept.
        std::optional<Window> cert;
        ASSERT_TRUE(WaitUntil([&] { return (cert = program.WindowNamed("Laser Safety Certification")).has_value(); }, 60s))
            << Dump();
        ASSERT_TRUE(TypeInto(*cert, "Laser Safety Certification", "password", kPassword)) << Dump();
        ASSERT_TRUE(x.Key(*cert, XK_Return));
        ASSERT_TRUE(WaitUntil([&] { return !program.WindowNamed("Laser Safety Certification"); }, 30s)) << Dump();
        ASSERT_TRUE(WaitUntil([&] { return (main = program.MainWindow()).has_value(); }, 30s)) << Dump();
    }

    // Types lower-case letters and digits into the entry `field` of window w (titled `title`)
    // and sees, by what the entry shows in the widget map, that every key reached it: a window
    // just shown can be given keys before it has taken the keyboard, and those go nowhere. The
    // entry is emptied and the text typed again until it holds as many characters.
    bool TypeInto(Window w, const std::string& title, const std::string& field, const std::string& text);

    std::string DayLog() const { return guitest::ReadDayLog(topside.Path()); }
    std::string Dump() const
    {
        return "--- Tarnwick ---\n" + tarnwick.Output() + "\n--- day log ---\n" + DayLog() + "\n--- controller ---\n" +
               controller.Output();
    }

    XSession& x;
    TempDir sensorRoot;
    ControllerProcess controller{sensorRoot.Path()};
    TempDir topside;
    const fs::path cfg = topside.Path() / "C" / "KVD" / "CFG";
    const fs::path archive = topside.Path() / "archive";
    const fs::path widgetMap = topside.Path() / "widgets.txt";
    std::vector<std::string> extraParams;  // more lines of the parameter file
    ChildProcess tarnwick{TARNWICK_PATH};
    TarnwickUnderTest program{x, tarnwick};
    std::optional<Window> main;
};

// One control of a window of the program, from the widget map it writes for its tests.
struct Control {
    std::string window;  // the window's title
    std::string kind;    // "button", "entry", "list" (a drop-down list's box), "menu", "indicator"
    std::string name;    // its text, else its object name
    Area at;             // in the window
    Area seen;           // the part of it on view (empty: scrolled out of sight)
};

// "x y width height", as the map writes it (locale-free).
inline bool ReadArea(const std::string& text, Area& area)
{
    int* parts[] = {&area.x, &area.y, &area.width, &area.height};
    const char* at = text.data();
    const char* end = text.data() + text.size();
    for (int* part : parts) {
        while (at < end && *at == ' ')
            ++at;
        const auto [next, error] = std::from_chars(at, end, *part);
        if (error != std::errc())
            return false;
        at = next;
    }
    return at == end;
}

inline std::vector<Control> ReadWidgetMap(const fs::path& file)
{
    std::vector<Control> controls;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::size_t from = 0;
        for (std::size_t tab; (tab = line.find('\t', from)) != std::string::npos; from = tab + 1)
            fields.push_back(line.substr(from, tab - from));
        fields.push_back(line.substr(from));
        if (fields.size() != 5)
            continue;
        Control c{fields[0], fields[1], fields[2], {}, {}};
        if (ReadArea(fields[3], c.at) && ReadArea(fields[4], c.seen))
            controls.push_back(c);
    }
    return controls;
}

// The control of the window titled `title` (its title starts so) of `kind` named `name` (either
// left empty: any), from the program's latest widget map.
inline std::optional<Control> FindControl(const ProgramRun& run, const std::string& title, const std::string& kind,
                                          const std::string& name = {})
{
    for (const Control& c : ReadWidgetMap(run.widgetMap))
        if (c.window.starts_with(title) && (kind.empty() || c.kind == kind) && (name.empty() || c.name == name))
            return c;
    return std::nullopt;
}

// The characters entry `field` of the window titled `title` shows (a password field's masks
// count one each), from the latest widget map; none while the entry is not listed.
inline std::optional<std::size_t> ShownLength(const ProgramRun& run, const std::string& title, const std::string& field)
{
    const std::string prefix = field + " ";
    for (const Control& c : ReadWidgetMap(run.widgetMap))
        if (c.window.starts_with(title) && c.kind == "value" && c.name.starts_with(prefix))
            return static_cast<std::size_t>(std::count_if(c.name.begin() + static_cast<long>(prefix.size()), c.name.end(),
                                                          [](char b) { return (static_cast<unsigned char>(b) & 0xC0) != 0x80; }));
    return std::nullopt;
}

inline bool ProgramRun::TypeInto(Window w, const std::string& title, const std::string& field, const std::string& text)
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::optional<std::size_t> shown;
        if (!WaitUntil([&] { return (shown = ShownLength(*this, title, field)).has_value(); }, 60s))
            return false;
        if (*shown != 0) {
            x.Key(w, XK_End);
            for (std::size_t i = 0; i < *shown; ++i)
                x.Key(w, XK_BackSpace);
        }
        if (!x.Type(w, text))
            return false;
        if (WaitUntil([&] { return ShownLength(*this, title, field) == text.size(); }, 10s))
            return true;
    }
    return false;
}

// A click in the middle of control c of window w.
inline void Press(XSession& x, Window w, const Control& c)
{
    x.Click(w, c.at.x + c.at.width / 2, c.at.y + c.at.height / 2);
}

// Factory Manual Mode opened as the operator opens it: Factory is refused until the sensor
// reports itself initialised, so it is pressed (the program's boxes answered) until the password
// is asked; `password` typed and Enter. The window once it is there; none when it did not come
// (the caller says so with the run's Dump()).
inline std::optional<Window> OpenFactoryManualMode(ProgramRun& run, const std::string& password)
{
    std::optional<Window> asked, manual;
    const bool askedInTime = WaitUntil([&] {
        while (run.program.AnswerBox()) {
        }
        if (const std::optional<Control> factory = FindControl(run, "Korvalunith", "button", "Factory"))
            Press(run.x, *run.main, *factory);
        return WaitUntil([&] { return (asked = run.program.WindowNamed("Enter Password")).has_value(); }, 3s);
    }, 180s);
    if (!askedInTime || !run.TypeInto(*asked, "Enter Password", "password", password) ||
        !run.x.Key(*asked, XK_Return))
        return std::nullopt;
    WaitUntil([&] { return (manual = run.program.WindowNamed("Factory Manual Mode")).has_value(); }, 60s);
    return manual;
}

// One real EC-QX for all cases of a suite, as a sensor outlives its topside programs; none where
// no display can be had (the cases then skip themselves).
template <class Param>
class OneSensorForTheSuite : public ::testing::TestWithParam<Param> {
protected:
    static void SetUpTestSuite()
    {
        XSession x;
        if (!NoUsableDisplay(x).empty())
            return;
        sensorRoot_ = new TempDir;
        SimSensorConfig sensor;
        ASSERT_TRUE(WriteSimSensorConfig(sensorRoot_->Path(), sensor, true));
        ASSERT_TRUE(devices::WriteMatchedFilterPulse(SimSensorConfigFolder(sensorRoot_->Path()) / "mf_pulse.bin"));
        controller_ = new ControllerProcess(sensorRoot_->Path());
        controller_->SetEnvironment("KVD_TIME_SCALE", "10");
        ASSERT_TRUE(controller_->Start());
    }
    static void TearDownTestSuite()
    {
        delete controller_;
        controller_ = nullptr;
        delete sensorRoot_;
        sensorRoot_ = nullptr;
    }

    static inline TempDir* sensorRoot_ = nullptr;
    static inline ControllerProcess* controller_ = nullptr;
};

}  // namespace tarnwicktest

#endif

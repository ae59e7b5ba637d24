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
#include <string>
#include <vector>

#include "devices/LaserPulse.h"
#include "processing/RawFileReader.h"
#include "sensor_gui/TopsideParams.h"
#include "tests/guikit/GuiTestSupport.h"
#include "tests/sensor_controller/ControllerProcess.h"
#include "tests/support/BoundedWait.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/CommandLineCases.h"
#include "tests/support/SimScanConfig.h"
#include "tests/support/SimSensorConfig.h"
#include "tests/support/TempDir.h"

#if defined(KVD_HAVE_XTEST) && defined(TARNWICK_PATH)
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

#if defined(KVD_HAVE_XTEST) && defined(TARNWICK_PATH)

// The Scan button's colours when it is off ("Scan") and on ("Running").
constexpr unsigned long kScanGreen = 0x00A000;
constexpr unsigned long kRunningRed = 0xC80000;
// Every message box of the program has this caption.
const std::string kBoxCaption = "Brennic GUI";

struct Area {
    int x = 0, y = 0, width = 0, height = 0;
    bool Empty() const { return width <= 0 || height <= 0; }
};

// A window vanishing between the listing and a question about it is normal here.
int IgnoreXErrors(Display*, XErrorEvent*) { return 0; }

// One connection to the X server and what the test does through it.
class XSession {
public:
    XSession() : display_(XOpenDisplay(nullptr))
    {
        if (display_)
            previousHandler_ = XSetErrorHandler(&IgnoreXErrors);
    }
    ~XSession()
    {
        if (display_) {
            XSetErrorHandler(previousHandler_);
            XCloseDisplay(display_);
        }
    }
    XSession(const XSession&) = delete;
    XSession& operator=(const XSession&) = delete;

    Display* Get() const { return display_; }

    bool HasXTest() const
    {
        int event = 0, error = 0, major = 0, minor = 0;
        return XTestQueryExtension(display_, &event, &error, &major, &minor) == True;
    }

    // The viewable top-level windows of the process `pid` whose name passes `match`.
    template <class Match>
    std::vector<Window> Windows(pid_t pid, Match match) const
    {
        std::vector<Window> found;
        Window root = DefaultRootWindow(display_), rootOut = 0, parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(display_, root, &rootOut, &parent, &children, &count))
            return found;
        for (unsigned i = 0; i < count; ++i) {
            const Window w = children[i];
            XWindowAttributes attributes{};
            if (!XGetWindowAttributes(display_, w, &attributes) || attributes.map_state != IsViewable)
                continue;
            if (Pid(w) != pid)
                continue;
            if (match(Name(w)))
                found.push_back(w);
        }
        if (children)
            XFree(children);
        return found;
    }

    std::string Name(Window w) const
    {
        char* name = nullptr;
        std::string text;
        if (XFetchName(display_, w, &name) && name) {
            text = name;
            XFree(name);
        }
        return text;
    }

    pid_t Pid(Window w) const
    {
        const Atom atom = XInternAtom(display_, "_NET_WM_PID", True);
        if (atom == None)
            return -1;
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        pid_t pid = -1;
        if (XGetWindowProperty(display_, w, atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &data) ==
                Success &&
            data) {
            if (type == XA_CARDINAL && format == 32 && items == 1)
                pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
            XFree(data);
        }
        return pid;
    }

    // Presses and releases the key of `sym` (no modifiers) in window w.
    bool Key(Window w, KeySym sym)
    {
        const KeyCode code = XKeysymToKeycode(display_, sym);
        if (code == 0)
            return false;
        Held held(*this, w);
        XTestFakeKeyEvent(display_, code, True, CurrentTime);
        XTestFakeKeyEvent(display_, code, False, CurrentTime);
        return true;
    }

    // Types lower-case letters and digits (their key symbols are their ASCII codes) into w.
    bool Type(Window w, const std::string& text)
    {
        for (const char c : text) {
            if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) || !Key(w, static_cast<KeySym>(c)))
                return false;
        }
        return true;
    }

    // Moves the pointer to (x, y) of window w and clicks the first button there.
    void Click(Window w, int x, int y)
    {
        int rootX = 0, rootY = 0;
        Window child = 0;
        Held held(*this, w);
        XTranslateCoordinates(display_, w, DefaultRootWindow(display_), x, y, &rootX, &rootY, &child);
        XTestFakeMotionEvent(display_, -1, rootX, rootY, CurrentTime);
        XTestFakeButtonEvent(display_, 1, True, CurrentTime);
        XTestFakeButtonEvent(display_, 1, False, CurrentTime);
    }

    // True colour of 24 bits or more: the button's colours read back exactly.
    bool TrueColour() const
    {
        return DefaultDepth(display_, DefaultScreen(display_)) >= 24 &&
               DefaultVisual(display_, DefaultScreen(display_))->c_class == TrueColor;
    }

    // The window's pixels; the parts off the screen (which the server cannot read) stay black.
    // A null image when the window is not on view.
    QImage Grab(Window w) const
    {
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(display_, w, &attributes) || attributes.map_state != IsViewable)
            return {};
        // Another window over it would be read in its place: kept on top (a window that had to
        // come up repaints, and the callers look again until they see what they wait for).
        XRaiseWindow(display_, w);
        int rootX = 0, rootY = 0;
        Window child = 0;
        XTranslateCoordinates(display_, w, DefaultRootWindow(display_), 0, 0, &rootX, &rootY, &child);
        const int screenWidth = DisplayWidth(display_, DefaultScreen(display_));
        const int screenHeight = DisplayHeight(display_, DefaultScreen(display_));
        const int x0 = std::max(0, -rootX), y0 = std::max(0, -rootY);
        const int x1 = std::min(attributes.width, screenWidth - rootX);
        const int y1 = std::min(attributes.height, screenHeight - rootY);
        QImage out(attributes.width, attributes.height, QImage::Format_RGB32);
        out.fill(Qt::black);
        if (x1 <= x0 || y1 <= y0)
            return out;
        XImage* image = XGetImage(display_, w, x0, y0, static_cast<unsigned>(x1 - x0), static_cast<unsigned>(y1 - y0),
                                  AllPlanes, ZPixmap);
        if (!image)
            return {};
        const auto channel = [](unsigned long pixel, unsigned long mask) -> int {
            if (mask == 0)
                return 0;
            int shift = 0;
            while (!((mask >> shift) & 1u))
                ++shift;
            const unsigned long value = (pixel & mask) >> shift;
            const unsigned long top = mask >> shift;
            return static_cast<int>(value * 255u / top);
        };
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) {
                const unsigned long p = XGetPixel(image, x - x0, y - y0);
                out.setPixel(x, y, qRgb(channel(p, image->red_mask), channel(p, image->green_mask),
                                        channel(p, image->blue_mask)));
            }
        XDestroyImage(image);
        return out;
    }

private:
    // While it lives, window w is on top and has the keyboard, as a window manager gives them
    // to the window the operator works in, and no other client of the server (another test's
    // window on the same display) can change that before the events are delivered.
    class Held {
    public:
        Held(XSession& x, Window w) : x_(x)
        {
            XGrabServer(x_.display_);
            XRaiseWindow(x_.display_, w);
            XSetInputFocus(x_.display_, w, RevertToPointerRoot, CurrentTime);
        }
        ~Held()
        {
            XUngrabServer(x_.display_);
            XSync(x_.display_, False);
        }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;

    private:
        XSession& x_;
    };

    Display* display_;
    XErrorHandler previousHandler_ = nullptr;
};

// Where the image holds the colour `rgb`: the bounding box of those pixels.
Area FindColour(const QImage& image, unsigned long rgb)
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
bool MostlyColour(const QImage& image, const Area& area, unsigned long rgb)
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

std::vector<fs::path> RawFilesIn(const fs::path& folder)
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

TEST(TarnwickProgram, CertifiedByTypingScanPressedAndTheRecordingIsArchived)
{
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display)
        GTEST_SKIP() << "no DISPLAY: the program's window needs an X server (run the test under xvfb-run)";
    XSession x;
    if (!x.Get())
        GTEST_SKIP() << "the X display " << display << " cannot be opened";
    if (!x.HasXTest())
        GTEST_SKIP() << "the X server on " << display << " has no XTest extension to type and click with";
    if (!x.TrueColour())
        GTEST_SKIP() << "the X screen on " << display << " has fewer than 24 bits of true colour (xvfb-run -s "
                        "'-screen 0 1280x1024x24')";

    // The simulated sensor, as in the demo.
    TempDir sensorRoot;
    SimSensorConfig sensor;
    ASSERT_TRUE(WriteSimSensorConfig(sensorRoot.Path(), sensor, true));
    ASSERT_TRUE(devices::WriteMatchedFilterPulse(SimSensorConfigFolder(sensorRoot.Path()) / "mf_pulse.bin"));
    ControllerProcess controller(sensorRoot.Path());
    controller.SetEnvironment("KVD_TIME_SCALE", "10");
    ASSERT_TRUE(controller.Start());

    // Tarnwick's own files below its KVD_ROOT: the parameter file naming the sensor, the archive
    // and the key control password, and the scan form's default.cfg (the simulated tank's scan).
    TempDir topside;
    const fs::path cfg = topside.Path() / "C" / "KVD" / "CFG";
    fs::create_directories(cfg);
    const fs::path archive = topside.Path() / "archive";
    const std::string password = "reef42";
    {
        std::ofstream out(cfg / "params_tarnwick.cfg", std::ios::binary);
        out << "KVDSENSOR_TCPIP_ADDRESS = \"127.0.0.1\"\n"
            << "RAW_ARCHIVE_PATH = \"" << archive.string() << "\"\n"
            << "TARNWICK_PASSWORD = \"" << password << "\"\n";
        ASSERT_TRUE(out.flush());
    }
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
    ASSERT_TRUE(CFGParams_Scan().WriteFile(cfg / "default.cfg", record));
    const fs::path runtime = topside.Path() / "run";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);

    ChildProcess tarnwick(TARNWICK_PATH);
    tarnwick.SetEnvironment("KVD_ROOT", topside.Path().string());
    // On the X display, whatever platform this test's own widgets use.
    tarnwick.SetEnvironment("QT_QPA_PLATFORM", "xcb");
    // Its one-instance lock in a folder of its own, beside any other Tarnwick of this user.
    tarnwick.SetEnvironment("XDG_RUNTIME_DIR", runtime.string());
    tarnwick.SetArguments({"--base-port", std::to_string(controller.BasePort())});
    ASSERT_TRUE(tarnwick.Start());
    TarnwickUnderTest program(x, tarnwick);
    auto dump = [&] {
        return "--- Tarnwick ---\n" + tarnwick.Output() + "\n--- day log ---\n" + guitest::ReadDayLog(topside.Path()) +
               "\n--- controller ---\n" + controller.Output();
    };

    // The certification: the password typed into its field, Enter to accept.
    std::optional<Window> cert;
    ASSERT_TRUE(WaitUntil([&] { return (cert = program.WindowNamed("Laser Safety Certification")).has_value(); }, 60s))
        << dump();
    ASSERT_TRUE(x.Type(*cert, password));
    ASSERT_TRUE(x.Key(*cert, XK_Return));
    ASSERT_TRUE(WaitUntil([&] { return !program.WindowNamed("Laser Safety Certification"); }, 30s)) << dump();
    std::optional<Window> main;
    ASSERT_TRUE(WaitUntil([&] { return (main = program.MainWindow()).has_value(); }, 30s)) << dump();

    // The sensor ready (the controller's word, in the program's day log), then Scan: the green
    // button, found in the window's picture, clicked.
    ASSERT_TRUE(WaitUntil([&] {
        return guitest::ReadDayLog(topside.Path()).find("Successful Sensor Initialization") != std::string::npos;
    }, 180s, 200ms)) << dump();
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
        x.Click(*main, scanButton.x + scanButton.width / 2, scanButton.y + scanButton.height / 2);
        // It starts (the button turns red), or asks (the pan-tilt is not homed), or refuses
        // (the status has not shown the sensor ready yet): the next round answers and retries.
        WaitUntil([&] {
            return MostlyColour(x.Grab(*main), scanButton, kRunningRed) || program.WindowNamed(kBoxCaption).has_value();
        }, 30s);
        while (program.AnswerBox()) {
        }
        running = WaitUntil([&] { return MostlyColour(x.Grab(*main), scanButton, kRunningRed); }, 5s);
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

#else

TEST(TarnwickProgram, CertifiedByTypingScanPressedAndTheRecordingIsArchived)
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

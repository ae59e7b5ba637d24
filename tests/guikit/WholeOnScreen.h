#pragma once
// Whether a window opens whole on the screen it is shown on, and a way to look at the same
// windows on a smaller screen: the test binary runs its own named tests again on an X server of
// that size (an Xvfb of its own, on a display no other server holds), and the parent test reads
// their verdict.
#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QGuiApplication>
#include <QLabel>
#include <QRect>
#include <QScreen>
#include <QWidget>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/guikit/GuiTestSupport.h"

namespace guitest {

// The primary screen's size: the screen the windows must fit.
inline QSize ScreenSize()
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->geometry().size() : QSize();
}

// A control as the user would name it: its text or object name, and its kind.
inline std::string Named(const QWidget& w)
{
    QString text = w.objectName();
    if (const auto* b = qobject_cast<const QAbstractButton*>(&w))
        text = b->text();
    else if (const auto* l = qobject_cast<const QLabel*>(&w))
        text = l->text();
    return "\"" + text.left(40).toStdString() + "\" (" + w.metaObject()->className() + ")";
}

// The window with its frame fits the screen and lies on it, and every control it shows lies
// whole inside it; `eachControl`, when given, looks further at each of those controls.
// Controls inside a scroll area are left to it (they scroll into view). Without a window
// manager (Xvfb) the frame is the window itself: room is kept for a title bar and borders, but
// for a maximised window, which the screen holds as it is.
inline void ExpectFitsTheScreen(QWidget& window, bool maximised = false,
                                const std::function<void(const QWidget&)>& eachControl = {})
{
    const QSize screen = ScreenSize();
    SCOPED_TRACE(window.windowTitle().toStdString() + " on a " + std::to_string(screen.width()) + " x " +
                 std::to_string(screen.height()) + " screen");
    QSize framed = window.frameGeometry().size();
    if (window.frameGeometry() == window.geometry() && !maximised)
        framed += QSize(16, 40);
    EXPECT_LE(framed.width(), screen.width()) << framed.width() << " x " << framed.height() << " px with its frame";
    EXPECT_LE(framed.height(), screen.height()) << framed.width() << " x " << framed.height() << " px with its frame";
    const QRect on = window.geometry();
    EXPECT_TRUE(QRect(QPoint(0, 0), screen).contains(on))
        << "at " << on.x() << ", " << on.y() << ", " << on.width() << " x " << on.height() << " px";
    int controls = 0;
    for (QWidget* c : window.findChildren<QWidget*>()) {
        bool scrolled = false;
        for (QWidget* up = c->parentWidget(); up && up != &window; up = up->parentWidget())
            scrolled = scrolled || qobject_cast<QAbstractScrollArea*>(up) != nullptr;
        if (!c->isVisible() || scrolled || c->isWindow())
            continue;
        ++controls;
        const QRect r(c->mapTo(&window, QPoint(0, 0)), c->size());
        EXPECT_TRUE(window.rect().contains(r))
            << Named(*c) << " at " << r.x() << ", " << r.y() << ", " << r.width() << " x " << r.height()
            << " px is not inside the window's " << window.width() << " x " << window.height() << " px";
        if (eachControl)
            eachControl(*c);
    }
    EXPECT_GT(controls, 0);
}

// ExpectFitsTheScreen, then the window's screenshot, named after the screen's size
// ("<shot>_1024x768.png").
inline void ExpectWholeOnTheScreen(QWidget& window, const std::string& shot, bool maximised = false)
{
    ExpectFitsTheScreen(window, maximised);
    const QSize screen = ScreenSize();
    const std::string name =
        shot + "_" + std::to_string(screen.width()) + "x" + std::to_string(screen.height()) + ".png";
    window.grab().save(ScreenshotPath(name.c_str()));
}

// An X server of `size` for one child run. Xvfb picks a display no other server holds and writes
// its number once it listens (-displayfd): tests started together never share one, as they did
// with xvfb-run -a, whose guess from the lock files two runs could make alike (the second then
// met the first's server, whose cookie it lacked, and its tests were skipped for want of a
// display). Without -auth the server takes local clients only (-nolisten tcp).
class OwnXServer {
public:
    explicit OwnXServer(QSize size)
    {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return;
        const std::string screen =
            std::to_string(size.width()) + "x" + std::to_string(size.height()) + "x24";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The write end as descriptor 3, without close-on-exec; its output kept out of the tests'.
        posix_spawn_file_actions_adddup2(&actions, ends[1], 3);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> args{"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp",
                                      "-noreset"};
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(ends[1]);
        // The number, then a newline; nothing (end of file) when the server could not start.
        std::string number;
        pollfd ready{ends[0], POLLIN, 0};
        char c = 0;
        while (pid_ > 0 && ::poll(&ready, 1, 120000) == 1 && ::read(ends[0], &c, 1) == 1 && c != '\n')
            number.push_back(c);
        ::close(ends[0]);
        if (!number.empty() && number.find_first_not_of("0123456789") == std::string::npos)
            display_ = ":" + number;
    }
    ~OwnXServer()
    {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    OwnXServer(const OwnXServer&) = delete;
    OwnXServer& operator=(const OwnXServer&) = delete;

    // ":N", or empty when no server started.
    const std::string& Display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

// Runs this test binary's tests matching `filter` again on an X server of `size` of its own, with
// the environment as it is; their output and exit status. The ceiling is generous: it is only
// reached when the child hangs.
struct SmallScreenRun {
    int exitCode = -1;
    std::string output;
};
inline SmallScreenRun RunOnScreen(QSize size, const std::string& filter, int timeoutSeconds = 400)
{
    SmallScreenRun run;
    const OwnXServer server(size);
    if (server.Display().empty()) {
        run.output = "no X server of " + std::to_string(size.width()) + " x " + std::to_string(size.height()) +
                     " could be started (Xvfb -displayfd)";
        return run;
    }
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    const std::filesystem::path log =
        ScreenshotFolder().parent_path() / ("screen_" + std::to_string(size.width()) + "x" +
                                            std::to_string(size.height()) + "_" + std::to_string(::getpid()) + ".log");
    const std::string command = "KVD_TEST_OWN_SCREEN=1 DISPLAY=" + server.Display() + " timeout -k 10 " +
                                std::to_string(timeoutSeconds) + " '" + self.string() + "' '--gtest_filter=" +
                                filter + "' > '" + log.string() + "' 2>&1";
    const int status = std::system(command.c_str());
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (FILE* in = std::fopen(log.c_str(), "r")) {
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0)
            run.output.append(buffer, n);
        std::fclose(in);
    }
    std::error_code ec;
    std::filesystem::remove(log, ec);
    return run;
}

// Whether this process runs on an X server of its own (started by RunOnScreen). A test that opens
// popups needs one: an open menu or list grabs the pointer and keyboard of its whole X server,
// and would take the clicks and keys of other programs' tests on a shared one.
inline bool OnAScreenOfItsOwn()
{
    const char* own = std::getenv("KVD_TEST_OWN_SCREEN");
    return own && std::string_view(own) == "1";
}

// The child's tests ran (none skipped for want of a display) and passed.
inline void ExpectPassedOnScreen(QSize size, const std::string& filter)
{
    const SmallScreenRun run = RunOnScreen(size, filter);
    const bool passed = run.exitCode == 0 && run.output.find("[  PASSED  ]") != std::string::npos &&
                        run.output.find("[  PASSED  ] 0 tests") == std::string::npos &&
                        run.output.find("[  SKIPPED ]") == std::string::npos &&
                        run.output.find("[  FAILED  ]") == std::string::npos;
    // Its output once: what failed in it is said there.
    EXPECT_TRUE(passed) << "the tests run on a " << size.width() << " x " << size.height()
                        << " screen of their own did not all pass (exit status " << run.exitCode << "):\n"
                        << run.output;
}

}  // namespace guitest

// The Ysolde program as a process: a console signal (Ctrl+C, a closed terminal, a termination
// request) ends it through the window's end, which logs it, writes the settings and returns 0.
#include "tests/support/BoundedWait.h"
#include "tests/support/ChildProcess.h"
#include "tests/twohead_gui/window/YsoldeLogFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>

#ifdef YSOLDE_PATH

using namespace std::chrono_literals;

namespace {

class YsoldeProgram : public YsoldeRoot {};

}  // namespace

TEST_F(YsoldeProgram, ConsoleSignalsEndTheProgramThroughTheWindow)
{
    const struct {
        int signal;
        int event;  // the console event the program logs
    } cases[] = {{SIGTERM, 6}, {SIGINT, 0}, {SIGHUP, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signal);
        const int before = static_cast<int>(LogLines().size());
        ChildProcess ysolde(YSOLDE_PATH);
        ysolde.DropEnvironment("KVD_");
        ysolde.SetEnvironment("KVD_ROOT", root_.Path().string());
        ysolde.SetEnvironment("QT_QPA_PLATFORM", "offscreen");
        // An address where no head listens: the program reaches nothing of other tests.
        ysolde.SetArguments({"--head1", "127.0.0.3", "--head2", "127.0.0.3"});
        ASSERT_TRUE(ysolde.Start());
        // The signal may come at any point of the start-up; this one waits for the first log.
        ASSERT_TRUE(WaitUntil([&] { return FindLine("GUI: Nerix GUI started at ", before) >= before; }, 120s, 20ms))
            << ysolde.Output();
        ysolde.Signal(c.signal);
        const auto code = ysolde.WaitForExit(120s);
        ASSERT_TRUE(code.has_value()) << "still running after the signal";
        EXPECT_EQ(*code, 0) << ysolde.Output();
        const int exiting = FindLine("GUI: Exiting the Nerix GUI.. (console event " + std::to_string(c.event) + ")", before);
        EXPECT_GT(exiting, before);
        EXPECT_TRUE(std::filesystem::exists(root_.Path() / "C" / "KVD" / "CFG" / "Nerix_Gui.cfg"));
    }
}

#endif

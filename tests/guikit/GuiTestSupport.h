#pragma once
// Shared by the widget tests: bounded event-loop waits, the screenshot folder and the day's
// message log.
#include <QCoreApplication>
#include <QString>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/TestPaths.h"

namespace guitest {

// Runs the event loop until the condition holds or the time is up; returns the condition. The
// bound is wide: a GL context on a loaded two-core machine takes seconds to come up.
template <class Condition>
bool WaitUntil(Condition condition, int timeoutMs = 30000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return condition();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Runs the event loop for a while (to let timers fire, or to show that nothing arrives).
inline void SpinFor(int milliseconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < end)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// $KVD_BINARY_DIR/screenshots (created), where a reviewer finds the pictures the tests take.
inline std::filesystem::path ScreenshotFolder()
{
    const std::filesystem::path folder = testpaths::BinaryDir() / "screenshots";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    return folder;
}

inline QString ScreenshotPath(const char* name)
{
    return QString::fromStdString((ScreenshotFolder() / name).string());
}

// What the GUI's message logger wrote into its day's file (..._BRENNIC_LOG.txt) below the
// program root `root`; empty when there is none.
inline std::string ReadDayLog(const std::filesystem::path& root)
{
    std::string text;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(root / "C" / "KVD" / "LOG", ec))
        if (entry.path().string().ends_with("_BRENNIC_LOG.txt")) {
            std::ifstream in(entry.path());
            text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    return text;
}

}  // namespace guitest

/*
 * Checks that POSIX signals arrive as console events and that removing the handler puts the old
 * signal action back. The fixture's callback passes each event to Record, which stores it and
 * wakes WaitForEvents in the test body. Both work under one mutex, so the callback may run on
 * another thread.
 */
#include "platform/ConsoleControl.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <vector>

using namespace std::chrono_literals;

namespace {

class ConsoleControlTest : public ::testing::Test {
protected:
    // The installed callback holds a pointer to the fixture, so it must be gone before the fixture
    // is destroyed, even when a test stops early.
    void TearDown() override { platform::RemoveConsoleHandler(); }

    void Record(int event)
    {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
        changed_.notify_all();
    }

    std::vector<int> WaitForEvents(size_t count)
    {
        std::unique_lock lock(mutex_);
        // Gives up after 10 s and returns whatever has arrived, so callers must check the size
        // before indexing.
        changed_.wait_for(lock, 10s, [&] { return events_.size() >= count; });
        return events_;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int> events_;
};

}  // namespace

TEST_F(ConsoleControlTest, SignalsReachTheCallbackAsConsoleEvents)
{
    ASSERT_TRUE(platform::InstallConsoleHandler([this](int event) { Record(event); }));
    // The handler is installed, so these do not end the test process.
    std::raise(SIGINT);
    const auto first = WaitForEvents(1);  // one at a time keeps the order certain
    std::raise(SIGTERM);
    WaitForEvents(2);
    std::raise(SIGHUP);
    const auto events = WaitForEvents(3);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0], platform::kCtrlCEvent);
    EXPECT_EQ(events[1], platform::kShutdownEvent);
    EXPECT_EQ(events[2], platform::kCloseEvent);
}

TEST_F(ConsoleControlTest, RemovingRestoresThePreviousDisposition)
{
    struct sigaction before {};
    // A null new action only queries the current one and changes nothing.
    sigaction(SIGINT, nullptr, &before);
    ASSERT_TRUE(platform::InstallConsoleHandler([](int) {}));
    struct sigaction during {};
    sigaction(SIGINT, nullptr, &during);
    EXPECT_NE(during.sa_handler, before.sa_handler);
    platform::RemoveConsoleHandler();
    struct sigaction after {};
    sigaction(SIGINT, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
}

TEST(ConsoleEvent, MapsSignals)
{
    EXPECT_EQ(platform::ConsoleEventForSignal(SIGINT), platform::kCtrlCEvent);
    EXPECT_EQ(platform::ConsoleEventForSignal(SIGHUP), platform::kCloseEvent);
    EXPECT_EQ(platform::ConsoleEventForSignal(SIGTERM), platform::kShutdownEvent);
    // A signal without a console event gives -1.
    EXPECT_EQ(platform::ConsoleEventForSignal(SIGUSR1), -1);
}

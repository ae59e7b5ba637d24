/*
 * Checks a thread wrapper that stops by request: the loop asks StopRequested or looks at the
 * result of SleepFor, and Terminate or the destructor waits until it has returned. SleepFor
 * follows the platform clock, so a test clock can stand in for real waiting.
 */
#include "platform/Clock.h"
#include "utils/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

using namespace std::chrono_literals;

namespace {

struct Worker {
    Thread thread{"Status Thread", 0, Thread::kDefaultStackSize};
    // Atomic because the test reads it while the loop is counting.
    std::atomic<int> passes{0};

    // Static, since Start takes a plain function and hands it the object as an untyped pointer.
    static void Loop(void* self)
    {
        auto* w = static_cast<Worker*>(self);
        while (!w->thread.StopRequested()) {
            ++w->passes;
            w->thread.SleepFor(150);
        }
    }
};

}  // namespace

TEST(Thread, NameOf31CharactersIsKeptWhole)
{
    // The name is cut to its first 31 characters, which drops the final 9.
    const char* name31 = "PanTiltSidus360 Thread 123456789";  // 32: one too many
    Thread longer(name31);
    EXPECT_EQ(std::strlen(longer.GetName()), 31u);
    EXPECT_EQ(std::string(longer.GetName()), std::string(name31, 31));

    const std::string exact(31, 'N');
    Thread kept(exact.c_str());
    EXPECT_EQ(std::string(kept.GetName()), exact);
    EXPECT_EQ(kept.GetStackSize(), 0x10000u);
}

TEST(Thread, StartsWithItsArgumentAndStopsCooperatively)
{
    Worker worker;
    EXPECT_FALSE(worker.thread.IsStarted());
    ASSERT_TRUE(worker.thread.Start(&Worker::Loop, &worker));
    // A second Start on a running thread is refused.
    EXPECT_FALSE(worker.thread.Start(&Worker::Loop, &worker));
    // Makes sure the loop is running before the stop is requested.
    while (worker.passes.load() < 1)
        std::this_thread::sleep_for(1ms);
    // The loop sleeps 150 ms per pass: the stop request cuts the sleep short.
    const auto start = std::chrono::steady_clock::now();
    worker.thread.Terminate();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_FALSE(worker.thread.IsStarted());
}

TEST(Thread, DestructorStopsAndJoins)
{
    std::atomic<bool> finished{false};
    struct Owner {
        Thread thread{"Archive Thread"};
        std::atomic<bool>* finished = nullptr;
        static void Loop(void* self)
        {
            auto* o = static_cast<Owner*>(self);
            // SleepFor returns false once a stop is requested, which ends the loop without sitting
            // out the 10 s.
            while (o->thread.SleepFor(10'000)) {
            }
            o->finished->store(true);
        }
    };
    {
        Owner owner;
        owner.finished = &finished;
        ASSERT_TRUE(owner.thread.Start(&Owner::Loop, &owner));
    }
    // The flag is set as the loop's last step, so finding it true right after the scope shows that
    // the destructor waited.
    EXPECT_TRUE(finished.load());
}

TEST(Thread, SleepForRunsOnTheTestClock)
{
    // Moves on by the time slept, so 90 s pass at once.
    platform::ManualClock clock;
    platform::ScopedTestClock use(clock);
    Thread thread("Auto Mode Thread");
    const auto start = platform::Now();
    EXPECT_TRUE(thread.SleepFor(90'000));
    EXPECT_EQ(platform::Now() - start, 90s);
    // The request counts even though no thread was started.
    thread.RequestStop();
    EXPECT_FALSE(thread.SleepFor(1000));
}

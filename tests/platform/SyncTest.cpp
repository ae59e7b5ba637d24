/*
 * Checks the semaphore, the critical section and the thread wrapper through return values,
 * counters and joins. The semaphore tests cover its count, timed and endless waits, and closing;
 * the timed one swaps in a manual clock, the others use real threads or zero waits. The critical
 * section is locked from two threads through both of its interfaces. The thread tests go through
 * start, stop request and join in that order.
 */
#include "platform/Clock.h"
#include "platform/CountOneSemaphore.h"
#include "platform/CriticalSection.h"
#include "platform/NativeThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;

TEST(CountOneSemaphore, ReleaseAtCountOneIsRefused)
{
    platform::CountOneSemaphore s;
    EXPECT_FALSE(s.Release());  // starts available
    EXPECT_TRUE(s.Wait(0));
    EXPECT_FALSE(s.Wait(0));
    EXPECT_TRUE(s.Release());
    EXPECT_FALSE(s.Release());
    EXPECT_TRUE(s.Wait(0));
    EXPECT_FALSE(s.Wait(0));
}

TEST(CountOneSemaphore, TimedWaitUsesTheTestClock)
{
    platform::ManualClock clock;
    platform::ScopedTestClock use(clock);
    platform::CountOneSemaphore s(false);
    const auto start = platform::Now();
    const auto wallStart = std::chrono::steady_clock::now();
    EXPECT_FALSE(s.Wait(60'000));
    // The wait moved the manual clock the full 60 s; the check below holds real time under 5 s, so
    // nothing slept.
    EXPECT_EQ(platform::Now() - start, 60s);
    EXPECT_LT(std::chrono::steady_clock::now() - wallStart, 5s);
}

TEST(CountOneSemaphore, ReleaseFromAnotherThreadWakesAnInfiniteWait)
{
    platform::CountOneSemaphore s(false);
    std::thread releaser([&] {
        // The pause lets the main thread reach Wait first; an earlier release would still pass, as
        // the count is kept.
        std::this_thread::sleep_for(20ms);
        s.Release();
    });
    EXPECT_TRUE(s.Wait(platform::kInfinite));
    releaser.join();
}

TEST(CountOneSemaphore, CloseWakesWaitersWithFalse)
{
    platform::CountOneSemaphore s(false);
    // -1 means the waiter never stored a result, which keeps it apart from a Wait that returned
    // false (0).
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = s.Wait(platform::kInfinite) ? 1 : 0; });
    std::this_thread::sleep_for(20ms);
    s.Close();
    waiter.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_FALSE(s.Release());
    EXPECT_FALSE(s.Wait(0));
}

TEST(CriticalSection, WorksWithStandardLocks)
{
    platform::CriticalSection cs;
    int counter = 0;
    std::thread a([&] {
        for (int i = 0; i < 10000; ++i) {
            // lock_guard calls lock() and unlock(), which must take the same lock as Enter and
            // Leave below, or increments get lost and the total falls short of 20000.
            std::lock_guard lock(cs);
            ++counter;
        }
    });
    for (int i = 0; i < 10000; ++i) {
        cs.Enter();
        ++counter;
        cs.Leave();
    }
    a.join();
    EXPECT_EQ(counter, 20000);
}

TEST(NativeThread, RunsUntilAskedToStop)
{
    platform::NativeThread thread;
    std::atomic<int> passes{0};
    ASSERT_TRUE(thread.Start("Read Commands Thread", 0x10000, [&] {
        while (!thread.StopRequested()) {
            ++passes;
            std::this_thread::sleep_for(1ms);
        }
    }));
    EXPECT_FALSE(thread.Start("again", 0x10000, [] {}));
    // Three passes prove the body is looping before the stop is requested.
    while (passes.load() < 3)
        std::this_thread::sleep_for(1ms);
    thread.RequestStop();
    EXPECT_TRUE(thread.Join());
    // The first Join used up the thread, so a second has nothing to wait for.
    EXPECT_FALSE(thread.Join());
}

TEST(NativeThread, TinyStackRequestsStillRun)
{
    platform::NativeThread thread;
    std::atomic<bool> ran{false};
    ASSERT_TRUE(thread.Start("tiny", 1, [&] { ran = true; }));
    EXPECT_TRUE(thread.Join());
    EXPECT_TRUE(ran.load());
}

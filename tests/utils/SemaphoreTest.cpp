/*
 * Checks a semaphore whose count never passes one: it starts out free, one Wait takes it, and a
 * Release while it is already free returns false. The same object serves as a wake-up signal and
 * as a mutex, and Close makes a blocked Wait return false.
 */
#include "platform/Clock.h"
#include "utils/Semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace std::chrono_literals;

TEST(Semaphore, WakeUpSignalTakenOnceAfterCreation)
{
    Semaphore signal;
    ASSERT_TRUE(signal.Wait(INFINITE));  // the owner's initial take: count 0
    EXPECT_FALSE(signal.Wait(0));
    EXPECT_TRUE(signal.Release());
    EXPECT_TRUE(signal.Wait(0));
    EXPECT_FALSE(signal.Wait(0));
}

TEST(Semaphore, SecondReleaseIsLostAndWakesOnlyOnce)
{
    Semaphore signal;
    signal.Wait(INFINITE);
    EXPECT_TRUE(signal.Release());
    EXPECT_FALSE(signal.Release());
    EXPECT_TRUE(signal.Wait(0));
    EXPECT_FALSE(signal.Wait(0));
}

TEST(Semaphore, TimedWaitFailsAfterItsTimeOut)
{
    // The clock runs at 100 times real speed, so the 500 ms wait costs about 5 ms, and the elapsed
    // time must be read from the same clock.
    platform::ScaledClock clock(100.0);
    platform::ScopedTestClock use(clock);
    Semaphore lock;
    lock.Wait(INFINITE);
    const auto start = platform::Now();
    EXPECT_FALSE(lock.Wait(500));
    EXPECT_GE(platform::Now() - start, 500ms);
}

TEST(Semaphore, GuardsSharedDataAsAMutex)
{
    Semaphore lock;
    int counter = 0;
    auto work = [&] {
        for (int i = 0; i < 5000; ++i) {
            lock.Wait(INFINITE);
            ++counter;
            lock.Release();
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_EQ(counter, 10000);
}

TEST(Semaphore, ReleaseWakesABlockedWaiterAndCloseEndsIt)
{
    Semaphore gate;
    gate.Wait(INFINITE);
    std::atomic<int> woken{0};
    std::thread waiter([&] {
        while (gate.Wait(INFINITE))
            ++woken;
    });
    EXPECT_TRUE(gate.Release());
    // Closing before the waiter has counted the release could end its loop at 0 instead of 1.
    while (woken.load() < 1)
        std::this_thread::sleep_for(1ms);
    gate.Close();  // a closed gate ends the waiter's loop
    waiter.join();
    EXPECT_EQ(woken.load(), 1);
}

#include "devices/InheritingMutex.h"
#include "tests/devices/Scheduling.h"
#include "tests/support/BoundedWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <pthread.h>
#include <sched.h>
#include <thread>

using namespace std::chrono_literals;

// A device thread of real-time priority that needs what a thread of normal priority holds must
// not wait for that thread's next turn on a busy CPU: the holder runs at the waiter's priority
// until it lets go, and at its own again afterwards.
TEST(InheritingMutexTest, HolderRunsAtThePriorityOfARealTimeWaiterUntilItLetsGo)
{
    if (!devtest::MayRunRealTime())
        GTEST_SKIP() << "this process may not run a thread at a real-time priority";
    constexpr int kWaiterPriority = 10;
    const std::optional<int> own = devtest::EffectivePriority();
    ASSERT_TRUE(own.has_value());
    ASSERT_GE(*own, 0) << "the test runs as a thread of normal priority";

    devices::InheritingMutex mutex;
    std::atomic<bool> acquired{false};
    mutex.lock();
    std::thread waiter([&] {
        sched_param priority{};
        priority.sched_priority = kWaiterPriority;
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority);
        mutex.lock();
        acquired.store(true);
        mutex.unlock();
    });
    std::optional<int> held;
    const bool raised = WaitUntil(
        [&] {
            held = devtest::EffectivePriority();
            return held == devtest::RealTimeEffectivePriority(kWaiterPriority);
        },
        10s, 1ms);
    EXPECT_FALSE(acquired.load());
    mutex.unlock();
    waiter.join();

    EXPECT_TRUE(raised) << "the holder ran at priority " << held.value_or(-999) << " while the waiter waited";
    EXPECT_TRUE(acquired.load());
    EXPECT_EQ(devtest::EffectivePriority(), own);
}

// It is a mutex first: two threads of normal priority never hold it at once, and a try while
// another thread holds it fails.
TEST(InheritingMutexTest, ExcludesLikeAnyMutexBetweenThreadsOfNormalPriority)
{
    devices::InheritingMutex mutex;
    int shared = 0;
    std::thread other([&] {
        for (int i = 0; i < 100000; ++i) {
            std::lock_guard lock(mutex);
            ++shared;
        }
    });
    for (int i = 0; i < 100000; ++i) {
        std::lock_guard lock(mutex);
        --shared;
    }
    other.join();
    EXPECT_EQ(shared, 0);
    EXPECT_TRUE(mutex.try_lock());
    std::thread attempt([&] { EXPECT_FALSE(mutex.try_lock()); });
    attempt.join();
    mutex.unlock();
}

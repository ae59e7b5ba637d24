#pragma once
// What the tests of the device threads' scheduling need: whether this process may run a thread
// at a real-time priority, the priority the kernel runs the calling thread at right now, and a
// hold on one CPU for the calling thread (and the threads it starts, which inherit it).
#include <atomic>
#include <charconv>
#include <fstream>
#include <iterator>
#include <optional>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <thread>
#include <vector>

namespace devtest {

// True when a thread of this process may take the real-time policy (root or CAP_SYS_NICE, and
// real-time time granted to the process's group).
inline bool MayRunRealTime()
{
    bool allowed = false;
    std::thread probe([&] {
        sched_param priority{};
        priority.sched_priority = 1;
        allowed = pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority) == 0;
    });
    probe.join();
    return allowed;
}

// The calling thread's priority as the kernel schedules it now, a priority inherited through a
// mutex included: 20 + nice for a thread of normal policy, -1 - priority for a real-time one
// (field 18 of /proc/thread-self/stat). Nothing when it cannot be read.
inline std::optional<int> EffectivePriority()
{
    std::ifstream file("/proc/thread-self/stat");
    const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The command name in parentheses may hold blanks: the fields are counted after it.
    std::size_t at = stat.rfind(')');
    if (at == std::string::npos)
        return std::nullopt;
    // Field 3 (the state) follows ") "; the priority is field 18.
    for (int field = 2; field < 18; ++field) {
        at = stat.find(' ', at + 1);
        if (at == std::string::npos)
            return std::nullopt;
    }
    int value = 0;
    const char* begin = stat.data() + at + 1;
    const auto [end, error] = std::from_chars(begin, stat.data() + stat.size(), value);
    if (error != std::errc{} || end == begin)
        return std::nullopt;
    return value;
}

// The priority EffectivePriority reports for a real-time thread of `priority`.
constexpr int RealTimeEffectivePriority(int priority)
{
    return -1 - priority;
}

// Holds the calling thread on the CPU it is running on (one it may use) until destroyed; the
// threads it starts meanwhile inherit the hold.
class OneCpu {
public:
    OneCpu()
    {
        saved_ = pthread_getaffinity_np(pthread_self(), sizeof mask_, &mask_) == 0;
        cpu_set_t one;
        CPU_ZERO(&one);
        cpu_ = sched_getcpu();
        CPU_SET(cpu_, &one);
        held_ = cpu_ >= 0 && pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0;
    }
    ~OneCpu()
    {
        if (saved_)
            pthread_setaffinity_np(pthread_self(), sizeof mask_, &mask_);
    }
    OneCpu(const OneCpu&) = delete;
    OneCpu& operator=(const OneCpu&) = delete;

    bool Held() const { return held_; }
    int Cpu() const { return cpu_; }

private:
    cpu_set_t mask_{};
    bool saved_ = false;
    bool held_ = false;
    int cpu_ = -1;
};

// Threads of normal priority that never yield until destroyed (they keep the CPUs they may
// use busy).
class BusyThreads {
public:
    explicit BusyThreads(int count)
    {
        for (int i = 0; i < count; ++i)
            threads_.emplace_back([this] {
                while (!stop_.load(std::memory_order_relaxed)) {
                }
            });
    }
    ~BusyThreads()
    {
        stop_.store(true);
        for (std::thread& t : threads_)
            t.join();
    }
    BusyThreads(const BusyThreads&) = delete;
    BusyThreads& operator=(const BusyThreads&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

}  // namespace devtest

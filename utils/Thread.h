#pragma once
// A named worker thread started on an entry function and its argument.
//
// Stop contract (every component loop relies on it): a Thread is never killed. Its owner calls
// RequestStop() (or lets the destructor do it) and then Join(); the entry function must return
// soon after StopRequested() turns true. So a loop polls StopRequested() at least once per
// pass, sleeps with SleepFor() (which returns early on a stop), and makes every blocking wait
// bounded (semaphore waits with a time-out, socket reads that the owner's Close/Shutdown wakes,
// serial reads with a time-out). The destructor requests the stop and joins; an owner whose
// thread uses members of the owner must therefore stop and join the thread first in its own
// destructor, before those members go.
#include "platform/NativeThread.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

using ThreadEntry = void (*)(void* argument);

class Thread {
public:
    static constexpr uint32_t kDefaultStackSize = 0x10000;  // what every controller thread asks for
    static constexpr size_t kMaxNameLength = 31;

    // Copies the name (a longer one is cut to 31 characters). Nothing is started.
    explicit Thread(const char* name, int priority = 0, uint32_t stackSize = kDefaultStackSize);
    ~Thread();  // RequestStop(), then Join()
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Runs entry(argument) on a new thread with the stored stack size and priority. False when
    // the thread could not be created (so the caller can report it) or was already started.
    bool Start(ThreadEntry entry, void* argument);
    // Hands the stored priority value to the platform (see platform::NativeThread).
    void SetPriority();

    void RequestStop();
    bool StopRequested() const;
    // Waits until the entry function has returned. False when not started, already joined, or
    // called from the thread itself.
    bool Join();
    // The old forced termination, made cooperative: request the stop and join.
    void Terminate();

    // Sleeps `milliseconds` of the platform clock unless a stop is requested first. False
    // when the sleep ended because of a stop request.
    bool SleepFor(uint32_t milliseconds);

    bool IsStarted() const { return native_.Joinable(); }
    const char* GetName() const { return name_; }
    int GetPriority() const { return priority_; }
    uint32_t GetStackSize() const { return stackSize_; }

private:
    static void ThreadTrampoline(Thread* thread);

    char name_[kMaxNameLength + 1] = {};
    int priority_;
    uint32_t stackSize_;
    ThreadEntry entry_ = nullptr;
    void* argument_ = nullptr;
    platform::NativeThread native_;
    std::atomic<bool> stop_{false};
    std::mutex sleepMutex_;
    std::condition_variable sleepWake_;
};

/*
 * Runs one entry function on a native thread and ends it cooperatively. A stop request raises the
 * flag and wakes a thread in SleepFor; Join then waits for the entry function, so one that ignores
 * the flag blocks its owner.
 */
#include "utils/Thread.h"

#include "platform/Clock.h"

#include <cstring>

Thread::Thread(const char* name, int priority, uint32_t stackSize) : priority_(priority), stackSize_(stackSize)
{
    if (name)
        std::strncpy(name_, name, kMaxNameLength);
    name_[kMaxNameLength] = '\0';
}

Thread::~Thread()
{
    RequestStop();
    Join();
}

bool Thread::Start(ThreadEntry entry, void* argument)
{
    if (!entry || native_.Joinable())
        return false;
    entry_ = entry;
    argument_ = argument;
    // Cleared before the thread exists: a stop requested before Start is forgotten, one requested
    // by or after the new thread's first step is kept.
    stop_.store(false);
    if (!native_.Start(name_, stackSize_, [this] { ThreadTrampoline(this); }))
        return false;
    SetPriority();
    return true;
}

void Thread::SetPriority()
{
    native_.SetPriority(priority_);
}

void Thread::RequestStop()
{
    {
        // Under the sleep lock so a SleepFor between its check and its wait cannot miss it.
        std::lock_guard lock(sleepMutex_);
        stop_.store(true, std::memory_order_release);
    }
    native_.RequestStop();
    sleepWake_.notify_all();
}

bool Thread::StopRequested() const
{
    return stop_.load(std::memory_order_acquire);
}

bool Thread::Join()
{
    return native_.Join();
}

void Thread::Terminate()
{
    RequestStop();
    Join();
}

bool Thread::SleepFor(uint32_t milliseconds)
{
    std::unique_lock lock(sleepMutex_);
    if (StopRequested())
        return false;
    const auto realWait = platform::RealWaitFor(milliseconds);
    // The predicate is tested again on each wake, so a spurious one does not cut the sleep short.
    return !sleepWake_.wait_for(lock, realWait, [this] { return StopRequested(); });
}

void Thread::ThreadTrampoline(Thread* thread)
{
    thread->entry_(thread->argument_);
}

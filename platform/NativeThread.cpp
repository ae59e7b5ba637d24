#include "platform/NativeThread.h"

#include <algorithm>
#include <climits>
#include <unistd.h>

namespace platform {

size_t MinimumThreadStack()
{
#if defined(__SANITIZE_ADDRESS__)
    constexpr size_t floor = 1u << 20;  // address-sanitizer frames are several times larger
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    constexpr size_t floor = 1u << 20;
#else
    constexpr size_t floor = 0;
#endif
#else
    constexpr size_t floor = 0;
#endif
    return std::max<size_t>(floor, static_cast<size_t>(PTHREAD_STACK_MIN));
}

NativeThread::~NativeThread()
{
    RequestStop();
    Join();
}

bool NativeThread::Start(const std::string& name, size_t stackSize, std::function<void()> body)
{
    if (started_)
        return false;
    name_ = name;
    body_ = std::move(body);
    stop_.store(false);
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return false;
    const long page = sysconf(_SC_PAGESIZE);
    size_t size = std::max(stackSize, MinimumThreadStack());
    if (page > 0)
        size = (size + static_cast<size_t>(page) - 1) / static_cast<size_t>(page) * static_cast<size_t>(page);
    pthread_attr_setstacksize(&attr, size);
    const int rc = pthread_create(&handle_, &attr, &NativeThread::Trampoline, this);
    pthread_attr_destroy(&attr);
    if (rc != 0)
        return false;
    started_ = true;
    // Linux keeps 15 characters of a thread name; the full name stays with the owner.
    pthread_setname_np(handle_, name_.substr(0, 15).c_str());
    return true;
}

void* NativeThread::Trampoline(void* self)
{
    auto* thread = static_cast<NativeThread*>(self);
    thread->body_();
    return nullptr;
}

bool NativeThread::Join()
{
    if (!started_ || IsCurrentThread())
        return false;
    pthread_join(handle_, nullptr);
    started_ = false;
    return true;
}

bool NativeThread::IsCurrentThread() const
{
    return started_ && pthread_equal(handle_, pthread_self());
}

void NativeThread::SetPriority(int priority)
{
    // Threads of the normal Linux scheduling class share one static priority, and real-time
    // classes need privileges the programs do not have; the value is kept for diagnostics.
    priority_ = priority;
}

}  // namespace platform

#include "sensor_gui/CommandQueue.h"

#include "platform/Clock.h"

bool CommandQueue::Put(const CmdRequest& request)
{
    {
        std::lock_guard lock(mutex_);
        if (closed_ || queue_.size() >= kCapacity)
            return false;
        queue_.push_back(request);
    }
    ready_.notify_one();
    return true;
}

std::optional<CmdRequest> CommandQueue::Take(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    const auto wait = platform::RealWaitFor(static_cast<uint32_t>(timeout.count()));
    if (!ready_.wait_for(lock, wait, [this] { return closed_ || !queue_.empty(); }) || queue_.empty())
        return std::nullopt;
    CmdRequest request = queue_.front();
    queue_.pop_front();
    return request;
}

void CommandQueue::Close()
{
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    ready_.notify_all();
}

std::size_t CommandQueue::Size() const
{
    std::lock_guard lock(mutex_);
    return queue_.size();
}

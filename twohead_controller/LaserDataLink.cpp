#include "twohead_controller/LaserDataLink.h"

#include <chrono>
#include <thread>

LaserDataLink::LaserDataLink(MessageSink* logger, uint16_t dataPort, const LinkSettings& settings)
    : logger_(logger), data_("Data Comm", dataPort, settings, kRetryMs)
{
}

LaserDataLink::~LaserDataLink()
{
    Stop();
}

bool LaserDataLink::Start()
{
    run_ = true;
    exited_ = false;
    if (!thread_.Start(&LaserDataLink::Entry, this)) {
        exited_ = true;
        return false;
    }
    return true;
}

void LaserDataLink::Stop()
{
    run_ = false;
    thread_.RequestStop();
    while (!exited_.load()) {
        data_.Wake();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    thread_.Join();
    data_.Wake();
}

void LaserDataLink::Entry(void* self)
{
    auto* link = static_cast<LaserDataLink*>(self);
    link->Loop();
    link->exited_ = true;
}

void LaserDataLink::Loop()
{
    while (run_.load() && !thread_.StopRequested()) {
        data_.ServeRequests(thread_);
        thread_.SleepFor(kLoopMs);
    }
}

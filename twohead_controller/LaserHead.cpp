#include "twohead_controller/LaserHead.h"

#include "twohead_controller/HeadStatus.h"

LaserHead::LaserHead(MessageSink* logger, HeadStatus& status, LaserDataLink* dataLink, const HeadParameters& params,
                     uint32_t headNumber)
    : logger_(logger), status_(status), dataLink_(dataLink), params_(params), headNumber_(headNumber)
{
}

bool LaserHead::Init()
{
    return true;
}

bool LaserHead::Start(std::span<const uint8_t, NXGuiConfig::kSize> config)
{
    {
        std::lock_guard lock(configLock_);
        config_ = NXGuiConfig::Read(config);
    }
    stopRequest_ = false;
    scanning_ = true;
    return true;
}

void LaserHead::RequestStop()
{
    stopRequest_ = true;
    scanning_ = false;
}

void LaserHead::SetGain(uint8_t code)
{
    gain_ = code;
}

NXGuiConfig LaserHead::Config() const
{
    std::lock_guard lock(configLock_);
    return config_;
}

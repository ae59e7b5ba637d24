#include "twohead_gui/ScanControl.h"

#include "protocol/NXStatusBlock.h"
#include "twohead_gui/CommSubsystem.h"
#include "twohead_gui/GuiMessageLevels.h"
#include "utils/MessageSink.h"

namespace ysolde {

ScanControl::ScanControl(CommSubsystem& links, MessageSink* log) : links_(links), log_(log)
{
    for (int head = 1; head <= 2; ++head)
        losses_[static_cast<size_t>(head - 1)] = links_.Losses(head);
}

ScanControl::Check ScanControl::Tick()
{
    return Tick(links_.GetStatus());
}

ScanControl::Check ScanControl::Tick(const std::array<CommControl::StatusBlock, 2>& status)
{
    Check check;
    std::array<HeadCheckInput, 2> heads{};
    for (int head = 1; head <= 2; ++head) {
        const size_t i = static_cast<size_t>(head - 1);
        const uint32_t losses = links_.Losses(head);
        check.connected[i] = links_.HeadConnected(head);
        heads[i] = {links_.HeadEnabled(head), check.connected[i], status[i][nxstatus::kInitialised] != 0,
                    losses != losses_[i]};
        losses_[i] = losses;
    }
    // A scan that runs is stopped by a drop-out even when the system had stopped being OK
    // for another reason before (a head that reported itself not initialised).
    const HeadCheckResult result = CheckHeads(heads, systemOk_ || scanning_);
    systemOk_ = result.systemOk;
    check.systemOk = result.systemOk;
    check.commLamp = result.commLamp;
    if (result.lasersOff) {
        if (scanning_) {
            for (int head = 1; head <= 2; ++head) {
                const size_t i = static_cast<size_t>(head - 1);
                if (heads[i].enabled && (!heads[i].connected || heads[i].lostSinceLastCheck))
                    Log(log_, guilevel::kWarning, "Head %d dropped out: commanding lasers off.", head);
            }
        }
        Stop(StopCause::HeadDropOut);
        check.lasersCommandedOff = true;
    }
    return check;
}

unsigned ScanControl::Start(const NXGuiConfig& head1, const NXGuiConfig& head2)
{
    if (!systemOk_)
        return 0;
    links_.StopArchive(false);
    payloads_ = {head1, head2};
    // A head lost and connected again before this start gets the start like the other: only a
    // loss from here on stops the scan. Taken before the configurations go, so a loss while
    // they are queued is still seen by the next check.
    for (int head = 1; head <= 2; ++head)
        losses_[static_cast<size_t>(head - 1)] = links_.Losses(head);
    const unsigned heads = links_.QueueGuiConfig(head1, head2);
    if (heads == 0)
        return 0;
    scanning_ = true;
    if (alarm_)
        alarm_();
    return heads;
}

void ScanControl::Stop(StopCause cause)
{
    scanning_ = false;
    RaaArchive& archive = links_.Archive();
    if (archive.FileOpen())
        Log(log_, guilevel::kGui, "Closing data archive file --> %s", archive.CurrentFile().c_str());
    links_.StopArchive(true);
    if (cause != StopCause::EmergencyStop) {
        for (NXGuiConfig& payload : payloads_)
            payload.start = 0;
        links_.QueueGuiConfig(payloads_[0], payloads_[1]);
    }
    if (stopped_)
        stopped_(cause);
}

}  // namespace ysolde

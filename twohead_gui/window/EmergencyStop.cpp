/*
 * Carries an emergency stop through to each head until its laser is reported off. A press starts
 * the sequence, and regular ticks move it on: first the stop is sent and repeated until the head's
 * acknowledgement count changes, then the status is watched for laser state 0. The heads advance
 * independently, and a stop for a head without a link waits until the link returns.
 */
#include "twohead_gui/window/EmergencyStop.h"

#include "protocol/NXPacket.h"
#include "twohead_gui/CommSubsystem.h"
#include "twohead_gui/GuiMessageLevels.h"
#include "utils/MessageSink.h"

namespace ysolde {

EmergencyStop::EmergencyStop(CommSubsystem& links, MessageSink* log) : links_(links), log_(log) {}

bool EmergencyStop::Pending() const
{
    for (const Head& h : heads_)
        if (h.stage == Stage::Sending || h.stage == Stage::Acknowledged)
            return true;
    return false;
}

void EmergencyStop::Press(bool head1Enabled, bool head2Enabled)
{
    Log(log_, guilevel::kGui, "EStop Pressed. Commanding Lasers off...");
    const bool enabled[2] = {head1Enabled, head2Enabled};
    for (int head = 1; head <= 2; ++head) {
        if (!enabled[head - 1])
            continue;
        Head& h = heads_[head - 1];
        // A new press starts the head over, so its messages can be logged again. A head that is
        // not enabled keeps the stage it had.
        h = Head{};
        h.stage = Stage::Sending;
        // Read before sending, or a quick acknowledgement could already be in the baseline and go
        // unnoticed.
        h.acksBefore = links_.Control(head).EmergencyStopAcks();
        if (links_.HeadLinksUp(head)) {
            Send(head);
        } else {
            Log(log_, guilevel::kError, "ERROR - EStop: Head %d is not connected; its stop goes out when the link is back.",
                head);
            // Keeps Tick from reporting the same missing link again.
            h.downReported = true;
        }
    }
}

void EmergencyStop::Send(int head)
{
    NXGuiConfig stop;
    stop.emergencyStop = 1;
    stop.start = 0;
    links_.Control(head).QueueGuiConfig(stop);
    Head& h = heads_[head - 1];
    h.sent = true;
    // Ticks count from the last send, which spaces the repeats.
    h.ticks = 0;
    Log(log_, guilevel::kGui, "EStop: emergency stop sent to Head %d.", head);
}

void EmergencyStop::Tick(const std::array<StatusBlock, 2>& status)
{
    for (int head = 1; head <= 2; ++head) {
        Head& h = heads_[head - 1];
        const bool up = links_.HeadLinksUp(head);
        ++h.ticks;
        if (h.stage == Stage::Sending) {
            // Any change in the count is an acknowledgement, say 3 to 4, and it is accepted even
            // if the link has dropped since.
            if (links_.Control(head).EmergencyStopAcks() != h.acksBefore) {
                h.stage = Stage::Acknowledged;
                h.ticks = 0;
                Log(log_, guilevel::kGui, "EStop: Head %d acknowledged the emergency stop.", head);
            } else if (up && !links_.Control(head).ConfigPending() && (!h.sent || h.ticks >= kResendTicks)) {
                // Never sent (the link was down), or dropped with a lost link: send it again.
                Send(head);
            } else if (!up && !h.downReported) {
                Log(log_, guilevel::kError,
                    "ERROR - EStop: lost the link to Head %d; its stop goes out again when the link is back.", head);
                h.downReported = true;
            }
        }
        // A separate test, so a head acknowledged just above can finish in the same tick. The link
        // must be up, since an all-zero block would read as laser off.
        if (h.stage == Stage::Acknowledged && up) {
            if (status[head - 1][nxstatus::kLaserState] == 0) {
                h.stage = Stage::LaserOff;
                Log(log_, guilevel::kGui, "EStop: Head %d reports laser state 0, its laser is off.", head);
            } else if (h.ticks >= kLaserWaitTicks && !h.waitReported) {
                Log(log_, guilevel::kError, "ERROR - EStop: Head %d acknowledged the stop but still reports its laser on.",
                    head);
                // Reported once, but the stage stays, so a later laser state 0 still completes the
                // stop.
                h.waitReported = true;
            }
        }
    }
}

}  // namespace ysolde

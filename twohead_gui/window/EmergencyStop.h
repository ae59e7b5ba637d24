#pragma once
// The emergency stop of Ysolde. Every press is taken: it sends each enabled head a stop with the
// emergency-stop byte set, keeps that stop pending until the head acknowledged it (2823) — also
// across a lost link, the stop goes out again when the link is back — and then watches the
// head's laser state in its status block until it reads off. The log says each of these steps
// as it happens, so it never claims more than the heads confirmed.
//
// GUI thread only: Press from the button, Tick from the main window's timer with the latest
// status blocks.
#include "twohead_gui/window/StatusText.h"

#include <array>
#include <cstdint>

class CommSubsystem;
class MessageSink;

namespace ysolde {

class EmergencyStop {
public:
    enum class Stage { Idle, Sending, Acknowledged, LaserOff };
    static constexpr int kResendTicks = 3;      // a stop not acknowledged by then goes out again
    static constexpr int kLaserWaitTicks = 10;  // an acknowledged head still lasing by then is reported

    EmergencyStop(CommSubsystem& links, MessageSink* log);

    void Press(bool head1Enabled, bool head2Enabled);
    // Status blocks as the main window holds them (zeros for a head whose links are down).
    void Tick(const std::array<StatusBlock, 2>& status);

    Stage StageOf(int head) const { return heads_[head == 2 ? 1 : 0].stage; }
    bool Pending() const;

private:
    struct Head {
        Stage stage = Stage::Idle;
        uint32_t acksBefore = 0;
        bool sent = false;
        int ticks = 0;
        bool waitReported = false;
        bool downReported = false;
    };
    void Send(int head);

    CommSubsystem& links_;
    MessageSink* log_;
    std::array<Head, 2> heads_{};
};

}  // namespace ysolde

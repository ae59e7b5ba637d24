#pragma once
// Starting and stopping the scan of both heads, and what keeps the lasers safe while they run:
// the one-second check of the heads (Sensor OK and the Comm lamps), lasers commanded off on
// every head when a head drops out, the archive file closed at every stop (Start Scan pressed
// again, emergency stop, drop-out) so it keeps its line counts, and the start alarm.
//
// The owner (the main window, or a headless tool) calls Tick once a second and Start/Stop on
// the operator's commands; all of it on that one thread. The handlers are called on it too,
// from inside these calls.
#include "protocol/NXPacket.h"
#include "twohead_gui/CommControl.h"
#include "twohead_gui/ControlRules.h"

#include <array>
#include <cstdint>
#include <functional>

class CommSubsystem;
class MessageSink;

namespace ysolde {

class ScanControl {
public:
    enum class StopCause { Operator, EmergencyStop, HeadDropOut };

    struct Check {
        bool systemOk = false;
        std::array<bool, 2> connected{};  // control, text and data links all up, and the head answered
        std::array<bool, 2> commLamp{};   // enabled and connected
        bool lasersCommandedOff = false;  // this check stopped the scan
    };

    ScanControl(CommSubsystem& links, MessageSink* log);

    // The one-second check with the status blocks just taken from the links (zeros for a head
    // whose links are down). A head that dropped out while the system was OK or a scan ran
    // (links down now, or lost and found again since the last check) stops the scan: lasers
    // off on every head still connected, the archive file closed.
    Check Tick(const std::array<CommControl::StatusBlock, 2>& status);
    Check Tick();
    bool SystemOk() const { return systemOk_; }

    // Start Scan: refused (0, nothing sent) while the last check did not find the system OK.
    // Otherwise closes any open archive file (the first line of the scan opens the next one),
    // sends each head its configuration and, when a head took it, asks for the start alarm.
    // A head lost and back before the start is not taken for a drop-out of this scan (it got
    // the start too); one lost and not back did not take it, and the next check stops the scan.
    // The heads that took it (bit 0 head 1, bit 1 head 2).
    unsigned Start(const NXGuiConfig& head1, const NXGuiConfig& head2);
    // Ends the scan: the archive file is closed with its counts ("Closing data archive file -->"
    // logged when one was open) and writing stops until the next start. The operator's stop and a drop-out send every connected head the configurations of
    // the start with the start byte cleared; an emergency stop sends nothing here, the
    // emergency stop itself sends its own configurations.
    void Stop(StopCause cause);
    bool Scanning() const { return scanning_; }

    // Called when a start was taken by a head: the start-of-lasers alarm is to sound.
    void SetAlarmHandler(std::function<void()> handler) { alarm_ = std::move(handler); }
    // Called after every stop, with its cause: the control panel shows the scan stopped.
    void SetStoppedHandler(std::function<void(StopCause)> handler) { stopped_ = std::move(handler); }

private:
    CommSubsystem& links_;
    MessageSink* log_;
    std::function<void()> alarm_;
    std::function<void(StopCause)> stopped_;
    std::array<NXGuiConfig, 2> payloads_{};
    std::array<uint32_t, 2> losses_{};
    bool systemOk_ = false;
    bool scanning_ = false;
};

}  // namespace ysolde

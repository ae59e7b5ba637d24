/*
 * Turns button clicks and the unit's status bits into requests and the dialog's view. SetStatus
 * stores each status block under statusLock_; the click handlers read its bits, question the
 * operator where needed, send a request and note what is under way. OnTimer later compares those
 * notes with newer bits and releases the buttons when the status shows the outcome. powered_
 * stands apart from the stored block: TakeFlagsFromStatus and the power switch set it, and a
 * dropped power-on clears it.
 */
#include "sensor_gui/PanTiltControl.h"

#include <cmath>
#include <cstdio>

#include "protocol/CommandIds.h"
#include "sensor_gui/StatusDisplay.h"  // pantiltbits

using Lamp = PanTiltControlView::Lamp;
using namespace pantiltbits;

PanTiltControl::PanTiltControl(PanTiltRequests& requests, FormDialogs& dialogs, float panStowDeg, float tiltStowDeg)
    : requests_(requests), dialogs_(dialogs), panStow_(panStowDeg), tiltStow_(tiltStowDeg)
{
    // Made once, as the stow angles stay fixed after construction: 0 and -45 give "Pan Stow: P0.0,
    // T-45.0 deg".
    char text[96];
    std::snprintf(text, sizeof text, "Pan Stow: P%.1f, T%.1f deg", double(panStow_), double(tiltStow_));
    view_.stowText = text;
}

void PanTiltControl::SetStatus(const StatusBlock& status)
{
    std::lock_guard<std::mutex> hold(statusLock_);
    status_ = status;
}

void PanTiltControl::TakeFlagsFromStatus(const StatusBlock& status)
{
    powered_ = status.PanTiltStatus & kPowered;
}

uint8_t PanTiltControl::Bits()
{
    std::lock_guard<std::mutex> hold(statusLock_);
    return status_.PanTiltStatus;
}

// A powered unit that is not yet homed still counts as ready. Homing counts as not ready, so
// OnHome has to test for it first to give its own warning.
bool PanTiltControl::NotReady(uint8_t bits) const
{
    return (bits & kInitialising) || !(bits & kPowered) || (bits & kHoming) || (bits & kError);
}

void PanTiltControl::OnOpen()
{
    // Until the first OnTimer the switch follows powered_; from then on it follows the powered bit
    // of the stored status.
    view_.powerSwitch = powered_;
}

void PanTiltControl::OnTimer()
{
    const uint8_t bits = Bits();
    if (!(bits & kPowered)) {
        homingInProgress_ = false;
        stowInProgress_ = false;
        view_.homePressed = false;
        view_.lamp = Lamp::Grey;
        view_.powerSwitch = false;
        view_.stowPressed = false;
        return;
    }
    view_.powerSwitch = true;
    // This lamp is provisional: the branches below may replace it. A homed unit that reports an
    // error goes from green to red within the same tick.
    if ((bits & kHoming) || !(bits & kHomed)) {
        view_.lamp = Lamp::LightYellow;
    } else {
        view_.homePressed = false;
        view_.overridePressed = false;
        view_.lamp = Lamp::Green;
    }
    // The order of this chain is its priority, with an error ahead of everything. When no branch
    // applies the last text stays, so "STOW Complete" remains on later ticks.
    if (bits & kError) {
        view_.stateText = "  P/T ERROR";
        homingInProgress_ = false;
        stowInProgress_ = false;
        view_.stowPressed = false;
        view_.homePressed = false;
        view_.lamp = Lamp::Red;
    } else if (stowInProgress_ && (bits & kMoveComplete) && AtStowPosition()) {
        // Tested before stowPressed, which is still set on arrival and would otherwise hold the
        // text at "STOWING".
        view_.stateText = "  STOW Complete";
        stowInProgress_ = false;
        view_.stowPressed = false;
        stowed_ = true;
    } else if (view_.stowPressed) {
        view_.stateText = "  STOWING, Standby...";
        stowInProgress_ = true;
    } else if (bits & kInitialising) {
        view_.stateText = "  INITIALIZING";
        initInProgress_ = true;
        view_.lamp = Lamp::LightYellow;
    } else if (homingInProgress_ && (bits & kHomed)) {
        view_.stateText = "  HOME COMPLETE";
        homingInProgress_ = false;
        view_.overridePressed = false;
        view_.homePressed = false;
    } else if (bits & kHoming) {
        view_.homePressed = true;
        view_.stateText = "  HOMING";
        homingInProgress_ = true;
        view_.lamp = Lamp::LightYellow;
    } else if (initInProgress_ && (bits & kInitComplete)) {
        view_.stateText = "  INIT COMPLETE";
        homingInProgress_ = false;
        stowInProgress_ = false;
        initInProgress_ = false;
    }
}

void PanTiltControl::OnPowerSwitch()
{
    if (powered_) {
        if (!stowed_ && !dialogs_.Ask("Unit not Stowed, power down anyway?"))
            return;
        requests_.ResetPanTiltEntries();
        requests_.RequestPanTiltPower(false);
        // The shown switch is left alone here; OnTimer turns it off once the status no longer has
        // the powered bit.
        powered_ = false;
    } else {
        requests_.ResetPanTiltEntries();
        requests_.RequestPanTiltPower(true);
        powered_ = true;
        view_.powerSwitch = true;
    }
    view_.homePressed = false;
    view_.overridePressed = false;
    // Cleared in both directions, so a later power-down asks again unless a stow has completed or
    // SetStowed has set the flag since.
    stowed_ = false;
}

void PanTiltControl::OnHome()
{
    const uint8_t bits = Bits();
    if ((bits & kPowered) && (bits & kHoming) && !(bits & kInitialising)) {
        dialogs_.Warn("To Cancel Home operation, power down the P/T and restart");
        return;
    }
    if (NotReady(bits)) {
        dialogs_.Warn("Unable to perform Home operation,  Unit not initialized");
        view_.homePressed = false;
        return;
    }
    if ((bits & kHomed) && !dialogs_.Ask("Home/Zero Operation has already been performed, are you sure?"))
        return;
    requests_.ResetPanTiltEntries();
    view_.homePressed = true;
    requests_.RequestPanTiltHome();
    homingInProgress_ = true;
    stowInProgress_ = false;
}

void PanTiltControl::OnOverride()
{
    const uint8_t bits = Bits();
    if (NotReady(bits)) {
        dialogs_.Warn("Unable to perform Zero operation,  Unit not initialized");
        view_.overridePressed = false;
        return;
    }
    const char* question = (bits & kHomed) ? "Home/Zero Operation has already been performed, are you sure?"
                                           : "Current Pan/Tilt location will become home. Are you sure?";
    if (!dialogs_.Ask(question))
        return;
    requests_.ResetPanTiltEntries();
    view_.overridePressed = true;
    requests_.RequestPanTiltZero();
    stowInProgress_ = false;
}

void PanTiltControl::OnStow()
{
    const uint8_t bits = Bits();
    if (NotReady(bits)) {
        dialogs_.Warn("Unable to perform Stow operation,  Unit not initialized");
        view_.stowPressed = false;
        return;
    }
    // stowed_ is not set here: OnTimer sets it when the move is complete at the stow angles.
    requests_.RequestPanTiltMove(panStow_, tiltStow_);
    view_.stowPressed = true;
    stowInProgress_ = true;
}

void PanTiltControl::RequestsDropped(const std::vector<CmdRequest>& dropped)
{
    // The command byte is compared only for requests of the pan-tilt kind.
    auto is = [](const CmdRequest& r, EcCommand id) {
        return r.kind == CmdKind::PanTilt && r.panTiltCommand == ToByte(id);
    };
    for (const CmdRequest& r : dropped) {
        if (is(r, EcCommand::PanTiltPower) && r.value != 0) {
            // With powered_ false again, the next click on the switch asks for power on instead of
            // off.
            powered_ = false;
            view_.powerSwitch = false;
            view_.stateText = "  POWER ON NOT SENT (link lost)";
        } else if (is(r, EcCommand::PanTiltHome)) {
            view_.homePressed = false;
            homingInProgress_ = false;
        } else if (is(r, EcCommand::PanTiltZero)) {
            view_.overridePressed = false;
        } else if (is(r, EcCommand::PanTiltMove) && stowInProgress_) {
            // A dropped move counts as the stow only while a stow is in progress.
            view_.stowPressed = false;
            stowInProgress_ = false;
        }
    }
}

// Takes statusLock_ itself, so a caller must not hold it: std::mutex is not recursive. With a pan
// stow of 10.0, a reported 10.4 passes and 10.6 does not.
bool PanTiltControl::AtStowPosition()
{
    // A move-complete bit left over from the previous move says nothing about the stow: the
    // stow is complete only where the unit reports itself at the stow angles.
    constexpr float kToleranceDeg = 0.5f;
    std::lock_guard<std::mutex> hold(statusLock_);
    // For these two models the tilt angle is ignored, and pan alone decides.
    const bool panOnly = status_.PanTiltModel == PANTILT_MODEL_PAN_ONLY || status_.PanTiltModel == PANTILT_MODEL_SS360;
    return std::fabs(status_.Pan - panStow_) <= kToleranceDeg &&
           (panOnly || std::fabs(status_.Tilt - tiltStow_) <= kToleranceDeg);
}

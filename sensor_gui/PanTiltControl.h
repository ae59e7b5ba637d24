#pragma once
// The logic of the "Pan/Tilt Control" dialog: power the pan-tilt unit on and off, home it,
// declare its present position home ("Override"), drive it to its stow position, and show its
// state once a second from the latest status block as a text and a coloured lamp. Each
// operation becomes one request to the controller; what is shown comes only from the status.
//
// Runs on the GUI thread; the status copy may be handed in whether or not the dialog is open.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/StatusBlock.h"
#include "sensor_gui/CommandQueue.h"
#include "sensor_gui/ScanForm.h"  // FormDialogs

class PanTiltRequests {
public:
    virtual ~PanTiltRequests() = default;
    virtual void RequestPanTiltPower(bool on) = 0;                 // command 15
    virtual void RequestPanTiltHome() = 0;                         // command 17
    virtual void RequestPanTiltMove(float pan, float tilt) = 0;    // command 16, move flag 0
    virtual void RequestPanTiltZero() = 0;                         // command 25
    virtual void ResetPanTiltEntries() = 0;                        // the main dialog's WM_APP + 41
};

struct PanTiltControlView {
    enum class Lamp { Grey, LightYellow, Green, Red };
    bool powerSwitch = false;
    bool homePressed = false;
    bool overridePressed = false;
    bool stowPressed = false;
    Lamp lamp = Lamp::Grey;
    std::string stateText;
    std::string stowText;
};

class PanTiltControl {
public:
    PanTiltControl(PanTiltRequests& requests, FormDialogs& dialogs, float panStowDeg, float tiltStowDeg);

    void SetStatus(const StatusBlock& status);
    void TakeFlagsFromStatus(const StatusBlock& status);
    void SetStowed(bool stowed) { stowed_ = stowed; }
    bool IsPowered() const { return powered_; }
    bool IsStowed() const { return stowed_; }

    void OnOpen();        // the dialog opens: the switch shows the powered flag, the stow text is made
    void OnTimer();       // once a second while open
    void OnPowerSwitch();
    void OnHome();
    void OnOverride();
    void OnStow();
    // Requests of this dialog dropped at a reconnect after a loss: the buttons show them as not
    // done (power off, no home, zero or stow under way).
    void RequestsDropped(const std::vector<CmdRequest>& dropped);

    const PanTiltControlView& View() const { return view_; }

private:
    uint8_t Bits();
    bool NotReady(uint8_t bits) const;
    bool AtStowPosition();

    PanTiltRequests& requests_;
    FormDialogs& dialogs_;
    float panStow_;
    float tiltStow_;
    std::mutex statusLock_;
    StatusBlock status_;
    bool powered_ = false;
    bool stowed_ = false;
    bool stowInProgress_ = false;
    bool homingInProgress_ = false;
    bool initInProgress_ = false;
    PanTiltControlView view_;
};

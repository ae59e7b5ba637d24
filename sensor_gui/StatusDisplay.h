#pragma once
// What the operator's window shows of each status block: the scan button and progress, the
// laser emission indicator, the pan-tilt controls, readouts and state text, the status LEDs,
// the temperature, humidity and voltage labels with their alarm colours and the fault list,
// pitch and roll, the CTD values, the one-time clock synchronisation and a status line in the
// log every 20 s. Plain logic: the window feeds it status blocks on the GUI thread and binds
// the resulting view to its controls; tests feed it blocks and read the view.
//
// Colours are Windows colour values 0x00BBGGRR, as the controls take them.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "protocol/StatusBlock.h"

namespace statuscolor {
inline constexpr uint32_t kAlarm = 0x0000FF;     // label palette: red
inline constexpr uint32_t kNormal = 0x505050;    // grey 80
inline constexpr uint32_t kWarning = 0x00B4B4;   // dark yellow
inline constexpr uint32_t kRed = 0x0000FF;       // LEDs and buttons
inline constexpr uint32_t kLightYellow = 0x80FFFF;
inline constexpr uint32_t kGreen = 0x00FF00;
inline constexpr uint32_t kGrey = 0x646464;
inline constexpr uint32_t kWhite = 0xFFFFFF;
inline constexpr uint32_t kBlack = 0x000000;
inline constexpr uint32_t kStale = 0xA0A0A0;     // a readout with no current value behind it
}  // namespace statuscolor

// Pan-tilt state bits of status byte 6.
namespace pantiltbits {
inline constexpr uint8_t kPowered = 0x01;
inline constexpr uint8_t kInitialising = 0x02;
inline constexpr uint8_t kInitComplete = 0x04;
inline constexpr uint8_t kHoming = 0x08;
inline constexpr uint8_t kHomed = 0x10;
inline constexpr uint8_t kMoving = 0x20;
inline constexpr uint8_t kMoveComplete = 0x40;
inline constexpr uint8_t kError = 0x80;
}  // namespace pantiltbits

struct LabelView {
    std::string text;
    uint32_t color = statuscolor::kNormal;
    bool blink = false;
};

struct LedView {
    bool on = true;
    uint32_t color = statuscolor::kGrey;
};

// Unknown: no current status, so whether the laser emits is not known (a hung controller may
// still have it on).
enum class LaserPicture : uint8_t { Off, Warning, Danger, ScanStart, Unknown };

struct StatusView {
    bool scanRunning = false;         // "Scan" button shows "Running"
    bool showClickToStop = false;
    uint16_t scanProgress = 0;        // percent
    LaserPicture laser = LaserPicture::Unknown;
    uint8_t laserHoldState = 0;       // the scan start's picture while held

    bool panEntryEnabled = false;
    bool tiltEntryEnabled = false;
    bool tiltReadoutVisible = true;
    bool moveEnabled = false;
    bool moveOn = false;
    uint32_t moveColor = statuscolor::kGrey;
    uint32_t moveTextColor = statuscolor::kWhite;
    std::string panReadout;
    std::string tiltReadout;
    std::string panTiltStateText;

    LedView panTiltLed;
    LedView pitchRollLed;

    // Until a status arrives, and again while none is current, the readouts say nothing is
    // known instead of showing the last (or a made-up) value.
    LabelView laserTemp{"Lsr: --", statuscolor::kStale};
    LabelView procTemp{"Proc: --", statuscolor::kStale};
    LabelView powerBoard{"PB: --", statuscolor::kStale};
    LabelView optics{"OCB: --", statuscolor::kStale};
    LabelView voltage{"Voltage: --", statuscolor::kStale};
    LabelView faults{"Faults: --", statuscolor::kStale};
    LabelView pitch{"Pitch: --", statuscolor::kStale};
    LabelView roll{"Roll: --", statuscolor::kStale};

    // The link light: green while statuses keep arriving, red once none came for kStaleAfter
    // (grey before the first look).
    LedView commLed;
    bool statusCurrent = false;

    std::optional<std::array<float, 3>> ctd;  // temperature, salinity, pressure when followed
};

// What a status block asks of the window besides the view.
struct StatusActions {
    bool requestTimeSync = false;     // queue the PC's clock for the controller (once a run)
    bool warningBeep = false;         // a pan-tilt move completed
    std::optional<std::string> logLine;  // for the daily log file only
};

class StatusDisplay {
public:
    // The controller sends a status every 150 ms; two missed ones and a margin for a busy
    // topside make the shown status stale (1 s).
    static constexpr std::chrono::milliseconds kStatusPeriod{150};
    static constexpr std::chrono::milliseconds kStaleMargin{700};
    static constexpr std::chrono::milliseconds kStaleAfter = 2 * kStatusPeriod + kStaleMargin;

    explicit StatusDisplay(bool ctdFromVehicle);

    StatusActions Show(const StatusBlock& status);
    // The window's periodic look: once no status arrived for kStaleAfter (or none ever did) the
    // link light turns red and the sensor's readouts are blanked. True when the view changed.
    bool Tick();
    // The link was reported down: stale at once, whatever the time since the last status.
    void LinkDown();
    const StatusView& View() const { return view_; }

    // A scan start shows its own laser picture for 6 s before the status takes over again;
    // state 0 ends the hold at once.
    void HoldLaserPicture(uint8_t state);
    // A pan-tilt move starts the move counter; completion is shown from the tenth status on.
    void StartMoveCounter() { moveCounter_ = 1; }

    // The emergency shutdown texts: every fault present, in payload order, each name on a
    // line of its own, never cut.
    static std::string FaultText(const std::array<uint8_t, 9>& faults);
    // The names of the faults present, in the packet's order.
    static std::vector<std::string> FaultNames(const std::array<uint8_t, 9>& faults);
    static std::string EmergencyMessage(const std::array<uint8_t, 9>& faults);

private:
    void ShowPanTilt(const StatusBlock& status, StatusActions& actions);
    void EvaluateLimits(const StatusBlock& status, bool afterBlank);
    void Blank();

    bool ctdFromVehicle_;
    StatusView view_;
    bool firstStatus_ = true;
    uint8_t previousBits_ = 0;
    int moveCounter_ = 0;
    bool timeSyncPending_ = true;
    bool lastFault_ = false;
    float lastPitch_ = 0.0f;
    float lastRoll_ = 0.0f;
    platform::SteadyTime laserHoldStart_{};
    platform::SteadyTime refreshStart_;
    platform::SteadyTime logStart_;
    std::optional<platform::SteadyTime> lastStatusAt_;
    bool blanked_ = true;  // the readouts show "--"
    LaserPicture statusLaser_ = LaserPicture::Unknown;  // what the last status told of the laser
};

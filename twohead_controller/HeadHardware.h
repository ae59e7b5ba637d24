#pragma once
// What a scan of the head is made of, handed to every object that takes part in one: the record
// pool, the status block, the parameter record, the current GUI configuration and the hardware
// behind the scan, seen through the few calls the acquisition and the laser head make of it.
//
// The scanner mirror and the laser are reached through ScanMirror and LaserControl, which the
// head's scanner I/O and optics electronics provide (adapters in HeadDevices); the stages that
// follow the acquisition (processing, the data link) through ScanStage.
#include "protocol/NXPacket.h"
#include "twohead_controller/GuiConfig.h"
#include "twohead_controller/HeadParameters.h"
#include "twohead_controller/RecordPool.h"

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

class Digitizer;
class HeadStatus;
class MessageSink;

// What reading a line's angles gave: the line's angles; no angles because the scan was being
// stopped (the line cannot be placed and goes back unsent); or a failed read.
enum class AngleRead { Read, Stopped, Failed };

// The azimuth mirror as a scan uses it.
class ScanMirror {
public:
    virtual ~ScanMirror() = default;
    // At the acquisition's start; a failure is logged by the caller and the scans then fail.
    virtual bool Init(const HeadParameters& params) = 0;
    // Parks the mirror and builds the sweep for the configuration.
    virtual bool Prepare(const NXGuiConfig& config, const HeadParameters& params) = 0;
    // Drive and feedback start on the shot clock.
    virtual bool Arm() = 0;
    // The N angles of the line just taken, degrees. Stopped leaves `angles` as they were.
    virtual AngleRead ReadLine(std::span<float> angles) = 0;
    // Stop the scan's tasks.
    virtual void RequestStop() = 0;
    // True: a Prepare under way (or to come) leaves its waits at once, the mirror where it is
    // (the scan it was for is given up); false again before the next START's Prepare.
    virtual void CancelPrepare(bool /*cancel*/) {}
};

// The laser and the optics board as a scan uses them.
class LaserControl {
public:
    virtual ~LaserControl() = default;
    // Brings up the board and the laser (the head's start-up).
    virtual bool Init(const HeadParameters& params) = 0;
    virtual bool PortOpen() const = 0;
    virtual bool RequestLaser(bool on) = 0;
    virtual bool RequestGain(int code) = 0;
    virtual bool RequestLaserStatus() = 0;
    // The eye-safe filter check; false when it failed or could not be run.
    virtual bool EyeSafeCheck() = 0;
    // The check in two halves (a START queued behind a stop asks for it early): Ask gives a
    // ticket (0: not asked; EyeSafeCheck is then used), Await that check's result.
    virtual uint64_t AskEyeSafeCheck() { return 0; }
    virtual bool AwaitEyeSafeCheck(uint64_t /*ticket*/) { return false; }
    // Waits (bounded) until the requests queued so far are carried out; false on the time-out.
    virtual bool WaitIdle(uint32_t /*milliseconds*/) { return true; }
    // Asked right before every laser-on frame, on the laser's own thread: false keeps the
    // emission off (the check says why and stops the scan). Empty clears it.
    virtual void SetLaserOnCheck(std::function<bool()> /*check*/) {}
    // Asked as each laser-on frame is written, under the laser's own lock: false keeps that
    // frame back and turns the laser off. Quick and lock-free. Empty clears it.
    virtual void SetLaserOnGate(std::function<bool()> /*gate*/) {}
    // Waits until the laser has been on long enough; false when keepWaiting turned false.
    virtual bool WaitWarmUp(const std::function<bool()>& keepWaiting) = 0;
    virtual uint8_t LaserRegister(int number) const = 0;  // 1..6
    virtual float CrystalTemperature() const = 0;
};

// A stage after the acquisition (processing, sending).
class ScanStage {
public:
    virtual ~ScanStage() = default;
    virtual bool PrepareScan(const GuiConfig& config) = 0;
    virtual void Go() = 0;
    // Ends the stage's part of the scan and returns when it has (bounded).
    virtual void StopScan() = 0;
};

struct HeadHardware {
    MessageSink* logger = nullptr;
    RecordPool* pool = nullptr;
    HeadStatus* status = nullptr;
    HeadParameters params{};
    GuiConfig config{};
    size_t packedLineSize = 0;  // one packed scan line, (7 P + 8) N + 14
    Digitizer* digitizer = nullptr;
    ScanMirror* mirror = nullptr;
    LaserControl* laser = nullptr;
    std::vector<ScanStage*> stages;
};

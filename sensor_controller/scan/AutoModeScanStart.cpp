// The scan start: how a start or stop from the topside is read (refused while manual acquisition
// runs, the laser-on ticket taken as it is read, a start kept while a stopped scan winds down and
// run after it), and the auto thread that takes a pending start, checks it and runs its scan mode.

#include "sensor_controller/scan/AutoMode.h"

#include "platform/Clock.h"
#include "sensor_controller/archive/RawArchive.h"
#include "sensor_controller/core/SensorData.h"
#include "sensor_controller/optics/MicroP.h"
#include "sensor_controller/scan/Electronics.h"
#include "sensor_controller/scan/ManualModeControl.h"
#include "sensor_controller/scan/Scanner.h"
#include "sensor_controller/scan/SensorProcessing.h"
#include "utils/MessageSink.h"

void AutoMode::SetScanning(uint8_t on)
{
    // The manual mode's continuous acquisition drives the same digitizer buffers and mirrors:
    // a start while it runs is refused, and said so.
    if (on && data_) {
        if (const ManualModeControl* manual = data_->GetManual(); manual && manual->IsAcquiringContinuously()) {
            Log(logger_, kLevelError, "Scan refused: continuous manual acquisition is running, switch it off first");
            return;
        }
    }
    // The laser on's ticket is taken as the start is read: a laser off read after it (in the same
    // packet, say) ends the scan wherever it has got to, and its laser on never fires.
    MicroP* microP = microP_ ? microP_ : (data_ ? data_->GetMicroP() : nullptr);
    std::unique_lock lock(gateLock_);
    if (on) {
        if (scanActive_ && run_.load() && !shuttingDown_) {
            lock.unlock();
            Log(logger_, kLevelWarning, "Scan start ignored: a scan is already running");
            return;
        }
        // A start while a scan runs changes nothing; one while a start is already asked for only
        // renews its ticket. A start that arrives while a stopped scan is still winding down is
        // kept and runs after it.
        if (shuttingDown_ || (scanActive_ && run_.load()))
            return;
        startTicket_ = microP ? microP->TakeLaserTicket() : 0;
        if (startPending_)
            return;
        if (!scanActive_)
            run_ = 1;
        startPending_ = true;
        gateWake_.notify_all();
        return;
    }
    startPending_ = false;
    if (!run_.load())
        return;  // a stop while idle
    run_ = 0;
    // A streamed recording waiting for a free slot would only notice the stop after the GUI took
    // a record: cancel it now, so the wait ends and the GUI gets its "RESET".
    if (streaming_ && archive_) {
        archive_->CancelTransfer();
        streaming_ = false;
    }
}

bool AutoMode::StartPending() const
{
    std::lock_guard lock(gateLock_);
    return startPending_;
}

bool AutoMode::AcquisitionStopAsked() const
{
    {
        std::lock_guard lock(gateLock_);
        if (!scanActive_)
            return false;
    }
    return !Running();
}

bool AutoMode::Running() const
{
    return run_.load() != 0 && !(microP_ && microP_->LaserTicketVoid(scanTicket_.load()));
}

void AutoMode::ScanLaserOff()
{
    if (!microP_)
        return;
    // Under the gate: a start read meanwhile takes its ticket before or after this off, never
    // between the off and the look at what it voided.
    std::lock_guard lock(gateLock_);
    const bool startStillGood = startPending_ && !microP_->LaserTicketVoid(startTicket_);
    const LaserOffOverride::Ticket next = microP_->RequestLaserOff();
    // Only this off came since the start was read (the count moved by one): the start is kept.
    if (startStillGood && startTicket_ + 1 == next)
        startTicket_ = next;
}

bool AutoMode::IsScanActive() const
{
    std::lock_guard lock(gateLock_);
    return scanActive_ || startPending_;
}

bool AutoMode::WaitScanIdle(uint32_t milliseconds)
{
    std::unique_lock lock(gateLock_);
    auto idle = [this] { return (!scanActive_ && !startPending_) || shuttingDown_; };
    return idle() || gateWake_.wait_for(lock, platform::RealWaitFor(milliseconds), idle);
}

void AutoMode::AutoModeLoop()
{
    for (;;) {
        {
            std::unique_lock lock(gateLock_);
            gateWake_.wait(lock, [this] { return startPending_ || shuttingDown_; });
            if (shuttingDown_)
                return;
            startPending_ = false;
            scanActive_ = true;
            run_ = 1;
            scanTicket_ = startTicket_;
        }
        ++scansRun_;
        sweepFailed_ = false;
        if (data_) {
            data_->SetScanState(1);
            data_->SetProgress(0);
        }

        if (!TakeComponents()) {
            Log(logger_, kLevelError, "Scan refused: the sensor's devices are not initialised");
            EndScan();
        } else if (!Running()) {
            Log(logger_, kLevelInfo, "Scan cancelled: the laser was switched off after the scan start");
            EndScan();
        } else {
            // The scan's own copies: a configuration arriving later does not change this scan.
            digitizer_cfg_ = electronics_->GetCFG();
            scanner_cfg_ = scanner_->GetConfig();
            processing_cfg_ = processing_->GetProcessingCFG();
            const uint8_t mode = scanner_cfg_.ScanMode;
            const std::string refused = CheckScanSettings(scanner_cfg_, digitizer_cfg_, scanner_->GetRefractiveIndex());
            if (mode != SCAN_MODE_STABLE_RASTER && mode != SCAN_MODE_MOVING_1D && mode != SCAN_MODE_MOVING_RASTER) {
                Log(logger_, kLevelError, "Invalid Mode %d", static_cast<int>(mode));
                // The GUI must not see "scanning" for ever after a mode the sensor does not run.
                EndScan();
            } else if (!refused.empty()) {
                Log(logger_, kLevelError, "Scan refused: %s", refused.c_str());
                EndScan();
            } else if (!scanner_->ComputeAzProfile()) {
                // The scanner says why (no ramp for this share of constant velocity, ...).
                Log(logger_, kLevelError, "Scan refused: the scanner cannot sweep this line");
                EndScan();
            } else if (mode == SCAN_MODE_STABLE_RASTER) {
                StableAzElScan();
            } else if (mode == SCAN_MODE_MOVING_1D) {
                ContinuousScan();
            } else {
                MovingAzElScan();
            }
        }

        {
            std::lock_guard lock(gateLock_);
            scanActive_ = false;
            streaming_ = false;
        }
        gateWake_.notify_all();
    }
}

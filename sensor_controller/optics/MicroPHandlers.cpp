// MicroP's handling of each request (the laser's on and off sequence, gain, solenoids, faults) and scan support.

#include "sensor_controller/optics/MicroP.h"

#include "platform/Clock.h"
#include "sensor_controller/core/SensorData.h"
#include "utils/MessageSink.h"

#include <algorithm>
#include <cstring>
#include <iostream>

// ---------------------------------------------------------------------------------------------
// Handlers

void MicroP::SwitchSensor1(bool on)
{
    if (sensor1Switch_) {
        sensor1Switch_(on);
        return;
    }
    if (ScannerControl* scanner = data_ ? data_->GetScannerControl() : nullptr)
        scanner->EnableSensor1(static_cast<uint8_t>(on ? 1 : 0));
}

bool MicroP::DoLaserState(uint8_t on, LaserOffOverride::Ticket ticket)
{
    int result = kNoExchange;
    bool ok = false;
    bool confirm = true;  // the laser's own word is asked for
    if (on) {
        SwitchSensor1(true);
        if (data_)
            data_->SetAuxPowerState(41);
        // The laser's supply settles before it takes the command. A laser off asked for since
        // this laser on ends the pause at once, and no emission command goes out for it.
        const bool settled = laserOffOverride_.Settle(ticket, 3000);
        const uint8_t emissionOn = 1;
        for (int attempt = 0; attempt < 2 && settled && !ok && !Aborting(); ++attempt) {
            if (attempt > 0)
                Pause(250);
            result = Exchange(kCmdLaserEmission, &emissionOn, &ticket);
            ok = result == kOk;
            if (result == kOverruled)
                break;
        }
        if (laserOffOverride_.Overruled(ticket) && !ok) {
            // The laser off owed comes next; the supply is its to switch off.
            LaserLog("Laser on overridden by a laser off");
            return false;
        }
        if (ok) {
            laserOn_.store(1);
            if (data_)
                data_->SetLaserOn(1);
        } else {
            Log(logger_, kLevelError, "ERROR: switching Laser ON!, error: %d", result);
        }
        if (ok) {
            // The laser's start time runs from the accepted emission command.
            std::lock_guard lock(laserOnTimerLock_);
            laserOnTimer_.Start();
        }
    } else {
        // The wind-down before the supply goes is owed only when the emission may have been on:
        // a laser on was tried since the last confirmed off. A second off (the link restart's,
        // then the teardown's) has nothing to wind down and does not cost its 2.25 s again.
        const bool windDown = emissionSinceOff_.load() || laserOn_.load() != 0;
        // Nor has the laser anything to confirm then: it is off since the last confirmed off,
        // and its supply may be down already (a laser on overridden in its settling pause, the
        // teardown's off after the scan's), so it would not answer at all.
        confirm = windDown;
        for (int attempt = 0; attempt < 3 && !ok; ++attempt) {
            if (attempt > 0)
                Pause(250);
            result = CommandByteReply(kCmdLaserEmission, 0);
            ok = result == kOk;
        }
        if (ok) {
            laserOn_.store(0);
            if (data_)
                data_->SetLaserOn(0);
        } else if (!Aborting()) {
            Log(logger_, kLevelError, "ERROR: switching Laser OFF!, error: %d", result);
        }
        if (windDown) {
            Pause(250);
            Pause(2000);
        }
        SwitchSensor1(false);
        if (ok)
            emissionSinceOff_.store(false);
        if (data_)
            data_->SetAuxPowerState(40);
    }
    // The emission is on, but a laser off came meanwhile: it follows at once, unchecked.
    if (on && laserOffOverride_.Overruled(ticket))
        return ok;
    if (!confirm) {
        std::lock_guard lock(queueLock_);
        if (!laserOffPending_)
            laserOffOwed_.store(false);
        return ok;
    }
    Pause(500);
    // At teardown with nothing owed the checks are cut short: that is no bad response.
    const bool echoed = CheckLaserOutput(on ? "SSSD 1" : "SSSD 0");
    if (!echoed && !Aborting())
        Log(logger_, kLevelError, on ? "ERROR: bad response issuing laser command ON" : "ERROR: bad response issuing laser command OFF");
    if (on) {
        // Confirmed on: the board took the command and the laser said so. A laser off that came
        // in meanwhile has already released the waiters.
        {
            std::lock_guard lock(laserOnTimerLock_);
            if (laserStart_ == LaserStart::Pending)
                laserStart_ = ok && echoed ? LaserStart::Confirmed : LaserStart::Failed;
        }
        laserStartWake_.notify_all();
    }
    if (!on) {
        // Another laser off asked for while this one ran is still owed: the teardown waits for
        // it, and its waits must not be cut short.
        std::lock_guard lock(queueLock_);
        if (!laserOffPending_)
            laserOffOwed_.store(false);
    }
    return ok;
}

bool MicroP::SwitchSolenoid(uint8_t number, uint8_t state)
{
    const int result = CommandByteReply(number == 1 ? kCmdSolenoid1 : kCmdSolenoid2, state);
    if (result != kOk) {
        if (!Aborting())
            Log(logger_, kLevelError, "ERROR: engaging Solenoid%d, state: %d, error %d", number, state, result);
        return false;
    }
    return true;
}

bool MicroP::DoSetGain(uint8_t gain)
{
    gain = std::clamp<uint8_t>(gain, 1, 12);
    int level;
    bool switched;
    if (gain <= 4) {
        level = gain - 1;
        switched = SwitchSolenoid(1, 1) && SwitchSolenoid(2, 0);
    } else if (gain <= 8) {
        level = gain - 5;
        switched = SwitchSolenoid(2, 1) && SwitchSolenoid(1, 0);
    } else {
        level = gain - 9;
        switched = SwitchSolenoid(1, 0) && SwitchSolenoid(2, 0);
    }
    if (!switched)
        return false;
    const int result = CommandByteReply(kCmdGainLevel, static_cast<uint8_t>(std::min(level, 3)));
    if (result != kOk) {
        if (!Aborting())
            Log(logger_, kLevelError, "ERROR: setting gain, error %d", result);
        return false;
    }
    gainLastSet_.store(gain);
    return true;
}

bool MicroP::DoSolenoids(uint8_t s1, uint8_t s2)
{
    if (!SwitchSolenoid(1, s1) || !SwitchSolenoid(2, s2))
        return false;
    // The solenoids choose the receiver's gain band (1-4, 5-8 or 9-12) and the level sent last
    // the gain within it. Moved on their own (the topside's start-up bytes), they make another
    // gain: the gain last set follows them, so the status reports the gain the receiver has and
    // the gain check does not report the solenoids the topside asked for as a fault. Both on is
    // no band: the gain stays, and the check reports the mismatch.
    const uint8_t gain = gainLastSet_.load();
    if (gain == 0 || (s1 != 0 && s2 != 0))
        return true;
    const int level = gain >= 9 ? gain - 9 : gain >= 5 ? gain - 5 : gain - 1;
    const int band = s1 != 0 ? 1 : s2 != 0 ? 5 : 9;
    gainLastSet_.store(static_cast<uint8_t>(band + std::min(level, 3)));
    return true;
}

bool MicroP::DoAutoLaserOff(uint8_t on)
{
    const int result = CommandByteReply(kCmdAutoLaserOff, on ? 1 : 0);
    if (result != kOk)
        Log(logger_, kLevelError, "ERROR: setting Auto Laer Off, state: %d, error %d", on ? 1 : 0, result);
    return result == kOk;
}

bool MicroP::DoClearFaults()
{
    std::cout << "Clearing MicroP Faults" << std::endl;
    const int result = CommandReply(kCmdClearFaults);
    if (result != kOk)
        Log(logger_, kLevelError, "ERROR: clearing MicroP faults, error %d", result);
    return result == kOk;
}

bool MicroP::DoSetDevicePower(uint8_t pattern)
{
    const int result = CommandByteReply(kCmdDevicePower, pattern);
    if (result != kOk && !Aborting())
        Log(logger_, kLevelError, "ERROR: setting Device Power: %d, error %d", pattern, result);
    return result == kOk;
}

bool MicroP::DoStartPitchRollAve()
{
    std::cout << "DoStartPitchRollAve" << std::endl;
    const int result = CommandReply(kCmdStartAverage);
    if (result != kOk)
        Log(logger_, kLevelError, "ERROR: Starting MicroP Pitch Roll Averaging, error %d", result);
    return result == kOk;
}

bool MicroP::DoGetPitchRollAve()
{
    const int result = CommandReply(kCmdAverage);
    bool good = false;
    if (result == kOk && replyLength_ >= 8) {
        float pitch, roll;
        std::memcpy(&pitch, reply_.data(), sizeof pitch);
        std::memcpy(&roll, reply_.data() + 4, sizeof roll);
        std::lock_guard lock(statusLock_);
        average_ = PitchRollBlock{pitch, roll, 0.0};
        averageGood_ = true;
        good = true;
    } else {
        Log(logger_, kLevelError, "ERROR: Getting PR Average, error %d", result);
        std::lock_guard lock(statusLock_);
        averageGood_ = false;
    }
    averageReady_.store(true);
    return good;
}

// ---------------------------------------------------------------------------------------------
// Scan support

void MicroP::EnablePolling(uint8_t on)
{
    std::lock_guard lock(pollLock_);
    pollingOn_ = pollingOverride_ != 0 ? true : on != 0;
}

bool MicroP::WaitLaserStart(const std::function<bool()>& keepWaiting)
{
    // The laser-on sequence itself (requests queued ahead of it, the supply's settling time, two
    // tries of the emission command and the echo check) ends well within this.
    constexpr double kLaserOnSequenceSec = 15.0;
    const platform::SteadyTime begin = platform::Now();
    std::unique_lock lock(laserOnTimerLock_);
    for (;;) {
        if (stopping_.load() || (keepWaiting && !keepWaiting()))
            return false;
        if (laserStart_ == LaserStart::Idle || laserStart_ == LaserStart::Failed)
            return false;
        if (laserStart_ == LaserStart::Confirmed && laserOnTimer_.GetElapsedSeconds() >= laserStartTime_)
            return true;
        if (laserStart_ == LaserStart::Pending &&
            std::chrono::duration<double>(platform::Now() - begin).count() > kLaserOnSequenceSec) {
            lock.unlock();
            Log(logger_, kLevelError, "ERROR: the laser did not confirm its emission within %.0f s", kLaserOnSequenceSec);
            return false;
        }
        // Woken at once by a confirmation, a failure or a laser off; the caller's stop is seen
        // within one step.
        laserStartWake_.wait_for(lock, platform::RealWaitFor(200));
    }
}

bool MicroP::StartPitchRollAverage()
{
    if (firmwareMajor_.load() < 4) {
        std::lock_guard lock(statusLock_);
        startSnapshot_ = PitchRollBlock{record_.Pitch, record_.Roll, 0.0};
        averageReady_.store(false);
        return true;
    }
    averageReady_.store(false);
    {
        std::lock_guard lock(queueLock_);
        if (queued_ < kQueueEntries) {
            queue_[(readIndex_ + queued_) % kQueueEntries] = Request{kReqStartAverage, 0, 0};
            ++queued_;
        }
    }
    requestSignal_.Release();
    return true;
}

bool MicroP::GetPitchRollAverage(PitchRollBlock* block)
{
    if (!block)
        return false;
    if (firmwareMajor_.load() < 4) {
        for (int i = 0; i < 40; ++i) {
            if (!noStatusYet_.load()) {
                std::lock_guard lock(statusLock_);
                endSnapshot_ = PitchRollBlock{record_.Pitch, record_.Roll, 0.0};
                *block = PitchRollBlock{(startSnapshot_.Pitch + endSnapshot_.Pitch) / 2.0,
                                        (startSnapshot_.Roll + endSnapshot_.Roll) / 2.0, 0.0};
                return true;
            }
            platform::Sleep(100);
        }
    } else {
        averageReady_.store(false);
        {
            std::lock_guard lock(queueLock_);
            if (queued_ < kQueueEntries) {
                queue_[(readIndex_ + queued_) % kQueueEntries] = Request{kReqGetAverage, 0, 0};
                ++queued_;
            }
        }
        requestSignal_.Release();
        for (int i = 0; i < 40; ++i) {
            if (averageReady_.load()) {
                std::lock_guard lock(statusLock_);
                if (averageGood_) {
                    // The board averages raw readings; calibrate once, here.
                    average_.Pitch = average_.Pitch * pitchSlope_ + pitchOffset_;
                    average_.Roll = average_.Roll * rollSlope_ + rollOffset_;
                    averageGood_ = false;
                    *block = average_;
                    return true;
                }
                break;  // the board's answer failed: do not hand out a stale pair
            }
            platform::Sleep(100);
        }
    }
    *block = PitchRollBlock{};
    Log(logger_, kLevelError, "ERROR Retrieving Pitch Roll Average");
    return false;
}

OpticsStatusRecord MicroP::StatusRecord()
{
    std::lock_guard lock(statusLock_);
    return record_;
}

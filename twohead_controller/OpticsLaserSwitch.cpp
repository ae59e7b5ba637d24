// The laser's emission switched on and off (with the supply cut when the off is not taken), and the power-down.
#include "twohead_controller/OpticsElectronics.h"

#include "protocol/NXStatusBlock.h"
#include "twohead_controller/HeadStatus.h"
#include "utils/MessageSink.h"

bool OpticsElectronics::LaserSwitchOn()
{
    // A laser off asked for since this laser on was queued (a stop of the scan it was for)
    // wins at any step: the emission is not switched on only to be switched off again.
    const auto dropped = [this] {
        if (laserOnWithheld_)
            Log(logger_, kLevelError, "Laser-on frame withheld: the GUI has shown no sign of life; the laser stays off");
        else
            Log(logger_, kLevelInfo, "Laser on dropped: a laser off came before it was carried out");
        laserOnWithheld_ = false;
        return true;
    };
    SetStatusLed(0, 0);
    if (CutShort())
        return dropped();
    SetT0Amps(257);
    if (!Step(3000))
        return dropped();
    // The limits are checked on the readings as they stand now: a condition that arose after
    // the START was taken, or during the settle time, keeps the emission off. The laser off
    // that follows puts the T0 amplifiers and the LEDs back.
    PollBoardStatus();
    if (CutShort())
        return dropped();
    if (!LaserOnAllowed()) {
        {
            std::lock_guard lock(queueLock_);
            laserOffOwed_ = true;
        }
        return true;
    }
    int result = kNoAnswer;
    laserOnWithheld_ = false;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if ((attempt > 0 && !Step(250)) || CutShort())
            return dropped();
        result = BoardByte(kBoardLaserEmission, 1);
        if (result == kAnswered)
            break;
    }
    if (laserOnWithheld_)
        return dropped();
    const bool on = result == kAnswered;
    if (on) {
        {
            std::lock_guard lock(laserOnTimerLock_);
            laserOnTimer_.Start();  // the warm-up counts from the emission
        }
        laserOn_.store(true);
        status_.Update([](HeadStatus::Block& block) { block[nxstatus::kLaserState] = 1; });
    } else {
        Log(logger_, kLevelError, "ERROR: switching Laser ON!, error: %d", result);
    }
    // A laser off owed now goes first: the echo is not waited for.
    if (!Step(500) || CutShort())
        return on;
    const bool echoed = ReplyCheck("SSSD 1");
    // A laser off that came during the check cut it short: no bad response.
    if (!echoed && CutShort())
        return on;
    if (!echoed)
        Log(logger_, kLevelError, "ERROR: bad response issuing laser command ON");
    return on && echoed;
}

bool OpticsElectronics::LaserSwitchOff()
{
    // Its own waits are not cut by a laser off owed meanwhile (that one follows it).
    struct InLaserOff {
        bool& flag;
        bool was;
        explicit InLaserOff(bool& f) : flag(f), was(f) { flag = true; }
        ~InLaserOff() { flag = was; }
    } inLaserOff(inLaserOff_);
    // Answers of a request cut short for it may still be waiting: they are not this one's.
    Drain();
    int result = kNoAnswer;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0)
            Pause(250);
        result = BoardByte(kBoardLaserEmission, 0);
        if (result == kAnswered)
            break;
    }
    bool off = result == kAnswered;
    if (off) {
        laserOn_.store(false);
        laserOffFailed_.store(false);
        gainCode_.store(1);
        eyeSafe_.store(false);
        status_.Update([](HeadStatus::Block& block) { block[nxstatus::kLaserState] = 0; });
        SetT0Amps(1);
        SetStatusLed(40, 3960);
        // These pauses only hold the board. A START's check waiting behind them goes ahead: its
        // own filter moves and the laser on's 3 s settle time keep the next emission further
        // than both from this off. The reply check's second attempt covers a laser that
        // answers late.
        PauseUnlessCheckWaits(2000);
    } else {
        Log(logger_, kLevelError, "ERROR: switching Laser OFF!, error: %d", result);
        off = EscalateLaserOff();
    }
    PauseUnlessCheckWaits(500);
    if (!ReplyCheck("SSSD 0"))
        Log(logger_, kLevelError, "ERROR: bad response issuing laser command OFF");
    return off;
}

bool OpticsElectronics::EscalateLaserOff()
{
    // The laser did not take the off: its controller loses its supply instead. The scanner and
    // the optical sensors keep theirs.
    laserOffFailed_.store(true);
    const int result = BoardByte(kBoardDevicePower, kPowerAll & ~kPowerLaser);
    if (result == kAnswered) {
        Log(logger_, kLevelError, "ERROR: laser off failed, laser controller powered down");
        laserOn_.store(false);
        gainCode_.store(1);
        eyeSafe_.store(false);
        status_.Update([](HeadStatus::Block& block) { block[nxstatus::kLaserState] = 0; });
        return true;
    }
    // Neither worked: the laser off stays owed and is tried again on the thread's next pass.
    Log(logger_, kLevelError, "ERROR: laser off failed, laser controller could not be powered down, error %d", result);
    std::lock_guard lock(queueLock_);
    laserOffOwed_ = true;
    return false;
}

bool OpticsElectronics::AutoLaserOff(uint8_t on)
{
    const int state = on ? 1 : 0;
    const int result = BoardByte(kBoardAutoLaserOff, static_cast<uint8_t>(state));
    if (result != kAnswered)
        Log(logger_, kLevelError, "ERROR: setting Auto Laer Off, state: %d, error %d", state, result);
    return result == kAnswered;
}

bool OpticsElectronics::PowerDown()
{
    faultPolls_ = 0;
    boardLevel_ = -1;
    bool ok = LaserSwitchOff();
    ok &= SetT0Amps(0);
    ok &= DevicePower(kPowerLaserScanner);
    Pause(50);
    ok &= DevicePower(0);
    Pause(50);
    return ok;
}

// The receiver's gain, its solenoids and the eye-safe optical filter check.
#include "twohead_controller/OpticsElectronics.h"

#include "twohead_controller/OpticsBoardAnswer.h"
#include "utils/MessageSink.h"

#include <algorithm>
#include <cstring>

using optics_detail::Answer;

bool OpticsElectronics::Solenoid(uint8_t number, uint8_t state)
{
    const int result = BoardByte(number == 1 ? kBoardSolenoid1 : kBoardSolenoid2, state);
    if (result != kAnswered)
        Log(logger_, kLevelError, "ERROR: engaging Solenoid%d, state: %d, error %d", number, state, result);
    return result == kAnswered;
}

bool OpticsElectronics::SetGain(uint8_t v)
{
    if (v > 12) {
        Log(logger_, kLevelError, "ERROR - Invalid Gain Value: %d", v);
        return false;
    }
    if (CheckWaits()) {
        // A START's eye-safe check comes next and puts the filter in place; the START sets its
        // own gain after its laser on. Until then the board stays at the lowest level.
        if (boardLevel_ != 0) {
            const int result = BoardByte(kBoardGainLevel, 0);
            if (result != kAnswered) {
                boardLevel_ = -1;
                Log(logger_, kLevelError, "ERROR: setting gain, error %d", result);
                return false;
            }
            boardLevel_ = 0;
        }
        gainCode_.store(1);
        return true;
    }
    // Each board step is followed by a look for a laser off owed, which goes first.
    const auto step = [this](bool done) { return done && !CutShort(); };
    int level = 0;
    if (v >= 5)
        filterMoves_.fetch_add(1);  // a check made before this no longer stands
    if (v >= 9) {
        if (!(step(Solenoid(1, 0)) && step(Solenoid(2, 0))))
            return false;
        level = v - 9;
    } else if (v >= 5) {
        if (!(step(Solenoid(2, 1)) && step(Solenoid(1, 0))))
            return false;
        level = v - 5;
    } else {
        if (!(gainCode_.load() <= 4 && eyeSafe_.load()) && !step(EyeSafeCheckNow()))
            return false;
        level = std::max(v - 1, 0);
    }
    const int result = BoardByte(kBoardGainLevel, static_cast<uint8_t>(std::min(level, 3)));
    boardLevel_ = result == kAnswered ? std::min(level, 3) : -1;
    if (result != kAnswered) {
        Log(logger_, kLevelError, "ERROR: setting gain, error %d", result);
        return false;
    }
    gainCode_.store(v);
    return true;
}

bool OpticsElectronics::EyeSafeCheckNow()
{
    // A laser off owed ends the check between its board exchanges, failed (the filter's
    // position is then unknown, so the next gain or START checks again).
    const auto cut = [this] {
        Log(logger_, kLevelInfo, "Eye Safe Optical Filter check cut short: a laser off goes first");
        eyeSafe_.store(false);
        return false;
    };
    Solenoid(1, 0);
    if (CutShort())
        return cut();
    Solenoid(2, 1);
    for (int i = 0; i < 5 && statusCopy_[3] != 0 && !CutShort(); ++i)
        ReadStatus();
    statusCopy_[3] = 0;

    Drain();
    if (!Step(500) || CutShort())
        return cut();
    const uint8_t on = 1;
    SendFrame(kBoardSolenoid1, std::span<const uint8_t>(&on, 1));  // its answer is not awaited

    int there = 0, notThere = 0, transition = 0;
    for (int i = 0; i < 30; ++i) {
        if (CutShort())
            return cut();
        SendFrame(kBoardStatus, {});
        Pause(1);
        expectedAnswer_ = Answer(kBoardStatus);
        if (ReadAnswer(true) && replyLength_ == kStatusBytes)
            std::memcpy(statusCopy_.data(), reply_.data(), kStatusBytes);
        if (statusCopy_[3] == 0)
            ++there;
        else
            ++notThere;
        if (there >= 2 && notThere >= 2)
            transition = 1;
    }
    Log(logger_, kLevelInfo, "Eye Safe Optical Filter State there %d, not there %d, transition %d", there, notThere,
        transition);
    const bool passed = transition == 1;
    if (passed)
        Log(logger_, kLevelInfo, "Eye Safe Optical Filter check Passed");
    else
        Log(logger_, kLevelError, "Eye Safe Optical Filter check Failed");

    bool back = false;
    for (int attempt = 0; passed && attempt < 3 && !back; ++attempt) {
        if ((attempt > 0 && !Step(100)) || CutShort())
            return cut();
        back = Solenoid(1, 1) && Solenoid(2, 0);
    }
    if (!back)
        Log(logger_, kLevelError, "Placing system back into eyesafe mode failed, ");
    eyeSafe_.store(passed && back);
    return passed && back;
}

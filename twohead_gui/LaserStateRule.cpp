/*
 * Keeps the state behind the laser display and turns it into an image and texts on request. Start
 * opens a scan and clears earlier laser reports, the two Report methods feed in what the heads
 * say, and Tick flips the animation phase. Shown derives the view from these without changing
 * anything.
 */
#include "twohead_gui/LaserStateRule.h"

#include <algorithm>

namespace ysolde {

void LaserStateRule::Start(int highestCode, unsigned headsStarted, platform::SteadyTime now)
{
    on_ = true;
    headsStarted_ = headsStarted;
    highestCode_ = highestCode;
    holdEnd_ = now + kCodeHold;
    secondPhase_ = false;
    reported_ = {};
    laserOn_ = {};
}

void LaserStateRule::Stop()
{
    on_ = false;
    headsStarted_ = 0;
    secondPhase_ = false;
}

void LaserStateRule::ReportCodes(int head1Code, int head2Code, platform::SteadyTime now)
{
    // With a start at 0 ms, a code reported at 2999 ms is dropped and one at 3000 ms counts.
    if (on_ && now < holdEnd_)
        return;
    highestCode_ = std::max(head1Code, head2Code);
}

void LaserStateRule::ReportLasers(bool head1On, bool head2On)
{
    reported_ = {true, true};
    laserOn_ = {head1On, head2On};
}

void LaserStateRule::Tick()
{
    if (on_)
        secondPhase_ = !secondPhase_;
}

LaserStateRule::View LaserStateRule::Shown() const
{
    View view;
    if (!on_) {
        view.text = "Laser Off";
        return view;
    }
    const bool high = highestCode_ > kHighestLowPowerCode;
    view.image = high ? (secondPhase_ ? Image::HighPower2 : Image::HighPower1)
                      : (secondPhase_ ? Image::LowPower2 : Image::LowPower1);
    view.text = high ? "Laser On (high power)" : "Laser On (low power)";
    // A head is named only if it took the start, has reported since and said off; with
    // headsStarted_ = 2 only head 2 can appear.
    std::array<bool, 2> off{};
    for (size_t i = 0; i < 2; ++i)
        off[i] = (headsStarted_ & (1u << i)) != 0 && reported_[i] && !laserOn_[i];
    // One line, so the panel's narrow command column shows it whole.
    if (off[0] && off[1])
        view.note = "Heads 1, 2: laser off";
    else if (off[0] || off[1])
        view.note = off[0] ? "Head 1: laser off" : "Head 2: laser off";
    return view;
}

const char* LaserStateRule::ImageName(Image image)
{
    switch (image) {
    case Image::LowPower1: return "low1";
    case Image::LowPower2: return "low2";
    case Image::HighPower1: return "high1";
    case Image::HighPower2: return "high2";
    case Image::Stopped: break;
    }
    return "off";
}

}  // namespace ysolde

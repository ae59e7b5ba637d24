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
    for (int h = 0; h < 2; ++h) {
        const size_t i = static_cast<size_t>(h);
        if ((headsStarted_ & (1u << h)) == 0 || !reported_[i] || laserOn_[i])
            continue;
        if (!view.note.empty())
            view.note += '\n';
        view.note += "Head " + std::to_string(h + 1) + ": laser off";
    }
    return view;
}

const char* LaserStateRule::ImageName(Image image)
{
    switch (image) {
    case Image::LowPower1:
        return "low1";
    case Image::LowPower2:
        return "low2";
    case Image::HighPower1:
        return "high1";
    case Image::HighPower2:
        return "high2";
    case Image::Stopped:
        break;
    }
    return "off";
}

}  // namespace ysolde

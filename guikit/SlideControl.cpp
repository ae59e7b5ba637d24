/*
 * Maps an axis and pointer given as doubles onto QSlider's whole steps: ToStep converts each of
 * them, and the slider's valueChanged goes out again as pointerValueChanged.
 */
#include "guikit/SlideControl.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace {

int ToStep(double value)
{
    if (std::isnan(value))
        return 0;
    // The clamp must come before the cast: converting a double beyond int's range is undefined, as
    // it is for NaN.
    return static_cast<int>(std::clamp(std::trunc(value), static_cast<double>(INT_MIN), static_cast<double>(INT_MAX)));
}

}  // namespace

SlideControl::SlideControl(QWidget* parent) : QSlider(Qt::Horizontal, parent)
{
    setRange(0, 100);
    setTickPosition(QSlider::TicksBelow);
    connect(this, &QSlider::valueChanged, this, [this](int newValue) { emit pointerValueChanged(newValue); });
}

void SlideControl::SetAxis(double min, double max)
{
    const int low = ToStep(std::min(min, max));
    const int high = ToStep(std::max(min, max));
    setRange(low, high);
    // A tenth of the axis: 0 to 100 gives 10, while 0 to 5 gives 5 / 10 = 0, raised to 1.
    setTickInterval(std::max((high - low) / 10, 1));
    setPageStep(std::max((high - low) / 10, 1));
}

void SlideControl::SetPointerValue(double value)
{
    setValue(ToStep(value));
}

void SlideControl::SetIndicator(bool indicatorOnly)
{
    indicator_ = indicatorOnly;
    setAttribute(Qt::WA_TransparentForMouseEvents, indicatorOnly);
    setFocusPolicy(indicatorOnly ? Qt::NoFocus : Qt::StrongFocus);
}

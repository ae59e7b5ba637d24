/*
 * Turns estimates in minutes into display texts, and a done fraction into a bar position. All
 * numbers pass through Whole, so an estimate that is NaN or infinite shows as 0.
 */
#include "processing_app/ProgressTexts.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// Whole numbers as the display takes them (truncated toward zero), safe for any double.
int Whole(double value)
{
    // clamp would let NaN through, and casting that to int is undefined.
    if (!std::isfinite(value))
        return 0;
    return static_cast<int>(std::clamp(std::trunc(value), -2.0e9, 2.0e9));
}

std::string Format(const char* format, int a, int b = 0)
{
    char text[96];
    std::snprintf(text, sizeof text, format, a, b);
    return text;
}

}  // namespace

std::string FileTotalText(double t)
{
    return t < 1.0 ? Format("total: %d sec", Whole(t * 60.0)) : Format("total: %d min", Whole(t + 0.5));
}

std::string FileRemainingText(double fraction, double t)
{
    const double r = (1.0 - fraction) * t;
    // Seconds are rounded too, so 0.995 minutes left reads "60 sec".
    return r < 1.0 ? Format("remaining: %d sec", Whole(r * 60.0 + 0.5)) : Format("remaining: %d min", Whole(r + 0.5));
}

std::string AllFilesText(double a)
{
    if (a < 1.0)
        return Format("total remaining all files: %d sec", Whole(a * 60.0));
    if (a < 60.0)
        return Format("total remaining all files: %d min", Whole(a + 0.5));
    const int hours = Whole(a / 60.0);
    // Minutes are what the whole hours leave, truncated: 125.7 gives 2 hr 5 min.
    return Format("total remaining all files: %d hr %d min", hours, Whole(a - 60.0 * hours));
}

int ProgressPosition(double fraction)
{
    return std::clamp(Whole(fraction * 100.0), 0, 100);
}

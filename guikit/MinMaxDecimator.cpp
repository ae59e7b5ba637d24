/*
 * Walks the samples once and folds neighbours that land on the same pixel column into one
 * ColumnRange. Both DecimateMinMax overloads run the same template and differ only in the lambda
 * that yields x. Only the newest range is ever extended, so a falling x could list a column twice.
 */
#include "guikit/MinMaxDecimator.h"

#include <algorithm>
#include <cmath>

namespace guikit {
namespace {

template <class XAt>
void Decimate(size_t count, XAt xAt, std::span<const double> y, const ColumnMapping& mapping,
              std::vector<ColumnRange>& out)
{
    out.clear();
    bool inGap = true;
    for (size_t i = 0; i < count; ++i) {
        const double value = y[i];
        const double x = xAt(i);
        if (std::isnan(value) || std::isnan(x)) {
            inGap = true;
            continue;
        }
        // With origin 10 and 2 pixels per unit, x = 11.7 gives floor(3.4) = 3. The clamp works on
        // doubles because casting an out-of-range double to int is undefined.
        const double position = std::floor((x - mapping.xOrigin) * mapping.pixelsPerUnit);
        const int column = static_cast<int>(std::clamp(position, static_cast<double>(mapping.firstColumn),
                                                       static_cast<double>(mapping.lastColumn)));
        // After a gap a new range starts even in the same column, so the break is kept.
        if (!inGap && !out.empty() && out.back().column == column) {
            ColumnRange& range = out.back();
            range.min = std::min(range.min, value);
            range.max = std::max(range.max, value);
            range.last = value;
            continue;
        }
        out.push_back(ColumnRange{column, value, value, value, value, inGap});
        inGap = false;
    }
}

}  // namespace

void DecimateMinMax(std::span<const double> y, double x0, double dx, const ColumnMapping& mapping,
                    std::vector<ColumnRange>& out)
{
    Decimate(y.size(), [x0, dx](size_t i) { return x0 + static_cast<double>(i) * dx; }, y, mapping, out);
}

void DecimateMinMax(std::span<const double> x, std::span<const double> y, const ColumnMapping& mapping,
                    std::vector<ColumnRange>& out)
{
    Decimate(std::min(x.size(), y.size()), [x](size_t i) { return x[i]; }, y, mapping, out);
}

bool IsNonDecreasing(std::span<const double> x)
{
    // Equal neighbours pass, as do spans of fewer than two values.
    for (size_t i = 1; i < x.size(); ++i)
        if (x[i] < x[i - 1])
            return false;
    return true;
}

}  // namespace guikit

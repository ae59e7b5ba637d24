#pragma once
// Reduces a long trace with rising x to what a pixel column can show: per column the first,
// smallest, largest and last value, so a 10,000-point waveform draws as at most four points a
// column and no peak is lost. A NaN value is a gap: the trace breaks there.
#include <cstddef>
#include <span>
#include <vector>

namespace guikit {

struct ColumnRange {
    int column = 0;
    double first = 0.0;
    double min = 0.0;
    double max = 0.0;
    double last = 0.0;
    bool startsRun = false;  // true after a gap and for the first column: no line leads in
};

// Column of x: floor((x - xOrigin) * pixelsPerUnit), clamped to [firstColumn, lastColumn] so
// points far outside the view collapse onto one column each side.
struct ColumnMapping {
    double xOrigin = 0.0;
    double pixelsPerUnit = 1.0;
    int firstColumn = -1;
    int lastColumn = 1 << 20;
};

// y over the index: x = x0 + i * dx (dx > 0).
void DecimateMinMax(std::span<const double> y, double x0, double dx, const ColumnMapping& mapping,
                    std::vector<ColumnRange>& out);
// y over explicit x, which must not fall (see IsNonDecreasing); both spans the same length.
void DecimateMinMax(std::span<const double> x, std::span<const double> y, const ColumnMapping& mapping,
                    std::vector<ColumnRange>& out);

bool IsNonDecreasing(std::span<const double> x);

}  // namespace guikit

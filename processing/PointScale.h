#pragma once
// The digitizer count a program takes as the top of its point files' intensity range. The
// processing program stores amplitudes against 780 counts; the point viewer against 875. The
// point-file formats take it as a parameter and never assume either.
#include <cstdint>

struct PointScale {
    float fullScale = 780.0f;  // digitizer counts at the top of the range

    // Counts to the LAS file's 16-bit intensity.
    constexpr double LasFactor() const { return 65535.0 / static_cast<double>(fullScale); }
    // Counts to the KLR file's 8-bit intensity (the factor its header carries).
    constexpr double KlrFactor() const { return 255.0 / static_cast<double>(fullScale); }
};

inline constexpr PointScale kProcessingPointScale{780.0f};
inline constexpr PointScale kViewerPointScale{875.0f};

/*
 * Computes mean and spread in double precision, rounding to float only on return.
 */
#include "processing/SampleStatistics.h"

#include <cmath>

namespace dsp {

float Mean(std::span<const float> values) {
    if (values.empty()) return 0.0f;
    double sum = 0.0;
    for (float v : values) sum += v;
    return static_cast<float>(sum / static_cast<double>(values.size()));
}

float StdDev(std::span<const float> values) {
    if (values.size() < 2) return 0.0f;
    double sum = 0.0;
    for (float v : values) sum += v;
    // Kept in double instead of calling Mean, which rounds. For 2, 4, 6 the mean is 4, the squares
    // sum to 8, and the root of 8 / 2 is 2.
    const double mean = sum / static_cast<double>(values.size());
    double squares = 0.0;
    for (float v : values) squares += (v - mean) * (v - mean);
    return static_cast<float>(std::sqrt(squares / static_cast<double>(values.size() - 1)));
}

}  // namespace dsp

#pragma once
// The median of a benchmark's repeated measurements: a machine shared with other work gives the
// odd slow run, which moves a mean but not what one run costs. An even count gives the mean of
// the two middle values; no values give 0.
#include <algorithm>
#include <cstddef>
#include <vector>

namespace bench {

inline double Median(std::vector<double> values)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

}  // namespace bench

#pragma once
// The physics every program that turns sample counts into metres shares: the digitizer's sample
// period, the speed of light, the group index of sea water the sample counts of a scan are
// planned with, and the conversion of a round trip in sample periods into a one-way range and
// back. Each caller keeps its own order of operations where its results are stored, so these
// are the only names, not a new arithmetic.
namespace physics {

inline constexpr double kSpeedOfLight = 299792458.0;  // metres a second, in vacuum
inline constexpr double kSamplePeriod = 2.5e-10;      // seconds between raw samples (4 GS/s)
// Light's path in vacuum during one sample period, metres.
inline constexpr double kMetresPerSample = kSpeedOfLight * kSamplePeriod;
// Group index of sea water the scan's sample count is planned with.
inline constexpr double kSeawaterGroupIndex = 1.341006;

// One-way range of a round trip of `samples` sample periods through a medium of index `index`.
constexpr double RangeFromSamples(double samples, double index)
{
    return samples * kMetresPerSample / (2.0 * index);
}

// Sample periods of the round trip to `metres` through a medium of index `index`.
constexpr double SamplesFromRange(double metres, double index)
{
    return 2.0 * metres * index / kMetresPerSample;
}

}  // namespace physics

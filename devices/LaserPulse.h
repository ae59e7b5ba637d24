#pragma once
// The transmit pulse as the receiver chain sees it, and the matched-filter template made from it.
//
// One shape serves both the simulated digitizer (which puts it into every waveform) and the
// template file "mf_pulse.bin" (which the waveform processor correlates against), so the matched
// filter of the simulated sensor is matched by construction.
//
// Template layout the processor relies on: 100 values at the interpolated sample spacing
// (raw spacing 0.25 ns divided by the interpolation factor 4, so 0.0625 ns), with the pulse peak
// at index 48. The processor adds 48 to the correlation peak, so the position it reports is the
// interpolated sample index of the return's peak in the waveform.
#include <array>
#include <filesystem>
#include <string>

namespace devices {

inline constexpr int kPulseTemplateLength = 100;
inline constexpr int kPulseTemplatePeakIndex = 48;
inline constexpr double kRawSamplePeriodNs = 0.25;     // the digitizer samples at 4 GS/s
inline constexpr int kTemplateInterpolation = 4;       // processing interpolation factor k
inline constexpr double kTemplateStepNs = kRawSamplePeriodNs / kTemplateInterpolation;

// Q-switched pulse after the photodiode and amplifier: a faster rise than fall. Gaussian flanks,
// standard deviations in nanoseconds (about 1.65 ns full width at half maximum).
inline constexpr double kPulseRiseSigmaNs = 0.55;
inline constexpr double kPulseFallSigmaNs = 0.85;
// Beyond this distance from the peak the shape is taken as 0 (below 1e-4 of the peak).
inline constexpr double kPulseSupportNs = 4.0;

// Relative pulse amplitude (1.0 at the peak, t = 0) at timeNs nanoseconds from the peak.
double PulseShape(double timeNs);

// The 100 template values: PulseShape at (i - 48) x the interpolated step, which is the
// digitizer's raw sample period divided by the interpolation factor 4 (0.0625 ns for the 4 GS/s
// card; the two-head lidar's 5 GS/s digitizer passes 0.2 ns and gets 0.05 ns).
std::array<double, kPulseTemplateLength> MatchedFilterPulse(double rawSamplePeriodNs = kRawSamplePeriodNs);

// Writes the template as 100 little-endian f64 (800 bytes, no header) to file, replacing it.
// Creates the parent folder. On failure returns false with the reason in error (if given).
bool WriteMatchedFilterPulse(const std::filesystem::path& file, std::string* error = nullptr,
                             double rawSamplePeriodNs = kRawSamplePeriodNs);

// Writes the template only when file does not exist yet (the simulated sensor's start-up).
// True when the file exists afterwards.
bool EnsureMatchedFilterPulse(const std::filesystem::path& file, std::string* error = nullptr,
                              double rawSamplePeriodNs = kRawSamplePeriodNs);

// Where the controller looks for it by default: CFG_PATH "D:\KVD\CFG" under KVD_ROOT.
std::filesystem::path DefaultMatchedFilterPulsePath();

}  // namespace devices

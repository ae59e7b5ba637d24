#pragma once
// Private to SimDaq*.cpp: the device's channel numbers and timing constants, and the text helpers of its call records.
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace devices::simdaq_internal {

inline constexpr int kAzimuthOutput = 1;    // ao1
inline constexpr int kElevationOutput = 0;  // ao0
inline constexpr int kAzimuthFeedback = 4;  // ai4
inline constexpr int kElevationFeedback = 1;  // ai1
inline constexpr int kBoardTemperatureInput = 11;
inline constexpr int kBoardTemperature2Input = 14;
inline constexpr int kBoardHumidityInput = 3;
inline constexpr int kSupply5Input = 5;
inline constexpr int kSupply3Input = 13;
inline constexpr int kHumidityAnalogInput = 6;
inline constexpr double kSignalNoiseVolts = 0.002;
inline constexpr double kDutyPeriodSeconds = 0.002;  // duty-cycle sensors: 200 samples at 100 kHz
inline constexpr double kDefaultRate = 1000.0;
inline constexpr const char* kOnboardClock = "OnboardClock";
// A continuous input keeps at most this many unread samples per channel.
inline constexpr size_t kMaxUnreadSamples = 1000000;

inline std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline std::string Format(const char* format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

inline std::string Quote(std::string_view text) { return "\"" + std::string(text) + "\""; }

}  // namespace devices::simdaq_internal

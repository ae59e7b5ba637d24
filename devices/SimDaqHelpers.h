#pragma once
#include "devices/CallTexts.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>

#include <string>
#include <string_view>

namespace devices::simdaq_internal {

constexpr int kAzimuthOutput = 1;    // ao1
constexpr int kElevationOutput = 0;  // ao0
constexpr int kAzimuthFeedback = 4;  // ai4
constexpr int kElevationFeedback = 1;  // ai1
constexpr int kBoardTemperatureInput = 11;
constexpr int kBoardTemperature2Input = 14;
constexpr int kBoardHumidityInput = 3;
constexpr int kSupply5Input = 5;
constexpr int kSupply3Input = 13;
constexpr int kHumidityAnalogInput = 6;
constexpr double kSignalNoiseVolts = 0.002;
constexpr double kDutyPeriodSeconds = 0.002;  // duty-cycle sensors: 200 samples at 100 kHz
constexpr double kDefaultRate = 1000.0;
constexpr const char* kOnboardClock = "OnboardClock";
// A continuous input keeps at most this many unread samples per channel.
constexpr size_t kMaxUnreadSamples = 1000000;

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

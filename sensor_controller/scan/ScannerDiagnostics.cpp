// Factory diagnostics of the Scanner: the mirror stability test records the raw position
// feedback of both standing mirrors, so the noise and drift of the feedback can be judged
// offline.
#include "sensor_controller/scan/Scanner.h"

#include "platform/Clock.h"
#include "platform/PathMap.h"
#include "utils/MessageSink.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

namespace {

namespace daq = devices::daq;

constexpr const char* kStabilityFile = "D:\\KVD\\AZEL_Stability2.csv";
constexpr const char* kOnboardClock = "OnboardClock";
constexpr double kAverageRate = 7500.0;   // samples per second of the averaged reads
constexpr double kAverageTimeout = 1.0;   // seconds
constexpr int kPasses = 100;
constexpr int kPairs = 100;
constexpr uint32_t kSettleMs = 250;

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

void Scanner::AzElStabilityTest2()
{
    platform::Sleep(kSettleMs);
    LogLevel(kLevelError, "PERFORMING AzEl STABILITY TEST 2, STAND BY...");
    LogLevel(kLevelError, "    see D:\\KVD\\AZEL_Stability2.csv");

    const std::filesystem::path path = platform::MapPath(kStabilityFile);
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "w"));
    if (!file)
        return;
    std::fprintf(file.get(), "NO Averaging, 10000 samples, with OCB comms at 10 Hz\n");
    std::fprintf(file.get(), "AZ deg, EL deg\n");

    static_assert(kPairs <= kMaxAverage);
    const int azSamples = kMaxAverage + kAzSettleSamples;
    for (int pass = 0; pass < kPasses; ++pass) {
        // Both reads and the copy of their raw samples under one hold of the device lock: the
        // Status Thread's angle reads between them would refill the averaging buffers.
        std::array<double, kPairs> az{};
        std::array<double, kPairs> el{};
        Lock();
        CheckDAQmxError(daq_.StopTask(tasks_[kScannerAzIn]));
        CheckDAQmxError(daq_.ConfigureSampleClock(tasks_[kScannerAzIn], kOnboardClock, kAverageRate, daq::kRisingEdge,
                                                  daq::kFiniteSamples, static_cast<uint64_t>(azSamples)));
        CheckDAQmxError(daq_.DisableStartTrigger(tasks_[kScannerAzIn]));
        int32_t read = 0;
        CheckDAQmxError(daq_.ReadAnalog(tasks_[kScannerAzIn], azSamples, kAverageTimeout, daq::kGroupByChannel,
                                        std::span<double>(azAverage_, static_cast<std::size_t>(azSamples)), &read));
        CheckDAQmxError(daq_.StopTask(tasks_[kScannerAzIn]));
        ReadElVoltsLocked(kMaxAverage);
        // Samples 0 .. 99 as read: the settling samples the averages drop are in, the last
        // one (AZ) or five (EL) are not.
        std::copy_n(azAverage_, kPairs, az.begin());
        std::copy_n(elAverage_, kPairs, el.begin());
        Unlock();

        const Scales scales = GetScales();
        const double n = refractiveIndex_.load();
        for (int k = 0; k < kPairs; ++k) {
            const float azDeg = FeedbackAngle(az[k], n, scales.azInNegative, scales.azInPositive);
            const float elDeg = FeedbackAngle(el[k], n, scales.elInNegative, scales.elInPositive);
            std::fprintf(file.get(), "%.5lf, %.5lf\n", static_cast<double>(azDeg), static_cast<double>(elDeg));
        }
    }
}

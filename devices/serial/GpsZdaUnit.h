#pragma once
// The simulated GPS of the two-head lidar's bench: one simulated UTC that drives
// - the receiver's serial output (GpsZdaUnit, a SerialDeviceModel run on a pseudo-terminal by
//   SerialDeviceSimulator): one 38-byte ZDA sentence per second, `sentenceDelayMs` after the
//   PPS edge of that second, naming the second the edge marked;
// - the PPS line wired to each head's DAQ (SimPpsCounter, the counter the head's time
//   synchronisation reads).
// Simulated UTC runs on the platform clock (a ScaledClock in tests), so the heads, the relay
// and the GPS keep one time base. Thread-safe.
#include "devices/InheritingMutex.h"
#include "devices/PpsCounter.h"
#include "devices/serial/SerialDeviceModel.h"
#include "platform/Clock.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace devices {

class SimGpsTime {
public:
    // Simulated UTC starts at `utcStartMs` (milliseconds since 1970) now.
    explicit SimGpsTime(int64_t utcStartMs);
    // Simulated UTC = the host's clock + KVD_SIM_GPS_OFFSET_MS (milliseconds, default 0), so
    // the processes of one bench (heads, relay, GPS) agree on it.
    static std::unique_ptr<SimGpsTime> FromEnvironment();
    // Microseconds since 1970 of simulated UTC.
    int64_t NowUtcMicroseconds() const;
    int64_t NowUtcMilliseconds() const { return NowUtcMicroseconds() / 1000; }

private:
    int64_t utcStartUs_;
    platform::SteadyTime steadyStart_;
};

class GpsZdaUnit final : public SerialDeviceModel {
public:
    GpsZdaUnit(const SimGpsTime& time, uint32_t sentenceDelayMs = 150);

    std::optional<std::string> TakeCommand(std::string& pending) override;
    std::string Respond(const std::string&) override { return {}; }
    std::string Unsolicited() override;
    void PowerChanged(bool powered) override;

    // The sentence of the second that starts at `secondUtcMs`.
    static std::string SentenceFor(int64_t secondUtcMs);
    uint64_t SentencesSent() const { return sent_.load(); }

private:
    const SimGpsTime& time_;
    uint32_t delayMs_;
    InheritingMutex mutex_;
    int64_t lastSecond_ = INT64_MIN;  // the last second whose sentence went out
    std::atomic<uint64_t> sent_{0};
};

class SimPpsCounter final : public PpsCounter {
public:
    explicit SimPpsCounter(const SimGpsTime& time) : time_(time) {}
    bool Setup() override;
    uint32_t ReadCount() override;
    void Rearm() override;
    // The PPS line unplugged: no edges, the count stays 0.
    void SetPpsPresent(bool present) { present_ = present; }

private:
    const SimGpsTime& time_;
    std::atomic<bool> present_{true};
    std::mutex mutex_;
    int64_t rearmedUs_ = 0;
    bool setUp_ = false;
};

}  // namespace devices

#pragma once
// The head's waveform digitizer "DIG1": opened when the acquisition starts, configured at every
// scan prepare, armed for each line, whose N records (one per laser shot, S samples each at
// 5 GS/s) it fetches in chunks of at most 100 while the line is still being taken, into one
// preallocated buffer; then copies the line into a raw record. It also reports the device
// temperature into the status block (offset 147): at open, at every START (before the laser,
// for the emergency limits), at every configure, and at most once a minute during scans.
//
// Threads: during a scan only the acquisition thread talks to the driver; between scans the
// laser head's thread reads the temperature and configures. A stop clears "armed" from another
// thread; the fetch then ends as cancelled (nothing copied, the record is not acquired), and the
// abort and reset of the device run on the acquisition thread when it sees the stop.
#include "devices/ScopeDriver.h"
#include "twohead_controller/GuiConfig.h"
#include "twohead_controller/HeadParameters.h"
#include "twohead_controller/RecordPool.h"
#include "utils/HiResTimer.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

class HeadStatus;
class MessageSink;

class Digitizer {
public:
    static constexpr uint32_t kMaxRecords = 2500;
    static constexpr size_t kBufferSamples = 3'750'000;
    static constexpr int32_t kChunkRecords = 100;
    static constexpr double kFetchTimeoutSeconds = 5.0;
    static constexpr int kNoTriggerRounds = 20;
    static constexpr double kNoTriggerSeconds = 5.0;
    static constexpr double kTemperaturePeriodSeconds = 60.0;
    static constexpr uint32_t kEmptyPollMs = 1;  // pause of a poll that found no new record

    enum class Fetch { Complete, Cancelled, Failed };

    Digitizer(devices::ScopeDriver& driver, MessageSink* logger, HeadStatus& status, const HeadParameters& params);
    ~Digitizer();
    Digitizer(const Digitizer&) = delete;
    Digitizer& operator=(const Digitizer&) = delete;

    // Opens "DIG1", allocates the buffers and resets the device; reads the temperature. False
    // (logged) when any of it failed.
    bool Open();
    bool IsOpen() const { return opened_; }
    // The scan's configuration (checked by the caller). False when a step failed (logged); the
    // steps after it are not run.
    bool Configure(const GuiConfig& config);
    // Starts the device's acquisition of the next line. False (logged) on a driver error.
    bool Initiate();
    // Fetches one line into `record` while armed.
    Fetch FetchLine(const records::RawRecord& record);
    void ReadTemperature();
    // Stops and resets the device (the acquisition thread, at a scan stop).
    void AbortAndReset();

    // A fetched line into the record: the samples, and each waveform's trigger-relative start
    // and its start relative to the line's first waveform.
    static void CopyLine(const records::RawRecord& record, std::span<const int16_t> samples,
                         std::span<const devices::ScopeWaveformInfo> info);

    void SetArmed(bool armed) { armed_.store(armed); }
    bool Armed() const { return armed_.load(); }
    uint32_t LinesOfSight() const { return n_; }
    uint32_t Samples() const { return s_; }

private:
    bool Check(int32_t status, const char* call);

    devices::ScopeDriver& driver_;
    MessageSink* logger_;
    HeadStatus& status_;
    HeadParameters params_;
    devices::ScopeSession session_ = 0;
    bool opened_ = false;
    std::atomic<bool> armed_{false};
    uint32_t n_ = 0;
    uint32_t s_ = 0;
    uint8_t gain_ = 1;
    std::unique_ptr<int16_t[]> samples_;
    std::vector<devices::ScopeWaveformInfo> info_;
    HiResTimer temperatureTimer_;
    HiResTimer fetchTimer_;
};

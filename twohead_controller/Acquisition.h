#pragma once
// The head's acquisition ("Scanner Thread"): while a scan is armed it takes a free raw record,
// starts the digitizer on the next line, fetches the line into the record, reads the mirror's
// angles into it and marks it acquired, line after line; every 2 s it reports the scan rate and
// the pool's counters into the status block.
//
// Units of the status fields it writes: offset 119 the scan rate in Hz of the mirror's sweep
// pairs (forth and back, two lines): the whole pairs of the 2 s report period, halved, so in
// steps of 0.5 Hz (40 lines give 10.0; 0 when not acquiring); offset 88 the free raw records in
// percent of all records (100 when the pool is idle).
//
// Threads: the laser head thread prepares, arms and stops; this thread alone talks to the
// digitizer, so the abort and reset of a stop are handed to it and waited for. Flags are atomic.
#include "twohead_controller/HeadHardware.h"
#include "utils/HiResTimer.h"
#include "utils/Thread.h"
#include "utils/TimeTag.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

class Acquisition {
public:
    static constexpr double kReportSeconds = 2.0;
    static constexpr double kWaitWarningSeconds = 5.0;
    static constexpr uint32_t kIdleMs = 50;
    static constexpr uint32_t kNoRecordMs = 10;
    static constexpr uint32_t kStopStepMs = 250;
    static constexpr uint32_t kAbortWaitMs = 10000;

    explicit Acquisition(HeadHardware& hardware);
    ~Acquisition();
    Acquisition(const Acquisition&) = delete;
    Acquisition& operator=(const Acquisition&) = delete;

    // Opens the digitizer (a failure is only logged: the lines of a scan then fail) and starts
    // the thread. True unless the thread could not be started.
    bool Start();
    // Ends the thread.
    void Shutdown();

    // Scan prepare: takes the configuration; gain code from byte 2; prepares the mirror and
    // configures the digitizer. True when both did.
    bool Prepare(const GuiConfig& config);
    // Go (true) with the result of arming the mirror.
    void SetAcquiring(bool acquiring);
    // Scan stop: acquiring off, mirror tasks stopped, the digitizer disarmed, aborted and reset
    // on this thread.
    void StopScan();
    void SetGain(uint8_t code) { gain_.store(code); }

    bool Acquiring() const { return acquiring_.load(); }
    // Lines handed to the pool as acquired; lines a stop cut short (during the fetch, before
    // the angles were read, or taken back by the pool's reset) and never handed on.
    uint64_t LinesAcquired() const { return linesAcquired_.load(); }
    uint64_t LinesCancelled() const { return linesCancelled_.load(); }
    // The scan rate a report period of `lines` lines gives (offset 119, above).
    static float ScanRate(uint32_t lines);
    // The pause between lines for S samples and PRF_TUNE_WAIT_MS.
    static uint32_t LinePauseMs(uint32_t samples, int32_t prfTuneWaitMs);

private:
    static void Entry(void* self);
    void Loop();
    void AcquireOne();
    void Fail(const char* message);
    void Report(bool force);
    void ServeAbort();

    HeadHardware& hw_;
    Thread thread_{"Scanner Thread", 5, 0x40000};
    std::atomic<bool> run_{false};
    std::atomic<bool> acquiring_{false};
    std::atomic<uint8_t> gain_{1};
    std::atomic<uint64_t> linesAcquired_{0};
    std::atomic<uint64_t> linesCancelled_{0};

    // Owned by the thread.
    GuiConfig config_{};
    bool firstPass_ = true;
    bool wasAcquiring_ = false;
    uint32_t pauseMs_ = 0;
    uint32_t linesCounted_ = 0;
    HiResTimer reportTimer_;
    HiResTimer warningTimer_;
    TimeTag time_;
    std::vector<float> angles_;

    // The stop's abort and reset, carried out by the thread.
    std::mutex abortLock_;
    std::condition_variable abortDone_;
    uint64_t abortsAsked_ = 0;
    uint64_t abortsServed_ = 0;
};

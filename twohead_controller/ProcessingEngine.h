#pragma once
// One of the head's processing engines ("Processing Engine Thread"): turns a raw record (one
// scan line of waveforms) into a range record, line of sight after line of sight: interpolation
// by 4, matched filter against the transmit pulse, T0 and up to five returns ranked by
// prominence, ranges from the calibration of the current gain, the temperature compensation and
// the refractive index.
//
// Threads: the engine's own thread waits for a job from the manager and runs ProcessLine; the
// manager sets busy before handing the job over and the engine clears it when the record is
// done. Abort (a scan stop) ends a line within one line of sight. Configure runs only while the
// engine is idle (scan prepare). Buffers are allocated once, by Allocate; a waveform is processed
// without allocating.
#include "processing/SignalOps.h"
#include "twohead_controller/GuiConfig.h"
#include "twohead_controller/HeadParameters.h"
#include "twohead_controller/RecordPool.h"
#include "twohead_controller/ReturnSearch.h"
#include "utils/Semaphore.h"
#include "utils/Thread.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

class HeadStatus;
class MessageSink;

// One output slot of a line of sight.
struct ReturnSlot {
    float range = 0.0f;
    uint16_t amplitude = 0;
    uint8_t width = 0;
};

// What a scan prepare gives the engines: the scan's shape, the search windows and the
// calibration of its gain and medium.
struct EngineSettings {
    uint32_t samples = 0;         // S
    uint32_t points = 1;          // P, 1 to 5
    uint32_t searchStart = 300;   // MF_START_PROC, interpolated samples
    int32_t t0Position = 200;     // MF_T0_POSITION
    int32_t t0MinHeight = 150;    // T0_MIN_HEIGHT_CNTS, raw counts
    float ff = 1.0f;
    float t1 = 0.0f;              // ns
    double c0 = 0.0, c1 = 0.0, c2 = 0.0;  // temperature polynomial, interpolated samples
    double temperature = 0.0;     // digitizer, degrees C
    float index = 1.0f;           // refractive index
    float minRange = 0.0f;
    float maxRange = 0.0f;
};

class ProcessingEngine {
public:
    static constexpr size_t kBufferLength = 10000;  // 4 x the longest waveform
    static constexpr size_t kPulseLength = 100;
    static constexpr double kSamplePeriod = 2e-10;  // seconds per raw sample (5 GS/s)
    static constexpr double kSpeedOfLight = 299792458.0;
    static constexpr uint32_t kJobWaitMs = 100;

    using Pulse = std::array<double, kPulseLength>;

    ProcessingEngine(int number, MessageSink* logger, RecordPool* pool, HeadStatus* status);
    ~ProcessingEngine();
    ProcessingEngine(const ProcessingEngine&) = delete;
    ProcessingEngine& operator=(const ProcessingEngine&) = delete;

    // Buffers and the template (each pulse value rounded to f32, times 1000). False, logged,
    // when the buffers cannot be had.
    bool Allocate(const Pulse& pulse);
    // Allocate, then the engine's thread. False when either fails: such an engine is never
    // handed a job.
    bool Start(const Pulse& pulse);
    void Stop();

    // From the scan's configuration and the parameter record; false for a water scan with an
    // invalid gain code or a record length the buffers cannot hold. `report`: log the medium and
    // a disabled temperature compensation (the manager has one of its engines say it per scan).
    bool Configure(const GuiConfig& config, const HeadParameters& params, float index, bool report = true);
    // Settings given directly (tests, benchmarks); false when the record length does not fit.
    bool Configure(const EngineSettings& settings);
    const EngineSettings& Settings() const { return settings_; }

    // One waveform of S samples into P slots (P = settings' points). False when no T0 was found
    // (the slots are then zero).
    bool ProcessWaveform(std::span<const int16_t> waveform, std::span<ReturnSlot> slots);
    // The candidates of the last waveform: T0 and the returns as the range step left them.
    const Candidate& T0() const { return t0_; }
    const CandidateTable& Candidates() const { return table_; }

    // A whole line, as the engine's thread runs it: status values in, every line of sight,
    // times and angles; the raw record freed and the range record processed at the end. False
    // when aborted: both records are then given back as a dropped line (RecordPool::DropLine),
    // so the data link never sends a line without its time tag and angles and the line is
    // still accounted for.
    bool ProcessLine(records::RawRecord raw, records::RangeRecord range);

    // The manager's side.
    bool Busy() const { return busy_.load(); }
    void ClearBusy() { busy_ = false; }
    void Abort() { abort_ = true; }
    bool Running() const { return running_.load(); }
    // Waveforms processed since the start: a stop that waits for the lines in hand tells a
    // slow engine from a stuck one by it.
    uint64_t WaveformsDone() const { return waveformsDone_.load(std::memory_order_relaxed); }
    // Marks the engine busy and hands it the pair.
    void Submit(records::RawRecord raw, records::RangeRecord range);
    int Number() const { return number_; }

private:
    static void Entry(void* self);
    void Loop();
    void CountT0Failure();

    int number_;
    MessageSink* logger_;
    RecordPool* pool_;
    HeadStatus* status_;
    EngineSettings settings_;

    dsp::AlignedFloats interpolated_;
    dsp::AlignedFloats correlation_;
    dsp::AlignedFloats template_;
    dsp::AlignedFloats raw_;
    std::vector<uint64_t> riseBits_;
    std::vector<uint64_t> fallBits_;
    dsp::Correlator correlator_;
    std::vector<ReturnSlot> slots_;

    Candidate t0_;
    CandidateTable table_;

    std::atomic<bool> busy_{false};
    std::atomic<bool> abort_{false};
    std::atomic<bool> running_{false};
    std::atomic<uint64_t> waveformsDone_{0};
    Semaphore jobSignal_;
    records::RawRecord jobRaw_;
    records::RangeRecord jobRange_;
    Thread thread_{"Processing Engine Thread", 6, 0x40000};
};

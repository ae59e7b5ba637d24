#pragma once
// The automatic scans ("Auto Mode Object") that the topside GUI starts and stops with commands
// 1 and 2. The scanner block's mode selects the scan:
//   0  stable platform: one elevation step per line, lines swept back and forth in azimuth, one
//      recording streamed to the GUI or written on the sensor disk (the job block's transfer flag);
//   2  moving platform, continuous: azimuth sweeps at one elevation until stopped, written in
//      CT_ files of MOTION_SCANS_PER_FILE sweeps;
//   3  moving platform, wide field of view: whole frames acquired at once until stopped, one WF_
//      file per frame written by the Archive Thread while the next frame is acquired.
//
// Threads: the "Auto Mode Thread" runs one scan per start request; the "Archive Thread" writes
// the frames of mode 3. A start is a request kept under a lock and a condition, not a gate opened
// for a moment, so it cannot be missed by a thread that was not scheduled in time, nor run twice;
// a frame is handed over the same way, and its writer reports back when the frame buffers are
// free again.
//
// A scan works only on its own copies of the configuration blocks, taken when it starts, and
// checks them before anything is sized or driven from them: the blocks come from the network.
// Should the digitizer or the scanner be given another configuration while the scan runs, the
// scan ends instead of recording lines that no longer match its header.
#include "processing/ConfigBlocks.h"
#include "processing/RawFormat.h"
#include "sensor_controller/optics/LaserOffOverride.h"
#include "utils/HiResTimer.h"
#include "utils/Thread.h"
#include "utils/TimeTag.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class SensorData;
class MessageSink;
class TopsideLink;
class Scanner;
class Electronics;
class SensorProcessing;
class MicroP;
class RawArchive;

class AutoMode {
public:
    // Frame buffers of mode 3, allocated once by Init.
    static constexpr std::size_t kFrameSampleBytes = 234'000'000;
    static constexpr std::size_t kMaxFrameWaveforms = 125'000;
    static constexpr std::size_t kMaxFrameSamples = kFrameSampleBytes / sizeof(int16_t);  // 117,000,000
    static constexpr uint32_t kMaxFrameRun = 12'000;  // segments per digitizer read of a frame
    static constexpr double kWarmupSeconds = 16.0;
    static constexpr double kPanTiltStableSeconds = 10.0;
    static constexpr uint32_t kSettleMs = 25;          // elevation mirror settling after a step
    static constexpr uint32_t kStatusWaitMs = 100;
    static constexpr int kElevationSamples = 100;
    static constexpr uint32_t kUnrecordedPairs = 51;   // continuous scan: the mirrors come up to speed
    static constexpr int kPreparationFrames = 4;
    static constexpr uint32_t kArchiveIdleLooks = 1001;
    static constexpr uint32_t kArchiveIdleLookMs = 25;
    static constexpr uint32_t kDefaultScansPerFile = 500;

    AutoMode();
    ~AutoMode();  // stops any scan and joins both threads
    AutoMode(const AutoMode&) = delete;
    AutoMode& operator=(const AutoMode&) = delete;

    void SetHub(SensorData* data) { data_ = data; }
    // Another logger than the data object's status reporter (tests).
    void SetLogger(MessageSink* logger) { logger_ = logger; }
    // Takes the components from the data object, allocates the frame buffers, reads
    // MOTION_SCANS_PER_FILE and starts both threads.
    bool Init();

    // 1 starts a scan of the current configuration unless one runs; 0 stops the running scan
    // (also a start not yet taken up). Called by the command dispatch, the link restart and the
    // emergency shutdown; returns at once.
    void SetScanning(uint8_t on);
    // The run flag: set from a start until the scan ends or is stopped.
    uint8_t IsScanRequested() const { return run_.load() || StartPending() ? 1 : 0; }
    // A scan is running on the Auto Mode Thread (from taking the start to its last end step).
    bool IsScanActive() const;
    // True while a scan runs that was asked to stop (a stop command, or a laser off since it
    // switched the laser on): its acquisitions end without triggers, which is no fault.
    bool AcquisitionStopAsked() const;
    // Waits until no scan runs nor is asked for; false when one still does after `milliseconds`.
    bool WaitScanIdle(uint32_t milliseconds);
    // Scans run so far (each start taken up once), and frames handed to the Archive Thread.
    uint32_t ScansRun() const { return scansRun_.load(); }
    uint32_t FramesArchived() const { return framesArchived_.load(); }
    uint32_t ScansPerFile() const { return scansPerFile_; }

    // Why a scan of these blocks must not run (empty when it may): zero, huge or non-finite
    // values that would size buffers or drive the mirrors. n: the water's refractive index.
    static std::string CheckScanSettings(const ScannerCFG& scanner, const DigitizerCFG& digitizer,
                                         double refractiveIndex);
    // Why a line of these blocks cannot be acquired (empty when it can): the digitizer block's
    // reads and the scanner block's line or frame (CheckDigitizerReads, CheckLine), and the two
    // together: a swept line reads the azimuth mirror back once per laser shot, and the line
    // fires as many shots as it has waveforms, so fewer waveforms than points leave the
    // read-back waiting for shots that never come. Checked when a configuration arrives, so
    // nothing is switched on for one that cannot acquire; the other limits are the scan start's.
    static std::string CheckAcquisition(const ScannerCFG& scanner, const DigitizerCFG& digitizer);
    // Why the digitizer cannot read the waveforms of this block (empty when it can): no samples,
    // no waveforms, or more than its buffers take. Every acquisition, manual ones included,
    // reads them.
    static std::string CheckDigitizerReads(const DigitizerCFG& digitizer);
    // Why this block has no line (or frame) to acquire (empty when it has): no points, or a
    // moving-raster frame without lines.
    static std::string CheckLine(const ScannerCFG& scanner);

private:
    static void AutoModeEntry(void* self);
    static void ArchiveEntry(void* self);
    void AutoModeLoop();
    void ArchiveThreadLoop();
    bool StartPending() const;

    bool TakeComponents();
    // The scan goes on: not stopped, and no laser off asked for since its start was read.
    bool Running() const;
    void EndScan();
    // The scan's own laser off. A start kept for after this scan keeps its ticket through it,
    // unless another laser off came since that start was read.
    void ScanLaserOff();
    void CopyCtd();
    void SetProgress(uint16_t progress);
    bool ConfigurationUnchanged();
    void SettleWait(const HiResTimer& stopwatch, uint32_t milliseconds);
    // After an acquisition that failed: true (and the sweep's drive stopped) when a stop ended
    // it on purpose, so the sweep is left at once instead of reading back what never came.
    bool StoppedMidSweep();
    // Start of a scan: reads its set-up and sets the gain; when the gain is refused the scan is
    // ended with `cancelledMessage` and false returned.
    bool TakeSetupAndGain(const char* cancelledMessage);
    // Marks the scan running, fires the laser, puts the mirrors at the start and configures the
    // digitizer; when that fails the scan is ended and false returned.
    bool StartLaserAndDigitizer();

    // Mode 0.
    void StableAzElScan();
    void Warmup();
    bool ScanLines();
    bool ScanLine(bool forward, bool first, float& elevation, float step, int direction);
    // Stream-mode bookkeeping: a streamed recording whose lines are not all made is cancelled.
    void SetStreaming(bool streaming);
    bool FinishStreaming();
    // Mode 2.
    void ContinuousScan();
    void ContinuousLines();
    bool ContinuousSweep(bool forward, bool record);
    // Mode 3.
    void MovingAzElScan();
    void PrepareFrames(uint32_t n);
    void FrameLoop(uint32_t n);
    bool WaitArchiveIdle();
    void StopFrameTasks();
    bool WriteFrameFile();

    SensorData* data_ = nullptr;
    MessageSink* logger_ = nullptr;
    TopsideLink* comm_ = nullptr;
    Scanner* scanner_ = nullptr;
    Electronics* electronics_ = nullptr;
    SensorProcessing* processing_ = nullptr;
    MicroP* microP_ = nullptr;
    RawArchive* archive_ = nullptr;

    Thread autoThread_{"Auto Mode Thread", 0, Thread::kDefaultStackSize};
    Thread archiveThread_{"Archive Thread", 0, Thread::kDefaultStackSize};

    // The start request and the scan's life, under gateLock_.
    mutable std::mutex gateLock_;
    std::condition_variable gateWake_;
    bool startPending_ = false;
    bool scanActive_ = false;
    bool streaming_ = false;      // a streamed recording is open and its trailer not yet due
    bool shuttingDown_ = false;
    std::atomic<uint8_t> run_{0};
    // The laser on's ticket, taken when the start was read: a laser off asked for since then
    // ends the scan, and its laser on never fires.
    LaserOffOverride::Ticket startTicket_ = 0;  // the pending start's, under gateLock_
    std::atomic<uint64_t> scanTicket_{0};       // the running scan's
    std::atomic<uint32_t> scansRun_{0};

    // The frame hand-over to the Archive Thread, under archiveLock_.
    std::mutex archiveLock_;
    std::condition_variable archiveWake_;
    bool frameReady_ = false;
    bool archiveShuttingDown_ = false;
    std::atomic<uint8_t> archiveBusy_{0};
    std::atomic<uint32_t> framesArchived_{0};

    // Mode-3 frame buffers: samples, horizontal positions, time stamps.
    std::unique_ptr<int16_t[]> frameSamples_;
    std::unique_ptr<double[]> framePositions_;
    std::unique_ptr<uint32_t[]> frameTimeStamps_;

    // The scan's own copies of the header blocks (Auto Mode Thread only).
    ScannerCFG scanner_cfg_{};
    DigitizerCFG digitizer_cfg_{};
    ProcessingCFG processing_cfg_{};
    EnvCFG env_{};
    PanTiltCFG panTiltPosition_{};
    CalibrationCFG calibration_{};
    PitchRollBlock pitchRoll_{};
    RawTrailer trailer_{};
    TimeTag lineTime_;

    // What the Archive Thread writes: its own copies, handed over with each frame.
    RawFileHeader frameBlocks_{};
    TimeTag frameTime_;
    float frameTemperature_ = 0.0f;

    bool sweepFailed_ = false;  // the last sweep or frame had no complete acquisition
    HiResTimer settleTimer_;
    HiResTimer warmupTimer_;
    HiResTimer frameTimer_;
    uint32_t scansPerFile_ = kDefaultScansPerFile;
};

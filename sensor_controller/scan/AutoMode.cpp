// AutoMode's start-up and shared steps: the components and buffers it takes, its two threads'
// entries and the archive thread, the checks of a scan's settings, and the steps every scan mode
// runs (laser and digitizer on, settle waits, streaming, progress, the end of a scan).

#include "sensor_controller/scan/AutoMode.h"

#include "platform/Clock.h"
#include "sensor_controller/archive/RawArchive.h"
#include "sensor_controller/core/ControllerParams.h"
#include "sensor_controller/core/SensorData.h"
#include "sensor_controller/core/StatusReporter.h"
#include "sensor_controller/optics/MicroP.h"
#include "sensor_controller/scan/Electronics.h"
#include "sensor_controller/scan/Scanner.h"
#include "utils/MessageSink.h"
#include "utils/NumberText.h"

#include <cmath>
#include <cstdio>
#include <new>

namespace {

constexpr double kMaxBeamAngle = 90.0;  // degrees; beyond it a beam angle means nothing

template <typename T>
std::unique_ptr<T[]> TryAllocate(std::size_t count)
{
    // Not zeroed: the buffers are large and only the part a frame fills is ever read.
    return std::unique_ptr<T[]>(new (std::nothrow) T[count]);
}

bool AngleDrivable(float angle, double refractiveIndex)
{
    if (!std::isfinite(angle) || std::fabs(angle) > kMaxBeamAngle)
        return false;
    // The output scale only divides: whether the refraction leaves a drive value is what counts.
    return std::isfinite(Scanner::DriveVolts(angle, refractiveIndex, 1.0));
}

}  // namespace

AutoMode::AutoMode() = default;

AutoMode::~AutoMode()
{
    {
        std::lock_guard lock(gateLock_);
        shuttingDown_ = true;
        startPending_ = false;
        run_ = 0;
    }
    gateWake_.notify_all();
    // The scan's loops see the cleared run flag and end through their common steps (laser off,
    // recording cancelled or closed) while the devices are still there.
    autoThread_.RequestStop();
    autoThread_.Join();
    {
        std::lock_guard lock(archiveLock_);
        archiveShuttingDown_ = true;
    }
    archiveWake_.notify_all();
    archiveThread_.RequestStop();
    archiveThread_.Join();
}

// ---- start-up and the two threads --------------------------------------------------------------

bool AutoMode::TakeComponents()
{
    if (!data_)
        return false;
    if (!logger_)
        logger_ = data_->GetStatus();
    comm_ = data_->GetTopsideLink();
    scanner_ = data_->GetScanner();
    electronics_ = data_->GetElectronics();
    processing_ = data_->GetProcessing();
    microP_ = data_->GetMicroP();
    archive_ = data_->GetArchive();
    return scanner_ && electronics_ && processing_ && microP_ && archive_;
}

bool AutoMode::Init()
{
    TakeComponents();
    run_ = 0;

    bool ok = true;
    frameSamples_ = TryAllocate<int16_t>(kMaxFrameSamples);
    if (!frameSamples_) {
        Log(logger_, kLevelError, "ERROR allocating WFOV data memory");
        ok = false;
    }
    framePositions_ = TryAllocate<double>(kMaxFrameWaveforms);
    if (!framePositions_) {
        Log(logger_, kLevelError, "ERROR allocating WFOV timestamp memory");
        ok = false;
    }
    frameTimeStamps_ = TryAllocate<uint32_t>(kMaxFrameWaveforms);
    if (!frameTimeStamps_) {
        Log(logger_, kLevelError, "ERROR allocating WFOV segment timestamp memory");
        ok = false;
    }

    ControllerParams params(logger_);
    params.Read(false);  // a missing file leaves the default
    int32_t perFile = 0;
    if (params.GetInt("MOTION_SCANS_PER_FILE", perFile) && perFile > 0)
        scansPerFile_ = static_cast<uint32_t>(perFile);

    if (!ok)
        return false;
    if (!autoThread_.IsStarted() && !autoThread_.Start(&AutoMode::AutoModeEntry, this)) {
        Log(logger_, kLevelError, "ERROR: Auto Mode Thread not started");
        return false;
    }
    if (!archiveThread_.IsStarted() && !archiveThread_.Start(&AutoMode::ArchiveEntry, this)) {
        Log(logger_, kLevelError, "ERROR: Archive Thread not started");
        return false;
    }
    return true;
}

void AutoMode::AutoModeEntry(void* self) { static_cast<AutoMode*>(self)->AutoModeLoop(); }
void AutoMode::ArchiveEntry(void* self) { static_cast<AutoMode*>(self)->ArchiveThreadLoop(); }

void AutoMode::ArchiveThreadLoop()
{
    for (;;) {
        {
            std::unique_lock lock(archiveLock_);
            archiveWake_.wait(lock, [this] { return frameReady_ || archiveShuttingDown_; });
            if (archiveShuttingDown_ && !frameReady_)
                return;
            frameReady_ = false;
        }
        // The frame time, blocks and buffers were filled before the hand-over and stay untouched
        // until the busy flag is cleared below.
        if (frameBlocks_.Scanner.ScanMode == SCAN_MODE_MOVING_RASTER)
            WriteFrameFile();
        {
            std::lock_guard lock(archiveLock_);
            archiveBusy_ = 0;
        }
        archiveWake_.notify_all();
    }
}

// ---- shared steps ------------------------------------------------------------------------------

std::string AutoMode::CheckScanSettings(const ScannerCFG& scanner, const DigitizerCFG& digitizer,
                                        double refractiveIndex)
{
    char text[200];
    const uint8_t mode = scanner.ScanMode;
    const uint32_t points = scanner.PointsPerLine;
    const uint32_t lines = scanner.Lines;
    const uint32_t samples = digitizer.NumSamples;
    const uint32_t waveforms = digitizer.NumWaveforms;
    if (!std::isfinite(refractiveIndex) || refractiveIndex < 1.0) {
        return "refractive index " + numtext::General(refractiveIndex) + " is not usable";
    }
    if (points < 2 || points > Scanner::kLineSamples) {
        std::snprintf(text, sizeof text, "%u points per line (2 to %zu)", points, Scanner::kLineSamples);
        return text;
    }
    if (samples == 0 || waveforms == 0 || !Electronics::ReadFits(samples, waveforms)) {
        std::snprintf(text, sizeof text, "%u samples x %u waveforms do not fit the digitizer reads", samples,
                      waveforms);
        return text;
    }
    if (const std::string limit = CheckAcquisition(scanner, digitizer); !limit.empty())
        return limit;
    const struct {
        const char* name;
        float value;
    } angles[] = {{"AZ start", scanner.AzStart},
                  {"AZ stop", scanner.AzStop},
                  {"EL start", scanner.ElStart},
                  {"EL stop", scanner.ElStop}};
    for (const auto& angle : angles) {
        if (!AngleDrivable(angle.value, refractiveIndex)) {
            return std::string(angle.name) + " angle " + numtext::General(angle.value) + " has no drive value";
        }
    }
    if (mode == SCAN_MODE_STABLE_RASTER && lines < 2) {
        // One line has no elevation step (the step divides by L - 1).
        std::snprintf(text, sizeof text, "%u lines (a stable platform scan needs at least 2)", lines);
        return text;
    }
    if (mode == SCAN_MODE_MOVING_RASTER) {
        const uint64_t n = static_cast<uint64_t>(points) * lines;
        if (lines == 0 || n > kMaxFrameWaveforms || n > Scanner::kMaxRasterPoints) {
            std::snprintf(text, sizeof text, "frame of %u x %u waveforms (at most %zu)", points, lines,
                          Scanner::kMaxRasterPoints);
            return text;
        }
        if (n * samples > kMaxFrameSamples) {
            std::snprintf(text, sizeof text, "frame of %llu samples (at most %zu)",
                          static_cast<unsigned long long>(n * samples), kMaxFrameSamples);
            return text;
        }
    }
    return {};
}

std::string AutoMode::CheckAcquisition(const ScannerCFG& scanner, const DigitizerCFG& digitizer)
{
    if (std::string limit = CheckDigitizerReads(digitizer); !limit.empty())
        return limit;
    if (std::string limit = CheckLine(scanner); !limit.empty())
        return limit;
    // The moving raster acquires its frame as one block of points x lines shots instead.
    if (scanner.ScanMode == SCAN_MODE_MOVING_RASTER)
        return {};
    const uint32_t points = scanner.PointsPerLine;
    const uint32_t waveforms = digitizer.NumWaveforms;
    if (points <= waveforms)
        return {};
    char text[200];
    std::snprintf(text, sizeof text,
                  "%u points per line need at least %u waveforms per line (%u set): each point is read on one laser "
                  "shot",
                  points, points, waveforms);
    return text;
}

std::string AutoMode::CheckDigitizerReads(const DigitizerCFG& digitizer)
{
    if (Electronics::ReadFits(digitizer.NumSamples, digitizer.NumWaveforms))
        return {};
    char text[200];
    std::snprintf(text, sizeof text,
                  "%u samples x %u waveforms: the digitizer reads 1 to %zu waveforms of 1 or more samples, at most %d "
                  "bytes",
                  static_cast<unsigned>(digitizer.NumSamples), static_cast<unsigned>(digitizer.NumWaveforms),
                  Electronics::kMaxSegments, Electronics::kReadBytes);
    return text;
}

std::string AutoMode::CheckLine(const ScannerCFG& scanner)
{
    char text[200];
    if (scanner.ScanMode == SCAN_MODE_MOVING_RASTER) {
        if (scanner.PointsPerLine > 0 && scanner.Lines > 0)
            return {};
        std::snprintf(text, sizeof text, "frame of %u x %u waveforms: a frame needs at least 1 point and 1 line",
                      static_cast<unsigned>(scanner.PointsPerLine), static_cast<unsigned>(scanner.Lines));
        return text;
    }
    if (scanner.PointsPerLine > 0)
        return {};
    return "0 points per line: a line needs at least 1 point";
}

void AutoMode::EndScan()
{
    // Every scan ends here, whatever ended it: laser off, idle status, polling back on.
    if (microP_) {
        ScanLaserOff();
        microP_->EnablePolling(1);
    }
    {
        std::lock_guard lock(gateLock_);
        // A streamed recording whose lines were not all made is cancelled, so the link answers the
        // GUI's pending request instead of waiting for a record that never comes.
        if (streaming_ && archive_)
            archive_->CancelTransfer();
        streaming_ = false;
        run_ = 0;
    }
    if (data_) {
        data_->SetScanState(0);
        data_->SetProgress(0);
        data_->SetScanning(false);
    }
}

void AutoMode::SetStreaming(bool streaming)
{
    std::lock_guard lock(gateLock_);
    streaming_ = streaming && run_.load();
}

bool AutoMode::FinishStreaming()
{
    // Decides, against a concurrent stop, whether the recording is finished or cancelled.
    std::lock_guard lock(gateLock_);
    if (!run_.load())
        return false;
    streaming_ = false;
    return true;
}

void AutoMode::CopyCtd()
{
    double temperature = 0.0, pressure = 0.0, salinity = 0.0;
    data_->GetCTD(temperature, pressure, salinity);
    processing_cfg_.CtdTemperature = temperature;
    processing_cfg_.CtdSalinity = salinity;
    processing_cfg_.CtdPressure = pressure;
}

void AutoMode::SetProgress(uint16_t progress)
{
    if (data_)
        data_->SetProgress(progress);
}

bool AutoMode::ConfigurationUnchanged()
{
    // The digitizer reads W segments of S samples and the scanner sweeps N points as *their*
    // blocks say; after a new full configuration those are no longer the scan's.
    const DigitizerCFG digitizer = electronics_->GetCFG();
    const ScannerCFG scanner = scanner_->GetConfig();
    if (digitizer.NumSamples == digitizer_cfg_.NumSamples && digitizer.NumWaveforms == digitizer_cfg_.NumWaveforms &&
        scanner.PointsPerLine == scanner_cfg_.PointsPerLine && scanner.Lines == scanner_cfg_.Lines)
        return true;
    Log(logger_, kLevelError, "Scan configuration changed during the scan, SCAN CANCELLED");
    return false;
}

void AutoMode::SettleWait(const HiResTimer& stopwatch, uint32_t milliseconds)
{
    // The elevation mirror gets its settling time after each step; time already spent on the
    // line's other work counts towards it.
    const double elapsedMs = stopwatch.GetElapsedSeconds() * 1000.0;
    if (elapsedMs < milliseconds)
        platform::Sleep(static_cast<uint32_t>(std::ceil(milliseconds - elapsedMs)));
}

bool AutoMode::StoppedMidSweep()
{
    if (!AcquisitionStopAsked())
        return false;
    // The stop ended the triggers, and with them the shot clock the mirrors' read-back counts:
    // reading it back would only wait out its time-out (seconds a line) before the scan ends.
    scanner_->StopAzTask();
    return true;
}

bool AutoMode::TakeSetupAndGain(const char* cancelledMessage)
{
    data_->GetScanSetup(&env_, &calibration_, &panTiltPosition_, &pitchRoll_);
    if (!microP_->RequestGain(digitizer_cfg_.GainCode)) {
        Log(logger_, kLevelInfo, "%s", cancelledMessage);
        EndScan();
        return false;
    }
    return true;
}

bool AutoMode::StartLaserAndDigitizer()
{
    data_->SetScanning(true);
    microP_->RequestLaserOn(scanTicket_.load());
    scanner_->SetAzAngle(scanner_cfg_.AzStart);
    scanner_->SetElAngle(scanner_cfg_.ElStart);
    if (!electronics_->Configure()) {
        // Lines from an unconfigured card would be stale buffers recorded as new lines.
        Log(logger_, kLevelError, "Digitizer configuration failed, SCAN CANCELLED");
        EndScan();
        return false;
    }
    return true;
}

#include "sensor_controller/AutoMode.h"

#include "platform/Clock.h"
#include "sensor_controller/CommServer.h"
#include "sensor_controller/ControllerParams.h"
#include "sensor_controller/Electronics.h"
#include "sensor_controller/ManualModeControl.h"
#include "sensor_controller/MicroP.h"
#include "sensor_controller/PanTilt.h"
#include "sensor_controller/RawArchive.h"
#include "sensor_controller/Scanner.h"
#include "sensor_controller/SensorData.h"
#include "sensor_controller/SensorProcessing.h"
#include "sensor_controller/StatusReporter.h"
#include "utils/MessageSink.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <span>
#include <thread>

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
    comm_ = data_->GetComm();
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

void AutoMode::SetScanning(uint8_t on)
{
    // The manual mode's continuous acquisition drives the same digitizer buffers and mirrors:
    // a start while it runs is refused, and said so.
    if (on && data_) {
        if (const ManualModeControl* manual = data_->GetManual(); manual && manual->IsAcquiringContinuously()) {
            Log(logger_, kLevelError, "Scan refused: continuous manual acquisition is running, switch it off first");
            return;
        }
    }
    // The laser on's ticket is taken as the start is read: a laser off read after it (in the same
    // packet, say) ends the scan wherever it has got to, and its laser on never fires.
    MicroP* microP = microP_ ? microP_ : (data_ ? data_->GetMicroP() : nullptr);
    std::unique_lock lock(gateLock_);
    if (on) {
        if (scanActive_ && run_.load() && !shuttingDown_) {
            lock.unlock();
            Log(logger_, kLevelWarning, "Scan start ignored: a scan is already running");
            return;
        }
        // A start while a scan runs changes nothing; one while a start is already asked for only
        // renews its ticket. A start that arrives while a stopped scan is still winding down is
        // kept and runs after it.
        if (shuttingDown_ || (scanActive_ && run_.load()))
            return;
        startTicket_ = microP ? microP->TakeLaserTicket() : 0;
        if (startPending_)
            return;
        if (!scanActive_)
            run_ = 1;
        startPending_ = true;
        gateWake_.notify_all();
        return;
    }
    startPending_ = false;
    if (!run_.load())
        return;  // a stop while idle
    run_ = 0;
    // A streamed recording waiting for a free slot would only notice the stop after the GUI took
    // a record: cancel it now, so the wait ends and the GUI gets its "RESET".
    if (streaming_ && archive_) {
        archive_->CancelTransfer();
        streaming_ = false;
    }
}

bool AutoMode::StartPending() const
{
    std::lock_guard lock(gateLock_);
    return startPending_;
}

bool AutoMode::AcquisitionStopAsked() const
{
    {
        std::lock_guard lock(gateLock_);
        if (!scanActive_)
            return false;
    }
    return !Running();
}

bool AutoMode::Running() const
{
    return run_.load() != 0 && !(microP_ && microP_->LaserTicketVoid(scanTicket_.load()));
}

void AutoMode::ScanLaserOff()
{
    if (!microP_)
        return;
    // Under the gate: a start read meanwhile takes its ticket before or after this off, never
    // between the off and the look at what it voided.
    std::lock_guard lock(gateLock_);
    const bool startStillGood = startPending_ && !microP_->LaserTicketVoid(startTicket_);
    const LaserOffOverride::Ticket next = microP_->RequestLaserOff();
    // Only this off came since the start was read (the count moved by one): the start is kept.
    if (startStillGood && startTicket_ + 1 == next)
        startTicket_ = next;
}

bool AutoMode::IsScanActive() const
{
    std::lock_guard lock(gateLock_);
    return scanActive_ || startPending_;
}

bool AutoMode::WaitScanIdle(uint32_t milliseconds)
{
    std::unique_lock lock(gateLock_);
    auto idle = [this] { return (!scanActive_ && !startPending_) || shuttingDown_; };
    return idle() || gateWake_.wait_for(lock, platform::RealWaitFor(milliseconds), idle);
}

void AutoMode::AutoModeLoop()
{
    for (;;) {
        {
            std::unique_lock lock(gateLock_);
            gateWake_.wait(lock, [this] { return startPending_ || shuttingDown_; });
            if (shuttingDown_)
                return;
            startPending_ = false;
            scanActive_ = true;
            run_ = 1;
            scanTicket_ = startTicket_;
        }
        ++scansRun_;
        sweepFailed_ = false;
        if (data_) {
            data_->SetScanState(1);
            data_->SetProgress(0);
        }

        if (!TakeComponents()) {
            Log(logger_, kLevelError, "Scan refused: the sensor's devices are not initialised");
            EndScan();
        } else if (!Running()) {
            Log(logger_, kLevelInfo, "Scan cancelled: the laser was switched off after the scan start");
            EndScan();
        } else {
            // The scan's own copies: a configuration arriving later does not change this scan.
            digitizer_cfg_ = electronics_->GetCFG();
            scanner_cfg_ = scanner_->GetConfig();
            processing_cfg_ = processing_->GetProcessingCFG();
            const uint8_t mode = scanner_cfg_.ScanMode;
            const std::string refused = CheckScanSettings(scanner_cfg_, digitizer_cfg_, scanner_->GetRefractiveIndex());
            if (mode != SCAN_MODE_STABLE_RASTER && mode != SCAN_MODE_MOVING_1D && mode != SCAN_MODE_MOVING_RASTER) {
                Log(logger_, kLevelError, "Invalid Mode %d", static_cast<int>(mode));
                // The GUI must not see "scanning" for ever after a mode the sensor does not run.
                EndScan();
            } else if (!refused.empty()) {
                Log(logger_, kLevelError, "Scan refused: %s", refused.c_str());
                EndScan();
            } else if (!scanner_->ComputeAzProfile()) {
                // The scanner says why (no ramp for this share of constant velocity, ...).
                Log(logger_, kLevelError, "Scan refused: the scanner cannot sweep this line");
                EndScan();
            } else if (mode == SCAN_MODE_STABLE_RASTER) {
                StableAzElScan();
            } else if (mode == SCAN_MODE_MOVING_1D) {
                ContinuousScan();
            } else {
                MovingAzElScan();
            }
        }

        {
            std::lock_guard lock(gateLock_);
            scanActive_ = false;
            streaming_ = false;
        }
        gateWake_.notify_all();
    }
}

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
        std::snprintf(text, sizeof text, "refractive index %g is not usable", refractiveIndex);
        return text;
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
            std::snprintf(text, sizeof text, "%s angle %g has no drive value", angle.name,
                          static_cast<double>(angle.value));
            return text;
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
    // The moving raster acquires its frame as one block of points x lines shots instead.
    if (scanner.ScanMode == SCAN_MODE_MOVING_RASTER)
        return {};
    const uint32_t points = scanner.PointsPerLine;
    const uint32_t waveforms = digitizer.NumWaveforms;
    // Zero or unreadable sizes are the scan start's to refuse, with their own reason.
    if (waveforms == 0 || !Electronics::ReadFits(digitizer.NumSamples, waveforms) || points <= waveforms)
        return {};
    char text[200];
    std::snprintf(text, sizeof text,
                  "%u points per line need at least %u waveforms per line (%u set): each point is read on one laser "
                  "shot",
                  points, points, waveforms);
    return text;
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

// ---- mode 0: stable platform azimuth/elevation scan --------------------------------------------

void AutoMode::StableAzElScan()
{
    while (Running() && data_->IsStatusUpdating())
        platform::Sleep(kStatusWaitMs);
    Log(logger_, kLevelInfo, "Starting Stable Platform AzEl Scan ...");
    if (!TakeSetupAndGain("AzEl Scan Cancelled due to error") || !StartLaserAndDigitizer())
        return;
    trailer_ = RawTrailer{};

    if (Running())
        Warmup();
    if (comm_)
        comm_->WaitForPreviousTransfer();
    // A stop (the operator's, a lost link's, the program's end) ends the wait at once: the
    // teardown then stops the unit instead of waiting for it.
    PanTilt* panTilt = data_->GetPanTilt();
    if (panTilt && !panTilt->WaitUntilStable(kPanTiltStableSeconds, [this] { return Running(); }) && Running())
        Log(logger_, kLevelError, "WARNING, Pan/Tilt not stable, suggest re-scan.");

    const float temperature = static_cast<float>(electronics_->ReadTemperature());
    digitizer_cfg_.Temperature = temperature;
    trailer_.StartTemperature = temperature;
    CopyCtd();
    data_->GetScanSetup(&env_, &calibration_, &panTiltPosition_, &pitchRoll_);

    if (!ConfigurationUnchanged()) {
        EndScan();
        return;
    }
    if (!archive_->OpenScan(digitizer_cfg_, scanner_cfg_, env_)) {
        Log(logger_, kLevelError, "Archive Error, failed file initialization");
        EndScan();
        return;
    }
    if (archive_->IsStreamMode())
        SetStreaming(true);
    if (!Running()) {
        Log(logger_, kLevelInfo, "     Stable Platform AzEl Scan Cancelled");
        EndScan();
        return;
    }
    if (!archive_->WriteHeader(scanner_cfg_, digitizer_cfg_, processing_cfg_, env_, calibration_, panTiltPosition_,
                               pitchRoll_)) {
        Log(logger_, kLevelError, "Stable Platform AzEl Scan Failed to Save Header, SCAN CANCELLED");
    } else {
        const bool complete = Running() && ScanLines();
        if (!complete && !archive_->IsStreamMode()) {
            // The cut-short recording keeps no trailer; closing it now puts every record written
            // so far on the disk, should the sensor go down before the next scan.
            archive_->CloseCancelledDiskFile();
        }
        scanner_->SetAzAngle(scanner_cfg_.AzStart);
        scanner_->SetElAngle(scanner_cfg_.ElStart);
        Log(logger_, kLevelInfo, complete ? "     Stable Platform AzEl Scan Complete" : "     Stable Platform AzEl Scan Cancelled");
    }
    EndScan();
}

void AutoMode::Warmup()
{
    Log(logger_, kLevelInfo, "     Performing AzEl Scan Warmup...");
    scanner_->StopAzTask();
    scanner_->StopElTask();
    scanner_->SetAzAngle(scanner_cfg_.AzStart);
    scanner_->SetElAngle(scanner_cfg_.ElStart);
    settleTimer_.Start();
    scanner_->ComputeAzProfile();
    // Acquiring before the laser fires only times out: wait for its confirmed start, or a stop.
    microP_->WaitLaserStart([this] { return Running(); });
    warmupTimer_.Start();

    // Sweep pairs at the start elevation bring the mirrors and the laser to their working state;
    // what the digitizer takes is thrown away.
    bool firstPair = true;
    while (Running() && warmupTimer_.GetElapsedSeconds() < kWarmupSeconds) {
        SetProgress(1);
        scanner_->StartAzSweep();
        SettleWait(settleTimer_, kSettleMs);
        electronics_->Acquire();
        if (!electronics_->WaitForEnd() && StoppedMidSweep())
            break;
        scanner_->ReadAzLineVolts();
        scanner_->ReadElVolts(kElevationSamples, -1, firstPair);
        scanner_->SetElAngle(scanner_cfg_.ElStart);
        settleTimer_.Start();
        electronics_->ReadData();

        SettleWait(settleTimer_, kSettleMs);
        scanner_->StartAzSweepReverse();
        electronics_->Acquire();
        if (!electronics_->WaitForEnd() && StoppedMidSweep())
            break;
        scanner_->ReadAzLineVolts();
        scanner_->ReadElVolts(kElevationSamples, -1, false);
        scanner_->SetElAngle(scanner_cfg_.ElStart);
        settleTimer_.Start();
        electronics_->ReadData();
        firstPair = false;
    }
    scanner_->SetAzAngle(scanner_cfg_.AzStart);
    scanner_->SetElAngle(scanner_cfg_.ElStart);
}

bool AutoMode::ScanLines()
{
    const uint32_t lines = scanner_cfg_.Lines;
    const float step = (scanner_cfg_.ElStop - scanner_cfg_.ElStart) / static_cast<float>(lines - 1);
    const int direction = scanner_cfg_.ElStart < scanner_cfg_.ElStop ? 1 : -1;

    const bool profile = scanner_->ComputeAzProfile();
    archive_->SetScanFinished(false);
    microP_->StartPitchRollAverage();
    microP_->EnablePolling(0);
    scanner_->SetScanBusy(true);
    float elevation = scanner_cfg_.ElStart;

    bool complete = profile;
    for (uint32_t i = 0; complete && i < lines; i += 2) {
        if (!Running()) {
            SetProgress(0);
            if (archive_->IsStreamMode())
                archive_->CancelTransfer();
            complete = false;
            break;
        }
        SetProgress(static_cast<uint16_t>(i * 100 / lines));
        if (!ScanLine(true, i == 0, elevation, step, direction)) {
            complete = false;
            break;
        }
        // Exactly L lines: an odd count ends on a forward line.
        if (i + 1 < lines && !ScanLine(false, false, elevation, step, direction)) {
            complete = false;
            break;
        }
    }
    scanner_->SetScanBusy(false);
    microP_->EnablePolling(1);

    // Only a recording with all its lines gets the averaged attitude and the trailer; a stopped
    // one stays without, so every reader sees it was cut short.
    if (complete && FinishStreaming()) {
        trailer_.EndTemperature = static_cast<float>(electronics_->ReadTemperature());
        PitchRollBlock average{};
        microP_->GetPitchRollAverage(&average);
        archive_->UpdatePitchRoll(average);
        archive_->WriteTrailer(trailer_);
        archive_->SetScanFinished(true);
    } else {
        complete = false;
    }

    scanner_->ResetAzClock();
    uint8_t noise = 0, jitter = 0;
    scanner_->GetErrorFlags(&noise, &jitter);
    if (noise)
        Log(logger_, kLevelError, "Warning: Scan failed noise data quality check, suggest rescan");
    if (jitter)
        Log(logger_, kLevelError, "Warning: Scan failed jitter data quality check, suggest rescan");
    return complete;
}

bool AutoMode::ScanLine(bool forward, bool first, float& elevation, float step, int direction)
{
    if (forward) {
        scanner_->StartAzSweep();
        SettleWait(settleTimer_, kSettleMs);
    } else {
        SettleWait(settleTimer_, kSettleMs);
        scanner_->StartAzSweepReverse();
    }
    bool acquired = electronics_->Acquire();
    lineTime_.SetNow();
    acquired = electronics_->WaitForEnd() && acquired;
    if (!acquired && StoppedMidSweep())
        return false;
    scanner_->ReadAzLineVolts();
    const float lineAngle = scanner_->ReadElVolts(kElevationSamples, direction, first);
    elevation += step;
    scanner_->SetElAngle(elevation);
    settleTimer_.Start();
    acquired = acquired && electronics_->ReadData();
    if (!ConfigurationUnchanged())
        return false;
    if (!acquired) {
        // Without a fresh acquisition the buffers hold an earlier line's waveforms. A scan asked
        // to stop (the operator, a lost link, the shutdown) ends its acquisitions on purpose:
        // the card did not fail.
        if (!AcquisitionStopAsked())
            Log(logger_, kLevelError, "Digitizer acquisition failed, SCAN CANCELLED");
        return false;
    }

    const uint32_t points = scanner_cfg_.PointsPerLine;
    const uint32_t samples = digitizer_cfg_.NumSamples;
    const uint32_t waveforms = digitizer_cfg_.NumWaveforms;
    return archive_->WriteLine(lineTime_, std::span<const float>(scanner_->GetAzLineVolts(), points), lineAngle,
                               samples, waveforms, electronics_->GetPositions().first(waveforms),
                               electronics_->GetTimeStamps().first(waveforms),
                               electronics_->GetSamples().first(static_cast<std::size_t>(waveforms) * samples));
}

// ---- mode 2: moving platform azimuth continuous scan --------------------------------------------

void AutoMode::ContinuousScan()
{
    Log(logger_, kLevelInfo, "Starting Moving Platform AZ Continuous Scan ...");
    if (!TakeSetupAndGain("Continuous Scan Cancelled due to error") || !StartLaserAndDigitizer())
        return;
    digitizer_cfg_.Temperature = static_cast<float>(electronics_->ReadTemperature());

    if (archive_->MakeScanFolder(CfgText(env_.JobName), CfgText(env_.SubFolder))) {
        scanner_->ComputeAzProfile();
        microP_->WaitLaserStart([this] { return Running(); });
        microP_->EnablePolling(0);
        ContinuousLines();
        scanner_->SetAzAngle(scanner_cfg_.AzStart);
        scanner_->SetElAngle(scanner_cfg_.ElStart);
        Log(logger_, kLevelInfo, "     Moving Platform AZ Continuous Complete");
    }
    EndScan();
}

void AutoMode::ContinuousLines()
{
    scanner_->ResetAzClock();
    const double progressStep = scanner_cfg_.PointsPerLine / 500.0;
    double progress = 0.0;

    CopyCtd();
    lineTime_.SetNow();
    if (archive_->OpenSplitFile(scanner_cfg_, digitizer_cfg_, processing_cfg_, env_, calibration_, panTiltPosition_,
                                pitchRoll_, lineTime_, digitizer_cfg_.Temperature)) {
        // The first sweep pairs bring the mirrors up to speed and are not recorded.
        for (uint32_t pair = 0; Running(); ++pair) {
            CopyCtd();
            const bool record = pair >= kUnrecordedPairs;
            if (!ContinuousSweep(true, record) || !ContinuousSweep(false, record))
                break;
            progress += progressStep;
            if (progress > 100.0)
                progress = 0.0;
            SetProgress(static_cast<uint16_t>(progress));
        }
    }
    archive_->CloseSplitFile();
    ScanLaserOff();
    scanner_->ResetAzClock();
    SetProgress(0);
    run_ = 0;
}

bool AutoMode::ContinuousSweep(bool forward, bool record)
{
    if (forward)
        scanner_->StartAzSweep();
    else
        scanner_->StartAzSweepReverse();
    bool acquired = electronics_->Acquire();
    lineTime_.SetNow();
    acquired = electronics_->WaitForEnd() && acquired;
    if (!acquired && StoppedMidSweep())
        return false;
    acquired = acquired && electronics_->ReadData();
    scanner_->ReadAzLineVolts();
    const float lineAngle = scanner_->ReadElVolts(kElevationSamples);
    if (!ConfigurationUnchanged())
        return false;
    if (!record)
        return true;
    if (!acquired) {
        // The buffers hold an earlier sweep's waveforms: this sweep is left out of the file (its
        // line count says how many were recorded). One message per run of failures; none for
        // the sweep a stop ended on purpose.
        if (!sweepFailed_ && !AcquisitionStopAsked())
            Log(logger_, kLevelError, "Digitizer acquisition failed, sweep not recorded");
        sweepFailed_ = true;
        return true;
    }
    sweepFailed_ = false;
    const uint32_t points = scanner_cfg_.PointsPerLine;
    const uint32_t samples = digitizer_cfg_.NumSamples;
    const uint32_t waveforms = digitizer_cfg_.NumWaveforms;
    return archive_->WriteSplitLine(lineTime_, std::span<const float>(scanner_->GetAzLineVolts(), points), lineAngle,
                                    samples, waveforms, electronics_->GetPositions().first(waveforms),
                                    electronics_->GetTimeStamps().first(waveforms),
                                    electronics_->GetSamples().first(static_cast<std::size_t>(waveforms) * samples),
                                    processing_cfg_);
}

// ---- mode 3: moving platform azimuth/elevation (wide field of view) scan ------------------------

void AutoMode::MovingAzElScan()
{
    const uint32_t n = static_cast<uint32_t>(scanner_cfg_.PointsPerLine) * scanner_cfg_.Lines;
    if (!TakeSetupAndGain("Moving Platform AzEl Scan Cancelled due to error"))
        return;
    data_->SetScanning(true);
    Log(logger_, kLevelInfo, "Starting Moving Platform AzEl Scan ...");

    if (archive_->MakeScanFolder(CfgText(env_.JobName), CfgText(env_.SubFolder))) {
        microP_->RequestLaserOn(scanTicket_.load());
        if (!electronics_->ConfigureFrame(n)) {
            Log(logger_, kLevelError, "Digitizer configuration failed, SCAN CANCELLED");
        } else {
            PrepareFrames(n);
            digitizer_cfg_.Temperature = static_cast<float>(electronics_->ReadTemperature());
            microP_->EnablePolling(0);
            FrameLoop(n);
            scanner_->SetAzAngle(scanner_cfg_.AzStart);
            scanner_->SetElAngle(scanner_cfg_.ElStart);
            Log(logger_, kLevelInfo, "      Moving Platform AzEl Scan Complete");
        }
    }
    EndScan();
}

void AutoMode::StopFrameTasks()
{
    scanner_->StopAzTask();
    scanner_->StopElTask();
    scanner_->UnreserveRasterTasks();
    scanner_->UnreserveAxisTasks();
}

void AutoMode::PrepareFrames(uint32_t n)
{
    scanner_->SetAzAngle(scanner_cfg_.AzStart);
    scanner_->SetElAngle(scanner_cfg_.ElStart);
    microP_->WaitLaserStart([this] { return Running(); });
    StopFrameTasks();
    if (!scanner_->BuildRasterAzProfile()) {
        run_ = 0;
        Log(logger_, kLevelError, "ERROR Configuring Scanner AZEL");
        return;
    }
    // The first frames bring the mirrors into their pattern; they are not recorded.
    for (int frame = 0; frame < kPreparationFrames && Running(); ++frame) {
        if (!scanner_->StartRaster()) {
            run_ = 0;
            Log(logger_, kLevelError, "ERROR Configuring Scanner AZEL");
            return;
        }
        electronics_->Acquire();
        electronics_->WaitForSegments(n);
        scanner_->ReadRasterVolts();
    }
}

void AutoMode::FrameLoop(uint32_t n)
{
    const uint32_t samples = digitizer_cfg_.NumSamples;
    // A run is also bounded by what one digitizer read may hold: above about 4,166 samples a
    // waveform, 12,000 segments no longer fit and every read would be refused.
    const uint32_t chunk = std::min<uint32_t>({static_cast<uint32_t>(kMaxFrameSamples / samples),
                                               static_cast<uint32_t>(kMaxFrameWaveforms), kMaxFrameRun,
                                               Electronics::MaxSegmentsPerRead(samples)});
    const double progressStep = std::min(n / 700.0, 10.0);
    double progress = 0.0;
    bool firstFrame = true;

    while (Running()) {
        CopyCtd();
        if (!scanner_->StartRaster()) {
            run_ = 0;
            Log(logger_, kLevelError, "ERROR Configuring Scanner AZEL");
            break;
        }
        bool acquired = electronics_->Acquire();
        TimeTag frameTime;
        frameTime.SetNow();
        acquired = electronics_->WaitForSegments(n) && acquired;
        if (!acquired && StoppedMidSweep())
            break;
        if (!WaitArchiveIdle())
            break;  // the frame is dropped; the run flag is clear
        const float temperature = static_cast<float>(electronics_->ReadTemperature());
        scanner_->ReadRasterVolts();
        StopFrameTasks();
        scanner_->SetAzAngle(scanner_cfg_.AzStart);
        scanner_->SetElAngle(scanner_cfg_.ElStart);
        StopFrameTasks();

        // Segment n, the last of the n + 1 acquired, is not part of the frame.
        for (uint32_t first = 0; acquired && first < n; first += chunk) {
            const uint32_t run = std::min(chunk, n - first);
            acquired = electronics_->ReadSegments(first, run) && electronics_->SegmentsRead() == run;
            if (!acquired)
                break;
            std::memcpy(frameSamples_.get() + static_cast<std::size_t>(first) * samples,
                        electronics_->GetSamples().data(), static_cast<std::size_t>(run) * samples * sizeof(int16_t));
            std::memcpy(framePositions_.get() + first, electronics_->GetPositions().data(), run * sizeof(double));
            std::memcpy(frameTimeStamps_.get() + first, electronics_->GetTimeStamps().data(), run * sizeof(uint32_t));
        }
        if (!ConfigurationUnchanged()) {
            run_ = 0;
            break;
        }
        if (!acquired && !firstFrame) {
            // An incomplete frame would mix in an earlier frame's waveforms: it is dropped (and
            // said, unless a stop ended its acquisition on purpose).
            if (!sweepFailed_ && !AcquisitionStopAsked())
                Log(logger_, kLevelError, "Digitizer acquisition failed, frame not recorded");
            sweepFailed_ = true;
        }

        // The first frame is not recorded.
        if (!firstFrame && acquired) {
            sweepFailed_ = false;
            {
                std::lock_guard lock(archiveLock_);
                frameTime_ = frameTime;
                frameTemperature_ = temperature;
                frameBlocks_.Time = frameTime;
                frameBlocks_.Scanner = scanner_cfg_;
                frameBlocks_.Digitizer = digitizer_cfg_;
                frameBlocks_.Processing = processing_cfg_;
                frameBlocks_.Env = env_;
                frameBlocks_.Calibration = calibration_;
                frameBlocks_.PanTiltPosition = panTiltPosition_;
                frameBlocks_.PitchRoll = pitchRoll_;
                // Busy from the hand-over on, so the next frame cannot be read into the buffers
                // before the Archive Thread has even started on this one.
                archiveBusy_ = 1;
                frameReady_ = true;
            }
            archiveWake_.notify_all();
            ++framesArchived_;
        }
        firstFrame = false;

        progress += progressStep;
        if (progress > 100.0)
            progress = 0.0;
        SetProgress(static_cast<uint16_t>(progress));
    }

    ScanLaserOff();
    StopFrameTasks();
    SetProgress(0);
    // The scan is over only once its last frame is on the disk: a scan that ended while the
    // Archive Thread still wrote would let the next scan open a file under it. After the
    // time-out the wait goes on (the writer finishes its file; one writer per file).
    if (!WaitArchiveIdle()) {
        std::unique_lock lock(archiveLock_);
        archiveWake_.wait(lock, [this] { return !archiveBusy_.load(); });
    }
}

bool AutoMode::WaitArchiveIdle()
{
    // The Archive Thread notifies when it clears the busy flag, so this returns the moment the
    // frame is written instead of on the next look.
    {
        std::unique_lock lock(archiveLock_);
        if (!archiveBusy_.load())
            return true;
        if (archiveWake_.wait_for(lock, platform::RealWaitFor(kArchiveIdleLooks * kArchiveIdleLookMs),
                                  [this] { return !archiveBusy_.load(); }))
            return true;
    }
    Log(logger_, kLevelError, "ERROR: Archiving data, timeout");
    run_ = 0;
    return false;
}

bool AutoMode::WriteFrameFile()
{
    const RawFileHeader& b = frameBlocks_;
    if (!archive_->OpenDiskFile(b.Scanner, b.Digitizer, b.Processing, b.Env, b.Calibration, b.PanTiltPosition,
                                b.PitchRoll, frameTime_)) {
        Log(logger_, kLevelError, "ERROR Archiving WFOV data header");
        return false;
    }
    const uint32_t points = b.Scanner.PointsPerLine;
    const uint32_t lines = b.Scanner.Lines;
    const uint32_t samples = b.Digitizer.NumSamples;
    const float* azimuth = scanner_->GetRasterAzVolts();
    const float* elevation = scanner_->GetRasterElVolts();
    for (uint32_t line = 0; line < lines; ++line) {
        const std::size_t first = static_cast<std::size_t>(line) * points;
        double sum = 0.0;
        for (uint32_t i = 0; i < points; ++i)
            sum += elevation[first + i];
        const float lineAngle = static_cast<float>(sum / points);
        // One waveform per point: W = P.
        if (!archive_->WriteDiskLine(frameTime_, std::span<const float>(azimuth + first, points), lineAngle, samples,
                                     points, std::span<const double>(framePositions_.get() + first, points),
                                     std::span<const uint32_t>(frameTimeStamps_.get() + first, points),
                                     std::span<const int16_t>(frameSamples_.get() + first * samples,
                                                              static_cast<std::size_t>(points) * samples)))
            break;
    }
    RawTrailer trailer;
    trailer.StartTemperature = frameTemperature_;
    trailer.EndTemperature = frameTemperature_;
    archive_->CloseDiskFile(trailer);
    return true;
}

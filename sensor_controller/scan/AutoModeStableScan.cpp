// Scan mode 0, the stable platform azimuth/elevation raster: warm-up, the pan-tilt settle wait,
// the recording's header, and the lines swept forward and back one elevation step apart.

#include "sensor_controller/scan/AutoMode.h"

#include "platform/Clock.h"
#include "sensor_controller/archive/RawArchive.h"
#include "sensor_controller/core/PanTilt.h"
#include "sensor_controller/core/SensorData.h"
#include "sensor_controller/optics/MicroP.h"
#include "sensor_controller/scan/Electronics.h"
#include "sensor_controller/scan/Scanner.h"
#include "utils/MessageSink.h"

#include <span>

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

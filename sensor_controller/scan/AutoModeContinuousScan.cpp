// Scan mode 2, the moving platform continuous azimuth scan: one line swept back and forth for as
// long as the scan runs, into the archive's split file once the mirrors are up to speed.

#include "sensor_controller/scan/AutoMode.h"

#include "sensor_controller/archive/RawArchive.h"
#include "sensor_controller/optics/MicroP.h"
#include "sensor_controller/scan/Electronics.h"
#include "sensor_controller/scan/Scanner.h"
#include "utils/MessageSink.h"

#include <span>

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

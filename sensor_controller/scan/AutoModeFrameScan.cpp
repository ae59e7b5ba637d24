// Scan mode 3, the moving platform wide field of view scan: frames gathered into the frame
// buffers and handed to the archive thread, which writes each frame as a file of its own.

#include "sensor_controller/scan/AutoMode.h"

#include "platform/Clock.h"
#include "sensor_controller/archive/RawArchive.h"
#include "sensor_controller/core/SensorData.h"
#include "sensor_controller/optics/MicroP.h"
#include "sensor_controller/scan/Electronics.h"
#include "sensor_controller/scan/Scanner.h"
#include "utils/MessageSink.h"

#include <algorithm>
#include <cstring>
#include <span>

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

// The factory tests of the manual mode, run on the Manual Mode Thread: the external-trigger
// sweep and the vibration measurement. Both write comma-separated files on the sensor's disk.
#include "sensor_controller/scan/ManualModeControl.h"

#include "platform/Clock.h"
#include "platform/PathMap.h"
#include "sensor_controller/core/SensorData.h"
#include "sensor_controller/optics/MicroP.h"
#include "sensor_controller/scan/Electronics.h"
#include "sensor_controller/scan/Scanner.h"
#include "sensor_controller/scan/SensorProcessing.h"
#include "utils/MessageSink.h"
#include "utils/NumberText.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Opens a file of the sensor's disk for writing (replacing one of the same name); its folder is
// made when missing.
File OpenForWriting(const std::string& windowsName, std::string& mappedName)
{
    const std::filesystem::path path = platform::MapPath(windowsName);
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
    mappedName = path.string();
    return File(std::fopen(path.c_str(), "w"));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// External-trigger test

void ManualModeControl::TriggerTest()
{
    if (!electronics_ || !processing_)
        return;
    // Every level's result is an average over 100 acquisitions, whatever the GUI chose.
    const uint8_t keptAveraging = averaging_.load();
    averaging_ = 1;

    const platform::LocalTime now = platform::LocalNow();
    char name[128];
    std::snprintf(name, sizeof name, "D:\\KVD\\Log\\ExtTriggerTest%02d%02d%02d_%02d%02d%02d.csv", now.month, now.day,
                  now.year, now.hour, now.minute, now.second);
    std::string mapped;
    File file = OpenForWriting(name, mapped);
    if (!file) {
        Log(logger_, kLevelError, "   ERROR opening trigger test file %s", name);
        averaging_ = keptAveraging;
        return;
    }
    {
        std::lock_guard lock(resultsLock_);
        triggerTestFile_ = mapped;
    }
    Log(logger_, kLevelError, "PERFORMING TRIGGER TEST, STAND BY...");
    Log(logger_, kLevelError, "   Saving results to (sensor) %s", name);
    std::fprintf(file.get(), "Sensor External Trigger Test, %s\n", name);
    std::fprintf(file.get(), "100 pt Std Dev of 100 pt Averages\n");
    std::fprintf(file.get(), "Ext Trigger Level (mVolts), StdDev, Ave Sample Height, Ave Range from Glass(m), Saturated\n");

    const DigitizerCFG keptDigitizer = electronics_->GetCFG();
    const DigitizerCFG keptProcessorDigitizer = processing_->GetDigitizerCFG();
    DigitizerCFG working = keptDigitizer;
    working.NumWaveforms = kTriggerSegments;
    electronics_->SetCFG(working);
    processing_->SetDigitizerCFG(&working);
    processing_->AllocateBuffers();

    // Once manual mode or continuous acquisition is switched off the acquisitions stop without
    // results: the levels not measured are marked, not filled with the last level's numbers.
    bool stopped = false;
    for (int level = kTriggerFirstMv; level <= kTriggerLastMv; level += kTriggerStepMv) {
        if (!stopped) {
            Log(logger_, kLevelError, "   PERFORMING TEST, %d mVolt trigger", level);
            electronics_->SetTriggerLevel(static_cast<float>(level));
            electronics_->Configure();
            bool completed = false;
            const bool ok = Acquire(&completed);
            if (ok && completed) {
                const Results r = LastResults();
                Log(logger_, kLevelError, "      STDDEV: %.6f", static_cast<double>(r.stdDev));
                std::fprintf(file.get(), "%d, %s, %s, %s, %d\n", level, numtext::Fixed(r.stdDev, 5).c_str(),
                             numtext::Fixed(r.amplitude, 1).c_str(), numtext::Fixed(r.range, 4).c_str(),
                             static_cast<int>(r.saturated));
                continue;
            }
            if (ok)
                stopped = true;
        }
        std::fprintf(file.get(), "%d, ERROR\n", level);
    }
    file.reset();
    if (stopped)
        Log(logger_, kLevelError, "   TRIGGER TEST STOPPED, levels not measured are marked ERROR");
    Log(logger_, kLevelError, "TRIGGER TEST COMPLETE");
    Log(logger_, kLevelInfo, "%s", "");

    // The sweep's 100-segment block and last level are the test's, not the GUI's: the blocks in
    // force before it come back, on the card too.
    electronics_->SetCFG(keptDigitizer);
    processing_->SetDigitizerCFG(&keptProcessorDigitizer);
    processing_->AllocateBuffers();
    electronics_->Configure();
    averaging_ = keptAveraging;
}

// ---------------------------------------------------------------------------------------------
// Vibration measurement

void ManualModeControl::VibrationMeasurement()
{
    if (!electronics_ || !processing_ || !scanner_)
        return;
    const platform::LocalTime now = platform::LocalNow();
    char name[128];
    std::snprintf(name, sizeof name, "D:\\KVD\\Vibration_%02d%02d%04d_%02d%02d%02d.csv", now.month, now.day, now.year,
                  now.hour, now.minute, now.second);
    std::string mapped;
    File file = OpenForWriting(name, mapped);
    if (!file) {
        Log(logger_, kLevelError, "ERROR: Unable to save vibration data to: %s!\n", name);
        return;
    }
    {
        std::lock_guard lock(resultsLock_);
        vibrationFile_ = mapped;
    }
    std::fprintf(file.get(), "Vibration %02d%02d%04d_%02d:%02d::%02d\n", now.month, now.day, now.year, now.hour,
                 now.minute, now.second);
    std::fprintf(file.get(), "pulse time usec, range m, intensity\n");
    Log(logger_, kLevelError, "Starting Vibration Measurement, %s ...\n", name);

    if (data_)
        data_->SetScanning(true);

    // The blocks in force, and working copies: one long constant line at the manual angles,
    // 1000-pulse reads, the gate on the near scene.
    const ScannerCFG keptScanner = scanner_->GetConfig();
    const double keptScannerIndex = scanner_->GetRefractiveIndex();
    const DigitizerCFG keptDigitizer = electronics_->GetCFG();
    const DigitizerCFG keptProcessorDigitizer = processing_->GetDigitizerCFG();
    const ProcessingCFG keptProcessing = processing_->GetProcessingCFG();

    ScannerCFG scanner = keptScanner;
    scanner.PointsPerLine = kVibrationPoints;
    scanner.RecordMultiplier = 1;
    scanner.Lines = kVibrationLines;
    scanner.AzStart = scanner.AzStop = lastAzimuth_.load();
    scanner.ElStart = scanner.ElStop = lastElevation_.load();
    scanner.AzConstVelocityPercent = kVibrationConstVelocity;
    DigitizerCFG digitizer = keptDigitizer;
    digitizer.NumWaveforms = static_cast<uint16_t>(kVibrationBlock);
    ProcessingCFG processing = keptProcessing;
    processing.ProcessingStart = kVibrationStart;
    processing.ProcessingEnd = kVibrationEnd;

    const double temperatureA = electronics_->ReadTemperature();
    scanner_->SetConfig(scanner);
    scanner_->SetRefractiveIndex(1.0);
    electronics_->SetCFG(digitizer);
    processing_->SetProcessingCFG(&processing);
    processing_->SetDigitizerCFG(&digitizer);
    processing_->AllocateBuffers();

    if (microP_)
        microP_->EnablePolling(0);
    const uint32_t total = static_cast<uint32_t>(kVibrationPoints) * kVibrationLines;
    bool acquired = electronics_->ConfigureFrame(total);
    scanner_->ComputeAzProfile();
    if (microP_) {
        microP_->RequestGain(digitizer.GainCode);
        microP_->RequestLaserState(1);
    }
    scanner_->StartAzSweep();
    acquired = acquired && electronics_->Acquire();
    if (microP_ && acquired)
        microP_->WaitLaserStart();
    acquired = acquired && electronics_->WaitForSegments(total);
    // The laser goes off whatever the acquisition gave.
    if (microP_)
        microP_->RequestLaserState(0);
    if (!acquired)
        electronics_->StopAcquisition();
    scanner_->StopAzTask();

    const double temperatureB = electronics_->ReadTemperature();
    if (microP_)
        microP_->EnablePolling(1);

    Log(logger_, kLevelInfo, "         Reading & Processing Vibration Data ...");
    // A short or failed acquisition leaves the card's buffers with older pulses: nothing of it is
    // written as if it were this measurement's.
    if (!acquired)
        Log(logger_, kLevelError, "ERROR: Vibration Measurement, acquisition failed, no pulses recorded");
    for (uint32_t first = 0; acquired && first < total && !thread_.StopRequested();) {
        const uint32_t count = std::min(kVibrationBlock, total - first);
        if (!electronics_->ReadSegments(first, count)) {
            Log(logger_, kLevelError, "ERROR: Vibration Measurement, reading pulses %u to %u failed", first, first + count - 1);
            break;
        }
        const uint16_t samplesPerSegment = electronics_->GetSamplesPerSegment();
        const auto samples = electronics_->GetSamples();
        const auto offsets = electronics_->GetPositions();
        const auto stamps = electronics_->GetTimeStamps();
        {
            auto lock = processing_->Lock();
            for (uint32_t w = 0; w < count; ++w) {
                const std::size_t start = static_cast<std::size_t>(w) * samplesPerSegment;
                if (start + samplesPerSegment > samples.size() || w >= offsets.size() || w >= stamps.size())
                    break;
                double position = 0.0;
                uint16_t amplitude = 0;
                uint8_t saturated = 0, hit = 0;
                processing_->ProcessPulse(samples.subspan(start, samplesPerSegment), position, amplitude, saturated,
                                          hit);
                if (!hit || saturated)
                    continue;
                processing_->AddTimeOffset(position, offsets[w]);
                processing_->ApplyTempComp(position, temperatureA, temperatureB);
                float range = 0.0f;
                processing_->PeakToRange(position, range);
                std::fprintf(file.get(), "%ld, %s, %d\n", static_cast<long>(stamps[w]), numtext::Fixed(range, 5).c_str(),
                             static_cast<int>(static_cast<int16_t>(amplitude)));
            }
        }
        first += count;
        Log(logger_, kLevelInfo, "         %d percent complete ...",
            static_cast<int>(static_cast<uint64_t>(first) * 100u / total));
    }
    Log(logger_, kLevelError, "Vibration Measurement Complete\n");
    file.reset();

    // Back to the blocks in force before the measurement, on the card and the mirrors too: the
    // card still holds the long frame, the azimuth the sweep's end at index 1.0.
    scanner_->SetConfig(keptScanner);
    scanner_->SetRefractiveIndex(keptScannerIndex);
    electronics_->SetCFG(keptDigitizer);
    processing_->SetDigitizerCFG(&keptProcessorDigitizer);
    processing_->SetProcessingCFG(&keptProcessing);
    processing_->AllocateBuffers();
    electronics_->Configure();
    scanner_->SetAzAngle(lastAzimuth_.load());
    if (data_)
        data_->SetScanning(false);
}

// The manual mode: switches, the request ring, the Manual Mode Thread and one manual
// acquisition. The factory tests it starts are in FactoryTests.cpp.
#include "sensor_controller/scan/ManualModeControl.h"

#include "platform/Clock.h"
#include "processing/SignalOps.h"
#include "sensor_controller/core/SensorData.h"
#include "sensor_controller/core/StatusReporter.h"
#include "sensor_controller/optics/MicroP.h"
#include "sensor_controller/scan/AutoMode.h"
#include "sensor_controller/scan/Electronics.h"
#include "sensor_controller/scan/Scanner.h"
#include "sensor_controller/scan/SensorProcessing.h"
#include "utils/MessageSink.h"

#include <algorithm>
#include <cstdio>

// Runs the manual mode: requests from the command thread are handed through a small locked ring to
// one worker thread, which drives the mirrors and digitizer. The loop passes the gate, serves one
// request per pass and, while continuous acquisition is on, periodically turns a series of
// digitizer acquisitions into one result for the data object, the kept results and the link. Init
// must run before the requests have devices to work on. Switching off relies on two atomics: stop_
// asks the running work to end, and busy_ tells the switching thread when it has.
ManualModeControl::ManualModeControl()
{
    // Taken once: the thread waits here until manual mode is switched on.
    gate_.Wait(0);
}

ManualModeControl::~ManualModeControl()
{
    // A running acquisition ends after its current digitizer acquisition; the gate wakes a
    // thread that waits for manual mode with a failure.
    stop_ = 1;
    // The stop request must come before the gate is closed: a thread woken by a failed wait goes
    // back to the loop condition and has to find the request there. The join then keeps the
    // members alive until the thread has left them.
    thread_.RequestStop();
    gate_.Close();
    thread_.Join();
}

bool ManualModeControl::Init()
{
    if (data_) {
        // A logger given through SetLogger before Init is kept; the data object's status reporter
        // is the fallback.
        if (!logger_)
            logger_ = data_->GetStatus();
        scanner_ = data_->GetScanner();
        comm_ = data_->GetTopsideLink();
        electronics_ = data_->GetElectronics();
        processing_ = data_->GetProcessing();
        microP_ = data_->GetMicroP();
    }
    try {
        rangeBuffer_.assign(kAveragingCount, 0.0f);
        // Reserved at the largest packet size, so that filling these vectors in Acquire, under the
        // processing lock, needs no allocation.
        lastSamples_.reserve(ManModeAcqPacket::kMaxSamples);
        lastCorrelation_.reserve(4u * ManModeAcqPacket::kMaxSamples);
        sendPacket_ = std::make_unique<ManModeAcqPacket>(0);
    } catch (const std::bad_alloc&) {
        // An empty range buffer is the mark that Acquire tests before it does anything. The thread
        // is still started, so angle changes keep working without acquisitions.
        rangeBuffer_.clear();
        Log(logger_, kLevelError, "ERROR, allocating Std Dev buffer!\n");
    }
    parametersChanged_ = 1;
    // Started last, because the thread uses the component pointers and buffers set above without a
    // lock.
    return thread_.Start(&ManualModeControl::ThreadEntry, this);
}

// ---------------------------------------------------------------------------------------------
// Switches and requests (command thread)

void ManualModeControl::RereadCalibration()
{
    // The manual-mode calibration is chosen by the gain code the electronics currently reports, so
    // it has to be selected again after a gain change.
    if (processing_ && electronics_)
        processing_->SelectManualModeCalibration(electronics_->GetGainCode());
    std::printf("Manual Mode Re-read calibration parameters\n");
    std::fflush(stdout);
    if (scanner_)
        scanner_->ReadScaleFactors();
    // Makes the next successful acquisition log the gain and calibration values once.
    parametersChanged_ = 1;
}

void ManualModeControl::SetManualMode(uint8_t on)
{
    const bool wanted = on != 0;
    // Repeating the current state, on or off, switches nothing but still re-reads the calibration.
    if (wanted == IsManualMode()) {
        RereadCalibration();
        return;
    }
    if (wanted) {
        RereadCalibration();
        // Cleared before the gate opens; otherwise the thread's first due pass would still see the
        // old stop and skip its acquisition.
        stop_ = 0;
        manualMode_ = 1;
        {
            // Requests left from an earlier session, or queued while the mode was off, are
            // discarded rather than carried out late.
            std::lock_guard lock(ringLock_);
            writeIndex_ = 0;
            queued_ = 0;
        }
        passCounter_ = kPassesPerResult;  // the first pass acquires at once
        gate_.Release();
        return;
    }
    // A running acquisition (or trigger test) ends after its current digitizer acquisition; the
    // thread has finished with the devices once busy drops.
    stop_ = 1;
    while (busy_.load() != 0 && !thread_.StopRequested())
        platform::Sleep(kSwitchOffPollMs);
    // Taking the gate back holds the thread at its next pass. The thread gives the gate up again
    // right after each wait, so this does not wait for a whole pass.
    gate_.Wait(INFINITE);
    manualMode_ = 0;
}

void ManualModeControl::SetContinuous(uint8_t on)
{
    const bool wanted = on != 0;
    // Done ahead of the comparison below: a start may be requested but not yet taken up, in which
    // case continuous_ is still 0 and the function returns early.
    if (!wanted)
        continuousRequested_ = false;
    if (wanted == IsContinuous())
        return;
    if (!wanted) {
        continuous_ = 0;
        return;
    }
    // An automatic scan drives the same digitizer buffers and mirrors: refused while one runs.
    if (const AutoMode* autoMode = data_ ? data_->GetAuto() : nullptr; autoMode && autoMode->IsScanActive()) {
        Log(logger_, kLevelError, "Manual Mode: continuous acquisition refused while an automatic scan runs");
        return;
    }
    // Set before anything is queued, so IsAcquiringContinuously already claims the digitizer and
    // mirrors while the thread has yet to reach the start request.
    continuousRequested_ = true;
    RereadCalibration();
    // The counter is already at its limit when the thread sets continuous_, so that same pass
    // acquires instead of idling first.
    passCounter_ = kPassesPerResult;
    // Continuous starts only once the thread has configured the digitizer for it.
    ManualCommand configure;
    configure.kind = kConfigure;
    Queue(configure);
    ManualCommand start;
    start.kind = kContinuousOn;
    Queue(start);
}

bool ManualModeControl::Queue(const ManualCommand& command)
{
    std::lock_guard lock(ringLock_);
    if (queued_ >= kRingEntries) {
        Log(logger_, kLevelError, "Manual Mode, request queue full, request %d dropped", command.kind);
        return false;
    }
    ring_[writeIndex_] = command;
    // Wraps from 19 to 0. The read position is not stored; it is derived from this index and
    // queued_, so the two must change together under the lock.
    writeIndex_ = (writeIndex_ + 1) % kRingEntries;
    ++queued_;
    return true;
}

bool ManualModeControl::QueueAzimuth(float degrees)
{
    ManualCommand command;
    command.kind = kAzimuth;
    command.azimuth = degrees;
    return Queue(command);
}

bool ManualModeControl::QueueElevation(float degrees)
{
    ManualCommand command;
    command.kind = kElevation;
    command.elevation = degrees;
    return Queue(command);
}

bool ManualModeControl::QueueNothing()
{
    // Causes no device work, but takes a ring slot and one serving turn like any other request.
    ManualCommand command;
    command.kind = kNothing;
    return Queue(command);
}

bool ManualModeControl::QueueVibration()
{
    ManualCommand command;
    command.kind = kVibration;
    return Queue(command);
}

bool ManualModeControl::QueueTriggerTest(uint8_t on)
{
    // The flag travels through the ring, so it takes effect in order with the other requests. A
    // later request with 0 cancels a test that has not started yet.
    ManualCommand command;
    command.kind = kTriggerTestRequest;
    command.flag = on;
    return Queue(command);
}

bool ManualModeControl::QueueStabilityTest(uint8_t on)
{
    ManualCommand command;
    command.kind = kStabilityTestRequest;
    command.flag = on;
    return Queue(command);
}

// ---------------------------------------------------------------------------------------------
// Manual Mode Thread

void ManualModeControl::ThreadEntry(void* self)
{
    static_cast<ManualModeControl*>(self)->ThreadLoop();
}

bool ManualModeControl::Stopping() const
{
    // Covers both ways to end: manual mode switched off, and the object being destroyed. Acquire
    // checks it before each digitizer acquisition.
    return stop_.load() != 0 || thread_.StopRequested();
}

bool ManualModeControl::ProcessQueuedCommand()
{
    ManualCommand command;
    {
        std::lock_guard lock(ringLock_);
        if (queued_ == 0)
            return false;
        // The oldest entry lies queued_ places behind the write index. With writeIndex_ 2 and 5
        // queued, (2 + 20 - 5) % 20 gives 17, and entries 17, 18, 19, 0, 1 follow in order. Adding
        // the ring size first keeps the unsigned subtraction from going below zero.
        const std::size_t readIndex = (writeIndex_ + kRingEntries - queued_) % kRingEntries;
        command = ring_[readIndex];
        --queued_;
    }
    // The request was copied out and the lock released, so a long one such as the vibration
    // measurement does not block threads that want to queue.
    switch (command.kind) {
        case kAzimuth:
            if (scanner_)
                scanner_->SetAzAngle(command.azimuth);
            // Remembered even without a scanner; the vibration measurement takes its fixed mirror
            // angles from these two values.
            lastAzimuth_ = command.azimuth;
            break;
        case kElevation:
            if (scanner_)
                scanner_->SetElAngle(command.elevation);
            lastElevation_ = command.elevation;
            break;
        case kConfigure:
            ConfigureForManual();
            break;
        case kNothing:
            break;
        case kVibration:
            VibrationMeasurement();
            break;
        case kContinuousOn:
            continuous_ = 1;
            break;
        case kTriggerTestRequest:
            triggerTest_ = command.flag;
            break;
        case kStabilityTestRequest:
            stabilityTest_ = command.flag;
            break;
        default:
            Log(logger_, kLevelError, "Manual Mode, Invalid Command: %d", command.kind);
            break;
    }
    return true;
}

void ManualModeControl::ConfigureForManual()
{
    if (electronics_) {
        electronics_->Configure();
        if (microP_)
            microP_->RequestGain(electronics_->GetGainCode());
    }
    if (data_) {
        // The packet carries the blocks of the stored full configuration.
        data_->CopyDigitizerCFGToManualData();
        data_->CopyProcessingCFGToManualData();
        // Read after Configure above, so the count is the one the electronics reports for the new
        // setup.
        if (electronics_)
            data_->SetManualSampleCount(electronics_->GetSamplesPerSegment());
    }
}

void ManualModeControl::ThreadLoop()
{
    while (!thread_.StopRequested()) {
        // Blocks while manual mode is off; bounded so a stop is seen.
        if (!gate_.Wait(kPassMs))
            continue;
        // Given back at once: the gate is only a check that manual mode is on, and SetManualMode
        // must be able to take it to switch off.
        gate_.Release();

        ProcessQueuedCommand();

        if (continuous_.load() != 0) {
            // After a result the counter reads 0 to 4 on five idle passes and 5 on the sixth,
            // which acquires again. With a 100 ms sleep per pass, results are at least about 600
            // ms apart.
            const uint32_t pass = passCounter_++;
            if (pass >= kPassesPerResult) {
                // Must be set before Stopping is asked. SetManualMode writes stop_ and then reads
                // busy_, so either this pass sees the stop and starts nothing, or the switch-off
                // sees busy and waits.
                busy_ = 1;
                passCounter_ = 0;
                // Manual mode is being switched off: no new result is started.
                if (!Stopping()) {
                    if (triggerTest_.load() != 0) {
                        TriggerTest();
                        // Cleared after the test, so TriggerTestRequested stays true while the
                        // sweep runs. The sweep sits inside the continuous branch because its
                        // acquisitions end without a result once continuous_ is 0.
                        triggerTest_ = 0;
                    }
                    Acquire();
                }
                busy_ = 0;
            }
        }

        // Independent of continuous acquisition: the stability test also runs when that is off.
        if (stabilityTest_.load() != 0) {
            if (scanner_)
                scanner_->AzElStabilityTest2();
            stabilityTest_ = 0;
        }
        thread_.SleepFor(kPassMs);
    }
}

// The return value and completed together tell three outcomes apart: false is a failure or a
// missing component, true with completed set is a finished result, and true without it means the
// run was stopped. TriggerTest goes on to the next level after a failure but ends its sweep after
// a stop.
bool ManualModeControl::Acquire(bool* completed)
{
    if (completed)
        *completed = false;
    if (rangeBuffer_.empty() || !electronics_ || !processing_)
        return false;

    // Read once, so changing the averaging during a result takes effect with the next one.
    const uint32_t count = averaging_.load() != 0 ? kAveragingCount : 1;
    uint8_t saturatedAny = 0;
    bool ok = true;
    uint32_t done = 0;
    uint16_t lastS = 0;
    float lastRange = 0.0f;
    float lastPosition = 0.0f;
    float lastSnr = 0.0f;
    float lastAmplitude = 0.0f;

    for (uint32_t i = 0; i < count && !Stopping() && continuous_.load() != 0; ++i) {
        // Angle changes and requests are served between two digitizer acquisitions.
        ProcessQueuedCommand();

        // The optics board's status poll shares the trigger path noise; it stays off while
        // the card acquires.
        if (microP_)
            microP_->EnablePolling(0);
        // The temperature is taken before and after the acquisition; the compensation below uses
        // both readings.
        const double temperatureA = electronics_->ReadTemperature();
        const bool acquired = electronics_->AcquireAndRead();
        if (microP_)
            microP_->EnablePolling(1);
        if (!acquired) {
            std::printf("failed manual mode single sample!\n");
            std::fflush(stdout);
            // One failed acquisition discards the whole result, including the ranges already
            // collected for it.
            ok = false;
            break;
        }
        const double temperatureB = electronics_->ReadTemperature();

        // Read and cleared in one step, so a change arriving during the logging sets the flag
        // again and is reported next time.
        if (parametersChanged_.exchange(0) != 0) {
            const DigitizerCFG digitizer = processing_->GetDigitizerCFG();
            const CalibrationCFG calibration = processing_->GetCalibration();
            Log(logger_, kLevelInfo, "parms, gain: %d, T1: %.9f, FF: %.9f", digitizer.GainCode,
                static_cast<double>(calibration.T1), static_cast<double>(calibration.FF));
        }

        // The card's read geometry: S samples per segment, W segments read.
        const uint16_t samplesPerSegment = electronics_->GetSamplesPerSegment();
        const uint32_t waveforms = electronics_->SegmentsRead();
        const auto samples = electronics_->GetSamples();
        const auto offsets = electronics_->GetPositions();

        double sumPosition = 0.0, sumSnr = 0.0, sumAmplitude = 0.0;
        uint32_t found = 0;
        float range = 0.0f;
        double meanPosition = 0.0, meanSnr = 0.0, meanAmplitude = 0.0;
        {
            // A full configuration arriving now must not reallocate the buffers under the shot.
            auto lock = processing_->Lock();
            for (uint32_t w = 0; w < waveforms; ++w) {
                const std::size_t start = static_cast<std::size_t>(w) * samplesPerSegment;
                // Stops at a segment that would run past the samples read. With 100 samples per
                // segment and 250 available, segment 2 would need 300 and is left out.
                if (start + samplesPerSegment > samples.size() || w >= offsets.size())
                    break;
                double position = 0.0;
                uint16_t amplitude = 0;
                uint8_t saturated = 0, hit = 0;
                processing_->ProcessPulse(samples.subspan(start, samplesPerSegment), position, amplitude, saturated,
                                          hit);
                if (!hit)
                    continue;
                // A saturated pulse marks the whole result but still counts in the means, unlike
                // in the vibration measurement, which skips it.
                if (saturated)
                    saturatedAny = 1;
                // Each segment has its own offset, so it is added before averaging; the
                // temperature compensation is applied once, to the mean.
                processing_->AddTimeOffset(position, offsets[w]);
                sumPosition += position;
                sumSnr += processing_->ComputeSNR();
                // The amplitude is a signed value carried in an unsigned type: 65535 has to count
                // as -1 here.
                sumAmplitude += static_cast<int16_t>(amplitude);
                ++found;
            }
            // Without a hit the means stay 0, which also avoids dividing by zero.
            if (found > 0) {
                meanPosition = sumPosition / found;
                meanSnr = sumSnr / found;
                meanAmplitude = sumAmplitude / found;
            }
            // A copy, so the position reported with the result remains the mean before temperature
            // compensation.
            double compensated = meanPosition;
            processing_->ApplyTempComp(compensated, temperatureA, temperatureB);
            processing_->PeakToRange(compensated, range);

            // The packet shows the last waveform and the correlation it left behind.
            const uint16_t m = std::min<uint16_t>(samplesPerSegment, ManModeAcqPacket::kMaxSamples);
            lastSamples_.clear();
            lastCorrelation_.clear();
            if (waveforms > 0) {
                const std::size_t start = static_cast<std::size_t>(waveforms - 1) * samplesPerSegment;
                if (start + m <= samples.size())
                    lastSamples_.assign(samples.begin() + static_cast<std::ptrdiff_t>(start),
                                        samples.begin() + static_cast<std::ptrdiff_t>(start + m));
                // An interpolation factor below 4 leaves fewer than 4 x m correlation values.
                const std::size_t values = std::min<std::size_t>(4u * m, processing_->Length());
                if (const float* correlation = processing_->GetCorrelationBuffer(); correlation && values > 0)
                    lastCorrelation_.assign(correlation, correlation + values);
            }
            // Brings both vectors to the fixed sizes m and 4 x m. With m = 100 and 200 correlation
            // values copied, 200 zeros follow; with no waveform read, both are all zeros.
            lastCorrelation_.resize(4u * m, 0.0f);
            lastSamples_.resize(m, 0);
            // The full segment length, which can be larger than the number of samples kept for the
            // packet.
            lastS = samplesPerSegment;
        }
        rangeBuffer_[i] = range;
        lastRange = range;
        lastPosition = static_cast<float>(meanPosition);
        lastSnr = static_cast<float>(meanSnr);
        lastAmplitude = static_cast<float>(meanAmplitude);
        // Advanced only after the range is stored, so the first done entries of the buffer belong
        // to this result.
        done = i + 1;
    }

    // A switched-off manual mode drops the result, while switching off only continuous acquisition
    // keeps it: stopped after 40 of 100, the spread covers those 40 ranges. Range, position, SNR
    // and amplitude come from the last acquisition, and a single acquisition has spread 0.
    if (stop_.load() == 0 && !thread_.StopRequested() && ok && done > 0) {
        // Continuous switched off part-way: the spread of the acquisitions this result made.
        const float stdDev = done > 1 ? dsp::StdDev(std::span<const float>(rangeBuffer_.data(), done)) : 0.0f;
        if (data_)
            data_->SetManualData(lastSamples_, lastCorrelation_, lastS, lastRange, lastPosition, stdDev, lastSnr,
                                 lastAmplitude, saturatedAny);
        {
            // The four values change under one lock, so LastResults cannot return a mix of two
            // results.
            std::lock_guard lock(resultsLock_);
            kept_.stdDev = stdDev;
            kept_.amplitude = lastAmplitude;
            kept_.saturated = saturatedAny;
            kept_.range = lastRange;
        }
        if (data_ && comm_ && sendPacket_) {
            // The packet is filled from the data object, so SetManualData above has to come first.
            data_->CopyManualData(*sendPacket_);
            comm_->SendManualData(*sendPacket_);
        }
        // Counted even when there is no link to send to.
        ++results_;
        if (completed)
            *completed = true;
    }
    return ok;
}

ManualModeControl::Results ManualModeControl::LastResults() const
{
    std::lock_guard lock(resultsLock_);
    return kept_;
}

std::string ManualModeControl::LastTriggerTestFile() const
{
    // The path is set as soon as the file is open, so it can name a file the test is still
    // writing.
    std::lock_guard lock(resultsLock_);
    return triggerTestFile_;
}

std::string ManualModeControl::LastVibrationFile() const
{
    std::lock_guard lock(resultsLock_);
    return vibrationFile_;
}


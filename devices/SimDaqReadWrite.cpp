// The simulated DAQ's reads and writes of digital lines and analog samples.
#include "devices/SimDaq.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "devices/SimDaqHelpers.h"
#include "platform/Clock.h"

namespace devices {

using namespace simdaq_internal;

// ---- reads and writes -------------------------------------------------------------------------

int32_t SimDaq::WriteDigitalLines(DaqTask handle, int32_t samplesPerChannel, bool autoStart, double timeoutSeconds,
                                  int32_t layout, std::span<const uint8_t> data, int32_t* samplesWritten) {
    std::lock_guard lock(mutex_);
    if (samplesWritten) *samplesWritten = 0;
    TaskState* task = nullptr;
    std::string levels;
    // Only the first 8 values go into the call record, which keeps it short; {1, 0} appears as [1
    // 0].
    for (size_t i = 0; i < std::min<size_t>(data.size(), 8); ++i) levels += (i ? " " : "") + std::to_string(data[i]);
    if (int32_t s = Enter("WriteDigitalLines", handle,
                          Format("%d, %d, %g, %d, [%s]", samplesPerChannel, autoStart ? 1 : 0, timeoutSeconds, layout,
                                 levels.c_str()),
                          &task);
        s < 0) {
        return s;
    }
    if (task->kind != Kind::DigitalOut) return Fail(daq::kErrorWrongTaskKind, "Task has no digital output lines.");
    const size_t lines = task->channels.size();
    // The test for less than 1 comes first, so a negative count isn't cast to a huge unsigned one.
    if (samplesPerChannel < 1 || data.size() < lines * static_cast<size_t>(samplesPerChannel)) {
        return Fail(daq::kErrorBufferTooSmall, "Write data holds fewer samples than requested.");
    }
    if (!autoStart && !task->started) return Fail(daq::kErrorNotStarted, "Task is not running and auto-start is off.");
    // The task stays started after the write, so later writes pass without auto-start until
    // something stops it.
    task->started = true;
    const size_t n = static_cast<size_t>(samplesPerChannel);
    // Samples form the outer loop, so the line history shows the changes in time order: all lines
    // of sample 0, then those of sample 1. Each sample goes through SetLine, which means a pulse
    // of 1, 0 leaves both levels in the history.
    for (size_t s = 0; s < n; ++s) {
        for (size_t l = 0; l < lines; ++l) {
            const size_t index = layout == daq::kGroupByScanNumber ? s * lines + l : l * n + s;
            // Any nonzero byte counts as high, so lines_ receives just 0 or 1 from here.
            SetLine(task->name, task->channels[l].name, data[index] ? 1 : 0);
        }
    }
    if (samplesWritten) *samplesWritten = samplesPerChannel;
    return daq::kSuccess;
}

int32_t SimDaq::ReadDigitalLines(DaqTask handle, int32_t samplesPerChannel, double timeoutSeconds, int32_t layout,
                                 std::span<uint8_t> buffer, int32_t* samplesRead, int32_t* bytesPerSample) {
    std::lock_guard lock(mutex_);
    if (samplesRead) *samplesRead = 0;
    TaskState* task = nullptr;
    if (int32_t s = Enter("ReadDigitalLines", handle,
                          Format("%d, %g, %d, %zu", samplesPerChannel, timeoutSeconds, layout, buffer.size()), &task);
        s < 0) {
        return s;
    }
    // The task needn't be started: a read takes the present levels and changes nothing in the
    // task.
    if (task->kind != Kind::DigitalIn) return Fail(daq::kErrorWrongTaskKind, "Task has no digital input lines.");
    const size_t lines = task->channels.size();
    if (samplesPerChannel < 1 || buffer.size() < lines * static_cast<size_t>(samplesPerChannel)) {
        return Fail(daq::kErrorBufferTooSmall, "Read buffer is smaller than the samples requested.");
    }
    const size_t n = static_cast<size_t>(samplesPerChannel);
    for (size_t l = 0; l < lines; ++l) {
        const std::string& line = task->channels[l].name;
        // A line that nothing has written yet reads as low.
        uint8_t level = 0;
        if (line == daqline::kProbeIn) {
            // The D board loops the probe output back; the C board leaves the input low.
            auto out = lines_.find(daqline::kProbeOut);
            level = options_.powerBoardD && out != lines_.end() ? out->second : 0;
        } else if (auto it = lines_.find(line); it != lines_.end()) {
            // Inputs and outputs share lines_, so reading a line gives back the level last written
            // to it by any task.
            level = it->second;
        }
        // The level can't change while the lock is held, so all samples of a line are equal.
        for (size_t s = 0; s < n; ++s) buffer[layout == daq::kGroupByScanNumber ? s * lines + l : l * n + s] = level;
    }
    if (samplesRead) *samplesRead = samplesPerChannel;
    if (bytesPerSample) *bytesPerSample = 1;
    return daq::kSuccess;
}

int32_t SimDaq::WriteAnalog(DaqTask handle, int32_t samplesPerChannel, bool autoStart, double timeoutSeconds,
                            int32_t layout, std::span<const double> data, int32_t* samplesWritten) {
    // Carried out of the locked block so that the wait at the end runs without the mutex and other
    // threads can use the device meanwhile.
    double generationSeconds = 0.0;
    {
        std::lock_guard lock(mutex_);
        if (samplesWritten) *samplesWritten = 0;
        TaskState* task = nullptr;
        if (int32_t s = Enter("WriteAnalog", handle,
                              Format("%d, %d, %g, %d, %zu values", samplesPerChannel, autoStart ? 1 : 0, timeoutSeconds,
                                     layout, data.size()),
                              &task);
            s < 0) {
            return s;
        }
        if (task->kind != Kind::AnalogOut) return Fail(daq::kErrorWrongTaskKind, "Task has no analog outputs.");
        const size_t channels = task->channels.size();
        // Negative counts become 0 and are refused by the next test.
        const size_t n = samplesPerChannel > 0 ? static_cast<size_t>(samplesPerChannel) : 0;
        if (n == 0 || data.size() < channels * n) {
            return Fail(daq::kErrorBufferTooSmall, "Write data holds fewer samples than requested.");
        }
        // Reorders the data into one list per channel, whatever the layout. It is built aside and
        // stored only when every value has passed, so a value out of range leaves the previous
        // output in place.
        std::vector<std::vector<double>> buffer(channels, std::vector<double>(n));
        for (size_t c = 0; c < channels; ++c) {
            for (size_t i = 0; i < n; ++i) {
                const double v = data[layout == daq::kGroupByScanNumber ? i * channels + c : c * n + i];
                // Each channel has its own limits, both inclusive; the negated form also refuses
                // NaN.
                if (!(v >= task->channels[c].minimum && v <= task->channels[c].maximum)) {
                    return Fail(daq::kErrorValueOutOfRange,
                                Format("Value %g V is outside the range of %s.", v, task->channels[c].name.c_str()));
                }
                buffer[c][i] = v;
            }
        }
        // Keeps the first channel's samples apart from outputBuffer, which ApplyStaticOutput
        // empties. front() exists because a task gets its kind together with at least one channel.
        task->lastWrite = buffer.front();
        task->outputBuffer = std::move(buffer);
        // The new buffer begins at its first sample, even if the old one was halfway through.
        task->outputIndex = 0;
        if (autoStart) task->started = true;
        // If the task isn't started, the buffer waits for StartTask. With an external clock it
        // waits for ClockEdge, and this call returns without any delay for the output.
        if (!task->external && task->started) {
            ApplyStaticOutput(*task);
            // The voltages are already final at this point; only the duration is imitated. 500
            // samples at 1000 Hz give 0.5 s.
            if (options_.realTime && task->rate > 0.0) generationSeconds = static_cast<double>(n) / task->rate;
        }
        if (samplesWritten) *samplesWritten = samplesPerChannel;
    }
    // Rounding up makes even a very short output wait at least 1 ms, where a plain cast would give
    // 0.
    if (generationSeconds > 0.0) platform::Sleep(static_cast<uint32_t>(std::ceil(generationSeconds * 1000.0)));
    return daq::kSuccess;
}

int32_t SimDaq::ReadAnalog(DaqTask handle, int32_t samplesPerChannel, double timeoutSeconds, int32_t layout,
                           std::span<double> buffer, int32_t* samplesRead) {
    if (samplesRead) *samplesRead = 0;
    // Set when an externally clocked task holds too few samples; the call then waits after the
    // lock is released and finishes in the last part below.
    bool waitForEdges = false;
    double acquisitionSeconds = 0.0;
    {
        std::lock_guard lock(mutex_);
        TaskState* task = nullptr;
        if (int32_t s = Enter("ReadAnalog", handle,
                              Format("%d, %g, %d, %zu", samplesPerChannel, timeoutSeconds, layout, buffer.size()), &task);
            s < 0) {
            return s;
        }
        if (task->kind != Kind::AnalogIn) return Fail(daq::kErrorWrongTaskKind, "Task has no analog inputs.");
        const size_t channels = task->channels.size();
        const size_t n = samplesPerChannel > 0 ? static_cast<size_t>(samplesPerChannel) : 0;
        if (n == 0 || buffer.size() < channels * n) {
            return Fail(daq::kErrorBufferTooSmall, "Read buffer is smaller than the samples requested.");
        }
        // A finite acquisition can't deliver more than its configured count, so such a read would
        // be bound to time out with an external clock. It is refused at once for both clocks.
        if (task->clockConfigured && !task->continuous && n > task->finiteSamples) {
            return Fail(daq::kErrorBadParameter, "More samples requested than the finite acquisition holds.");
        }
        if (task->external) {
            if (!task->started) {
                task->started = true;  // the read starts it; samples follow the clock's edges
                // Leftovers from an earlier run are dropped, so the read returns samples taken
                // after it began.
                task->acquired.assign(channels, {});
                task->acquiredTotal = 0;
            }
            // The first channel's length stands for all, as ClockEdge adds one sample to each
            // channel per edge.
            waitForEdges = task->acquired.empty() || task->acquired.front().size() < n;
        } else {
            // Onboard clock: a fresh finite acquisition from now. Pulse trains get a random
            // phase per read unless pinned; mirror feedback takes the next queued offsets.
            const double rate = task->clockConfigured ? task->rate : kDefaultRate;
            // The offsets are looked at once and held for the whole read, so all samples of a
            // feedback channel shift by the same amount. An empty queue means no offset.
            const double offsetAz = azimuth_.offsets.empty() ? 0.0 : azimuth_.offsets.front();
            const double offsetEl = elevation_.offsets.empty() ? 0.0 : elevation_.offsets.front();
            bool usedAz = false;
            bool usedEl = false;
            for (size_t c = 0; c < channels; ++c) {
                const int input = task->channels[c].number;
                usedAz |= input == kAzimuthFeedback;
                usedEl |= input == kElevationFeedback;
                double firstRise = 0.0;
                if (input == kBoardTemperatureInput || input == kBoardTemperature2Input || input == kBoardHumidityInput) {
                    auto it = inputs_.find(input);
                    const PulseTrain train = it != inputs_.end() && !it->second.constant ? it->second.train : DefaultSignal(input);
                    // A first rise of zero or more pins the phase; a negative one asks for a
                    // random phase, scaled to the period. It is chosen once per channel and read,
                    // so the samples form one unbroken pulse train.
                    firstRise = train.firstRiseSeconds >= 0.0 ? train.firstRiseSeconds : random_.Uniform() * train.periodSeconds;
                }
                for (size_t i = 0; i < n; ++i) {
                    // Sample i lies i / rate seconds after the start: at 100000 Hz, sample 50 is
                    // at 0.5 ms.
                    const double v = InputVolts(input, static_cast<double>(i) / rate, firstRise, offsetAz, offsetEl);
                    // Noise and offsets could push a value past the converter's span, so it is
                    // held within -10 to 10 V whatever range the channel was given.
                    buffer[layout == daq::kGroupByScanNumber ? i * channels + c : c * n + i] = std::clamp(v, -10.0, 10.0);
                }
            }
            // An offset is used up only by a read that included its feedback channel, and once per
            // read, however many samples were taken. Reads of other inputs leave the queue alone.
            if (usedAz && !azimuth_.offsets.empty()) azimuth_.offsets.pop_front();
            if (usedEl && !elevation_.offsets.empty()) elevation_.offsets.pop_front();
            task->started = false;  // a read on a stopped task starts and ends it
            if (options_.realTime) acquisitionSeconds = static_cast<double>(n) / rate;
            if (samplesRead) *samplesRead = samplesPerChannel;
        }
        // Enough samples are already there, so the oldest n of each channel are handed over
        // without waiting.
        if (!waitForEdges && task->external) {
            for (size_t c = 0; c < channels; ++c) {
                auto& samples = task->acquired[c];
                for (size_t i = 0; i < n; ++i) {
                    buffer[layout == daq::kGroupByScanNumber ? i * channels + c : c * n + i] = samples[i];
                }
                // Samples beyond n stay for the next read: with 5 unread and n = 3, two remain.
                samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(n));
            }
            if (samplesRead) *samplesRead = samplesPerChannel;
        }
    }
    // The samples are already computed; this only imitates the time the acquisition would take,
    // rounded up to whole milliseconds and with the mutex free.
    if (acquisitionSeconds > 0.0) platform::Sleep(static_cast<uint32_t>(std::ceil(acquisitionSeconds * 1000.0)));
    if (!waitForEdges) return daq::kSuccess;

    // Not all edges have come yet: wait out the time-out (other threads may clock meanwhile),
    // then hand over what there is.
    platform::Sleep(static_cast<uint32_t>(std::max(0.0, timeoutSeconds) * 1000.0));
    std::lock_guard lock(mutex_);
    // The task is looked up again because ClearTask may have erased it during the wait, which
    // would leave the earlier pointer dangling.
    auto it = tasks_.find(handle);
    if (it == tasks_.end()) return Fail(daq::kErrorInvalidTask, "Task was cleared during the read.");
    TaskState& task = it->second;
    const size_t channels = task.channels.size();
    const size_t n = static_cast<size_t>(samplesPerChannel);
    // Stopping the task or giving it a new timing during the wait empties acquired; resizing
    // restores one list per channel, so the loops below find nothing to copy instead of a missing
    // list.
    task.acquired.resize(channels);
    const size_t available = std::min(n, task.acquired.empty() ? size_t{0} : task.acquired.front().size());
    for (size_t c = 0; c < channels; ++c) {
        auto& samples = task.acquired[c];
        for (size_t i = 0; i < available; ++i) {
            // When grouped by channel, the stride is the requested n, not the available count.
            // With n = 5 and 3 samples available, channel 1 still begins at index 5, and places 3
            // and 4 are left untouched.
            buffer[layout == daq::kGroupByScanNumber ? i * channels + c : c * n + i] = samples[i];
        }
        samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(available));
    }
    // Set before the result is decided, so after a time-out the caller can tell how many samples
    // per channel in the buffer are valid. Those samples have been removed from the task and won't
    // come again.
    if (samplesRead) *samplesRead = static_cast<int32_t>(available);
    if (available == n) return daq::kSuccess;
    return Fail(daq::kErrorTimeout, Format("Only %zu of %zu samples were acquired within the time-out.", available, n));
}

}  // namespace devices

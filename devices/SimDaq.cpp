// The simulated DAQ's construction, and what tests observe of it and set on it.
#include "devices/SimDaq.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devices/CallTexts.h"
#include "devices/SimDaqHelpers.h"

namespace devices {

using namespace simdaq_internal;

std::string DaqCall::Text() const {
    std::string text = name + "(";
    if (!task.empty()) text += "\"" + task + "\"";
    // The comma depends on a task having been printed: task "t" with arguments "1, 2" ends in
    // ("t", 1, 2), without a task in (1, 2).
    if (!arguments.empty()) text += (task.empty() ? "" : ", ") + arguments;
    return text + ")";
}

// Each mirror gets its own copy of its scales and the noise, so later changes to options_ don't
// reach them; SetFeedbackNoise writes to the mirrors directly.
SimDaq::SimDaq(SimDaqOptions options) : options_(options), random_(options.seed) {
    azimuth_.scales = options_.azimuth;
    azimuth_.noise = options_.feedbackNoiseVolts;
    elevation_.scales = options_.elevation;
    elevation_.noise = options_.feedbackNoiseVolts;
}

SimDaq::~SimDaq() = default;

// ---- observation and set-up ------------------------------------------------------------------

std::vector<LineEvent> SimDaq::LineHistory() const {
    std::lock_guard lock(mutex_);
    return history_.Items();
}

void SimDaq::ClearLineHistory() {
    std::lock_guard lock(mutex_);
    // Only the recorded events go; lines_ keeps the levels, so LineLevel still answers as before.
    history_.Clear();
}

int SimDaq::LineLevel(std::string_view line) const {
    std::lock_guard lock(mutex_);
    // The map's transparent comparison finds a string_view without building a string.
    auto it = lines_.find(line);
    return it == lines_.end() ? -1 : it->second;
}

// Takes no lock itself because LineLevel does, and the mutex is not recursive. A line never
// written gives -1 and so counts as not disabled.
bool SimDaq::PowerBoardDisabled() const { return LineLevel(daqline::kDisablePowerBoard) == 1; }

std::vector<DaqCall> SimDaq::Calls() const {
    std::lock_guard lock(mutex_);
    return calls_.Items();
}

std::vector<std::string> SimDaq::CallTexts() const {
    std::lock_guard lock(mutex_);
    // Reads calls_ directly, since calling Calls() here would lock the mutex a second time.
    return CallTextsOf(calls_.Items());
}

void SimDaq::ClearCalls() {
    std::lock_guard lock(mutex_);
    calls_.Clear();
}

// The capacity applies to each of the four rings separately. Lowering it drops the oldest entries
// at once, and 0 stops recording.
void SimDaq::SetRecordCapacity(std::size_t capacity) {
    std::lock_guard lock(mutex_);
    calls_.SetCapacity(capacity);
    history_.SetCapacity(capacity);
    clocked_[0].SetCapacity(capacity);
    clocked_[1].SetCapacity(capacity);
}

// Returns a copy taken under the lock, so it doesn't follow later changes to the task. Tasks are
// searched in handle order; if two share a name, the one with the lowest handle is reported.
std::optional<SimDaqTaskInfo> SimDaq::Task(std::string_view name) const {
    std::lock_guard lock(mutex_);
    for (const auto& [handle, task] : tasks_) {
        if (task.name != name) continue;
        SimDaqTaskInfo info;
        info.name = task.name;
        switch (task.kind) {
            case Kind::DigitalOut: info.kind = "DO"; break;
            case Kind::DigitalIn: info.kind = "DI"; break;
            case Kind::AnalogOut: info.kind = "AO"; break;
            case Kind::AnalogIn: info.kind = "AI"; break;
            case Kind::None: break;
        }
        for (const auto& channel : task.channels) info.channels.push_back(channel.name);
        info.terminal = task.terminal;
        info.lowpassEnabled = task.lowpassEnabled;
        info.lowpassCutoff = task.lowpassCutoff;
        info.started = task.started;
        info.clockSource = task.clockSource;
        info.rate = task.rate;
        info.samplesPerChannel = task.finiteSamples;
        info.continuous = task.continuous;
        info.startTrigger = task.startTrigger;
        return info;
    }
    return std::nullopt;
}

double SimDaq::OutputVolts(int analogOutput) const {
    std::lock_guard lock(mutex_);
    // The index is checked before the array is touched; a number other than 0 or 1 reads as 0 V.
    return analogOutput == 0 || analogOutput == 1 ? outputs_[analogOutput] : 0.0;
}

void SimDaq::SetPowerBoardD(bool boardD) {
    std::lock_guard lock(mutex_);
    options_.powerBoardD = boardD;
}

void SimDaq::SetBoardTemperature(double celsius) {
    std::lock_guard lock(mutex_);
    options_.boardTemperature = celsius;
    // Drops an override left on this input by SetInputSignal or SetInputConstant, so whichever
    // setter was called last decides what the input carries.
    inputs_.erase(kBoardTemperatureInput);
}

void SimDaq::SetBoardTemperature2(double celsius) {
    std::lock_guard lock(mutex_);
    options_.boardTemperature2 = celsius;
    inputs_.erase(kBoardTemperature2Input);
}

void SimDaq::SetBoardHumidity(double percent) {
    std::lock_guard lock(mutex_);
    options_.boardHumidity = percent;
    inputs_.erase(kBoardHumidityInput);
}

void SimDaq::SetSupplies(double volts5, double volts3) {
    std::lock_guard lock(mutex_);
    options_.supply5 = volts5;
    options_.supply3 = volts3;
    // Both rails lose their overrides, even if only one voltage was meant to change.
    inputs_.erase(kSupply5Input);
    inputs_.erase(kSupply3Input);
}

void SimDaq::SetInputSignal(int analogInput, const PulseTrain& signal) {
    std::lock_guard lock(mutex_);
    // Replaces an earlier override of the same input, constant or pulse train; the false flag
    // selects the train and leaves the volts field unused.
    inputs_[analogInput] = InputOverride{false, 0.0, signal};
}

void SimDaq::SetInputConstant(int analogInput, double volts) {
    std::lock_guard lock(mutex_);
    inputs_[analogInput] = InputOverride{true, volts, {}};
}

void SimDaq::SetFeedbackNoise(double azimuthVolts, double elevationVolts) {
    std::lock_guard lock(mutex_);
    azimuth_.noise = azimuthVolts;
    elevation_.noise = elevationVolts;
}

void SimDaq::QueueFeedbackOffsets(bool azimuth, const std::vector<double>& offsets) {
    std::lock_guard lock(mutex_);
    // Must be a reference: offsets added to a copy of the mirror would be lost.
    Mirror& mirror = azimuth ? azimuth_ : elevation_;
    // Appended behind offsets still waiting from earlier calls, so queued values keep their order.
    mirror.offsets.insert(mirror.offsets.end(), offsets.begin(), offsets.end());
}

void SimDaq::InjectError(const std::string& task, const std::string& call, int32_t status, const std::string& text) {
    std::lock_guard lock(mutex_);
    // Injections accumulate; a second one for the same task and call doesn't replace the first.
    injections_.push_back({task, call, status, text});
}

// An empty result means either that no task has this name or that its last write is empty, as
// before a first write.
std::vector<double> SimDaq::WrittenSamples(std::string_view taskName) const {
    std::lock_guard lock(mutex_);
    for (const auto& [handle, task] : tasks_) {
        if (task.name == taskName) return task.lastWrite;
    }
    return {};
}

std::vector<double> SimDaq::ClockedDrive(int analogOutput) const {
    std::lock_guard lock(mutex_);
    // Items copies the ring oldest first, so the result follows the order of the clock edges.
    // Other output numbers give an empty vector.
    return analogOutput == 0 || analogOutput == 1 ? clocked_[analogOutput].Items() : std::vector<double>{};
}

uint64_t SimDaq::ClockEdges() const {
    std::lock_guard lock(mutex_);
    // Not bounded by the record capacity, so the count can exceed the number of entries
    // ClockedDrive returns.
    return clockEdges_;
}

}  // namespace devices

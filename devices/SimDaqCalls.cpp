// The simulated DAQ's call plumbing: call records, injected failures, the last error, tasks, channels and timing.
#include "devices/SimDaq.h"

#include <algorithm>
#include <cinttypes>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "devices/SimDaqHelpers.h"

namespace devices {

using namespace simdaq_internal;

namespace {

// The driver keeps the last error text per calling thread.
thread_local std::string tlsLastError;

// Splits "/Dev1/port2/line6," or "Dev1/ai4,Dev1/ai1" into canonical names ("port2/line6", "ai4").
bool ParseChannels(std::string_view text, const std::string& device, std::vector<std::string>& names) {
    // The slash is part of the prefix and the comparison is exact, so with device "Dev1" neither
    // "Dev10/ai1" nor "dev1/ai1" passes.
    const std::string prefix = device + "/";
    names.clear();
    size_t start = 0;
    // Using <= is deliberate: after a trailing comma start equals text.size(), substr() gives an
    // empty part there, and the next start lies past the end and stops the loop. Empty parts are
    // skipped, not refused.
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view part = text.substr(start, end - start);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
        if (!part.empty()) {
            if (part.front() == '/') part.remove_prefix(1);
            // One foreign item fails the whole list. The names found before it stay in the vector,
            // so the result may be used only after true.
            if (part.substr(0, prefix.size()) != prefix) return false;
            part.remove_prefix(prefix.size());
            names.emplace_back(part);
        }
        start = end + 1;
    }
    // A text of nothing but blanks and commas fails too. CreateChannel relies on this: a task that
    // has a kind also has at least one channel.
    return !names.empty();
}

// Accepts the prefix followed by digits alone, with a value from 0 to maximum, and writes number
// only on success. With prefix "ai" and maximum 15, "ai4" gives 4, while "ai", "ai16" and "ai4x"
// fail.
bool ParseNumbered(const std::string& name, const char* prefix, int maximum, int& number) {
    const size_t length = std::char_traits<char>::length(prefix);
    if (name.compare(0, length, prefix) != 0 || name.size() == length) return false;
    int value = 0;
    for (size_t i = length; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return false;
        value = value * 10 + (name[i] - '0');
        // Testing after each digit keeps value at or below maximum before the next multiplication,
        // so a long run of digits cannot overflow the int.
        if (value > maximum) return false;
    }
    number = value;
    return true;
}

bool ValidLine(const std::string& name) {
    int port = 0;
    int line = 0;
    const size_t slash = name.find('/');
    if (slash == std::string::npos) return false;
    return ParseNumbered(name.substr(0, slash), "port", 2, port) && ParseNumbered(name.substr(slash + 1), "line", 7, line);
}

}  // namespace

// ---- call plumbing ----------------------------------------------------------------------------

int32_t SimDaq::Fail(int32_t status, const std::string& text) {
    // Returning the status lets callers store the text and leave in one statement. A later success
    // doesn't clear the text, so it stands until the next failure on the same thread. Format cuts
    // it at 511 characters.
    tlsLastError = Format("Status %d: %s", status, text.c_str());
    return status;
}

// Common start of the task calls: it records the call, applies an injected failure and resolves
// the handle, in that order. It takes no lock; the callers already hold mutex_, which must also
// cover their use of the returned TaskState pointer.
int32_t SimDaq::Enter(const char* call, DaqTask handle, std::string arguments, TaskState** task) {
    auto it = tasks_.find(handle);
    const std::string taskName = it != tasks_.end() ? it->second.name : std::string();
    // Recording comes before the checks, so calls that fail are in the list as well. An unknown
    // handle is recorded with an empty task name.
    calls_.Add({taskName, call, std::move(arguments)});
    for (auto inj = injections_.begin(); inj != injections_.end(); ++inj) {
        // An injection without a task name fits a call on any task, even one with an unknown
        // handle. The first match in list order is taken, so several injections for the same call
        // are used up one per call.
        if (inj->call == call && (inj->task.empty() || inj->task == taskName)) {
            // Status and text are copied out first because erase() destroys the injection they
            // belong to.
            const int32_t status = inj->status;
            const std::string text = inj->text;
            injections_.erase(inj);
            if (status < 0) return Fail(status, text);
            break;  // a warning: the call goes on
        }
    }
    // An injected error wins over an invalid handle, as this check comes last. Callers that pass
    // null get no handle check here and must make their own, as ClearTask does.
    if (task) {
        if (it == tasks_.end()) return Fail(daq::kErrorInvalidTask, "Task specified is invalid or does not exist.");
        *task = &it->second;
    }
    return daq::kSuccess;
}

// Doesn't go through Enter, since there is no handle to look up yet; it repeats the recording and
// the injection search with the requested name instead. On failure the caller's handle is set to
// kNoDaqTask, so no stale value remains in it.
int32_t SimDaq::CreateTask(std::string_view name, DaqTask* task) {
    std::lock_guard lock(mutex_);
    calls_.Add({std::string(name), "CreateTask", ""});
    for (auto inj = injections_.begin(); inj != injections_.end(); ++inj) {
        if (inj->call == "CreateTask" && (inj->task.empty() || inj->task == name)) {
            const Injection failure = *inj;
            injections_.erase(inj);
            if (failure.status < 0) {
                if (task) *task = kNoDaqTask;
                return Fail(failure.status, failure.text);
            }
            break;
        }
    }
    // Names must be unique among the live tasks. Once ClearTask has erased a task, its name can be
    // used again.
    for (const auto& [handle, existing] : tasks_) {
        if (existing.name == name) {
            if (task) *task = kNoDaqTask;
            return Fail(daq::kErrorDuplicateTaskName, "Task name \"" + std::string(name) + "\" is already in use.");
        }
    }
    // The counter moves on even when earlier tasks have been cleared, so an old handle doesn't
    // come to mean a newer task; it fails in Enter instead.
    const DaqTask handle = nextHandle_++;
    tasks_[handle].name = std::string(name);
    if (task) *task = handle;
    return daq::kSuccess;
}

// Shared body of the four channel calls, which hold the lock. Everything is checked on local
// copies before the task is touched, so a failure at any name or at the range leaves the task with
// the channels and kind it had.
int32_t SimDaq::CreateChannel(const char* call, DaqTask handle, std::string_view physical, Kind kind,
                              std::string arguments, double minimum, double maximum, int32_t terminal) {
    TaskState* task = nullptr;
    if (int32_t status = Enter(call, handle, std::move(arguments), &task); status < 0) return status;
    // The first successful channel call fixes the kind of the task; later calls may add channels
    // of that kind only.
    if (task->kind != Kind::None && task->kind != kind) {
        return Fail(daq::kErrorWrongTaskKind, "Channels of different types cannot share a task.");
    }
    std::vector<std::string> names;
    if (!ParseChannels(physical, options_.device, names)) {
        return Fail(daq::kErrorBadChannel, "Physical channel \"" + std::string(physical) + "\" does not exist.");
    }
    std::vector<Channel> channels;
    for (const auto& name : names) {
        Channel channel;
        channel.name = name;
        channel.minimum = minimum;
        channel.maximum = maximum;
        bool valid = false;
        if (kind == Kind::DigitalOut || kind == Kind::DigitalIn) {
            valid = ValidLine(name);
        } else if (kind == Kind::AnalogOut) {
            // The device has outputs ao0 and ao1 and, in the branch below, inputs ai0 to ai15. The
            // parsed number is what the analog reads, writes and clock edges use to find the
            // signal.
            valid = ParseNumbered(name, "ao", 1, channel.number);
        } else {
            valid = ParseNumbered(name, "ai", 15, channel.number);
        }
        if (!valid) return Fail(daq::kErrorBadChannel, "Physical channel \"" + name + "\" does not exist on " + options_.device + ".");
        channels.push_back(channel);
    }
    // Written as a negated condition so that NaN limits fail too. The range must lie within -10 to
    // 10 V and may not be empty: -5 to 5 passes, 0 to 0 and 0 to 12 don't. Digital kinds skip the
    // test.
    if ((kind == Kind::AnalogOut || kind == Kind::AnalogIn) && !(minimum < maximum && minimum >= -10.0 && maximum <= 10.0)) {
        return Fail(daq::kErrorBadParameter, "Requested range is not supported by the device.");
    }
    task->kind = kind;
    task->terminal = terminal;
    // Channels are appended, so repeated calls extend the task and the order of creation is the
    // channel order of the sample buffers. The terminal setting is per task, and the last call
    // decides it.
    task->channels.insert(task->channels.end(), channels.begin(), channels.end());
    return daq::kSuccess;
}

int32_t SimDaq::CreateDigitalOutputChannel(DaqTask task, std::string_view lines, std::string_view channelName,
                                           int32_t lineGrouping) {
    // The lock is taken here because CreateChannel and Enter expect it to be held; the same goes
    // for the other channel calls.
    std::lock_guard lock(mutex_);
    return CreateChannel("CreateDigitalOutputChannel", task, lines, Kind::DigitalOut,
                         Format("%s, %s, %d", Quote(lines).c_str(), Quote(channelName).c_str(), lineGrouping), 0, 1, 0);
}

int32_t SimDaq::CreateDigitalInputChannel(DaqTask task, std::string_view lines, std::string_view channelName,
                                          int32_t lineGrouping) {
    std::lock_guard lock(mutex_);
    return CreateChannel("CreateDigitalInputChannel", task, lines, Kind::DigitalIn,
                         Format("%s, %s, %d", Quote(lines).c_str(), Quote(channelName).c_str(), lineGrouping), 0, 1, 0);
}

int32_t SimDaq::CreateAnalogOutputVoltageChannel(DaqTask task, std::string_view physicalChannel,
                                                 std::string_view channelName, double minimum, double maximum,
                                                 int32_t units) {
    std::lock_guard lock(mutex_);
    return CreateChannel("CreateAnalogOutputVoltageChannel", task, physicalChannel, Kind::AnalogOut,
                         Format("%s, %s, %g, %g, %d", Quote(physicalChannel).c_str(), Quote(channelName).c_str(),
                                minimum, maximum, units),
                         minimum, maximum, 0);
}

int32_t SimDaq::CreateAnalogInputVoltageChannel(DaqTask task, std::string_view physicalChannel,
                                                std::string_view channelName, int32_t terminalConfiguration,
                                                double minimum, double maximum, int32_t units) {
    std::lock_guard lock(mutex_);
    // This check comes before Enter, so a bad terminal value is recorded without a task name, uses
    // up no injection and is reported even when the handle is invalid too.
    if (terminalConfiguration != daq::kDifferential && terminalConfiguration != daq::kNonReferencedSingleEnded &&
        terminalConfiguration != daq::kReferencedSingleEnded) {
        calls_.Add({"", "CreateAnalogInputVoltageChannel", "bad terminal configuration"});
        return Fail(daq::kErrorBadParameter, "Terminal configuration not supported.");
    }
    return CreateChannel("CreateAnalogInputVoltageChannel", task, physicalChannel, Kind::AnalogIn,
                         Format("%s, %s, %d, %g, %g, %d", Quote(physicalChannel).c_str(), Quote(channelName).c_str(),
                                terminalConfiguration, minimum, maximum, units),
                         minimum, maximum, terminalConfiguration);
}

// The setting is kept per task; the channel text goes into the call record only. The kind test
// means the input channels must be created first.
int32_t SimDaq::SetAnalogInputLowpassEnable(DaqTask handle, std::string_view channel, bool enable) {
    std::lock_guard lock(mutex_);
    TaskState* task = nullptr;
    if (int32_t s = Enter("SetAnalogInputLowpassEnable", handle, Format("%s, %d", Quote(channel).c_str(), enable ? 1 : 0), &task); s < 0) return s;
    if (task->kind != Kind::AnalogIn) return Fail(daq::kErrorWrongTaskKind, "Property applies to analog inputs only.");
    task->lowpassEnabled = enable;
    return daq::kSuccess;
}

int32_t SimDaq::SetAnalogInputLowpassCutoff(DaqTask handle, std::string_view channel, double hertz) {
    std::lock_guard lock(mutex_);
    TaskState* task = nullptr;
    if (int32_t s = Enter("SetAnalogInputLowpassCutoff", handle, Format("%s, %g", Quote(channel).c_str(), hertz), &task); s < 0) return s;
    if (task->kind != Kind::AnalogIn) return Fail(daq::kErrorWrongTaskKind, "Property applies to analog inputs only.");
    // The negated comparison refuses NaN along with zero and negative values.
    if (!(hertz > 0.0)) return Fail(daq::kErrorBadParameter, "Cut-off frequency must be positive.");
    task->lowpassCutoff = hertz;
    return daq::kSuccess;
}

// Puts an output without an external clock straight to its final value: the last sample is driven
// and the ones before it are skipped. The buffer is then emptied, so starting the task again
// doesn't apply the same write twice.
void SimDaq::ApplyStaticOutput(TaskState& task) {
    if (task.outputBuffer.empty() || task.outputBuffer.front().empty()) return;
    size_t last = task.outputBuffer.front().size() - 1;
    // The configured sample count can end the output before the buffer does: with 5 values written
    // and a count of 3, last becomes min(4, 2) = 2. The test for a count above zero keeps the
    // subtraction from wrapping around.
    if (task.clockConfigured && task.finiteSamples > 0) last = std::min<size_t>(last, task.finiteSamples - 1);
    for (size_t c = 0; c < task.channels.size(); ++c) SetDrive(task.channels[c].number, task.outputBuffer[c][last]);
    task.outputBuffer.clear();
    // Settling comes after every channel has its new voltage, so both mirrors move together.
    SettleMirrors();
}

int32_t SimDaq::StartTask(DaqTask handle) {
    std::lock_guard lock(mutex_);
    TaskState* task = nullptr;
    if (int32_t s = Enter("StartTask", handle, "", &task); s < 0) return s;
    task->started = true;
    // Starting an externally clocked input drops the samples of an earlier run and makes one empty
    // list per channel for ClockEdge to fill. Resetting the total lets a finite acquisition run
    // again.
    if (task->kind == Kind::AnalogIn && task->external) {
        task->acquired.assign(task->channels.size(), {});
        task->acquiredTotal = 0;
    }
    // Applies what WriteAnalog stored while the task was stopped. An externally clocked output
    // does nothing here; its samples go out one per ClockEdge.
    if (task->kind == Kind::AnalogOut && !task->external) ApplyStaticOutput(*task);
    return daq::kSuccess;
}

// Ends a run but keeps the channels, timing and trigger, so the task can be started again. Unread
// input samples are lost. An externally clocked output also loses its buffer and needs a new
// write, while the voltages already driven stay as they are.
void SimDaq::Halt(TaskState& task) {
    task.started = false;
    task.acquired.clear();
    task.acquiredTotal = 0;
    if (task.external) {
        task.outputBuffer.clear();
        task.outputIndex = 0;
    }
}

int32_t SimDaq::StopTask(DaqTask handle) {
    std::lock_guard lock(mutex_);
    TaskState* task = nullptr;
    if (int32_t s = Enter("StopTask", handle, "", &task); s < 0) return s;
    Halt(*task);
    return daq::kSuccess;
}

int32_t SimDaq::ClearTask(DaqTask handle) {
    std::lock_guard lock(mutex_);
    // Enter gets null because the erase below finds out by itself whether the handle exists.
    if (int32_t s = Enter("ClearTask", handle, "", nullptr); s < 0) return s;
    // A cleared digital output leaves its line where it was.
    if (tasks_.erase(handle) == 0) return Fail(daq::kErrorInvalidTask, "Task specified is invalid or does not exist.");
    return daq::kSuccess;
}

// Unreserve and stop both end in Halt, and start does the same work as StartTask. Other actions
// are recorded and succeed without changing the task.
int32_t SimDaq::ControlTask(DaqTask handle, int32_t action) {
    std::lock_guard lock(mutex_);
    TaskState* task = nullptr;
    if (int32_t s = Enter("ControlTask", handle, Format("%d", action), &task); s < 0) return s;
    if (action == daq::kTaskUnreserve || action == daq::kTaskStop) {
        // Unreserving gives the channels back and aborts whatever the task was doing.
        Halt(*task);
    } else if (action == daq::kTaskStart) {
        task->started = true;
        if (task->kind == Kind::AnalogIn && task->external) {
            task->acquired.assign(task->channels.size(), {});
            task->acquiredTotal = 0;
        }
        if (task->kind == Kind::AnalogOut && !task->external) ApplyStaticOutput(*task);
    }
    return daq::kSuccess;
}

int32_t SimDaq::DisableStartTrigger(DaqTask handle) {
    std::lock_guard lock(mutex_);
    TaskState* task = nullptr;
    if (int32_t s = Enter("DisableStartTrigger", handle, "", &task); s < 0) return s;
    task->startTrigger.clear();
    return daq::kSuccess;
}

int32_t SimDaq::ConfigureDigitalEdgeStartTrigger(DaqTask handle, std::string_view source, int32_t edge) {
    std::lock_guard lock(mutex_);
    TaskState* task = nullptr;
    if (int32_t s = Enter("ConfigureDigitalEdgeStartTrigger", handle, Format("%s, %d", Quote(source).c_str(), edge), &task);
        s < 0) {
        return s;
    }
    // The shot clock is the only trigger wired to the device: a sample clocked by it also
    // starts the task, so the trigger is only checked and kept.
    if (source != "/" + options_.device + "/PFI7" && source != "/" + options_.device + "/PFI2") {
        return Fail(daq::kErrorBadParameter, "Trigger source \"" + std::string(source) + "\" is not available.");
    }
    // Only the two full names with the leading slash pass the check above; the edge goes into the
    // call record alone.
    task->startTrigger = std::string(source);
    return daq::kSuccess;
}

int32_t SimDaq::GetAnalogInputLowpassEnable(DaqTask handle, std::string_view channel, bool* enabled) {
    std::lock_guard lock(mutex_);
    TaskState* task = nullptr;
    if (int32_t s = Enter("GetAnalogInputLowpassEnable", handle, Quote(channel), &task); s < 0) return s;
    if (task->kind != Kind::AnalogIn) return Fail(daq::kErrorWrongTaskKind, "Property applies to analog inputs only.");
    // A null pointer is allowed: the call is then recorded and checked but hands nothing back.
    if (enabled) *enabled = task->lowpassEnabled;
    return daq::kSuccess;
}

// Checks all arguments before changing the task, so a refused timing leaves the old one working.
// The kind test requires the channels to be created first.
int32_t SimDaq::ConfigureSampleClock(DaqTask handle, std::string_view source, double rate, int32_t activeEdge,
                                     int32_t sampleMode, uint64_t samplesPerChannel) {
    std::lock_guard lock(mutex_);
    TaskState* task = nullptr;
    if (int32_t s = Enter("ConfigureSampleClock", handle,
                          Format("%s, %g, %d, %d, %" PRIu64, Quote(source).c_str(), rate, activeEdge, sampleMode,
                                 samplesPerChannel),
                          &task);
        s < 0) {
        return s;
    }
    const bool onboard = source == kOnboardClock;
    // The external clock may be named in three ways, for device "Dev1" as "/Dev1/PFI7", "PFI7" or
    // "Dev1/PFI7". This flag decides whether samples move with ClockEdge or within the read or
    // write call itself.
    const bool external =
        source == "/" + options_.device + "/PFI7" || source == "PFI7" || source == options_.device + "/PFI7";
    if (!onboard && !external) return Fail(daq::kErrorBadParameter, "Sample clock source \"" + std::string(source) + "\" is not available.");
    if (!(rate > 0.0) || samplesPerChannel == 0) return Fail(daq::kErrorBadParameter, "Rate and samples must be positive.");
    if (task->kind != Kind::AnalogOut && task->kind != Kind::AnalogIn) {
        return Fail(daq::kErrorWrongTaskKind, "Sample timing applies to analog tasks here.");
    }
    task->started = false;  // a new timing ends what ran
    task->clockConfigured = true;
    task->external = external;
    task->clockSource = std::string(source);
    task->rate = rate;
    // Stored for continuous tasks too, where ClockEdge ignores it as a limit.
    task->finiteSamples = samplesPerChannel;
    task->continuous = sampleMode == daq::kContinuousSamples;
    // Samples from the old timing must not run under the new one, so both directions are emptied.
    // An output has to be written again after this call.
    task->outputBuffer.clear();
    task->outputIndex = 0;
    task->acquired.clear();
    task->acquiredTotal = 0;
    return daq::kSuccess;
}

// Needs no lock, as each thread reads its own text.
std::string SimDaq::ExtendedErrorInfo() { return tlsLastError; }

}  // namespace devices

#include "devices/SimDaq.h"

#include "devices/CallTexts.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>

namespace devices {
namespace {

// The driver keeps the last error text per calling thread.
thread_local std::string tlsLastError;

constexpr int kAzimuthOutput = 1;    // ao1
constexpr int kElevationOutput = 0;  // ao0
constexpr int kAzimuthFeedback = 4;  // ai4
constexpr int kElevationFeedback = 1;  // ai1
constexpr int kBoardTemperatureInput = 11;
constexpr int kBoardTemperature2Input = 14;
constexpr int kBoardHumidityInput = 3;
constexpr int kSupply5Input = 5;
constexpr int kSupply3Input = 13;
constexpr int kHumidityAnalogInput = 6;
constexpr double kSignalNoiseVolts = 0.002;
constexpr double kDutyPeriodSeconds = 0.002;  // duty-cycle sensors: 200 samples at 100 kHz
constexpr double kDefaultRate = 1000.0;
constexpr const char* kOnboardClock = "OnboardClock";
// A continuous input keeps at most this many unread samples per channel.
constexpr size_t kMaxUnreadSamples = 1000000;

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

std::string Quote(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Splits "/Dev1/port2/line6," or "Dev1/ai4,Dev1/ai1" into canonical names ("port2/line6", "ai4").
bool ParseChannels(std::string_view text, const std::string& device, std::vector<std::string>& names) {
    const std::string prefix = device + "/";
    names.clear();
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view part = text.substr(start, end - start);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
        if (!part.empty()) {
            if (part.front() == '/') part.remove_prefix(1);
            if (part.substr(0, prefix.size()) != prefix) return false;
            part.remove_prefix(prefix.size());
            names.emplace_back(part);
        }
        start = end + 1;
    }
    return !names.empty();
}

bool ParseNumbered(const std::string& name, const char* prefix, int maximum, int& number) {
    const size_t length = std::char_traits<char>::length(prefix);
    if (name.compare(0, length, prefix) != 0 || name.size() == length) return false;
    int value = 0;
    for (size_t i = length; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return false;
        value = value * 10 + (name[i] - '0');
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

// Level of a pulse train at time t after the start of a read.
double TrainVolts(const PulseTrain& train, double t, double firstRise) {
    if (!(train.periodSeconds > 0.0)) return train.lowVolts;
    // A nanosecond's grace keeps an edge that falls exactly on a sample on that sample.
    const double x = (t - firstRise) / train.periodSeconds + 1e-9;
    const double phase = x - std::floor(x);
    return phase < train.duty ? train.highVolts : train.lowVolts;
}

}  // namespace

std::string DaqCall::Text() const {
    std::string text = name + "(";
    if (!task.empty()) text += "\"" + task + "\"";
    if (!arguments.empty()) text += (task.empty() ? "" : ", ") + arguments;
    return text + ")";
}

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
    history_.Clear();
}

int SimDaq::LineLevel(std::string_view line) const {
    std::lock_guard lock(mutex_);
    auto it = lines_.find(line);
    return it == lines_.end() ? -1 : it->second;
}

bool SimDaq::PowerBoardDisabled() const { return LineLevel(daqline::kDisablePowerBoard) == 1; }

std::vector<DaqCall> SimDaq::Calls() const {
    std::lock_guard lock(mutex_);
    return calls_.Items();
}

std::vector<std::string> SimDaq::CallTexts() const {
    std::lock_guard lock(mutex_);
    return CallTextsOf(calls_.Items());
}

void SimDaq::ClearCalls() {
    std::lock_guard lock(mutex_);
    calls_.Clear();
}

void SimDaq::SetRecordCapacity(std::size_t capacity) {
    std::lock_guard lock(mutex_);
    calls_.SetCapacity(capacity);
    history_.SetCapacity(capacity);
    clocked_[0].SetCapacity(capacity);
    clocked_[1].SetCapacity(capacity);
}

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
    return analogOutput == 0 || analogOutput == 1 ? outputs_[analogOutput] : 0.0;
}

void SimDaq::SetPowerBoardD(bool boardD) {
    std::lock_guard lock(mutex_);
    options_.powerBoardD = boardD;
}

void SimDaq::SetBoardTemperature(double celsius) {
    std::lock_guard lock(mutex_);
    options_.boardTemperature = celsius;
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
    inputs_.erase(kSupply5Input);
    inputs_.erase(kSupply3Input);
}

void SimDaq::SetInputSignal(int analogInput, const PulseTrain& signal) {
    std::lock_guard lock(mutex_);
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
    Mirror& mirror = azimuth ? azimuth_ : elevation_;
    mirror.offsets.insert(mirror.offsets.end(), offsets.begin(), offsets.end());
}

void SimDaq::InjectError(const std::string& task, const std::string& call, int32_t status, const std::string& text) {
    std::lock_guard lock(mutex_);
    injections_.push_back({task, call, status, text});
}

// ---- the physical side ------------------------------------------------------------------------

PulseTrain SimDaq::DefaultSignal(int analogInput) const {
    PulseTrain train;
    if (analogInput == kBoardTemperatureInput) {
        // The sensor's output period: 640 us per kelvin, zero at -273.25 C.
        train.periodSeconds = std::max(options_.boardTemperature + 273.25, 1.0) * 640e-6;
        train.duty = 0.5;
    } else if (analogInput == kBoardTemperature2Input) {
        train.periodSeconds = kDutyPeriodSeconds;
        train.duty = std::clamp((options_.boardTemperature2 + 46.85) / 175.72, 0.0, 1.0);
        train.highVolts = 3.3;
    } else {  // humidity
        train.periodSeconds = kDutyPeriodSeconds;
        train.duty = std::clamp((options_.boardHumidity + 6.0) / 125.0, 0.0, 1.0);
        train.highVolts = 3.3;
    }
    return train;
}

bool SimDaq::ScannerPowered() const {
    if (!options_.mirrorsNeedEnable) return true;
    auto it = lines_.find(daqline::kEnableScanner);
    return it != lines_.end() && it->second == 1;
}

SimDaq::Mirror* SimDaq::MirrorOf(int analogOutput) {
    if (analogOutput == kAzimuthOutput) return &azimuth_;
    if (analogOutput == kElevationOutput) return &elevation_;
    return nullptr;
}

void SimDaq::SetDrive(int analogOutput, double volts) {
    if (analogOutput == 0 || analogOutput == 1) outputs_[analogOutput] = volts;
    if (Mirror* mirror = MirrorOf(analogOutput)) mirror->driveVolts = volts;
}

void SimDaq::SettleMirrors() {
    const bool powered = ScannerPowered();
    for (Mirror* mirror : {&azimuth_, &elevation_}) {
        mirror->angle = powered ? mirror->driveVolts * mirror->scales.output : 0.0;
    }
}

void SimDaq::StepMirrors(double dt) {
    const bool powered = ScannerPowered();
    const double tau = options_.mirrorTimeConstantSeconds;
    const double follow = tau > 0.0 ? 1.0 - std::exp(-dt / tau) : 1.0;
    for (Mirror* mirror : {&azimuth_, &elevation_}) {
        const double target = powered ? mirror->driveVolts * mirror->scales.output : 0.0;
        mirror->angle += (target - mirror->angle) * follow;
    }
}

double SimDaq::FeedbackVolts(const Mirror& mirror, double offset) {
    const double scale = mirror.angle < 0.0 ? mirror.scales.inputNegative : mirror.scales.inputPositive;
    return mirror.angle / scale + offset + mirror.noise * random_.Gaussian();
}

double SimDaq::InputVolts(int analogInput, double t, double phaseRise, double offsetAz, double offsetEl) {
    if (analogInput == kAzimuthFeedback) return FeedbackVolts(azimuth_, offsetAz);
    if (analogInput == kElevationFeedback) return FeedbackVolts(elevation_, offsetEl);
    auto it = inputs_.find(analogInput);
    const double noise = kSignalNoiseVolts * random_.Gaussian();
    if (it != inputs_.end() && it->second.constant) return it->second.volts + noise;
    switch (analogInput) {
        case kBoardTemperatureInput:
        case kBoardTemperature2Input:
        case kBoardHumidityInput: {
            const PulseTrain train = it != inputs_.end() ? it->second.train : DefaultSignal(analogInput);
            return TrainVolts(train, t, phaseRise) + noise;
        }
        case kSupply5Input: return options_.supply5 + noise;
        case kSupply3Input: return options_.supply3 + noise;
        case kHumidityAnalogInput: return 1.2 + noise;
        default: return noise;
    }
}

MirrorAngles SimDaq::ClockEdge() {
    std::lock_guard lock(mutex_);
    // The edge first steps every clocked output one sample on, then the mirrors move, then the
    // clocked inputs sample: feedback sample i belongs to drive sample i.
    for (auto& [handle, task] : tasks_) {
        if (task.kind != Kind::AnalogOut || !task.started || !task.external || task.outputBuffer.empty()) continue;
        const size_t size = task.outputBuffer.front().size();
        // A continuous output regenerates its buffer; a finite one stops at its count.
        if (task.continuous && task.outputIndex >= size) task.outputIndex = 0;
        const size_t limit = task.continuous ? size : std::min<size_t>(size, task.finiteSamples);
        if (task.outputIndex >= limit) continue;
        for (size_t c = 0; c < task.channels.size(); ++c) {
            const int number = task.channels[c].number;
            SetDrive(number, task.outputBuffer[c][task.outputIndex]);
            if (number == 0 || number == 1) clocked_[number].Add(task.outputBuffer[c][task.outputIndex]);
        }
        ++task.outputIndex;
    }
    StepMirrors(options_.clockPeriodSeconds);
    for (auto& [handle, task] : tasks_) {
        if (task.kind != Kind::AnalogIn || !task.started || !task.external) continue;
        if (!task.continuous && task.acquiredTotal >= task.finiteSamples) continue;
        task.acquired.resize(task.channels.size());
        if (task.continuous && !task.acquired.empty() && task.acquired.front().size() >= kMaxUnreadSamples) continue;
        for (size_t c = 0; c < task.channels.size(); ++c) {
            task.acquired[c].push_back(InputVolts(task.channels[c].number, 0.0, 0.0, 0.0, 0.0));
        }
        ++task.acquiredTotal;
    }
    ++clockEdges_;
    return {azimuth_.angle, elevation_.angle};
}

MirrorAngles SimDaq::CurrentAngles() const {
    std::lock_guard lock(mutex_);
    return {azimuth_.angle, elevation_.angle};
}

void SimDaq::SetLine(const std::string& task, const std::string& line, uint8_t level) {
    lines_[line] = level;
    history_.Add({platform::Now(), ++sequence_, task, line, level});
    if (line == daqline::kEnableScanner) SettleMirrors();
}

// ---- call plumbing ----------------------------------------------------------------------------

int32_t SimDaq::Fail(int32_t status, const std::string& text) {
    tlsLastError = Format("Status %d: %s", status, text.c_str());
    return status;
}

int32_t SimDaq::Enter(const char* call, DaqTask handle, std::string arguments, TaskState** task) {
    auto it = tasks_.find(handle);
    const std::string taskName = it != tasks_.end() ? it->second.name : std::string();
    calls_.Add({taskName, call, std::move(arguments)});
    for (auto inj = injections_.begin(); inj != injections_.end(); ++inj) {
        if (inj->call == call && (inj->task.empty() || inj->task == taskName)) {
            const int32_t status = inj->status;
            const std::string text = inj->text;
            injections_.erase(inj);
            if (status < 0) return Fail(status, text);
            break;  // a warning: the call goes on
        }
    }
    if (task) {
        if (it == tasks_.end()) return Fail(daq::kErrorInvalidTask, "Task specified is invalid or does not exist.");
        *task = &it->second;
    }
    return daq::kSuccess;
}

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
    for (const auto& [handle, existing] : tasks_) {
        if (existing.name == name) {
            if (task) *task = kNoDaqTask;
            return Fail(daq::kErrorDuplicateTaskName, "Task name \"" + std::string(name) + "\" is already in use.");
        }
    }
    const DaqTask handle = nextHandle_++;
    tasks_[handle].name = std::string(name);
    if (task) *task = handle;
    return daq::kSuccess;
}

int32_t SimDaq::CreateChannel(const char* call, DaqTask handle, std::string_view physical, Kind kind,
                              std::string arguments, double minimum, double maximum, int32_t terminal) {
    TaskState* task = nullptr;
    if (int32_t status = Enter(call, handle, std::move(arguments), &task); status < 0) return status;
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
            valid = ParseNumbered(name, "ao", 1, channel.number);
        } else {
            valid = ParseNumbered(name, "ai", 15, channel.number);
        }
        if (!valid) return Fail(daq::kErrorBadChannel, "Physical channel \"" + name + "\" does not exist on " + options_.device + ".");
        channels.push_back(channel);
    }
    if ((kind == Kind::AnalogOut || kind == Kind::AnalogIn) && !(minimum < maximum && minimum >= -10.0 && maximum <= 10.0)) {
        return Fail(daq::kErrorBadParameter, "Requested range is not supported by the device.");
    }
    task->kind = kind;
    task->terminal = terminal;
    task->channels.insert(task->channels.end(), channels.begin(), channels.end());
    return daq::kSuccess;
}

int32_t SimDaq::CreateDigitalOutputChannel(DaqTask task, std::string_view lines, std::string_view channelName,
                                           int32_t lineGrouping) {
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
    if (!(hertz > 0.0)) return Fail(daq::kErrorBadParameter, "Cut-off frequency must be positive.");
    task->lowpassCutoff = hertz;
    return daq::kSuccess;
}

void SimDaq::ApplyStaticOutput(TaskState& task) {
    if (task.outputBuffer.empty() || task.outputBuffer.front().empty()) return;
    size_t last = task.outputBuffer.front().size() - 1;
    if (task.clockConfigured && task.finiteSamples > 0) last = std::min<size_t>(last, task.finiteSamples - 1);
    for (size_t c = 0; c < task.channels.size(); ++c) SetDrive(task.channels[c].number, task.outputBuffer[c][last]);
    task.outputBuffer.clear();
    SettleMirrors();
}

int32_t SimDaq::StartTask(DaqTask handle) {
    std::lock_guard lock(mutex_);
    TaskState* task = nullptr;
    if (int32_t s = Enter("StartTask", handle, "", &task); s < 0) return s;
    task->started = true;
    if (task->kind == Kind::AnalogIn && task->external) {
        task->acquired.assign(task->channels.size(), {});
        task->acquiredTotal = 0;
    }
    if (task->kind == Kind::AnalogOut && !task->external) ApplyStaticOutput(*task);
    return daq::kSuccess;
}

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
    if (int32_t s = Enter("ClearTask", handle, "", nullptr); s < 0) return s;
    // A cleared digital output leaves its line where it was.
    if (tasks_.erase(handle) == 0) return Fail(daq::kErrorInvalidTask, "Task specified is invalid or does not exist.");
    return daq::kSuccess;
}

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
    task->startTrigger = std::string(source);
    return daq::kSuccess;
}

int32_t SimDaq::GetAnalogInputLowpassEnable(DaqTask handle, std::string_view channel, bool* enabled) {
    std::lock_guard lock(mutex_);
    TaskState* task = nullptr;
    if (int32_t s = Enter("GetAnalogInputLowpassEnable", handle, Quote(channel), &task); s < 0) return s;
    if (task->kind != Kind::AnalogIn) return Fail(daq::kErrorWrongTaskKind, "Property applies to analog inputs only.");
    if (enabled) *enabled = task->lowpassEnabled;
    return daq::kSuccess;
}

std::vector<double> SimDaq::WrittenSamples(std::string_view taskName) const {
    std::lock_guard lock(mutex_);
    for (const auto& [handle, task] : tasks_) {
        if (task.name == taskName) return task.lastWrite;
    }
    return {};
}

std::vector<double> SimDaq::ClockedDrive(int analogOutput) const {
    std::lock_guard lock(mutex_);
    return analogOutput == 0 || analogOutput == 1 ? clocked_[analogOutput].Items() : std::vector<double>{};
}

uint64_t SimDaq::ClockEdges() const {
    std::lock_guard lock(mutex_);
    return clockEdges_;
}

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
    task->finiteSamples = samplesPerChannel;
    task->continuous = sampleMode == daq::kContinuousSamples;
    task->outputBuffer.clear();
    task->outputIndex = 0;
    task->acquired.clear();
    task->acquiredTotal = 0;
    return daq::kSuccess;
}

// ---- reads and writes -------------------------------------------------------------------------

int32_t SimDaq::WriteDigitalLines(DaqTask handle, int32_t samplesPerChannel, bool autoStart, double timeoutSeconds,
                                  int32_t layout, std::span<const uint8_t> data, int32_t* samplesWritten) {
    std::lock_guard lock(mutex_);
    if (samplesWritten) *samplesWritten = 0;
    TaskState* task = nullptr;
    std::string levels;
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
    if (samplesPerChannel < 1 || data.size() < lines * static_cast<size_t>(samplesPerChannel)) {
        return Fail(daq::kErrorBufferTooSmall, "Write data holds fewer samples than requested.");
    }
    if (!autoStart && !task->started) return Fail(daq::kErrorNotStarted, "Task is not running and auto-start is off.");
    task->started = true;
    const size_t n = static_cast<size_t>(samplesPerChannel);
    for (size_t s = 0; s < n; ++s) {
        for (size_t l = 0; l < lines; ++l) {
            const size_t index = layout == daq::kGroupByScanNumber ? s * lines + l : l * n + s;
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
    if (task->kind != Kind::DigitalIn) return Fail(daq::kErrorWrongTaskKind, "Task has no digital input lines.");
    const size_t lines = task->channels.size();
    if (samplesPerChannel < 1 || buffer.size() < lines * static_cast<size_t>(samplesPerChannel)) {
        return Fail(daq::kErrorBufferTooSmall, "Read buffer is smaller than the samples requested.");
    }
    const size_t n = static_cast<size_t>(samplesPerChannel);
    for (size_t l = 0; l < lines; ++l) {
        const std::string& line = task->channels[l].name;
        uint8_t level = 0;
        if (line == daqline::kProbeIn) {
            // The D board loops the probe output back; the C board leaves the input low.
            auto out = lines_.find(daqline::kProbeOut);
            level = options_.powerBoardD && out != lines_.end() ? out->second : 0;
        } else if (auto it = lines_.find(line); it != lines_.end()) {
            level = it->second;
        }
        for (size_t s = 0; s < n; ++s) buffer[layout == daq::kGroupByScanNumber ? s * lines + l : l * n + s] = level;
    }
    if (samplesRead) *samplesRead = samplesPerChannel;
    if (bytesPerSample) *bytesPerSample = 1;
    return daq::kSuccess;
}

int32_t SimDaq::WriteAnalog(DaqTask handle, int32_t samplesPerChannel, bool autoStart, double timeoutSeconds,
                            int32_t layout, std::span<const double> data, int32_t* samplesWritten) {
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
        const size_t n = samplesPerChannel > 0 ? static_cast<size_t>(samplesPerChannel) : 0;
        if (n == 0 || data.size() < channels * n) {
            return Fail(daq::kErrorBufferTooSmall, "Write data holds fewer samples than requested.");
        }
        std::vector<std::vector<double>> buffer(channels, std::vector<double>(n));
        for (size_t c = 0; c < channels; ++c) {
            for (size_t i = 0; i < n; ++i) {
                const double v = data[layout == daq::kGroupByScanNumber ? i * channels + c : c * n + i];
                if (!(v >= task->channels[c].minimum && v <= task->channels[c].maximum)) {
                    return Fail(daq::kErrorValueOutOfRange,
                                Format("Value %g V is outside the range of %s.", v, task->channels[c].name.c_str()));
                }
                buffer[c][i] = v;
            }
        }
        task->lastWrite = buffer.front();
        task->outputBuffer = std::move(buffer);
        task->outputIndex = 0;
        if (autoStart) task->started = true;
        if (!task->external && task->started) {
            ApplyStaticOutput(*task);
            if (options_.realTime && task->rate > 0.0) generationSeconds = static_cast<double>(n) / task->rate;
        }
        if (samplesWritten) *samplesWritten = samplesPerChannel;
    }
    if (generationSeconds > 0.0) platform::Sleep(static_cast<uint32_t>(std::ceil(generationSeconds * 1000.0)));
    return daq::kSuccess;
}

int32_t SimDaq::ReadAnalog(DaqTask handle, int32_t samplesPerChannel, double timeoutSeconds, int32_t layout,
                           std::span<double> buffer, int32_t* samplesRead) {
    if (samplesRead) *samplesRead = 0;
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
        if (task->clockConfigured && !task->continuous && n > task->finiteSamples) {
            return Fail(daq::kErrorBadParameter, "More samples requested than the finite acquisition holds.");
        }
        if (task->external) {
            if (!task->started) {
                task->started = true;  // the read starts it; samples follow the clock's edges
                task->acquired.assign(channels, {});
                task->acquiredTotal = 0;
            }
            waitForEdges = task->acquired.empty() || task->acquired.front().size() < n;
        } else {
            // Onboard clock: a fresh finite acquisition from now. Pulse trains get a random
            // phase per read unless pinned; mirror feedback takes the next queued offsets.
            const double rate = task->clockConfigured ? task->rate : kDefaultRate;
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
                    firstRise = train.firstRiseSeconds >= 0.0 ? train.firstRiseSeconds : random_.Uniform() * train.periodSeconds;
                }
                for (size_t i = 0; i < n; ++i) {
                    const double v = InputVolts(input, static_cast<double>(i) / rate, firstRise, offsetAz, offsetEl);
                    buffer[layout == daq::kGroupByScanNumber ? i * channels + c : c * n + i] = std::clamp(v, -10.0, 10.0);
                }
            }
            if (usedAz && !azimuth_.offsets.empty()) azimuth_.offsets.pop_front();
            if (usedEl && !elevation_.offsets.empty()) elevation_.offsets.pop_front();
            task->started = false;  // a read on a stopped task starts and ends it
            if (options_.realTime) acquisitionSeconds = static_cast<double>(n) / rate;
            if (samplesRead) *samplesRead = samplesPerChannel;
        }
        if (!waitForEdges && task->external) {
            for (size_t c = 0; c < channels; ++c) {
                auto& samples = task->acquired[c];
                for (size_t i = 0; i < n; ++i) {
                    buffer[layout == daq::kGroupByScanNumber ? i * channels + c : c * n + i] = samples[i];
                }
                samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(n));
            }
            if (samplesRead) *samplesRead = samplesPerChannel;
        }
    }
    if (acquisitionSeconds > 0.0) platform::Sleep(static_cast<uint32_t>(std::ceil(acquisitionSeconds * 1000.0)));
    if (!waitForEdges) return daq::kSuccess;

    // Not all edges have come yet: wait out the time-out (other threads may clock meanwhile),
    // then hand over what there is.
    platform::Sleep(static_cast<uint32_t>(std::max(0.0, timeoutSeconds) * 1000.0));
    std::lock_guard lock(mutex_);
    auto it = tasks_.find(handle);
    if (it == tasks_.end()) return Fail(daq::kErrorInvalidTask, "Task was cleared during the read.");
    TaskState& task = it->second;
    const size_t channels = task.channels.size();
    const size_t n = static_cast<size_t>(samplesPerChannel);
    task.acquired.resize(channels);
    const size_t available = std::min(n, task.acquired.empty() ? size_t{0} : task.acquired.front().size());
    for (size_t c = 0; c < channels; ++c) {
        auto& samples = task.acquired[c];
        for (size_t i = 0; i < available; ++i) {
            buffer[layout == daq::kGroupByScanNumber ? i * channels + c : c * n + i] = samples[i];
        }
        samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(available));
    }
    if (samplesRead) *samplesRead = static_cast<int32_t>(available);
    if (available == n) return daq::kSuccess;
    return Fail(daq::kErrorTimeout, Format("Only %zu of %zu samples were acquired within the time-out.", available, n));
}

std::string SimDaq::ExtendedErrorInfo() { return tlsLastError; }

}  // namespace devices

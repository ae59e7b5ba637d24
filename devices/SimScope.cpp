#include "devices/SimScope.h"

#include "devices/LaserPulse.h"
#include "devices/SimRandom.h"
#include "devices/SimWorld.h"
#include "platform/Clock.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace devices {

namespace {

constexpr double kLightSpeed = 299792458.0;
constexpr int kPulseSteps = 32;  // table steps per raw sample
constexpr int kPulseHalfSamples = static_cast<int>(kPulseSupportNs / kScopeSamplePeriodNs);

double ClockSeconds()
{
    return std::chrono::duration<double>(platform::Now().time_since_epoch()).count();
}

std::string Num(double value)
{
    char text[32];
    auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::string(text, end);
}

}  // namespace

SimScope::SimScope(SimScopeOptions options) : options_(options)
{
    options_.returnsPerShot = std::clamp(options_.returnsPerShot, 1, 5);
    pulse_.resize(2 * kPulseHalfSamples * kPulseSteps + 1);
    for (size_t i = 0; i < pulse_.size(); ++i) {
        const double samples = (static_cast<double>(i) - kPulseHalfSamples * kPulseSteps) / kPulseSteps;
        pulse_[i] = static_cast<float>(PulseShape(samples * kScopeSamplePeriodNs));
    }
}

SimScope::~SimScope() = default;

void SimScope::AttachWorld(const SimWorld* world)
{
    std::lock_guard lock(mutex_);
    world_ = world;
}

void SimScope::SetAngleSource(std::function<double(uint64_t, int32_t, int32_t)> source)
{
    std::lock_guard lock(mutex_);
    angleSource_ = std::move(source);
}

void SimScope::SetTrigger(bool present)
{
    std::lock_guard lock(mutex_);
    options_.trigger = present;
}

void SimScope::SetTriggerSource(std::function<bool()> firing)
{
    std::lock_guard lock(mutex_);
    firing_ = std::move(firing);
}

void SimScope::SetFetchHook(std::function<void()> hook)
{
    std::lock_guard lock(mutex_);
    fetchHook_ = std::move(hook);
}

void SimScope::SetTemperature(double celsius)
{
    std::lock_guard lock(mutex_);
    options_.temperature = celsius;
}

void SimScope::SetCalibration(double t1Ns, double ff, double waterIndex)
{
    std::lock_guard lock(mutex_);
    options_.t1Ns = t1Ns;
    options_.ff = ff;
    options_.waterIndex = waterIndex;
}

void SimScope::SetReturnsPerShot(int returns)
{
    std::lock_guard lock(mutex_);
    options_.returnsPerShot = std::clamp(returns, 1, 5);
}

void SimScope::SetShotRate(double shotsPerSecond)
{
    std::lock_guard lock(mutex_);
    options_.shotRate = shotsPerSecond;
}

void SimScope::InjectStatus(const std::string& call, int32_t status)
{
    std::lock_guard lock(mutex_);
    injected_[call].push_back(status);
}

SimScopeState SimScope::State() const
{
    std::lock_guard lock(mutex_);
    SimScopeState state = state_;
    state.running = state_.running && RecordsDoneLocked() < state_.numRecords;
    return state;
}

std::vector<SimScopeShot> SimScope::LastLine() const
{
    std::lock_guard lock(mutex_);
    return shots_;
}

std::vector<std::string> SimScope::Calls() const
{
    std::lock_guard lock(mutex_);
    return calls_;
}

void SimScope::ClearCalls()
{
    std::lock_guard lock(mutex_);
    calls_.clear();
}

bool SimScope::TakeInjected(const char* name, int32_t& status)
{
    auto it = injected_.find(name);
    if (it == injected_.end() || it->second.empty())
        return false;
    status = it->second.front();
    it->second.pop_front();
    return true;
}

int32_t SimScope::Check(ScopeSession session, const char* name)
{
    int32_t status = kScopeSuccess;
    if (TakeInjected(name, status))
        return status;
    if (!state_.open || session != kSession)
        return kScopeBadSession;
    return kScopeSuccess;
}

void SimScope::Record(std::string text)
{
    if (calls_.size() < 10000)
        calls_.push_back(std::move(text));
}

int32_t SimScope::RecordsDoneLocked() const
{
    if (!state_.running || !options_.trigger || (firing_ && !firing_()))
        return 0;
    const double elapsed = ClockSeconds() - startSeconds_;
    const double shots = std::floor(std::max(0.0, elapsed) * options_.shotRate);
    return static_cast<int32_t>(std::min<double>(shots, state_.numRecords));
}

int32_t SimScope::Init(std::string_view resource, bool, bool, ScopeSession* session)
{
    std::lock_guard lock(mutex_);
    Record("Init(" + std::string(resource) + ")");
    int32_t status = kScopeSuccess;
    if (TakeInjected("Init", status))
        return status;
    if (resource != "DIG1")
        return kScopeNoDevice;
    state_.open = true;
    state_.resource = resource;
    if (session)
        *session = kSession;
    return kScopeSuccess;
}

int32_t SimScope::ResetDevice(ScopeSession session)
{
    std::lock_guard lock(mutex_);
    Record("ResetDevice");
    if (int32_t status = Check(session, "ResetDevice"); status < 0)
        return status;
    ++state_.resets;
    state_.resetThread = std::this_thread::get_id();
    state_.running = false;
    return kScopeSuccess;
}

int32_t SimScope::SetAttributeReal64(ScopeSession session, std::string_view, uint32_t attribute, double value)
{
    std::lock_guard lock(mutex_);
    Record("SetAttributeReal64(" + std::to_string(attribute) + "," + Num(value) + ")");
    if (int32_t status = Check(session, "SetAttributeReal64"); status < 0)
        return status;
    switch (attribute) {
    case scope_attr::kInputImpedance: state_.inputImpedance = value; return kScopeSuccess;
    case scope_attr::kTermination: state_.termination = value; return kScopeSuccess;
    case scope_attr::kFilterScale: state_.filterScale = value; return kScopeSuccess;
    default: return kScopeUnknownAttribute;
    }
}

int32_t SimScope::GetAttributeReal64(ScopeSession session, std::string_view, uint32_t attribute, double* value)
{
    std::lock_guard lock(mutex_);
    if (int32_t status = Check(session, "GetAttributeReal64"); status < 0)
        return status;
    double result = 0.0;
    switch (attribute) {
    case scope_attr::kDeviceTemperature:
        result = options_.temperature;
        ++state_.temperatureReads;
        break;
    case scope_attr::kFilterScale: result = state_.filterScale; break;
    case scope_attr::kInputImpedance: result = state_.inputImpedance; break;
    default: return kScopeUnknownAttribute;
    }
    if (value)
        *value = result;
    return kScopeSuccess;
}

int32_t SimScope::SetAttributeInt32(ScopeSession session, std::string_view, uint32_t attribute, int32_t value)
{
    std::lock_guard lock(mutex_);
    if (int32_t status = Check(session, "SetAttributeInt32"); status < 0)
        return status;
    switch (attribute) {
    case scope_attr::kFetchNumberOfRecords: fetchCount_ = value; return kScopeSuccess;
    case scope_attr::kFetchRecordNumber: fetchFirst_ = value; return kScopeSuccess;
    default: return kScopeUnknownAttribute;
    }
}

int32_t SimScope::GetAttributeInt32(ScopeSession session, std::string_view, uint32_t attribute, int32_t* value)
{
    std::lock_guard lock(mutex_);
    if (int32_t status = Check(session, "GetAttributeInt32"); status < 0)
        return status;
    if (attribute != scope_attr::kRecordsDone)
        return kScopeUnknownAttribute;
    if (value)
        *value = RecordsDoneLocked();
    return kScopeSuccess;
}

int32_t SimScope::SetAttributeBoolean(ScopeSession session, std::string_view, uint32_t attribute, bool value)
{
    std::lock_guard lock(mutex_);
    Record("SetAttributeBoolean(" + std::to_string(attribute) + "," + (value ? "1" : "0") + ")");
    if (int32_t status = Check(session, "SetAttributeBoolean"); status < 0)
        return status;
    if (attribute != scope_attr::kAllowMoreRecords)
        return kScopeUnknownAttribute;
    state_.allowMoreRecords = value;
    return kScopeSuccess;
}

int32_t SimScope::ConfigureVertical(ScopeSession session, std::string_view, double range, double offset,
                                    int32_t coupling, double probeAttenuation, bool enabled)
{
    std::lock_guard lock(mutex_);
    Record("ConfigureVertical(" + Num(range) + ")");
    if (int32_t status = Check(session, "ConfigureVertical"); status < 0)
        return status;
    if (!(range > 0.0))
        return kScopeBadValue;
    state_.verticalRange = range;
    state_.verticalOffset = offset;
    state_.verticalCoupling = coupling;
    state_.probeAttenuation = probeAttenuation;
    state_.channelEnabled = enabled;
    return kScopeSuccess;
}

int32_t SimScope::ConfigureChanCharacteristics(ScopeSession session, std::string_view, double inputImpedance,
                                               double maxInputFrequency)
{
    std::lock_guard lock(mutex_);
    Record("ConfigureChanCharacteristics");
    if (int32_t status = Check(session, "ConfigureChanCharacteristics"); status < 0)
        return status;
    state_.inputImpedance = inputImpedance;
    state_.maxInputFrequency = maxInputFrequency;
    return kScopeSuccess;
}

int32_t SimScope::ConfigureHorizontalTiming(ScopeSession session, double minSampleRate, int32_t minRecordLength,
                                            double refPosition, int32_t numRecords, bool enforceRealtime)
{
    std::lock_guard lock(mutex_);
    Record("ConfigureHorizontalTiming(" + Num(minSampleRate) + "," + std::to_string(minRecordLength) + "," +
           Num(refPosition) + "," + std::to_string(numRecords) + ")");
    if (int32_t status = Check(session, "ConfigureHorizontalTiming"); status < 0)
        return status;
    if (minRecordLength < 1 || numRecords < 1 || refPosition < 0.0 || refPosition > 100.0)
        return kScopeBadValue;
    state_.sampleRate = kScopeSampleRate;
    state_.recordLength = minRecordLength;
    state_.refPosition = refPosition;
    state_.numRecords = numRecords;
    state_.enforceRealtime = enforceRealtime;
    return kScopeSuccess;
}

int32_t SimScope::ActualNumWfms(ScopeSession session, std::string_view, int32_t* count)
{
    std::lock_guard lock(mutex_);
    Record("ActualNumWfms");
    if (int32_t status = Check(session, "ActualNumWfms"); status < 0)
        return status;
    if (count)
        *count = state_.numRecords;
    return kScopeSuccess;
}

int32_t SimScope::ConfigureTriggerEdge(ScopeSession session, std::string_view source, double level, int32_t slope,
                                       int32_t coupling, double, double)
{
    std::lock_guard lock(mutex_);
    Record("ConfigureTriggerEdge(" + std::string(source) + "," + Num(level) + ")");
    if (int32_t status = Check(session, "ConfigureTriggerEdge"); status < 0)
        return status;
    state_.triggerSource = source;
    state_.triggerLevel = level;
    state_.triggerSlope = slope;
    state_.triggerCoupling = coupling;
    return kScopeSuccess;
}

int32_t SimScope::ExportSignal(ScopeSession session, int32_t signal, std::string_view, std::string_view terminal)
{
    std::lock_guard lock(mutex_);
    Record("ExportSignal(" + std::to_string(signal) + "," + std::string(terminal) + ")");
    if (int32_t status = Check(session, "ExportSignal"); status < 0)
        return status;
    state_.exportedSignal = signal;
    state_.exportedTerminal = terminal;
    return kScopeSuccess;
}

int32_t SimScope::InitiateAcquisition(ScopeSession session)
{
    std::lock_guard lock(mutex_);
    if (int32_t status = Check(session, "InitiateAcquisition"); status < 0)
        return status;
    if (state_.numRecords < 1 || state_.recordLength < 1)
        return kScopeNotRunning;
    ++state_.initiations;
    state_.running = true;
    startSeconds_ = ClockSeconds();
    fetchedThisLine_ = 0;
    PrepareShotsLocked();
    ++acquisition_;
    return kScopeSuccess;
}

void SimScope::PrepareShotsLocked()
{
    const int32_t n = state_.numRecords;
    shots_.assign(static_cast<size_t>(n), SimScopeShot{});
    returns_.assign(static_cast<size_t>(n), {});
    const bool forward = acquisition_ % 2 == 0;
    const double n2c = 2.0 * options_.waterIndex / kLightSpeed;
    const double samplePeriod = options_.ff * kScopeSamplePeriodNs * 1e-9;
    for (int32_t j = 0; j < n; ++j) {
        SimScopeShot& shot = shots_[static_cast<size_t>(j)];
        if (angleSource_) {
            shot.azimuthDeg = angleSource_(acquisition_, j, n);
        } else {
            // In-air mirror angle whose beam leaves the window at the sweep's water angle.
            const double fraction = n > 1 ? static_cast<double>(j) / (n - 1) : 0.5;
            const double water = options_.scanWidthDeg * (forward ? 2.0 * fraction - 1.0 : 1.0 - 2.0 * fraction);
            const double s = std::clamp(options_.waterIndex * std::sin(water * M_PI / 180.0), -1.0, 1.0);
            shot.azimuthDeg = std::asin(s) * 180.0 / M_PI;
        }
        auto& returns = returns_[static_cast<size_t>(j)];
        for (auto& r : returns)
            r = {-1.0, 0.0};
        if (!world_)
            continue;
        const RayHit hit = world_->Cast(shot.azimuthDeg, options_.elevationDeg);
        if (!hit.hit)
            continue;
        shot.hit = true;
        shot.range = hit.range;
        const double factor = world_->ReturnFactor(hit);
        for (int k = 0; k < options_.returnsPerShot; ++k) {
            const double range = hit.range + k * options_.secondaryStepMetres;
            const double offset = (range * n2c + options_.t1Ns * 1e-9) / samplePeriod;
            const double counts = options_.countsAtOneMetre * factor / (1 << (2 * k));
            returns[static_cast<size_t>(k)] = {options_.t0Sample + offset, counts};
        }
        shot.counts = returns[0].counts;
        shot.peakSample = returns[0].sample;
    }
}

void SimScope::RenderRecord(int32_t record, int16_t* out, int32_t samples) const
{
    SimRandom random(SimRandom::Mix(SimRandom::Mix(options_.seed, acquisition_), static_cast<uint64_t>(record)));
    // Noise: the sum of two uniform values (triangular, RMS noiseCounts), cheap and bounded.
    const double noiseScale = options_.noiseCounts * std::sqrt(6.0);
    thread_local std::vector<float> wave;
    wave.resize(static_cast<size_t>(samples));
    for (int32_t i = 0; i < samples; ++i) {
        const uint64_t bits = random.Next();
        const double u1 = static_cast<double>(bits & 0xFFFFFFFFu) * (1.0 / 4294967296.0);
        const double u2 = static_cast<double>(bits >> 32) * (1.0 / 4294967296.0);
        wave[static_cast<size_t>(i)] = static_cast<float>((u1 + u2 - 1.0) * noiseScale);
    }
    auto add = [&](double peak, double counts) {
        const int first = std::max(0, static_cast<int>(std::floor(peak)) - kPulseHalfSamples);
        const int last = std::min(samples - 1, static_cast<int>(std::ceil(peak)) + kPulseHalfSamples);
        for (int i = first; i <= last; ++i) {
            const long step = std::lround((i - peak) * kPulseSteps) + kPulseHalfSamples * kPulseSteps;
            if (step >= 0 && step < static_cast<long>(pulse_.size()))
                wave[static_cast<size_t>(i)] += static_cast<float>(counts) * pulse_[static_cast<size_t>(step)];
        }
    };
    add(options_.t0Sample, options_.t0Counts);
    for (const Return& r : returns_[static_cast<size_t>(record)])
        if (r.sample >= 0.0)
            add(r.sample, r.counts);
    for (int32_t i = 0; i < samples; ++i)
        out[i] = static_cast<int16_t>(std::clamp(std::lround(wave[static_cast<size_t>(i)]), -32768L, 32767L));
}

int32_t SimScope::FetchBinary16(ScopeSession session, std::string_view, double timeoutSeconds,
                                int32_t samplesPerRecord, std::span<int16_t> samples,
                                std::span<ScopeWaveformInfo> info)
{
    int32_t first = 0;
    int32_t count = 0;
    std::function<void()> hook;
    {
        std::lock_guard lock(mutex_);
        if (int32_t status = Check(session, "FetchBinary16"); status < 0)
            return status;
        if (!state_.running)
            return kScopeNotRunning;
        first = fetchFirst_;
        count = fetchCount_;
        if (first < 0 || count < 1 || first + count > state_.numRecords || samplesPerRecord < 1 ||
            samplesPerRecord > state_.recordLength)
            return kScopeBadValue;
        if (samples.size() < static_cast<size_t>(count) * static_cast<size_t>(samplesPerRecord) ||
            info.size() < static_cast<size_t>(count))
            return kScopeBufferTooSmall;
        hook = fetchHook_;
    }
    if (hook)
        hook();  // outside the lock: the hook may call the simulator
    // Records not taken yet are waited for, on the platform clock.
    const double deadline = ClockSeconds() + timeoutSeconds;
    while (true) {
        {
            std::lock_guard lock(mutex_);
            if (!state_.running)
                return kScopeNotRunning;
            if (RecordsDoneLocked() >= first + count)
                break;
        }
        if (ClockSeconds() >= deadline)
            return kScopeFetchTimeout;
        platform::Sleep(1);
    }
    std::lock_guard lock(mutex_);
    const double interval = 1.0 / kScopeSampleRate;
    const double relative = -state_.refPosition / 100.0 * state_.recordLength * interval;
    for (int32_t r = 0; r < count; ++r) {
        const int32_t record = first + r;
        RenderRecord(record, samples.data() + static_cast<size_t>(r) * samplesPerRecord, samplesPerRecord);
        ScopeWaveformInfo& w = info[static_cast<size_t>(r)];
        w = {};
        w.absoluteStart = startSeconds_ + record / options_.shotRate + relative;
        w.relativeStart = relative;
        w.sampleInterval = interval;
        w.actualSamples = samplesPerRecord;
        w.gain = state_.verticalRange / 65536.0;
    }
    ++state_.fetchCalls;
    state_.fetchThread = std::this_thread::get_id();
    state_.recordsFetched += count;
    fetchedThisLine_ += count;
    if (fetchedThisLine_ >= state_.numRecords)
        ++state_.linesTaken;
    return kScopeSuccess;
}

int32_t SimScope::Abort(ScopeSession session)
{
    std::lock_guard lock(mutex_);
    Record("Abort");
    if (int32_t status = Check(session, "Abort"); status < 0)
        return status;
    ++state_.aborts;
    state_.abortThread = std::this_thread::get_id();
    state_.running = false;
    return kScopeSuccess;
}

int32_t SimScope::ErrorTexts(ScopeSession, int32_t status, std::string* codeText, std::string* description)
{
    const char* text = "unknown status";
    switch (status) {
    case kScopeSuccess: text = "success"; break;
    case kScopeBadSession: text = "the session is not open"; break;
    case kScopeNoDevice: text = "no device of that name"; break;
    case kScopeBadValue: text = "a value is out of range"; break;
    case kScopeUnknownAttribute: text = "unknown attribute"; break;
    case kScopeFetchTimeout: text = "the records were not acquired in time"; break;
    case kScopeNotRunning: text = "no acquisition is running"; break;
    case kScopeBufferTooSmall: text = "the buffer is too small"; break;
    case kScopeInjectedFault: text = "simulated fault"; break;
    default: break;
    }
    if (codeText)
        *codeText = "status " + std::to_string(status);
    if (description)
        *description = text;
    return kScopeSuccess;
}

int32_t SimScope::Close(ScopeSession session)
{
    std::lock_guard lock(mutex_);
    Record("Close");
    if (int32_t status = Check(session, "Close"); status < 0)
        return status;
    state_ = SimScopeState{};
    return kScopeSuccess;
}

}  // namespace devices

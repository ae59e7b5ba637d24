/*
 * Simulates a digitizer card in memory: it checks and stores settings, plays acquisitions against
 * a simulated scene and renders 16-bit waveforms from them. A session runs from InitWithOptions
 * through the configuration calls to Acquire or AcquireEx, then WaitForEndOfAcquisition, then
 * ReadData, and calls out of this order are refused with an error status. The wait fixes one shot
 * per segment, with angles, range, echo strength and time stamp, while the samples are computed
 * only when read. Reading the same range again with unchanged settings therefore gives the same
 * samples. Settings, shots and the call record are shared under one mutex, and tests can queue a
 * status for a named call.
 */
#include "devices/SimDigitizer.h"

#include "devices/CallTexts.h"
#include "devices/LaserPulse.h"
#include "devices/SimRandom.h"
#include "devices/SimWorld.h"
#include "platform/Clock.h"
#include "processing/LidarPhysics.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <vector>

namespace devices {
namespace {

// How often a waiting acquisition looks for triggers that have started meanwhile (clock ms).
constexpr uint32_t kTriggerLookMs = 10;
// RenderSegment multiplies by this number and ReadData divides by it for the reported gain, so
// both must use the same value. On the 0.5 V range one volt is 65536 / 0.5 = 131072 codes.
constexpr double kCardCodesPerFullScale = 65536.0;
// Input ranges the card offers (volts); another request is taken up to the next one.
constexpr std::array<double, 8> kFullScales = {0.05, 0.1, 0.2, 0.5, 1.0, 2.0, 5.0, 10.0};
// A longer segment is refused by ConfigureMemory, whereas too many segments are only cut down.
constexpr int32_t kMaxSamplesPerSegment = 2000000;

// The attribute lets the compiler check the arguments against the format: 1 is the position of the
// format and 2 that of the first variable argument. It sits on a separate declaration because GCC
// does not take it after the parameter list of a definition.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    // A text longer than 511 characters is cut off and still terminated, so a very long resource
    // or option string shortens the record but cannot overrun the buffer.
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

// The waveforms are rendered from tables made once: the pulse shape on a fine time grid
// (linear interpolation between points 1/256 ns apart is within 1e-5 of the peak of the exact
// shape) and a pool of standard normal values for the receiver noise. A waveform of S samples
// then costs S table look-ups instead of S exponentials and S/2 logarithms, roots, sines and
// cosines: the simulated card keeps up with the rest of the sensor.
constexpr int kPulseTableStepsPerNs = 256;
// Number of table steps on each side of the peak. The table needs 2 * half + 1 points to include
// both ends and the centre, plus one more for the interpolation.
constexpr int kPulseTableHalf = static_cast<int>(kPulseSupportNs * kPulseTableStepsPerNs);

// Built at the first call, which C++ guarantees to happen once even with several threads, and
// shared from then on. Index kPulseTableHalf is the peak at 0 ns, and index kPulseTableHalf + 256
// lies 1 ns later.
const std::array<double, 2 * kPulseTableHalf + 2>& PulseTable() {
    static const auto table = [] {
        std::array<double, 2 * kPulseTableHalf + 2> values{};
        for (int i = 0; i <= 2 * kPulseTableHalf; ++i)
            values[static_cast<size_t>(i)] = PulseShape(static_cast<double>(i - kPulseTableHalf) / kPulseTableStepsPerNs);
        values.back() = 0.0;  // the interpolation's right neighbour at the support's end
        return values;
    }();
    return table;
}

double TabulatedPulse(const std::array<double, 2 * kPulseTableHalf + 2>& table, double timeNs) {
    // This test also protects the index: a time before the support would give a negative position,
    // and one after it would read past the table.
    if (std::fabs(timeNs) > kPulseSupportNs) return 0.0;
    const double x = (timeNs + kPulseSupportNs) * kPulseTableStepsPerNs;
    // The whole part selects the left point and the fraction weighs it against the right one. A
    // time 0.01 ns after the start of the support gives x = 2.56, so the result is 44 % of
    // table[2] plus 56 % of table[3].
    const auto i = static_cast<size_t>(x);
    const double f = x - static_cast<double>(i);
    return table[i] + (table[i + 1] - table[i]) * f;
}

// 2^16 standard normal values; a segment walks them from a random start with a random odd
// stride, so no two segments share their noise sequence and none repeats a value.
constexpr size_t kNoisePoolSize = size_t{1} << 16;

// Made once, like the pulse table, and only read afterwards. The size must stay a power of two
// because RenderSegment wraps its index with a bit mask.
const std::vector<double>& NoisePool() {
    static const auto pool = [] {
        std::vector<double> values(kNoisePoolSize);
        // The seed is fixed, so every run has the same pool. Differences between segments come
        // from the start and stride that RenderSegment draws.
        SimRandom random(0x6E6F697365ull);  // "noise"
        for (double& v : values) v = random.Gaussian();
        return values;
    }();
    return pool;
}

// Takes the first range that is large enough, which works only while kFullScales is in ascending
// order. A request of 0.3 V gets 0.5 V, and 12 V gets the largest range, 10 V.
double AdoptFullScale(double requested) {
    for (double range : kFullScales) {
        // The small relative margin keeps a request such as 0.1 with a rounding error in its last
        // digits from jumping to the next range.
        if (requested <= range * (1.0 + 1e-9)) return range;
    }
    return kFullScales.back();
}

// The value counts from the epoch of the platform clock, so only differences between two calls are
// used.
int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(platform::Now().time_since_epoch()).count();
}

}  // namespace

SimDigitizer::SimDigitizer(SimDigitizerOptions options) : options_(options) {}

SimDigitizer::~SimDigitizer() = default;

// Only the pointer is kept, so the world must live as long as acquisitions and reads use it.
// Without a world the shots keep their default hit data and the refractive index counts as 1.
void SimDigitizer::AttachWorld(const SimWorld* world) {
    std::lock_guard lock(mutex_);
    world_ = world;
}

// An attached steering takes precedence over the fixed pointing. Its ClockEdge runs while mutex_
// is held.
void SimDigitizer::AttachSteering(BeamSteering* steering) {
    std::lock_guard lock(mutex_);
    steering_ = steering;
}

void SimDigitizer::SetFixedPointing(MirrorAngles angles) {
    std::lock_guard lock(mutex_);
    fixedPointing_ = angles;
}

// With an empty function, triggers count as present at once. The function is called with mutex_
// held, so while it runs every other call to the digitizer waits.
void SimDigitizer::SetTriggerSource(std::function<bool()> triggerPresent) {
    std::lock_guard lock(mutex_);
    triggerPresent_ = std::move(triggerPresent);
}

// These values live in the options and not in the session state, so opening the card again does
// not reset them.
void SimDigitizer::SetTemperatures(int32_t temperature, int32_t temperatureCos) {
    std::lock_guard lock(mutex_);
    options_.temperature = temperature;
    options_.temperatureCos = temperatureCos;
}

// The gain enters when the shots are completed. Shots already acquired keep their echo strength,
// even if they are read after the change.
void SimDigitizer::SetReceiverGain(double gain) {
    std::lock_guard lock(mutex_);
    options_.receiverGain = gain;
}

// Statuses wait in one queue per call name and each matching call uses up one, oldest first. With
// two queued for ReadData, the first two reads get them and the third runs normally. Acquire and
// AcquireEx have separate queues, and neither opening nor closing the card empties them.
void SimDigitizer::InjectStatus(const std::string& call, int32_t status) {
    std::lock_guard lock(mutex_);
    injected_[call].push_back(status);
}

std::vector<DigitizerCall> SimDigitizer::Calls() const {
    std::lock_guard lock(mutex_);
    return calls_.Items();
}

std::vector<std::string> SimDigitizer::CallTexts() const {
    std::lock_guard lock(mutex_);
    return CallTextsOf(calls_.Items());
}

void SimDigitizer::ClearCalls() {
    std::lock_guard lock(mutex_);
    calls_.Clear();
}

void SimDigitizer::SetRecordCapacity(std::size_t capacity) {
    std::lock_guard lock(mutex_);
    calls_.SetCapacity(capacity);
}

SimDigitizerState SimDigitizer::State() const {
    std::lock_guard lock(mutex_);
    return state_;
}

// Hands out a copy taken under the lock, so the caller can go through it while another thread arms
// the next acquisition.
std::vector<SimShot> SimDigitizer::LastShots() const {
    std::lock_guard lock(mutex_);
    return shots_;
}

// Position of the laser pulse counted from the nominal first sample, which lies at the configured
// delay. With the laser firing at 100 ns and a delay of 20 ns the result is 80 ns.
double SimDigitizer::ZeroRangeTimeNs() const {
    std::lock_guard lock(mutex_);
    return options_.laserFireNs - state_.delay * 1e9;
}

// The caller must hold mutex_. The calls record themselves before any check, so refused calls
// appear in the list too.
void SimDigitizer::Record(const char* name, std::string arguments) {
    calls_.Add({name, std::move(arguments)});
}

// Leaves the status untouched when nothing is queued, so callers preset it to success. The caller
// must hold mutex_.
bool SimDigitizer::TakeInjected(const char* name, int32_t& status) {
    auto it = injected_.find(name);
    // The map entry stays after its last status is taken, so an empty queue has to be tested as
    // well as a missing name.
    if (it == injected_.end() || it->second.empty()) return false;
    status = it->second.front();
    it->second.pop_front();
    return true;
}

// The handle is one constant value. Closing makes it invalid through the open flag, and the next
// InitWithOptions makes the same value valid again.
bool SimDigitizer::Valid(uint32_t instrument) const {
    return state_.open && instrument == kInstrumentHandle;
}

// Records the call; returns an injected error (the call then does nothing), an injected warning
// (kept in `warning`, the call goes on) or a handle error.
#define SIM_DIGITIZER_ENTER(instrumentArg, nameText, argumentText)                  \
    std::lock_guard lock(mutex_);                                                  \
    Record(nameText, argumentText);                                                \
    int32_t injectedStatus = kDigitizerSuccess;                                    \
    const bool injected = TakeInjected(nameText, injectedStatus);                  \
    if (injected && injectedStatus != kDigitizerWarning) return injectedStatus;   \
    if (!Valid(instrumentArg)) return kDigitizerBadInstrument;                     \
    int32_t warning = injected ? kDigitizerWarning : kDigitizerSuccess

// Needs no handle and works before the card is opened, so it does the steps of the macro by hand
// without the handle check. An injected warning still fills in the count.
int32_t SimDigitizer::CountInstruments(int32_t* count) {
    std::lock_guard lock(mutex_);
    Record("CountInstruments", "");
    int32_t status = kDigitizerSuccess;
    if (TakeInjected("CountInstruments", status) && status != kDigitizerWarning) return status;
    if (count) *count = 1;
    return status;
}

int32_t SimDigitizer::InitWithOptions(std::string_view resource, bool identificationQuery, bool reset,
                                      std::string_view options, uint32_t* instrument) {
    std::lock_guard lock(mutex_);
    Record("InitWithOptions", Format("\"%.*s\", %d, %d, \"%.*s\"", static_cast<int>(resource.size()),
                                     resource.data(), identificationQuery ? 1 : 0, reset ? 1 : 0,
                                     static_cast<int>(options.size()), options.data()));
    int32_t status = kDigitizerSuccess;
    if (TakeInjected("InitWithOptions", status) && status != kDigitizerWarning) return status;
    // Refusing here, before anything is reset, leaves a session that is already open as it was.
    if (resource != "PCI::INSTR0") return kDigitizerNoInstrument;
    // All settings of an earlier session are dropped, so the card must be configured again after
    // opening. The acquisition number is not reset, so random sequences do not start over with a
    // new session.
    state_ = SimDigitizerState{};
    state_.open = true;
    state_.options = std::string(options);
    acquisition_ = Acquisition::Idle;
    shots_.clear();
    // Origin of the shot time stamps. It is set together with the next stamp: an old stamp left in
    // place would hold the new session at the times of the previous one.
    openedAtNs_ = NowNs();
    nextTimeStampPs_ = 0;
    if (instrument) *instrument = kInstrumentHandle;
    return status;
}

int32_t SimDigitizer::CountChannels(uint32_t instrument, int32_t* count) {
    SIM_DIGITIZER_ENTER(instrument, "CountChannels", Format("%" PRIu32, instrument));
    if (count) *count = 2;
    return warning;
}

// The combination is checked and kept for State(), but it does not change how waveforms are
// rendered.
int32_t SimDigitizer::ConfigureChannelCombination(uint32_t instrument, int32_t convertersPerChannel,
                                                  int32_t usedChannels) {
    SIM_DIGITIZER_ENTER(instrument, "ConfigureChannelCombination",
                        Format("%" PRIu32 ", %d, %d", instrument, convertersPerChannel, usedChannels));
    if (convertersPerChannel < 1 || convertersPerChannel > 2 || usedChannels < 1 || usedChannels > 3) {
        return kDigitizerBadParameter;
    }
    state_.convertersPerChannel = convertersPerChannel;
    state_.usedChannels = usedChannels;
    return warning;
}

int32_t SimDigitizer::ConfigureControlIo(uint32_t instrument, int32_t connector, int32_t signal,
                                         int32_t qualifier1, double qualifier2) {
    SIM_DIGITIZER_ENTER(instrument, "ConfigureControlIo",
                        Format("%" PRIu32 ", %d, %d, %d, %g", instrument, connector, signal, qualifier1, qualifier2));
    state_.controlConnector = connector;
    state_.controlSignal = signal;
    return warning;
}

int32_t SimDigitizer::ConfigureHorizontal(uint32_t instrument, double sampleInterval, double delay) {
    SIM_DIGITIZER_ENTER(instrument, "ConfigureHorizontal",
                        Format("%" PRIu32 ", %g, %g", instrument, sampleInterval, delay));
    // Written as a negated comparison so that NaN is refused too; NaN <= 0.0 would be false and
    // let it through.
    if (!(sampleInterval > 0.0) || !std::isfinite(delay)) return kDigitizerBadParameter;
    // The converters run at 4 GS/s only; another interval is not offered by this card.
    if (std::fabs(sampleInterval - kDigitizerSampleInterval) > 1e-15) warning = kDigitizerWarning;
    // A request for another interval therefore succeeds with a warning and the card's own
    // interval, which ReadData later reports in its result.
    state_.sampleInterval = kDigitizerSampleInterval;
    state_.delay = delay;
    return warning;
}

int32_t SimDigitizer::ConfigureVertical(uint32_t instrument, int32_t channel, double fullScale, double offset,
                                        int32_t coupling, int32_t bandwidth) {
    SIM_DIGITIZER_ENTER(instrument, "ConfigureVertical",
                        Format("%" PRIu32 ", %d, %g, %g, %d, %d", instrument, channel, fullScale, offset, coupling,
                               bandwidth));
    // Channel 1 carries the measured signal, and only its range and offset reach the rendered
    // samples. The external trigger input keeps a separate set of settings.
    if (channel != 1 && channel != kExternalTriggerChannel) return kDigitizerBadParameter;
    if (!(fullScale > 0.0) || !std::isfinite(offset)) return kDigitizerBadParameter;
    const double adopted = AdoptFullScale(fullScale);
    // A request of 0.3 V adopts 0.5 V and warns, while exactly 0.5 V passes without a warning.
    // GetVertical returns the adopted range, not the requested one.
    if (std::fabs(adopted - fullScale) > 1e-9 * adopted) warning = kDigitizerWarning;
    if (channel == 1) {
        state_.fullScale = adopted;
        state_.offset = offset;
        state_.coupling = coupling;
        state_.bandwidth = bandwidth;
    } else {
        state_.externalFullScale = adopted;
        state_.externalOffset = offset;
        state_.externalCoupling = coupling;
        state_.externalBandwidth = bandwidth;
    }
    return warning;
}

// Any output pointer may be null when the caller does not want that value.
int32_t SimDigitizer::GetVertical(uint32_t instrument, int32_t channel, double* fullScale, double* offset,
                                  int32_t* coupling, int32_t* bandwidth) {
    SIM_DIGITIZER_ENTER(instrument, "GetVertical", Format("%" PRIu32 ", %d", instrument, channel));
    if (channel != 1 && channel != kExternalTriggerChannel) return kDigitizerBadParameter;
    const bool external = channel == kExternalTriggerChannel;
    if (fullScale) *fullScale = external ? state_.externalFullScale : state_.fullScale;
    if (offset) *offset = external ? state_.externalOffset : state_.offset;
    if (coupling) *coupling = external ? state_.externalCoupling : state_.coupling;
    if (bandwidth) *bandwidth = external ? state_.externalBandwidth : state_.bandwidth;
    return warning;
}

int32_t SimDigitizer::ConfigureTriggerClass(uint32_t instrument, int32_t triggerClass, uint32_t sourcePattern,
                                            uint32_t validatePattern, int32_t holdType, double holdValue1,
                                            double holdValue2) {
    SIM_DIGITIZER_ENTER(instrument, "ConfigureTriggerClass",
                        Format("%" PRIu32 ", %d, 0x%08" PRIX32 ", %" PRIu32 ", %d, %g, %g", instrument, triggerClass,
                               sourcePattern, validatePattern, holdType, holdValue1, holdValue2));
    // Only class 0 is accepted. The pattern is stored but does not decide whether triggers arrive;
    // the function given to SetTriggerSource does.
    if (triggerClass != 0) return kDigitizerBadParameter;
    state_.triggerPattern = sourcePattern;
    return warning;
}

int32_t SimDigitizer::ConfigureTriggerSource(uint32_t instrument, int32_t channel, int32_t coupling,
                                             int32_t slope, double level1, double level2) {
    SIM_DIGITIZER_ENTER(instrument, "ConfigureTriggerSource",
                        Format("%" PRIu32 ", %d, %d, %d, %g, %g", instrument, channel, coupling, slope, level1, level2));
    if (channel != 1 && channel != kExternalTriggerChannel) return kDigitizerBadParameter;
    // Channel and level are kept as settings only, and the level is not compared with any signal.
    // The other arguments appear just in the call record.
    state_.triggerChannel = channel;
    state_.triggerLevel = level1;
    return warning;
}

int32_t SimDigitizer::GetTriggerSource(uint32_t instrument, int32_t channel, int32_t* coupling, int32_t* slope,
                                       double* level1, double* level2) {
    SIM_DIGITIZER_ENTER(instrument, "GetTriggerSource", Format("%" PRIu32 ", %d", instrument, channel));
    if (coupling) *coupling = 0;
    if (slope) *slope = 0;
    if (level1) *level1 = state_.triggerLevel;
    if (level2) *level2 = 0.0;
    return warning;
}

int32_t SimDigitizer::ConfigureMemory(uint32_t instrument, int32_t samplesPerSegment, int32_t segments) {
    SIM_DIGITIZER_ENTER(instrument, "ConfigureMemory",
                        Format("%" PRIu32 ", %d, %d", instrument, samplesPerSegment, segments));
    if (samplesPerSegment < 1 || samplesPerSegment > kMaxSamplesPerSegment || segments < 1) {
        return kDigitizerBadParameter;
    }
    // What does not fit the acquisition memory is cut down, and the card says so with a warning.
    int32_t adoptedSegments = std::min(segments, options_.maxSegments);
    // Each segment takes up its samples plus the pad. With memory for 1000000 samples, segments of
    // 900 and a pad of 100, a request for 1500 segments becomes 1000. The 64-bit type keeps the
    // product below from overflowing.
    const int64_t perSegment = static_cast<int64_t>(samplesPerSegment) + options_.segmentPad;
    if (perSegment * adoptedSegments > options_.memorySamples) {
        // At least one segment remains, even when a single one is larger than the memory.
        adoptedSegments = static_cast<int32_t>(std::max<int64_t>(1, options_.memorySamples / perSegment));
    }
    // Only the segment count is ever reduced. A caller that gets the warning has to read the
    // adopted count with GetMemory before sizing its buffers.
    if (adoptedSegments != segments) warning = kDigitizerWarning;
    state_.samplesPerSegment = samplesPerSegment;
    state_.segments = adoptedSegments;
    return warning;
}

int32_t SimDigitizer::GetMemory(uint32_t instrument, int32_t* samplesPerSegment, int32_t* segments) {
    SIM_DIGITIZER_ENTER(instrument, "GetMemory", Format("%" PRIu32, instrument));
    if (samplesPerSegment) *samplesPerSegment = state_.samplesPerSegment;
    if (segments) *segments = state_.segments;
    return warning;
}

int32_t SimDigitizer::GetMemoryEx(uint32_t instrument, uint64_t* samplesPerSegment, int32_t* segments,
                                  int32_t* banks, int32_t* flags) {
    SIM_DIGITIZER_ENTER(instrument, "GetMemoryEx", Format("%" PRIu32, instrument));
    if (samplesPerSegment) *samplesPerSegment = static_cast<uint64_t>(state_.samplesPerSegment);
    if (segments) *segments = state_.segments;
    if (banks) *banks = 1;
    if (flags) *flags = 0;
    return warning;
}

int32_t SimDigitizer::GetInstrumentInfo(uint32_t instrument, std::string_view name, int32_t* value) {
    SIM_DIGITIZER_ENTER(instrument, "GetInstrumentInfo",
                        Format("%" PRIu32 ", \"%.*s\"", instrument, static_cast<int>(name.size()), name.data()));
    // The result is written to the caller only after the name is recognised, so an unknown name
    // leaves the caller's value unchanged.
    int32_t result = 0;
    if (name == "TbSegmentPad") {
        result = options_.segmentPad;
    } else if (name == "Temperature 0") {
        result = options_.temperature;
    } else {
        return kDigitizerUnknownAttribute;
    }
    if (value) *value = result;
    return warning;
}

int32_t SimDigitizer::GetAttributeLong(uint32_t instrument, int32_t channel, std::string_view name,
                                       int32_t* value) {
    SIM_DIGITIZER_ENTER(instrument, "GetAttributeLong",
                        Format("%" PRIu32 ", %d, \"%.*s\"", instrument, channel, static_cast<int>(name.size()),
                               name.data()));
    if (name != "temperatureCos") return kDigitizerUnknownAttribute;
    if (value) *value = options_.temperatureCos;
    return warning;
}

// Only counts the calibration; the settings and a running acquisition stay as they are.
int32_t SimDigitizer::Calibrate(uint32_t instrument, int32_t type, int32_t modifier, int32_t flags) {
    SIM_DIGITIZER_ENTER(instrument, "Calibrate", Format("%" PRIu32 ", %d, %d, %d", instrument, type, modifier, flags));
    ++state_.calibrations;
    return warning;
}

// Common part of both acquire calls. The name selects the record entry and the queue of injected
// statuses. It takes the lock itself, so it must be called without holding it.
int32_t SimDigitizer::Arm(uint32_t instrument, const char* name, std::string arguments) {
    SIM_DIGITIZER_ENTER(instrument, name, std::move(arguments));
    if (state_.samplesPerSegment < 1 || state_.segments < 1) return kDigitizerBadParameter;
    acquisition_ = Acquisition::Armed;
    // The shots of the previous acquisition are gone from here on, and ReadData refuses until the
    // new one completes. Data must be read before arming again.
    shots_.clear();
    // This number seeds the random sequences and keeps rising over the life of the object, while
    // the counter in the state starts again with each session.
    ++acquisitionNumber_;
    ++state_.acquisitions;
    return warning;
}

int32_t SimDigitizer::Acquire(uint32_t instrument) {
    return Arm(instrument, "Acquire", Format("%" PRIu32, instrument));
}

int32_t SimDigitizer::AcquireEx(uint32_t instrument, int32_t mode, int32_t flags, int32_t parameters,
                                int32_t reserved) {
    return Arm(instrument, "AcquireEx",
               Format("%" PRIu32 ", %d, %d, %d, %d", instrument, mode, flags, parameters, reserved));
}

// A completed acquisition keeps its shots and can still be read after a stop. A thread waiting for
// an armed one notices the abort at its next look and returns with the not-running status.
int32_t SimDigitizer::StopAcquisition(uint32_t instrument) {
    SIM_DIGITIZER_ENTER(instrument, "StopAcquisition", Format("%" PRIu32, instrument));
    // Stopping before the triggers came aborts: nothing acquired, the mirrors not clocked.
    if (acquisition_ == Acquisition::Armed) {
        shots_.clear();
        acquisition_ = Acquisition::Idle;
    }
    return warning;
}

// The armed acquisition receives all its triggers: one shot per segment, each clocking the
// scanner one edge on and leaving along the mirrors' angles of that edge.
void SimDigitizer::CompleteShots() {
    // The caller must hold mutex_ and have found the acquisition armed, because every pass moves
    // the scanner and uses up time stamps.
    const int32_t count = state_.segments;
    shots_.assign(static_cast<size_t>(count), SimShot{});
    // Jitter takes the odd number and the noise in ReadData the even one, so the two do not share
    // a seed: acquisition 3 uses 7 here and 6 there.
    SimRandom jitter(SimRandom::Mix(options_.seed, acquisitionNumber_ * 2 + 1));
    // Whole picoseconds add up without rounding drift; a period of 100 µs is 100000000 ps.
    const uint64_t periodPs = static_cast<uint64_t>(std::llround(options_.shotPeriodSeconds * 1e12));
    // Without the lower limit, a clock that stepped back would turn into a huge unsigned time
    // stamp.
    const int64_t elapsedNs = std::max<int64_t>(0, NowNs() - openedAtNs_);
    // Simulated shots can run ahead of the clock. After 100 shots of 100 µs the next stamp is 10
    // ms; if only 2 ms have passed, the new acquisition still starts at 10 ms, so stamps never go
    // backwards.
    uint64_t stamp = std::max<uint64_t>(nextTimeStampPs_, static_cast<uint64_t>(elapsedNs) * 1000u);
    for (int32_t k = 0; k < count; ++k) {
        SimShot& shot = shots_[static_cast<size_t>(k)];
        // Called exactly once per shot, since each call moves the scanner on. Later users take the
        // angles stored in the shot.
        shot.angles = steering_ ? steering_->ClockEdge() : fixedPointing_;
        if (world_) {
            const RayHit hit = world_->Cast(shot.angles.azimuthDeg, shot.angles.elevationDeg);
            shot.hit = hit.hit;
            shot.range = hit.range;
            shot.returnVolts = options_.returnVoltsAtOneMetre * options_.receiverGain * world_->ReturnFactor(hit);
        }
        // The same value shifts the sample times in RenderSegment and goes out in the segment
        // descriptor, so a reader can correct for it.
        shot.horizontalPosition = options_.triggerJitter ? -jitter.Uniform() * kDigitizerSampleInterval : 0.0;
        shot.timeStampPs = stamp;
        stamp += periodPs;
    }
    // One period after the last shot, so a following acquisition cannot repeat its stamp.
    nextTimeStampPs_ = stamp;
    acquisition_ = Acquisition::Done;
}

int32_t SimDigitizer::WaitForEndOfAcquisition(uint32_t instrument, int32_t timeoutMs) {
    bool triggered = false;
    double shotsMs = 0.0;
    int32_t status = kDigitizerSuccess;
    {
        // The macro declares its lock inside this block, so the mutex is released at the closing
        // brace. That is why the results needed later are declared outside.
        SIM_DIGITIZER_ENTER(instrument, "WaitForEndOfAcquisition", Format("%" PRIu32 ", %d", instrument, timeoutMs));
        if (acquisition_ != Acquisition::Armed) return kDigitizerNotRunning;
        triggered = !triggerPresent_ || triggerPresent_();
        if (triggered) {
            CompleteShots();
            // Time the shots would take in reality: 200 segments at 100 µs give 20 ms.
            shotsMs = options_.realTime ? state_.segments * options_.shotPeriodSeconds * 1000.0 : 0.0;
        }
        status = warning;
    }
    // The waits happen outside the lock, so temperature reads of other threads go on meanwhile.
    const uint32_t timeout = static_cast<uint32_t>(std::max(0, timeoutMs));
    // A negative time-out counts as zero: the trigger is then checked once, above, without any
    // waiting.
    uint32_t timeoutLeft = timeout;
    if (!triggered) {
        // No trigger yet: the card waits, and triggers that start within its time-out (a laser
        // that comes on during the wait) complete the acquisition as on the real card. Without
        // any it says so at the time-out; the acquisition stays armed.
        uint32_t waited = 0;
        while (waited < timeout) {
            // The last slice is shortened so that the wait does not exceed the time-out; 25 ms is
            // waited as 10, 10 and 5.
            const uint32_t slice = std::min<uint32_t>(kTriggerLookMs, timeout - waited);
            platform::Sleep(slice);
            waited += slice;
            std::lock_guard lock(mutex_);
            // Another thread may have stopped, closed or completed the acquisition while the lock
            // was free, so the state is checked again before the shots are made.
            if (acquisition_ != Acquisition::Armed) return kDigitizerNotRunning;
            if (!triggerPresent_ || triggerPresent_()) {
                CompleteShots();
                triggered = true;
                shotsMs = options_.realTime ? state_.segments * options_.shotPeriodSeconds * 1000.0 : 0.0;
                break;
            }
        }
        if (!triggered) return kDigitizerTimeout;
        // Waiting for the trigger and waiting for the shots share one time-out. If triggers come
        // after 30 of 100 ms, 70 ms are left for the shots.
        timeoutLeft = timeout - waited;
    }
    // The shots are already complete here, and the sleep only imitates their duration. Part
    // milliseconds are rounded up, so 20.1 ms becomes 21.
    if (shotsMs > 0.0) {
        platform::Sleep(std::min(timeoutLeft, static_cast<uint32_t>(std::ceil(shotsMs))));
    }
    return status;
}

int32_t SimDigitizer::ReportAcquiredSegments(uint32_t instrument, int32_t* segments) {
    SIM_DIGITIZER_ENTER(instrument, "ReportAcquiredSegments", Format("%" PRIu32, instrument));
    // All shots arrive in one step, so the count is either 0 or the full number and never a part.
    if (segments) *segments = acquisition_ == Acquisition::Done ? static_cast<int32_t>(shots_.size()) : 0;
    return warning;
}

void SimDigitizer::RenderSegment(const SimShot& shot, uint64_t segmentSeed, const ReadParameters& parameters,
                                 int16_t* out) const {
    SimRandom noise(segmentSeed);
    const double n = world_ ? world_->WaterIndex() : 1.0;
    const double delayNs = state_.delay * 1e9;
    // Time of sample 0 on the same scale as the laser pulse. A delay of 20 ns and a position of
    // -0.1 ns put it at 19.9 ns.
    const double firstNs = delayNs + shot.horizontalPosition * 1e9;
    const double outgoingPeakNs = options_.laserFireNs;
    // The light travels the range twice and is slower by the refractive index. At 10 m with an
    // index of 1.33 the echo peaks 2 * 1.33 * 10 / 3e8 s, about 89 ns, after the outgoing pulse.
    const double returnPeakNs = options_.laserFireNs + 2.0 * n * shot.range / physics::kSpeedOfLight * 1e9;
    const double codesPerVolt = kCardCodesPerFullScale / state_.fullScale;
    const auto& pulse = PulseTable();
    const std::vector<double>& pool = NoisePool();
    // One draw supplies both parts of the walk: the low bits give the start and bits 32 and up the
    // stride.
    const uint64_t walk = noise.Next();
    size_t at = static_cast<size_t>(walk) & (kNoisePoolSize - 1);
    // An odd stride shares no factor with the power-of-two pool size, so the walk visits all 65536
    // values before it returns to its start. An even one would stay within a part of the pool.
    const size_t stride = (static_cast<size_t>(walk >> 32) & (kNoisePoolSize - 1)) | 1u;
    for (int32_t i = 0; i < parameters.samplesPerSegment; ++i) {
        const double t = firstNs + (parameters.firstSample + i) * kRawSamplePeriodNs;
        double volts = options_.outgoingVolts * TabulatedPulse(pulse, t - outgoingPeakNs);
        // The echo is added to the outgoing pulse, so at very short range the two merge into one
        // shape.
        if (shot.hit) volts += shot.returnVolts * TabulatedPulse(pulse, t - returnPeakNs);
        volts += options_.noiseVolts * pool[at];
        at = (at + stride) & (kNoisePoolSize - 1);
        const double code = std::nearbyint((volts + state_.offset) * codesPerVolt);
        // Values are limited before the cast because converting an out-of-range double to int16_t
        // is undefined. On the 0.5 V range without offset, 0.3 V would be code 39322 and is held
        // at 32767.
        out[i] = static_cast<int16_t>(std::clamp(code, -32768.0, 32767.0));  // converter limits
    }
}

int32_t SimDigitizer::ReadData(uint32_t instrument, int32_t channel, const ReadParameters& parameters,
                               std::span<int16_t> samples, ReadResult* result,
                               std::span<SegmentDescriptor> descriptors) {
    SIM_DIGITIZER_ENTER(instrument, "ReadData",
                        Format("%" PRIu32 ", %d, {%d, %d, %d, %d, %d, %d, %d, %d, %d, %d}", instrument, channel,
                               parameters.dataType, parameters.readMode, parameters.firstSegment,
                               parameters.segmentCount, parameters.firstSample, parameters.samplesPerSegment,
                               parameters.segmentOffset, parameters.dataArraySize, parameters.descriptorArraySize,
                               parameters.flags));
    if (channel != 1 || parameters.dataType != 1 || parameters.readMode != 1) return kDigitizerBadParameter;
    if (acquisition_ != Acquisition::Done) return kDigitizerNotRunning;
    const int64_t first = parameters.firstSegment;
    const int64_t count = parameters.segmentCount;
    // The sum is formed in 64 bits, so large segment numbers cannot wrap round and pass the test.
    if (first < 0 || count < 1 || first + count > static_cast<int64_t>(shots_.size())) return kDigitizerBadParameter;
    // The segment offset is the distance between segment starts in the buffer. It must cover the
    // samples read, or one segment would overwrite the next.
    if (parameters.firstSample < 0 || parameters.samplesPerSegment < 1 ||
        static_cast<int64_t>(parameters.firstSample) + parameters.samplesPerSegment > state_.samplesPerSegment ||
        parameters.segmentOffset < parameters.samplesPerSegment) {
        return kDigitizerBadParameter;
    }
    // Full offsets are required, even after the last segment. Three segments of 1000 samples at an
    // offset of 1024 need 3072 elements or 6144 bytes: the caller's size field counts bytes, the
    // span counts elements. The 24 samples between segments are not written.
    const int64_t needed = count * parameters.segmentOffset;
    if (needed * static_cast<int64_t>(sizeof(int16_t)) > parameters.dataArraySize ||
        needed > static_cast<int64_t>(samples.size())) {
        return kDigitizerBufferTooSmall;
    }
    if (count * static_cast<int64_t>(sizeof(SegmentDescriptor)) > parameters.descriptorArraySize ||
        count > static_cast<int64_t>(descriptors.size())) {
        return kDigitizerBufferTooSmall;
    }
    // All checks are done before this loop, so a refused read leaves the caller's buffers
    // untouched. Rendering runs with mutex_ held.
    for (int64_t k = 0; k < count; ++k) {
        const size_t index = static_cast<size_t>(first + k);
        const SimShot& shot = shots_[index];
        // The seed depends on the segment's number in the acquisition and not on its place in this
        // read. Segment 5 gets the same noise whether it is read alone or with others.
        const uint64_t seed = SimRandom::Mix(SimRandom::Mix(options_.seed, acquisitionNumber_ * 2), index);
        RenderSegment(shot, seed, parameters, samples.data() + k * parameters.segmentOffset);
        SegmentDescriptor descriptor{};
        descriptor.horizontalPosition = shot.horizontalPosition;
        // The 64-bit stamp is split into two halves: 5000000000 ps becomes high 1 and low
        // 705032704.
        descriptor.timeStampLow = static_cast<uint32_t>(shot.timeStampPs & 0xFFFFFFFFu);
        descriptor.timeStampHigh = static_cast<uint32_t>(shot.timeStampPs >> 32);
        descriptors[static_cast<size_t>(k)] = descriptor;
    }
    if (result) {
        result->samplesPerSegment = parameters.samplesPerSegment;
        result->segments = static_cast<int32_t>(count);
        result->sampleInterval = state_.sampleInterval;
        // Volts are code * gain + offset, the inverse of the conversion in RenderSegment, which
        // explains the changed sign below. With 0.5 V full scale and an offset of -0.2 V, 0.1 V
        // becomes code -13107, and the reader gets -0.1 + 0.2 = 0.1 V back.
        result->verticalGain = state_.fullScale / kCardCodesPerFullScale;
        result->verticalOffset = -state_.offset;
    }
    return warning;
}

// Does not check the handle, so it can also explain why opening failed. It is recorded like the
// other calls but takes no injected status.
std::string SimDigitizer::ErrorMessage(uint32_t instrument, int32_t status) {
    std::lock_guard lock(mutex_);
    Record("ErrorMessage", Format("%" PRIu32 ", 0x%08" PRIX32, instrument, static_cast<uint32_t>(status)));
    switch (status) {
        case kDigitizerSuccess: return "No error";
        case kDigitizerWarning: return "Warning: the instrument adapted a parameter to a value it supports";
        case kDigitizerTimeout: return "Timeout: the acquisition did not receive all its triggers";
        case kDigitizerNotRunning: return "No acquisition is running";
        case kDigitizerBadInstrument: return "Invalid instrument handle";
        case kDigitizerBadParameter: return "Parameter out of range";
        case kDigitizerBufferTooSmall: return "Read buffer too small for the requested segments";
        case kDigitizerNoInstrument: return "No instrument found at this resource";
        case kDigitizerUnknownAttribute: return "Unknown attribute or information name";
        // Covers statuses that tests inject and the card itself does not produce.
        default: return Format("Simulated failure, status 0x%08" PRIX32, static_cast<uint32_t>(status));
    }
}

int32_t SimDigitizer::Close(uint32_t instrument) {
    SIM_DIGITIZER_ENTER(instrument, "Close", Format("%" PRIu32, instrument));
    // The remaining settings stay visible through State() until the next opening. A second Close
    // finds the handle invalid and returns an error.
    state_.open = false;
    acquisition_ = Acquisition::Idle;
    shots_.clear();
    return warning;
}

#undef SIM_DIGITIZER_ENTER

}  // namespace devices

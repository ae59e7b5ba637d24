// The simulated DAQ's physical side: the power board's signals, the mirrors and the shot clock's edge.
#include "devices/SimDaq.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "devices/SimDaqHelpers.h"
#include "platform/Clock.h"

namespace devices {

using namespace simdaq_internal;

namespace {

// Level of a pulse train at time t after the start of a read.
double TrainVolts(const PulseTrain& train, double t, double firstRise) {
    // Without a positive period there is no pulse, and the division below would have no meaning;
    // the signal then stays low. NaN takes this way too.
    if (!(train.periodSeconds > 0.0)) return train.lowVolts;
    // A nanosecond's grace keeps an edge that falls exactly on a sample on that sample.
    const double x = (t - firstRise) / train.periodSeconds + 1e-9;
    // floor() rather than a cast keeps the phase in 0 to 1 before the first rise as well. With
    // period 2 ms, first rise 0.5 ms and duty 0.25, t = 0 gives x = -0.25 and phase 0.75, which is
    // low; t = 0.5 ms gives phase 0, which is high.
    const double phase = x - std::floor(x);
    return phase < train.duty ? train.highVolts : train.lowVolts;
}

}  // namespace

// ---- the physical side ------------------------------------------------------------------------

PulseTrain SimDaq::DefaultSignal(int analogInput) const {
    // Turns the configured temperature or humidity into the waveform its sensor would give, for
    // inputs that have no signal of their own set.
    PulseTrain train;
    if (analogInput == kBoardTemperatureInput) {
        // The sensor's output period: 640 us per kelvin, zero at -273.25 C.
        train.periodSeconds = std::max(options_.boardTemperature + 273.25, 1.0) * 640e-6;
        // Here the period carries the value and the duty is fixed: 26.75 C is 300 K, so the period
        // is 0.192 s. The lower bound of 1 K keeps the period positive.
        train.duty = 0.5;
    } else if (analogInput == kBoardTemperature2Input) {
        train.periodSeconds = kDutyPeriodSeconds;
        // Here the duty carries the value: 41.01 C gives 87.86 / 175.72 = 0.5, which is 1 ms high
        // in each 2 ms period. Values beyond the sensor's span are held at 0 or 1.
        train.duty = std::clamp((options_.boardTemperature2 + 46.85) / 175.72, 0.0, 1.0);
        train.highVolts = 3.3;
    } else {  // humidity
        train.periodSeconds = kDutyPeriodSeconds;
        // The same scheme for humidity: 44 gives 50 / 125 = 0.4, which is 0.8 ms high per period.
        train.duty = std::clamp((options_.boardHumidity + 6.0) / 125.0, 0.0, 1.0);
        train.highVolts = 3.3;
    }
    return train;
}

bool SimDaq::ScannerPowered() const {
    if (!options_.mirrorsNeedEnable) return true;
    auto it = lines_.find(daqline::kEnableScanner);
    // A line that has not been set yet counts as off.
    return it != lines_.end() && it->second == 1;
}

SimDaq::Mirror* SimDaq::MirrorOf(int analogOutput) {
    if (analogOutput == kAzimuthOutput) return &azimuth_;
    if (analogOutput == kElevationOutput) return &elevation_;
    return nullptr;
}

void SimDaq::SetDrive(int analogOutput, double volts) {
    // Guards the two-element use of outputs_. Only voltages are stored here; the angles follow
    // when SettleMirrors or StepMirrors runs afterwards.
    if (analogOutput == 0 || analogOutput == 1) outputs_[analogOutput] = volts;
    if (Mirror* mirror = MirrorOf(analogOutput)) mirror->driveVolts = volts;
}

// Moves both mirrors to their targets at once, without lag. Without power they go to 0, but
// driveVolts is kept, so they return to the driven angle when power comes back.
void SimDaq::SettleMirrors() {
    const bool powered = ScannerPowered();
    for (Mirror* mirror : {&azimuth_, &elevation_}) {
        mirror->angle = powered ? mirror->driveVolts * mirror->scales.output : 0.0;
    }
}

void SimDaq::StepMirrors(double dt) {
    const bool powered = ScannerPowered();
    const double tau = options_.mirrorTimeConstantSeconds;
    // Share of the remaining way covered in dt for a first-order lag: dt equal to tau gives 1 -
    // exp(-1), about 0.63. A time constant of zero or less makes the mirror reach its target in
    // one step.
    const double follow = tau > 0.0 ? 1.0 - std::exp(-dt / tau) : 1.0;
    for (Mirror* mirror : {&azimuth_, &elevation_}) {
        const double target = powered ? mirror->driveVolts * mirror->scales.output : 0.0;
        mirror->angle += (target - mirror->angle) * follow;
    }
}

double SimDaq::FeedbackVolts(const Mirror& mirror, double offset) {
    // The feedback scale differs by direction, so the sign of the angle selects it; an angle of
    // exactly 0 uses the positive one.
    const double scale = mirror.angle < 0.0 ? mirror.scales.inputNegative : mirror.scales.inputPositive;
    return mirror.angle / scale + offset + mirror.noise * random_.Gaussian();
}

double SimDaq::InputVolts(int analogInput, double t, double phaseRise, double offsetAz, double offsetEl) {
    // Feedback is answered first, so a signal set in inputs_ has no effect on these two inputs;
    // they follow the mirrors.
    if (analogInput == kAzimuthFeedback) return FeedbackVolts(azimuth_, offsetAz);
    if (analogInput == kElevationFeedback) return FeedbackVolts(elevation_, offsetEl);
    auto it = inputs_.find(analogInput);
    // Drawn before the branches, so each non-feedback sample takes one Gaussian value whichever
    // kind of signal it has.
    const double noise = kSignalNoiseVolts * random_.Gaussian();
    if (it != inputs_.end() && it->second.constant) return it->second.volts + noise;
    switch (analogInput) {
        case kBoardTemperatureInput:
        case kBoardTemperature2Input:
        case kBoardHumidityInput: {
            // A set pulse train matters for these three inputs only; on the other inputs a
            // non-constant entry is passed over and the built-in level is used.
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
        // Number of samples that may go out: a finite task with 5 values and a count of 3 drives
        // indices 0, 1 and 2. Later edges skip it, and the output holds its last voltage.
        const size_t limit = task.continuous ? size : std::min<size_t>(size, task.finiteSamples);
        if (task.outputIndex >= limit) continue;
        for (size_t c = 0; c < task.channels.size(); ++c) {
            const int number = task.channels[c].number;
            SetDrive(number, task.outputBuffer[c][task.outputIndex]);
            // Keeps a record of the samples clocked out per output, apart from the static values
            // that also pass through SetDrive.
            if (number == 0 || number == 1) clocked_[number].Add(task.outputBuffer[c][task.outputIndex]);
        }
        ++task.outputIndex;
    }
    // Runs on each edge, even if no output had a new sample, so the mirrors keep approaching their
    // last target.
    StepMirrors(options_.clockPeriodSeconds);
    for (auto& [handle, task] : tasks_) {
        if (task.kind != Kind::AnalogIn || !task.started || !task.external) continue;
        // acquiredTotal counts from the start of the task and isn't lowered by reads, so reading
        // samples out doesn't let a finite acquisition go on.
        if (!task.continuous && task.acquiredTotal >= task.finiteSamples) continue;
        task.acquired.resize(task.channels.size());
        // When the unread limit is reached, new samples are dropped and the older ones kept. The
        // first channel speaks for all, since an edge adds one sample to each.
        if (task.continuous && !task.acquired.empty() && task.acquired.front().size() >= kMaxUnreadSamples) continue;
        for (size_t c = 0; c < task.channels.size(); ++c) {
            // The zeros leave out the queued feedback offsets, which are used by reads on the
            // onboard clock.
            task.acquired[c].push_back(InputVolts(task.channels[c].number, 0.0, 0.0, 0.0, 0.0));
        }
        ++task.acquiredTotal;
    }
    ++clockEdges_;
    return {azimuth_.angle, elevation_.angle};
}

MirrorAngles SimDaq::CurrentAngles() const {
    // Both angles are read under one lock, so they belong to the same clock edge.
    std::lock_guard lock(mutex_);
    return {azimuth_.angle, elevation_.angle};
}

void SimDaq::SetLine(const std::string& task, const std::string& line, uint8_t level) {
    lines_[line] = level;
    // The sequence number keeps the order clear for changes that carry the same time. mutex_ must
    // already be held, as it is in WriteDigitalLines.
    history_.Add({platform::Now(), ++sequence_, task, line, level});
    // Must come after the level is stored, because SettleMirrors reads it back through
    // ScannerPowered. Switching the line therefore moves the mirrors at once.
    if (line == daqline::kEnableScanner) SettleMirrors();
}

}  // namespace devices

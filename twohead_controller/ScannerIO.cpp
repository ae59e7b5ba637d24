/*
 * Drives a scanning mirror through DAQ tasks, turns its feedback voltages into angles, and
 * measures temperature, humidity and two supply rails on a background thread between scans. Init
 * must come first, since it creates the tasks; each scan then goes through Prepare, Arm and
 * repeated ReadLine calls. Prepare parks the mirror and computes the sweep, Arm loads that sweep
 * forward and backward into the output task, and ReadLine fetches and converts one line of
 * feedback. A stop is only a flag: the next or current ReadLine sees it and disarms the tasks on
 * the reading thread. The armed and measuring flags, changed under one wait lock when work begins,
 * keep scans and measurements apart.
 */
#include "twohead_controller/ScannerIO.h"

#include "platform/Clock.h"
#include "twohead_controller/HeadStatus.h"
#include "utils/MessageSink.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace {

namespace daq = devices::daq;

// The mirror's geometry uses these values of pi and its conversions, and no others.
constexpr double kPi = 3.14159265359;
constexpr double kDegToRad = 0.017453292519944444;
constexpr double kRadToDeg = 57.29577951307855;

constexpr const char* kAzOutChannel = "DAQ1/ao1";
constexpr const char* kAzInChannel = "DAQ1/ai4";
constexpr const char* kShotClock = "/DAQ1/PFI7";
constexpr const char* kOnboardClock = "OnboardClock";
// The shot clock runs at the laser's rate; this is only the highest rate the tasks accept.
constexpr double kShotClockMaxRate = 40000.0;
constexpr double kLowpassCutoffHz = 40000.0;
constexpr std::size_t kMaxErrorText = 4096;

// The two thresholds separate high from low in the pulse signals; the reading itself is in the
// share of time spent high, not in the voltage.
constexpr double kTemperatureThreshold = 1.5;  // volts
constexpr double kHumidityThreshold = 1.22;    // volts
constexpr float kUnknownReading = 10.0f;       // a pulse signal without a period
constexpr double kMeasurePeriodSec = 60.0;

// The limit of 9 V stays inside the 10 V range the channels are created with. A NaN passes through
// unchanged, which is why Park tests its start for a finite value before clamping.
double Clamp9(double volts)
{
    return std::clamp(volts, -ScannerIO::kMaxDriveVolts, ScannerIO::kMaxDriveVolts);
}

}  // namespace

ScannerIO::ScannerIO(devices::DaqDriver& daq, MessageSink* logger, HeadStatus& status)
    : daq_(daq), logger_(logger), status_(status)
{
}

// The flags change under waitLock_ so that a waiter cannot test them, miss the change and then
// sleep through the notification. The join must come before any member is destroyed, because the
// thread uses the tasks, buffers and locks; a measurement under way is finished first.
ScannerIO::~ScannerIO()
{
    {
        std::lock_guard lock(waitLock_);
        run_.store(false);
        stopping_.store(true);
    }
    waitWake_.notify_all();
    thread_.RequestStop();
    thread_.Join();
}

// ---------------------------------------------------------------------------------------------
// The waveform and the conversions

int ScannerIO::AccelerationSamples(uint32_t linesOfSight, std::size_t count)
{
    // The last 100 samples are a hold and take no part in the acceleration. For 1000 samples and
    // 150 lines of sight or more, d is 900 and the share 35, so 0.65 * 900 / 2 = 292.5 gives 292
    // samples. For 103 samples and 103 lines, 0.9 * 3 / 2 = 1.35 gives 1; with 102 of each it
    // would be 0, hence the lower limit on lines of sight.
    const double d = static_cast<double>(count) - 100.0;
    const double share = linesOfSight >= 150 ? 35.0 : linesOfSight >= 100 ? 10.0 : 0.0;
    const double off = std::trunc((1.0 - share / 100.0) * d * 0.5);
    return off > 0.0 ? static_cast<int>(off) : 0;
}

// Computes in double and copies only on success, so `out` keeps its contents when the ramp is
// refused.
bool ScannerIO::BuildRamp(double start, double end, uint32_t linesOfSight, std::span<float> out)
{
    std::vector<double> q(out.size());
    if (!BuildRamp(start, end, linesOfSight, std::span<double>(q)))
        return false;
    std::copy(q.begin(), q.end(), out.begin());
    return true;
}

bool ScannerIO::BuildRamp(double start, double end, uint32_t linesOfSight, std::span<double> q)
{
    const std::size_t m = q.size();
    if (m <= 100)
        return false;
    // The moving part has d samples: off of acceleration, a straight stretch, and the mirrored
    // deceleration. With m = 1000 and off = 292, d is 900 and the term d - 2 * off below is 316.
    const int d = static_cast<int>(m) - 100;  // the last 100 samples hold the end
    const int off = AccelerationSamples(linesOfSight, m);
    if (off < 1 || d - 2 * off < 0)
        return false;
    // h divides a quarter turn into off steps, so the cosine curve reaches its greatest slope just
    // where the straight part takes over. b is the height of one curved end, and c = b * sin(h)
    // continues the curve at that slope without a jump in speed. The divisor adds up the two
    // curved ends (2 b) and the straight steps, which scales the whole move to end - start.
    const double h = kPi / (2.0 * off);
    const double b = (end - start) / (std::sin(h) * (d - 2 * off) + 2.0);
    const double c = b * std::sin(h);
    for (int i = 0; i < off; ++i)
        q[i] = start + b * (1.0 - std::cos(i * h));
    for (int i = off; i <= d - off; ++i)
        q[i] = q[i - 1] + c;
    // The deceleration mirrors the acceleration.
    const double top = q[d - off];
    // Each sample here lies as far below the top of the curve as its partner in the acceleration
    // lies above the start. The last j, off - 2, fills q[d - 1], the value the hold then repeats;
    // with off = 1 the loop does nothing and the straight part already ends there.
    for (int j = 0; j <= off - 2; ++j)
        q[d - off + 1 + j] = start + b + top - q[off - 1 - j];
    for (std::size_t i = static_cast<std::size_t>(d); i < m; ++i)
        q[i] = q[d - 1];
    // Clamping comes last, so a sample out of range is flattened without disturbing the samples
    // computed from it.
    for (std::size_t i = 0; i < m; ++i)
        q[i] = Clamp9(q[i]);
    return true;
}

double ScannerIO::DriveVolts(double waterDegrees, double index, double k)
{
    // Snell's law from water to air. For 30 degrees in water and an index of 1.33 the sine is
    // 0.665, so the beam is at about 41.7 degrees in air; with k = 5 that is about 8.3 V. Where
    // the product exceeds 1 no beam leaves the water, and the clamp gives 90 degrees instead of a
    // NaN.
    const double inAir = kRadToDeg * std::asin(std::clamp(index * std::sin(waterDegrees * kDegToRad), -1.0, 1.0));
    return Clamp9(inAir / k);
}

double ScannerIO::FeedbackAngle(double v, const HeadParameters& params)
{
    // Five coefficients are copied from the polynomial for the sign of the voltage. The whole sum
    // is multiplied by v, so there is no constant term and both polynomials meet at 0 degrees for
    // 0 V.
    double p[5];
    std::memcpy(p, v < 0.0 ? params.scannerNegPolynom : params.scannerPosPolynom, sizeof p);
    return v * (p[0] + p[1] * v + p[2] * v * v + p[3] * v * v * v + p[4] * v * v * v * v);
}

void ScannerIO::ApplyShift(std::span<float> a, double c)
{
    // Each band reaches `reach` samples ahead and blends the two samples there.
    int reach = 0;
    double weight = 0.0;
    // The bands split the shift into whole samples and a blend. A shift of 1.5 gives reach 2 and
    // weight 0.5, so each angle becomes the mean of those one and two samples ahead. At exactly 1
    // the weight is 0 and the sample one ahead is taken as it is; at 3 the weight is 1 and the
    // sample three ahead is taken.
    if (c > 0.0 && c < 1.0) {
        reach = 1;
        weight = c;
    } else if (c >= 1.0 && c < 2.0) {
        reach = 2;
        weight = c - 1.0;
    } else if (c >= 2.0 && c <= 3.0) {
        reach = 3;
        weight = c - 2.0;
    } else if (c > 3.0 && c <= 4.0) {
        reach = 4;
        weight = c - 3.0;
    } else {
        // Zero, negative, NaN and anything above 4 leave the angles unshifted.
        return;
    }
    const std::size_t n = a.size();
    if (n <= static_cast<std::size_t>(reach))
        return;
    // Working forwards in place is sound because each step reads only samples ahead of the one it
    // writes. The last `reach` angles have nothing far enough ahead and keep their own values.
    for (std::size_t j = 0; j + reach < n; ++j) {
        const double later = a[j + reach];
        const double earlier = a[j + reach - 1];
        a[j] = static_cast<float>(weight * later + (1.0 - weight) * earlier);
    }
}

double ScannerIO::PulseDuty(std::span<const double> s, double threshold)
{
    const std::size_t size = s.size();
    // A pulse already high at the first sample has an unknown beginning, so it is skipped and
    // counting starts at the next rising edge. If samples 10 to 14 are high, 15 to 29 low and 30
    // high again, r1 is 10, f is 15 and r2 is 30, which gives a duty of 5 / 20 = 0.25.
    std::size_t i = 0;
    while (i < size && s[i] >= threshold)
        ++i;
    while (i < size && s[i] < threshold)
        ++i;
    const std::size_t r1 = i < size ? i : 0;
    while (i < size && s[i] >= threshold)
        ++i;
    const std::size_t f = i;
    while (i < size && s[i] < threshold)
        ++i;
    const std::size_t r2 = i;
    const double period = std::fabs(static_cast<double>(r2) - static_cast<double>(r1));
    if (!(period > 0.01))
        return -1.0;
    return std::fabs(static_cast<double>(f) - static_cast<double>(r1)) / period;
}

// A duty of 0.4 gives 70.288 - 46.85, about 23.4 degrees.
float ScannerIO::TemperatureOfDuty(double duty)
{
    return duty < 0.0 ? kUnknownReading : static_cast<float>(175.72 * duty - 46.85);
}

// A duty of 0.4 gives 50 - 6 = 44 percent.
float ScannerIO::HumidityOfDuty(double duty)
{
    return duty < 0.0 ? kUnknownReading : static_cast<float>(125.0 * duty - 6.0);
}

// ---------------------------------------------------------------------------------------------
// Device calls

bool ScannerIO::Check(int32_t status, const char* label)
{
    if (status >= 0)
        return true;
    char head[256];
    if (label)
        std::snprintf(head, sizeof head, "%s, DAQmx Error: %d: ", label, status);
    else
        std::snprintf(head, sizeof head, "DAQmx Error: %d: ", status);
    std::string text = head + daq_.ExtendedErrorInfo();
    if (text.size() > kMaxErrorText)
        text.resize(kMaxErrorText);
    // The text goes through "%s" because a percent sign in the driver's message would otherwise be
    // read as a format.
    Log(logger_, kLevelInfo, "%s", text.c_str());
    std::cout << text << "\n\n" << std::flush;
    return false;
}

bool ScannerIO::CreateTasks()
{
    bool ok = true;
    ok &= Check(daq_.CreateTask(kTaskAzOut, &azOut_));
    ok &= Check(daq_.CreateAnalogOutputVoltageChannel(azOut_, kAzOutChannel, "", -10.0, 10.0, daq::kVolts));
    ok &= Check(daq_.CreateTask(kTaskAzIn, &azIn_));
    ok &= Check(daq_.CreateAnalogInputVoltageChannel(azIn_, kAzInChannel, "", daq::kDifferential, -10.0, 10.0,
                                                     daq::kVolts));
    bool lowpass = false;
    ok &= Check(daq_.GetAnalogInputLowpassEnable(azIn_, "", &lowpass));
    ok &= Check(daq_.SetAnalogInputLowpassCutoff(azIn_, "", kLowpassCutoffHz));

    struct BoardInput {
        const char* task;
        const char* channel;
        devices::DaqTask* handle;
        const char* taskLabel;
        const char* channelLabel;
    };
    // The handle pointers refer to the members, so creating a task here fills the handle that
    // Measure uses later. The labels only tell the failures apart in the log.
    const BoardInput inputs[] = {
        {kTask5V, "DAQ1/ai5", &rail5_, "DAQmxCreateTask 5VIB", "DAQmxCreateAIVoltageChan 5VIB"},
        {kTask3V, "DAQ1/ai13", &rail3_, "DAQmxCreateTask 3VIB", "DAQmxCreateAIVoltageChan 3VIB"},
        {kTaskTemperature, "DAQ1/ai14", &temperature_, "DAQmxCreateTask PowerBrd Temp2",
         "DAQmxCreateAIVoltageChan PowerBrd Temp2"},
        {kTaskHumidity, "DAQ1/ai3", &humidity_, "DAQmxCreateTask PowerBrd Humid",
         "DAQmxCreateAIVoltageChan PowerBrd Humid"},
    };
    for (const auto& input : inputs) {
        ok &= Check(daq_.CreateTask(input.task, input.handle), input.taskLabel);
        ok &= Check(daq_.CreateAnalogInputVoltageChannel(*input.handle, input.channel, "", daq::kReferencedSingleEnded,
                                                         -10.0, 10.0, daq::kVolts),
                    input.channelLabel);
    }
    return ok;
}

// ---------------------------------------------------------------------------------------------
// Scans

bool ScannerIO::Init(const HeadParameters& params)
{
    if (thread_.IsStarted())
        return true;  // the tasks exist and the thread runs: a second start changes nothing
    params_ = params;
    measureTimer_.Start();
    spareTimer_.Start();
    if (!CreateTasks()) {
        Log(logger_, kLevelError, "   Error Initializing DAQ Subsystem");
        return false;
    }
    // Set before the thread starts, since its loop tests run_ first and would end at once on
    // false. A failed start takes it back, because Measuring() reports this flag.
    run_.store(true);
    if (!thread_.Start(&ScannerIO::ThreadEntry, this)) {
        run_.store(false);
        Log(logger_, kLevelError, "   Error Initializing DAQ Subsystem");
        return false;
    }
    return true;
}

bool ScannerIO::Prepare(const NXGuiConfig& config, const HeadParameters& params)
{
    const uint32_t n = config.linesOfSight;
    // All checks come before any member or task is touched. A gain of 0 is refused because the
    // drive voltage is an angle divided by it.
    if (n < kMinLinesOfSight || n > kMaxLinesOfSight || !std::isfinite(config.scanWidthDeg) ||
        !std::isfinite(params.azAoDegToVolt) || params.azAoDegToVolt == 0.0f) {
        Log(logger_, kLevelError, "Scanner: cannot sweep %u lines of sight (%u to %u) over %.2f degrees with %.3f degrees a volt",
            n, kMinLinesOfSight, kMaxLinesOfSight, static_cast<double>(config.scanWidthDeg),
            static_cast<double>(params.azAoDegToVolt));
        return false;
    }
    config_ = config;
    params_ = params;
    // The index is read from the status once and kept in the configuration's slot as raw float
    // bytes. Park reads it back from there, so the park and the sweep use the same index even if
    // the status changes meanwhile.
    const float index = status_.Read<float>(nxstatus::kRefractiveIndex);
    std::memcpy(config_.indexSlot.data(), &index, sizeof index);
    k_ = params_.azAoDegToVolt;
    scaleNegative_ = params_.azInputScaleNegative;
    scalePositive_ = params_.azInputScalePositive;
    {
        // Set before Park, which needs the count for the acceleration share of its own ramp.
        std::lock_guard lock(sweepLock_);
        linesOfSight_ = n;
    }

    {
        // A power-board measurement in progress ends first (at most 10 s); none starts once the
        // scan is armed.
        std::unique_lock lock(waitLock_);
        // 40 waits of 250 ms make up the 10 s. The wait releases waitLock_, which lets the
        // power-board thread clear measuring_; the armed flag is then set with the lock held
        // again, so no measurement can begin in between.
        for (int i = 0; i < 40 && measuring_.load() && !prepareCancelled_.load(); ++i)
            waitWake_.wait_for(lock, platform::RealWaitFor(250),
                               [this] { return !measuring_.load() || prepareCancelled_.load(); });
        stopRequest_.store(false);
        scanArmed_.store(true);
    }

    // Park also returns false for a device error, which it has logged. Only a cancellation ends
    // the preparation here.
    if (!Park() && prepareCancelled_.load())
        return false;
    const double w = config_.scanWidthDeg;
    const double start = DriveVolts(-w, index, k_);
    const double end = DriveVolts(w, index, k_);
    std::lock_guard lock(sweepLock_);
    // The range check on n guarantees room for the ramp: even the smallest count, 103, leaves one
    // acceleration sample.
    BuildRamp(start, end, n, std::span<float>(sweep_).first(n));
    return true;
}

bool ScannerIO::Park()
{
    bool ok = true;
    // Both tasks may still have the shot clock's start trigger from an earlier scan. It has to go,
    // or the onboard-clock runs below would wait for a laser shot.
    ok &= Check(daq_.StopTask(azOut_), "DAQmxStopTask AZout");
    ok &= Check(daq_.ControlTask(azOut_, daq::kTaskStop), "DAQmxTaskControl AZout");
    ok &= Check(daq_.DisableStartTrigger(azOut_), "DAQmxDisableStartTrig AZout");
    ok &= Check(daq_.StopTask(azIn_), "DAQmxStopTask AZIn");
    ok &= Check(daq_.ControlTask(azIn_, daq::kTaskStop), "DAQmxTaskControl AZIn");
    ok &= Check(daq_.DisableStartTrigger(azIn_), "DAQmxDisableStartTrig AZIn");

    // Where the mirror is now.
    ok &= Check(daq_.ConfigureSampleClock(azIn_, kOnboardClock, 1000.0, daq::kRisingEdge, daq::kFiniteSamples,
                                          kRailSamples),
                "DAQmxCfgSampClkTiming AZIn");
    ok &= Check(daq_.StartTask(azIn_));
    // 50 samples at 1000 Hz take 50 ms, so after this wait they are all present and the read can
    // use a timeout of 0.
    if (!PrepareStep(1000)) {
        // Given up: the mirror stays where it is; the next scan's park starts from there.
        Check(daq_.StopTask(azIn_), "stopTask AZin");
        return false;
    }
    int32_t read = 0;
    const int32_t readStatus = daq_.ReadAnalog(azIn_, kRailSamples, 0.0, daq::kGroupByChannel,
                                               std::span<double>(input_).first(kRailSamples), &read);
    ok &= Check(readStatus, "DAQmxReadAnalogF64 AZIn");
    ok &= Check(daq_.StopTask(azIn_), "stopTask AZin");
    double sum = 0.0;
    for (std::size_t i = 0; i < kRailSamples; ++i)
        sum += input_[i];
    // Averaging the 50 samples evens out noise on the position. The scale for the voltage's sign
    // turns it into degrees in air: -4 V with a scale of 2 is -8 degrees, and with k = 4 the ramp
    // starts at -2 V.
    const double v = Clamp9(sum / static_cast<double>(kRailSamples));
    const double a = v * (v < 0.0 ? scaleNegative_ : scalePositive_);

    // The start is the mirror's own position; refracted there and back it is a / k wherever
    // the refraction is defined.
    const float indexF = [this] {
        float index = 0.0f;
        std::memcpy(&index, config_.indexSlot.data(), sizeof index);
        return index;
    }();
    const double n = indexF;
    const double inWater = kRadToDeg * std::asin(std::sin(a * kDegToRad) / n);
    double start = kRadToDeg * std::asin(n * std::sin(inWater * kDegToRad)) / k_;
    // An index of 0, or one smaller than the sine of the angle, leaves the arcsine undefined. The
    // plain quotient then still starts the ramp at the measured position.
    if (!std::isfinite(start))
        start = a / k_;
    start = Clamp9(start);
    const double end = DriveVolts(-config_.scanWidthDeg, n, k_);

    std::array<float, kParkSamples> ramp{};
    if (BuildRamp(start, end, linesOfSight_, ramp)) {
        for (std::size_t i = 0; i < kParkSamples; ++i)
            output_[i] = Clamp9(ramp[i]);
    } else {
        std::fill_n(output_.begin(), kParkSamples, end);
    }
    ok &= Check(daq_.ConfigureSampleClock(azOut_, kOnboardClock, 2000.0, daq::kRisingEdge, daq::kFiniteSamples,
                                          kParkSamples),
                "DAQmxCfgSampClkTiming AZout");
    int32_t written = 0;
    ok &= Check(daq_.WriteAnalog(azOut_, kParkSamples, true, 0.0, daq::kGroupByChannel,
                                 std::span<const double>(output_).first(kParkSamples), &written));
    // The ramp's 1000 samples at 2000 Hz last 0.5 s, so 2 s leaves the mirror time to settle.
    // Waiting in 50 ms steps and stopping the output even after a cancellation is what halts the
    // mirror partway.
    spareTimer_.Start();
    while (spareTimer_.GetElapsedSeconds() < 2.0) {
        if (!PrepareStep(50)) {
            ok = false;
            break;
        }
    }
    ok &= Check(daq_.StopTask(azOut_), "stopTask AZout");
    ok &= Check(daq_.StopTask(azIn_), "stopTask AZin");
    return ok;
}

bool ScannerIO::Arm()
{
    // Clears a stop left from before this scan, which would otherwise make the first ReadLine
    // disarm it.
    stopRequest_.store(false);
    const std::size_t n = linesOfSight_;
    if (n == 0) {
        Log(logger_, kLevelError, "Scanner: armed without a prepared scan");
        return false;
    }
    {
        std::lock_guard lock(sweepLock_);
        for (std::size_t i = 0; i < n; ++i) {
            // The second half is the sweep in reverse. With N = 500, sample 499 equals sample 500
            // and sample 999 equals sample 0, so neither the turn nor the repeat of the buffer
            // makes the drive jump.
            output_[i] = sweep_[i];
            output_[2 * n - 1 - i] = sweep_[i];
        }
    }
    const auto samples = static_cast<uint64_t>(2 * n);
    bool ok = true;
    // Clock, trigger and data must be in place before the start, so the write does not start the
    // task itself. Each task begins at the first rising edge after its own start; drive and
    // feedback therefore count the same shots only if both are started before the shots begin.
    ok &= Check(daq_.ConfigureSampleClock(azOut_, kShotClock, kShotClockMaxRate, daq::kRisingEdge,
                                          daq::kContinuousSamples, samples),
                "InitScan, DAQmxCfgSampClkTiming out");
    ok &= Check(daq_.ConfigureDigitalEdgeStartTrigger(azOut_, kShotClock, daq::kRisingEdge),
                "InitScan, DAQmxCfgDigEdgeStartTrig out");
    int32_t written = 0;
    ok &= Check(daq_.WriteAnalog(azOut_, static_cast<int32_t>(2 * n), false, 20.0, daq::kGroupByChannel,
                                 std::span<const double>(output_).first(2 * n), &written),
                "DAQmxWriteAnalogF64");
    ok &= Check(daq_.ControlTask(azOut_, daq::kTaskStart), "ArmScan, DAQmxTaskControl AZOut start");
    ok &= Check(daq_.ConfigureSampleClock(azIn_, kShotClock, kShotClockMaxRate, daq::kRisingEdge,
                                          daq::kContinuousSamples, samples),
                "InitScan, DAQmxCfgSampClkTiming In ");
    ok &= Check(daq_.ConfigureDigitalEdgeStartTrigger(azIn_, kShotClock, daq::kRisingEdge),
                "InitScan, DAQmxCfgDigEdgeStartTrig In ");
    ok &= Check(daq_.ControlTask(azIn_, daq::kTaskStart), "ArmScan, DAQmxTaskControl AZIn start");
    return ok;
}

AngleRead ScannerIO::ReadLine(std::span<float> angles)
{
    // Once a stop has disarmed the tasks, later calls end here without touching the device.
    if (stopRequest_.load() && !scanArmed_.load())
        return AngleRead::Stopped;
    const std::size_t n = linesOfSight_;
    if (n == 0 || angles.size() < n) {
        Log(logger_, kLevelError, "Scanner: a line of %zu angles cannot take %zu lines of sight", angles.size(), n);
        // A stop is honoured on this failure path too, so the mirror does not keep sweeping.
        if (stopRequest_.load())
            Disarm();
        return AngleRead::Failed;
    }
    if (stopRequest_.load()) {
        // The line was fetched before the stop reached the mirror: its feedback samples are in
        // the input already. Taken without waiting; a line without them is not passed on.
        int32_t read = 0;
        const int32_t status = daq_.ReadAnalog(azIn_, static_cast<int32_t>(n), 0.0, daq::kGroupByChannel,
                                               std::span<double>(input_).first(n), &read);
        Disarm();
        // A short read is expected at a stop, so it is not logged as an error.
        if (status < 0 || read < static_cast<int32_t>(n))
            return AngleRead::Stopped;
        ConvertLine(angles.first(n));
        return AngleRead::Read;
    }
    reading_.store(true);
    int32_t read = 0;
    // Waits up to 1 s for the line: 2500 lines of sight need a shot rate of at least 2500 Hz to
    // arrive in time.
    const int32_t status = daq_.ReadAnalog(azIn_, static_cast<int32_t>(n), 1.0, daq::kGroupByChannel,
                                           std::span<double>(input_).first(n), &read);
    bool ok = Check(status) && read >= static_cast<int32_t>(n);
    if (!ok) {
        Log(logger_, kLevelError, "Error: Check external cables, insufficient samples taken %d of %d expected", read,
            static_cast<int>(n));
    } else {
        ConvertLine(angles.first(n));
    }
    // The stop came during the wait. The line just read is still returned, and the next call
    // reports Stopped.
    if (stopRequest_.load())
        Disarm();
    readSuccess_.store(ok);
    reading_.store(false);
    return ok ? AngleRead::Read : AngleRead::Failed;
}

// Expects input_ to hold at least as many fresh samples as there are angles. The shift comes after
// the polynomial, so it blends degrees, not volts.
void ScannerIO::ConvertLine(std::span<float> angles) const
{
    for (std::size_t i = 0; i < angles.size(); ++i)
        angles[i] = static_cast<float>(FeedbackAngle(input_[i], params_));
    ApplyShift(angles, params_.scannerShiftCts);
}

bool ScannerIO::Disarm()
{
    bool ok = true;
    ok &= Check(daq_.StopTask(azOut_), "DAQmxStopTask AZout");
    ok &= Check(daq_.ControlTask(azOut_, daq::kTaskStop), "DAQmxTaskControl AZout");
    ok &= Check(daq_.DisableStartTrigger(azOut_), "DAQmxDisableStartTrig AZout");
    ok &= Check(daq_.StopTask(azIn_), "DAQmxStopTask AZIn");
    ok &= Check(daq_.ControlTask(azIn_, daq::kTaskStop), "DAQmxTaskControl AZIn");
    ok &= Check(daq_.DisableStartTrigger(azIn_), "DAQmxDisableStartTrig AZIn");
    // Cleared last, because from here on the power-board thread may measure, and the scan's tasks
    // have to be stopped by then. It is cleared even when a step failed, so measurements can
    // resume.
    scanArmed_.store(false);
    return ok;
}

std::vector<float> ScannerIO::Sweep() const
{
    std::lock_guard lock(sweepLock_);
    return std::vector<float>(sweep_.begin(), sweep_.begin() + linesOfSight_);
}

// ---------------------------------------------------------------------------------------------
// The power board

void ScannerIO::ThreadEntry(void* self)
{
    static_cast<ScannerIO*>(self)->ThreadLoop();
}

// A cancellation stays in force until it is withdrawn with false, so a Prepare that begins later
// is given up as well.
void ScannerIO::CancelPrepare(bool cancel)
{
    {
        std::lock_guard lock(waitLock_);
        prepareCancelled_.store(cancel);
    }
    if (cancel)
        waitWake_.notify_all();
}

bool ScannerIO::PrepareStep(uint32_t milliseconds)
{
    std::unique_lock lock(waitLock_);
    // wait_for returns the predicate's value, so the negation gives true only when the full time
    // passed undisturbed.
    return !waitWake_.wait_for(lock, platform::RealWaitFor(milliseconds),
                               [this] { return stopping_.load() || prepareCancelled_.load(); });
}

// Ignores a cancelled preparation, which must not end the power-board thread; only destruction
// does.
bool ScannerIO::Pause(uint32_t milliseconds)
{
    std::unique_lock lock(waitLock_);
    return !waitWake_.wait_for(lock, platform::RealWaitFor(milliseconds), [this] { return stopping_.load(); });
}

void ScannerIO::ThreadLoop()
{
    while (run_.load()) {
        bool due = false;
        {
            // Decided under the lock Prepare takes to arm: a measurement and a scan never overlap.
            std::lock_guard lock(waitLock_);
            // The armed test comes first, so a pending request is not consumed during a scan and
            // is met once the scan is disarmed. The request starts out true, which gives the first
            // measurement without waiting a minute.
            if (!scanArmed_.load() &&
                (measureRequest_.exchange(false) || measureTimer_.GetElapsedSeconds() > kMeasurePeriodSec)) {
                measuring_.store(true);
                due = true;
            }
        }
        if (due) {
            Measure();
            // The minute counts from the end of a measurement, not from its beginning.
            measureTimer_.Start();
            {
                // Cleared under the lock and then announced, so a Prepare waiting for this
                // measurement wakes at once.
                std::lock_guard lock(waitLock_);
                measuring_.store(false);
            }
            waitWake_.notify_all();
        }
        if (!Pause(1000))
            break;
    }
}

double ScannerIO::MeasureDuty(devices::DaqTask task, double threshold)
{
    Check(daq_.StopTask(task));
    // 800 samples at 100 kHz cover 8 ms of the pulse signal.
    Check(daq_.ConfigureSampleClock(task, kOnboardClock, 100000.0, daq::kRisingEdge, daq::kFiniteSamples,
                                    kPowerBoardSamples));
    int32_t read = 0;
    // The buffer is shared by all four board inputs; zeroing it keeps one signal's samples out of
    // the next one's result when a read falls short.
    std::fill(boardSamples_.begin(), boardSamples_.end(), 0.0);
    Check(daq_.ReadAnalog(task, kPowerBoardSamples, 1.0, daq::kGroupByChannel, boardSamples_, &read));
    Check(daq_.StopTask(task));
    return PulseDuty(boardSamples_, threshold);
}

// The mean of 50 samples taken over 50 ms at 1000 Hz. It borrows the front of the buffer
// MeasureDuty uses, which works because both run only on the power-board thread.
double ScannerIO::MeasureRail(devices::DaqTask task)
{
    Check(daq_.StopTask(task));
    Check(daq_.ConfigureSampleClock(task, kOnboardClock, 1000.0, daq::kRisingEdge, daq::kFiniteSamples, kRailSamples));
    int32_t read = 0;
    std::fill_n(boardSamples_.begin(), kRailSamples, 0.0);
    Check(daq_.ReadAnalog(task, kRailSamples, 1.0, daq::kGroupByChannel,
                          std::span<double>(boardSamples_).first(kRailSamples), &read));
    Check(daq_.StopTask(task));
    double sum = 0.0;
    for (std::size_t i = 0; i < kRailSamples; ++i)
        sum += boardSamples_[i];
    return sum / static_cast<double>(kRailSamples);
}

void ScannerIO::Measure()
{
    // The slow device reads finish before Update is called, so the status is not held up while
    // samples are collected.
    const float temperature = TemperatureOfDuty(MeasureDuty(temperature_, kTemperatureThreshold));
    const float humidity = HumidityOfDuty(MeasureDuty(humidity_, kHumidityThreshold));
    status_.Update([&](HeadStatus::Block& block) {
        HeadStatus::SetField(block, nxstatus::kPowerBoardTemperature, temperature);
        HeadStatus::SetField(block, nxstatus::kPowerBoardHumidity, humidity);
    });
    const float rail5 = static_cast<float>(MeasureRail(rail5_));
    const float rail3 = static_cast<float>(MeasureRail(rail3_));
    status_.Update([&](HeadStatus::Block& block) {
        HeadStatus::SetField(block, nxstatus::kPowerBoard5V, rail5);
        HeadStatus::SetField(block, nxstatus::kPowerBoard3V, rail3);
    });
    // Counted after both updates, so whoever sees the count rise finds all four readings already
    // in the status.
    measurements_.fetch_add(1);
}

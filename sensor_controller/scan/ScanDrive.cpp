// The mirror drive of the Scanner: conversions, static moves, the azimuth line profile and its
// externally clocked sweeps, the raster, the averaged angle reads and the scanner error file.
#include "sensor_controller/scan/Scanner.h"

#include "platform/Clock.h"
#include "platform/PathMap.h"
#include "sensor_controller/core/SensorData.h"
#include "utils/MessageSink.h"
#include "utils/NumberText.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>

namespace {

namespace daq = devices::daq;

constexpr double kPi = 3.14159265358979323846;
constexpr double kDegrees = 180.0 / kPi;
// Static moves and averaged reads use this clock, so they run without laser shots.
constexpr const char* kOnboardClock = "OnboardClock";
// The laser's shot clock: one drive and one feedback sample per edge.
constexpr const char* kShotClock = "/Dev1/PFI7";
constexpr double kStaticRate = 1000.0;
constexpr uint64_t kStaticSamples = 2;
// When the shot clock is the source, its edges set the real pace, and the sweep and raster rates
// only tell the driver how fast to expect them. That is why the raster's output and input can name
// different rates and still step together.
constexpr double kSweepRate = 40000.0;
constexpr double kRasterOutRate = 500000.0;
constexpr double kRasterInRate = 20000.0;
constexpr double kAverageRate = 7500.0;
constexpr double kSweepWriteTimeout = 20.0;
constexpr double kLineReadTimeout = 3.0;
constexpr double kRasterTimeout = 3.0;
constexpr double kAverageTimeout = 1.0;
// ErrorLogName appends the date to this stem, and OpenErrorLog passes the result through
// platform::MapPath before it opens the file.
constexpr const char* kErrorFileStem = "D:\\KVD\\ScannerError";

}  // namespace

// ---- conversions ---------------------------------------------------------------------------------

float Scanner::DriveVolts(double angleDeg, double n, double degreesPerVolt)
{
    // The requested angle is the beam's in the water; the mirror must deflect to the angle whose
    // sine is n times larger (refraction at the flat window).
    const double mirror = kDegrees * std::asin(n * std::sin(angleDeg / kDegrees));
    // At index 1.33 a beam angle of 20 degrees gives 1.33 * 0.342 = 0.455, a mirror angle of 27.06
    // degrees. At 50 degrees the product is 1.019, asin returns NaN, and the callers have to test
    // for it before they drive anything.
    return static_cast<float>(mirror / degreesPerVolt);
}

// Reverses DriveVolts: volts become the mirror's angle, whose sine is divided by n to give the
// beam's angle in the water. n must not be zero, which SetRefractiveIndex ensures.
float Scanner::FeedbackAngle(double volts, double n, double negativeScale, double positiveScale)
{
    // The feedback has one scale for each sign. Zero volts takes the positive one, which makes no
    // difference as both give 0 degrees.
    const double scale = volts < 0.0 ? negativeScale : positiveScale;
    return static_cast<float>(kDegrees * std::asin(std::sin(volts * scale / kDegrees) / n));
}

// NaN passes through std::clamp unchanged because its comparisons are false, so callers can still
// test for it after clamping. An infinite value becomes the limit.
float Scanner::ClampDrive(double volts)
{
    return static_cast<float>(std::clamp(volts, -kDriveLimit, kDriveLimit));
}

// ---- static moves --------------------------------------------------------------------------------

bool Scanner::SetAzAngle(float degrees)
{
    if (!initialized_)
        return false;
    const float volts = DriveVolts(degrees, refractiveIndex_.load(), GetScales().azOut);
    // Tested here so that the log can name the angle and the index; WriteAxisVolts rejects NaN
    // without a message.
    if (!std::isfinite(volts)) {
        char text[160];
        std::snprintf(text, sizeof text, "     ERROR: AZ angle %.3f has no drive value at refractive index %.5f",
                      static_cast<double>(degrees), refractiveIndex_.load());
        LogLevel(kLevelError, text);
        return false;
    }
    return WriteAzVolts(volts);
}

// Takes the same path as SetAzAngle with the elevation's output scale. True means that the driver
// accepted the write.
bool Scanner::SetElAngle(float degrees)
{
    if (!initialized_)
        return false;
    const float volts = DriveVolts(degrees, refractiveIndex_.load(), GetScales().elOut);
    if (!std::isfinite(volts)) {
        char text[160];
        std::snprintf(text, sizeof text, "     ERROR: EL angle %.3f has no drive value at refractive index %.5f",
                      static_cast<double>(degrees), refractiveIndex_.load());
        LogLevel(kLevelError, text);
        return false;
    }
    return WriteElVolts(volts);
}

bool Scanner::WriteAzVolts(float volts) { return WriteAxisVolts(kScannerAz, volts); }
bool Scanner::WriteElVolts(float volts) { return WriteAxisVolts(kScannerEl, volts); }

// Drives one axis to a fixed voltage with a short finite output. The clock and trigger are set
// again each time because a sweep leaves the azimuth task on the shot clock, where a static write
// would wait for laser edges. Only the write decides the result; errors of the steps around it are
// just reported.
bool Scanner::WriteAxisVolts(TaskId axis, float volts)
{
    if (!initialized_)
        return false;
    if (std::isnan(volts))
        return false;
    bool result = true;
    Lock();
    // Clamped here as well, so volts handed straight to WriteAzVolts or WriteElVolts are bounded
    // too.
    const double value = ClampDrive(volts);
    // The value is doubled because the clock is set for kStaticSamples, which is 2. The array and
    // the count in the write must change with that constant.
    const double data[2] = {value, value};
    // Both axis tasks give their channels back first: the raster task may hold them.
    CheckDAQmxError(daq_.ControlTask(tasks_[kScannerAz], daq::kTaskUnreserve));
    CheckDAQmxError(daq_.ControlTask(tasks_[kScannerEl], daq::kTaskUnreserve));
    CheckDAQmxError(daq_.StopTask(tasks_[axis]));
    CheckDAQmxError(daq_.DisableStartTrigger(tasks_[axis]));
    CheckDAQmxError(daq_.ConfigureSampleClock(tasks_[axis], kOnboardClock, kStaticRate, daq::kRisingEdge,
                                              daq::kFiniteSamples, kStaticSamples));
    int32_t written = 0;
    // The write also starts the task, which is why no StartTask precedes it.
    if (!CheckDAQmxError(daq_.WriteAnalog(tasks_[axis], 2, true, 0.0, daq::kGroupByChannel, data, &written)))
        result = false;
    CheckDAQmxError(daq_.ControlTask(tasks_[kScannerAz], daq::kTaskUnreserve));
    CheckDAQmxError(daq_.ControlTask(tasks_[kScannerEl], daq::kTaskUnreserve));
    CheckDAQmxError(daq_.StopTask(tasks_[axis]));
    Unlock();
    return result;
}

// ---- line profile and sweeps ---------------------------------------------------------------------

uint16_t Scanner::GetPointsPerLine() const
{
    std::lock_guard lock(cfgLock_);
    return cfg_.PointsPerLine;
}

// The point count is used as an index into azProfile_ and drive_, so it is checked against the
// buffer size. The pointers are tested because Initialize carries on after a failed allocation.
bool Scanner::ProfileFits(const ScannerCFG& cfg) const
{
    const std::size_t n = cfg.PointsPerLine;
    return n >= 2 && n <= kLineSamples && azProfile_ && drive_;
}

// Builds one azimuth line in volts: a sine-shaped ramp that gains speed, a straight part with
// equal steps, and a mirrored ramp that slows down. It fills the first n entries of azProfile_,
// which StartSweep and BuildRasterAzProfile then use. A new configuration, scale or index has no
// effect on the profile until this runs again.
bool Scanner::ComputeAzProfile()
{
    const ScannerCFG cfg = GetConfig();
    const Scales scales = GetScales();
    const int n = cfg.PointsPerLine;
    // Short lines override the configured share: 10 percent below 150 points and none below 100.
    // The order of the two tests matters, as 99 points satisfy both and must end with 0.
    int p = cfg.AzConstVelocityPercent;
    if (n < 150)
        p = 10;
    if (n < 100)
        p = 0;
    if (p > 100)
        p = 100;
    // Points in one ramp. 200 points at 50 percent give r = 50 and leave m = 100 for the straight
    // part; 150 points at 99 percent give 0.75, which is cut to 0 and refused below.
    const int r = static_cast<int>((1.0 - p / 100.0) * n / 2.0);
    const double index = refractiveIndex_.load();
    // An angle beyond the drive limit is pulled to the limit and shortens the line, while an angle
    // without a drive value stays NaN and is refused.
    const float vStart = ClampDrive(DriveVolts(cfg.AzStart, index, scales.azOut));
    const float vEnd = ClampDrive(DriveVolts(cfg.AzStop, index, scales.azOut));

    // The line comes from the network: a line the buffers cannot hold, a profile without a ramp
    // (its sine step would divide by zero) or angles without a drive value are refused.
    if (!ProfileFits(cfg) || r < 1 || std::isnan(vStart) || std::isnan(vEnd)) {
        char text[200];
        std::snprintf(text, sizeof text,
                      "     ERROR: Scanner line refused: %d points, constant velocity %d%%, AZ %.3f to %.3f", n,
                      static_cast<int>(cfg.AzConstVelocityPercent), static_cast<double>(cfg.AzStart),
                      static_cast<double>(cfg.AzStop));
        LogLevel(kLevelError, text);
        // Zero points mark the profile as unusable, so StartRaster cannot match it.
        profilePoints_ = 0;
        return false;
    }
    const int m = n - 2 * r;
    const double s = std::sin(kPi / (2.0 * r));
    // The first ramp climbs by a, the straight part by m steps of a * s, and the last ramp by a
    // again, which adds up to vEnd - vStart. With r = 50, m = 100 and a span of 5.14 V, s is
    // 0.0314, a is about 1 V and a straight step about 0.031 V.
    const double a = (static_cast<double>(vEnd) - vStart) / (m * s + 2.0);
    const double d = a * s;  // step at the end of the ramp, kept by the straight part

    float* profile = azProfile_.get();
    // The sine argument runs from -90 degrees towards 0, so the line starts at vStart with almost
    // no speed. The last ramp point lies at vStart + a - d, exactly one straight step below the
    // next piece.
    for (int i = 0; i < r; ++i)
        profile[i] = static_cast<float>(std::sin(i * kPi / (2.0 * r) - kPi / 2.0) * a + a + vStart);
    int i = r;
    // The bound is inclusive, so this writes m + 1 points: the first lands on vStart + a and the
    // last m steps above it.
    for (; i <= n - r; ++i)
        profile[i] = static_cast<float>(profile[i - 1] + d);
    const double e = profile[i - 1];
    // Mirrors the first ramp: what a ramp point lacks to vStart + a is added on top of e. The
    // first point is therefore e + d, and the speed carries over. Only r - 1 points remain, so the
    // line ends just short of vEnd, which would be point n.
    for (int j = 0; i < n; ++i, ++j)
        profile[i] = static_cast<float>(e + (vStart + a) - profile[r - 1 - j]);

    profilePoints_ = static_cast<uint16_t>(n);
    profileRamp_ = r;
    profileStraight_ = m;
    return true;
}

bool Scanner::StartAzSweep() { return StartSweep(false); }
bool Scanner::StartAzSweepReverse() { return StartSweep(true); }

// Arms one azimuth line that advances with the laser shots. ComputeAzProfile must have run for the
// current configuration, as the profile is played as it stands. ReadAzLineVolts collects the
// feedback afterwards. Driver errors are reported but do not change the result.
bool Scanner::StartSweep(bool reverse)
{
    if (!initialized_)
        return false;
    const ScannerCFG cfg = GetConfig();
    if (!ProfileFits(cfg)) {
        LogLevel(kLevelError, "     ERROR: Scanner sweep refused: points per line out of range");
        return false;
    }
    const std::size_t n = cfg.PointsPerLine;
    Lock();
    // drive_ is shared with the raster, so it is filled only while the device lock is held. The
    // reverse sweep plays the same points from the last to the first.
    double* drive = drive_.get();
    const float* profile = azProfile_.get();
    for (std::size_t i = 0; i < n; ++i)
        drive[i] = reverse ? profile[n - 1 - i] : profile[i];
    // A running task does not accept new timing, so it is stopped before its clock is set.
    CheckDAQmxError(daq_.StopTask(tasks_[kScannerAz]));
    CheckDAQmxError(daq_.ConfigureSampleClock(tasks_[kScannerAz], kShotClock, kSweepRate, daq::kRisingEdge,
                                              daq::kFiniteSamples, n));
    // The feedback task is started before the drive so its first sample is the drive's first.
    CheckDAQmxError(daq_.StopTask(tasks_[kScannerAzIn]));
    CheckDAQmxError(daq_.ConfigureSampleClock(tasks_[kScannerAzIn], kShotClock, kSweepRate, daq::kRisingEdge,
                                              daq::kFiniteSamples, n));
    CheckDAQmxError(daq_.StartTask(tasks_[kScannerAzIn]));
    int32_t written = 0;
    // This write starts the drive task, so it has to stay behind the start of the feedback task.
    CheckDAQmxError(daq_.WriteAnalog(tasks_[kScannerAz], static_cast<int32_t>(n), true, kSweepWriteTimeout,
                                     daq::kGroupByChannel, std::span<const double>(drive, n), &written));
    Unlock();
    return true;
}

// Waits up to kLineReadTimeout for the feedback of the sweep that StartSweep armed. A ReadAzVolts
// in between would stop and reclock the same input task, and the line would be lost.
void Scanner::ReadAzLineVolts()
{
    const ScannerCFG cfg = GetConfig();
    if (!ProfileFits(cfg) || !readBack_ || !azLineVolts_)
        return;
    const std::size_t n = cfg.PointsPerLine;
    Lock();
    int32_t read = 0;
    CheckDAQmxError(daq_.ReadAnalog(tasks_[kScannerAzIn], static_cast<int32_t>(n), kLineReadTimeout,
                                    daq::kGroupByChannel, std::span<double>(readBack_.get(), n), &read));
    CheckDAQmxError(daq_.StopTask(tasks_[kScannerAzIn]));
    // readBack_ also serves the raster, so the line is copied out before the lock is released.
    for (std::size_t i = 0; i < n; ++i)
        azLineVolts_[i] = static_cast<float>(readBack_[i]);
    Unlock();
}

// Takes the azimuth drive off the shot clock after sweeps, so its next output no longer depends on
// laser edges.
void Scanner::ResetAzClock()
{
    Lock();
    CheckDAQmxError(daq_.StopTask(tasks_[kScannerAz]));
    CheckDAQmxError(daq_.DisableStartTrigger(tasks_[kScannerAz]));
    CheckDAQmxError(daq_.ConfigureSampleClock(tasks_[kScannerAz], kOnboardClock, kAverageRate, daq::kRisingEdge,
                                              daq::kFiniteSamples, kStaticSamples));
    Unlock();
}

void Scanner::StopAzTask() { daq_.StopTask(tasks_[kScannerAz]); }
void Scanner::StopElTask() { daq_.StopTask(tasks_[kScannerEl]); }

// ---- raster --------------------------------------------------------------------------------------

bool Scanner::BuildRasterAzProfile()
{
    const ScannerCFG cfg = GetConfig();
    const std::size_t n = cfg.PointsPerLine;
    const std::size_t lines = cfg.Lines;
    // ComputeAzProfile checks a single line only, while the copies below fill n * lines entries,
    // so the product is checked first.
    if (lines < 1 || n * lines > kMaxRasterPoints) {
        char text[160];
        std::snprintf(text, sizeof text, "     ERROR: Scanner raster refused: %zu points x %zu lines (at most %zu)", n,
                      lines, kMaxRasterPoints);
        LogLevel(kLevelError, text);
        rasterLines_ = 0;
        return false;
    }
    if (!ComputeAzProfile()) {
        rasterLines_ = 0;
        return false;
    }
    // Line pairs forwards then backwards; an odd last line runs forwards, so every line the
    // raster drives comes from this profile.
    float* sequence = azProfile_.get();
    for (std::size_t line = 1; line < lines; ++line) {
        float* out = sequence + line * n;
        for (std::size_t i = 0; i < n; ++i)
            out[i] = (line % 2 == 1) ? sequence[n - 1 - i] : sequence[i];
    }
    rasterLines_ = static_cast<uint16_t>(lines);
    return true;
}

// Drives both mirrors over the raster, one pair of voltages per shot. BuildRasterAzProfile must
// run first, and again after a change of the AZ angles, since only the point and line counts are
// compared here. The single-axis tasks must not hold the output channels; UnreserveAxisTasks frees
// them.
bool Scanner::StartRaster()
{
    if (!initialized_)
        return false;
    const ScannerCFG cfg = GetConfig();
    const Scales scales = GetScales();
    const std::size_t n = cfg.PointsPerLine;
    const std::size_t lines = cfg.Lines;
    const std::size_t total = n * lines;
    const double index = refractiveIndex_.load();
    const float e0 = ClampDrive(DriveVolts(cfg.ElStart, index, scales.elOut));
    const float e1 = ClampDrive(DriveVolts(cfg.ElStop, index, scales.elOut));
    // Only the raster the AZ sequence was built for may be driven.
    if (total == 0 || total > kMaxRasterPoints || lines != rasterLines_ || n != profilePoints_ || std::isnan(e0) ||
        std::isnan(e1) || !drive_) {
        LogLevel(kLevelError, "     ERROR: Scanner raster refused: not built for this configuration");
        return false;
    }
    Lock();
    // The span is divided by the number of lines, so the last line lies one step before e1: from
    // -2 V to 2 V with 4 lines, they run at -2, -1, 0 and 1 V.
    const float step = static_cast<float>((e1 - e0) / static_cast<float>(lines));
    float e = e0;
    double* drive = drive_.get();
    const float* sequence = azProfile_.get();
    std::size_t k = 0;
    for (std::size_t j = 0; j < lines; ++j) {
        for (std::size_t i = 0; i < n; ++i, ++k) {
            // Pairs are stored AZ first, matching the channel order of the raster output task.
            // Elevation stays constant along a line and steps between lines.
            drive[2 * k] = sequence[k];
            drive[2 * k + 1] = e;
        }
        e = e + step;
    }
    // One more pair takes both mirrors back to the start of the raster.
    drive[2 * total] = sequence[0];
    drive[2 * total + 1] = e0;

    CheckDAQmxError(daq_.StopTask(tasks_[kScannerAzElOut]));
    CheckDAQmxError(daq_.ConfigureSampleClock(tasks_[kScannerAzElOut], kShotClock, kRasterOutRate, daq::kRisingEdge,
                                              daq::kFiniteSamples, total));
    CheckDAQmxError(daq_.StopTask(tasks_[kScannerAzElIn]));
    CheckDAQmxError(daq_.ConfigureSampleClock(tasks_[kScannerAzElIn], kShotClock, kRasterInRate, daq::kRisingEdge,
                                              daq::kFiniteSamples, total));
    // As in StartSweep, the feedback is armed before the write starts the drive.
    CheckDAQmxError(daq_.StartTask(tasks_[kScannerAzElIn]));
    int32_t written = 0;
    CheckDAQmxError(daq_.WriteAnalog(tasks_[kScannerAzElOut], static_cast<int32_t>(total + 1), true, kRasterTimeout,
                                     daq::kGroupByScanNumber, std::span<const double>(drive, 2 * (total + 1)),
                                     &written));
    Unlock();
    // Unlike the sweeps, a failed or short write is passed on to the caller as false.
    return written == static_cast<int32_t>(total + 1);
}

// Collects the feedback of the raster that StartRaster began and splits it by axis. The point and
// line counts must still be those of that raster.
void Scanner::ReadRasterVolts()
{
    const ScannerCFG cfg = GetConfig();
    const std::size_t total = static_cast<std::size_t>(cfg.PointsPerLine) * cfg.Lines;
    if (total == 0 || total > kMaxRasterPoints || !readBack_ || !rasterAzVolts_ || !rasterElVolts_)
        return;
    Lock();
    int32_t read = 0;
    CheckDAQmxError(daq_.ReadAnalog(tasks_[kScannerAzElIn], static_cast<int32_t>(total), kRasterTimeout,
                                    daq::kGroupByScanNumber, std::span<double>(readBack_.get(), 2 * total), &read));
    CheckDAQmxError(daq_.StopTask(tasks_[kScannerAzElIn]));
    for (std::size_t k = 0; k < total; ++k) {
        // The input task lists the AZ channel before the EL channel, so even entries are azimuth
        // and odd ones elevation.
        rasterAzVolts_[k] = static_cast<float>(readBack_[2 * k]);
        rasterElVolts_[k] = static_cast<float>(readBack_[2 * k + 1]);
    }
    Unlock();
}

// The single-axis tasks and the raster output task name the same two output channels, and a
// channel reserved by one task is refused to another. This releases them for the raster.
void Scanner::UnreserveAxisTasks()
{
    CheckDAQmxError(daq_.ControlTask(tasks_[kScannerAz], daq::kTaskUnreserve));
    CheckDAQmxError(daq_.ControlTask(tasks_[kScannerEl], daq::kTaskUnreserve));
}

// The counterpart after a raster: it frees the shared outputs and the feedback inputs for the
// single-axis tasks.
void Scanner::UnreserveRasterTasks()
{
    CheckDAQmxError(daq_.ControlTask(tasks_[kScannerAzElIn], daq::kTaskUnreserve));
    CheckDAQmxError(daq_.ControlTask(tasks_[kScannerAzElOut], daq::kTaskUnreserve));
}

// ---- averaged reads ------------------------------------------------------------------------------

float Scanner::ReadAzVolts(int n)
{
    // At least one sample is needed because the sum is divided by n, and the upper limit bounds
    // the use of azAverage_.
    n = std::clamp(n, 1, kMaxAverage);
    const int samples = n + kAzSettleSamples;
    Lock();
    CheckDAQmxError(daq_.StopTask(tasks_[kScannerAzIn]));
    CheckDAQmxError(daq_.ConfigureSampleClock(tasks_[kScannerAzIn], kOnboardClock, kAverageRate, daq::kRisingEdge,
                                              daq::kFiniteSamples, static_cast<uint64_t>(samples)));
    CheckDAQmxError(daq_.DisableStartTrigger(tasks_[kScannerAzIn]));
    int32_t read = 0;
    CheckDAQmxError(daq_.ReadAnalog(tasks_[kScannerAzIn], samples, kAverageTimeout, daq::kGroupByChannel,
                                    std::span<double>(azAverage_, static_cast<std::size_t>(samples)), &read));
    CheckDAQmxError(daq_.StopTask(tasks_[kScannerAzIn]));
    // The first sample still carries the settling of the input after the clock change.
    double sum = 0.0;
    for (int i = kAzSettleSamples; i < samples; ++i)
        sum += azAverage_[i];
    Unlock();
    return static_cast<float>(sum / n);
}

// The scale is chosen from the sign of the averaged voltage, not sample by sample.
float Scanner::ReadAzAngle(int n)
{
    const Scales scales = GetScales();
    return FeedbackAngle(ReadAzVolts(n), refractiveIndex_.load(), scales.azInNegative, scales.azInPositive);
}

// The caller must hold the device lock, which also protects elAverage_. A read whose samples
// spread too far is repeated, at most kReadTries times; if none is quiet enough, the mean of the
// last one is returned. noiseError_ stays set even when a later try succeeds.
float Scanner::ReadElVoltsLocked(int n)
{
    n = std::clamp(n, 1, kMaxAverage);
    const int samples = n + kElSettleSamples;
    float mean = 0.0f;
    for (int attempt = 0; attempt < kReadTries; ++attempt) {
        CheckDAQmxError(daq_.StopTask(tasks_[kScannerElIn]));
        CheckDAQmxError(daq_.ConfigureSampleClock(tasks_[kScannerElIn], kOnboardClock, kAverageRate,
                                                  daq::kRisingEdge, daq::kFiniteSamples, static_cast<uint64_t>(samples)));
        int32_t read = 0;
        CheckDAQmxError(daq_.ReadAnalog(tasks_[kScannerElIn], samples, kAverageTimeout, daq::kGroupByChannel,
                                        std::span<double>(elAverage_, static_cast<std::size_t>(samples)), &read));
        CheckDAQmxError(daq_.StopTask(tasks_[kScannerElIn]));
        // The starting values lie far outside the input range, so the first kept sample replaces
        // both.
        double sum = 0.0, minimum = 9e9, maximum = -9e9;
        for (int i = kElSettleSamples; i < samples; ++i) {
            sum += elAverage_[i];
            minimum = std::min(minimum, elAverage_[i]);
            maximum = std::max(maximum, elAverage_[i]);
        }
        mean = static_cast<float>(sum / n);
        if (maximum - minimum > kNoiseLimit) {
            noiseError_ = 1;
            LogScanError("ReadElVolts Noise Error", mean, static_cast<float>(maximum - minimum), attempt);
            continue;
        }
        break;
    }
    return mean;
}

// Public form of the read: it holds the lock across the noise retries, so no other user can
// reclock the task between them.
float Scanner::ReadElVolts(int n)
{
    Lock();
    const float volts = ReadElVoltsLocked(n);
    Unlock();
    return volts;
}

float Scanner::ReadElVolts(int n, int direction, bool first)
{
    // The elevation steps one way through a scan: a reading behind the previous one is jitter.
    bool failed = false;
    float volts = 0.0f;
    float delta = 0.0f;
    for (int attempt = 0; attempt < kReadTries; ++attempt) {
        volts = ReadElVolts(n);
        // The previous voltage moves along with each try, so a retry is compared with the rejected
        // reading and not with the one before it.
        delta = volts - previousElVolts_;
        previousElVolts_ = volts;
        // The first reading of a scan has no valid predecessor, so it only sets the reference.
        if (first)
            break;
        // Steps in the scan direction pass whatever their size; a step backwards passes only while
        // it is smaller than kJitterLimit.
        const bool passed = direction > 0 ? delta > -kJitterLimit : delta < kJitterLimit;
        if (passed)
            break;
        failed = true;
    }
    // Reported once after the loop, even if a retry passed, with the values of the last try.
    if (failed) {
        jitterError_ = 1;
        LogScanError("ReadElVolts Jitter Error", volts, delta, 0);
    }
    return volts;
}

float Scanner::ReadElAngle(int n)
{
    const float volts = ReadElVolts(n);
    const Scales scales = GetScales();
    return FeedbackAngle(volts, refractiveIndex_.load(), scales.elInNegative, scales.elInPositive);
}

// Each read takes and releases the device lock itself, so the hub is updated without it. Without a
// hub the readings are dropped.
bool Scanner::UpdateAngles()
{
    const float az = ReadAzAngle(kMaxAverage);
    const float el = ReadElAngle(kMaxAverage);
    if (data_) {
        data_->SetScannerAz(az);
        data_->SetScannerEl(el);
    }
    return true;
}

// ---- scan state and the error file -----------------------------------------------------------------

void Scanner::SetScanBusy(bool busy)
{
    scanBusy_ = busy ? 1 : 0;
    // The flags are cleared when a scan starts and not when it ends, so a finished scan's errors
    // can still be fetched through GetErrorFlags.
    if (busy) {
        noiseError_ = 0;
        jitterError_ = 0;
    }
}

void Scanner::GetErrorFlags(uint8_t* noise, uint8_t* jitter) const
{
    if (noise)
        *noise = noiseError_.load();
    if (jitter)
        *jitter = jitterError_.load();
}

// The date, as month, day and year, gives one file per day. A name that does not fit the buffer
// becomes an empty string, which OpenErrorLog treats as a failure.
std::string Scanner::ErrorLogName() const
{
    const platform::LocalTime now = platform::LocalNow();
    char name[128];
    const int length =
        std::snprintf(name, sizeof name, "%s_%02d%02d%04d%s", kErrorFileStem, now.month, now.day, now.year, ".csv");
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof name)
        return {};
    return name;
}

bool Scanner::OpenErrorLog()
{
    if (errorLog_) {
        std::fclose(errorLog_);
        errorLog_ = nullptr;
    }
    errorLogName_ = ErrorLogName();
    const std::filesystem::path path = platform::MapPath(errorLogName_);
    // The directory error is ignored here because the open below then fails and reports it.
    std::error_code ec;
    if (!errorLogName_.empty())
        std::filesystem::create_directories(path.parent_path(), ec);
    errorLog_ = errorLogName_.empty() ? nullptr : std::fopen(path.c_str(), "a");
    if (!errorLog_) {
        std::cout << "Error opening: " << errorLogName_ << std::endl;
        return false;
    }
    return true;
}

// The console line is printed even when the file cannot be opened; false means that only the file
// entry is missing.
bool Scanner::LogScanError(const char* text, float volts, float errorVolts, int retry)
{
    const char* busy = scanBusy_ ? "yes" : "no";
    std::cout << text << ", scan busy:" << busy << " angle V:" << volts << " Err V:" << errorVolts
              << " rty :" << retry << std::endl;
    if (!OpenErrorLog())
        return false;
    std::fprintf(errorLog_, "%s, scan busy:%s, drive V:%s, error V:%s, retry:%d\n", text, busy,
                 numtext::Fixed(volts, 6).c_str(), numtext::Fixed(errorVolts, 6).c_str(), retry);
    // Closing after each entry puts it on disk at once and lets the next entry go to a new day's
    // file.
    std::fclose(errorLog_);
    errorLog_ = nullptr;
    return true;
}

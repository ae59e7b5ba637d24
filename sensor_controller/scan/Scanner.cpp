/*
 * Creates the DAQ tasks for the scanner mirrors, their feedback, the power lines and the power
 * board's sensors, and keeps the settings that the mirror drive converts with. SetHub comes before
 * Initialize, which picks the feedback wiring from a parameter that SetHub reads; the output calls
 * do nothing until Initialize has finished. Driver results go through CheckDAQmxError, which turns
 * them into a log entry and a bool. Settings are copied under cfgLock_, while Lock and Unlock keep
 * multi-step device work and its shared sample buffers together.
 */
#include "sensor_controller/scan/Scanner.h"

#include "platform/Clock.h"
#include "sensor_controller/core/SensorData.h"
#include "sensor_controller/core/StatusReporter.h"
#include "sensor_controller/optics/MicroP.h"
#include "sensor_controller/scan/AutoMode.h"
#include "utils/MessageSink.h"

#include <cmath>
#include <cstdio>
#include <new>
#include <type_traits>

namespace {

namespace daq = devices::daq;

// The voltage range given to the driver for the analog inputs and outputs alike.
constexpr double kRangeMin = -10.0;
constexpr double kRangeMax = 10.0;
constexpr double kLineTimeout = 10.0;   // seconds, enable lines
constexpr double kProbeTimeout = 2.0;   // seconds, version probe, ASSERT and Disable PB
constexpr double kSensorTimeout = 1.0;  // seconds, power-board sensor reads
// Applied to the two single-axis feedback inputs; the raster input runs without this filter
// setting.
constexpr double kLowpassCutoff = 40000.0;
// Thresholds of the power board's sensor outputs, volts.
constexpr double kPeriodThreshold = 2.0;
constexpr double kTemp2Threshold = 1.5;
constexpr double kHumidityThreshold = 1.22;
// At this rate one sample is one millisecond, and PeriodToCelsius counts samples as milliseconds,
// so the two must change together.
constexpr double kSlowRate = 1000.0;      // samples/s: temperature period and supplies
// The duty cycle is a ratio of sample counts, so this rate affects its resolution but not its
// scale.
constexpr double kDutyRate = 100000.0;    // samples/s: duty-cycle sensors
constexpr uint8_t kAuxPowerOn = 41;
constexpr uint8_t kAuxPowerOff = 40;

// Returns zeroed memory, or null when there is none, so that Initialize can report the failure and
// continue.
template <typename T>
std::unique_ptr<T[]> TryAllocate(std::size_t count)
{
    try {
        return std::make_unique<T[]>(count);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// From `from`, past the rest of a high phase and the low phase after it: the index of the next
// rising edge, or s.size() when the samples end first.
std::size_t NextRisingEdge(std::span<const double> s, double threshold, std::size_t from)
{
    // With threshold 2 and samples 3, 3, 0, 0, 3, a search from 0 skips the high pair and the low
    // pair and returns 4. If the search starts in a low phase, the first loop does nothing and the
    // first high sample is the edge.
    const std::size_t n = s.size();
    std::size_t i = from;
    while (i < n && s[i] >= threshold)
        ++i;
    while (i < n && s[i] < threshold)
        ++i;
    return i;
}

}  // namespace

// factory_ exists from the start, without a logger, so ReadScaleFactors can use it even if SetHub
// is never called.
Scanner::Scanner(devices::DaqDriver& daq)
    : daq_(daq), factory_(std::make_unique<FactoryParams>(nullptr))
{
}

Scanner::~Scanner()
{
    // The power lines keep their levels: clearing their tasks would let the driver decide what
    // the lines do, so "Enable Scanner", "Enable Laser", "Enable OCB" and "Disable PB" stay.
    static constexpr TaskId kCleared[] = {kScannerAz,     kScannerEl,     kScannerAzElIn, kScannerAzElOut,
                                          kScannerAzIn,   kScannerElIn,   kPowerBoardIn,  k5VIn,
                                          k3VIn,          kHumidityAi,    kEnableRotator, kEnableSensor1,
                                          kEnableSensor2, kAssert,        kPowerBoardTemp2, kPowerBoardHumid};
    // Handles are reset after clearing so that none is left pointing at a task the driver has
    // dropped.
    for (TaskId id : kCleared) {
        if (tasks_[id] != devices::kNoDaqTask) {
            daq_.ClearTask(tasks_[id]);
            tasks_[id] = devices::kNoDaqTask;
        }
    }
    if (errorLog_)
        std::fclose(errorLog_);
    deviceLock_.Close();
}

// The hub's status reporter becomes the logger when there is one; otherwise the current logger
// stays. The parameters are rebuilt to carry that logger, and the wiring option is read now
// because Initialize needs it.
void Scanner::SetHub(SensorData* data)
{
    data_ = data;
    if (data_ && data_->GetStatus())
        logger_ = data_->GetStatus();
    factory_ = std::make_unique<FactoryParams>(logger_);
    if (factory_->Read(false))
        factory_->GetInt("OCB_DIFF_COMMS", ocbDiffComms_);
}

void Scanner::SetLogger(MessageSink* logger)
{
    logger_ = logger;
}

// The text is passed as an argument and not as the format, so a percent sign in it, as in a driver
// message, is printed as it is.
void Scanner::LogLevel(uint8_t level, const char* text)
{
    Log(logger_, level, "%s", text);
}

void Scanner::SetConfig(const ScannerCFG& cfg)
{
    std::lock_guard lock(cfgLock_);
    cfg_ = cfg;
}

ScannerCFG Scanner::GetConfig() const
{
    std::lock_guard lock(cfgLock_);
    return cfg_;
}

// NaN fails the comparison as well and ends up at the lower bound.
void Scanner::SetRefractiveIndex(double n)
{
    // Never below 1e-9: the feedback conversion divides by it.
    refractiveIndex_ = n > 1e-9 ? n : 1e-9;
}

// The file is read without the lock, and the whole set is then replaced at once, so a conversion
// never works with a mix of old and new scales. If the file cannot be read, the current scales
// stay in use.
void Scanner::ReadScaleFactors()
{
    if (!factory_->Read(false))
        return;
    Scales scales = GetScales();
    factory_->GetDouble("AZ_AI_NEG_V_TO_DEG", scales.azInNegative);
    factory_->GetDouble("AZ_AI_POS_V_TO_DEG", scales.azInPositive);
    factory_->GetDouble("EL_AI_NEG_V_TO_DEG", scales.elInNegative);
    factory_->GetDouble("EL_AI_POS_V_TO_DEG", scales.elInPositive);
    factory_->GetDouble("AZ_AO_DEG_TO_VOLT", scales.azOut);
    factory_->GetDouble("EL_AO_DEG_TO_VOLT", scales.elOut);
    std::lock_guard lock(cfgLock_);
    scales_ = scales;
}

Scanner::Scales Scanner::GetScales() const
{
    std::lock_guard lock(cfgLock_);
    return scales_;
}

// Negative status values are errors. The result is false for those even when nothing is logged, so
// callers can rely on it in both cases.
bool Scanner::CheckDAQmxError(int32_t status)
{
    if (status >= 0)
        return true;  // warnings are ignored
    // A scan asked to stop loses its clock edges on purpose: a read that then times out is no
    // fault to report.
    if (status == daq::kErrorTimeout && data_) {
        if (const AutoMode* autoMode = data_->GetAuto(); autoMode && autoMode->AcquisitionStopAsked())
            return false;
    }
    // The text describes the driver's latest failure, so it is fetched before any other driver
    // call is made.
    std::string info = daq_.ExtendedErrorInfo();
    if (info.size() > 1023)
        info.resize(1023);
    const std::string text = "DAQmx Error: " + info;
    LogLevel(kLevelInfo, text.c_str());
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
    return false;
}

// Driver errors are logged one by one and do not stop the sequence, so the result is true even if
// some tasks could not be created. Scales are loaded first because the drive conversions depend on
// them.
bool Scanner::Initialize()
{
    LogLevel(kLevelInfo, "Initializing the IO ...");
    ReadScaleFactors();
    if (data_)
        data_->SetScannerAngles(0.0f, 0.0f);

    // Allocation failures are reported and initialisation goes on, as the board still switches
    // its power lines; the drive operations check their buffers before they use them.
    auto allocate = [this](auto& buffer, std::size_t count, const char* failure) {
        // The element type is taken from the buffer itself, so one lambda serves the float and the
        // double buffers.
        buffer = TryAllocate<typename std::remove_reference_t<decltype(buffer)>::element_type>(count);
        if (!buffer)
            LogLevel(kLevelError, failure);
    };
    // A raster needs two values per point plus the closing pair, so this buffer must hold at least
    // 2 * (kMaxRasterPoints + 1) samples.
    allocate(drive_, kDriveSamples, "     ERROR allocating Scanner data out memory");
    allocate(azLineVolts_, kLineSamples, "     ERROR allocating Scanner Data in memory");
    allocate(rasterAzVolts_, kLineSamples, "     ERROR allocating Scanner Data in memory");
    allocate(rasterElVolts_, kLineSamples, "     ERROR allocating Scanner Data in memory");
    allocate(azProfile_, kLineSamples, "     ERROR allocating Scanner voltage memory");
    // Raster feedback arrives as pairs, so this must hold at least 2 * kMaxRasterPoints samples.
    allocate(readBack_, kReadBackSamples, "     ERROR allocating Scanner voltage in memory");

    // Digital tasks are started right away and stay running, so WriteLine only has to change the
    // level.
    auto digitalOut = [this](TaskId id, const char* name, const char* lines) {
        CheckDAQmxError(daq_.CreateTask(name, &tasks_[id]));
        CheckDAQmxError(daq_.CreateDigitalOutputChannel(tasks_[id], lines, "", daq::kOneChannelForAllLines));
        CheckDAQmxError(daq_.StartTask(tasks_[id]));
    };
    // Analog tasks are created but not started: their clock is set anew before each use, which
    // requires a stopped task.
    auto analogOut = [this](TaskId id, const char* name, const char* channels) {
        CheckDAQmxError(daq_.CreateTask(name, &tasks_[id]));
        CheckDAQmxError(
            daq_.CreateAnalogOutputVoltageChannel(tasks_[id], channels, "", kRangeMin, kRangeMax, daq::kVolts));
    };
    auto analogIn = [this](TaskId id, const char* name, const char* channels, int32_t terminal) {
        CheckDAQmxError(daq_.CreateTask(name, &tasks_[id]));
        CheckDAQmxError(daq_.CreateAnalogInputVoltageChannel(tasks_[id], channels, "", terminal, kRangeMin,
                                                             kRangeMax, daq::kVolts));
    };
    // Only the mirror feedback inputs depend on this option; the supply and sensor inputs are
    // always referenced to ground.
    const int32_t feedbackTerminal = ocbDiffComms_ > 0 ? daq::kDifferential : daq::kNonReferencedSingleEnded;

    digitalOut(kEnableRotator, "Enable Rotator", "/Dev1/port2/line6,");
    digitalOut(kEnableSensor1, "Enable Sensor 1", "/Dev1/port1/line6,");
    digitalOut(kEnableSensor2, "Enable Sensor 2", "/Dev1/port2/line7,");
    digitalOut(kEnableScanner, "Enable Scanner", "/Dev1/port2/line5,");
    analogOut(kScannerAz, "ScannerAZ", "Dev1/ao1");
    analogOut(kScannerEl, "ScannerEL", "Dev1/ao0");
    // The channel order fixes the order inside a pair: StartRaster writes AZ first because ao1
    // comes first here.
    analogOut(kScannerAzElOut, "ScannerAZELOUT", "Dev1/ao1,Dev1/ao0");
    analogIn(kScannerAzIn, "ScannerAZIN", "Dev1/ai4", feedbackTerminal);
    CheckDAQmxError(daq_.SetAnalogInputLowpassEnable(tasks_[kScannerAzIn], "", true));
    CheckDAQmxError(daq_.SetAnalogInputLowpassCutoff(tasks_[kScannerAzIn], "", kLowpassCutoff));
    analogIn(kScannerElIn, "ScannerELIN", "Dev1/ai1", feedbackTerminal);
    CheckDAQmxError(daq_.SetAnalogInputLowpassEnable(tasks_[kScannerElIn], "", true));
    CheckDAQmxError(daq_.SetAnalogInputLowpassCutoff(tasks_[kScannerElIn], "", kLowpassCutoff));
    // AZ before EL again, which ReadRasterVolts relies on when it splits the samples.
    analogIn(kScannerAzElIn, "ScannerAZELIN", "Dev1/ai4,Dev1/ai1", feedbackTerminal);
    analogIn(kPowerBoardIn, "PowerBrdIN", "Dev1/ai11", daq::kReferencedSingleEnded);
    analogIn(k5VIn, "5VIN", "Dev1/ai5", daq::kReferencedSingleEnded);
    analogIn(k3VIn, "3VIN", "Dev1/ai13", daq::kReferencedSingleEnded);
    analogIn(kHumidityAi, "HumidityAI", "Dev1/ai6", daq::kReferencedSingleEnded);
    digitalOut(kEnableLaser, "Enable Laser", "/Dev1/port2/line2,");
    digitalOut(kEnableOcb, "Enable OCB", "/Dev1/port1/line0,");
    digitalOut(kDisablePb, "Disable PB", "/Dev1/port2/line0,");
    analogIn(kPowerBoardTemp2, "PowerBrd Temp2", "Dev1/ai14", daq::kReferencedSingleEnded);
    analogIn(kPowerBoardHumid, "PowerBrd Humid", "Dev1/ai3", daq::kReferencedSingleEnded);

    LogLevel(kLevelInfo, "     Successful");
    // Set last, so the calls that test it are refused while the tasks are still being created.
    initialized_ = true;
    return true;
}

// ---- enable lines --------------------------------------------------------------------------------

bool Scanner::WriteLine(TaskId task, uint8_t level)
{
    // The task handles have no meaning before Initialize.
    if (!initialized_)
        return false;
    Lock();
    int32_t written = 0;
    const uint8_t data[1] = {level};
    const bool ok = CheckDAQmxError(
        daq_.WriteDigitalLines(tasks_[task], 1, true, kLineTimeout, daq::kGroupByChannel, data, &written));
    Unlock();
    return ok;
}

// These switches drop the result, so a failed write shows up only in the log.
void Scanner::EnableScanner(uint8_t on) { WriteLine(kEnableScanner, on); }
void Scanner::EnableOCB(uint8_t on) { WriteLine(kEnableOcb, on); }
void Scanner::EnableLaser(uint8_t on) { WriteLine(kEnableLaser, on); }
void Scanner::EnableRotator(uint8_t on) { WriteLine(kEnableRotator, on); }
void Scanner::EnableSensor1(uint8_t on) { WriteLine(kEnableSensor1, on); }

void Scanner::EnableSensor2(bool on)
{
    if (!initialized_)
        return;
    // The status byte is posted after the device lock is released (lock order).
    if (WriteLine(kEnableSensor2, on ? 1 : 0) && data_)
        data_->SetAuxPowerState(on ? kAuxPowerOn : kAuxPowerOff);
}

// ---- power board ---------------------------------------------------------------------------------

bool Scanner::GetPowerBoardVersion(uint8_t* version)
{
    // Tells the board versions apart by a loop-back: one line is driven high and another is read,
    // and only version D returns the level. If the probe fails, version and powerBoardD_ keep
    // their old values. Its outcome decides whether ReadPowerBoardTemp2Humidity measures and
    // whether EmergencyShutdown acts, so it belongs before both.
    if (!initialized_)
        return false;
    Lock();
    bool result = false;
    devices::DaqTask out = devices::kNoDaqTask;
    devices::DaqTask in = devices::kNoDaqTask;
    // The loop body runs once; break leads from a failed step to the common cleanup below.
    do {
        CheckDAQmxError(daq_.CreateTask("PB OUT", &out));
        CheckDAQmxError(daq_.CreateDigitalOutputChannel(out, "/Dev1/port0/line5,", "", daq::kOneChannelForAllLines));
        CheckDAQmxError(daq_.StartTask(out));
        int32_t written = 0;
        const uint8_t high[1] = {1};
        if (!CheckDAQmxError(
                daq_.WriteDigitalLines(out, 1, true, kProbeTimeout, daq::kGroupByChannel, high, &written)))
            break;
        // The loop-back needs the line to settle before it is read.
        platform::Sleep(250);
        CheckDAQmxError(daq_.CreateTask("PB IN", &in));
        CheckDAQmxError(daq_.CreateDigitalInputChannel(in, "/Dev1/port0/line1,", "", daq::kOneChannelForAllLines));
        CheckDAQmxError(daq_.StartTask(in));
        uint8_t buffer[2] = {0, 0};
        int32_t read = 0, bytesPerSample = 0;
        if (!CheckDAQmxError(
                daq_.ReadDigitalLines(in, 1, kProbeTimeout, daq::kGroupByChannel, buffer, &read, &bytesPerSample)))
            break;
        const uint8_t found = buffer[0] == 1 ? kPowerBoardD : 0;
        result = found == kPowerBoardD;
        if (version)
            *version = found;
        // Stored for later calls, also when the caller passes a null version.
        powerBoardD_ = found > 0;
    } while (false);
    // Both probe tasks are temporary. Clearing them frees their names and lines, so the probe can
    // be repeated.
    if (in != devices::kNoDaqTask)
        CheckDAQmxError(daq_.ClearTask(in));
    if (out != devices::kNoDaqTask)
        CheckDAQmxError(daq_.ClearTask(out));
    Unlock();
    return result;
}

void Scanner::SetAssertLine(uint8_t level)
{
    if (!initialized_)
        return;
    // Created anew at every call. The driver refuses a second task of the name; that refusal is
    // reported and the task of the first call is started and written instead.
    devices::DaqTask task = devices::kNoDaqTask;
    if (CheckDAQmxError(daq_.CreateTask("ASSERT", &task)) && task != devices::kNoDaqTask) {
        // Should the driver accept the name again, the older task is released before its handle is
        // replaced.
        if (tasks_[kAssert] != devices::kNoDaqTask)
            daq_.ClearTask(tasks_[kAssert]);
        tasks_[kAssert] = task;
        CheckDAQmxError(daq_.CreateDigitalOutputChannel(tasks_[kAssert], "/Dev1/port1/line5,", "",
                                                        daq::kOneChannelForAllLines));
    }
    CheckDAQmxError(daq_.StartTask(tasks_[kAssert]));
    Lock();
    int32_t written = 0;
    const uint8_t data[1] = {level};
    CheckDAQmxError(
        daq_.WriteDigitalLines(tasks_[kAssert], 1, true, kProbeTimeout, daq::kGroupByChannel, data, &written));
    Unlock();
}

// Blocks the caller for at least 3.5 seconds, the sum of its waits. It does nothing beyond the
// message unless GetPowerBoardVersion has found a version D board.
void Scanner::EmergencyShutdown()
{
    std::printf("Enabling Emergency ShutDn\n");
    std::fflush(stdout);
    platform::Sleep(250);
    if (!powerBoardD_)
        return;  // a version C board has no controlled power-down

    // The scan is stopped first and gets two seconds to end, so the laser and the mirrors are not
    // cut off in the middle of a line.
    if (data_) {
        if (AutoMode* autoMode = data_->GetAuto())
            autoMode->SetScanning(0);
    }
    platform::Sleep(2000);
    if (data_) {
        if (MicroP* microP = data_->GetMicroP())
            microP->RequestLaserState(0);
    }
    // The laser goes first and its supplies after it, each stage given time to wind down.
    platform::Sleep(250);
    EnableLaser(0);
    EnableSensor1(0);
    platform::Sleep(250);
    EnableRotator(0);
    platform::Sleep(250);
    EnableScanner(0);
    platform::Sleep(250);
    EnableOCB(0);
    platform::Sleep(250);
    SetAssertLine(0);

    // Switches the power board, and with it this computer, off. Logged loudly: nothing else
    // says why the sensor went dark.
    LogLevel(kLevelError, "EMERGENCY SHUTDOWN: switching the power board off");
    // This must stay the last step, as nothing after it can be expected to run.
    int32_t written = 0;
    const uint8_t high[1] = {1};
    if (initialized_)
        CheckDAQmxError(
            daq_.WriteDigitalLines(tasks_[kDisablePb], 1, true, kProbeTimeout, daq::kGroupByChannel, high, &written));
}

// The caller must hold the device lock until it has converted the samples, since the sensor reads
// share their buffers. The buffer must have room for the given number of samples. The task is left
// stopped, ready for the next clock setting.
bool Scanner::ReadSensor(TaskId task, double rate, std::size_t samples, double* buffer)
{
    CheckDAQmxError(daq_.StopTask(tasks_[task]));
    CheckDAQmxError(
        daq_.ConfigureSampleClock(tasks_[task], "OnboardClock", rate, daq::kRisingEdge, daq::kFiniteSamples, samples));
    int32_t read = 0;
    const bool ok = CheckDAQmxError(daq_.ReadAnalog(tasks_[task], static_cast<int32_t>(samples), kSensorTimeout,
                                                    daq::kGroupByChannel, std::span<double>(buffer, samples), &read));
    CheckDAQmxError(daq_.StopTask(tasks_[task]));
    return ok;
}

bool Scanner::ReadPowerBoardTemp(float& celsius)
{
    // Refused during a scan, with the output left untouched, so a caller must check the result
    // before using the value.
    if (data_ && data_->IsScanning())
        return false;
    Lock();
    ReadSensor(kPowerBoardIn, kSlowRate, kSensorSamples, sensorSamples_);
    celsius = PeriodToCelsius(sensorSamples_, kPeriodThreshold);
    Unlock();
    return true;
}

bool Scanner::ReadPowerBoardTemp2Humidity(float& celsius, float& percent)
{
    if (data_ && data_->IsScanning())
        return false;
    // Without a version D board these two sensors are not read, and the zeros are returned as a
    // success.
    if (!powerBoardD_) {
        celsius = 0.0f;
        percent = 0.0f;
        return true;
    }
    Lock();
    ReadSensor(kPowerBoardTemp2, kDutyRate, kSensorSamples, sensorSamples_);
    // Both sensors use sensorSamples_, so the temperature is worked out before the humidity read
    // overwrites it.
    celsius = DutyToCelsius(sensorSamples_, kTemp2Threshold);
    ReadSensor(kPowerBoardHumid, kDutyRate, kSensorSamples, sensorSamples_);
    percent = DutyToHumidity(sensorSamples_, kHumidityThreshold);
    Unlock();
    return true;
}

bool Scanner::ReadSupplyVoltages(float& volts5, float& volts3)
{
    if (data_ && data_->IsScanning())
        return false;
    // Averages the shared supply buffer, so it has to be called after one read and before the
    // next.
    auto mean = [this]() {
        double sum = 0.0;
        for (double v : supplySamples_)
            sum += v;
        return static_cast<float>(sum / static_cast<double>(kSupplySamples));
    };
    Lock();
    ReadSensor(k5VIn, kSlowRate, kSupplySamples, supplySamples_);
    volts5 = mean();
    ReadSensor(k3VIn, kSlowRate, kSupplySamples, supplySamples_);
    volts3 = mean();
    Unlock();
    return true;
}

float Scanner::PeriodToCelsius(std::span<const double> s, double threshold)
{
    const std::size_t n = s.size();
    // These defaults apply when no edge is found: a period of 1 gives about -271.7 C, a value no
    // working sensor reports.
    std::size_t start = 0, end = 1;
    std::size_t i = NextRisingEdge(s, threshold, 0);
    if (i < n)
        start = i;
    i = NextRisingEdge(s, threshold, i);
    if (i < n)
        end = i;
    // The sensor's period at 1 kHz is milliseconds; 640 us per kelvin above -273.25 C.
    const float period = static_cast<float>(static_cast<double>(end) - static_cast<double>(start));
    return period * 1000.0f / 640.0f - 273.25f;
}

namespace {

// Fraction of a period the signal is high, from the first whole high and low phase after the
// first rising edge; -1 when the phases add up to nothing.
float Duty(std::span<const double> s, double threshold)
{
    // Two low samples, 30 high, 70 low and then high again give start = 2, high = 30, low = 70 and
    // a duty of 0.3. The samples must reach a full period past the first edge, as a phase that is
    // cut off counts only as far as it was recorded.
    const std::size_t n = s.size();
    std::size_t start = 0;
    std::size_t i = NextRisingEdge(s, threshold, 0);
    if (i < n)
        start = i;
    while (i < n && s[i] >= threshold)
        ++i;
    const double high = static_cast<double>(i) - static_cast<double>(start);
    start = i;
    while (i < n && s[i] < threshold)
        ++i;
    const double low = static_cast<double>(i) - static_cast<double>(start);
    // The sum is zero only for an empty span, and this test keeps it out of the division.
    if (!(std::fabs(high + low) > 0.01))
        return -1.0f;
    return static_cast<float>(std::fabs(high) / std::fabs(high + low));
}

}  // namespace

// A duty of 0.4 gives 0.4 * 175.72 - 46.85 = 23.44 C. The negative marker from Duty becomes a
// fixed 10 degrees.
float Scanner::DutyToCelsius(std::span<const double> samples, double threshold)
{
    const float duty = Duty(samples, threshold);
    return duty < 0.0f ? 10.0f : duty * 175.72f - 46.85f;
}

// A duty of 0.4 gives 0.4 * 125 - 6 = 44 percent, and the negative marker again becomes 10. The
// result is not limited to the range from 0 to 100: duties below 0.048 come out negative.
float Scanner::DutyToHumidity(std::span<const double> samples, double threshold)
{
    const float duty = Duty(samples, threshold);
    return duty < 0.0f ? 10.0f : duty * 125.0f - 6.0f;
}

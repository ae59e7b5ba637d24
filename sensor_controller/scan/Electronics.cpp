/*
 * Runs a waveform digitizer card from opening to converted samples. Init allocates the read
 * buffers and opens the card, Configure turns the stored settings block into driver calls, and an
 * acquisition then goes through arming, waiting and reading, in that order. ReadRange is where
 * card data enters the buffers and is converted in place; the span getters expose those buffers
 * afterwards. Settings live under cfgLock_ and card access under the recursive driverLock_. No
 * method takes driverLock_ while holding cfgLock_, and keeping that order avoids a deadlock, since
 * ConfigureFrame takes them the other way round.
 */
#include "sensor_controller/scan/Electronics.h"

#include "platform/Clock.h"
#include "sensor_controller/core/SensorData.h"
#include "sensor_controller/core/StatusReporter.h"
#include "sensor_controller/scan/AutoMode.h"
#include "utils/MessageSink.h"

#include <cstdarg>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <new>
#include <string>

namespace {

using devices::kDigitizerSuccess;
using devices::kDigitizerWarning;
using devices::kDigitizerTimeout;

// The card's only resource on this PC.
constexpr const char* kResource = "PCI::INSTR0";
// Two converters interleaved on channel 1: 4 GS/s on one channel.
constexpr int32_t kConvertersPerChannel = 2;
constexpr int32_t kChannelMask = 1;
// Control I/O connector 9 carries the trigger-enable signal 1650 the laser board expects.
constexpr int32_t kControlConnector = 9;
constexpr int32_t kControlSignal = 1650;
constexpr int32_t kCouplingDc50 = 3;
constexpr int32_t kChannel1 = 1;
// Goes to the trigger class, while kChannel1 goes to the trigger source. Configure has to pick
// both from the same side, channel or external input, for the card to trigger on the source whose
// level was set.
constexpr uint32_t kChannel1Pattern = 1;
// Self-calibration of the current configuration only (type 4), modifier 1.
constexpr int32_t kCalibrationType = 4;
constexpr int32_t kCalibrationModifier = 1;
// acquireEx: normal mode, flags 4 (reset the time stamps of the sequence).
constexpr int32_t kAcquireFlags = 4;

// Turns an allocation failure into a null pointer, so Init can report it and return false instead
// of throwing. The for_overwrite form leaves arithmetic elements uninitialized, which spares
// clearing 200 MB; their contents mean nothing until a read has filled them.
template <typename T>
std::unique_ptr<T[]> TryAllocate(std::size_t count)
{
    try {
        return std::make_unique_for_overwrite<T[]>(count);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Writes to standard output without needing a logger, and flushes so the text shows at once even
// when the output is buffered.
void Console(const char* text)
{
    std::printf("%s\n", text);
    std::fflush(stdout);
}

}  // namespace

Electronics::Electronics(devices::DigitizerDriver& driver) : driver_(driver) {}

// Closes the card only if InitWithOptions succeeded. Because open_ is set right after that call, a
// card whose later set-up steps failed is still closed here.
Electronics::~Electronics()
{
    std::lock_guard driver(driverLock_);
    if (open_)
        driver_.Close(instrument_);
}

// A data object without a status reporter leaves the present logger in place. A null data object
// is allowed: stop requests then read as false and temperatures are not passed on.
void Electronics::SetHub(SensorData* data)
{
    data_ = data;
    if (data_ && data_->GetStatus())
        logger_ = data_->GetStatus();
}

// Formats first and hands the result over as a "%s" argument, so a percent sign inside a driver
// message is not taken as a format again. Text beyond 1023 characters is cut by vsnprintf.
void Electronics::Info(const char* format, ...)
{
    if (!logger_)
        return;
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    logger_->LogMessageLevel(kLevelInfo, "%s", text);
}

void Electronics::Level(uint8_t level, const char* format, ...)
{
    if (!logger_)
        return;
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    logger_->LogMessageLevel(level, "%s", text);
}

// A warning counts as usable: the configuration steps log it, in many cases read back what the
// card adopted, and carry on. Every other status except success is an error.
bool Electronics::IsError(int32_t status) const
{
    return status != kDigitizerSuccess && status != kDigitizerWarning;
}

// Asks the driver for the message text, so callers hold driverLock_ when they come here.
void Electronics::printAcqError(const char* function, int32_t status)
{
    Info("    function: %s. ", function);
    std::string message = driver_.ErrorMessage(instrument_, status);
    if (message.size() > 127)
        message.resize(127);  // the driver's text buffer holds 128 characters
    Info("inside printAcqError    %s\n", message.c_str());
}

// Allocates all buffers before touching the card, so running out of memory leaves it unopened. A
// false result can come from any stage, and the reads check the buffers themselves for that
// reason.
bool Electronics::Init(bool calibrate)
{
    // Fetched again because the data object may have gained its status reporter since SetHub.
    if (data_ && data_->GetStatus())
        logger_ = data_->GetStatus();
    if (logger_)
        logger_->LogMessage("Initializing Electronics ...");

    samples_ = TryAllocate<int16_t>(kSampleBufferBytes / sizeof(int16_t));
    if (!samples_) {
        Console("ERROR: memory allocation, Main Retrieve Buffer!");
        platform::Sleep(1000);
        Info("     ERROR: memory allocation, Main Retrieve Buffer\n");
        return false;
    }
    descriptors_ = TryAllocate<devices::SegmentDescriptor>(kMaxSegments);
    if (!descriptors_) {
        Info("     ERROR: memory allocation, Main SegmentDescriptor Buffer\n");
        return false;
    }
    positions_ = TryAllocate<double>(kMaxSegments);
    if (!positions_) {
        Info("     ERROR: memory allocation, Timestamp Buffer\n");
        return false;
    }
    timeStamps_ = TryAllocate<uint32_t>(kMaxSegments);
    if (!timeStamps_) {
        Info("     ERROR: memory allocation, Timestamp Segments Buffer\n");
        return false;
    }

    const char* options = "DMA=TRUE";
    if (!calibrate) {
        options = "DMA=TRUE, CAL=FALSE";
        Level(kLevelError, "   WARNING CALIBRATION OFF");
    }

    std::lock_guard driver(driverLock_);
    int32_t count = 0;
    driver_.CountInstruments(&count);

    int32_t status = driver_.InitWithOptions(kResource, false, false, options, &instrument_);
    if (IsError(status)) {
        Console("failed init with options");
        printAcqError("Acqrs_InitWithOptions", status);
        return false;
    }
    // Set before the remaining steps, since from here on the destructor owes the card a Close
    // whatever they return.
    open_ = true;

    driver_.CountChannels(instrument_, &count);

    status = driver_.ConfigureChannelCombination(instrument_, kConvertersPerChannel, kChannelMask);
    if (status != kDigitizerSuccess) {
        printAcqError("AcqrsD1_configChannelCombination", status);
        if (status != kDigitizerWarning) {
            Console("AcqrsD1_configChannelCombination failure");
            return false;
        }
    }
    status = driver_.ConfigureControlIo(instrument_, kControlConnector, kControlSignal, 0, 0.0);
    if (status != kDigitizerSuccess) {
        printAcqError("AcqrsD1_configControlIO", status);
        if (status != kDigitizerWarning) {
            Console("AcqrsD1_configControlIO failure");
            return false;
        }
    }

    // Runs while this thread already holds driverLock_; the lock is recursive, so the nested
    // attempt succeeds at once.
    ReadTemperature();
    Info("   Successful\n");
    return true;
}

// Only stores the block. The card keeps its present settings until the next Configure, which works
// from a copy of what is stored here.
void Electronics::SetCFG(const DigitizerCFG& cfg)
{
    std::lock_guard lock(cfgLock_);
    cfg_ = cfg;
    readRefusalSaid_ = false;  // a new block: its own refusal is said again
}

DigitizerCFG Electronics::GetCFG() const
{
    std::lock_guard lock(cfgLock_);
    return cfg_;
}

// Changes one field of the stored block, so a later SetCFG replaces this level with its own.
void Electronics::SetTriggerLevel(float level)
{
    std::lock_guard lock(cfgLock_);
    cfg_.TriggerLevel = level;
}

uint16_t Electronics::GetSamplesPerSegment() const
{
    std::lock_guard lock(cfgLock_);
    return cfg_.NumSamples;
}

uint16_t Electronics::GetSegmentsPerLine() const
{
    std::lock_guard lock(cfgLock_);
    return cfg_.NumWaveforms;
}

uint8_t Electronics::GetGainCode() const
{
    std::lock_guard lock(cfgLock_);
    return cfg_.GainCode;
}

// Divides the byte limit by the size of one segment, then caps the result by the descriptor and
// position arrays. With 10,000 samples a segment takes 20,000 bytes, giving 5,000 segments; with
// 1,000 samples the division gives 50,000 and the cap brings it to 12,000.
uint32_t Electronics::MaxSegmentsPerRead(uint32_t samples)
{
    if (samples == 0)
        return 0;
    const uint64_t bySize = static_cast<uint64_t>(kReadBytes) / (static_cast<uint64_t>(samples) * sizeof(int16_t));
    return static_cast<uint32_t>(std::min<uint64_t>(bySize, kMaxSegments));
}

// The limit is inclusive: 10,000 samples by 5,000 segments is exactly 100,000,000 bytes and fits,
// 5,001 segments do not. Checking count first also bounds the 64-bit product, which therefore
// cannot overflow for any 32-bit sample count.
bool Electronics::ReadFits(uint32_t samples, uint32_t count)
{
    if (samples == 0 || count == 0 || count > kMaxSegments)
        return false;
    return static_cast<uint64_t>(samples) * count * sizeof(int16_t) <= static_cast<uint64_t>(kReadBytes);
}

bool Electronics::Configure()
{
    // One copy serves the whole method, so a block arriving midway cannot mix its values with the
    // old ones.
    const DigitizerCFG cfg = GetCFG();
    Info("Configuring Electronics ...");

    // S and W come from the network: a block whose lines cannot be read into the buffers is
    // refused before the card is touched.
    if (!ReadFits(cfg.NumSamples, cfg.NumWaveforms)) {
        Level(kLevelError,
              "     ERROR: Digitizer CFG refused, samples: %u, waveforms: %u (at most %zu waveforms and %d bytes a line)",
              static_cast<unsigned>(cfg.NumSamples), static_cast<unsigned>(cfg.NumWaveforms), kMaxSegments,
              kReadBytes);
        return false;
    }
    std::lock_guard driver(driverLock_);
    const bool external = cfg.ExtTrigger != 0;
    // Without an external trigger, channel 1 triggers on its own signal, and cfg.TriggerLevel then
    // applies to that channel.
    const int32_t triggerChannel = external ? devices::kExternalTriggerChannel : kChannel1;

    double fullScale = 0.0, offset = 0.0;
    int32_t coupling = 0, bandwidth = 0;

    // The block gives the delay in nanoseconds and the driver takes seconds: 500 becomes 5e-7.
    int32_t status = driver_.ConfigureHorizontal(instrument_, kSamplingInterval,
                                                 static_cast<double>(cfg.TriggerDelayNs) / 1e9);
    if (status != kDigitizerSuccess) {
        printAcqError("AcqrsD1_configHorizontal", status);
        if (status != kDigitizerWarning)
            return false;
        driver_.GetVertical(instrument_, devices::kExternalTriggerChannel, &fullScale, &offset, &coupling, &bandwidth);
        Info("   New Parameters: fullScale: %.1f, offset: %.1f, coupling: %d, bandwidth: %d", fullScale, offset,
             coupling, bandwidth);
    }

    // The external input gets its range and offset before the trigger source is set on it; with
    // internal triggering its settings are left alone.
    if (external) {
        status = driver_.ConfigureVertical(instrument_, devices::kExternalTriggerChannel, cfg.ExtFullScale,
                                           cfg.ExtOffset, kCouplingDc50, cfg.ExtBandwidth);
        if (status != kDigitizerSuccess) {
            printAcqError("AcqrsD1_configVertical External Trigger", status);
            if (status != kDigitizerWarning)
                return false;
            driver_.GetVertical(instrument_, devices::kExternalTriggerChannel, &fullScale, &offset, &coupling,
                                &bandwidth);
            Info("   New Parameters Ext Trig: FS: %.1fV, offset: %.1fV, coupling: %d, bandwidth: %d", fullScale,
                 offset, coupling, bandwidth);
        }
    }

    status = driver_.ConfigureTriggerClass(instrument_, 0, external ? devices::kExternalTriggerPattern : kChannel1Pattern,
                                           0, 0, 0.0, 0.0);
    if (status != kDigitizerSuccess) {
        printAcqError("AcqrsD1_configTrigClass", status);
        if (status != kDigitizerWarning)
            return false;
    }

    status = driver_.ConfigureTriggerSource(instrument_, triggerChannel, 0, 0, cfg.TriggerLevel, 0.0);
    if (status != kDigitizerSuccess) {
        printAcqError("AcqrsD1_configTrigSource", status);
        if (status != kDigitizerWarning)
            return false;
        int32_t slope = 0;
        double level1 = 0.0, level2 = 0.0;
        driver_.GetTriggerSource(instrument_, devices::kExternalTriggerChannel, &coupling, &slope, &level1, &level2);
        Info("     New Trigger Params: %d cp, %d sl, %.1f lvl", coupling, slope, level1);
    }

    status = driver_.ConfigureVertical(instrument_, kChannel1, cfg.Ch1FullScale, cfg.Ch1Offset, kCouplingDc50,
                                       cfg.Ch1Bandwidth);
    if (status != kDigitizerSuccess) {
        printAcqError("AcqrsD1_configVertical", status);
        if (status != kDigitizerWarning)
            return false;
        driver_.GetVertical(instrument_, kChannel1, &fullScale, &offset, &coupling, &bandwidth);
        Info("   New Parameters Ch 1: FS: %.1fV, offset: %.1fV, coupling: %d, bandwidth: %d", fullScale, offset,
             coupling, bandwidth);
    }

    // One memory segment per waveform of a line. ConfigureFrame later replaces this count with its
    // own.
    status = driver_.ConfigureMemory(instrument_, cfg.NumSamples, cfg.NumWaveforms);
    if (status != kDigitizerSuccess) {
        printAcqError("AcqrsD1_configMemoryEx", status);
        if (status != kDigitizerWarning)
            return false;
        uint64_t samples = 0;
        int32_t segments = 0, banks = 0, flags = 0;
        driver_.GetMemoryEx(instrument_, &samples, &segments, &banks, &flags);
        Info("   New Parameters: nbrSegments: %d, nbrBanks: %d, flags: %d", segments, banks, flags);
    }

    // A short arm and stop makes the card settle its memory layout before it is read back.
    driver_.Acquire(instrument_);
    driver_.StopAcquisition(instrument_);
    int32_t samples = 0, segments = 0;
    driver_.GetMemory(instrument_, &samples, &segments);
    if (samples != cfg.NumSamples || segments != cfg.NumWaveforms)
        Info("     Parameters adapted samples: %d, segments: %d", samples, segments);

    // The pad is the card's extra room per segment, needed for the memory estimate below.
    int32_t pad = 0;
    status = driver_.GetInstrumentInfo(instrument_, "TbSegmentPad", &pad);
    if (status != kDigitizerSuccess) {
        printAcqError("AcqrsD1_getInstrumentInfo", status);
        if (status != kDigitizerWarning)
            return false;
    }

    // Comes after all the settings, because this calibration covers only the configuration in
    // force at the time of the call.
    driver_.Calibrate(instrument_, kCalibrationType, kCalibrationModifier, 0);

    // Estimates bytes as padded samples times one segment more than asked, at two bytes a sample.
    // It only warns, and it is stricter than ReadFits: 10,000 samples by 5,000 waveforms with a
    // pad of 0 gives 10,000 * 5,001 * 2 = 100,020,000, over the limit, though the read itself
    // fits.
    const int64_t needed = (static_cast<int64_t>(cfg.NumSamples) + pad) * (static_cast<int64_t>(cfg.NumWaveforms) + 1) * 2;
    if (needed > kCardMemoryBytes)
        Info("     WARNING: Digitizer, not enough memory for current CFG");

    const double temperature = ReadTemperature();
    // Reached only when no step failed, so after a first Configure that fails, ConfigureFrame
    // still sees the card as unconfigured and runs it again.
    configured_ = true;
    Info("     Configuration Complete, Temperature: %.1f", temperature);
    return true;
}

// Keeps the other settings and changes the segment count, configuring the card first if that has
// not been done. The count replaces the one set by Configure, so going back to line acquisitions
// takes another Configure.
bool Electronics::ConfigureFrame(uint32_t n)
{
    std::lock_guard driver(driverLock_);
    if (!configured_)
        Configure();
    const DigitizerCFG cfg = GetCFG();
    // n + 1 segments must still be a count the card takes.
    if (n >= static_cast<uint32_t>(INT32_MAX)) {
        Level(kLevelError, "     ERROR: Digitizer frame of %u segments refused", n);
        return false;
    }
    // The extra segment matches WaitForSegments, which waits for n + 1: a frame of 100 is set up
    // as 101 segments. The check above keeps the sum within int32_t.
    const int32_t segments = static_cast<int32_t>(n) + 1;
    int32_t status = driver_.ConfigureMemory(instrument_, cfg.NumSamples, segments);
    if (status != kDigitizerSuccess) {
        printAcqError("AcqrsD1_configMemoryEx", status);
        if (status != kDigitizerWarning)
            return false;
        uint64_t samples = 0;
        int32_t adopted = 0, banks = 0, flags = 0;
        driver_.GetMemoryEx(instrument_, &samples, &adopted, &banks, &flags);
        Info("   New Parameters: nbrSegments: %d", adopted);
    }

    driver_.Acquire(instrument_);
    driver_.StopAcquisition(instrument_);
    int32_t samples = 0, adopted = 0;
    driver_.GetMemory(instrument_, &samples, &adopted);

    int32_t pad = 0;
    status = driver_.GetInstrumentInfo(instrument_, "TbSegmentPad", &pad);
    if (status != kDigitizerSuccess) {
        printAcqError("AcqrsD1_getInstrumentInfo", status);
        if (status != kDigitizerWarning)
            return false;
    }

    driver_.Calibrate(instrument_, kCalibrationType, kCalibrationModifier, 0);

    const int64_t needed = (static_cast<int64_t>(pad) + 2 * static_cast<int64_t>(cfg.NumSamples)) *
                           (static_cast<int64_t>(cfg.NumWaveforms) + 1);
    if (needed > kCardMemoryBytes)
        Info("WARNING: Electronics, not enough memory for current CFG!");
    return true;
}

// Arms the card and returns without waiting for triggers; WaitForEnd or WaitForSegments does that.
// The lock is released in between, so a temperature read on another thread can slip in.
bool Electronics::Acquire()
{
    std::lock_guard driver(driverLock_);
    const int32_t status = driver_.AcquireEx(instrument_, 0, kAcquireFlags, 0, 0);
    if (IsError(status)) {
        printAcqError("AcqrsD1_acquireEx", status);
        // Keeps a failed start from leaving the card armed. It takes driverLock_ a second time,
        // which the recursive lock permits.
        StopAcquisition();
        return false;
    }
    return true;
}

bool Electronics::StopAcquisition()
{
    std::lock_guard driver(driverLock_);
    const int32_t status = driver_.StopAcquisition(instrument_);
    if (IsError(status)) {
        printAcqError("AcqrsD1_stopAcquisition", status);
        return false;
    }
    return true;
}

// With no data object or no auto mode there is nobody to ask for a stop, and the waits run to
// their normal end.
bool Electronics::StopAsked() const
{
    const AutoMode* autoMode = data_ ? data_->GetAuto() : nullptr;
    return autoMode && autoMode->AcquisitionStopAsked();
}

// Returns true only on plain success. It holds driverLock_ throughout, up to about a second
// without triggers, which is longer than a temperature read is willing to wait.
bool Electronics::WaitForEnd()
{
    std::lock_guard driver(driverLock_);
    // The card's time-out is waited in slices: a scan asked to stop (its laser off, so no
    // triggers come) is not kept waiting for the whole of it. A slice that times out leaves the
    // acquisition armed, as one long wait would.
    int32_t status = kDigitizerTimeout;
    for (int32_t waited = 0; waited < kWaitTimeoutMs; waited += kWaitSliceMs) {
        // With 1000 ms in slices of 50 ms this makes at most 20 waits. The min shortens the last
        // slice if the total is not a multiple of the slice.
        status = driver_.WaitForEndOfAcquisition(instrument_, std::min(kWaitSliceMs, kWaitTimeoutMs - waited));
        if (status != kDigitizerTimeout || StopAsked())
            break;
    }
    if (status == kDigitizerSuccess)
        return true;
    // The count tells the two failures apart: zero means no trigger arrived, while a partial count
    // means triggers came but did not fill the acquisition.
    int32_t segments = 0;
    driver_.ReportAcquiredSegments(instrument_, &segments);
    if (StopAsked())
        return false;  // the scan was stopped: the triggers ended on purpose
    if (segments == 0) {
        Info("Acquisition ERROR, TIMEOUT.  Check External Trigger\n");
        return false;
    }
    printAcqError("AcqrsD1_waitForEndOfAcquisition - failed", status);
    Info(" Number Segments Captured: %ld\n", static_cast<long>(segments));
    return false;
}

// Judges completion by the number of segments captured, not by the wait status. A partial count is
// asked again until the twelfth miss, so triggers that arrive slowly still complete the frame; a
// count of zero gives up at once.
bool Electronics::WaitForSegments(uint32_t n)
{
    // The card answers a finished acquisition with success once and then with a non-success
    // status, after which the segment count is asked. A driver that kept answering success would
    // hold this loop for ever, so successive successes are bounded too: after as many of them as
    // misses are allowed, the count is asked all the same.
    std::lock_guard driver(driverLock_);
    int misses = 0;
    int successes = 0;
    int32_t status = kDigitizerSuccess;
    for (;;) {
        status = driver_.WaitForEndOfAcquisition(instrument_, kWaitTimeoutMs);
        // Successes 1 to 11 in a row go back to waiting; the twelfth falls through to the count. A
        // non-success status gets there directly.
        if (status == kDigitizerSuccess && ++successes < kSegmentWaitMisses)
            continue;
        successes = 0;
        int32_t segments = 0;
        driver_.ReportAcquiredSegments(instrument_, &segments);
        // Compared in 64 bits so that n + 1 cannot wrap for the largest n.
        if (static_cast<int64_t>(segments) == static_cast<int64_t>(n) + 1)
            return true;
        // True exactly when one of the two failure exits below is about to be taken; misses + 1
        // anticipates the increment there. A requested stop then ends the wait without an error
        // message.
        if (segments == 0 || misses + 1 >= kSegmentWaitMisses) {
            if (StopAsked())
                return false;  // the scan was stopped: the triggers ended on purpose
        }
        if (segments == 0) {
            Info("Acquisition ERROR, TIMEOUT.  Check External Trigger\n");
            return false;
        }
        if (++misses >= kSegmentWaitMisses) {
            printAcqError("AcqrsD1_waitForEndOfAcquisition - failed", status);
            Info(" Number Segments Captured: %ld\n", static_cast<long>(segments));
            return false;
        }
    }
}

bool Electronics::ReadData()
{
    return ReadRange(0, GetSegmentsPerLine());
}

bool Electronics::ReadSegments(uint32_t first, uint32_t count)
{
    return ReadRange(first, count);
}

// Checks the buffers and sizes, has the driver fill the start of the buffers, then converts
// samples and time stamps. Reading a long frame in pieces overwrites the previous piece each time,
// so the caller must use one piece before asking for the next.
bool Electronics::ReadRange(uint32_t first, uint32_t count)
{
    const uint16_t samples = GetSamplesPerSegment();
    if (!samples_ || !descriptors_ || !positions_ || !timeStamps_) {
        Level(kLevelError, "     ERROR: Digitizer read before initialization");
        return false;
    }
    // S and the segment count come from the network (the digitizer block, the frame size): a read
    // that would not fit the buffers is refused.
    if (!ReadFits(samples, count) || first > static_cast<uint32_t>(INT32_MAX) - count) {
        // Said once per digitizer block: continuous manual acquisition asks for a read many times
        // a second, and the same block is refused every time until a new one arrives.
        if (!readRefusalSaid_.exchange(true))
            Level(kLevelError,
                  "     ERROR: Digitizer read refused, samples: %u, segments: %u (at most %zu segments and %d bytes)",
                  static_cast<unsigned>(samples), count, kMaxSegments, kReadBytes);
        return false;
    }

    // Both casts below hold: ReadFits has limited count to 12,000, so the subtraction above cannot
    // wrap, and first + count stays within int32_t.
    devices::ReadParameters parameters;
    parameters.dataType = 1;
    parameters.readMode = 1;
    parameters.firstSegment = static_cast<int32_t>(first);
    parameters.segmentCount = static_cast<int32_t>(count);
    parameters.firstSample = 0;
    parameters.samplesPerSegment = samples;
    // An offset equal to the segment length packs segments without gaps: with 1,000 samples,
    // segment k of this read starts at element 1,000 * k.
    parameters.segmentOffset = samples;
    // The driver is told the read limit, half of the allocated buffer, and ReadFits checks against
    // the same figure. Changing one without the other would break that agreement.
    parameters.dataArraySize = kReadBytes;
    parameters.descriptorArraySize = static_cast<int32_t>(count * sizeof(devices::SegmentDescriptor));
    parameters.flags = 0;

    devices::ReadResult result;
    std::lock_guard driver(driverLock_);
    const int32_t status = driver_.ReadData(
        instrument_, kChannel1, parameters,
        std::span<int16_t>(samples_.get(), kSampleBufferBytes / sizeof(int16_t)), &result,
        std::span<devices::SegmentDescriptor>(descriptors_.get(), kMaxSegments));
    if (IsError(status)) {
        // A scan that was stopped ended its acquisition on purpose: nothing to read, no fault.
        if (StopAsked())
            return false;
        printAcqError("AcqrsD1_readData", status);
        return false;
    }

    const std::size_t total = static_cast<std::size_t>(count) * samples;
    int16_t* data = samples_.get();
    // Converts in place and just the elements of this read, since going over older ones would
    // divide them by 32 twice. A card value of 6400 becomes 200, and -33 becomes -1.
    for (std::size_t i = 0; i < total; ++i)
        data[i] = ConvertSample(data[i]);
    for (uint32_t k = 0; k < count; ++k) {
        devices::SegmentDescriptor descriptor;
        std::memcpy(&descriptor, &descriptors_[k], sizeof descriptor);
        positions_[k] = descriptor.horizontalPosition;
        // A high word of 1 with a low word of 0 is 4,294,967,296 ps, stored as 4294 microseconds.
        // The 32-bit result wraps after about 71.6 minutes, so differences between stamps should
        // be taken in unsigned arithmetic.
        timeStamps_[k] = ConvertTimeStamp(descriptor.timeStampLow, descriptor.timeStampHigh);
    }
    // Updated only after a successful read; a refused or failed one leaves the earlier counts
    // standing.
    segmentsRead_ = count;
    samplesRead_ = samples;
    return true;
}

// Stops at the first step that fails, so nothing is read unless the wait ended in success.
bool Electronics::AcquireAndRead()
{
    return Acquire() && WaitForEnd() && ReadData();
}

// Gets both temperatures before publishing either, so a failure returns 0.0 while the stored pair
// keeps its last values. A busy card gives the stored value instead.
double Electronics::ReadTemperature()
{
    // Tries without waiting first, then for a limited time. Calls from Init and Configure already
    // own the lock and pass at once.
    std::unique_lock driver(driverLock_, std::defer_lock);
    if (!driver.try_lock() && !driver.try_lock_for(platform::RealWaitFor(kTemperatureWaitMs)))
        return temperature_.load();  // the card is busy with an acquisition on another thread
    int32_t temperatureCos = 0;
    int32_t status = driver_.GetAttributeLong(instrument_, 0, "temperatureCos", &temperatureCos);
    if (status != kDigitizerSuccess) {
        printAcqError("Acqrs_getAttributeLong - temperature", status);
        if (status != kDigitizerWarning)
            return 0.0;
    }
    int32_t temperature = 0;
    status = driver_.GetInstrumentInfo(instrument_, "Temperature 0", &temperature);
    if (status != kDigitizerSuccess) {
        printAcqError("AcqrsD1_getInstrumentInfo - temperature", status);
        if (status != kDigitizerWarning)
            return 0.0;
    }
    temperature_ = static_cast<float>(temperature);
    temperatureCos_ = static_cast<float>(temperatureCos);
    driver.unlock();  // the data object takes its own lock
    if (data_)
        data_->SetDigitizerTemps(temperature_.load(), temperatureCos_.load());
    return temperature;
}

// The span is a view into the live buffer, taken without a lock: the next read changes what it
// shows, and it must not outlive this object. Before Init has allocated the buffer it is empty.
std::span<const int16_t> Electronics::GetSamples() const
{
    if (!samples_)
        return {};
    return {samples_.get(), kSampleBufferBytes / sizeof(int16_t)};
}

std::span<const double> Electronics::GetPositions() const
{
    if (!positions_)
        return {};
    return {positions_.get(), kMaxSegments};
}

std::span<const uint32_t> Electronics::GetTimeStamps() const
{
    if (!timeStamps_)
        return {};
    return {timeStamps_.get(), kMaxSegments};
}

/*
 * Switches a serial sensor on and off and passes its parsed readings to the central data object.
 * Power requests go through a small ring buffer to a command thread, which switches the supply,
 * waits for it to settle and opens the port; a second thread reads the port and parses what
 * arrives. The two meet in the port lock and in two flags, initialised and powered, which must
 * both be set before a read is tried. Each stage is reported as a power state, and a failed read
 * does not stop the reading thread.
 */
#include "sensor_controller/sensors/AuxSensor.h"

#include "platform/ComPort.h"
#include "sensor_controller/core/SensorData.h"
#include "sensor_controller/core/StatusReporter.h"
#include "utils/MessageSink.h"
#include "utils/NumberText.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

constexpr uint32_t kCommandPollMs = 250;
constexpr uint32_t kIdleWaitMs = 500;
constexpr uint32_t kPowerSettleMs = 500;
constexpr uint32_t kReadPauseMs = 500;

// The unit's port time-outs: a read ends 100 ms after the last byte once bytes came, or after
// 1000 ms plus 1 ms per byte asked for.
constexpr platform::ReadTimeouts kAuxTimeouts{100, 1, 1000};

// Converts one token the way the sensor's numbers are read: leading blanks skipped, the
// conversion stops at the first character that cannot belong to the number, no number gives 0.
// Only the first 63 characters of a token count.
float ConvertToken(std::string_view token)
{
    // The cut comes before the conversion, so digits after the 63rd character cannot change the
    // value.
    return static_cast<float>(numtext::ToDouble(token.substr(0, AuxSensor::kMaxTokenLength)));
}

// From `position` on, skip to the next digit or sign (or the end).
std::size_t SkipToNumber(std::string_view line, std::size_t position)
{
    while (position < line.size()) {
        const char c = line[position];
        if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-')
            break;
        ++position;
    }
    return position;
}

}  // namespace

// The threads start in the body, when all members exist. They may run before SetHub is called,
// which is why the data object and logger are atomic pointers tested for null at each use.
AuxSensor::AuxSensor()
{
    commandThread_.Start(&AuxSensor::CommandEntry, this);
    readThread_.Start(&AuxSensor::ReadEntry, this);
}

AuxSensor::~AuxSensor()
{
    // A read in progress ends within its port time-out (about 2 s at most); then the port
    // closes and the unit's supply goes off.
    commandThread_.RequestStop();
    readThread_.RequestStop();
    commandThread_.Join();
    readThread_.Join();
    {
        std::lock_guard lock(portMutex_);
        port_.Close();
    }
    if (data_.load() && data_.load()->GetScannerControl())
        SwitchSensor2(false);
}

void AuxSensor::SetHub(SensorData* data)
{
    // Stored first, because SetPowerState reports through this pointer. A null hub leaves the
    // logger as it was.
    data_ = data;
    if (data)
        logger_ = data->GetStatus();
    factory_.SetLogger(Logger());
    SetPowerState(kPowerDown);
}

void AuxSensor::SetLogger(MessageSink* logger)
{
    logger_ = logger;
}

void AuxSensor::SetPowerState(uint8_t state)
{
    if (SensorData* data = data_.load())
        data->SetAuxPowerState(state);
}

void AuxSensor::SwitchSensor2(bool on)
{
    if (SensorData* data = data_.load())
        if (ScannerControl* scanner = data->GetScannerControl())
            scanner->EnableSensor2(on);  // the power board's "Enable Sensor 2" line
}

void AuxSensor::RequestPowerUp()
{
    Queue(kRequestPowerUp);
}

void AuxSensor::RequestPowerDown()
{
    Queue(kRequestPowerDown);
}

void AuxSensor::Queue(Request request)
{
    // One producer (the link server's command thread), one consumer (the command thread).
    const uint32_t write = writeIndex_.load(std::memory_order_relaxed);
    // One slot stays empty so that a full ring differs from an empty one: 20 slots hold 19
    // requests. With the write index at 19, next wraps to 0, and the ring is full if the read
    // index is 0.
    const uint32_t next = (write + 1) % kQueueSize;
    if (next == readIndex_.load(std::memory_order_acquire)) {
        if (MessageSink* log = Logger())
            log->LogMessageLevel(kLevelError, "AuxSensor: %d power requests waiting, request dropped",
                                 static_cast<int>(kQueueSize - 1));
        return;
    }
    queue_[write].store(request, std::memory_order_relaxed);
    // The release store publishes the slot filled just above; the command thread's acquire load of
    // this index guarantees that it sees the request.
    writeIndex_.store(next, std::memory_order_release);
}

void AuxSensor::CommandEntry(void* self)
{
    static_cast<AuxSensor*>(self)->CommandLoop();
}

void AuxSensor::ReadEntry(void* self)
{
    static_cast<AuxSensor*>(self)->ReadLoop();
}

void AuxSensor::CommandLoop()
{
    // Requests are picked up by polling, so one may wait up to 250 ms before it starts. They run
    // one after another in the order queued.
    while (commandThread_.SleepFor(kCommandPollMs)) {
        uint32_t read = readIndex_.load(std::memory_order_relaxed);
        while (read != writeIndex_.load(std::memory_order_acquire) && !commandThread_.StopRequested()) {
            const uint8_t request = queue_[read].load(std::memory_order_relaxed);
            if (request == kRequestPowerUp)
                PowerUp();
            else
                PowerDown();
            read = (read + 1) % kQueueSize;
            // Advanced only after the request has been carried out, so a request in progress still
            // takes up its slot in the ring.
            readIndex_.store(read, std::memory_order_release);
        }
    }
}

void AuxSensor::PowerUp()
{
    if (MessageSink* log = Logger())
        log->LogMessage("Powering up AuxSensor Unit...");
    SetPowerState(kPoweringUp);
    SwitchSensor2(true);
    powered_ = true;
    // A stop during the settling wait ends the power-up before the port is opened; the destructor
    // then switches the supply off.
    if (!commandThread_.SleepFor(kPowerSettleMs))
        return;
    SetPowerState(kOpeningPort);
    Initialize();
}

// Taking the port lock waits for a read in progress, so the port closes between reads and before
// the supply goes. The initialised flag stays set; it is the powered flag that keeps the read
// thread idle afterwards.
void AuxSensor::PowerDown()
{
    if (MessageSink* log = Logger())
        log->LogMessage("Powering down AuxSensor Unit...");
    {
        std::lock_guard lock(portMutex_);
        port_.Close();
    }
    SetPowerState(kPowerDown);
    SwitchSensor2(false);
    powered_ = false;
}

bool AuxSensor::Initialize()
{
    // Cleared first to hold the read thread off while the port is set up. A read already under way
    // still holds the port lock, and the setup waits for it below.
    initialised_ = false;
    if (SensorData* data = data_.load())
        if (data->GetStatus())
            logger_ = data->GetStatus();
    MessageSink* log = Logger();
    if (log)
        log->LogMessage("Initializing the Aux Sensor ...");

    // Common exit for every failure: it logs, reports state 45 and returns false. The initialised
    // flag is still false at that point, so no reading starts.
    auto fail = [&]() {
        if (log)
            log->LogMessageLevel(kLevelError, "     Aux Sensor Initialization ERROR - restart");
        SetPowerState(kFailed);
        return false;
    };

    factory_.SetLogger(log);
    factory_.Read(false);
    std::string settings;
    if (!factory_.FileRead() || !factory_.GetString("AUXSENSOR_COMM_PORT", portName_) ||
        !factory_.GetString("AUXSENSOR_COMM_CFG", settings))
        return fail();

    uint32_t baud = 0, readTimeout = 0;
    uint8_t parity = 0, dataBits = 0, stopBits = 0;
    if (!FactoryParams::ParseCommCfg(settings, baud, parity, dataBits, stopBits, readTimeout)) {
        if (log)
            log->LogMessageLevel(kLevelError, "AuxSensor ERROR: invalid port settings AUXSENSOR_COMM_CFG = %s",
                                 settings.c_str());
        return fail();
    }

    std::lock_guard lock(portMutex_);
    // A power-up while the port is still open restarts it: the device is opened exclusively,
    // so opening it again without closing would fail.
    port_.Close();
    if (!port_.Open(platform::MapComPort(portName_))) {
        if (log) {
            log->LogMessageLevel(kLevelError, "AuxSensor ERROR: opening %s", portName_.c_str());
            log->LogMessageLevel(kLevelError, "Failed with error %d", port_.LastError());
        }
        return fail();
    }
    platform::LineSettings line;
    // The current settings are read first and only four fields replaced, so the rest of the line
    // setup stays as the device has it.
    if (!port_.GetSettings(line)) {
        if (log)
            log->LogMessageLevel(kLevelError, "AuxSensor GetCommState failed with error %d", port_.LastError());
        port_.Close();
        return fail();
    }
    line.baudRate = baud;
    line.dataBits = dataBits;
    // Parity 1 is odd, 2 is even and any other number means none. Stop bits work alike: 2 gives
    // two, anything else one.
    line.parity = parity == 1 ? platform::Parity::Odd : parity == 2 ? platform::Parity::Even : platform::Parity::None;
    line.stopBits = stopBits == 2 ? 2 : 1;
    if (!port_.Configure(line)) {
        if (log)
            log->LogMessageLevel(kLevelError, "AuxSensor SetCommState failed with error %d", port_.LastError());
        port_.Close();
        return fail();
    }
    port_.SetReadTimeouts(kAuxTimeouts);
    // The driver queue sizes (1024 bytes each) have no counterpart on a termios device.

    if (log)
        log->LogMessage("     Aux Sensor Initialization Complete");
    SetPowerState(kReading);
    // Set last, since it lets the read thread in; by then the port is configured and its time-outs
    // are in force.
    initialised_ = true;
    return true;
}

void AuxSensor::ReadLoop()
{
    // The extra byte leaves room for the terminating zero even when a read fills all 1023 bytes.
    std::array<uint8_t, kReadSize + 1> buffer{};
    while (!readThread_.StopRequested()) {
        if (!(initialised_ && powered_)) {
            readThread_.SleepFor(kIdleWaitMs);
            continue;
        }
        bool ok = false;
        bool open = false;
        std::size_t count = 0;
        int error = 0;
        {
            std::lock_guard lock(portMutex_);
            open = port_.IsOpen();
            if (open) {
                ok = port_.Read(std::span<uint8_t>(buffer).first(kReadSize), count);
                // Fetched under the lock, before the command thread can close or reopen the port
                // and change the last error.
                error = port_.LastError();
            }
        }
        if (!open) {
            // Powered down between the check and the read; nothing to report.
            readThread_.SleepFor(kIdleWaitMs);
            continue;
        }
        // An error reports state 45 but the loop goes on, and the next read that brings bytes
        // reports 43 again. A time-out leaves the state unchanged.
        if (!ok) {
            if (MessageSink* log = Logger())
                log->LogMessage("ERROR: AUX_SENSOR read error %d", error);
            SetPowerState(kFailed);
        } else if (count == 0) {
            std::printf("AUX_SENSOR read timeout\n");
        } else {
            buffer[count] = 0;
            const char* text = reinterpret_cast<const char*>(buffer.data());
            float pressure = 0.0f, temperature = 0.0f, salinity = 0.0f;
            if (ParseReply(text, pressure, temperature, salinity))
                if (SensorData* data = data_.load())
                    data->SetCTD(temperature, pressure, salinity);
            // Text that did not parse is logged too and still counts as reading. The copy ends at
            // the first zero byte.
            std::string shown(text, std::strlen(text));
            while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r'))
                shown.pop_back();
            if (MessageSink* log = Logger())
                log->LogMessage("TEMPORARY: AUX_SENSOR read: %s", shown.c_str());
            SetPowerState(kReading);
        }
        readThread_.SleepFor(kReadPauseMs);
    }
}

// A power law: a conductivity of 42.1 gives a salinity of about 27.3, and 0 gives 0.
float AuxSensor::ConductivityToSalinity(float conductivity)
{
    return static_cast<float>(0.4665 * std::pow(static_cast<double>(conductivity), 1.0878));
}

bool AuxSensor::ParseReply(const char* text, float& pressure, float& temperature, float& salinity)
{
    if (!text)
        return false;
    const std::string_view line(text);

    const std::size_t d = line.find('D');
    if (d == std::string_view::npos)
        return false;
    // In "12.5D 15.2C 42.1M" the D is at 4, the temperature starts at 6, C is at 10, the
    // conductivity starts at 12 and M is at 16. Each letter is searched for from the start of its
    // number, so the lengths below cannot go negative. Without a temperature, as in "12.5D C
    // 42.1M", the skip runs past the C and the line is refused.
    const std::size_t temperatureStart = SkipToNumber(line, d);
    const std::size_t c = line.find('C', temperatureStart);
    if (c == std::string_view::npos)
        return false;
    const std::size_t conductivityStart = SkipToNumber(line, c);
    const std::size_t m = line.find('M', conductivityStart);
    if (m == std::string_view::npos)
        return false;

    const float p = ConvertToken(line.substr(0, d));
    const float t = ConvertToken(line.substr(temperatureStart, c - temperatureStart));
    const float conductivity = ConvertToken(line.substr(conductivityStart, m - conductivityStart));
    // The outputs are assigned together at the end, so a refused line leaves the caller's values
    // alone.
    pressure = p;
    temperature = t;
    salinity = ConductivityToSalinity(conductivity);
    return true;
}

/*
 * Turns single health readings into latched fault flags, an emergency message and, later, one
 * power-down. Each public check passes its readings to CheckReadings, which runs the timer of each
 * limit under the lock and gives the combined outcome to Act. Act either requests the emergency
 * packet and starts the power-down, or only logs and restarts the timers when shutdown is
 * disabled. The power-down runs on its own thread, which takes the same lock only briefly to copy
 * its targets and to report that it is done. Stop must come before the objects used by that thread
 * go away.
 */
#include "sensor_controller/core/FaultMonitor.h"

#include "sensor_controller/core/SensorData.h"
#include "sensor_controller/core/StatusReporter.h"

#include <cstdio>

namespace {

// The limit table: construction limit, key in faults_ec.cfg, fault flag latched.
struct LimitSpec {
    float limit;
    const char* key;
    EmergencyFault flag;
};

// The rows must stay in the order of the Limit enum, since the enum value indexes both this table
// and limits_. LIMIT_PB_HUMIDITY is 4 and so picks the fifth row, with its key and its flag.
constexpr std::array<LimitSpec, FaultMonitor::LIMIT_COUNT> kLimitTable = {{
    {50.0f, "OCB_TEMPERATURE_LIMIT_C", FAULT_OPTICS_HIGH_TEMP},
    {45.0f, "OCB_HUMIDITY_LIMIT", FAULT_OPTICS_HUMIDITY},
    {50.0f, "PB_TEMPERATURE_LIMIT_1_C", FAULT_POWER_BOARD_HIGH_TEMP_1},
    {50.0f, "PB_TEMPERATURE_LIMIT_2_C", FAULT_POWER_BOARD_HIGH_TEMP_2},
    {45.0f, "PB_HUMIDITY_LIMIT", FAULT_POWER_BOARD_HUMIDITY},
    {50.0f, "DIG_TEMPERATURE_LIMIT_C", FAULT_PROCESSOR_HIGH_TEMP},
}};

// Indexed by the EmergencyFault value, not by the limit index, so the order differs from that of
// the limit table.
constexpr std::array<const char*, EMERGENCY_FAULT_COUNT> kFaultTexts = {
    "     LASER HIGH TEMPERATURE",
    "     PROCESSOR HIGH TEMPERATURE",
    "     OPTICS ELECTRONICS HIGH TEMPERATURE",
    "     OPTICS ELECTRONICS LEAK SENSOR",
    "     OPTICS ELECTRONICS HUMIDITY",
    "     POWER BOARD HIGH TEMPERATURE 1",
    "     POWER BOARD HIGH TEMPERATURE 2",
    "     POWER BOARD LEAK SENSOR",
    "     POWER BOARD HUMIDITY",
};

// The sensor's lines are switched off a few seconds after the warning, so that the GUI has the
// emergency packet and the operator the console line before the power goes.
constexpr uint32_t kPowerDownPauseMs = 3000;

}  // namespace

// Time is judged only when a reading arrives. With a limit of 50, a reading of 50.0 starts the
// stopwatch; if no lower one comes, the first reading after more than 60 s sets sendMessage, once.
// The first reading more than 30 s after that sets shutdown, as does each later one. A reading of
// 49.9 at 40 s ends the fault, and the next high reading starts the 60 s anew.
bool FaultMonitor::LimitTimer::Check(float value, bool& sendMessage, bool& shutdown)
{
    if (!inShutdown_) {
        if (value >= limit_) {
            if (!inFault_) {
                inFault_ = 1;
                stopwatch_.Start();
            } else if (stopwatch_.GetElapsedSeconds() > faultTime_) {
                sendMessage = true;
                inShutdown_ = 1;
                stopwatch_.Start();
            }
        } else {
            inFault_ = 0;
            return false;
        }
    } else if (stopwatch_.GetElapsedSeconds() > shutdownTime_) {
        // Once in shutdown the value no longer matters: the fault has been reported.
        shutdown = true;
    }
    return true;
}

// The stopwatch needs no reset, because the next reading at or above the limit starts it again.
void FaultMonitor::LimitTimer::Reset()
{
    inFault_ = 0;
    inShutdown_ = 0;
}

// The construction limits apply until Init replaces them, and they remain in force if the fault
// file cannot be read.
FaultMonitor::FaultMonitor()
{
    for (std::size_t i = 0; i < limits_.size(); ++i)
        limits_[i].SetLimit(kLimitTable[i].limit);
}

FaultMonitor::~FaultMonitor()
{
    // The thread works on this object's members, so it has to be joined before they are destroyed.
    Stop();
}

// A null pointer is stored and ends the call, leaving logger, limits and shutdown setting as they
// were. Shutdown is enabled by default, so it stays on unless the file was read and says
// otherwise.
void FaultMonitor::Init(SensorData* data)
{
    std::lock_guard lock(lock_);
    data_ = data;
    if (!data)
        return;
    logger_ = data->GetStatus();
    params_.SetLogger(logger_);
    faults_.SetLogger(logger_);
    if (params_.Read(false)) {
        bool enabled = emergencyShutdownEnabled_ != 0;
        if (params_.GetBool("EMERGENCY_SHUTDOWN", enabled))
            emergencyShutdownEnabled_ = enabled ? 1 : 0;
    }
    if (!emergencyShutdownEnabled_ && logger_)
        logger_->LogMessageLevel(kLevelInfo, "Warning, Emergency Shutdown is disabled");
    if (faults_.Read(true)) {
        // In table order; the first key that cannot be read leaves it and the later limits as
        // they are.
        for (std::size_t i = 0; i < limits_.size(); ++i) {
            float limit = 0.0f;
            if (!faults_.GetFloat(kLimitTable[i].key, limit))
                break;
            limits_[i].SetLimit(limit);
        }
    }
}

void FaultMonitor::CheckOpticsElectronics(float temperature, float humidity)
{
    CheckReadings(std::array<Reading, 2>{{{LIMIT_OCB_TEMPERATURE, temperature},
                                          {LIMIT_OCB_HUMIDITY, humidity}}});
}

void FaultMonitor::CheckDigitizer(float temperature)
{
    CheckReadings(std::array<Reading, 1>{{{LIMIT_DIGITIZER_TEMPERATURE, temperature}}});
}

void FaultMonitor::CheckPowerBoard(float temperature1, float temperature2, float humidity)
{
    CheckReadings(std::array<Reading, 3>{{{LIMIT_PB_TEMPERATURE_1, temperature1},
                                          {LIMIT_PB_TEMPERATURE_2, temperature2},
                                          {LIMIT_PB_HUMIDITY, humidity}}});
}

template <std::size_t N>
void FaultMonitor::CheckReadings(const std::array<Reading, N>& readings)
{
    // One lock covers the whole group, so Act sees the flags of all its readings together.
    std::lock_guard lock(lock_);
    bool shutdown = false;
    bool fault = false;
    for (const Reading& reading : readings) {
        bool sendMessage = false;
        // sendMessage is fresh for each reading, while shutdown is shared: Check only ever sets
        // it, so one expired limit is enough for the group. The flag is latched before Act runs,
        // so the packet already contains it.
        if (limits_[reading.limit].Check(reading.value, sendMessage, shutdown) && sendMessage) {
            SetFault(kLimitTable[reading.limit].flag);
            fault = true;
        }
    }
    Act(shutdown, fault);
}

void FaultMonitor::SetFault(int flag)
{
    if (flag >= 0 && flag < EMERGENCY_FAULT_COUNT)
        packet_.SetFlag(static_cast<EmergencyFault>(flag), 1);
}

void FaultMonitor::Act(bool shutdown, bool fault)
{
    // shutdown and fault can both be true in one call when they come from different limits, for
    // example a temperature already past its 30 s and a humidity that has just passed its 60 s.
    if (emergencyShutdownEnabled_) {
        if (shutdown)
            StartPowerDown();
        if (fault && logger_)
            logger_->RequestEmergencySend(FaultFlagsLocked());
        return;
    }

    if (fault && logger_) {
        logger_->LogMessageLevel(kLevelError, "ERROR: SENSOR IS IN FAULT, (AUTO POWER OFF DISABLED) FAULT:");
        // Lists each latched flag, not only the new one. Resetting the timers does not clear the
        // packet, so faults of earlier cycles appear again.
        for (int flag = 0; flag < EMERGENCY_FAULT_COUNT; ++flag)
            if (packet_.GetFlag(static_cast<EmergencyFault>(flag)))
                logger_->LogMessageLevel(kLevelError, "%s", kFaultTexts[static_cast<std::size_t>(flag)]);
    }
    if (shutdown) {
        Log(logger_, kLevelError, "ERROR: SENSOR FAULT - SENSOR AUTO SHUTDOWN (DISABLED)");
        // All six cycles start again, so the operator is reminded while the fault lasts.
        for (LimitTimer& limit : limits_)
            limit.Reset();
    }
}

void FaultMonitor::StartPowerDown()
{
    // Every later check of a limit in shutdown asks again; the board is switched off once.
    if (powerDown_ != PowerDownState::Idle || stopped_)
        return;
    std::printf("Performing Emergency Shutdown!\n");
    std::fflush(stdout);
    // Set before the thread starts and while the lock is held, so no other check can start a
    // second sequence. The state never returns to Idle, which limits the monitor to one power-down
    // in its lifetime.
    powerDown_ = PowerDownState::Pending;
    if (!powerDownThread_.Start(&FaultMonitor::PowerDownEntry, this)) {
        // Without a thread the sequence still has to run; the caller waits for it.
        Log(logger_, kLevelError, "ERROR: Fault Monitor, unable to start the emergency shutdown thread");
        // RunPowerDown takes this lock itself and the mutex is not recursive, so keeping it would
        // deadlock. It must be taken again afterwards, because the caller's lock_guard will
        // release it.
        lock_.unlock();
        RunPowerDown();
        lock_.lock();
    }
}

void FaultMonitor::PowerDownEntry(void* self)
{
    static_cast<FaultMonitor*>(self)->RunPowerDown();
}

void FaultMonitor::RunPowerDown()
{
    // A stop during the pause (the teardown) cuts the pause short; the decided power-down
    // still runs.
    powerDownThread_.SleepFor(kPowerDownPauseMs);
    // Action and data pointer are copied under the lock but used without it. The sequence takes
    // seconds, and holding the lock would block each health check and read-out meanwhile. A set
    // action replaces the scanner's sequence; with neither action nor data the state still reaches
    // Done.
    std::function<void()> action;
    SensorData* data = nullptr;
    {
        std::lock_guard lock(lock_);
        action = powerDownAction_;
        data = data_;
    }
    if (action) {
        action();
    } else if (data) {
        if (ScannerControl* scanner = data->GetScannerControl())
            scanner->EmergencyShutdown();
    }
    {
        std::lock_guard lock(lock_);
        powerDown_ = PowerDownState::Done;
    }
    powerDownDone_.notify_all();
}

void FaultMonitor::Stop()
{
    {
        // StartPowerDown tests stopped_ under the same lock, so after this block either the thread
        // has already been started or it never will be. The lock is released before Join, because
        // the thread needs it to finish.
        std::lock_guard lock(lock_);
        stopped_ = true;
    }
    if (powerDownThread_.IsStarted()) {
        powerDownThread_.RequestStop();
        powerDownThread_.Join();
    }
}

void FaultMonitor::SetPowerDownAction(std::function<void()> action)
{
    std::lock_guard lock(lock_);
    powerDownAction_ = std::move(action);
}

bool FaultMonitor::WaitForPowerDown(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(lock_);
    // Pending and Done both pass this test. If the sequence is already done, the predicate holds
    // at once and the call returns true without waiting; it also covers spurious wake-ups.
    if (powerDown_ == PowerDownState::Idle)
        return false;
    return powerDownDone_.wait_for(lock, timeout, [this] { return powerDown_ == PowerDownState::Done; });
}

bool FaultMonitor::EmergencyShutdownEnabled() const
{
    std::lock_guard lock(lock_);
    return emergencyShutdownEnabled_ != 0;
}

std::array<uint8_t, EMERGENCY_FAULT_COUNT> FaultMonitor::FaultFlags() const
{
    std::lock_guard lock(lock_);
    return FaultFlagsLocked();
}

// Does not lock, because Act calls it with the lock already held; FaultFlags is the variant for
// outside callers.
std::array<uint8_t, EMERGENCY_FAULT_COUNT> FaultMonitor::FaultFlagsLocked() const
{
    std::array<uint8_t, EMERGENCY_FAULT_COUNT> flags{};
    for (int flag = 0; flag < EMERGENCY_FAULT_COUNT; ++flag)
        flags[static_cast<std::size_t>(flag)] = packet_.GetFlag(static_cast<EmergencyFault>(flag));
    return flags;
}

float FaultMonitor::GetLimit(int index) const
{
    std::lock_guard lock(lock_);
    // An index outside the table gives 0, so a caller cannot tell it from a limit that is really
    // 0.
    return index >= 0 && index < LIMIT_COUNT ? limits_[static_cast<std::size_t>(index)].Limit() : 0.0f;
}

bool FaultMonitor::InFault(int index) const
{
    std::lock_guard lock(lock_);
    return index >= 0 && index < LIMIT_COUNT && limits_[static_cast<std::size_t>(index)].InFault();
}

bool FaultMonitor::InShutdown(int index) const
{
    std::lock_guard lock(lock_);
    return index >= 0 && index < LIMIT_COUNT && limits_[static_cast<std::size_t>(index)].InShutdown();
}

FaultMonitor::PowerDownState FaultMonitor::GetPowerDownState() const
{
    std::lock_guard lock(lock_);
    return powerDown_;
}

const char* FaultMonitor::FaultText(int flag)
{
    return flag >= 0 && flag < EMERGENCY_FAULT_COUNT ? kFaultTexts[static_cast<std::size_t>(flag)] : "";
}

/*
 * Turns the readings in the shared status block into fault bits and asks the laser head to stop
 * when a new one appears. Start clears the remembered word, and when the shutdown is enabled runs
 * a first Check and then the thread, whose Loop calls Check again each period. Check takes the
 * block through FaultWord, compares the result with the word remembered under the check lock, and
 * writes it back to the block. FaultText stands apart and only words a fault word.
 */
#include "twohead_controller/EmergencyMonitor.h"

#include "twohead_controller/LaserHead.h"
#include "utils/MessageSink.h"

#include <cstdio>
#include <utility>

EmergencyMonitor::EmergencyMonitor(MessageSink* logger, HeadStatus& status, const HeadParameters& params)
    : logger_(logger), status_(status), params_(params)
{
}

EmergencyMonitor::~EmergencyMonitor()
{
    // Ended here in the body because the timer, run flag and check lock are declared after thread_
    // and so are destroyed before it, while Loop uses them.
    thread_.Terminate();
}

uint16_t EmergencyMonitor::FaultWord(const HeadStatus::Block& block, const HeadParameters& params)
{
    using namespace nxstatus;
    const auto atOrAbove = [](float value, float limit) { return value >= limit; };
    uint16_t word = 0;
    // The optics board's readings are whole numbers, so a limit of 60.5 trips at 61, not at 60.
    if (atOrAbove(static_cast<float>(HeadStatus::Field<uint8_t>(block, kOpticsBoardTemperature)), params.ocbTemperatureLimitC))
        word |= kFaultOpticsTemperature;
    if (atOrAbove(static_cast<float>(HeadStatus::Field<uint8_t>(block, kOpticsBoardHumidity)), params.ocbHumidityLimit))
        word |= kFaultOpticsHumidity;
    if (atOrAbove(HeadStatus::Field<float>(block, kPowerBoardTemperature), params.pbTemperatureLimit1C))
        word |= kFaultPowerBoardTemperature;
    if (atOrAbove(HeadStatus::Field<float>(block, kPowerBoardHumidity), params.pbHumidityLimit))
        word |= kFaultPowerBoardHumidity;
    if (atOrAbove(HeadStatus::Field<float>(block, kDigitizerTemperature), params.digTemperatureLimitC))
        word |= kFaultDigitizerTemperature;
    return word;
}

std::string EmergencyMonitor::FaultText(uint16_t word)
{
    using namespace nxstatus;
    // The table's order is the order in the text; a bit without an entry here is left out of it.
    static constexpr std::pair<uint16_t, const char*> kNames[] = {
        {kFaultOpticsTemperature, "optics board temperature"},
        {kFaultOpticsHumidity, "optics board humidity"},
        {kFaultPowerBoardTemperature, "power board temperature"},
        {kFaultPowerBoardTemperature2, "power board temperature 2"},
        {kFaultPowerBoardHumidity, "power board humidity"},
        {kFaultDigitizerTemperature, "digitizer temperature"},
    };
    std::string text;
    for (const auto& [bit, name] : kNames) {
        if ((word & bit) == 0)
            continue;
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned>(bit));
        text += (text.empty() ? "" : ", ") + std::string(hex) + " (" + name + ")";
    }
    return text;
}

bool EmergencyMonitor::Start()
{
    {
        // The lock is released before Check below, which takes the same non-recursive mutex.
        std::lock_guard lock(checkLock_);
        faultWord_ = 0;
    }
    status_.Write<uint16_t>(nxstatus::kFaultBits, 0);
    if (params_.emergencyShutdown != 0) {
        // Set before the first Check, which returns 0 without comparing while this is false.
        enabled_ = true;
        // The first look is now, not a period later: the head reports itself initialised after
        // this, and a condition that stands from start-up is in the bits from the first status.
        Check();
        timer_.Start();
        thread_.Start(&EmergencyMonitor::ThreadEntry, this);
    }
    return true;
}

void EmergencyMonitor::ThreadEntry(void* self)
{
    static_cast<EmergencyMonitor*>(self)->Loop();
}

void EmergencyMonitor::Loop()
{
    while (thread_.SleepFor(kLookMs)) {
        // The timer is only looked at every kLookMs, so a check can come about 250 ms after the
        // period is over.
        if (timer_.GetElapsedSeconds() > kPeriodSeconds) {
            timer_.Start();
            Check();
        }
    }
}

uint16_t EmergencyMonitor::Check()
{
    if (!enabled_.load())
        return 0;
    std::lock_guard lock(checkLock_);
    const uint16_t word = FaultWord(status_.Copy(), params_);
    // Keeps only bits that were clear last time: 0x20 remembered and 0x22 now give 0x02. A fault
    // that cleared and returns counts as new.
    const uint16_t appeared = static_cast<uint16_t>(word & ~faultWord_);
    faultWord_ = word;
    // The head is stopped before the fault is published: whoever sees the bit finds the laser
    // already on its way off.
    if (appeared != 0) {
        if (laserHead_)
            laserHead_->RequestStop();
        Log(logger_, kLevelError, "EMERGENCY SHUTDOWN: fault bits 0x%02x at or above their limits, laser off",
            static_cast<unsigned>(appeared));
    }
    // Written on every check, so a bit drops out once its value is back below the limit.
    status_.Write<uint16_t>(nxstatus::kFaultBits, word);
    return word;
}

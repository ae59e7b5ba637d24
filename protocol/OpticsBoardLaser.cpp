/*
 * Turns the optics board's status flags into error messages and checks its solenoids against the
 * gain code, keeping a count of disagreeing polls between calls.
 */
#include "protocol/OpticsBoardLaser.h"

#include "utils/MessageSink.h"

#include <utility>

namespace opticsboard {

bool SayFaults(const Faults& faults, MessageSink* logger, bool report)
{
    const std::pair<uint8_t, const char*> said[] = {
        {faults.scannerAz, "ERROR: Scanner AZ Fault"},
        {faults.scannerEl, "ERROR: Scanner EL Fault"},
        {faults.laserFilter, "ERROR: Laser Filter Fault"},
        {faults.solenoid, "ERROR: Solenoid Fault"},
    };
    bool any = false;
    for (const auto& [flag, text] : said) {
        if (flag == 0)
            continue;
        // Set even when report is false, so the caller still learns of faults that are not said.
        any = true;
        if (report)
            Log(logger, kLevelError, "%s", text);
    }
    return any;
}

bool GainSolenoidMismatch(uint8_t gainCode, uint8_t solenoid1, uint8_t solenoid2)
{
    if (gainCode >= 9)
        return solenoid1 != 0 || solenoid2 != 0;
    // Code 7 agrees only with solenoid 1 out and solenoid 2 in.
    if (gainCode >= 5)
        return solenoid1 != 0 || solenoid2 == 0;
    return solenoid1 == 0;
}

bool GainSolenoidWatch::Check(uint8_t gainCode, uint8_t solenoid1, uint8_t solenoid2, MessageSink* logger)
{
    // An agreeing poll leaves the count as it is, so the mismatches need not be consecutive.
    if (GainSolenoidMismatch(gainCode, solenoid1, solenoid2))
        ++mismatches_;
    if (mismatches_ <= kMismatchesBeforeReport)
        return false;
    Log(logger, kLevelError, "ERROR: Gain / Solenoid Fault");
    mismatches_ = 0;
    return true;
}

}  // namespace opticsboard

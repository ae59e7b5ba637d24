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
        any = true;
        if (report)
            Log(logger, kLevelError, "%s", text);
    }
    return any;
}

}  // namespace opticsboard

#pragma once
// The head's measure of how long after the GPS's pulse-per-second edge a time sentence arrived:
// a DAQ counter that counts a 1 MHz pulse train which each PPS edge (re)starts. After Rearm the
// count stays 0 until the next PPS edge, then counts microseconds from that edge.
#include <cstdint>

namespace devices {

class PpsCounter {
public:
    virtual ~PpsCounter() = default;
    // Creates and starts the pulse train and the counter; false when the device refuses.
    virtual bool Setup() = 0;
    // Microseconds since the first PPS edge after the last Rearm (0 when none came yet).
    virtual uint32_t ReadCount() = 0;
    // Stops both tasks, zeroes the count and starts them again.
    virtual void Rearm() = 0;
};

}  // namespace devices

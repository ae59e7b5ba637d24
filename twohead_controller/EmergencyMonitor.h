#pragma once
// Compares the head's temperatures and humidities in the status block with the limits of the
// parameter file every 10 s and keeps the fault bits (status offset 26) up to date: a bit is set
// while its value is at or above its limit (0x08, the second power-board limit, is never
// compared). It runs only when EMERGENCY_SHUTDOWN is true; then a fault that appears also makes
// the head stop scanning (laser off), said once per fault, while the GUI still gets the bits.
//
// The first look is at Start (the controller starts the monitor once the first readings are in,
// before it reports itself initialised), the next ones every period after it. A scan is not
// started while a condition stands: LaserHead compares the readings itself with FaultWord at
// every START, again right before it asks for the laser, and once more (through the optics
// thread, on the board's fresh readings) right before every laser-on frame. The thread sleeps between its looks at the period (the
// platform clock, so tests run the 10 s fast); the run flag is atomic.
#include "twohead_controller/HeadParameters.h"
#include "twohead_controller/HeadStatus.h"
#include "utils/HiResTimer.h"
#include "utils/Thread.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

class MessageSink;
class LaserHead;

class EmergencyMonitor {
public:
    static constexpr double kPeriodSeconds = 10.0;
    static constexpr uint32_t kLookMs = 250;  // how often the thread looks at its timer

    EmergencyMonitor(MessageSink* logger, HeadStatus& status, const HeadParameters& params);
    ~EmergencyMonitor();
    EmergencyMonitor(const EmergencyMonitor&) = delete;
    EmergencyMonitor& operator=(const EmergencyMonitor&) = delete;

    // The head whose stop is requested on a fault (not owned; may stay null).
    void SetLaserHead(LaserHead* head) { laserHead_ = head; }
    // Clears the fault word and the block's bits; when EMERGENCY_SHUTDOWN is true, looks once at
    // once and starts the thread. Always true.
    bool Start();
    // One check now (the thread's work every period): compares, stores the bits, stops the head
    // on a new fault. Does nothing, and gives 0, unless EMERGENCY_SHUTDOWN is true.
    uint16_t Check();
    // The fault word of a status block under the record's limits.
    static uint16_t FaultWord(const HeadStatus::Block& block, const HeadParameters& params);
    // The faults of a word as the operator reads them: "0x20 (digitizer temperature)", several
    // joined by ", "; empty for 0.
    static std::string FaultText(uint16_t word);

private:
    static void ThreadEntry(void* self);
    void Loop();

    MessageSink* logger_;
    HeadStatus& status_;
    HeadParameters params_;
    LaserHead* laserHead_ = nullptr;
    Thread thread_{"Emergency Shutdn Thread", 1, 0x40000};
    HiResTimer timer_;
    std::atomic<bool> enabled_{false};
    std::mutex checkLock_;    // one check at a time (the thread's, or one asked for)
    uint16_t faultWord_ = 0;  // under the check lock
};

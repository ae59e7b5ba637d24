#pragma once
// The requests of the topside GUI to the sensor, waiting to be sent on the status/command link
// in the order they were made. Every request keeps its own payload (a configuration record,
// angles, bytes); the packet is built from it when the request is sent, so a second request can
// never change what a first one sends. The queue is locked (the GUI thread and the status
// reader both put), bounded, and refuses a request when full instead of losing the ones waiting,
// with one exception: a request that makes the sensor safe (laser off, scan stop, manual mode
// off, acquisition off, pan-tilt stop or emergency stop, shutdown) is never refused. When the
// queue is full it takes the place of the newest request that would switch something on, or,
// when none waits, goes in beyond the bound: an operator's laser-off must reach the sensor.
#include "processing/ConfigBlocks.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// The kinds of request and what the writer sends for each.
enum class CmdKind : uint8_t {
    ManualAzimuth = 0,    // command 9 with the angle
    ManualElevation = 1,  // command 10 with the angle
    ManualMode = 2,       // 3 on, 4 off
    ContinuousAcq = 3,    // 5 on, 6 off
    AutoScan = 4,         // 1 start, 2 stop
    Laser = 5,            // 7 on, 8 off
    DigitizerCfg = 6,     // the digitizer block as the writer holds it
    ScannerCfg = 7,       // the scanner block as the writer holds it
    FullCfg = 8,          // the request's FullCFG record
    ManualAction = 9,     // command 11
    TimeSync = 10,        // this PC's local time, read when sent
    Invalid = 11,         // nothing is sent; logged
    Env = 12,             // the request's EnvCFG block
    Shutdown = 13,        // command 12
    SensorFlag = 14,      // command 13 with the flag
    MicroPBytes = 15,     // command 14 with the eight bytes
    PanTilt = 16,         // command 15, 16, 17, 18, 24 or 25
    Command19 = 17,       // command 19 with the value
    AuxPower = 18,        // command 20 with the value
    Command21 = 19,       // command 21
    Command22 = 20,       // command 22 with the value
    Command23 = 21,       // command 23 with the value
};

struct CmdRequest {
    CmdKind kind = CmdKind::Invalid;
    uint8_t panTiltCommand = 0;  // PanTilt: the command id to send
    uint8_t value = 0;           // power, flag or value of the kinds that carry one byte
    bool on = false;             // ManualMode, ContinuousAcq, AutoScan, Laser, SensorFlag
    float angle = 0.0f;          // ManualAzimuth, ManualElevation (degrees)
    float pan = 0.0f;            // PanTilt move (degrees)
    float tilt = 0.0f;
    uint8_t moveFlag = 0;
    std::array<uint8_t, 8> bytes{};  // MicroPBytes
    FullCFG fullCfg{};               // FullCfg
    EnvCFG env{};                    // Env
    uint64_t sequence = 0;           // the owner's count of requests put, for send confirmation
    // The operator's action the request belongs to (0: none): a configuration record and the
    // switch-on it prepares, or a switch-on and the flag that follows it, are one action, and
    // when the switch-on is not sent none of its companions is.
    uint64_t action = 0;
};

// True for a request that makes the sensor safe; such requests are never refused.
bool MakesSafe(const CmdRequest& request);
// True for a request that would switch something on or move something (laser on, scan start,
// manual mode or acquisition on, pan-tilt power on, a pan-tilt move, home or zero, auxiliary
// power on, the vibration, trigger and az/el tests).
bool SwitchesOn(const CmdRequest& request);
// True for what may still leave once the emergency stop was pressed: the stops themselves
// (laser off, pan-tilt emergency stop, scan stop), the ends of what manual mode started
// (acquisition off, manual mode off) and the keep-alive (command 19).
bool PassesEmergencyStop(const CmdRequest& request);
// A short name of the request for the log ("laser on", "scan start", "pan-tilt move", ...).
std::string RequestName(const CmdRequest& request);

class CommandQueue {
public:
    static constexpr std::size_t kCapacity = 20;

    // A request that makes the sensor safe may go in beyond the bound by at most this many.
    static constexpr std::size_t kSafeReserve = 20;

    // False when the queue is full or closed, or latched by the emergency stop and the request
    // does not pass it, or of an action whose switch-on was dropped; the request is not taken. A safe request is taken
    // while the queue is open: when full, the newest switch-on request waiting gives it its
    // place and is handed back in `replaced` (when given).
    bool Put(const CmdRequest& request, std::vector<CmdRequest>* replaced = nullptr);
    // Takes every waiting request that would switch something on out of the queue, in order, and
    // returns them; the rest keep their order. For a link that comes back after a loss: what was
    // asked for before must not happen minutes later unseen.
    // Requests of the same action (CmdRequest::action) as a dropped switch-on go with it, and
    // the action is remembered: a request of it put later is refused (DroppedAction).
    std::vector<CmdRequest> DropSwitchOns();
    // True when a switch-on of that action was dropped.
    bool DroppedAction(uint64_t action) const;
    // Takes the requests of `action` that are not safe out of the queue and remembers the
    // action as dropped (its switch-on was dropped outside the queue, by the writer).
    std::vector<CmdRequest> DropAction(uint64_t action);
    // The emergency stop's latch: from here on the queue takes nothing but what passes the stop
    // (PassesEmergencyStop), whoever puts it; what waits and does not pass is taken out and
    // returned. It is never released: the program ends after an emergency stop.
    std::vector<CmdRequest> LatchEmergencyStop();
    bool EmergencyStopLatched() const { return latched_.load(); }
    // Puts a request taken out but not sent back in front of the rest, where it was: the writer
    // took it on a link that went down. Taken while open whatever the bound (it had its place).
    // False when closed, or latched by the emergency stop and the request does not pass it.
    bool PutBack(const CmdRequest& request);
    // Waits up to `timeout` for a request; nothing on time-out or when closed.
    std::optional<CmdRequest> Take(std::chrono::milliseconds timeout);
    // Wakes every waiter; later puts are refused.
    void Close();
    std::size_t Size() const;

private:
    static constexpr std::size_t kActionsKept = 64;
    bool DroppedActionLocked(uint64_t action) const;
    void RememberDroppedLocked(uint64_t action);
    std::vector<CmdRequest> TakeOutLocked(const std::function<bool(const CmdRequest&)>& out);

    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<CmdRequest> queue_;
    bool closed_ = false;
    std::atomic<bool> latched_{false};
    std::deque<uint64_t> droppedActions_;  // the latest actions whose switch-on was dropped
};

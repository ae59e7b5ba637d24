#pragma once
// The head's scanning unit: the start/stop state machine ("Laser Head Thread") over the record
// pool, the acquisition with its digitizer and mirror, the laser and the stages after the
// acquisition. The links and the emergency monitor start it with a GUI configuration, request
// its stop and set its gain.
//
// A START is checked before anything is sized or driven from it: a configuration outside the
// scan limits (counts, gain, scan width, range window, NaN and infinities), or an emergency
// condition, is refused with a message to the GUI that says why, and the laser stays off. The
// emergency conditions are the readings in the status block as they stand at the START (the
// digitizer's temperature read afresh) against the limits, with the monitor's bits: the monitor
// looks only every 10 s, and a condition it has not looked at yet keeps the laser off as well.
// They are looked at again right before the laser is asked for, and once more by the optics
// thread right before its laser-on frame, on the board's readings of that moment (the laser-on
// check Init installs): a condition that arose while the START was under way refuses the
// emission, says why and stops the scan.
// A prepare that fails turns the laser off again and ends the scan, with a message. A stop
// request is carried out at the earliest 1 s after the START it follows; but no step of a START
// switches the laser on once a stop has come, and a stop that finds the laser asked for (during
// the START's steps or in a running scan), or the board busy with the START's steps, asks for
// the laser off at once, before the rest of the stop. The START's steps then end at their next
// look (the board's work for it cut short by the laser off, its preparation's waits and the
// mirror's park left at once, no gain asked for after the stop), so a START that comes behind
// the stop has the board and the thread as soon as the stop's own work allows.
//
// A START that comes while a scan is stopping (its stop asked for, waiting or running) is kept
// and carried out when the stop has finished, with a message to the GUI that says so; the head
// counts as scanning meanwhile, so a STOP (or a lost link, or a fault) in between cancels it.
// A START while a scan runs and no stop is asked for changes nothing.
//
// The request and state flags are atomic and change together under one lock; the
// configuration is kept under a lock of its own.
#include "devices/ScopeDriver.h"
#include "protocol/NXPacket.h"
#include "twohead_controller/GuiConfig.h"
#include "twohead_controller/HeadHardware.h"
#include "twohead_controller/HeadParameters.h"
#include "twohead_controller/RecordPool.h"
#include "utils/HiResTimer.h"
#include "utils/Thread.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

class Acquisition;
class Digitizer;
class MessageSink;
class HeadStatus;
class LaserDataLink;

// The hardware a head runs on: the digitizer's driver, the mirror, the laser, the stages after
// the acquisition, and how much memory the record pool may take. Not owned by the head.
struct HeadDevices {
    devices::ScopeDriver* scope = nullptr;
    ScanMirror* mirror = nullptr;
    LaserControl* laser = nullptr;
    std::vector<ScanStage*> stages;
    records::PoolBudget poolBudget{};
};

class LaserHead {
public:
    static constexpr uint32_t kLoopMs = 250;
    static constexpr double kStopAfterStartSeconds = 1.0;
    static constexpr uint32_t kInitStepMs = 200;
    static constexpr uint32_t kGainSettleMs = 500;
    // The preparation's waits look for a stop this often.
    static constexpr uint32_t kPrepareSliceMs = 20;
    // How long a START waits for the optics board to finish what was asked of it before.
    static constexpr uint32_t kLaserIdleWaitMs = 20000;
    static constexpr uint32_t kLaserIdleSliceMs = 250;

    LaserHead(MessageSink* logger, HeadStatus& status, LaserDataLink* dataLink, const HeadParameters& params,
              uint32_t headNumber);
    ~LaserHead();
    LaserHead(const LaserHead&) = delete;
    LaserHead& operator=(const LaserHead&) = delete;

    // The hardware Init builds on (before Init).
    void SetDevices(const HeadDevices& devices) { devices_ = devices; }
    // Whether the GUI still answers its links, asked by the laser-on check as well (before Init;
    // none: it is taken to answer). A GUI that hangs gets no laser on.
    void SetGuiAnswering(std::function<bool()> answering) { guiAnswering_ = std::move(answering); }

    // Builds the pool, starts the acquisition, initialises the laser, starts the thread. False
    // (logged) when a part is missing or the laser's initialisation failed.
    bool Init();
    // A START from the GUI: the 36 configuration bytes as they arrived. Ignored (false) while a
    // scan runs; kept for after the stop while one is stopping.
    bool Start(std::span<const uint8_t, NXGuiConfig::kSize> config);
    // Only while scanning; also drops a START kept for after a stop. Without a running thread
    // (no hardware) the scan ends at once.
    void RequestStop();
    void SetGain(uint8_t code);

    bool IsScanning() const { return scanning_.load(); }
    // Neither a scan, nor a START or a stop asked for or being carried out: the thread uses
    // nothing but the head's own members.
    bool Idle() const;
    bool StopRequested() const { return stopRequest_.load(); }
    // A START waits for the stop of the scan before it.
    bool StartPending() const;
    uint8_t Gain() const { return gain_.load(); }
    NXGuiConfig Config() const;
    GuiConfig ScanConfig() const;

    // For tests and the status: the parts Init built (null before).
    RecordPool* Pool() { return pool_.get(); }
    Acquisition* GetAcquisition() { return acquisition_.get(); }
    Digitizer* GetDigitizer() { return digitizer_.get(); }
    // Scans started and stopped by the thread.
    uint64_t ScansStarted() const { return scansStarted_.load(); }
    uint64_t ScansStopped() const { return scansStopped_.load(); }

private:
    static void Entry(void* self);
    void Loop();
    void StartScan();
    // The START's steps (StartScan marks them as running around them).
    void TakeStartSteps();
    // The START's eye-safe check (`ticket`: the one asked early, 0: asked now), with the optics
    // board's queue run out; false (the scan ended or stopping) when a stop came or it failed.
    bool WaitAndCheckEyeSafe(uint64_t ticket);
    // True (logged, naming the step) when a stop came while the START is on its way.
    bool StopCame(const char* step);
    // Asks for the laser unless a stop came first; the two are decided under the request lock.
    bool SwitchLaserOnUnlessStopped();
    // The scan's preparation; false when it failed or a stop came (StopCame tells which).
    bool Prepare();
    // A gain for the board, unless a stop has come (decided under the request lock).
    bool RequestGainUnlessStopped(int code);
    void StopScan();
    // The stop request's work on the thread; then the START kept meanwhile, if any, is asked for.
    void CarryOutStop();
    // A START that ends before the laser (refused, or its prepare failed).
    void EndWithoutScan();
    // The emergency conditions that stand now (0 when none, or when EMERGENCY_SHUTDOWN is off
    // and the monitor has set no bit); the digitizer's temperature read afresh when asked.
    uint16_t StandingFaults(bool readDigitizer);
    // The laser-on check, on the optics thread: false (logged, the scan stopped) while a
    // condition stands.
    bool LaserOnAllowed();

    MessageSink* logger_;
    HeadStatus& status_;
    LaserDataLink* dataLink_;
    HeadParameters params_;
    uint32_t headNumber_;
    HeadDevices devices_;
    std::function<bool()> guiAnswering_;

    std::unique_ptr<RecordPool> pool_;
    std::unique_ptr<Digitizer> digitizer_;
    HeadHardware hardware_;
    std::unique_ptr<Acquisition> acquisition_;

    Thread thread_{"Laser Head Thread", 6, 0x40000};
    std::atomic<bool> run_{false};
    // Held while the flags below change together (not while anything waits or drives hardware).
    mutable std::mutex requestLock_;
    std::atomic<bool> scanning_{false};
    std::atomic<bool> startRequest_{false};
    std::atomic<bool> stopRequest_{false};
    std::atomic<uint8_t> gain_{1};
    std::atomic<uint64_t> scansStarted_{0};
    std::atomic<uint64_t> scansStopped_{0};
    bool stopping_ = false;                // the thread is carrying out a stop (under the request lock)
    std::optional<GuiConfig> startAfterStop_;  // a START that came while stopping (under the request lock)
    // A laser on was asked for and the scan not stopped since; a stop request has asked for the
    // laser off already (so the stop does not ask twice). Both under the request lock.
    bool laserOn_ = false;
    bool laserOffAsked_ = false;
    // When the last START arrived (platform clock ticks): a stop waits for 1 s after it.
    std::atomic<int64_t> startedAt_{0};
    // The eye-safe check a stop asked for the START kept for after it (0: none), whether the
    // stop has asked for its laser off and gain yet, and whether the current START has asked the
    // board for anything (a stop gives it its second only then). Under the request lock.
    uint64_t earlyEyeSafe_ = 0;
    bool stopLaserAsked_ = false;
    bool startTouched_ = false;

    mutable std::mutex configLock_;
    GuiConfig config_;
};

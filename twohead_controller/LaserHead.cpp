#include "twohead_controller/LaserHead.h"

#include "platform/Clock.h"
#include "twohead_controller/Acquisition.h"
#include "twohead_controller/Digitizer.h"
#include "twohead_controller/EmergencyMonitor.h"
#include "twohead_controller/HeadStatus.h"
#include "utils/MessageSink.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <utility>

LaserHead::LaserHead(MessageSink* logger, HeadStatus& status, LaserDataLink* dataLink, const HeadParameters& params,
                     uint32_t headNumber)
    : logger_(logger), status_(status), dataLink_(dataLink), params_(params), headNumber_(headNumber)
{
}

LaserHead::~LaserHead()
{
    if (devices_.laser) {
        devices_.laser->SetLaserOnCheck({});
        devices_.laser->SetLaserOnGate({});
    }
    run_.store(false);
    thread_.RequestStop();
    thread_.Join();
    // A scan the thread had no time to stop (a shutdown right after the stop request) is
    // stopped here, so the laser is never left on.
    bool laserOn = false;
    {
        std::lock_guard lock(requestLock_);
        laserOn = laserOn_;
    }
    if (laserOn)
        StopScan();
    if (acquisition_)
        acquisition_->Shutdown();
}

bool LaserHead::Init()
{
    Log(logger_, kLevelInfo, "Initializing Hardware, Stand by ...");
    if (!dataLink_ || !devices_.scope || !devices_.mirror || !devices_.laser) {
        Log(logger_, kLevelError, "   ERROR Building Hardware Subsystem");
        return false;
    }
    pool_ = std::make_unique<RecordPool>(logger_, devices_.poolBudget);
    digitizer_ = std::make_unique<Digitizer>(*devices_.scope, logger_, status_, params_);
    hardware_.logger = logger_;
    hardware_.pool = pool_.get();
    hardware_.status = &status_;
    hardware_.params = params_;
    hardware_.digitizer = digitizer_.get();
    hardware_.mirror = devices_.mirror;
    hardware_.laser = devices_.laser;
    hardware_.stages = devices_.stages;
    acquisition_ = std::make_unique<Acquisition>(hardware_);

    pool_->Build();  // its failures are logged; the acquisition then only warns
    platform::Sleep(kInitStepMs);
    acquisition_->Start();
    platform::Sleep(kInitStepMs);
    // The processing manager starts with its stage (not part of the acquisition).
    platform::Sleep(kInitStepMs);
    devices_.laser->SetLaserOnCheck([this] { return LaserOnAllowed(); });
    // The GUI's signs of life once more at the frame itself: the check above comes a board
    // exchange or two before it.
    if (guiAnswering_)
        devices_.laser->SetLaserOnGate(guiAnswering_);
    const bool laserReady = devices_.laser->Init(params_);
    platform::Sleep(kInitStepMs);
    if (!laserReady) {
        Log(logger_, kLevelError, "   ERROR Initializing Hardware Subsystem");
        return false;
    }
    run_.store(true);
    if (!thread_.Start(&LaserHead::Entry, this)) {
        run_.store(false);
        Log(logger_, kLevelError, "   ERROR Initializing Hardware Subsystem");
        return false;
    }
    return true;
}

bool LaserHead::Start(std::span<const uint8_t, NXGuiConfig::kSize> config)
{
    GuiConfig copy = GuiConfig::From(config);
    if (params_.processForAir == 1) {
        copy.SetRefractiveIndex(1.0f);
        copy.SetMedium(GuiConfig::kMediumAir);
    } else {
        copy.SetRefractiveIndex(status_.Read<float>(nxstatus::kRefractiveIndex));
        copy.SetMedium(GuiConfig::kMediumWater);
    }
    std::lock_guard lock(requestLock_);
    if (stopping_ || (scanning_.load() && stopRequest_.load())) {
        // Dropping it would leave the GUI believing in a scan that never comes: it is carried
        // out once the laser is off and the pool reset.
        startAfterStop_ = copy;
        scanning_.store(true);
        // The stop has asked for its laser off and gain already (and the scan it stops queues
        // nothing more): this START's check goes right behind them, so the board does it while
        // the stop's other steps run.
        if (stopLaserAsked_ && earlyEyeSafe_ == 0 && devices_.laser && run_.load())
            earlyEyeSafe_ = devices_.laser->AskEyeSafeCheck();
        Log(logger_, kLevelInfo,
            "START received while the previous scan is stopping; the scan starts when the stop has finished");
        return true;
    }
    if (scanning_.load())
        return false;
    scanning_.store(true);
    {
        std::lock_guard configLock(configLock_);
        config_ = copy;
    }
    stopRequest_.store(false);
    startTouched_ = false;
    startedAt_.store(platform::Now().time_since_epoch().count());
    startRequest_.store(true);
    return true;
}

void LaserHead::RequestStop()
{
    std::lock_guard lock(requestLock_);
    startAfterStop_.reset();
    if (!scanning_.load())
        return;
    if (stopping_) {
        // Scanning only stood for the START kept for after this stop, which is now dropped.
        scanning_.store(false);
        return;
    }
    stopRequest_.store(true);
    // The laser asked for (by a START still on its way, or for a running scan), or the board busy
    // with a START's steps (its eye-safe check): the laser off goes now, not when the rest of the
    // START, the second after it and the loop's next pass are through. It cuts short what the
    // board does for the START, so a START that follows has the board at once: its check is
    // queued right behind this laser off.
    if ((laserOn_ || startTouched_) && !laserOffAsked_ && devices_.laser && run_.load()) {
        devices_.laser->RequestLaser(false);
        laserOffAsked_ = true;
        stopLaserAsked_ = true;
    }
    // A START preparing its scan leaves off (the mirror's park among its steps).
    if (devices_.mirror)
        devices_.mirror->CancelPrepare(true);
    if (!run_.load()) {
        // No hardware and no thread: nothing runs that a stop would have to wait for.
        startRequest_.store(false);
        scanning_.store(false);
    }
}

bool LaserHead::Idle() const
{
    std::lock_guard lock(requestLock_);
    return !scanning_.load() && !stopping_ && !startRequest_.load() && !stopRequest_.load();
}

bool LaserHead::StartPending() const
{
    std::lock_guard lock(requestLock_);
    return startAfterStop_.has_value();
}

void LaserHead::SetGain(uint8_t code)
{
    if (devices_.laser && run_.load())
        devices_.laser->RequestGain(code);
    gain_.store(ClampGain(code));
    if (acquisition_)
        acquisition_->SetGain(ClampGain(code));
    Log(logger_, kLevelInfo, "Setting Gain %d", static_cast<int>(code));
}

NXGuiConfig LaserHead::Config() const
{
    std::lock_guard lock(configLock_);
    return NXGuiConfig::Read(config_.bytes);
}

GuiConfig LaserHead::ScanConfig() const
{
    std::lock_guard lock(configLock_);
    return config_;
}

void LaserHead::Entry(void* self)
{
    static_cast<LaserHead*>(self)->Loop();
}

void LaserHead::Loop()
{
    while (run_.load() && !thread_.StopRequested()) {
        if (startRequest_.load())
            StartScan();
        if (stopRequest_.load()) {
            // The hardware gets at least a second between a start and the stop after it.
            const platform::SteadyTime started{platform::SteadyTime::duration(startedAt_.load())};
            // A START given up before it asked the board for anything has nothing to give time to.
            bool touched = true;
            {
                std::lock_guard lock(requestLock_);
                touched = startTouched_;
            }
            const double left =
                touched ? kStopAfterStartSeconds - std::chrono::duration<double>(platform::Now() - started).count()
                        : 0.0;
            if (left > 0.0 && !thread_.SleepFor(static_cast<uint32_t>(std::ceil(left * 1000.0))))
                break;
            CarryOutStop();
            if (startRequest_.load())
                continue;  // the START that came while stopping
        }
        thread_.SleepFor(kLoopMs);
    }
}

void LaserHead::CarryOutStop()
{
    {
        std::lock_guard lock(requestLock_);
        stopping_ = true;
        scanning_.store(startAfterStop_.has_value());
    }
    Log(logger_, kLevelInfo, "Stopping Scan Operation");
    StopScan();
    std::printf("Scan operation Stopped\n");
    std::fflush(stdout);
    Log(logger_, kLevelInfo, "      Stop finished, may now recover.");
    {
        std::lock_guard lock(requestLock_);
        stopping_ = false;
        startRequest_.store(false);
        stopRequest_.store(false);
        stopLaserAsked_ = false;
        if (!startAfterStop_)
            earlyEyeSafe_ = 0;  // its START was dropped: a later one checks for itself
        if (startAfterStop_) {
            startTouched_ = earlyEyeSafe_ != 0;
            {
                std::lock_guard configLock(configLock_);
                config_ = *startAfterStop_;
            }
            startAfterStop_.reset();
            scanning_.store(true);
            startedAt_.store(platform::Now().time_since_epoch().count());
            startRequest_.store(true);
        }
    }
    scansStopped_.fetch_add(1);
}

bool LaserHead::StopCame(const char* step)
{
    if (!stopRequest_.load() && !thread_.StopRequested())
        return false;
    Log(logger_, kLevelInfo, "Scan start abandoned %s: a stop came", step);
    return true;
}

bool LaserHead::SwitchLaserOnUnlessStopped()
{
    // Under the request lock: a stop either comes before and the laser on is never asked for,
    // or after, and then it finds the laser on asked for and switches the laser off itself.
    std::lock_guard lock(requestLock_);
    if (stopRequest_.load() || thread_.StopRequested())
        return false;
    laserOn_ = true;
    laserOffAsked_ = false;
    devices_.laser->RequestLaser(true);
    return true;
}

void LaserHead::StartScan()
{
    // A stop request that came after this START (it cleared the older ones) stays: it is
    // carried out a second after the START. Until then no step of the START switches the
    // laser on.
    startRequest_.store(false);
    {
        // A stop from here on cuts this START's preparation short; one that came before is seen
        // by the steps' own looks.
        std::lock_guard lock(requestLock_);
        if (devices_.mirror)
            devices_.mirror->CancelPrepare(false);
    }
    TakeStartSteps();
}

void LaserHead::TakeStartSteps()
{
    // A check asked for this START while the stop before it ran; used here or not at all.
    uint64_t askedEarly = 0;
    {
        std::lock_guard lock(requestLock_);
        askedEarly = std::exchange(earlyEyeSafe_, 0);
    }
    Log(logger_, kLevelInfo, "Starting Scan Operation");
    const GuiConfig config = ScanConfig();
    const std::string refused = CheckScanConfig(config);
    if (!refused.empty()) {
        Log(logger_, kLevelError, "Scan refused: %s; the laser stays off", refused.c_str());
        EndWithoutScan();
        return;
    }
    // An emergency condition keeps the laser off: the monitor stops a scan when a fault appears,
    // and a START must not undo that, nor get in before the monitor has looked.
    if (const uint16_t faults = StandingFaults(true); faults != 0) {
        Log(logger_, kLevelError, "Scan refused: emergency fault %s at or above its limit; the laser stays off",
            EmergencyMonitor::FaultText(faults).c_str());
        EndWithoutScan();
        return;
    }
    if (!WaitAndCheckEyeSafe(askedEarly))
        return;
    // Once more right before the laser is asked for: the check above is a filter move and a
    // few seconds old.
    if (const uint16_t faults = StandingFaults(true); faults != 0) {
        Log(logger_, kLevelError, "Scan refused: emergency fault %s at or above its limit; the laser stays off",
            EmergencyMonitor::FaultText(faults).c_str());
        EndWithoutScan();
        return;
    }
    if (!SwitchLaserOnUnlessStopped()) {
        StopCame("before the laser was switched on");
        return;
    }
    const bool prepared = Prepare();
    // The stop (its laser off already asked for) is carried out by the loop; it may have cut
    // the preparation short.
    if (StopCame("before the acquisition"))
        return;
    if (!prepared) {
        Log(logger_, kLevelError, "Scan preparation failed, laser off and scan stopped");
        StopScan();
        EndWithoutScan();
        return;
    }
    for (ScanStage* stage : devices_.stages)
        stage->Go();
    acquisition_->SetAcquiring(devices_.mirror->Arm());
    scansStarted_.fetch_add(1);
}

bool LaserHead::WaitAndCheckEyeSafe(uint64_t ticket)
{
    LaserControl* laser = devices_.laser;
    if (ticket == 0) {
        // Queued at once: the pauses of a laser off before it (which only hold the board) end
        // on it. Asked under the request lock: a stop either comes before and nothing is asked,
        // or after, and then its laser off cuts the check short.
        std::unique_lock lock(requestLock_);
        if (stopRequest_.load() || thread_.StopRequested()) {
            lock.unlock();
            StopCame("before the eye-safe check");
            return false;
        }
        startTouched_ = true;
        ticket = laser->AskEyeSafeCheck();
    }
    // What a stop just before left for the optics board (the laser off and its gain 1) goes
    // first, and the check with it: the check's own wait then has nothing before it, and a
    // filter that is in place is not reported out of position for a queue. The wait is cut into
    // slices so a stop meanwhile is seen.
    for (uint32_t waited = 0; waited < kLaserIdleWaitMs && !laser->WaitIdle(kLaserIdleSliceMs);
         waited += kLaserIdleSliceMs) {
        if (StopCame("before the eye-safe check"))
            return false;
    }
    if (StopCame("before the eye-safe check"))
        return false;
    const bool passed = ticket != 0 ? laser->AwaitEyeSafeCheck(ticket) : laser->EyeSafeCheck();
    // A stop's laser off cuts the check short: the START is given up, nothing failed.
    if (!passed && StopCame("during the eye-safe check"))
        return false;
    if (!passed) {
        Log(logger_, kLevelInfo, "Safety check failed or filters out of position, stopping the scan");
        stopRequest_.store(true);
        return false;
    }
    return true;
}

void LaserHead::EndWithoutScan()
{
    // Still scanning when a START came in the meantime and waits for the stop asked before it;
    // otherwise a STOP that came meanwhile has nothing left to stop.
    std::lock_guard lock(requestLock_);
    const bool waiting = startAfterStop_.has_value();
    scanning_.store(waiting);
    if (!waiting)
        stopRequest_.store(false);
}

bool LaserHead::Prepare()
{
    GuiConfig config;
    {
        std::lock_guard lock(configLock_);
        config_.SetDigitizerTemperature(status_.Read<float>(nxstatus::kDigitizerTemperature));
        config = config_;
    }
    hardware_.config = config;
    hardware_.packedLineSize = records::PackedLineSize(config.LinesOfSight(), config.Points());
    LaserControl* laser = devices_.laser;
    // A stop that comes meanwhile ends the preparation at its next step: the START it belongs
    // to is given up, and a START after the stop waits for nothing of it. No gain is asked for
    // after the stop, so the eye-safe check a START behind the stop has queued stands.
    if (laser->PortOpen())
        RequestGainUnlessStopped(1);
    else
        Log(logger_, kLevelError, "Laser not initialized - unable to operate");
    for (uint32_t waited = 0; waited < kGainSettleMs && !stopRequest_.load(); waited += kPrepareSliceMs)
        platform::Sleep(std::min(kPrepareSliceMs, kGainSettleMs - waited));
    if (stopRequest_.load())
        return false;
    pool_->Rebuild({config.LinesOfSight(), config.Samples(), config.Points()});
    bool ok = acquisition_->Prepare(config);
    for (ScanStage* stage : devices_.stages) {
        if (stopRequest_.load())
            return false;
        ok = stage->PrepareScan(config) && ok;
    }
    return RequestGainUnlessStopped(config.Gain()) && ok;
}

bool LaserHead::RequestGainUnlessStopped(int code)
{
    std::lock_guard lock(requestLock_);
    if (stopRequest_.load())
        return false;
    return devices_.laser->RequestGain(code);
}

void LaserHead::StopScan()
{
    if (!pool_ || !acquisition_ || !devices_.laser)
        return;
    {
        // The stop request may have asked for the laser off already.
        std::lock_guard lock(requestLock_);
        if (!laserOffAsked_)
            devices_.laser->RequestLaser(false);
        laserOn_ = false;
        laserOffAsked_ = false;
        stopLaserAsked_ = stopping_;
    }
    devices_.laser->RequestGain(1);
    {
        // The START kept for after this stop has its eye-safe check queued now, right behind
        // the laser off and the gain: the board does it while the acquisition stops, instead
        // of after.
        std::lock_guard lock(requestLock_);
        if (startAfterStop_ && earlyEyeSafe_ == 0)
            earlyEyeSafe_ = devices_.laser->AskEyeSafeCheck();
    }
    acquisition_->StopScan();
    for (ScanStage* stage : devices_.stages)
        stage->StopScan();
    pool_->Reset();
    const records::PoolCounters c = pool_->Counters();
    status_.Update([&](HeadStatus::Block& block) {
        HeadStatus::SetField(block, nxstatus::kScanRate, 0.0f);
        HeadStatus::SetField(block, nxstatus::kRawFreePercent, c.rawCount ? 100.0f : 0.0f);
        HeadStatus::SetField(block, nxstatus::kRawFree, c.rawFree);
        HeadStatus::SetField(block, nxstatus::kRawFilling, c.rawFilling);
        HeadStatus::SetField(block, nxstatus::kRawProcessing, c.rawProcessing);
        HeadStatus::SetField(block, nxstatus::kRawAcquired, c.rawAcquired);
        HeadStatus::SetField(block, nxstatus::kRangeWaiting, c.rangeProcessed);
    });
}

bool LaserHead::LaserOnAllowed()
{
    // The digitizer belongs to the head's and the acquisition's threads: its temperature is
    // taken as the block holds it (read at the START).
    const uint16_t faults = StandingFaults(false);
    if (faults != 0) {
        Log(logger_, kLevelError, "Laser on refused: emergency fault %s at or above its limit; the laser stays off",
            EmergencyMonitor::FaultText(faults).c_str());
        RequestStop();
        return false;
    }
    if (guiAnswering_ && !guiAnswering_()) {
        std::printf("Laser on refused: the GUI does not answer\n");
        std::fflush(stdout);
        Log(logger_, kLevelError, "Laser on refused: the GUI does not answer; the laser stays off");
        RequestStop();
        return false;
    }
    return true;
}

uint16_t LaserHead::StandingFaults(bool readDigitizer)
{
    if (readDigitizer && digitizer_ && digitizer_->IsOpen())
        digitizer_->ReadTemperature();  // otherwise as old as the last scan's
    const uint16_t published = status_.Read<uint16_t>(nxstatus::kFaultBits);
    if (params_.emergencyShutdown == 0)
        return published;
    const uint16_t now = EmergencyMonitor::FaultWord(status_.Copy(), params_);
    if ((now & ~published) != 0) {
        // The GUI's fault list shows what the refusal names, before the monitor's next look.
        status_.Update([now](HeadStatus::Block& block) {
            const auto bits = static_cast<uint16_t>(HeadStatus::Field<uint16_t>(block, nxstatus::kFaultBits) | now);
            HeadStatus::SetField(block, nxstatus::kFaultBits, bits);
        });
    }
    return static_cast<uint16_t>(published | now);
}

/*
 * Runs the line-by-line acquisition on its own thread and lets another thread prepare, start and
 * stop it. Loop serves a waiting abort first, then either acquires one line or idles; AcquireOne
 * carries a raw record from the free pool through digitizer and mirror, and hands it on or gives
 * it back. Prepare has to come before SetAcquiring(true), because the first pass of a scan works
 * out its line pause from the stored configuration. StopScan and the thread meet through two
 * counters under abortLock_, abortsAsked_ and abortsServed_, while the run, acquire and gain
 * values are atomics.
 */
#include "twohead_controller/Acquisition.h"

#include "platform/Clock.h"
#include "twohead_controller/Digitizer.h"
#include "twohead_controller/HeadStatus.h"
#include "utils/MessageSink.h"

#include <algorithm>
#include <chrono>

namespace {

// The timer resolutions the head reports at start, in 100 ns units, and the clock step in
// milliseconds. The head neither asks the system for them nor changes them: its waits go
// through the platform clock, whose resolution is fine enough, so these lines only keep the
// start-up log the operators know.
constexpr int kMinResolution = 156250;
// In milliseconds this is 0.5, and the 156250 above is 15.625: the "minimum" resolution is the
// coarsest step, so it has the larger number.
constexpr int kMaxResolution = 5000;
constexpr int kCurrentResolution = 5000;
constexpr int kClockStepMs = 1;

}  // namespace

// Only a reference is kept, and the destructor still reaches the digitizer through it, so the
// hardware must outlive this object.
Acquisition::Acquisition(HeadHardware& hardware) : hw_(hardware) {}

Acquisition::~Acquisition()
{
    Shutdown();
}

bool Acquisition::Start()
{
    if (hw_.mirror && !hw_.mirror->Init(hw_.params))
        Log(hw_.logger, kLevelError, "Error initializing the scanner, scans will not acquire");
    if (hw_.digitizer && !hw_.digitizer->Open())
        Log(hw_.logger, kLevelError, "Error opening the digitizer, scans will not acquire");
    // Set before the thread starts, because Loop tests it first and would end at once if it were
    // still false.
    run_.store(true);
    if (!thread_.Start(&Acquisition::Entry, this)) {
        run_.store(false);
        Log(hw_.logger, kLevelError, "Error starting the Scanner Thread");
        return false;
    }
    return true;
}

// Disarming comes before the join so that a fetch in progress does not keep the thread from
// ending.
void Acquisition::Shutdown()
{
    run_.store(false);
    acquiring_.store(false);
    if (hw_.digitizer)
        hw_.digitizer->SetArmed(false);
    thread_.RequestStop();
    thread_.Join();
    // Taken only after the join: the thread locks it in ServeAbort, so holding it earlier could
    // block the join for good. With no thread left to serve them, open requests are marked as
    // served and a waiting StopScan is released.
    std::lock_guard lock(abortLock_);
    abortsServed_ = abortsAsked_;
    abortDone_.notify_all();
}

// The integer division drops an odd line: 41 lines are 20 pairs and give 10.0. The factor 0.5 is
// one over kReportSeconds, so the two must change together.
float Acquisition::ScanRate(uint32_t lines)
{
    return static_cast<float>(lines / 2) * 0.5f;
}

// The limits are exclusive: 750 samples add nothing, 751 add 10, 1001 add 25 and 1501 add 50. A
// negative wait shortens the pause, but not below zero: 1200 samples with -40 give -15, which
// becomes 0 instead of wrapping to a huge unsigned value.
uint32_t Acquisition::LinePauseMs(uint32_t samples, int32_t prfTuneWaitMs)
{
    int32_t pause = prfTuneWaitMs;
    if (samples > 1500)
        pause += 50;
    else if (samples > 1000)
        pause += 25;
    else if (samples > 750)
        pause += 10;
    return static_cast<uint32_t>(std::max(0, pause));
}

// The digitizer is configured even when the mirror has failed, and a missing device counts as a
// failure. The configuration is copied under the lock because the thread reads it on the first
// pass of a scan.
bool Acquisition::Prepare(const GuiConfig& config)
{
    {
        std::lock_guard lock(abortLock_);
        config_ = config;
    }
    gain_.store(config.Gain());
    bool ok = true;
    if (!hw_.mirror || !hw_.mirror->Prepare(NXGuiConfig::Read(config.bytes), hw_.params))
        ok = false;
    if (!hw_.digitizer || !hw_.digitizer->Configure(config))
        ok = false;
    return ok;
}

// Only sets the flag; an idle thread sees it after its current sleep of kIdleMs at most.
void Acquisition::SetAcquiring(bool acquiring)
{
    acquiring_.store(acquiring);
}

// The order lets the line in progress wind down: no new line, then the mirror, then the
// digitizer's fetch, and the abort last, with a pause after each step. The caller is held for all
// four pauses plus the wait for the abort.
void Acquisition::StopScan()
{
    acquiring_.store(false);
    platform::Sleep(kStopStepMs);
    if (hw_.mirror)
        hw_.mirror->RequestStop();
    platform::Sleep(kStopStepMs);
    if (hw_.digitizer)
        hw_.digitizer->SetArmed(false);
    platform::Sleep(kStopStepMs);
    if (hw_.digitizer) {
        std::unique_lock lock(abortLock_);
        if (thread_.IsStarted() && run_.load()) {
            // The ticket is the number this request must see served. With 3 asked and 3 served it
            // becomes 4, and the wait ends when abortsServed_ reaches 4, the run flag drops or the
            // time is up.
            const uint64_t ticket = ++abortsAsked_;
            abortDone_.wait_for(lock, platform::RealWaitFor(kAbortWaitMs),
                                [&] { return abortsServed_ >= ticket || !run_.load(); });
            // After a timeout the request stays counted, so the thread still carries it out when
            // it next reaches ServeAbort.
            if (abortsServed_ < ticket)
                Log(hw_.logger, kLevelError, "Digitizer abort not carried out by the Scanner Thread");
        } else {
            // No thread is running to serve a request, so the caller does the abort itself.
            lock.unlock();
            hw_.digitizer->AbortAndReset();
        }
    }
    platform::Sleep(kStopStepMs);
}

void Acquisition::Entry(void* self)
{
    static_cast<Acquisition*>(self)->Loop();
}

void Acquisition::ServeAbort()
{
    std::unique_lock lock(abortLock_);
    if (abortsServed_ >= abortsAsked_)
        return;
    // The lock is released during the abort, since StopScan needs it back to leave its timed wait.
    // One abort covers all requests counted so far; if 4 was noted and a fifth arrives meanwhile,
    // 4 is marked served and the next pass handles 5.
    const uint64_t asked = abortsAsked_;
    lock.unlock();
    if (hw_.digitizer)
        hw_.digitizer->AbortAndReset();
    lock.lock();
    abortsServed_ = asked;
    abortDone_.notify_all();
}

void Acquisition::Loop()
{
    Log(hw_.logger, kLevelInfo, "NtQuery, minRes %d, maxRes %d, curRec %d", kMinResolution, kMaxResolution,
        kCurrentResolution);
    Log(hw_.logger, kLevelInfo, "NtQuery - testing 1 ...");
    Log(hw_.logger, kLevelInfo, "clock resolution: %d", kClockStepMs);
    Log(hw_.logger, kLevelInfo, "NtQuery - testing 2, after setting max res ...");
    Log(hw_.logger, kLevelInfo, "clock resolution: %d", kClockStepMs);
    // Sized once for the largest line; AcquireOne uses the first LinesOfSight() entries, which
    // must not exceed this size.
    angles_.assign(Digitizer::kMaxRecords, 0.0f);

    while (run_.load() && !thread_.StopRequested()) {
        ServeAbort();
        if (acquiring_.load()) {
            wasAcquiring_ = true;
            // The warm-up wait also ends when the scan is stopped, so the pass finishes with
            // continue and the flags are tested again before a line is taken.
            if (firstPass_) {
                firstPass_ = false;
                if (hw_.laser)
                    hw_.laser->WaitWarmUp([this] { return acquiring_.load() && run_.load(); });
                {
                    std::lock_guard lock(abortLock_);
                    pauseMs_ = LinePauseMs(config_.Samples(), hw_.params.prfTuneWaitMs);
                }
                reportTimer_.Start();
                warningTimer_.Start();
                linesCounted_ = 0;
                continue;
            }
            AcquireOne();
            Report(false);
            if (pauseMs_ > 0)
                thread_.SleepFor(pauseMs_);
        } else {
            // Writes the zero rate once per stop; otherwise the status would keep showing the last
            // scan's rate.
            if (wasAcquiring_) {
                wasAcquiring_ = false;
                if (hw_.status)
                    hw_.status->Write(nxstatus::kScanRate, 0.0f);
            }
            firstPass_ = true;
            thread_.SleepFor(kIdleMs);
        }
    }
}

// Takes one line. Until MarkAcquired is called the record belongs to this method, so each earlier
// exit has to set it back to free or the pool would lose it.
void Acquisition::AcquireOne()
{
    if (!hw_.pool)
        return;
    records::RawRecord record = hw_.pool->TakeFreeRaw();
    if (!record) {
        // The timer runs from the scan's start or the last warning, which keeps warnings at least
        // kWaitWarningSeconds apart.
        if (warningTimer_.GetElapsedSeconds() > kWaitWarningSeconds) {
            thread_.SleepFor(kNoRecordMs);
            Log(hw_.logger, kLevelInfo, "Warning, Acquire Subsytem waiting for raw record availability, %d ",
                static_cast<int>(hw_.pool->Counters().rawFree));
            warningTimer_.Start();
        }
        thread_.SleepFor(kNoRecordMs);  // the pool fills again only as the processing frees records
        return;
    }
    record.SetGain(gain_.load());
    // Taken before the digitizer is started, so the tag marks the beginning of the line even
    // though it is stored only after the angles are in.
    time_.SetNow();
    Digitizer* digitizer = hw_.digitizer;
    if (!digitizer || !digitizer->Initiate()) {
        Log(hw_.logger, kLevelError, "Error Arming system");
        Fail("Error Acquire, Check External RF cable.");
        hw_.pool->SetRawState(record.Index(), records::kRawFree);
        return;
    }
    // StopScan clears acquiring_ before it disarms. If its disarm came just before this call and
    // is overwritten here, the test that follows is sure to find the flag cleared.
    digitizer->SetArmed(true);
    // A stop that came between the check above and arming: the fetch must not wait for it.
    if (!acquiring_.load())
        digitizer->SetArmed(false);
    switch (digitizer->FetchLine(record)) {
    case Digitizer::Fetch::Failed:
        hw_.pool->SetRawState(record.Index(), records::kRawFree);
        Fail("Error Acquiring data");
        return;
    case Digitizer::Fetch::Cancelled:
        // Stopped during the line: the record goes back, no line of stale samples is passed on.
        hw_.pool->SetRawState(record.Index(), records::kRawFree);
        linesCancelled_.fetch_add(1);
        return;
    case Digitizer::Fetch::Complete:
        break;
    }
    const uint32_t n = record.LinesOfSight();
    switch (hw_.mirror ? hw_.mirror->ReadLine(std::span<float>(angles_.data(), n)) : AngleRead::Failed) {
    case AngleRead::Failed:
        hw_.pool->SetRawState(record.Index(), records::kRawFree);
        Fail("Error Reading Scanner data");
        return;
    case AngleRead::Stopped:
        // The stop reached the mirror before this line's angles were read: without them the
        // line's rays cannot be placed, and another line's angles would place them wrongly.
        hw_.pool->SetRawState(record.Index(), records::kRawFree);
        linesCancelled_.fetch_add(1);
        return;
    case AngleRead::Read:
        break;
    }
    for (uint32_t j = 0; j < n; ++j)
        record.SetAngle(j, angles_[j]);
    record.SetTime(time_);
    if (!hw_.pool->MarkAcquired(record.Index())) {
        // The stop gave up waiting for this line and reset the pool under it: the record is no
        // longer ours, so the line was never handed on and counts as cancelled, not acquired.
        linesCancelled_.fetch_add(1);
        return;
    }
    // This count covers one report period and is used by this thread alone; linesAcquired_ is the
    // running total that other threads may read.
    ++linesCounted_;
    linesAcquired_.fetch_add(1);
}

// Ends the scan as well as logging: with acquiring_ cleared, Loop goes idle until
// SetAcquiring(true) is called again.
void Acquisition::Fail(const char* message)
{
    Log(hw_.logger, kLevelError, "%s", message);
    if (hw_.laser && hw_.laser->PortOpen())
        hw_.laser->RequestLaserStatus();
    else
        Log(hw_.logger, kLevelError, "Laser not initialized - unable to get status");
    acquiring_.store(false);
    // A cleared bit 0 in register 5 is taken as the diode being off: 0x04 logs the extra line,
    // 0x05 does not.
    if (hw_.laser && (hw_.laser->LaserRegister(5) & 0x01) == 0)
        Log(hw_.logger, kLevelError, "Error No Data due to the Laser Diode shutting off, Crystal Temp = %f C",
            static_cast<double>(hw_.laser->CrystalTemperature()));
}

void Acquisition::Report(bool force)
{
    const double elapsed = reportTimer_.GetElapsedSeconds();
    if (!force && elapsed <= kReportSeconds)
        return;
    if (!hw_.status || !hw_.pool)
        return;
    hw_.status->Write(nxstatus::kScanRate, ScanRate(linesCounted_));
    // One copy of the counters serves all the fields below, so the percentage and the counts
    // agree. With 5 of 20 records free it gives 25; a pool without records gives 0 instead of
    // dividing by zero.
    const records::PoolCounters c = hw_.pool->Counters();
    const float freePercent = c.rawCount ? 100.0f * static_cast<float>(c.rawFree) / static_cast<float>(c.rawCount) : 0.0f;
    hw_.status->Update([&](HeadStatus::Block& block) {
        HeadStatus::SetField(block, nxstatus::kRawFreePercent, freePercent);
        HeadStatus::SetField(block, nxstatus::kRawFree, c.rawFree);
        HeadStatus::SetField(block, nxstatus::kRawFilling, c.rawFilling);
        HeadStatus::SetField(block, nxstatus::kRawProcessing, c.rawProcessing);
        HeadStatus::SetField(block, nxstatus::kRawAcquired, c.rawAcquired);
        HeadStatus::SetField(block, nxstatus::kRangeWaiting, c.rangeProcessed);
    });
    // Timer and count restart together, so the next rate covers only lines of its own period.
    reportTimer_.Start();
    linesCounted_ = 0;
}

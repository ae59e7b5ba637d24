/*
 * Carries out a script of moves, scans and delays as a state machine on its own thread. Loop calls
 * Pass about every 100 ms; Pass takes up stop and start requests and then lets RunStep advance the
 * current step by at most one state. NextStep and EnterStep lead from one step to the next, and
 * StopScript ends the run, whether asked for or complete. Dialogs, moves and scans go through the
 * host, row marks through the rows object. The lock covers the requested angles and the step being
 * scanned, which have their own accessors.
 */
#include "sensor_gui/ScriptEngine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/Clock.h"
#include "utils/MessageSink.h"

namespace {

// The powered and homed bits are the same ones ScanForm::StartScan tests.
constexpr uint8_t kPanTiltPowered = 0x01;
constexpr uint8_t kPanTiltHomed = 0x10;
constexpr uint8_t kPanTiltMoveComplete = 0x40;

// Reads the seconds after "DELAY_" wherever it stands in the tag: "DELAY_120" gives 120. A tag
// without the marker or without digits after it gives 0.
long DelayOf(const ScriptStep& step)
{
    const char* at = std::strstr(step.FileTag, "DELAY_");
    return at ? std::strtol(at + 6, nullptr, 10) : 0;
}

}  // namespace

ScriptEngine::ScriptEngine(ScriptHost& host, ScriptRows& rows, MessageSink* logger)
    : host_(host), rows_(rows), logger_(logger)
{
}

ScriptEngine::~ScriptEngine()
{
    // The thread works on this object, so it has to be joined before the members go away.
    StopThread();
}

bool ScriptEngine::SetScript(const ScriptFile& script)
{
    // Refused during a run, because current_ is an index into the loaded script.
    if (running_)
        return false;
    std::lock_guard<std::mutex> hold(lock_);
    script_ = script;
    return true;
}

bool ScriptEngine::StartThread()
{
    return thread_.Start(&ScriptEngine::Loop, this);
}

void ScriptEngine::StopThread()
{
    // The request only makes Loop leave after its current pass, so Join can take as long as that
    // pass, including its one-second sleeps.
    thread_.RequestStop();
    thread_.Join();
}

void ScriptEngine::Loop(void* self)
{
    auto* engine = static_cast<ScriptEngine*>(self);
    while (!engine->thread_.StopRequested()) {
        engine->Pass();
        engine->thread_.SleepFor(100);
    }
}

double ScriptEngine::Elapsed() const
{
    return std::chrono::duration<double>(platform::Now() - stopwatch_).count();
}

void ScriptEngine::Restart()
{
    stopwatch_ = platform::Now();
}

void ScriptEngine::GetRequestedPanTilt(float& pan, float& tilt)
{
    // Both angles are copied under one lock, so a caller cannot get the pan of one step with the
    // tilt of another.
    std::lock_guard<std::mutex> hold(lock_);
    pan = requestedPan_;
    tilt = requestedTilt_;
}

// Uses the copy taken in the StartScan state, which stays on the scanned step until the next scan
// replaces it.
void ScriptEngine::FillFullCFG(FullCFG& cfg)
{
    std::lock_guard<std::mutex> hold(lock_);
    ScriptFile::FillFullCFG(currentStep_, cfg);
}

void ScriptEngine::Pass()
{
    if (aborted_) {
        // Nothing of the script goes on, and the window is not asked: it is ending.
        startRequested_ = stopRequested_ = false;
        running_ = false;
        state_ = State::Idle;
        return;
    }
    // exchange clears a request as it is read, so each is acted on once. Stop is handled before
    // start, so when both are pending the old run can end before the new one begins.
    if (stopRequested_.exchange(false))
        StopScript(true);
    if (startRequested_.exchange(false))
        StartScript();
    if (running_)
        RunStep(host_.LatestStatus());
}

// Runs on the script thread and may wait there for an answer. An empty script or one already
// running leaves everything unchanged.
void ScriptEngine::StartScript()
{
    const StatusBlock status = host_.LatestStatus();
    if (!running_ && status.ScanState == 1) {
        host_.Warn("Please cancel the current Scan before starting a script");
        return;
    }
    if ((status.PanTiltStatus & kPanTiltPowered) && !(status.PanTiltStatus & kPanTiltHomed) &&
        !host_.AskYesNo("Warning, Pan/Tilt has not been homed, continue Script Operation?"))
        return;
    if (script_.StepCount() == 0 || running_)
        return;
    host_.ShowScriptRunning(true);
    running_ = true;
    current_ = 0;
    skipped_ = 0;
    refused_ = 0;
    if (!panTiltEnabled_)
        Log(logger_, kLevelError, "Script: the Pan Tilt unit is not initialized: this run skips its moves and scans");
    EnterStep();
}

// The ask flag separates an operator's stop, which needs a Yes, from the end of the script, where
// NextStep passes false.
void ScriptEngine::StopScript(bool ask)
{
    if (!running_)
        return;
    if (ask && !host_.AskYesNo("Stop Current Script?"))
        return;
    host_.StopScanIfRunning();
    host_.ShowScriptRunning(false);
    running_ = false;
    state_ = State::Idle;
    // The operator's Yes to going on without the pan-tilt held for this run only.
    panTiltEnabled_ = true;
    rows_.ClearMarks();
}

void ScriptEngine::EnterStep()
{
    state_ = script_.Step(current_).IsDelay() ? State::DelayStart : State::Move;
}

// Handles one state per call and returns instead of waiting, so stop requests are noticed between
// passes. The status was fetched just before the call.
void ScriptEngine::RunStep(const StatusBlock& status)
{
    const ScriptStep& step = script_.Step(current_);
    switch (state_.load()) {
    case State::Idle:
        break;
    case State::Move:
        rows_.MarkCurrent(static_cast<int>(current_));
        {
            std::lock_guard<std::mutex> hold(lock_);
            requestedPan_ = step.Pan;
            requestedTilt_ = step.Tilt;
        }
        // Tested before any movement is requested, so a step outside the limits is counted and
        // passed over without moving the unit.
        if (const std::string why = host_.StepOutsideLimits(step); !why.empty()) {
            ++refused_;
            Log(logger_, kLevelError, "Script: step %u (%.*s) refused: %s", unsigned{step.ScriptNumber},
                static_cast<int>(strnlen(step.FileTag, sizeof step.FileTag)), step.FileTag, why.c_str());
            NextStep();
            break;
        }
        if (!panTiltEnabled_) {
            // Without a ready pan-tilt the operator chose to go on: moves and scans are
            // skipped, delays still run, and each skip is said.
            ++skipped_;
            Log(logger_, kLevelError, "Script: step %u skipped (move and scan): the Pan Tilt unit is not initialized",
                unsigned{step.ScriptNumber});
            NextStep();
            break;
        }
        host_.StartPanTiltMove();
        state_ = State::WaitForMove;
        Restart();
        break;
    case State::WaitForMove:
        // A completion bit seen in the first 6 seconds is ignored, since it may still be set from
        // the move before and would end this one too early.
        if (Elapsed() > 6.0 && (status.PanTiltStatus & kPanTiltMoveComplete)) {
            if (step.IsMoveOnly()) {
                UpdateStepRow();
                NextStep();
            } else {
                state_ = State::StartScan;
            }
        } else if (Elapsed() > 275.0) {
            // The timeout only reports. The state stays the same and the clock restarts, so the
            // message returns every 275 seconds until the move completes.
            Log(logger_, kLevelError, "ERROR: Excessive Pan Tilt move time - please check system!");
            Restart();
        }
        break;
    case State::StartScan:
        {
            // Copied before the scan is requested, so that FillFullCFG already gives this step's
            // values when the host starts it.
            std::lock_guard<std::mutex> hold(lock_);
            currentStep_ = step;
        }
        host_.StartScriptedScan();
        state_ = State::WaitForScanStart;
        Restart();
        break;
    case State::WaitForScanStart:
        if (status.ScanState != 0) {
            state_ = State::WaitForScanEnd;
            Restart();
        } else if (Elapsed() > 10.0) {
            Log(logger_, kLevelError, "ERROR: Excessive Scan startup time - please check system");
            Restart();
        }
        break;
    case State::WaitForScanEnd:
        // The step ends when the sensor is idle and the recording is no longer in transfer, as
        // UpdateStepRow then asks for the archived name. The clock counts from when the scan was
        // first seen running.
        if (Elapsed() > 10.0 && status.ScanState == 0 && !host_.RecordingInTransfer()) {
            UpdateStepRow();
            NextStep();
        } else if (Elapsed() > 375.0) {
            Log(logger_, kLevelError, "ERROR: Excessive Scan time - please check system");
            Restart();
        }
        break;
    // The step that led here is finished but not yet marked done; once the pause is lifted,
    // NextStep marks it and goes on.
    case State::Paused:
        if (!paused_)
            NextStep();
        break;
    case State::DelayStart:
        delaySeconds_ = DelayOf(step);
        // -1 matches no elapsed second, so the first report is not held back.
        lastDelayReport_ = -1;
        Restart();
        if (logger_)
            logger_->LogMessage("Starting Script delay : %ld sec...", delaySeconds_);
        state_ = State::Delay;
        platform::Sleep(1000);
        break;
    case State::Delay: {
        const double elapsed = Elapsed();
        // The comparison is strict, and a delay of 0 therefore ends at the first pass in this
        // state.
        if (elapsed > double(delaySeconds_)) {
            UpdateStepRow();
            NextStep();
        } else {
            const long whole = static_cast<long>(elapsed);
            // Several passes fall within the same second, so the last reported second is
            // remembered to give one message per minute.
            if (whole % 60 == 0 && whole != lastDelayReport_) {
                lastDelayReport_ = whole;
                if (logger_)
                    logger_->LogMessage("   Elapsed Script delay : %ld sec...", whole);
                platform::Sleep(1000);
            }
        }
        break;
    }
    }
}

void ScriptEngine::NextStep()
{
    // A pause takes effect only between steps: a move, scan or delay under way is finished first.
    if (paused_) {
        state_ = State::Paused;
        return;
    }
    rows_.MarkDone(static_cast<int>(current_));
    ++current_;
    if (current_ >= script_.StepCount()) {
        // Both counts are gathered over the whole run. With 2 skipped and 1 refused of 10 steps,
        // the text names both and ends in "NOT complete". A dialog appears only for refused steps,
        // as skipping was the operator's own choice.
        if (skipped_ > 0 || refused_ > 0) {
            std::string what;
            if (skipped_ > 0)
                what = std::to_string(skipped_) + " skipped (Pan Tilt unit not initialized)";
            if (refused_ > 0)
                what += (what.empty() ? "" : ", ") + std::to_string(refused_) + " refused (outside the form's limits)";
            const std::string text = "Script: " + script_.Path().string() + " ended, of " +
                                     std::to_string(script_.StepCount()) + " steps " + what + ": NOT complete";
            Log(logger_, kLevelError, "%s", text.c_str());
            if (refused_ > 0)
                host_.Warn(text);
        } else {
            Log(logger_, kLevelError, "Script: %s Complete", script_.Path().c_str());
        }
        StopScript(false);
        return;
    }
    EnterStep();
}

void ScriptEngine::UpdateStepRow()
{
    // Works on a copy, so the new label goes into the displayed row and the loaded script stays as
    // it was.
    ScriptStep step = script_.Step(current_);
    if (step.IsDelay() || step.IsMoveOnly()) {
        std::snprintf(step.RowLabel, sizeof step.RowLabel, "%s", step.FileTag);
    } else {
        const std::string archived = host_.LastArchivedName();
        // The step number is padded to three places: step 7 becomes "  7", then three spaces and
        // the archived name, cut to the size of the label.
        std::snprintf(step.RowLabel, sizeof step.RowLabel, "% 3d   %s", step.ScriptNumber, archived.c_str());
    }
    rows_.ReplaceRow(static_cast<int>(current_), ScriptFile::FormatStepRow(step));
}

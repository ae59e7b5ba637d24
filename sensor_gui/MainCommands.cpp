/*
 * Decides what the main window's buttons and the script runner may ask of the sensor. Handlers
 * check the state passed in, such as the pan-tilt status bits, ask or warn through the dialogs,
 * and only then put requests on the link or start a scan through the form. A few flags link the
 * calls: OnStatusBits rearms the not-homed warning that OnMoveClick gives, and OnScriptClick sets
 * the bypass that makes OnMoveClick ignore clicks. Return values tell the caller what happened, so
 * it can set its windows and buttons.
 */
#include "sensor_gui/MainCommands.h"

#include "sensor_gui/StatusDisplay.h"  // pantiltbits
#include "sensor_gui/XferFile.h"
#include "utils/NumberText.h"

using namespace pantiltbits;

MainCommands::MainCommands(ScanForm& form, FormDialogs& dialogs, CommandLink& link)
    : form_(form), dialogs_(dialogs), link_(link)
{
}

// Latches the queue, puts the three stops, lets the other windows end their work, then waits until
// all of it was sent. Only a confirmed send of the whole range yields Sent; a stop that could not
// be put or a wait that runs out yields NotConfirmed, with its own warning.
MainCommands::StopOutcome MainCommands::EmergencyStop(const std::function<void()>& endTheRest)
{
    if (!link_.Available()) {
        // The program has not started anything that reaches the sensor: no window, script or
        // test to end either.
        link_.LogWarning(kNothingToStopText);
        dialogs_.Warn(kNothingToStopText);
        return StopOutcome::NothingToStop;
    }
    // Before anything else: whatever asks from now on, nothing but the stops goes out.
    link_.LatchEmergencyStop();
    link_.SetTransferCancel();
    // Counted after the latch, so requests put before it are outside the range waited for. With 10
    // put so far, first is 11.
    const uint64_t first = link_.RequestsPut() + 1;
    // Laser first: it is the hazard; then the pan-tilt, then the scan.
    const bool laser = link_.RequestLaserOff();
    // Each result is kept on its own rather than chained with &&, so a refused laser off does not
    // hold back the other two stops.
    const bool panTilt = link_.RequestPanTiltEStop();
    const bool scan = link_.RequestScanStop();
    uint64_t last = link_.RequestsPut();
    // Three stops need three numbers: from first = 11 the count must have reached at least 13.
    const bool stopsPut = laser && panTilt && scan && last >= first + 2;
    // The other windows end what they started (Manual Mode's acquisition and manual mode): their
    // ends are waited for as the stops are.
    if (endTheRest)
        endTheRest();
    // Counted again so that the range also covers what endTheRest has put.
    last = link_.RequestsPut();
    const bool sent = stopsPut && link_.WaitSentThrough(first, last, kEmergencyFlushMs) == CommandLink::Confirm::Sent;
    if (!sent)
        link_.LogWarning("Emergency Stop NOT confirmed: the stop commands were not sent to the sensor");
    // The operator is told last, so neither the stops nor the wait for them depends on a dialog
    // being answered.
    dialogs_.Warn(sent ? kEmergencyStopText : kEmergencyNotConfirmedText);
    return sent ? StopOutcome::Sent : StopOutcome::NotConfirmed;
}

// While the unit moves or initialises, a click can only mean stop: with the move button on the
// operator is asked, with it off the click counts as declined without a question. Otherwise the
// move is tried, and RefusedNotReady covers both a unit that is not ready and a link that did not
// take the request.
MainCommands::MoveResult MainCommands::OnMoveClick(bool scanButtonOn, bool moveButtonOn, float pan, float tilt,
                                                   uint8_t bits)
{
    if (bypass_)
        return MoveResult::Ignored;
    if (scanButtonOn) {
        dialogs_.Warn("Unable to perform Move operation, Scan in Progress");
        return MoveResult::RefusedScanRunning;
    }
    if (bits & (kMoving | kInitialising)) {
        if (!moveButtonOn || !dialogs_.Ask("Stop current motion?"))
            return MoveResult::StopDeclined;
        link_.RequestPanTiltStop();
        return MoveResult::StopQueued;
    }
    // Logged once per power-up and no obstacle to the move; OnStatusBits arms it again when the
    // unit loses power.
    if (notHomedWarningPending_ && (bits & kPowered) && !(bits & kHomed)) {
        link_.LogWarning("Warning, Pan Tilt unit has not been homed");
        notHomedWarningPending_ = false;
    }
    const bool moved = MovePanTilt(pan, tilt, bits);
    stowed_ = false;
    return moved ? MoveResult::Moved : MoveResult::RefusedNotReady;
}

// Checks readiness itself, though OnMoveClick has already dealt with an initialising unit. The
// form's pending confirmation is cleared only after the link has taken the move, so a refused one
// leaves it as it was.
bool MainCommands::MovePanTilt(float pan, float tilt, uint8_t bits)
{
    if ((bits & kInitialising) || !(bits & kPowered) || (bits & kHoming) || (bits & kError)) {
        dialogs_.Warn("Unable to perform Move operation, Unit not initialized");
        return false;
    }
    if (!link_.RequestPanTiltMove(pan, tilt, factory_ ? 1 : 0))
        return false;
    form_.ClearPanTiltConfirmationPending();
    return true;
}

void MainCommands::OnStatusBits(uint8_t bits)
{
    if (!(bits & kPowered))
        notHomedWarningPending_ = true;
}

bool MainCommands::PanTiltControlAllowed(bool initialised)
{
    // The scan is checked first, so its warning is the one shown when both reasons apply.
    if (form_.ScanStarted()) {
        dialogs_.Warn("A Scan is in Progress, Please wait unit it finishes");
        return false;
    }
    if (!initialised) {
        dialogs_.Warn("Hardware Not Initialized Yet");
        return false;
    }
    return true;
}

// Without power the default state is returned. A powered unit of model 3 gets the pan entry and
// the move button but no tilt entry.
PanTiltEntryState MainCommands::EntriesAfterPanTiltControl(bool powered, uint8_t panTiltModel)
{
    PanTiltEntryState state;
    if (!powered)
        return state;
    state.panEnabled = true;
    state.tiltEnabled = panTiltModel != 3 && panTiltModel != 4;  // pan-only units
    state.moveEnabled = true;
    return state;
}

bool MainCommands::FactoryAllowed(bool initialised)
{
    if (!initialised) {
        dialogs_.Warn("Hardware Not Initialized Yet");
        return false;
    }
    return true;
}

// The checks run from the strongest reason down: no system, window already open or script running,
// no power, unit not ready. An unpowered unit is asked about only once, since that branch returns
// before the readiness check.
MainCommands::ScriptAction MainCommands::OnScriptClick(bool initialised, bool windowVisible, uint8_t bits)
{
    if (!initialised) {
        dialogs_.Warn("Warning, System Not Initialized Yet");
        return ScriptAction::NotInitialised;
    }
    if (windowVisible || scriptRunning_)
        return ScriptAction::Restore;
    if (!(bits & kPowered))
        return dialogs_.Ask("Warning: Pan Tilt unit is not powered on, do you wish to continue?") ? ScriptAction::Show
                                                                                                  : ScriptAction::Declined;
    if ((bits & kInitialising) || !(bits & kInitComplete) || (bits & kHoming) || (bits & kError)) {
        // Cleared before the question so that a declined one does not leave an earlier bypass in
        // force; only a yes sets it, and OnMoveClick then ignores clicks.
        bypass_ = false;
        if (!dialogs_.Ask("Warning: Pan Tilt unit is not initialized, do you wish to continue?"))
            return ScriptAction::Declined;
        bypass_ = true;
        return ScriptAction::ShowWithoutPanTilt;
    }
    return ScriptAction::Show;
}

// Returns the first limit broken, as text for a message, or an empty string when the step fits.
// Values exactly on a limit pass. With a swath limit of 40, a width start of -41 gives "swath
// width start -41.000 is below the swath limit -40.000".
std::string MainCommands::ScriptStepOutsideLimits(const ScriptStep& step) const
{
    const ScanFormLimits& limits = form_.Limits();
    auto outside = [](const char* what, double value, double lo, double hi, const char* limitName,
                      int decimals = 3) -> std::string {
        auto text = [decimals](double v) { return numtext::Fixed(v, decimals); };
        if (value < lo)
            return std::string(what) + " " + text(value) + " is below the " + limitName + " " + text(lo);
        if (value > hi)
            return std::string(what) + " " + text(value) + " is beyond the " + limitName + " " + text(hi);
        return {};
    };
    std::string why = outside("pan", step.Pan, limits.panMin, limits.panMax, "soft stop");
    if (why.empty())
        why = outside("tilt", step.Tilt, limits.tiltMin, limits.tiltMax, "soft stop");
    // Pan and tilt are checked for every step; delays and plain moves end here, so their swath,
    // points and range are not looked at.
    if (!why.empty() || step.IsDelay() || step.IsMoveOnly())
        return why;
    const struct {
        const char* what;
        double value;
        double lo, hi;
        const char* limitName;
        int decimals;
    } checks[] = {
        {"swath width start", step.SwathWidthStart, -limits.swath, limits.swath, "swath limit", 3},
        {"swath width end", step.SwathWidthEnd, -limits.swath, limits.swath, "swath limit", 3},
        {"swath height start", step.SwathHeightStart, -limits.swath, limits.swath, "swath limit", 3},
        {"swath height end", step.SwathHeightEnd, -limits.swath, limits.swath, "swath limit", 3},
        {"width points", double(step.SwathWidthPoints), ScanFormLimits::kPointsMin, ScanFormLimits::kPointsMax,
         "form's limit", 0},
        {"height points", double(step.SwathHeightPoints), ScanFormLimits::kPointsMin, ScanFormLimits::kPointsMax,
         "form's limit", 0},
        {"max range", step.MaxRange, ScanFormLimits::kRangeMin, ScanFormLimits::kRangeMax, "form's limit", 3},
    };
    for (const auto& c : checks)
        if (why = outside(c.what, c.value, c.lo, c.hi, c.limitName, c.decimals); !why.empty())
            return why;
    return {};
}

// The step is written straight into the form's live record, with a copy kept for the way back.
// Only a bad name restores that copy; if StartScan then declines, the step's values stay in the
// record and the form.
ScanForm::StartResult MainCommands::ScriptedScan(const std::function<void(FullCFG&)>& fillStep,
                                                 const StatusBlock& status)
{
    form_.DisarmCtdCheck();
    FullCFG& record = form_.Record();
    const FullCFG before = record;
    fillStep(record);
    // Script files are outside text: the names become folders on the sensor and in the
    // archive, so they are checked again here, where they leave for the controller.
    std::string why;
    if (!XferFile::CheckNames(record.Env, &why)) {
        record = before;
        link_.LogWarning("Script scan not started: " + why);
        return ScanForm::StartResult::Declined;
    }
    // Set after fillStep so that the operator's water values and the raster mode win over whatever
    // the step wrote, and before FullCFGToForm so that the form receives the finished record.
    const ScanFormValues& values = form_.Form();
    record.Processing.CtdSalinity = values.salinity;
    record.Processing.CtdTemperature = values.temperature;
    record.Processing.CtdPressure = values.pressure;
    record.Scanner.ScanMode = SCAN_MODE_STABLE_RASTER;
    form_.FullCFGToForm();
    form_.ClearPanTiltConfirmationPending();
    return form_.StartScan(status, false);
}

// The main window's commands as plain logic: which refusal or question each command meets in
// which pan-tilt state, which requests reach the link, and the emergency stop's confirmation.
#include "sensor_gui/MainCommands.h"
#include "sensor_gui/StatusDisplay.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace {

using namespace pantiltbits;

struct Dialogs : FormDialogs {
    std::vector<std::string> shown;
    std::deque<bool> answers;
    void Warn(const std::string& text) override { shown.push_back(text); }
    bool Ask(const std::string& question) override
    {
        shown.push_back("? " + question);
        // A question with no scripted answer counts as refused. This check must come before
        // front(), which is undefined on an empty deque, and it makes an unexpected question show
        // up as a declined command.
        if (answers.empty())
            return false;
        const bool a = answers.front();
        answers.pop_front();
        return a;
    }
};

// Records what the form asks of the scan side as short words, so a test can compare the whole
// sequence, order included. Start and stop of a scan differ only as "1" and "2". The beep leaves
// no trace.
struct Requests : ScanRequests {
    std::vector<std::string> sent;
    // Reports success, so a scan start under test goes on past the writing of its defaults.
    bool WriteDefaultCfg(const FullCFG&) override { sent.push_back("default.cfg"); return true; }
    void RequestFullCFG(const FullCFG&) override { sent.push_back("cfg"); }
    void RequestAutoScan(bool start) override { sent.push_back(start ? "1" : "2"); }
    void SetTransferCancel(bool cancel) override { sent.push_back(cancel ? "cancel" : "uncancel"); }
    void AlarmBeep() override {}
};

// Stands in for the link. Queued requests go through Put and take a sequence number, while the
// latch and the transfer cancel are only noted in the same list. That keeps their order visible
// without moving the numbers that WaitSentThrough is given.
struct Link : CommandLink {
    bool available = true;
    bool acceptPuts = true;
    // The canned answer of WaitSentThrough. It does not depend on whether the puts were accepted,
    // so a test can combine a full queue with a wait that reports Sent.
    Confirm confirm = Confirm::Sent;
    // The number of the last accepted request, which RequestsPut hands out. The next accepted
    // request therefore has the number seq + 1.
    uint64_t seq = 0;
    uint64_t waitedFirst = 0, waitedLast = 0;
    std::vector<std::string> sent;
    std::vector<std::string> warnings;
    // Notes the attempt even when it is refused, but only an accepted request advances seq. A full
    // queue thus shows the same sent list as a working one, with the numbers standing still.
    bool Put(const std::string& what)
    {
        sent.push_back(what);
        if (acceptPuts)
            ++seq;
        return acceptPuts;
    }
    bool Available() override { return available; }
    void LatchEmergencyStop() override { sent.push_back("latch"); }
    void SetTransferCancel() override { sent.push_back("cancel"); }
    uint64_t RequestsPut() override { return seq; }
    bool RequestLaserOff() override { return Put("8"); }
    bool RequestPanTiltEStop() override { return Put("18"); }
    bool RequestScanStop() override { return Put("2"); }
    bool RequestPanTiltMove(float pan, float tilt, uint8_t flag) override
    {
        // std::to_string writes six decimals, so cutting to five characters turns 10.500000 into
        // "10.50" and -3.000000 into "-3.00". The expected texts in the move table rely on this
        // cut. The flag is promoted to an integer and prints as a digit.
        return Put("16 " + std::to_string(pan).substr(0, 5) + " " + std::to_string(tilt).substr(0, 5) + " " +
                   std::to_string(flag));
    }
    bool RequestPanTiltStop() override { return Put("24"); }
    Confirm WaitSentThrough(uint64_t first, uint64_t last, uint32_t) override
    {
        // Keeps the range the caller waited for, so the test can check which requests the
        // confirmation covers. Nothing here blocks.
        waitedFirst = first, waitedLast = last;
        return confirm;
    }
    void LogWarning(const std::string& text) override { warnings.push_back(text); }
};

class MainCommandsTest : public ::testing::Test {
protected:
    Dialogs dialogs;
    Requests requests;
    Link link;
    // Members are constructed in the order they are declared, so the form and the commands must
    // stay below the doubles they are built from, and the commands below the form.
    ScanForm form{dialogs, requests};
    MainCommands commands{form, dialogs, link};
};

// Runs the stop through a working link, two kinds of failed confirmation, a refused queue and a
// missing link. Each case must end in exactly one message. The queued requests must come out as
// laser "8", pan-tilt "18" and scan "2", followed by what the callback sends.
TEST_F(MainCommandsTest, EmergencyStopQueuesLaserPanTiltScanInOrderAndConfirmsOnlyWhenSent)
{
    using Outcome = MainCommands::StopOutcome;
    struct Case {
        const char* name;
        bool available;
        bool acceptPuts;
        CommandLink::Confirm confirm;
        Outcome outcome;
        const char* shown;
    };
    // In the "queue full" row the wait still answers Sent, yet the outcome must be NotConfirmed. A
    // good answer from the wait is not enough when the requests were not accepted.
    const Case cases[] = {
        {"sent", true, true, CommandLink::Confirm::Sent, Outcome::Sent, MainCommands::kEmergencyStopText},
        {"link down, bound ran out", true, true, CommandLink::Confirm::TimedOut, Outcome::NotConfirmed,
         MainCommands::kEmergencyNotConfirmedText},
        {"a send failed", true, true, CommandLink::Confirm::NotSent, Outcome::NotConfirmed,
         MainCommands::kEmergencyNotConfirmedText},
        {"queue full", true, false, CommandLink::Confirm::Sent, Outcome::NotConfirmed,
         MainCommands::kEmergencyNotConfirmedText},
        // The certification is open: nothing was ever sent, nothing else runs.
        {"no link object yet", false, true, CommandLink::Confirm::Sent, Outcome::NothingToStop,
         MainCommands::kNothingToStopText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dialogs.shown.clear();
        // The commands were built with this very object, so it is reset by assignment and not
        // replaced by a local one. Otherwise sent texts and warnings of the previous case would
        // leak into this one.
        link = Link{};
        // Starting from 40 shows that the wait begins after requests put earlier. The three stops
        // take 41 to 43 and the two from the callback take 44 and 45, hence the range 41 to 45
        // expected below.
        link.seq = 40;
        link.available = c.available;
        link.acceptPuts = c.acceptPuts;
        link.confirm = c.confirm;
        // The other windows end after the stops were queued and before the message shows; what
        // they send to end what they started (Manual Mode: acquisition off, manual mode off) is
        // waited for with the stops.
        std::size_t boxesWhenEnded = 99;
        // The callback leaves its own mark in the sent list, which fixes its place after the three
        // stops. It also notes how many boxes had been shown by then. The start value 99 cannot
        // pass for the expected 0 if the callback is not run.
        EXPECT_EQ(commands.EmergencyStop([&] {
            link.sent.push_back("end the rest");
            link.Put("6");
            link.Put("4");
            boxesWhenEnded = dialogs.shown.size();
        }), c.outcome);
        if (c.available) {
            EXPECT_EQ(boxesWhenEnded, 0u);
            // The latch before anything is queued: nothing else slips in between.
            EXPECT_EQ(link.sent,
                      (std::vector<std::string>{"latch", "cancel", "8", "18", "2", "end the rest", "6", "4"}));
        } else {
            // Without a link object not even the latch or the callback may run, as both would
            // leave an entry here.
            EXPECT_EQ(link.sent, std::vector<std::string>{});
        }
        // The range is checked only where the puts were accepted, since with a refused queue seq
        // stays at 40 and there are no new numbers to wait for.
        if (c.available && c.acceptPuts) {
            EXPECT_EQ(link.waitedFirst, 41u);
            EXPECT_EQ(link.waitedLast, 45u) << "the ends of the other windows are waited for too";
        }
        ASSERT_EQ(dialogs.shown.size(), 1u);
        EXPECT_EQ(dialogs.shown[0], c.shown);
        EXPECT_EQ(link.warnings.empty(), c.outcome == Outcome::Sent) << "a stop not confirmed is logged, and so is one with nothing to stop";
    }
}

// Each row gives the state at the click and the result, the link request and the dialog texts it
// must lead to. The target is the same throughout, pan 10.5 and tilt -3.
TEST_F(MainCommandsTest, MoveClickTable)
{
    // Homed is part of the ready state here so that the homing warning, which has its own test
    // below, plays no part in these rows.
    constexpr uint8_t kReady = kPowered | kInitComplete | kHomed;
    struct Case {
        const char* name;
        bool factory;
        bool scanOn;
        bool moveOn;
        uint8_t bits;
        std::deque<bool> answers;
        MainCommands::MoveResult result;
        std::vector<std::string> sent;
        std::vector<std::string> shown;
    };
    // The two rows with kMoving differ in the button state. With the button off, a click on a
    // moving unit ends as StopDeclined without a question. With it on, the user is asked and a yes
    // queues "24". The last row shows that an initialising unit can be asked to stop as well,
    // although it is not ready to move.
    const Case cases[] = {
        {"ready unit", false, false, false, kReady, {}, MainCommands::MoveResult::Moved, {"16 10.50 -3.00 0"}, {}},
        {"factory mode move flag", true, false, false, kReady, {}, MainCommands::MoveResult::Moved, {"16 10.50 -3.00 1"}, {}},
        {"scan running", false, true, false, kReady, {}, MainCommands::MoveResult::RefusedScanRunning, {},
         {"Unable to perform Move operation, Scan in Progress"}},
        {"unpowered", false, false, false, 0, {}, MainCommands::MoveResult::RefusedNotReady, {},
         {"Unable to perform Move operation, Unit not initialized"}},
        {"homing", false, false, false, kPowered | kHoming, {}, MainCommands::MoveResult::RefusedNotReady, {},
         {"Unable to perform Move operation, Unit not initialized"}},
        {"error", false, false, false, kReady | kError, {}, MainCommands::MoveResult::RefusedNotReady, {},
         {"Unable to perform Move operation, Unit not initialized"}},
        {"moving, button off", false, false, false, kReady | kMoving, {}, MainCommands::MoveResult::StopDeclined, {}, {}},
        {"moving, STOP answered yes", false, false, true, kReady | kMoving, {true}, MainCommands::MoveResult::StopQueued,
         {"24"}, {"? Stop current motion?"}},
        {"initialising, STOP answered no", false, false, true, kPowered | kInitialising, {false},
         MainCommands::MoveResult::StopDeclined, {}, {"? Stop current motion?"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh objects for each row, because the factory mode and the pending confirmation live
        // in them and would otherwise carry over.
        Dialogs d;
        d.answers = c.answers;
        Link l;
        ScanForm f(d, requests);
        MainCommands m(f, d, l);
        // Factory mode changes only the last number of the move request in this table, from 0 to
        // 1.
        m.SetFactoryMode(c.factory);
        // Set before the click so that the check below can tell a cleared flag from one that was
        // not set at all.
        f.SetPanTiltConfirmationPending();
        EXPECT_EQ(m.OnMoveClick(c.scanOn, c.moveOn, 10.5f, -3.0f, c.bits), c.result);
        EXPECT_EQ(l.sent, c.sent);
        EXPECT_EQ(d.shown, c.shown);
        EXPECT_EQ(f.PanTiltConfirmationPending(), c.result != MainCommands::MoveResult::Moved)
            << "only a queued move clears the confirmation question";
    }
}

// The commands remember that they have warned. The second click goes to a different pan angle and
// still adds no line, so the memory does not depend on the target.
TEST_F(MainCommandsTest, NotHomedWarningIsLoggedOnceUntilThePanTiltLosesPower)
{
    constexpr uint8_t kNotHomed = kPowered | kInitComplete;
    commands.OnMoveClick(false, false, 1.0f, 1.0f, kNotHomed);
    commands.OnMoveClick(false, false, 2.0f, 1.0f, kNotHomed);
    EXPECT_EQ(link.warnings, std::vector<std::string>{"Warning, Pan Tilt unit has not been homed"});
    // Status bits of 0 lack kPowered, which makes the warning due again. The next click then
    // brings the count to 2.
    commands.OnStatusBits(0);
    commands.OnMoveClick(false, false, 3.0f, 1.0f, kNotHomed);
    EXPECT_EQ(link.warnings.size(), 2u);
}

// Covers the refusals before the hardware is initialised and during a scan, then the state of the
// entry fields after the pan-tilt control. The order matters: the checks with true must pass
// before the scan starts and again once its flag is cleared.
TEST_F(MainCommandsTest, PanTiltControlAndFactoryRefusals)
{
    EXPECT_FALSE(commands.PanTiltControlAllowed(false));
    EXPECT_FALSE(commands.FactoryAllowed(false));
    EXPECT_EQ(dialogs.shown, (std::vector<std::string>{"Hardware Not Initialized Yet", "Hardware Not Initialized Yet"}));
    EXPECT_TRUE(commands.PanTiltControlAllowed(true));
    EXPECT_TRUE(commands.FactoryAllowed(true));

    // Started scan: refused until the 1000 ms timer clears the flag.
    StatusBlock status;
    status.Initialised = 1;
    form.SetStartupDone(true);
    // The form gets usable values so that the start succeeds. No answers are queued, so a question
    // raised by StartScan would get a no.
    form.Form().maxRange = 20.0;
    form.Form().widthPoints = form.Form().heightPoints = 200;
    form.Form().temperature = 10.0, form.Form().salinity = 35.0, form.Form().pressure = 100.0;
    ASSERT_EQ(form.StartScan(status, false), ScanForm::StartResult::Started);
    // The two refusals above are still in the list and would spoil the comparison below.
    dialogs.shown.clear();
    EXPECT_FALSE(commands.PanTiltControlAllowed(true));
    EXPECT_EQ(dialogs.shown, std::vector<std::string>{"A Scan is in Progress, Please wait unit it finishes"});
    form.ClearScanStarted();
    EXPECT_TRUE(commands.PanTiltControlAllowed(true));

    struct Entry { bool powered; uint8_t model; PanTiltEntryState state; };
    const Entry entries[] = {
        {false, 1, {false, false, false}}, {true, 1, {true, true, true}}, {true, 3, {true, false, true}},
        {true, 4, {true, false, true}},
    };
    for (const Entry& e : entries) {
        const PanTiltEntryState s = MainCommands::EntriesAfterPanTiltControl(e.powered, e.model);
        // The model is a uint8_t, which a stream would print as a character, so it is converted to
        // show a number when a check fails.
        EXPECT_EQ(s.panEnabled, e.state.panEnabled) << int(e.model);
        EXPECT_EQ(s.tiltEnabled, e.state.tiltEnabled) << int(e.model);
        EXPECT_EQ(s.moveEnabled, e.state.moveEnabled) << int(e.model);
    }
}

// Checks which conditions win over others at a click on the script button, and which answer turns
// on the pan-tilt bypass.
TEST_F(MainCommandsTest, ScriptClickTable)
{
    constexpr uint8_t kReady = kPowered | kInitComplete | kHomed;
    using A = MainCommands::ScriptAction;
    struct Case {
        const char* name;
        bool initialised;
        bool visible;
        bool running;
        uint8_t bits;
        std::deque<bool> answers;
        A action;
        bool bypass;
        std::vector<std::string> shown;
    };
    // A running script brings the window back without a question even with the unit unpowered, so
    // that check comes before the power check. A yes has two meanings: with an unpowered unit it
    // gives Show and no bypass, with a unit that is powered but not ready it gives
    // ShowWithoutPanTilt and sets the bypass.
    const Case cases[] = {
        {"not initialised", false, false, false, kReady, {}, A::NotInitialised, false,
         {"Warning, System Not Initialized Yet"}},
        {"window visible", true, true, false, kReady, {}, A::Restore, false, {}},
        {"script running", true, false, true, 0, {}, A::Restore, false, {}},
        {"unpowered, yes", true, false, false, 0, {true}, A::Show, false,
         {"? Warning: Pan Tilt unit is not powered on, do you wish to continue?"}},
        {"unpowered, no", true, false, false, 0, {false}, A::Declined, false,
         {"? Warning: Pan Tilt unit is not powered on, do you wish to continue?"}},
        {"homing, yes", true, false, false, kReady | kHoming, {true}, A::ShowWithoutPanTilt, true,
         {"? Warning: Pan Tilt unit is not initialized, do you wish to continue?"}},
        {"not init complete, no", true, false, false, kPowered, {false}, A::Declined, false,
         {"? Warning: Pan Tilt unit is not initialized, do you wish to continue?"}},
        {"ready", true, false, false, kReady, {}, A::Show, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Dialogs d;
        d.answers = c.answers;
        Link l;
        ScanForm f(d, requests);
        MainCommands m(f, d, l);
        // The running state is told to the commands beforehand and kept there, whereas the other
        // conditions come with the click.
        m.OnScriptRunning(c.running);
        EXPECT_EQ(m.OnScriptClick(c.initialised, c.visible, c.bits), c.action);
        EXPECT_EQ(m.PanTiltBypass(), c.bypass);
        EXPECT_EQ(d.shown, c.shown);
        if (c.bypass) {
            // The bits are those of a ready unit, so the bypass alone accounts for the ignored
            // move.
            EXPECT_EQ(m.OnMoveClick(false, false, 1.0f, 1.0f, kReady), MainCommands::MoveResult::Ignored)
                << "the bypass makes MOVE do nothing";
        }
    }
}

// Sets up several reasons for a question at once: implausible water values, a pending pan-tilt
// confirmation and a unit that is not homed. The scan must start with no dialog shown.
TEST_F(MainCommandsTest, ScriptedScanTakesTheStepAndTheFormsCtdAndNeverAsks)
{
    form.SetStartupDone(true);
    form.FullCFGToForm();
    form.Form().temperature = -20.0;  // implausible: a scripted scan does not ask
    form.Form().salinity = 0.0;
    form.Form().pressure = 0.0;
    form.SetPanTiltConfirmationPending();
    StatusBlock status;
    status.Initialised = 1;
    status.PanTiltStatus = kPowered;  // not homed: no homing question either
    // The first argument edits the configuration record for this step. Its 300 points must
    // survive, while the scan mode 3 it sets must be back at 0 in the form's record afterwards.
    const auto result = commands.ScriptedScan(
        [](FullCFG& record) {
            record.Scanner.PointsPerLine = 300;
            record.Scanner.ScanMode = 3;
        },
        status);
    EXPECT_EQ(result, ScanForm::StartResult::Started);
    EXPECT_TRUE(dialogs.shown.empty()) << ::testing::PrintToString(dialogs.shown);
    // EXPECT_EQ takes its arguments by reference, and a reference to a field of a packed record
    // may be misaligned, hence the local copies.
    const uint16_t points = form.Record().Scanner.PointsPerLine;  // packed record: read by value
    const uint8_t mode = form.Record().Scanner.ScanMode;
    EXPECT_EQ(points, 300);
    EXPECT_EQ(mode, 0) << "a script step scans a raster";
    // The order is part of the check: an earlier transfer cancel is lifted and the configuration
    // is out before the start request "1".
    EXPECT_EQ(requests.sent, (std::vector<std::string>{"uncancel", "default.cfg", "cfg", "1"}));
}

// Script files are outside text: whatever reached the step, names that would leave their
// folder or are no names never go to the controller, and the form keeps its own.
TEST_F(MainCommandsTest, ScriptedScanRefusesNamesThatAreNoPlainNames)
{
    struct Case {
        const char* job;
        const char* sub;
        const char* tag;
        bool started;
    };
    const Case cases[] = {
        {"DOCK", "East", "pier", true},
        {"DOCK", "East", "", true},  // a recording needs no tag
        {"..", "East", "pier", false},
        {"DOCK", ".", "pier", false},
        {"DOCK", "East", "a/b", false},
        {"DOCK", "East", "a\\b", false},
        {"", "East", "pier", false},
        {"DOCK", "", "pier", false},
        {"C:", "East", "pier", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.job) + "/" + c.sub + "/" + c.tag);
        // The form, the requests and the link are shared by all rows, so what the previous row
        // left in the two lists has to go first.
        requests.sent.clear();
        link.warnings.clear();
        form.SetStartupDone(true);
        form.FullCFGToForm();
        // A copy, since the record's own buffer may be rewritten by the call and could not serve
        // as the earlier value.
        const std::string before = form.Record().Env.JobName;
        StatusBlock status;
        status.Initialised = 1;
        const auto result = commands.ScriptedScan(
            [&](FullCFG& record) {
                // The "%s" keeps a percent sign in a name from being read as a format. snprintf
                // cuts a long name to the field and still ends it with a zero.
                std::snprintf(record.Env.JobName, sizeof record.Env.JobName, "%s", c.job);
                std::snprintf(record.Env.SubFolder, sizeof record.Env.SubFolder, "%s", c.sub);
                std::snprintf(record.Env.FileTag, sizeof record.Env.FileTag, "%s", c.tag);
            },
            status);
        if (c.started) {
            EXPECT_EQ(result, ScanForm::StartResult::Started);
            EXPECT_EQ(requests.sent, (std::vector<std::string>{"uncancel", "default.cfg", "cfg", "1"}));
            EXPECT_EQ(std::string(form.Record().Env.JobName), c.job);
        } else {
            EXPECT_EQ(result, ScanForm::StartResult::Declined);
            // The list must be wholly empty: a refused name is caught before even the "uncancel"
            // that opens a normal start.
            EXPECT_TRUE(requests.sent.empty()) << ::testing::PrintToString(requests.sent);
            ASSERT_EQ(link.warnings.size(), 1u);
            EXPECT_NE(link.warnings[0].find("Script scan not started: "), std::string::npos) << link.warnings[0];
            EXPECT_EQ(std::string(form.Record().Env.JobName), before) << "the form's record is left as it was";
        }
    }
}

// Feeds parsed script steps to the limit check. An empty text means the step fits; otherwise the
// text names the value and the limit it breaks, angles with three decimals.
TEST_F(MainCommandsTest, ScriptStepsOutsideTheFormsLimitsAreRefusedNamingTheLimit)
{
    form.Limits().panMin = -45.0;
    form.Limits().panMax = 45.0;
    form.Limits().tiltMin = -10.5;
    form.Limits().tiltMax = 10.5;
    ScriptFile script;
    // Builds a one-line script with the four varied fields and returns its step by value, so the
    // result does not hang on the script object, which the next call parses into again. The count
    // of 1 also shows that a new parse does not add to the steps of the last one.
    auto stepOf = [&script](const std::string& tag, const char* pan, const char* wStart, const char* hPoints) {
        script.Parse(std::string("2,enabled,Harbour,North,") + tag + ",1,note," + pan + ",0,10," + wStart +
                     ",10,200,-5,5," + hPoints + ",1000,laptop\n");
        EXPECT_EQ(script.StepCount(), 1u) << tag;
        return script.Step(0);
    };
    struct Case {
        const char* tag;
        const char* pan;
        const char* wStart;
        const char* hPoints;
        const char* why;  // empty: the step fits
    };
    // The second row sits exactly on three limits, pan 45, swath start -15 and 75 height points,
    // and must pass, so the limits themselves are allowed. A MOVETO is still held to the pan
    // stops, while its swath start of -15.01 and its 60 points are ignored.
    const Case cases[] = {
        {"wall", "10", "-10", "200", ""},
        {"wall", "45", "-15", "75", ""},
        {"wall", "45.5", "-10", "200", "pan 45.500 is beyond the soft stop 45.000"},
        {"wall", "-50", "-10", "200", "pan -50.000 is below the soft stop -45.000"},
        {"wall", "10", "-15.01", "200", "swath width start -15.010 is below the swath limit -15.000"},
        {"wall", "10", "-10", "60", "height points 60 is below the form's limit 75"},
        {"MOVETO", "46", "-10", "200", "pan 46.000 is beyond the soft stop 45.000"},
        {"MOVETO", "10", "-15.01", "60", ""},  // a move has no swath
        {"DELAY_30", "10", "-10", "60", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tag) + " " + c.pan + " " + c.wStart + " " + c.hPoints);
        EXPECT_EQ(commands.ScriptStepOutsideLimits(stepOf(c.tag, c.pan, c.wStart, c.hPoints)), c.why);
    }
    // Switched on only after the loop, because the rows above expect the normal limits. The same
    // start of -15.01 that was refused there now fits.
    form.SetFactoryMode(true);  // the factory's wider swath
    EXPECT_EQ(commands.ScriptStepOutsideLimits(stepOf("wall", "10", "-15.01", "200")), "");
}

}  // namespace

#include "sensor_gui/ScriptEngine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>

#include <string>
#include <vector>

#include "tests/serial_devices/WaitUntil.h"
#include "tests/support/RecordingSink.h"

namespace {

using namespace std::chrono_literals;

std::string Line(int number, const std::string& tag, const std::string& pan = "10")
{
    return std::to_string(number) + ",enabled,Harbour,North," + tag + ",1,note," + pan +
           ",0,10,-10,10,200,-5,5,100,1000,laptop\n";
}

// The main window and the sensor as the engine sees them: a move completes 7 s after it is
// asked for, a scan runs 15 s from its start (unless a test makes them take longer), and its
// recording reaches the archive `transferLags` after the scan's status has ended.
struct FakeHost : ScriptHost, ScriptRows {
    platform::ManualClock& clock;
    std::vector<std::string> calls;
    mutable std::mutex callsLock;  // the thread test reads while the engine's thread writes
    void Add(std::string call)
    {
        std::lock_guard<std::mutex> hold(callsLock);
        calls.push_back(std::move(call));
    }
    StatusBlock status;
    std::optional<platform::SteadyTime> moveAt, scanAt;
    bool answer = true;
    bool scanRefused = false;
    std::chrono::seconds moveTakes = 7s;
    std::chrono::seconds scanTakes = 15s;
    std::chrono::seconds transferLags = 0s;

    explicit FakeHost(platform::ManualClock& c) : clock(c) { status.PanTiltStatus = 0x55; }
    void ShowScriptRunning(bool on) override { Add(on ? "running" : "stopped"); }
    void StartPanTiltMove() override
    {
        Add("move");
        moveAt = clock.Now();
        status.PanTiltStatus = 0x35;
    }
    void StartScriptedScan() override
    {
        Add("scan");
        if (!scanRefused)
            scanAt = clock.Now();
    }
    void StopScanIfRunning() override { Add("stop scan"); }
    bool AskYesNo(const std::string& q) override
    {
        Add("ask: " + q);
        return answer;
    }
    void Warn(const std::string& t) override { Add("warn: " + t); }
    StatusBlock LatestStatus() override
    {
        if (moveAt && clock.Now() - *moveAt > moveTakes) {
            status.PanTiltStatus = 0x55;
            moveAt.reset();
        }
        status.ScanState = scanAt && clock.Now() - *scanAt > 1s && clock.Now() - *scanAt < scanTakes;
        return status;
    }
    bool RecordingInTransfer() override
    {
        return scanAt && clock.Now() - *scanAt >= scanTakes && clock.Now() - *scanAt < scanTakes + transferLags;
    }
    std::string LastArchivedName() override
    {
        return scanAt && clock.Now() - *scanAt < scanTakes + transferLags ? "12132026_135900_dock.raw"
                                                                          : "12132026_140501_wall.raw";
    }
    void MarkCurrent(int row) override { Add("current " + std::to_string(row)); }
    void MarkDone(int row) override { Add("done " + std::to_string(row)); }
    void ClearMarks() override { Add("clear"); }
    void ReplaceRow(int row, const std::string& text) override
    {
        std::string shown = text.substr(0, 40);
        shown.erase(shown.find_last_not_of(' ') + 1);
        Add("row " + std::to_string(row) + ": " + shown);
    }
};

class ScriptEngineTest : public ::testing::Test {
protected:
    platform::ManualClock clock;
    platform::ScopedTestClock useClock{clock};
    FakeHost host{clock};
    RecordingSink log;
    ScriptEngine engine{host, host, &log};

    void Load(const std::string& text)
    {
        ScriptFile script;
        script.Parse(text);
        ASSERT_TRUE(engine.SetScript(script));
    }
    // Runs the thread's loop for `seconds` of the clock.
    void Run(double seconds)
    {
        const auto end = clock.Now() + std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
        while (clock.Now() < end) {
            engine.Pass();
            clock.Advance(100ms);
        }
    }
    size_t Count(const std::string& call) const
    {
        std::lock_guard<std::mutex> hold(host.callsLock);
        return size_t(std::count(host.calls.begin(), host.calls.end(), call));
    }
};

TEST_F(ScriptEngineTest, MoveScanAndPauseStepsRunToTheEnd)
{
    ASSERT_NO_FATAL_FAILURE(Load(Line(1, "MOVETO") + Line(2, "wall") + Line(3, "DELAY_30")));
    engine.RequestRun(true);
    Run(200);
    EXPECT_FALSE(engine.IsRunning());
    const std::vector<std::string> expected = {
        "running", "current 0", "move", "row 0: MOVETO", "done 0",
        "current 1", "move", "scan", "row 1:   2   12132026_140501_wall.raw", "done 1",
        "row 2: DELAY_30", "done 2", "stop scan", "stopped", "clear",
    };
    EXPECT_EQ(host.calls, expected);
    EXPECT_TRUE(log.Contains("Starting Script delay : 30 sec..."));
    EXPECT_TRUE(log.Contains("Complete"));
    float pan = 0, tilt = 0;
    engine.GetRequestedPanTilt(pan, tilt);
    EXPECT_EQ(pan, 10.0f);
    FullCFG cfg;
    engine.FillFullCFG(cfg);
    EXPECT_STREQ(cfg.Env.FileTag, "wall");
}

TEST_F(ScriptEngineTest, AScriptMayBeginWithADelayAndADelayWithoutNumberIsZero)
{
    ASSERT_NO_FATAL_FAILURE(Load(Line(1, "DELAY_") + Line(2, "DELAY_90")));
    engine.RequestRun(true);
    engine.Pass();
    EXPECT_EQ(engine.GetState(), ScriptEngine::State::Delay) << "the first step is the delay, not a move";
    EXPECT_TRUE(log.Contains("Starting Script delay : 0 sec..."));
    Run(3);
    EXPECT_EQ(engine.CurrentStep(), 1u) << "a delay of 0 s ends at the first pass after its 1 s sleep";
    Run(95);
    EXPECT_TRUE(log.Contains("   Elapsed Script delay : 60 sec..."));
    EXPECT_FALSE(engine.IsRunning());
}

TEST_F(ScriptEngineTest, PauseDuringAScanWaitsAfterItAndResumeGoesOn)
{
    ASSERT_NO_FATAL_FAILURE(Load(Line(1, "wall") + Line(2, "MOVETO")));
    engine.RequestRun(true);
    Run(12);
    ASSERT_EQ(engine.GetState(), ScriptEngine::State::WaitForScanEnd);
    engine.SetPaused(true);
    Run(30);
    EXPECT_EQ(engine.GetState(), ScriptEngine::State::Paused);
    EXPECT_EQ(Count("row 0:   1   12132026_140501_wall.raw"), 1u) << "the finished scan is relabelled";
    EXPECT_EQ(Count("move"), 1u);
    engine.SetPaused(false);
    Run(30);
    EXPECT_EQ(Count("move"), 2u);
    EXPECT_FALSE(engine.IsRunning());
}

// The scan's status ends while its records are still on their way to the archive (a loaded
// topside): the step's row names the scan's own recording, not the one before it, paused or not.
TEST_F(ScriptEngineTest, AScanStepEndsOnceItsRecordingHasArrived)
{
    for (const bool paused : {false, true}) {
        SCOPED_TRACE(paused ? "paused during the scan" : "running");
        host.calls.clear();
        host.transferLags = 20s;
        ASSERT_NO_FATAL_FAILURE(Load(Line(1, "wall") + Line(2, "MOVETO")));
        engine.RequestRun(true);
        Run(12);
        ASSERT_EQ(engine.GetState(), ScriptEngine::State::WaitForScanEnd);
        engine.SetPaused(paused);
        Run(23);  // 16 s past the scan's end on the sensor, the recording still arriving
        EXPECT_EQ(engine.GetState(), ScriptEngine::State::WaitForScanEnd);
        Run(10);
        EXPECT_EQ(Count("row 0:   1   12132026_140501_wall.raw"), 1u) << ::testing::PrintToString(host.calls);
        EXPECT_EQ(Count("row 0:   1   12132026_135900_dock.raw"), 0u);
        engine.SetPaused(false);
        Run(30);
        EXPECT_FALSE(engine.IsRunning());
        host.scanAt.reset();
    }
}

TEST_F(ScriptEngineTest, TimeOutsOnlyLogAndTheStartIsRefusedDuringAScan)
{
    host.scanAt = clock.Now() - 2s;  // a scan runs on the sensor
    ASSERT_NO_FATAL_FAILURE(Load(Line(1, "wall")));
    engine.RequestRun(true);
    engine.Pass();
    EXPECT_EQ(host.calls.back(), "warn: Please cancel the current Scan before starting a script");
    EXPECT_FALSE(engine.IsRunning());

    Run(20);  // the scan on the sensor ends
    host.scanAt.reset();
    host.scanRefused = true;
    engine.RequestRun(true);
    Run(40);
    EXPECT_TRUE(engine.IsRunning()) << "a refused scan start is only reported";
    EXPECT_TRUE(log.Contains("ERROR: Excessive Scan startup time - please check system"));
    host.answer = false;
    engine.RequestRun(false);
    engine.Pass();
    EXPECT_TRUE(engine.IsRunning()) << "No to 'Stop Current Script?' keeps it running";
    host.answer = true;
    engine.RequestRun(false);
    engine.Pass();
    EXPECT_FALSE(engine.IsRunning());
}

// A move or a scan that never ends is reported once its bound has passed, not before; the
// script waits on.
TEST_F(ScriptEngineTest, AMoveOrAScanThatNeverEndsIsReportedAfterItsBound)
{
    struct Case {
        const char* what;
        bool moveHangs;
        ScriptEngine::State waiting;
        double bound;
        const char* message;
    };
    const Case cases[] = {
        {"move", true, ScriptEngine::State::WaitForMove, 275.0, "ERROR: Excessive Pan Tilt move time - please check system!"},
        {"scan", false, ScriptEngine::State::WaitForScanEnd, 375.0, "ERROR: Excessive Scan time - please check system"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeHost hanging{clock};
        (c.moveHangs ? hanging.moveTakes : hanging.scanTakes) = 100000s;
        RecordingSink sink;
        ScriptEngine hangingEngine{hanging, hanging, &sink};
        ScriptFile script;
        script.Parse(Line(1, "wall"));
        ASSERT_TRUE(hangingEngine.SetScript(script));
        hangingEngine.RequestRun(true);
        for (int pass = 0; pass < 1000 && hangingEngine.GetState() != c.waiting; ++pass) {
            hangingEngine.Pass();
            clock.Advance(100ms);
        }
        ASSERT_EQ(hangingEngine.GetState(), c.waiting);
        const auto runFor = [&](double seconds) {
            const auto end = clock.Now() + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                               std::chrono::duration<double>(seconds));
            while (clock.Now() < end) {
                hangingEngine.Pass();
                clock.Advance(100ms);
            }
        };
        runFor(c.bound - 2.0);
        EXPECT_FALSE(sink.Contains(c.message)) << "reported before " << c.bound << " s";
        runFor(4.0);
        EXPECT_TRUE(sink.Contains(c.message));
        EXPECT_TRUE(hangingEngine.IsRunning());
        EXPECT_EQ(hangingEngine.GetState(), c.waiting) << "the script waits on";
    }
}

TEST_F(ScriptEngineTest, ThreadRunsTheScriptAndStopsWhenAsked)
{
    // The real thread on the manual clock: its sleeps move the clock, so the script's waits
    // pass at once; the test waits on the engine's state.
    ASSERT_NO_FATAL_FAILURE(Load(Line(1, "DELAY_5") + Line(2, "DELAY_5")));
    ASSERT_TRUE(engine.StartThread());
    engine.RequestRun(true);
    const bool ended = serial_test::WaitUntil([&] { return !engine.IsRunning() && Count("stopped") == 1; },
                                              std::chrono::seconds(60));
    engine.StopThread();
    EXPECT_TRUE(ended);
    EXPECT_EQ(Count("stopped"), 1u);
}

TEST_F(ScriptEngineTest, WithoutAnInitializedPanTiltARunSkipsMovesAndScansSaysSoAndIsNotComplete)
{
    ASSERT_NO_FATAL_FAILURE(Load(Line(1, "MOVETO") + Line(2, "wall") + Line(3, "DELAY_30")));
    engine.SetPanTiltEnabled(false);  // the operator's Yes to "Pan Tilt unit is not initialized"
    engine.RequestRun(true);
    Run(200);
    EXPECT_FALSE(engine.IsRunning());
    EXPECT_EQ(Count("move"), 0u);
    EXPECT_EQ(Count("scan"), 0u);
    EXPECT_TRUE(log.Contains("this run skips its moves and scans"));
    EXPECT_TRUE(log.Contains("Script: step 1 skipped"));
    EXPECT_TRUE(log.Contains("Script: step 2 skipped"));
    EXPECT_TRUE(log.Contains("ended, of 3 steps 2 skipped (Pan Tilt unit not initialized): NOT complete"));
    EXPECT_FALSE(log.Contains("Complete"));
    EXPECT_TRUE(log.Contains("Starting Script delay : 30 sec..."));  // delays still run

    // The answer held for that run only: the next run moves and scans again.
    engine.RequestRun(true);
    Run(200);
    EXPECT_FALSE(engine.IsRunning());
    EXPECT_EQ(Count("move"), 2u);
    EXPECT_EQ(Count("scan"), 1u);
    EXPECT_TRUE(log.Contains("Complete"));
}

} // namespace

// Engines that set themselves up on their own thread: Start (and Launch then AwaitStart) says
// whether the thread could allocate its array and buffers and make its processor with a usable
// matched-filter template; a refused engine has ended its thread and can be destroyed or started
// again, and a controller whose engines all refuse reports it instead of waiting.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "devices/LaserPulse.h"
#include "processing/ProcessingMCoreThread.h"
#include "processing/ProcessingThread.h"
#include "tests/processing/ProcessingPipelineFixture.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;
using namespace pipeline_test;

namespace {

enum class Pulse { Good, Missing, Short, Zero };

// A pulse file of the given kind in `dir`.
fs::path WritePulse(const fs::path& dir, Pulse kind)
{
    const fs::path path = dir / "mf_pulse.bin";
    switch (kind) {
        case Pulse::Good: EXPECT_TRUE(devices::WriteMatchedFilterPulse(path)); break;
        case Pulse::Missing: break;
        case Pulse::Short: {
            std::ofstream(path, std::ios::binary) << "0123456789";
            break;
        }
        case Pulse::Zero: {
            const std::array<char, 100 * sizeof(double)> zeros{};
            std::ofstream(path, std::ios::binary).write(zeros.data(), zeros.size());
            break;
        }
    }
    return path;
}

struct StartCase {
    const char* name;
    Pulse pulse;
    bool templateRequired;
    uint32_t room;
    bool starts;
};

TEST(EngineStartTest, AnEngineStartsOnlyWhenItsThreadCouldSetItUp)
{
    const StartCase cases[] = {
        {"usable template", Pulse::Good, true, 100, true},
        {"missing template", Pulse::Missing, true, 100, false},
        {"template too short", Pulse::Short, true, 100, false},
        {"all-zero template", Pulse::Zero, true, 100, false},
        {"missing template, raw peaks only", Pulse::Missing, false, 100, true},
        {"no room", Pulse::Good, true, 0, false},
        {"room beyond the array's counts", Pulse::Good, true, UINT32_MAX, false},
    };
    for (const StartCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        RecordingSink log;
        ProcessingThread engine(3, &log, WritePulse(dir.Path(), c.pulse));
        engine.SetTemplateRequired(c.templateRequired);
        EXPECT_EQ(engine.Start(c.room), c.starts);
        if (c.starts) {
            EXPECT_EQ(engine.Points().Capacity(), c.room * 5);
            EXPECT_FALSE(engine.IsBusy());
            // Running already: a second start is refused and the engine keeps working.
            EXPECT_FALSE(engine.Start(c.room));
        } else {
            // The thread has ended: trying again asks a new one, with the same answer.
            EXPECT_FALSE(engine.Start(c.room));
        }
        const bool refusedForTemplate = c.templateRequired && c.pulse != Pulse::Good;
        EXPECT_EQ(log.Contains("no usable matched-filter pulse"), refusedForTemplate);
    }
}

TEST(EngineStartTest, LaunchAndAwaitStartTellEachEngineApart)
{
    TempDir good;
    TempDir bad;
    const fs::path usable = WritePulse(good.Path(), Pulse::Good);
    const fs::path missing = WritePulse(bad.Path(), Pulse::Missing);
    const std::vector<fs::path> pulses{usable, missing, usable, missing, usable};
    std::vector<std::unique_ptr<ProcessingThread>> engines;
    for (std::size_t i = 0; i < pulses.size(); ++i)
        engines.push_back(std::make_unique<ProcessingThread>(static_cast<int>(i), nullptr, pulses[i]));
    for (auto& engine : engines)
        ASSERT_TRUE(engine->Launch(50));
    // A second launch while the first sets up is refused; it does not start a second thread.
    EXPECT_FALSE(engines[0]->Launch(50));
    for (std::size_t i = 0; i < engines.size(); ++i)
        EXPECT_EQ(engines[i]->AwaitStart(), pulses[i] == usable) << "engine " << i;
    // Asked again, the answer stands without waiting.
    EXPECT_TRUE(engines[0]->AwaitStart());
    EXPECT_FALSE(engines[1]->AwaitStart());
}

TEST(EngineStartTest, AnEngineNeverLaunchedIsNotStarted)
{
    ProcessingThread engine(0, nullptr, fs::path("missing_mf_pulse.bin"));
    EXPECT_FALSE(engine.AwaitStart());
}

TEST(EngineStartTest, AnEngineLaunchedButNeverAwaitedEndsWithItsOwner)
{
    TempDir dir;
    auto engine = std::make_unique<ProcessingThread>(0, nullptr, WritePulse(dir.Path(), Pulse::Good));
    ASSERT_TRUE(engine->Launch(50));
    engine.reset();  // joins the thread whether or not its set-up was done
}

TEST(EngineStartTest, AControllerWhoseEnginesCannotSetUpReportsItAndTakesNoRecording)
{
    for (const Pulse pulse : {Pulse::Missing, Pulse::Short, Pulse::Zero}) {
        SCOPED_TRACE(static_cast<int>(pulse));
        TempDir dir;
        RecordingSink log;
        PtArray main;
        ASSERT_TRUE(main.Build(1000));
        ProcessingMCoreThread controller(&log, {}, WritePulse(dir.Path(), pulse));
        EXPECT_FALSE(controller.StartEngines(main, 4, 10, 10));
        EXPECT_EQ(controller.EngineCount(), 0);
        EXPECT_TRUE(log.Contains("ERROR: Initializing Processing Engines!"));
        EXPECT_FALSE(log.Contains("Initialized"));
        EXPECT_EQ(controller.ProcessFile(TankRecording().raw, ProcessingParams{}, kFlagClearEngines | kFlagPass1),
                  HandOverResult::NotStarted);
    }
}

TEST(EngineStartTest, AControllerStartsEveryEngineItAsksFor)
{
    TempDir dir;
    RecordingSink log;
    PtArray main;
    ASSERT_TRUE(main.Build(ProcessingMCoreThread::MainRoom(6, 24, 90)));
    ProcessingMCoreThread controller(&log, {}, WritePulse(dir.Path(), Pulse::Good));
    ASSERT_TRUE(controller.StartEngines(main, 6, 24, 90));
    EXPECT_EQ(controller.EngineCount(), 6);
    EXPECT_TRUE(log.Contains("Initialized 6 processing Engines"));
    for (int i = 0; i < controller.EngineCount(); ++i) {
        EXPECT_EQ(controller.Engine(i).Number(), i);
        EXPECT_EQ(controller.Engine(i).Points().Capacity(), ProcessingMCoreThread::EngineRoom(6, 24, 90) * 5);
    }
    // A second start keeps the engines it has.
    EXPECT_FALSE(controller.StartEngines(main, 6, 24, 90));
    EXPECT_EQ(controller.EngineCount(), 6);
}

TEST(EngineStartTest, ControllersStartedAndEndedInARowLeaveNothingBehind)
{
    TempDir dir;
    const fs::path pulse = WritePulse(dir.Path(), Pulse::Good);
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        PtArray main;
        ASSERT_TRUE(main.Build(ProcessingMCoreThread::MainRoom(4, 24, 90)));
        ProcessingMCoreThread controller(nullptr, {}, pulse);
        ASSERT_TRUE(controller.StartEngines(main, 4, 24, 90));
        ASSERT_NE(controller.MergeWorkers(), nullptr);
        if (round % 2 == 1) {
            // Every other round with a pass done, so the engines end after work too.
            ASSERT_EQ(controller.ProcessFile(TankRecording().raw, Params(dir.Path(), dir.Path()), kFlagClearEngines | kFlagPass1),
                      HandOverResult::Started);
            ASSERT_TRUE(controller.WaitUntilIdle(60000));
            EXPECT_GT(controller.LastResult().points, 0u);
        }
    }
}

}  // namespace

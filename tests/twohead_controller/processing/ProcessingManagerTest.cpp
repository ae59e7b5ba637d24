/*
 * Drives a ProcessingManager with synthetic waveforms and checks the outcome through the record
 * pool's counters, the range records and the log. Head supplies what the manager needs: a pool, a
 * status block and a pulse file under a temporary root. A scan runs in the order Start, Configure,
 * Acquire, SetGo, followed by a bounded wait on the counters, because the engines work on their
 * own threads. The pool's layout and the scan configuration must agree on samples and points.
 */
#include "twohead_controller/ProcessingManager.h"

#include "platform/PathMap.h"
#include "protocol/NXStatusBlock.h"
#include "tests/support/BoundedWait.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"
#include "tests/twohead_controller/processing/EngineWaveforms.h"
#include "twohead_controller/HeadStatus.h"
#include "twohead_controller/RecordPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

using namespace enginetest;
using namespace std::chrono_literals;

namespace {

// Writes just the first `bytes` bytes of the pulse, so a cut file can be made; 0 leaves a file
// that exists but is empty. The count must not exceed the size of the pulse data, because write
// reads straight from its buffer.
void WritePulse(const std::filesystem::path& file, size_t bytes = 800)
{
    std::filesystem::create_directories(file.parent_path());
    const auto pulse = Pulse();
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(pulse.data()), static_cast<std::streamsize>(bytes));
}

HeadParameters ManagerCalibration()
{
    HeadParameters p = DefaultHeadParameters();
    p.ffAir = 1.0f;
    for (int row = 0; row < 6; ++row)
        SetWaterGain(p, row, 0.0f, 1.0f);
    p.mfStartProc = 300;
    p.mfT0Position = 200;
    p.t0MinHeightCnts = 150;
    return p;
}

// Samples and points have to repeat the pool's layout: Head({8, 527, 2}) goes with
// ManagerScanConfig(527, 2). The default gain of 5 is the one Acquire stamps on its raw records.
GuiConfig ManagerScanConfig(uint32_t samples, uint32_t points, uint8_t gain = 5)
{
    GuiConfig c;
    c.bytes[GuiConfig::kGain] = gain;
    c.Set<uint32_t>(GuiConfig::kSamples, samples);
    c.Set<uint32_t>(GuiConfig::kLinesOfSight, 8);
    c.Set<uint32_t>(GuiConfig::kPoints, points);
    c.Set<float>(GuiConfig::kMinRange, 0.5f);
    c.Set<float>(GuiConfig::kMaxRange, 20.0f);
    c.SetMedium(GuiConfig::kMediumWater);
    return c;
}

// Member order matters: the pool is given the sink's address, so the sink is built before it and
// destroyed after it. The root has to exist before the constructor body asks MapPath where the
// pulse file goes.
struct Head {
    RecordingSink sink;
    HeadStatus status;
    RecordPool pool{&sink, records::PoolBudget{8'000'000, 2'000'000}};
    ScopedKvdRoot root;

    explicit Head(const records::PoolLayout& layout)
    {
        status.Write<float>(nxstatus::kRefractiveIndex, 1.34f);
        EXPECT_TRUE(pool.Build(layout));
        pool.Rebuild(layout);
        WritePulse(platform::MapPath(ProcessingManager::kPulseFile));
    }

    // Acquires `lines` raw records, each line of sight with a return `delta` samples after T0.
    uint32_t Acquire(uint32_t lines, double delta)
    {
        const auto layout = pool.Layout();
        const auto w = Waveform(layout.samples, {{kT0Raw, 3000}, {kT0Raw + delta, 2500}});
        uint32_t acquired = 0;
        for (uint32_t n = 0; n < lines; ++n) {
            // An empty record means none is free, so fewer lines than asked for may be acquired.
            // Callers work with the returned count, not with the number they requested.
            records::RawRecord raw = pool.TakeFreeRaw();
            if (!raw)
                break;
            raw.SetGain(5);
            for (uint32_t i = 0; i < layout.linesOfSight; ++i) {
                // The angle carries the line number through processing, so a range record can be
                // traced back to its raw line.
                raw.SetAngle(i, float(n));
                std::copy(w.begin(), w.end(), raw.Samples16().begin() + size_t{i} * layout.samples);
            }
            // Handed over only once gain, angles and samples are filled in, as the record counts
            // as ready for an engine from here on.
            EXPECT_TRUE(pool.MarkAcquired(raw.Index()));
            ++acquired;
        }
        return acquired;
    }
};

}  // namespace

TEST(ProcessingManager, APulseFileMissingOrShortFailsTheStartAndIsNamed)
{
    struct Case {
        const char* name;
        long bytes;  // -1: no file
        const char* reason;
    };
    const Case cases[] = {
        {"missing", -1, "missing or cannot be opened"},
        {"empty", 0, "0 of 800 bytes"},
        {"short", 799, "799 of 800 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Head head({8, 527, 1});
        const auto file = platform::MapPath(ProcessingManager::kPulseFile);
        // Head's constructor has already written a whole pulse file, so the missing case needs it
        // removed; the other cases then write their own length.
        std::filesystem::remove(file);
        if (c.bytes >= 0)
            WritePulse(file, static_cast<size_t>(c.bytes));
        ProcessingManager manager(&head.sink, head.pool, head.status, ManagerCalibration(), 2);
        EXPECT_FALSE(manager.Start());
        EXPECT_EQ(manager.EngineCount(), 0u);
        EXPECT_TRUE(head.sink.Contains("ni_pulse.bin"));
        EXPECT_TRUE(head.sink.Contains(c.reason));
        EXPECT_TRUE(head.sink.Contains("ERROR Unable to start Processing Subsystem due to errors"));
    }
}

TEST(ProcessingManager, EveryAcquiredLineIsProcessedOnce)
{
    Head head({8, 527, 2});
    ProcessingManager manager(&head.sink, head.pool, head.status, ManagerCalibration(), 3);
    ASSERT_TRUE(manager.Start());
    EXPECT_EQ(manager.EngineCount(), 3u);
    ASSERT_TRUE(manager.Configure(ManagerScanConfig(527, 2)));
    const uint32_t lines = head.Acquire(40, 150.0);
    ASSERT_EQ(lines, 40u);
    manager.SetGo();
    ASSERT_TRUE(WaitUntil([&] { return head.pool.Counters().rangeProcessed == lines; }, 60s));
    const records::PoolCounters counters = head.pool.Counters();
    EXPECT_EQ(counters.rawFree, counters.rawCount);
    EXPECT_EQ(counters.rawAcquired, 0u);
    EXPECT_EQ(counters.rawProcessing, 0u);
    std::vector<bool> seen(lines, false);
    for (uint32_t r = 0; r < counters.rangeCount; ++r) {
        records::RangeRecord range = head.pool.Range(static_cast<uint16_t>(r));
        if (range.State() != records::kRangeProcessed)
            continue;
        const auto line = static_cast<uint32_t>(range.Angle(0));
        // Checked before indexing, as a line number of 40 or more would reach past the end of
        // seen.
        ASSERT_LT(line, lines);
        EXPECT_FALSE(seen[line]) << line;
        seen[line] = true;
        // The lines of sight all hold the same return 150 samples after T0, so one expected range
        // serves all eight; 1.34 is the refractive index Head wrote to the status block.
        for (uint32_t i = 0; i < 8; ++i)
            EXPECT_NEAR(range.Range(i, 0), RangeFor(150, 1, 0, 1.34), 0.003);
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), static_cast<long>(lines));
    EXPECT_EQ(head.status.Read<uint32_t>(nxstatus::kScanErrorCount), 0u);
}

TEST(ProcessingManager, AStopEndsTheWorkAndWaitsForTheNextGo)
{
    Head head({100, 2366, 5});
    ProcessingManager manager(&head.sink, head.pool, head.status, ManagerCalibration(), 2);
    ASSERT_TRUE(manager.Start());
    ASSERT_TRUE(manager.Configure(ManagerScanConfig(2366, 5)));
    const uint32_t lines = head.Acquire(20, 1500.0);
    ASSERT_GT(lines, 4u);
    manager.SetGo();
    // Either counter will do: a line may already be finished when the poll looks, and a wait on
    // rawProcessing alone could miss it. Without this wait the stop might come before any work had
    // begun.
    ASSERT_TRUE(WaitUntil([&] { return head.pool.Counters().rawProcessing > 0 || head.pool.Counters().rangeProcessed > 0; },
                          30s));
    EXPECT_TRUE(manager.StopAndWait());
    EXPECT_FALSE(manager.Go());
    EXPECT_FALSE(manager.StopRequested());
    EXPECT_TRUE(head.sink.Contains("ProcessingMgr stopped all worker threads."));
    for (size_t i = 0; i < manager.EngineCount(); ++i)
        EXPECT_FALSE(manager.Engine(i).Busy());
    // Idle after the stop: nothing is being processed; what is still acquired waits. The lines
    // the stop cut short in the engines are counted as dropped, so none goes unaccounted.
    const records::PoolCounters stopped = head.pool.Counters();
    EXPECT_EQ(stopped.rawProcessing, 0u);
    // The three counts add up to the lines acquired: of 16 lines, 3 processed and 2 dropped would
    // leave 11 acquired.
    EXPECT_EQ(stopped.rawAcquired + stopped.rangeProcessed + stopped.linesDropped, lines);

    head.pool.Reset();
    // Reset adds the lines still acquired and those already processed to the drop count, so it
    // ends at the full number of lines whatever the split was at the stop.
    EXPECT_EQ(head.pool.Counters().linesDropped, lines);
    ASSERT_TRUE(manager.Configure(ManagerScanConfig(2366, 5)));
    const uint32_t again = head.Acquire(3, 1000.0);
    manager.SetGo();
    ASSERT_TRUE(WaitUntil([&] { return head.pool.Counters().rangeProcessed == again; }, 60s));
    EXPECT_TRUE(manager.StopAndWait());
}

TEST(ProcessingManager, ConfigureRefusesAnInvalidGainAndAPendingStop)
{
    Head head({8, 527, 1});
    ProcessingManager manager(&head.sink, head.pool, head.status, ManagerCalibration(), 2);
    ASSERT_TRUE(manager.Start());
    EXPECT_TRUE(manager.Configure(ManagerScanConfig(527, 1, 12)));
    EXPECT_FALSE(manager.Configure(ManagerScanConfig(527, 1, 13)));
    EXPECT_TRUE(head.sink.Contains("Processing Engine, Invalid Gain."));
    // RequestStop does not wait. Configure refuses while the request is pending, and the request
    // clears without a further call once the stop is done.
    manager.RequestStop();
    EXPECT_FALSE(manager.Configure(ManagerScanConfig(527, 1, 12)));
    ASSERT_TRUE(WaitUntil([&] { return !manager.StopRequested(); }, 20s));
    EXPECT_TRUE(manager.Configure(ManagerScanConfig(527, 1, 12)));
}

TEST(ProcessingManager, AScanStartSaysItsMediumAndADisabledCompensationOnceNotOnceAnEngine)
{
    Head head({8, 527, 1});
    HeadParameters params = ManagerCalibration();
    params.performTemperatureCompensation = 0;
    ProcessingManager manager(&head.sink, head.pool, head.status, params, 8);
    ASSERT_TRUE(manager.Start());
    // Counts whole texts over the entire log, so the second scan brings the count to 2. One
    // message per engine would already give 8 after the first.
    const auto count = [&](const std::string& text) {
        const auto texts = head.sink.Texts();
        return std::count(texts.begin(), texts.end(), text);
    };
    for (int scan = 1; scan <= 2; ++scan) {
        ASSERT_TRUE(manager.Configure(ManagerScanConfig(527, 1)));
        EXPECT_EQ(count("Warning: Temperature Compensation is Disabled"), scan);
        EXPECT_EQ(count("Configured for WATER Processing"), scan);
    }
}

// Engines sharing the lines of a pass: an engine done with its own range takes lines of the
// others', only as far as its array has room for them whatever they hold, and the runs of lines
// it records put every point back in the recording's order. Then the controller on recordings
// with fewer lines than engines, where the engines certainly share: the same points as one
// engine, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "processing/LineShare.h"
#include "processing/ProcessingThread.h"
#include "tests/processing/ProcessingPipelineFixture.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;
using namespace pipeline_test;

namespace {

constexpr uint32_t kWaveforms = 90;  // of the tank recording
constexpr uint32_t kWorstRecordsPerLine = kWaveforms * 5;

// An engine whose jobs the test hands over one at a time, waiting until each is done.
class Engine {
    // Before the thread, so they outlive it: its idle callback takes them.
    std::mutex m_lock;
    std::condition_variable m_idle;

public:
    explicit Engine(int number) : thread(number, nullptr, TankRecording().pulse)
    {
        thread.SetIdleCallback([this] {
            std::lock_guard lock(m_lock);
            m_idle.notify_all();
        });
    }
    bool Run(const EngineJob& job, EngineMode mode)
    {
        thread.HandOver(job, mode);
        std::unique_lock lock(m_lock);
        return m_idle.wait_for(lock, std::chrono::seconds(60), [this] { return !thread.IsBusy(); });
    }

    ProcessingThread thread;
};

std::vector<uint8_t> PointBytes(std::span<const ProcessedPoint> points)
{
    std::vector<uint8_t> bytes(points.size_bytes());
    std::memcpy(bytes.data(), points.data(), bytes.size());
    return bytes;
}

// The engines' points put together as the controller's merge does: runs by hand-over, then line.
std::vector<uint8_t> Merged(const std::vector<const ProcessingThread*>& engines)
{
    struct Run {
        LineSegment segment;
        const ProcessingThread* engine;
    };
    std::vector<Run> runs;
    for (const ProcessingThread* e : engines)
        for (const LineSegment& s : e->Segments())
            runs.push_back({s, e});
    std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) {
        return a.segment.pass != b.segment.pass ? a.segment.pass < b.segment.pass : a.segment.first < b.segment.first;
    });
    std::vector<uint8_t> bytes;
    for (const Run& r : runs) {
        const auto part = PointBytes(r.engine->Points().Points().subspan(r.segment.offset, r.segment.count));
        bytes.insert(bytes.end(), part.begin(), part.end());
    }
    return bytes;
}

std::set<int32_t> Lines(const ProcessingThread& engine)
{
    std::set<int32_t> lines;
    for (const LineSegment& s : engine.Segments())
        for (int32_t line = s.first; line <= s.last; ++line)
            lines.insert(line);
    return lines;
}

uint32_t Covered(const ProcessingThread& engine)
{
    uint32_t records = 0;
    for (const LineSegment& s : engine.Segments())
        records += s.count;
    return records;
}

class EngineLineSharingTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(TankRecording().raw.empty());
        settings = Params(TankRecording().folder, out.Path());
        // One engine alone over every line: the order every sharing must give back.
        ASSERT_TRUE(reference.thread.Start(TankRecording().options.lines * kWaveforms));
        const int32_t last = TankRecording().options.lines - 1;
        alone.SetRanges(1);
        alone.SetRange(0, 0, last);
        ASSERT_TRUE(reference.Run(Job(0, last, &alone, 0), kEngineMultiReturn));
        ASSERT_GT(Reference().Count(), 0u);
    }

    EngineJob Job(int32_t first, int32_t last, LineShare* share, int range) const
    {
        EngineJob job{settings.engine, TankRecording().raw, first, last};
        job.share = share;
        job.range = range;
        job.pass = 1;
        return job;
    }

    const PtArray& Reference() const { return reference.thread.Points(); }

    TempDir out;
    LineShare alone;
    ProcessingParams settings{};
    Engine reference{9};
};

TEST_F(EngineLineSharingTest, AnEngineDoneWithItsRangeTakesTheOthersLinesFromTheBack)
{
    Engine engineA(0);
    Engine engineB(1);
    const ProcessingThread& a = engineA.thread;
    const ProcessingThread& b = engineB.thread;
    ASSERT_TRUE(engineA.thread.Start(TankRecording().options.lines * kWaveforms));
    ASSERT_TRUE(engineB.thread.Start(TankRecording().options.lines * kWaveforms));
    LineShare share;
    share.SetRanges(2);
    share.SetRange(0, 0, 11);
    share.SetRange(1, 12, 23);
    // Engine 1 comes too late to find a line of its own: engine 0 did them all.
    ASSERT_TRUE(engineA.Run(Job(0, 11, &share, 0), kEngineMultiReturn));
    ASSERT_TRUE(engineB.Run(Job(12, 23, &share, 1), kEngineMultiReturn));

    ASSERT_FALSE(a.Segments().empty());
    EXPECT_EQ(a.Segments()[0].first, 0);
    EXPECT_EQ(a.Segments()[0].last, 11);  // its own lines: one run
    EXPECT_EQ(a.Segments()[1].first, 23);  // then the other range from its back
    EXPECT_EQ(Lines(a).size(), 24u);
    EXPECT_EQ(b.Points().Count(), 0u);
    EXPECT_TRUE(b.Segments().empty());
    EXPECT_EQ(Covered(a), a.Points().Count());
    EXPECT_TRUE(Merged({&a, &b}) == PointBytes(Reference().Points()));
    EXPECT_FLOAT_EQ(a.Progress().fraction, 1.0f);
}

TEST_F(EngineLineSharingTest, BorrowedLinesNeverPushTheEnginesOwnPointsOut)
{
    // Engine 0's array holds its own points and room for about two lines more in the worst
    // case: it may take other lines only while that room lasts, engine 1 does the rest.
    uint32_t own = 0;
    for (const ProcessedPoint& p : Reference().Points())
        own += p.lineNum <= 11 ? 1u : 0u;
    Engine engineA(0);
    Engine engineB(1);
    const ProcessingThread& a = engineA.thread;
    const ProcessingThread& b = engineB.thread;
    ASSERT_TRUE(engineA.thread.Start((own + 2 * kWorstRecordsPerLine) / 5 + 1));
    ASSERT_TRUE(engineB.thread.Start(TankRecording().options.lines * kWaveforms));
    LineShare share;
    share.SetRanges(2);
    share.SetRange(0, 0, 11);
    share.SetRange(1, 12, 23);
    ASSERT_TRUE(engineA.Run(Job(0, 11, &share, 0), kEngineMultiReturn));
    ASSERT_TRUE(engineB.Run(Job(12, 23, &share, 1), kEngineMultiReturn));

    EXPECT_EQ(a.LostPoints(), 0u);
    EXPECT_EQ(b.LostPoints(), 0u);
    const std::set<int32_t> linesA = Lines(a);
    const std::set<int32_t> linesB = Lines(b);
    EXPECT_GE(linesA.size(), 14u);  // its own twelve and at least two borrowed
    EXPECT_FALSE(linesB.empty());
    EXPECT_EQ(linesA.size() + linesB.size(), 24u);
    for (int32_t line : linesB)
        EXPECT_FALSE(linesA.count(line)) << line;
    EXPECT_LE(a.Points().Count(), a.Points().Capacity());
    EXPECT_TRUE(Merged({&a, &b}) == PointBytes(Reference().Points()));
}

TEST_F(EngineLineSharingTest, APassThatRewritesTheArrayForgetsTheRunsItOverwrites)
{
    // The raw-peak pass leaves its points but starts the next pass at the front again: the
    // next pass's runs alone describe the array, whoever processed which line.
    Engine engineA(0);
    ProcessingThread& a = engineA.thread;
    ASSERT_TRUE(a.Start(TankRecording().options.lines * kWaveforms));
    LineShare share;
    share.SetRanges(1);
    share.SetRange(0, 0, 23);
    ASSERT_TRUE(engineA.Run(Job(0, 23, &share, 0), kEngineRawPeak));
    ASSERT_GT(a.Points().Count(), 0u);
    EXPECT_EQ(Covered(a), a.Points().Count());
    share.SetRange(0, 0, 23);
    EngineJob job = Job(0, 23, &share, 0);
    job.pass = 2;
    ASSERT_TRUE(engineA.Run(job, kEngineMultiReturn));
    EXPECT_EQ(Covered(a), a.Points().Count());
    for (const LineSegment& s : a.Segments())
        EXPECT_EQ(s.pass, 2u);
    EXPECT_TRUE(Merged({&a}) == PointBytes(Reference().Points()));
    a.ClearPoints();
    EXPECT_TRUE(a.Segments().empty());
}

class SharedPassTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(TankRecording().raw.empty()); }

    ScopedKvdRoot root;
    TempDir in;
    TempDir out;
};

struct SharedCase {
    uint16_t lines;
    int engines;
    uint32_t flags;
};

TEST_F(SharedPassTest, FewerLinesThanEnginesGiveTheSamePointsAsOneEngine)
{
    // 10 lines on 8 engines: engines 5 to 7 own no line and work only on the others' lines.
    const SharedCase cases[] = {
        {10, 8, kFlagClearEngines | kFlagPass1},
        {3, 4, kFlagClearEngines | kFlagPass1},
        {7, 2, kFlagClearEngines | kFlagPass1},
        {10, 8, kFlagClearEngines | kFlagSingleReturn},
        {12, 4, kFlagClearEngines | kFlagRawPeak},  // in batches of five lines
    };
    for (const SharedCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.lines << " lines on " << c.engines << " engines, flags " << c.flags);
        devices::SyntheticRecordingOptions options = TankOptions();
        options.lines = c.lines;
        const fs::path raw = in.Path() / ("shared" + std::to_string(c.lines) + ".raw");
        ASSERT_TRUE(WriteRecording(raw, options));
        ProcessingParams s = Params(in.Path(), out.Path());
        s.outputs.WriteLas = s.outputs.WriteKlr = s.outputs.WriteE57 = 0;

        Pipeline one;
        ASSERT_TRUE(one.Start(1));
        const ProcessResult expected = one.Run(raw, s, c.flags);
        ASSERT_TRUE(expected.complete);
        ASSERT_GT(expected.points, 0u);
        const auto expectedBytes = PointBytes(one.main.Points());

        Pipeline many;
        ASSERT_TRUE(many.Start(c.engines));
        // Several passes in a row, as the engines' timing differs from pass to pass.
        for (int pass = 0; pass < 3; ++pass) {
            SCOPED_TRACE(pass);
            const ProcessResult r = many.Run(raw, s, c.flags);
            ASSERT_TRUE(r.complete);
            EXPECT_EQ(r.points, expected.points);
            EXPECT_EQ(r.validPoints, expected.validPoints);
            EXPECT_TRUE(PointBytes(many.main.Points()) == expectedBytes) << "main arrays differ";
        }
        // Pass 2 merges the same engines' points again.
        const ProcessResult again = many.Run(raw, s, kFlagPass2);
        ASSERT_TRUE(again.complete);
        EXPECT_TRUE(PointBytes(many.main.Points()) == expectedBytes) << "pass 2 differs";
    }
}

}  // namespace

// The viewer's processing manager on recordings of the simulated tank: the quick raw-peak pass
// and the matched-filter pass on 1, 2 and all engines give the points of a single engine run
// alone, converted and filtered; refusals (too many lines, no matched-filter pulse, busy) are
// said; the record multiplier counts; LAS loads stop at the layer's room; repeated loads,
// re-filters and stops end on the filtered result.
#include "point_viewer/engines/ProcessingManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "devices/LaserPulse.h"
#include "devices/SimWorld.h"
#include "devices/SyntheticRecording.h"
#include "point_viewer/engines/PointFilter.h"
#include "point_viewer/engines/ViewerPoint.h"
#include "point_viewer/files/LasFile.h"
#include "processing/HousingGeometry.h"
#include "processing/LineShare.h"
#include "processing/ProcessingMCoreThread.h"
#include "processing/ProcessingThread.h"
#include "processing/RawFileWriter.h"
#include "processing/RawLineRecord.h"
#include "tests/support/TempDir.h"

namespace pollenar {
namespace {

namespace fs = std::filesystem;

// The default recording has 24 x 90 = 2160 waveforms, so a layer of this size leaves ample room.
// Tests about overflow pass a smaller room to Viewer instead.
constexpr uint32_t kLayerRoom = 200'000;
// An upper limit for one wait in milliseconds, two minutes. A wait ends as soon as the manager is
// idle, so only a hanging job costs the full time.
constexpr uint32_t kWaitMs = 120'000;

devices::SyntheticRecordingOptions TankOptions(uint16_t lines = 24, uint16_t points = 90)
{
    devices::SyntheticRecordingOptions options;
    options.points = points;
    options.lines = lines;
    options.samples = 600;
    options.seed = 7;
    options.receiverGain = 2.0;
    options.fullScaleVolts = 2.0;
    return options;
}

bool WriteTank(const fs::path& path, const devices::SyntheticRecordingOptions& options)
{
    devices::SimWorld world;
    world.LoadTestTank();
    devices::SyntheticRecording generator(world, options);
    return generator.Write(path);
}

// The recording and the pulse file that most of the tests read. TempDir is declared first, so it
// is destroyed after the paths that point into it. A constructor cannot use ASSERT, so a failed
// write is reported by leaving raw empty.
struct Files {
    TempDir dir;
    fs::path raw;
    fs::path pulse;
    Files()
    {
        raw = dir.Path() / "0315_1200.raw";
        pulse = dir.Path() / "mf_pulse.bin";
        // The pulse is written only after the recording succeeded. Either failure clears raw,
        // which EngineCounts checks before it starts.
        if (!WriteTank(raw, TankOptions()) || !devices::WriteMatchedFilterPulse(pulse))
            raw.clear();
    }
};

// The files are written once, on the first call, and stay until the program ends. Tests share them
// and must not change them: the multiplier test patches a copy.
const Files& Shared()
{
    static Files files;
    return files;
}

// Viewer and Reference both take their filter settings from this request, so the two sides of a
// comparison cannot drift apart. The range gate is 0.5 to 15 and clutter removal is on unless the
// caller turns it off.
JobRequest Request(const fs::path& path, uint8_t command, bool clutter = true, bool lowIntensity = false,
                   int level = 0)
{
    JobRequest r;
    r.path = path.string();
    r.command = command;
    r.filters.rangeMin = 0.5f;
    r.filters.rangeMax = 15.0f;
    r.filters.clutterOn = clutter ? 1 : 0;
    r.filters.clutterMinDistance = 0.05;
    r.lowIntensityFilter = lowIntensity;
    r.lowIntensityLevel = level;
    return r;
}

// Layers are compared as raw memory, which is stricter than comparing values: 0.0 and -0.0 differ,
// and a NaN equals a NaN with the same bits. The order of the points counts too.
std::vector<uint8_t> LayerBytes(const PtArray& points)
{
    std::vector<uint8_t> bytes(points.Points().size_bytes());
    // An empty layer may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!bytes.empty())
        std::memcpy(bytes.data(), points.Points().data(), bytes.size());
    return bytes;
}

// Filtered points can remain in the layer with their valid flag cleared, so this number may be
// lower than GetCount.
uint32_t ValidCount(const PtArray& points)
{
    uint32_t n = 0;
    for (const ProcessedPoint& p : points.Points())
        n += p.valid ? 1u : 0u;
    return n;
}

// One engine alone, its whole range in one share, then the viewer's record and filters: what
// the manager must give whatever the number of engines.
std::vector<uint8_t> Reference(const fs::path& raw, const fs::path& pulse, const JobRequest& request, bool matched)
{
    // The mutex and the condition variable are declared before the engine, whose callback refers
    // to them, so they are destroyed after it.
    std::mutex m;
    std::condition_variable idle;
    ProcessingThread engine(0, nullptr, pulse);
    // Notifying under the mutex means that the wake-up cannot fall between the waiter's look at
    // IsBusy and the start of its sleep.
    engine.SetIdleCallback([&] {
        std::lock_guard lock(m);
        idle.notify_all();
    });
    EXPECT_TRUE(engine.Start(2000 * 5));
    LineShare share;
    EngineJob job;
    job.params.minRange = request.filters.rangeMin;
    job.params.maxRange = request.filters.rangeMax;
    // The result is compared byte for byte with the manager's, so these settings have to lead to
    // the same points as the ones the manager gives its own engines.
    job.params.variant = WaveformProcessorVariant::Older();
    job.params.rawPeakPauseMs = 0;
    job.params.multipliedLineRecords = true;
    job.path = raw;
    // Both ends belong to the range: 0 to 23 are the 24 line records of the default recording. A
    // recording of another length needs other numbers here and in SetParams below.
    job.first = 0;
    job.last = 23;
    job.share = &share;
    job.pass = 1;
    // Runs one pass to its end. The share is filled again before each hand-over, so the second
    // pass gets the same lines as the first. The lambda reads job when it is called, so a changed
    // pass number takes effect.
    auto run = [&](EngineMode mode) {
        share.SetRanges(1);
        share.SetRange(0, job.first, job.last);
        engine.HandOver(job, mode);
        std::unique_lock lock(m);
        EXPECT_TRUE(idle.wait_for(lock, std::chrono::seconds(60), [&] { return !engine.IsBusy(); }));
    };
    run(kEngineRawPeak);
    // The matched-filter pass follows the raw-peak pass on the same engine, just as the tests run
    // the preview before the matched-filter command.
    if (matched) {
        job.pass = 2;
        run(kEngineSingleReturn);
    }
    PtArray layer;
    layer.Build(kLayerRoom);
    {
        // The engine's points are read under the engine's own mutex.
        std::lock_guard lock(engine.Points().Mutex());
        for (const ::ProcessedPoint& in : engine.Points().Points()) {
            ProcessedPoint p = ToViewerPoint(in);
            // Each point enters the layer as valid, so what is invalid in the result was marked by
            // the filters below.
            p.valid = 1;
            layer.Append(&p, 1);
        }
    }
    // The array and the parameters are set before a filter runs. The range gate comes first, then
    // the optional low-intensity filter, and clutter removal last.
    PointFilter filter;
    EXPECT_TRUE(filter.Init());
    filter.SetPtArray(layer);
    filter.SetParams(24, request.filters.clutterMinDistance);
    filter.RangeGate(request.filters.rangeMin, request.filters.rangeMax);
    if (request.lowIntensityFilter)
        filter.LowIntensityFilter(static_cast<uint32_t>(request.lowIntensityLevel));
    if (request.filters.clutterOn)
        filter.RemoveClutter();
    return LayerBytes(layer);
}

// A manager together with the layer it fills. The layer is declared before the manager and so is
// destroyed after it, which keeps the pointer given to SetOutputArray valid for the manager's
// whole life.
struct Viewer {
    // An engine count of 0 stands for all engines. The layer gets its memory before the manager
    // learns of it. The result of Start is kept in started, because a constructor cannot use
    // ASSERT.
    explicit Viewer(int engines, fs::path pulse = Shared().pulse, uint32_t room = kLayerRoom)
        : manager(ManagerOptions{engines, 1500, 1500, std::move(pulse)})
    {
        layer.Build(room);
        started = manager.Start();
        manager.SetOutputArray(&layer);
    }
    // False means either that the job was refused or that it did not end within kWaitMs. True does
    // not prove that points were made: a job without its pulse file is also accepted.
    bool Run(const JobRequest& request)
    {
        if (!manager.ProcessFile(request))
            return false;
        return manager.WaitUntilIdle(kWaitMs);
    }
    // Takes the messages out of the manager's queue, oldest first. A second call returns only what
    // has arrived since.
    std::vector<std::string> Messages()
    {
        std::vector<std::string> all;
        std::string text;
        while (manager.TakeMessage(text))
            all.push_back(text);
        return all;
    }
    PtArray layer;
    ProcessingManager manager;
    bool started = false;
};

TEST(ViewerPoint, NegativeRawPeakIsNoBrightReturnAndTheHousingPathIsTakenOff)
{
    struct Case {
        float intensity;
        float amplitude;
        uint16_t raw;
    };
    // A negative peak of -120 must become 0 in both fields, since it has no value in an unsigned
    // 16-bit number. 779 and 800 pass through unchanged, so the conversion does not clip at the
    // saturation level.
    const Case cases[] = {{-120.0f, 0.0f, 0}, {0.0f, 0.0f, 0}, {779.0f, 779.0f, 779}, {800.0f, 800.0f, 800}};
    for (const Case& c : cases) {
        ::ProcessedPoint in;
        in.intensity = c.intensity;
        in.range = 5.0f;
        in.mirrorAz = 10.0f;
        in.mirrorEl = -5.0f;
        const ProcessedPoint p = ToViewerPoint(in);
        EXPECT_EQ(p.amplitude, c.amplitude);
        EXPECT_EQ(p.rawAmplitude, c.raw);
        EXPECT_FLOAT_EQ(p.range, static_cast<float>(5.0 - HousingPathExcess(10.0f, -5.0f)));
    }
    ::ProcessedPoint axis;
    // The mirror angles keep their defaults here. Nothing is taken off, and the range of 3.0 comes
    // back as it was.
    axis.range = 3.0f;
    EXPECT_FLOAT_EQ(ToViewerPoint(axis).range, 3.0f) << "on the axis the housing path is the reference";
}

// The walk over merged points works a line's elevation out once: the records are those of
// ToViewerPoint point by point, whichever way the elevation changes between points.
TEST(ViewerPoint, AWalkOverLinesGivesThePointByPointRecords)
{
    // The values cover repeats, a step of only 0.004, a return to an earlier value, 0.0 next to
    // -0.0, which compare equal, and NaN, which does not equal itself. A remembered elevation has
    // to cope with each of these.
    const float elevations[] = {-3.0f, -3.0f, -3.0f, -2.996f, -2.996f, -3.0f, 0.0f, -0.0f, std::nanf(""),
                                std::nanf(""), 7.5f, 7.5f};
    std::vector<::ProcessedPoint> in;
    for (std::size_t i = 0; i < std::size(elevations); ++i) {
        ::ProcessedPoint p;
        // Range, azimuth and intensity differ from point to point, so a result carried over from
        // the previous point would show.
        p.range = 2.0f + 0.5f * static_cast<float>(i);
        p.mirrorAz = -20.0f + 3.5f * static_cast<float>(i);
        p.mirrorEl = elevations[i];
        p.intensity = 100.0f + static_cast<float>(i);
        p.valid = 1;
        p.lineNum = static_cast<uint16_t>(i / 3);
        in.push_back(p);
    }
    // One converter serves the whole walk, so what it remembers from one point meets the next.
    // ToViewerPoint starts afresh for each point.
    ViewerPointConverter convert;
    for (std::size_t i = 0; i < in.size(); ++i) {
        const ProcessedPoint walked = convert(in[i]);
        const ProcessedPoint alone = ToViewerPoint(in[i]);
        // The bits are compared because a NaN range would not equal itself, and because 0.0 and
        // -0.0 should count as different.
        EXPECT_EQ(std::bit_cast<uint32_t>(walked.range), std::bit_cast<uint32_t>(alone.range)) << i;
        EXPECT_EQ(walked.amplitude, alone.amplitude) << i;
        EXPECT_EQ(walked.line, alone.line) << i;
    }
}

// The parameter is the number of engines given to Viewer.
class EngineCounts : public ::testing::TestWithParam<int> {};

TEST_P(EngineCounts, BothPassesGiveTheSingleEngineReference)
{
    ASSERT_FALSE(Shared().raw.empty());
    struct Case {
        const char* name;
        bool clutter;
        bool lowIntensity;
        int level;
    };
    const Case cases[] = {{"no clutter", false, false, 0}, {"clutter", true, false, 0}, {"snr 65", true, true, 1}};
    // One viewer serves all three cases, so each job must replace what the previous one left in
    // the layer.
    Viewer viewer(GetParam());
    ASSERT_TRUE(viewer.started);
    for (const Case& c : cases) {
        const JobRequest preview = Request(Shared().raw, kCommandPreview, c.clutter, c.lowIntensity, c.level);
        ASSERT_TRUE(viewer.Run(preview)) << c.name;
        EXPECT_TRUE(viewer.manager.TakeFinished());
        const auto quick = LayerBytes(viewer.layer);
        EXPECT_EQ(quick, Reference(Shared().raw, Shared().pulse, preview, false)) << c.name;
        if (!c.lowIntensity) {  // the quick pass has no SNR: a low-intensity filter leaves nothing
            EXPECT_GT(ValidCount(viewer.layer), 1000u) << c.name;
        }
        // Prints the text of an unexpected message instead of only reporting that there was one.
        for (const std::string& m : viewer.Messages())
            ADD_FAILURE() << m;

        const JobRequest matched = Request(Shared().raw, kCommandMatchedFilter, c.clutter, c.lowIntensity, c.level);
        ASSERT_TRUE(viewer.Run(matched)) << c.name;
        EXPECT_EQ(LayerBytes(viewer.layer), Reference(Shared().raw, Shared().pulse, matched, true)) << c.name;
        // Without this check, a matched-filter job that left the preview in the layer would be
        // noticed only through the reference.
        EXPECT_NE(LayerBytes(viewer.layer), quick) << c.name;
        EXPECT_TRUE(viewer.Messages().empty()) << c.name;
    }
}

// The points must not depend on how the lines are divided: one engine, two engines, and 0 for all
// of them.
INSTANTIATE_TEST_SUITE_P(Engines, EngineCounts, ::testing::Values(1, 2, 0));

TEST(ProcessingManager, MoreThan1500LineRecordsAreRefusedBeforeAnyRead)
{
    TempDir dir;
    const fs::path raw = dir.Path() / "long.raw";
    // One line above the limit of 1500. Two points per line keep the file small.
    ASSERT_TRUE(WriteTank(raw, TankOptions(1501, 2)));
    Viewer viewer(2);
    ASSERT_TRUE(viewer.started);
    // The refusal comes from ProcessFile itself, so the state and the message can be checked at
    // once, without waiting.
    EXPECT_FALSE(viewer.manager.ProcessFile(Request(raw, kCommandPreview)));
    EXPECT_FALSE(viewer.manager.IsProcessing());
    const auto messages = viewer.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("1501 scan lines, at most 1500"), std::string::npos) << messages[0];
}

TEST(ProcessingManager, RecordMultiplierCountsLineRecords)
{
    // 12 lines x multiplier 2: the 24 line records of the tank recording.
    TempDir dir;
    const fs::path raw = dir.Path() / "twice.raw";
    fs::copy_file(Shared().raw, raw);
    {
        // Opening for both reading and writing keeps the rest of the file; opening for output
        // alone would empty it.
        std::fstream file(raw, std::ios::binary | std::ios::in | std::ios::out);
        const uint16_t multiplier = 2, lines = 12;
        // The multiplier lies at byte 20 and the line count right behind it at byte 22, two bytes
        // each, so a single seek serves both writes.
        file.seekp(18 + 2);
        file.write(reinterpret_cast<const char*>(&multiplier), 2);
        file.write(reinterpret_cast<const char*>(&lines), 2);
    }
    struct Case {
        uint16_t multiplier;
        uint16_t highestLine;
    };
    // The line count stays at 12. A multiplier of 2 gives 12 x 2 = 24 records, numbered up to 23.
    // A multiplier of 0 counts as 1 and, like 1 itself, gives 12 records numbered up to 11.
    for (const Case c : {Case{2, 23}, Case{0, 11}, Case{1, 11}}) {
        {
            std::fstream file(raw, std::ios::binary | std::ios::in | std::ios::out);
            file.seekp(18 + 2);
            file.write(reinterpret_cast<const char*>(&c.multiplier), 2);
        }
        Viewer viewer(2);
        ASSERT_TRUE(viewer.Run(Request(raw, kCommandPreview, false)));
        // Points marked invalid are counted as well, since only the line numbers that were reached
        // matter here.
        uint16_t highest = 0;
        for (const ProcessedPoint& p : viewer.layer.Points())
            highest = std::max(highest, p.line);
        EXPECT_EQ(highest, c.highestLine) << "multiplier " << c.multiplier;
    }
}

TEST(ProcessingManager, MissingMatchedFilterPulseKeepsThePreviewAndSaysSo)
{
    TempDir dir;
    Viewer viewer(2, dir.Path() / "no_pulse.bin");
    ASSERT_TRUE(viewer.started);
    ASSERT_TRUE(viewer.Run(Request(Shared().raw, kCommandPreview)));
    const auto preview = LayerBytes(viewer.layer);
    EXPECT_GT(ValidCount(viewer.layer), 1000u) << (viewer.Messages().empty() ? "" : viewer.Messages()[0]);
    // The job is accepted but starts nothing: the manager is idle at once, the preview stays in
    // the layer byte for byte, and the reason waits as a message.
    EXPECT_TRUE(viewer.manager.ProcessFile(Request(Shared().raw, kCommandMatchedFilter)));
    EXPECT_FALSE(viewer.manager.IsProcessing());
    EXPECT_EQ(LayerBytes(viewer.layer), preview);
    const auto messages = viewer.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("no_pulse.bin cannot be read"), std::string::npos) << messages[0];
}

TEST(ProcessingManager, BusyManagerRefusesTheNextJob)
{
    Viewer viewer(1);
    ASSERT_TRUE(viewer.manager.ProcessFile(Request(Shared().raw, kCommandPreview)));
    // Either still busy (refused) or already done (taken): never both running.
    const bool second = viewer.manager.ProcessFile(Request(Shared().raw, kCommandRefilter));
    if (second) {
        EXPECT_TRUE(viewer.manager.WaitUntilIdle(kWaitMs));
    }
    // When the second job was refused, this waits for the first one, so the viewer is not torn
    // down in the middle of a job.
    EXPECT_TRUE(viewer.manager.WaitUntilIdle(kWaitMs));
}

TEST(ProcessingManager, LasLoadStopsAtTheLayersRoomAndSaysSo)
{
    TempDir dir;
    const fs::path las = dir.Path() / "points.las";
    {
        LasFile file;
        LasExtent extent;
        extent.minX = extent.minY = extent.minZ = 0.0f;
        extent.maxX = extent.maxY = extent.maxZ = 10.0f;
        ASSERT_TRUE(file.OpenWrite(las, extent));
        // x runs from 0 to 4.99, which puts the points about 5.1 to 7.1 from the origin, inside
        // the request's range gate.
        for (int i = 0; i < 500; ++i)
            ASSERT_TRUE(file.WritePoint(i * 0.01, 5.0, 1.0, 100.0f, false, 0.0, 0.0, false));
        ASSERT_TRUE(file.Close());
    }
    struct Case {
        uint32_t room;
        uint32_t expected;
        std::size_t messages;
    };
    // One record of the layer stays free, so room for 100 takes 99 of the 500 points and leaves
    // one message. Room for 1000 takes all 500 silently.
    for (const Case c : {Case{100, 99, 1}, Case{1000, 500, 0}}) {
        Viewer viewer(2, Shared().pulse, c.room);
        // The caller raises the busy flag before the load, and the manager lowers it when the load
        // ends.
        viewer.manager.SetLasBusy(true);
        ASSERT_TRUE(viewer.Run(Request(las, kCommandLoadLas, false)));
        EXPECT_FALSE(viewer.manager.IsLasBusy());
        EXPECT_EQ(viewer.layer.GetCount(), c.expected);
        EXPECT_EQ(ValidCount(viewer.layer), c.expected);
        EXPECT_EQ(viewer.Messages().size(), c.messages);
    }
}

TEST(ProcessingManager, LasLoadNumbersTheScanLinesFromZeroInFileOrder)
{
    // Three scan lines whose elevation codes (the stored line numbers) are far from 0..2, the
    // first and the last at the same elevation: three lines all the same.
    TempDir dir;
    const fs::path las = dir.Path() / "lines.las";
    const double elevations[] = {-10.0, 4.0, -10.0};
    {
        LasFile file;
        LasExtent extent;
        extent.minX = extent.minY = extent.minZ = -10.0f;
        extent.maxX = extent.maxY = extent.maxZ = 10.0f;
        ASSERT_TRUE(file.OpenWrite(las, extent));
        // The lines are told apart by the change of elevation in file order. Grouping by elevation
        // value would join the first and the third line.
        for (const double elevation : elevations)
            for (int i = 0; i < 40'000; ++i)
                ASSERT_TRUE(file.WritePoint(i * 1e-4, 5.0, 1.0, 100.0f, false, 0.0, elevation, false));
        ASSERT_TRUE(file.Close());
    }
    Viewer viewer(4, Shared().pulse, 200'000);
    viewer.manager.SetLasBusy(true);
    ASSERT_TRUE(viewer.Run(Request(las, kCommandLoadLas, false)));
    ASSERT_EQ(viewer.layer.GetCount(), 120'000u);
    EXPECT_EQ(viewer.layer.GetLineCount(), 3u);
    for (uint32_t i = 0; i < 120'000; i += 7'001)
        EXPECT_EQ(viewer.layer[i].line, i / 40'000) << i;
    // The loop's last sample is 119'017, so the final record is checked separately.
    EXPECT_EQ(viewer.layer[119'999].line, 2u);
    EXPECT_TRUE(viewer.Messages().empty());
}

TEST(ProcessingManager, MergeLargerThanTheLayerKeepsWhatFitsAndSaysSo)
{
    Viewer viewer(2, Shared().pulse, 1000);
    // Running out of room does not fail the job: Run still succeeds, and the loss is known only
    // from the message.
    ASSERT_TRUE(viewer.Run(Request(Shared().raw, kCommandPreview, false)));
    EXPECT_EQ(viewer.layer.GetCount(), 999u) << "one record of the layer stays free";
    const auto messages = viewer.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("did not fit"), std::string::npos) << messages[0];
}

TEST(ProcessingManager, MessagesKeepTheirOrderAndEachIsAnnouncedToTheSink)
{
    // The counter is atomic because announcements come both from the manager's thread and from the
    // thread that calls ProcessFile.
    struct Sink final : JobMessageSink {
        std::atomic<int> announced{0};
        void MessagesWaiting() override { ++announced; }
    };
    TempDir dir;
    Viewer viewer(2, Shared().pulse, 1000);  // the merged pass does not fit this layer
    ASSERT_TRUE(viewer.started);
    // Queued while nobody listens: announced as soon as a sink is set.
    EXPECT_FALSE(viewer.manager.ProcessFile(Request(dir.Path() / "first.raw", kCommandPreview)));
    // The test keeps its own share of the sink, so the counter can still be read after the manager
    // has let go of it.
    const auto sharedSink = std::make_shared<Sink>();
    Sink& sink = *sharedSink;
    viewer.manager.SetMessageSink(sharedSink);
    EXPECT_EQ(sink.announced.load(), 1);
    // One from the controller's thread, one from the caller's.
    ASSERT_TRUE(viewer.Run(Request(Shared().raw, kCommandPreview, false)));
    EXPECT_FALSE(viewer.manager.ProcessFile(Request(dir.Path() / "third.raw", kCommandPreview)));
    EXPECT_EQ(sink.announced.load(), 3);
    const auto messages = viewer.Messages();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_NE(messages[0].find("first.raw"), std::string::npos) << messages[0];
    EXPECT_NE(messages[1].find("did not fit"), std::string::npos) << messages[1];
    EXPECT_NE(messages[2].find("third.raw"), std::string::npos) << messages[2];

    // A sink that is taken away hears nothing more; the message still waits in the queue.
    viewer.manager.SetMessageSink(nullptr);
    EXPECT_FALSE(viewer.manager.ProcessFile(Request(dir.Path() / "fourth.raw", kCommandPreview)));
    EXPECT_EQ(sink.announced.load(), 3);
    EXPECT_EQ(viewer.Messages().size(), 1u);
}

TEST(ProcessingManager, PassTextsFollowThePassOrder)
{
    Viewer viewer(2);
    ASSERT_TRUE(viewer.started);
    struct Pass {
        uint8_t command;
        const char* text;
    };
    for (const Pass pass : {Pass{kCommandPreview, "Processing, 1st Pass..."},
                            Pass{kCommandMatchedFilter, "Processing, 2nd Pass..."}}) {
        // Read right after the start, the text is the pass's own; a pass that ended first (only
        // on a very fast machine) has cleared it, and is run again.
        std::string text;
        // A value that no progress report gives, so the later check for 0.0 proves that percent
        // was written.
        double percent = -1.0;
        // An empty text means that the pass ended before it could be read. If all 20 attempts miss
        // it, the comparison after the loop fails.
        for (int attempt = 0; attempt < 20 && text.empty(); ++attempt) {
            ASSERT_TRUE(viewer.manager.ProcessFile(Request(Shared().raw, pass.command)));
            ASSERT_TRUE(viewer.manager.ProgressChanged(text, percent));
            ASSERT_TRUE(viewer.manager.WaitUntilIdle(kWaitMs));
            if (!text.empty()) {
                EXPECT_EQ(percent, 0.0);
            }
        }
        EXPECT_EQ(text, pass.text);
        // Clearing the text counts as a change, so it is reported once more after the pass has
        // ended.
        ASSERT_TRUE(viewer.manager.ProgressChanged(text, percent));
        EXPECT_EQ(text, "") << "an ended pass clears its text";
    }
}

TEST(ProcessingManager, RepeatedLoadsRefiltersAndStopsEndOnTheFilteredResult)
{
    // All engines take part, which gives collecting and stopping the most threads to meet.
    Viewer viewer(0);
    ASSERT_TRUE(viewer.started);
    const JobRequest preview = Request(Shared().raw, kCommandPreview);
    const JobRequest matched = Request(Shared().raw, kCommandMatchedFilter);
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(viewer.manager.ProcessFile(preview));
        // Collects whatever the running pass has made so far and then stops it. The manager must
        // be idle after Stop and must accept the same job again.
        viewer.manager.CollectPoints();
        viewer.manager.Stop();
        EXPECT_FALSE(viewer.manager.IsProcessing());
        ASSERT_TRUE(viewer.Run(preview));
        ASSERT_TRUE(viewer.manager.ProcessFile(matched));
        // These calls meet the running pass and may put unfiltered points in the layer. The end of
        // the pass has to replace them with the filtered result.
        for (int i = 0; i < 3; ++i)
            viewer.manager.CollectPoints();
        ASSERT_TRUE(viewer.manager.WaitUntilIdle(kWaitMs));
        viewer.manager.CollectPoints();  // after the end: the filtered points stay
        // As with LAS loads, the caller raises the flag and the end of the job lowers it.
        viewer.manager.SetRefilterBusy(true);
        ASSERT_TRUE(viewer.Run(Request(Shared().raw, kCommandRefilter)));
        EXPECT_FALSE(viewer.manager.IsRefilterBusy());
    }
    // The last job was a re-filter with the same settings. It must keep the matched-filter points,
    // and filtering them again must not change the result.
    EXPECT_EQ(LayerBytes(viewer.layer), Reference(Shared().raw, Shared().pulse, matched, true));
}

}  // namespace
}  // namespace pollenar

namespace pollenar {
namespace {

// One line of hand-made waveforms on the axis (both mirrors at 0): baseline b, a peak of height
// h above it at sample 200; T1 = 0, FF = 1, water index 1.33.
struct Pulse {
    const char* name;
    int16_t baseline;
    int16_t height;
    // Whether the pass should give a point for this waveform. If not, the expected values that
    // follow are not checked.
    bool point;
    uint8_t saturated;
    // The expected amplitude is the raw sample value at the peak, not the height above the
    // baseline, and it is never below 0.
    float amplitude;
};

// Writes one line record with one waveform per pulse. False means that opening, writing or closing
// failed.
bool WritePulses(const fs::path& path, std::span<const Pulse> pulses)
{
    constexpr uint16_t kSamples = 600;
    RawFileHeader header;
    header.Scanner.PointsPerLine = static_cast<uint16_t>(pulses.size());
    header.Scanner.RecordMultiplier = 1;
    header.Scanner.Lines = 1;
    header.Scanner.ScanMode = 0;
    header.Digitizer.NumSamples = kSamples;
    header.Digitizer.NumWaveforms = static_cast<uint16_t>(pulses.size());
    header.Processing.RefractiveIndex = 1.33;
    header.Processing.InterpolationFactor = 4.0;
    header.Processing.ProcessingStart = 0.5;
    header.Processing.ProcessingEnd = 15.0;
    header.Calibration.T1 = 0.0f;
    header.Calibration.FF = 1.0f;
    header.Calibration.AZ_AI_NEG_V_TO_DEG = header.Calibration.AZ_AI_POS_V_TO_DEG = 4.0f;
    header.Calibration.EL_AI_NEG_V_TO_DEG = header.Calibration.EL_AI_POS_V_TO_DEG = 4.0f;
    RawFileWriter writer;
    if (!writer.Open(path, header))
        return false;
    RawLineRecord record;
    // The arrays take their size from the layout, which the writer knows only after Open has been
    // given the header.
    record.Resize(writer.Layout());
    for (std::size_t i = 0; i < pulses.size(); ++i) {
        // The per-waveform value the viewer reads back as a float: the waveform's number.
        record.TimeStamps[i] = std::bit_cast<uint32_t>(static_cast<float>(i));
        int16_t* wave = record.Samples.data() + i * kSamples;
        std::fill_n(wave, kSamples, pulses[i].baseline);
        const int16_t h = pulses[i].height;
        // A symmetric peak with its top in the middle, at sample 198 + 2 = 200. A height of 41
        // gives 13, 27, 41, 27, 13 above the baseline.
        const int16_t shape[] = {static_cast<int16_t>(h / 3), static_cast<int16_t>(2 * h / 3), h,
                                 static_cast<int16_t>(2 * h / 3), static_cast<int16_t>(h / 3)};
        for (int k = 0; k < 5; ++k)
            wave[198 + k] = static_cast<int16_t>(pulses[i].baseline + shape[k]);
    }
    RawTrailer trailer;
    trailer.StartTemperature = 30.0f;
    trailer.EndTemperature = 31.0f;
    return writer.WriteRecord(record) && writer.WriteTrailer(trailer) && writer.Close();
}

TEST(ViewerRawPeakPass, ThresholdsSaturationAndPeaksBelowTheBaseline)
{
    // The threshold is measured from the baseline and must be exceeded: 40 gives no point, 41
    // does. Saturation is judged by the raw value and begins at 780. In the last case the peak is
    // 50 above the baseline and gives a point, but its raw value is -200 + 50 = -150, so the
    // amplitude becomes 0.
    const Pulse pulses[] = {
        {"40 above the baseline", 0, 40, false, 0, 0.0f},
        {"41 above the baseline", 0, 41, true, 0, 41.0f},
        {"peak 779", 0, 779, true, 0, 779.0f},
        {"peak 780", 0, 780, true, 1, 780.0f},
        {"peak below zero", -200, 50, true, 0, 0.0f},
    };
    TempDir dir;
    const fs::path raw = dir.Path() / "pulses.raw";
    ASSERT_TRUE(WritePulses(raw, pulses));
    Viewer viewer(2);
    ASSERT_TRUE(viewer.Run(Request(raw, kCommandPreview, false)));
    EXPECT_TRUE(viewer.Messages().empty());
    // 200 samples of 0.25 ns on the axis, where the housing path is the reference.
    const double expected = 299792458.0 / (2.0 * 1.33) * (200 * 2.5e-10);
    // The tolerance is one step of the waveform interpolated by a factor of 4, about 7 mm.
    const double oneInterpolatedSample = 299792458.0 / (2.0 * 1.33) * 2.5e-10 / 4.0;
    // Points are looked up by their waveform number, so their order in the layer does not matter.
    // An entry that stays null means no point, and at() throws if the number is out of range.
    std::vector<const ProcessedPoint*> byWaveform(std::size(pulses), nullptr);
    for (const ProcessedPoint& p : viewer.layer.Points())
        byWaveform.at(static_cast<std::size_t>(p.waveformValue)) = &p;
    for (std::size_t i = 0; i < std::size(pulses); ++i) {
        const Pulse& pulse = pulses[i];
        SCOPED_TRACE(pulse.name);
        ASSERT_EQ(byWaveform[i] != nullptr, pulse.point);
        if (!pulse.point)
            continue;
        const ProcessedPoint& p = *byWaveform[i];
        // The plus sign turns the 8-bit values into int, so a failure prints numbers instead of
        // characters.
        EXPECT_EQ(+p.valid, 1);
        EXPECT_EQ(+p.saturated, +pulse.saturated);
        EXPECT_EQ(p.amplitude, pulse.amplitude);
        EXPECT_EQ(p.snr, 0.0f);
        EXPECT_NEAR(p.range, expected, oneInterpolatedSample);
        // With both mirrors at 0 the beam runs along y, so y carries the whole range and x and z
        // stay 0.
        EXPECT_NEAR(p.x, 0.0f, 1e-6f);
        EXPECT_NEAR(p.z, 0.0f, 1e-6f);
        EXPECT_NEAR(p.y, expected, oneInterpolatedSample);
    }
}

TEST(ViewerLineSplit, EnginesTakeContiguousRangesOfLines)
{
    struct Case {
        uint32_t lines;
        int engines;
        std::vector<std::pair<int32_t, int32_t>> ranges;
    };
    const Case cases[] = {
        {100, 8, {{0, 13}, {14, 27}, {28, 41}, {42, 55}, {56, 69}, {70, 83}, {84, 97}, {98, 99}}},
        {10, 8, {{0, 1}, {2, 3}, {4, 5}, {6, 7}, {8, 9}, {10, 9}, {12, 9}, {14, 9}}},
    };
    for (const Case& c : cases) {
        for (int i = 0; i < c.engines; ++i) {
            int32_t first = 0, last = 0;
            ProcessingMCoreThread::SplitLines(c.lines, c.engines, i, first, last);
            EXPECT_EQ(std::make_pair(first, last), c.ranges[static_cast<std::size_t>(i)])
                << c.lines << " lines, engine " << i;
        }
    }
}

TEST(ViewerLineSplit, TenLinesOnEightEnginesGiveTheOneEngineLayer)
{
    TempDir dir;
    const fs::path raw = dir.Path() / "ten.raw";
    ASSERT_TRUE(WriteTank(raw, TankOptions(10, 60)));
    std::vector<std::vector<uint8_t>> layers;
    // By the split above, three of the eight engines have no lines here. They must neither hold up
    // the pass nor add anything to the layer.
    for (int engines : {1, 8}) {
        Viewer viewer(engines);
        ASSERT_TRUE(viewer.Run(Request(raw, kCommandPreview)));
        ASSERT_TRUE(viewer.Run(Request(raw, kCommandMatchedFilter)));
        // Two empty layers would also be equal, so each layer must first show that it holds
        // points.
        EXPECT_GT(ValidCount(viewer.layer), 50u);
        // The bytes are copied out because the viewer and its layer are gone at the end of each
        // round.
        layers.push_back(LayerBytes(viewer.layer));
    }
    EXPECT_EQ(layers[0], layers[1]);
}

}  // namespace
}  // namespace pollenar

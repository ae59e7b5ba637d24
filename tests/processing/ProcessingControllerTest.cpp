// The processing controller with its engines on a recording of the simulated tank: the line
// split, outputs identical whatever the number of engines, points where the scene has its
// surfaces, refusals the caller sees, a merge that says when it left points out, and the E57
// file read by an independent reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "utils/AtomicFileWriter.h"
#include "devices/SimWorld.h"
#include "e57export/E57Interface.h"
#include "e57export/E57PointBlock.h"
#include "processing/KlrFormat.h"
#include "processing/LasWriter.h"
#include "processing/PlaybackFile.h"
#include "processing/ProcessingLog.h"
#include "tests/processing/ProcessingPipelineFixture.h"
#include "tests/support/BoundedWait.h"
#include "tests/support/NodeTools.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPaths.h"

namespace fs = std::filesystem;
using namespace pipeline_test;

namespace {

// Compares whole elements, so a text has to be given exactly, including the leading space of "
// Processing Complete!".
bool Contains(const std::vector<std::string>& texts, std::string_view text)
{
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// One expected pair of first and last line, both inclusive, for each engine. The test indexes
// ranges by engine number, so the list needs as many entries as there are engines.
struct SplitCase {
    uint32_t lines;
    int engines;
    std::vector<std::pair<int32_t, int32_t>> ranges;  // last < first: empty
};

// The table follows blocks of trunc(lines / engines + 0.5) + 1 lines, the last one cut at the
// recording's end. Five lines on two engines give trunc(3.0) + 1 = 4, hence 0 to 3 and 4 to 4.
// Engines past the end get a first line above their last, as 10 to 9, which a loop from first to
// last does not enter.
TEST(ProcessingControllerTest, LinesAreSplitIntoContiguousRanges)
{
    const SplitCase cases[] = {
        {1000, 8, {{0, 125}, {126, 251}, {252, 377}, {378, 503}, {504, 629}, {630, 755}, {756, 881}, {882, 999}}},
        {10, 8, {{0, 1}, {2, 3}, {4, 5}, {6, 7}, {8, 9}, {10, 9}, {12, 9}, {14, 9}}},
        {24, 1, {{0, 23}}},
        {5, 2, {{0, 3}, {4, 4}}},
        {0, 3, {{0, -1}, {1, -1}, {2, -1}}},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.lines << " lines on " << c.engines << " engines");
        for (int i = 0; i < c.engines; ++i) {
            int32_t first = 0, last = 0;
            ProcessingMCoreThread::SplitLines(c.lines, c.engines, i, first, last);
            EXPECT_EQ(first, c.ranges[static_cast<std::size_t>(i)].first) << "engine " << i;
            EXPECT_EQ(last, c.ranges[static_cast<std::size_t>(i)].second) << "engine " << i;
        }
    }
}

// The room is the largest block of lines that SplitLines hands one engine, times the waveforms of
// a line, so an engine's share fits its array. For 24 lines of 90 waveforms on 3 engines that is 9
// x 90 = 810 points. With the defaults the plan is for 1,500 lines of 1,500 waveforms.
TEST(ProcessingControllerTest, EngineRoomIsPlannedFromTheLargestRecording)
{
    EXPECT_EQ(ProcessingMCoreThread::EngineRoom(1), 1501u * 1500u);
    EXPECT_EQ(ProcessingMCoreThread::EngineRoom(8), 189u * 1500u);    // trunc(187.5 + 0.5) + 1
    EXPECT_EQ(ProcessingMCoreThread::EngineRoom(20), 76u * 1500u);    // trunc(75.5) + 1
    EXPECT_EQ(ProcessingMCoreThread::EngineRoom(3, 24, 90), 9u * 90u);  // trunc(8.5) + 1
}

class ProcessingPipelineTest : public testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so the tests use the shared
    // recording without checking it again.
    void SetUp() override { ASSERT_FALSE(TankRecording().raw.empty()); }

    ScopedKvdRoot root;  // the processing log goes below it
    // The fixture is built anew for each test, so a check that this folder is empty speaks of that
    // test alone.
    TempDir out;
};

// What one run leaves behind, in forms that compare with ==: the files' bytes by name ending, the
// main array as raw bytes, and the E57 scans decoded as well as in the file's bytes.
struct Outputs {
    std::map<std::string, std::vector<uint8_t>> files;
    std::vector<uint8_t> points;
    std::vector<std::string> e57;
    ProcessResult result;
};

// What an E57 file's scans hold: each scan's name, then its points' coordinates, row, column and
// intensity as bytes.
std::vector<std::string> E57Content(const fs::path& file)
{
    // A file that does not open gives an empty list, which the caller notices by the number of
    // scans.
    std::vector<std::string> scans;
    E57Interface reader("test");
    if (!reader.OpenExistingFile(file.string()))
        return scans;
    for (int32_t scan = 0; scan < reader.ScanCount(); ++scan) {
        std::string content = reader.ScanName(scan) + ":";
        // Appends the value's own bytes, so two contents are equal only when they agree bit for
        // bit; rounding to text could hide a small difference.
        auto append = [&content](const auto& value) {
            content.append(reinterpret_cast<const char*>(&value), sizeof value);
        };
        E57PointBlock block;
        int32_t n = 0;
        // A full block means that more points may follow; a shorter one ends the scan. When the
        // points fill the last block exactly, one more read is made, and its count of 0 adds
        // nothing and ends the loop.
        do {
            n = reader.ReadScanData(scan, block, kE57RowColumn | kE57Intensity);
            for (int i = 0; i < n; ++i) {
                const auto k = static_cast<std::size_t>(i);
                append(block.x(i));
                append(block.y(i));
                append(block.z(i));
                append(block.rowIndex[k]);
                append(block.columnIndex[k]);
                append(block.intensity[k]);
            }
        } while (n == E57PointBlock::kSize);
        scans.push_back(std::move(content));
    }
    reader.CloseFile();
    return scans;
}

// Runs the tank recording through a pipeline of its own, so nothing carries over from a run with
// another number of engines. The target folder differs per run as well, since the file names are
// the same.
Outputs ProcessWith(int engines, const fs::path& target)
{
    Outputs o;
    Pipeline p;
    if (!p.Start(engines))
        return o;
    o.result = p.Run(TankRecording().raw, Params(TankRecording().folder, target));
    for (const char* ending : {"_u.KLR", "_s.KLR", "_u.las", "_s.las", ".e57"})
        o.files[ending] = ReadBytes(target / (std::string("0315_1200") + ending));
    o.e57 = E57Content(target / "0315_1200.e57");
    const auto points = p.main.Points();
    // The array belongs to the local pipeline and goes with it at the return, hence the copy. As
    // bytes it also covers fields that no output file shows.
    o.points.resize(points.size_bytes());
    std::memcpy(o.points.data(), points.data(), points.size_bytes());
    return o;
}

// The run with one engine is the yardstick. With four engines the 24 lines are split into 0 to 6,
// 7 to 13, 14 to 20 and 21 to 23, so equal bytes mean that the merge restores line order and that
// no result depends on where a range begins or which engine ends first.
TEST_F(ProcessingPipelineTest, OutputsAreByteIdenticalWhateverTheNumberOfEngines)
{
    const Outputs one = ProcessWith(1, out.Path() / "n1");
    ASSERT_TRUE(one.result.complete);
    ASSERT_GT(one.result.validPoints, 1000u);
    // A floor against missing or empty files, without which two failed runs could compare equal.
    // One limit serves all five endings, so it lies below a bare KLR header.
    for (const auto& [ending, bytes] : one.files)
        ASSERT_GT(bytes.size(), sizeof(KlrFileHeader) - 300) << ending;
    ASSERT_EQ(one.e57.size(), 2u) << "the saturated and the unsaturated scan";
    ASSERT_GT(one.e57[1].size(), 1000u * 24u);
    for (int engines : {2, 4, 0}) {
        SCOPED_TRACE(testing::Message() << engines << " engines (0: one per core)");
        const Outputs other = ProcessWith(engines, out.Path() / ("n" + std::to_string(engines)));
        ASSERT_TRUE(other.result.complete);
        EXPECT_EQ(other.result.points, one.result.points);
        EXPECT_EQ(other.result.validPoints, one.result.validPoints);
        EXPECT_TRUE(other.points == one.points) << "main arrays differ";
        for (const auto& [ending, bytes] : one.files)
            EXPECT_TRUE(other.files.at(ending) == bytes) << ending << " differs";
        EXPECT_TRUE(other.e57 == one.e57) << "E57 scans differ";
    }
}

// Compares measured points with the geometry they should come from: each strong point's mirror
// angles are cast into the simulated scene, and the point must lie where that ray hits.
TEST_F(ProcessingPipelineTest, PointsLieOnTheFloorAndTargetsOfTheTank)
{
    Pipeline p;
    ASSERT_TRUE(p.Start(0));
    ProcessingParams s = Params(TankRecording().folder, out.Path());
    // The points are read from the main array, so no file is needed.
    s.outputs.WriteLas = s.outputs.WriteKlr = s.outputs.WriteE57 = 0;
    const ProcessResult r = p.Run(TankRecording().raw, s);
    ASSERT_TRUE(r.complete);

    devices::SimWorld world;
    world.LoadTestTank();
    struct Tally {
        int points = 0;
        int within2cm = 0;
        double worst = 0.0;
    };
    std::map<std::string, Tally> tally;
    for (const ProcessedPoint& pt : p.main.Points()) {
        // Noise alone stays below a strength of 60; real returns stand well above 100.
        if (!pt.valid || pt.strength < 100.0f)
            continue;
        // The point's mirror azimuth is the read-back's opposite: the scanner's positive
        // azimuth turns the beam towards -x.
        const devices::RayHit hit = world.Cast(-pt.mirrorAz, pt.mirrorEl);
        if (!hit.hit)
            continue;
        // rfind with position 0 matches only at the start of the name, so all surfaces whose names
        // begin with "target" share one tally. Other surfaces are tallied under their own names
        // but not checked below.
        const std::string kind = hit.surface.rfind("target", 0) == 0 ? "target" : hit.surface;
        Tally& t = tally[kind];
        ++t.points;
        // The distance in space between point and hit, so an error in range and an error in angle
        // both show. A miss of exactly 2 cm still counts as within.
        const double miss = std::hypot(pt.x - hit.point.x, pt.y - hit.point.y, pt.z - hit.point.z);
        t.worst = std::max(t.worst, miss);
        t.within2cm += miss <= 0.02 ? 1 : 0;
    }
    for (const char* kind : {"floor", "target"}) {
        // For a kind that was never hit, operator[] makes a tally of zeros. The minimum of 50
        // points then fails, where comparing 0 with 0 alone would pass.
        const Tally t = tally[kind];
        SCOPED_TRACE(testing::Message() << kind << ": " << t.points << " points, " << t.within2cm
                                        << " within 2 cm, worst " << t.worst << " m");
        EXPECT_GT(t.points, 50);
        EXPECT_EQ(t.within2cm, t.points);
    }
}

// Checks the KLR layout byte by byte: the saturated file must be the header and nothing else, and
// the unsaturated one the same header with its own count, followed by one block after another up
// to its last byte.
TEST_F(ProcessingPipelineTest, WithoutSaturatedPointsTheSaturatedKlrIsTheBareHeader)
{
    TempDir in;
    devices::SyntheticRecordingOptions options = TankOptions();
    options.lines = 8;
    options.receiverGain = 0.5;  // nothing reaches the converter's limit
    const fs::path raw = in.Path() / "dim.raw";
    ASSERT_TRUE(WriteRecording(raw, options));
    Pipeline p;
    ASSERT_TRUE(p.Start(2));
    const ProcessResult r = p.Run(raw, Params(in.Path(), out.Path()));
    ASSERT_TRUE(r.complete);

    const std::vector<uint8_t> s = ReadBytes(out.Path() / "dim_s.KLR");
    const std::vector<uint8_t> u = ReadBytes(out.Path() / "dim_u.KLR");
    // 542 bytes of lead and recording header, 8 of intensity factor, 8 of zero offset and 4 of
    // point count make 562.
    ASSERT_EQ(s.size(), 562u);
    PlaybackFile file;
    ASSERT_TRUE(file.Open(raw));
    const RawFileHeader header = RawHeaderOf(file);
    const uint8_t* rawBytes = reinterpret_cast<const uint8_t*>(&header);
    const uint8_t lead[] = {0x30, 0x00, 0x01, 0x00};
    EXPECT_EQ(std::memcmp(s.data(), lead, 4), 0);
    EXPECT_EQ(std::memcmp(s.data() + 4, rawBytes + 4, 538), 0) << "header bytes 4..541 are the recording's";
    // The starting values of zero and count differ from the expected ones, so the checks below
    // cannot pass on variables that were not filled.
    double scale = 0.0, zero = 1.0;
    uint32_t count = 1;
    std::memcpy(&scale, s.data() + 542, 8);
    std::memcpy(&zero, s.data() + 550, 8);
    std::memcpy(&count, s.data() + 558, 4);
    // Exact equality is meant: 255 / 780 has no finite binary form, so a factor that had passed
    // through a float would differ here.
    EXPECT_EQ(scale, 255.0 / 780.0);
    EXPECT_EQ(zero, 0.0);
    EXPECT_EQ(count, 0u);
    // The unsaturated file: the same header but its count, then the line blocks.
    uint32_t unsaturated = 0;
    std::memcpy(&unsaturated, u.data() + 558, 4);
    EXPECT_EQ(unsaturated, r.validPoints);
    // The first 558 bytes are everything before the count, so the two headers may differ in the
    // count alone.
    EXPECT_EQ(std::memcmp(u.data(), s.data(), 558), 0);
    // Walks the blocks: 12 bytes of block header, with the marker at 0 and the point count at 2,
    // then 6 bytes per point. A block of 10 points takes 12 + 60 = 72 bytes.
    std::size_t at = 562, lines = 0, points = 0;
    while (at + 12 <= u.size()) {
        uint16_t marker = 0;
        uint32_t n = 0;
        std::memcpy(&marker, u.data() + at, 2);
        std::memcpy(&n, u.data() + at + 2, 4);
        ASSERT_EQ(marker, 0x33CC);
        at += 12 + 6u * n;
        points += n;
        ++lines;
    }
    // A count too large would carry the position past the end, and trailing bytes would leave it
    // short; both show here.
    EXPECT_EQ(at, u.size());
    EXPECT_EQ(points, unsaturated);
    EXPECT_EQ(u.size(), 562 + 12 * lines + 6 * points);
}

// The gate holds the first recording's output back, so the controller stays busy however fast the
// engines are and the refusals do not depend on timing.
TEST_F(ProcessingPipelineTest, ASecondHandOverWhileBusyIsRefusedAndTheCallerSeesIt)
{
    GateOutput gate;
    gate.Close();
    // The gate is declared before the pipeline that holds its address, so it is destroyed after
    // it.
    Pipeline p(&gate);
    ASSERT_TRUE(p.Start(2));
    const ProcessingParams s = Params(TankRecording().folder, out.Path());
    ASSERT_EQ(p.controller->ProcessFile(TankRecording().raw, s, kFlagClearEngines | kFlagPass1), HandOverResult::Started);
    // While the first recording is being processed, and still while its outputs are written.
    EXPECT_EQ(p.controller->ProcessFile(TankRecording().raw, s, kFlagClearEngines | kFlagPass1), HandOverResult::Busy);
    ASSERT_TRUE(gate.WaitEntered(60000));
    EXPECT_TRUE(p.controller->IsBusy());
    // Refused for pass 2 as well: while handing over during writing is not switched on, the
    // outputs block every kind of pass tried here.
    EXPECT_EQ(p.controller->ProcessFile(TankRecording().raw, s, kFlagPass2), HandOverResult::Busy);
    EXPECT_TRUE(p.log.Contains("Unable to start, Processing Cores are busy!"));
    // Has to come before the wait, which would otherwise run into its time limit with the output
    // still held.
    gate.Open();
    ASSERT_TRUE(p.controller->WaitUntilIdle(60000));
    EXPECT_TRUE(p.controller->LastResult().complete);
}

// A folder job's next recording goes to the engines while the outputs of the last are written:
// the hand-over is taken while an output still holds the main array, the next recording's pass
// runs to its end meanwhile without touching that array, a further hand-over waits, and each
// recording's files and processing-log lines are those of one recording at a time.
TEST_F(ProcessingPipelineTest, TheNextRecordingIsTakenWhileTheLastOnesOutputsAreWritten)
{
    TempDir in;
    devices::SyntheticRecordingOptions options = TankOptions();
    // Fewer lines than the first recording's 24, so that the two results and their main arrays can
    // be told apart below.
    options.lines = 10;
    const fs::path second = in.Path() / "0315_1300.raw";
    ASSERT_TRUE(WriteRecording(second, options));
    const fs::path first = TankRecording().raw;
    const fs::path alone = out.Path() / "alone", overlapped = out.Path() / "overlapped";
    // Both the reference runs and the overlapped run use these flags, so only the overlap differs
    // between them.
    constexpr uint32_t kPass = kFlagClearEngines | kFlagPass1;
    {
        // The reference: both recordings one at a time through a pipeline that ends with this
        // scope, before the overlapped run begins.
        Pipeline p;
        ASSERT_TRUE(p.Start(2));
        ASSERT_TRUE(p.Run(first, Params(TankRecording().folder, alone), kPass).complete);
        ASSERT_TRUE(p.Run(second, Params(in.Path(), alone), kPass).complete);
    }
    // The reference runs have logged too; without this their lines would mix with those compared
    // at the end.
    fs::remove_all(ProcessingLog::LogFolder());

    GateOutput gate;
    gate.Close();
    Pipeline p(&gate);
    // Off, as in the test above, a hand-over during writing gets Busy. Set before the engines
    // start.
    p.controller->SetHandOverWhileWriting(true);
    ASSERT_TRUE(p.Start(2));
    // Whatever fails below, the writing ends before the pipeline's arrays go.
    struct OpenAtEnd {
        GateOutput& gate;
        ProcessingMCoreThread& controller;
        ~OpenAtEnd()
        {
            // Opens first and then waits, as the output cannot end behind a closed gate. The guard
            // is declared after the gate and the pipeline, so it is destroyed before both, also
            // when an ASSERT leaves the test early.
            gate.Open();
            controller.WaitUntilIdle(60000);
        }
    } openAtEnd{gate, *p.controller};
    ASSERT_EQ(p.controller->ProcessFile(first, Params(TankRecording().folder, overlapped), kPass),
              HandOverResult::Started);
    ASSERT_TRUE(gate.WaitEntered(60000));  // the first recording's outputs hold the main array
    // Busy and free at once: outputs are still being written, yet the engines can take a
    // recording.
    EXPECT_TRUE(p.controller->IsBusy());
    EXPECT_TRUE(p.controller->IsFree());
    ASSERT_EQ(p.controller->ProcessFile(second, Params(in.Path(), overlapped), kPass), HandOverResult::Started);
    // Hand-overs are numbered from 1, and ResultOf and WaitUntilFinished below take these numbers.
    EXPECT_EQ(p.controller->HandOvers(), 2u);
    // Waits for the engines only; waiting for the whole controller to be idle would not end while
    // the gate is closed.
    EXPECT_TRUE(WaitUntil([&] { return !p.controller->IsAnyEngineBusy(); }, std::chrono::seconds(60)))
        << "the second recording's pass ends while the first one's outputs are written";
    EXPECT_FALSE(p.controller->ResultOf(1).has_value()) << "the first recording is still being written";
    // The engines have ended their pass, but its points cannot be merged until the main array is
    // given up, so there is no place for a third recording.
    EXPECT_FALSE(p.controller->IsFree());
    EXPECT_EQ(p.controller->ProcessFile(first, Params(TankRecording().folder, overlapped), kPass),
              HandOverResult::Busy)
        << "one recording at a time waits for the main array";
    gate.Open();
    // Hand-over 2 needs the main array after hand-over 1, so waiting for the second covers the
    // first.
    ASSERT_TRUE(p.controller->WaitUntilFinished(2, 60000));

    const std::optional<ProcessResult> one = p.controller->ResultOf(1), two = p.controller->ResultOf(2);
    ASSERT_TRUE(one && two);
    EXPECT_TRUE(one->complete);
    EXPECT_TRUE(two->complete);
    EXPECT_GT(one->validPoints, two->validPoints);
    // One pair per recording. Equal halves for the first mean that the second pass left the main
    // array alone; the differing first halves show that the hash does change with the array's
    // content.
    const std::vector<std::pair<uint64_t, uint64_t>> hashes = gate.Hashes();
    ASSERT_EQ(hashes.size(), 2u);
    EXPECT_EQ(hashes[0].first, hashes[0].second) << "the main array did not change under the first recording's outputs";
    EXPECT_NE(hashes[0].first, hashes[1].first);
    for (const char* name : {"0315_1200", "0315_1300"})
        for (const char* ending : {"_u.KLR", "_s.KLR", "_u.las", "_s.las", ".e57"}) {
            // Compares each of the ten files with its counterpart from the reference run, which
            // catches points of one recording ending up in the other's files.
            const std::string file = std::string(name) + ending;
            SCOPED_TRACE(file);
            ASSERT_TRUE(fs::exists(overlapped / file));
            EXPECT_EQ(ReadBytes(overlapped / file), ReadBytes(alone / file));
        }
    // Each recording's start and end lines, one recording after the other.
    std::vector<std::string> lines;
    for (const fs::directory_entry& e : fs::directory_iterator(ProcessingLog::LogFolder())) {
        std::ifstream log(e.path());
        // Each line is cut at its last ", ", so the field after it is left out of the comparison
        // and the text and path remain.
        for (std::string line; std::getline(log, line);)
            lines.push_back(line.substr(0, line.rfind(", ")));
    }
    // The order matters: the second recording's start line must come after the first one's end
    // line, although its pass ran while the first was being written.
    const std::vector<std::string> expected{"Processing Started, " + first.string(), "           Ended,   " + first.string(),
                                            "Processing Started, " + second.string(),
                                            "           Ended,   " + second.string()};
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(p.continued, (std::vector<std::string>{" Processing Complete!", " Processing Complete!"}));
}

// Finished and complete are separate: the pass ran to its end, so finished is true, but points
// were left out in the merge, so the result is incomplete and no file may appear.
TEST_F(ProcessingPipelineTest, AMergeThatWouldOverflowIsReportedAndTheOutputsMarkedIncomplete)
{
    Pipeline p(nullptr, 500);  // far fewer records than the engines find
    ASSERT_TRUE(p.Start(4));
    const ProcessResult r = p.Run(TankRecording().raw, Params(TankRecording().folder, out.Path()));
    EXPECT_TRUE(r.finished);
    EXPECT_FALSE(r.complete);
    EXPECT_FALSE(r.merged);
    EXPECT_GT(r.leftOut, 0u);
    // An array built for 500 takes at most 499 points.
    EXPECT_LE(r.points, 499u);
    EXPECT_FALSE(r.refused);
    EXPECT_NE(r.reason.find("main array of 500 points"), std::string::npos) << r.reason;
    // The message names the recording and the capacity; nothing goes out under a final name.
    EXPECT_TRUE(p.log.Contains("in the main array of 500 points: " + TankRecording().raw.string() +
                               " is incomplete, no outputs written"));
    EXPECT_TRUE(Contains(p.continued, " Processing Incomplete!"));
    EXPECT_FALSE(Contains(p.continued, " Processing Complete!"));
    EXPECT_FALSE(r.outputsWritten);
    EXPECT_TRUE(fs::is_empty(out.Path()));
}

// A main array of no room at all (its allocation refused, or built empty) takes no point: every
// engine's points are left out and reported, none is copied past the array.
TEST_F(ProcessingPipelineTest, AMainArrayWithoutRoomTakesNothing)
{
    Pipeline p;
    ASSERT_TRUE(p.Start(2));
    // Comes after Start, so the engines have their usual room and find points as usual; only the
    // merge has nowhere to put them.
    ASSERT_TRUE(p.main.Build(0));
    const ProcessResult r = p.Run(TankRecording().raw, Params(TankRecording().folder, out.Path()));
    EXPECT_TRUE(r.finished);
    EXPECT_FALSE(r.merged);
    EXPECT_EQ(r.points, 0u);
    EXPECT_GT(r.leftOut, 0u);
    EXPECT_TRUE(p.log.Contains("in the main array of 0 points: " + TankRecording().raw.string()));
    EXPECT_TRUE(fs::is_empty(out.Path()));
}

// The controller takes only what its engines were sized for: each engine's own range of lines
// fits its array, so a main array of MainRoom never overflows; a longer recording is refused.
TEST_F(ProcessingPipelineTest, ARecordingLargerThanTheEnginesWereSizedForIsRefusedAtHandOver)
{
    Pipeline p;
    // Two engines sized for 10 lines of 90 waveforms get room for 6 x 90 = 540 points each, while
    // half of a 24-line recording can be a block of 13 lines, or 1,170 points.
    ASSERT_TRUE(p.Start(2, 10, 90));  // TankRecording has 24 lines
    const ProcessingParams s = Params(TankRecording().folder, out.Path());
    EXPECT_EQ(p.controller->ProcessFile(TankRecording().raw, s, kFlagClearEngines | kFlagPass1),
              HandOverResult::Refused);
    // A refusal leaves no work behind, so there is nothing to wait for, and LastResult already
    // carries the reason.
    EXPECT_FALSE(p.controller->IsBusy());
    const ProcessResult r = p.controller->LastResult();
    EXPECT_TRUE(r.refused);
    EXPECT_NE(r.reason.find("24 lines of 90 waveforms"), std::string::npos) << r.reason;
    EXPECT_TRUE(p.log.Contains("is refused: 24 lines of 90 waveforms"));
    EXPECT_TRUE(fs::is_empty(out.Path()));
}

// The same engines and arrays serve twelve runs. Points kept from an earlier run would make the
// count grow, and points lost in clearing would make it shrink.
TEST_F(ProcessingPipelineTest, ManyRecordingsInARowEachGetTheirPoints)
{
    TempDir in;
    devices::SyntheticRecordingOptions options = TankOptions();
    // Six lines on four engines give blocks of 3: 0 to 2 and 3 to 5, and two engines with empty
    // ranges. The merge has to cope with engines that have nothing to do.
    options.lines = 6;
    const fs::path raw = in.Path() / "short.raw";
    ASSERT_TRUE(WriteRecording(raw, options));
    Pipeline p;
    ASSERT_TRUE(p.Start(4));
    ProcessingParams s = Params(in.Path(), out.Path());
    s.outputs.WriteLas = s.outputs.WriteKlr = s.outputs.WriteE57 = 0;
    uint32_t expected = 0;
    for (int i = 0; i < 12; ++i) {
        SCOPED_TRACE(i);
        const ProcessResult r = p.Run(raw, s);
        ASSERT_TRUE(r.complete);
        if (i == 0)
            expected = r.points;
        // Without this, twelve runs that each gave no points would also agree with one another.
        EXPECT_GT(r.points, 0u);
        EXPECT_EQ(r.points, expected);
    }
}

TEST_F(ProcessingPipelineTest, PassTwoWritesTheSamePointsAgainUnderTheNewName)
{
    Pipeline p;
    ASSERT_TRUE(p.Start(2));
    ProcessingParams s = Params(TankRecording().folder, out.Path());
    s.outputs.WriteLas = s.outputs.WriteE57 = 0;
    // Pass 2 below is handed over without kFlagClearEngines and relies on this run having gone
    // before it.
    ASSERT_TRUE(p.Run(TankRecording().raw, s).complete);
    // The suffix goes between the recording's name and the "_u" or "_s" ending, so the first run's
    // files stay in place for the comparison.
    std::strcpy(s.outputs.FileSuffix, "again");
    const ProcessResult again = p.Run(TankRecording().raw, s, kFlagPass2);
    ASSERT_TRUE(again.complete);
    const auto first = ReadBytes(out.Path() / "0315_1200_u.KLR");
    // Guards the comparison against two empty reads, which would be equal.
    ASSERT_FALSE(first.empty());
    EXPECT_TRUE(ReadBytes(out.Path() / "0315_1200_again_u.KLR") == first);
    EXPECT_TRUE(ReadBytes(out.Path() / "0315_1200_again_s.KLR") == ReadBytes(out.Path() / "0315_1200_s.KLR"));
}

// Hand-over and points are judged apart, because a mode can be accepted at the hand-over and still
// give no points in the pass.
struct ScanModeCase {
    uint8_t scanMode;
    HandOverResult handOver;
    bool points;
};

TEST_F(ProcessingPipelineTest, ScanModesTheEnginesDoNotProcessGiveNoPoints)
{
    const ScanModeCase cases[] = {
        {SCAN_MODE_STABLE_RASTER, HandOverResult::Started, true},
        {SCAN_MODE_MOVING_RASTER, HandOverResult::Started, true},
        {SCAN_MODE_MOVING_1D, HandOverResult::Started, false},  // the raw-peak pass alone takes it
        {SCAN_MODE_SINGLE_LINE, HandOverResult::Unsupported, false},
    };
    Pipeline p;
    ASSERT_TRUE(p.Start(2));
    for (const ScanModeCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "scan mode " << int(c.scanMode));
        TempDir in;
        devices::SyntheticRecordingOptions options = TankOptions();
        options.lines = 4;
        const bool generated = c.scanMode != SCAN_MODE_SINGLE_LINE;
        // A mode the generator cannot make is recorded as a stable raster first and gets its mode
        // byte changed afterwards.
        options.scanMode = generated ? c.scanMode : static_cast<uint8_t>(SCAN_MODE_STABLE_RASTER);
        const fs::path raw = in.Path() / "mode.raw";
        ASSERT_TRUE(WriteRecording(raw, options));
        if (!generated) {
            // The generator makes no single-line recordings: the header names the mode.
            std::FILE* f = std::fopen(raw.c_str(), "r+b");
            ASSERT_NE(f, nullptr);
            // The two offsets add up to the mode's place in the file, as the scanner settings lie
            // inside the header that begins it. Mode "r+b" overwrites this one byte and keeps the
            // rest.
            std::fseek(f, offsetof(RawFileHeader, Scanner) + offsetof(ScannerCFG, ScanMode), SEEK_SET);
            std::fputc(c.scanMode, f);
            std::fclose(f);
        }
        ProcessingParams s = Params(in.Path(), out.Path());
        s.outputs.WriteLas = s.outputs.WriteKlr = s.outputs.WriteE57 = 0;
        const HandOverResult handed = p.controller->ProcessFile(raw, s, kFlagClearEngines | kFlagPass1);
        ASSERT_EQ(handed, c.handOver);
        // A recording that was not started has no pass to wait for; only the message and the idle
        // controller are left to check.
        if (handed != HandOverResult::Started) {
            EXPECT_TRUE(p.log.Contains("WARNING! skipping unsupported file"));
            EXPECT_FALSE(p.controller->IsBusy());
            continue;
        }
        ASSERT_TRUE(p.controller->WaitUntilIdle(60000));
        EXPECT_EQ(p.controller->LastResult().points > 0, c.points);
    }
}

// The bytes are those of a good recording and only the name's extension differs, so the missing
// outputs come from the name. The pass itself still finishes, but without outputs the result does
// not count as complete.
TEST_F(ProcessingPipelineTest, AFileThatIsNoRecordingIsProcessedButGetsNoOutputs)
{
    TempDir in;
    const fs::path other = in.Path() / "0315_1200.dat";
    fs::copy_file(TankRecording().raw, other);
    Pipeline p;
    ASSERT_TRUE(p.Start(2));
    const ProcessResult r = p.Run(other, Params(in.Path(), out.Path()));
    EXPECT_TRUE(r.finished);
    EXPECT_FALSE(r.outputsWritten);
    EXPECT_FALSE(r.complete);
    EXPECT_TRUE(fs::is_empty(out.Path()));
}

TEST_F(ProcessingPipelineTest, EnginesWithoutAMatchedFilterPulseDoNotStart)
{
    RecordingSink log;
    PtArray main;
    // Built before the controller is given the array, and declared before it, so the array
    // outlives the controller.
    ASSERT_TRUE(main.Build(1000));
    ProcessingMCoreThread controller(&log, {}, out.Path() / "missing_mf_pulse.bin");
    EXPECT_FALSE(controller.StartEngines(main, 2, 10, 10));
    EXPECT_TRUE(log.Contains("ERROR: Initializing Processing Engines!"));
    // NotStarted is a separate answer from Busy and Refused, so a caller can tell that no engine
    // is there to take any recording.
    EXPECT_EQ(controller.ProcessFile(TankRecording().raw, ProcessingParams{}, kFlagClearEngines | kFlagPass1),
              HandOverResult::NotStarted);
}

TEST_F(ProcessingPipelineTest, TheE57FileHoldsBothScansAndNoPartIsLeft)
{
    Pipeline p;
    ASSERT_TRUE(p.Start(2));
    const ProcessResult r = p.Run(TankRecording().raw, Params(TankRecording().folder, out.Path()));
    ASSERT_TRUE(r.complete);
    const fs::path e57 = out.Path() / "0315_1200.e57";
    ASSERT_TRUE(fs::exists(e57));
    for (const char* gone : {"0315_1200_u.e57", "0315_1200_s.e57"})
        EXPECT_FALSE(fs::exists(out.Path() / gone)) << gone;
    // Neither the two single-scan files nor the writer's temporary file may remain beside the
    // finished one.
    EXPECT_FALSE(fs::exists(TemporaryPathOf(e57)));

    // Read back through the manager's reader: saturated scan first, then the unsaturated one.
    uint32_t saturated = 0, unsaturated = 0;
    // The main array gives the expected size of each scan. Points that a filter marked invalid
    // belong to neither.
    for (const ProcessedPoint& pt : p.main.Points())
        if (pt.valid)
            ++(pt.saturated ? saturated : unsaturated);
    E57FileManager reader("7.1");
    ASSERT_TRUE(reader.BuildMultiScanFile({e57.string(), std::string()}, (out.Path() / "copy.e57").string()));

    // The independent reader: two scans, the saturated one first.
    if (!nodetools::NodeAvailable())
        GTEST_SKIP() << "node is not installed: independent reader skipped";
    // The checks above have run by now, so a missing tool skips only the second reader, and a
    // failure already recorded still counts.
    const fs::path module = nodetools::FindNodeModule("web-e57", "e57_bg.wasm");
    if (module.empty())
        GTEST_SKIP() << "web-e57 is not installed under <build>/npm (scripts/install-deps): independent reader skipped";
    const fs::path script = testpaths::SourceDir() / "tests/e57export/inspect_with_web_e57.mjs";
    // The error output is joined to the result, so a script that fails shows its own message in
    // the assertion below.
    const std::string json = nodetools::RunCommand("node " + nodetools::Quote(script.string()) + " " +
                                                   nodetools::Quote(module.string()) + " " +
                                                   nodetools::Quote(e57.string()) + " 2>&1");
    EXPECT_EQ(json.find("\"error\""), std::string::npos) << json;
    // Searches the text for both counts in order: 120 saturated and 3,000 unsaturated points would
    // have to appear as "scans":[120,3000].
    EXPECT_NE(json.find("\"scans\":[" + std::to_string(saturated) + "," + std::to_string(unsaturated) + "]"),
              std::string::npos)
        << json.substr(0, 300) << " expected " << saturated << " + " << unsaturated;
    const std::size_t s = json.find("s_0315_1200"), u = json.find("u_0315_1200");
    EXPECT_NE(s, std::string::npos);
    EXPECT_NE(u, std::string::npos);
    EXPECT_LT(s, u);
}

}  // namespace

namespace {

// One pass for the tests that run over kOnePointPasses; the flags go to the controller unchanged.
struct PassCase {
    const char* name;
    uint32_t flags;
    bool strengthZero;  // the raw-peak pass has no matched filter
};

// The passes that give at most one point per waveform.
const PassCase kOnePointPasses[] = {
    {"single return", kFlagClearEngines | kFlagSingleReturn, false},
    {"raw peak", kFlagClearEngines | kFlagRawPeak, true},
};

// The tests' parameters with every output off: the points stay in the main array.
ProcessingParams NoOutputs()
{
    // The output folder can stay unset, since none of the three writers runs.
    ProcessingParams s = Params(TankRecording().folder, {});
    s.outputs.WriteLas = s.outputs.WriteKlr = s.outputs.WriteE57 = 0;
    return s;
}

TEST_F(ProcessingPipelineTest, SingleReturnAndRawPeakPassesGiveAtMostOnePointPerWaveform)
{
    Pipeline p;
    ASSERT_TRUE(p.Start(2));
    ProcessingParams s = NoOutputs();
    // 24 lines of 90 waveforms make 2,160, so the test expects more than 1,080 valid points and at
    // most 2,160 points in all.
    const uint32_t waveforms = uint32_t(TankRecording().options.points) * TankRecording().options.lines;
    for (const PassCase& c : kOnePointPasses) {
        SCOPED_TRACE(c.name);
        const ProcessResult r = p.Run(TankRecording().raw, s, c.flags);
        ASSERT_TRUE(r.complete);
        EXPECT_GT(r.validPoints, waveforms / 2);
        EXPECT_LE(r.points, waveforms);
        std::map<std::pair<int, int>, int> perWaveform;
        for (const ProcessedPoint& pt : p.main.Points()) {
            EXPECT_EQ(pt.strength == 0.0f, c.strengthZero);
            // Line number and azimuth in hundredths of a degree stand for the waveform: two points
            // from one waveform would share this key and raise its count to 2.
            ++perWaveform[{pt.lineNum, static_cast<int>(pt.mirrorAz * 100)}];
        }
        for (const auto& [key, n] : perWaveform)
            EXPECT_EQ(n, 1);
    }
}

// A processing window that cuts through the scene: the returns beyond its ends give no point, so
// a viewer never shows them as points at range 0 (black pixels, or points at the scanner).
TEST_F(ProcessingPipelineTest, ReturnsOutsideTheProcessingWindowGiveNoPoint)
{
    Pipeline p;
    ASSERT_TRUE(p.Start(2));
    ProcessingParams s = NoOutputs();
    for (const PassCase& c : kOnePointPasses) {
        SCOPED_TRACE(c.name);
        // Set again for each pass, because the loop over the windows below leaves its last one in
        // s. Engine and filter get the same limits.
        s.engine.minRange = s.filter.minRange = 0.5f;
        s.engine.maxRange = s.filter.maxRange = 15.0f;
        // A first run with a wide window finds out where this pass sees the scene; the narrower
        // windows are derived from its ranges.
        ASSERT_TRUE(p.Run(TankRecording().raw, s, c.flags).complete);
        std::vector<float> ranges;
        for (const ProcessedPoint& pt : p.main.Points())
            ranges.push_back(pt.range);
        ASSERT_GT(ranges.size(), 100u);
        std::sort(ranges.begin(), ranges.end());
        // Windows that start or end inside the scene's spread of ranges.
        const float low = ranges[ranges.size() / 4], middle = ranges[ranges.size() / 2],
                    high = ranges[ranges.size() * 3 / 4];
        // The limits are quartiles of the sorted ranges: with 400 of them, the entries at 100, 200
        // and 300. The three windows cut off the near half, the far half, and a quarter at each
        // end.
        const std::pair<float, float> windows[] = {{middle, 15.0f}, {0.5f, middle}, {low, high}};
        for (const auto& [minRange, maxRange] : windows) {
            SCOPED_TRACE(testing::Message() << "window " << minRange << " to " << maxRange);
            s.engine.minRange = s.filter.minRange = minRange;
            s.engine.maxRange = s.filter.maxRange = maxRange;
            const ProcessResult r = p.Run(TankRecording().raw, s, c.flags);
            ASSERT_TRUE(r.complete);
            EXPECT_GT(p.main.Count(), 0u);
            // Fewer points than in the wide window show that the narrow one really cut something
            // off.
            EXPECT_LT(p.main.Count(), ranges.size());
            // Looks at every point in the array, valid or not: the range gate only clears flags,
            // so a point the engine made outside the window would still be found here. An
            // intensity of 0 counts as well, as the mark of a point that was emptied instead of
            // left out.
            std::size_t outside = 0;
            for (const ProcessedPoint& pt : p.main.Points())
                outside += pt.range < minRange || pt.range > maxRange || pt.intensity == 0.0f;
            EXPECT_EQ(outside, 0u) << "of " << p.main.Count() << " points";
        }
    }
}

// Each LAS record of a processed recording carries its point's own fields: the return's height
// as the intensity (not its correlation strength), the azimuth code in bytes 16-17 and the
// elevation code in 18-19, and the saturated points alone in the _s file at full intensity.
TEST_F(ProcessingPipelineTest, EachLasRecordCarriesItsPointsIntensityAnglesAndSaturation)
{
    Pipeline p;
    ASSERT_TRUE(p.Start(2));
    ProcessingParams s = Params(TankRecording().folder, out.Path());
    s.outputs.WriteKlr = s.outputs.WriteE57 = 0;
    ASSERT_TRUE(p.Run(TankRecording().raw, s).complete);
    // Indexed by saturation: 0 is the unsaturated file, 1 the saturated one.
    const std::vector<uint8_t> files[2] = {ReadBytes(out.Path() / "0315_1200_u.las"),
                                           ReadBytes(out.Path() / "0315_1200_s.las")};
    // The records begin at byte 297 and take 20 bytes each. Each file has its own position,
    // because its records follow the order of the main array with the other kind left out.
    std::size_t next[2] = {297, 297};
    // Truncates towards zero, so 10.5 degrees gives 15592 and -10.5 gives -15592. The result fits
    // 16 bits only up to about 22 degrees.
    auto angleCode = [](float degrees) { return static_cast<int16_t>(std::trunc(degrees * 1485.0)); };
    std::size_t distinct = 0;
    for (const ProcessedPoint& pt : p.main.Points()) {
        // Invalid points have no record, so neither position may move for them.
        if (!pt.valid)
            continue;
        const std::vector<uint8_t>& file = files[pt.saturated ? 1 : 0];
        std::size_t& at = next[pt.saturated ? 1 : 0];
        ASSERT_LE(at + 20, file.size());
        int32_t xyz[3];
        uint16_t intensity = 0;
        int16_t az = 0, el = 0;
        std::memcpy(xyz, &file[at], sizeof xyz);
        std::memcpy(&intensity, &file[at + 12], 2);
        std::memcpy(&az, &file[at + 16], 2);
        std::memcpy(&el, &file[at + 18], 2);
        at += 20;
        const uint16_t expected = pt.saturated ? 65535 : ScaleLasIntensity(pt.intensity, kProcessingPointScale);
        ASSERT_EQ(intensity, expected) << "point " << pt.index << " of line " << pt.lineNum;
        ASSERT_EQ(az, angleCode(pt.scanAz)) << "point " << pt.index << " of line " << pt.lineNum;
        ASSERT_EQ(el, angleCode(pt.scanEl)) << "point " << pt.index << " of line " << pt.lineNum;
        // Coordinates are whole steps of 1e-5 m; the tolerance of two steps leaves room for
        // rounding on the way to the integer.
        ASSERT_NEAR(xyz[0] * 1e-5, pt.x, 2e-5);
        ASSERT_NEAR(xyz[1] * 1e-5, pt.y, 2e-5);
        ASSERT_NEAR(xyz[2] * 1e-5, pt.z, 2e-5);
        // Counts the points on which a mix-up would show: where strength and intensity scale to
        // the same value, or both angles have the same code, swapped fields would pass unnoticed.
        distinct += ScaleLasIntensity(pt.strength, kProcessingPointScale) != expected && az != el;
    }
    // Each position has to stop exactly at its file's end, so there is no record without a valid
    // point.
    EXPECT_EQ(next[0], files[0].size());
    EXPECT_EQ(next[1], files[1].size());
    EXPECT_GT(distinct, p.main.Count() / 2) << "the strength and the two angles must tell apart";
}

TEST_F(ProcessingPipelineTest, ALasFileLoadsBackIntoTheMainArray)
{
    Pipeline p;
    ASSERT_TRUE(p.Start(2));
    ProcessingParams s = Params(TankRecording().folder, out.Path());
    s.outputs.WriteKlr = s.outputs.WriteE57 = 0;
    const ProcessResult processed = p.Run(TankRecording().raw, s);
    ASSERT_TRUE(processed.complete);
    const fs::path las = out.Path() / "0315_1200_u.las";
    // The number of records comes from the file's size alone, 20 bytes each after the first 297,
    // independent of the loader under test.
    const uint64_t records = (fs::file_size(las) - 297) / 20;
    ASSERT_GT(records, 1000u);
    // Off before the load, because the file being loaded lies in the output folder itself.
    s.outputs.WriteLas = 0;
    const ProcessResult loaded = p.Run(las, s, kFlagLoad);
    EXPECT_TRUE(loaded.complete);
    EXPECT_EQ(loaded.points, records);
    // More than one line means that the loader keeps the points divided into lines and does not
    // put them all into one.
    EXPECT_GT(p.main.LineCount(), 1u);
}

}  // namespace

namespace {

struct LimitCase {
    const char* name;
    uint16_t points;
    uint16_t samples;
    bool refused;
};

// Two separate limits: 1,501 waveforms are too many although they hold only 300,200 samples, while
// 1,500 waveforms pass with 2,685,000 samples in the line and fail with 2,700,000.
TEST_F(ProcessingPipelineTest, LinesBeyondTheEnginesBuffersAreRefusedWithAMessage)
{
    const LimitCase cases[] = {
        {"1,500 waveforms of 1,790 samples", 1500, 1790, false},
        {"1,501 waveforms", 1501, 200, true},
        {"1,500 waveforms of 1,800 samples", 1500, 1800, true},  // 2,700,000 samples in a line
    };
    Pipeline p;
    // Sized for 1,501 waveforms per line, so that the widest case is not turned away for the
    // engines' room and reaches the limit under test.
    ASSERT_TRUE(p.Start(1, 2, 1501));
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(c.name);
        // One pipeline serves all cases, so messages from an earlier one must not be found again.
        p.log.Clear();
        p.continued.clear();
        TempDir in;
        devices::SyntheticRecordingOptions options = TankOptions();
        options.lines = 1;
        options.points = c.points;
        options.samples = c.samples;
        const fs::path raw = in.Path() / "wide.raw";
        ASSERT_TRUE(WriteRecording(raw, options));
        ProcessingParams s = Params(in.Path(), out.Path());
        s.outputs.WriteLas = s.outputs.WriteKlr = s.outputs.WriteE57 = 0;
        const ProcessResult r = p.Run(raw, s);
        EXPECT_TRUE(r.finished);
        EXPECT_EQ(p.log.Contains("ERROR: Max samples too large for Processing!"), c.refused);
        // Comparing with the expected flag checks both directions: an accepted line has to give
        // points and a refused one none.
        EXPECT_EQ(r.points == 0, c.refused);
        EXPECT_EQ(r.refused, c.refused);
        EXPECT_EQ(r.complete, !c.refused);
        EXPECT_EQ(Contains(p.continued, " Processing Refused!"), c.refused);
        if (c.refused) {
            EXPECT_NE(r.reason.find("Max samples too large for Processing!"), std::string::npos) << r.reason;
        }
    }
}

}  // namespace

namespace {

// A stop must leave the result unfinished and the folder empty, and the engines must still be able
// to take another recording.
TEST_F(ProcessingPipelineTest, AStoppedPassWritesNoOutputs)
{
    TempDir in;
    devices::SyntheticRecordingOptions options = TankOptions();
    // Many lines on a single engine, so the stop right after the hand-over comes while the pass
    // still has work left.
    options.lines = 300;
    const fs::path raw = in.Path() / "long.raw";
    ASSERT_TRUE(WriteRecording(raw, options));
    Pipeline p;
    ASSERT_TRUE(p.Start(1, 300, 90));
    ASSERT_EQ(p.controller->ProcessFile(raw, Params(in.Path(), out.Path()), kFlagClearEngines | kFlagPass1),
              HandOverResult::Started);
    p.controller->Stop();
    ASSERT_TRUE(p.controller->WaitUntilIdle(60000));
    EXPECT_FALSE(p.controller->LastResult().finished);
    EXPECT_FALSE(p.controller->LastResult().complete);
    EXPECT_FALSE(p.controller->IsAnyEngineBusy());
    EXPECT_TRUE(fs::is_empty(out.Path()));
    // The engines take the next recording.
    ProcessingParams s = Params(TankRecording().folder, out.Path());
    // Only the pass matters for this second recording. Its 24 lines of 90 waveforms fit the room
    // planned for 300 lines.
    s.outputs.WriteLas = s.outputs.WriteKlr = s.outputs.WriteE57 = 0;
    EXPECT_TRUE(p.Run(TankRecording().raw, s).complete);
}

}  // namespace

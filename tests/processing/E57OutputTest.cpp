// The E57 output of a processed recording against recording stand-ins for the E57 manager:
// which part files are written with which scans, when the parts are combined, that the parts
// bear hidden names of their own and go whatever becomes of the combining, that a failed part
// never leads to combining, and that a file bearing a part's ordinary name (another recording's
// output) is never touched; and, with a manager that can, the recording's file written at once
// instead.
#include "utils/AtomicFileWriter.h"
#include "processing/E57Output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

// One call the code under test made on the manager, kept in call order so that a test can check
// what was written, under which name and in what sequence. Fields a call has no value for keep
// their defaults.
struct Call {
    // FakeRecordingFiles further down adds a fourth word, "recording".
    std::string op;  // "scan", "empty", "combine"
    std::string path;
    std::string scanName;
    // The tests expect 1 for the unsaturated scan and 0 for the saturated one; -1 marks a call
    // that takes no kind.
    int32_t kind = -1;
    std::vector<std::string> parts;
};

// Stands in for the manager without making real E57 data: each method notes its call, then leaves
// a short text file where a real one would lie, so the tests can check both the calls and what
// remains in the folder.
class FakeScanFiles : public E57ScanFiles {
public:
    bool WriteScanFile(const PtArray&, const std::string& scanName, const std::string& path, const double*,
                       const float*, const float*, const ProcessingSettings*, int32_t kind) override
    {
        // Noted before the outcome is known, so a scan that fails still counts among the calls.
        calls.push_back({"scan", path, scanName, kind, {}});
        // An empty string is found in every path, so the second condition is needed for an empty
        // `failing` to mean that no scan fails.
        const bool ok = path.find(failing) == std::string::npos || failing.empty();
        // A failing scan leaves no file at all, so whatever a test finds afterwards came from
        // another write.
        if (ok)
            std::ofstream(path) << "scan";
        return ok;
    }
    // Placeholders succeed whatever `failing` holds; only WriteScanFile looks at it.
    bool WriteEmptyScanFile(const std::string& path, const std::string& scanName, const ProcessingSettings*,
                            const double*) override
    {
        calls.push_back({"empty", path, scanName, -1, {}});
        std::ofstream(path) << "empty";
        return true;
    }
    bool CombineScanFiles(const std::vector<std::string>& parts, const std::string& outputPath) override
    {
        calls.push_back({"combine", outputPath, "", -1, parts});
        std::ofstream(outputPath) << "combined";
        // The fake removes the parts here, as part of combining. When combining is never reached,
        // the parts can only go if E57Output removes them itself. Empty entries in the list are
        // skipped.
        for (const std::string& p : parts)
            if (!p.empty())
                fs::remove(p);
        return true;
    }

    std::vector<Call> calls;
    // Compared with the whole path, hidden part names included: "_u.e57" hits only the unsaturated
    // part, ".part" hits both.
    std::string failing;  // a path fragment whose scan write fails
};

struct Points {
    // valid, saturated
    std::vector<std::pair<int, int>> records;
};

// A source and a target folder with one recording in the subfolder "a". The output is expected
// under the same subfolder of the target, which is what Out() and Files() look at.
class E57OutputTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Only the source side is made here. The target's "a" is left to the output code, and
        // tests that put files there beforehand create it first.
        fs::create_directories(source.Path() / "a");
        // The two names differ on purpose: files and scans are named after outputName, with
        // "_test", while the aggregation folder is expected to be called "0315_1200", as the
        // recording is.
        context.outputName = source.Path() / "a" / "0315_1200_test.raw";
        context.recordingPath = source.Path() / "a" / "0315_1200.raw";
        std::strcpy(context.settings.SourceFolder, source.Path().c_str());
        std::strcpy(context.settings.TargetFolder, target.Path().c_str());
        context.settings.WriteE57 = 1;
    }
    // Replaces the points with one record per pair, valid flag first, then saturated. The case
    // loops call it again and again on the same array.
    void Fill(const std::vector<std::pair<int, int>>& records)
    {
        // The one extra record keeps the requested size above zero for the case without records. A
        // failed assertion here leaves only Fill, not the test that called it.
        ASSERT_TRUE(points.Build(static_cast<uint32_t>(records.size()) + 1));
        points.Clear();  // Build keeps the write position
        for (const auto& [valid, saturated] : records) {
            ProcessedPoint p;
            p.valid = static_cast<uint8_t>(valid);
            p.saturated = static_cast<uint8_t>(saturated);
            points.Append(p);
        }
    }
    // With an empty name the path ends in a separator, so Out("").parent_path() is the folder "a"
    // itself.
    fs::path Out(const char* name) const { return target.Path() / "a" / name; }
    // The names of the files in the output folder.
    std::vector<std::string> Files() const
    {
        // Hidden names are listed too, so a forgotten part would show up. The iterator throws if
        // the folder is missing, so calling this also requires that the folder was made, even
        // after a failed write.
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(target.Path() / "a"))
            names.push_back(entry.path().filename().string());
        // A directory is read in no particular order; sorting makes the list comparable with a
        // fixed one.
        std::sort(names.begin(), names.end());
        return names;
    }

    TempDir source, target;
    OutputContext context;
    PtArray points;
    FakeScanFiles files;
    RecordingSink log;
};

TEST(E57OutputNames, ScanNamesComeFromThePartFiles)
{
    // Folder and extension are dropped and the trailing letter moves to the front:
    // "0315_1200_test_u" becomes "u_0315_1200_test".
    EXPECT_EQ(E57Output::ScanNameOf("/x/0315_1200_test_u.e57"), "u_0315_1200_test");
    EXPECT_EQ(E57Output::ScanNameOf("0315_1200_test_s.e57"), "s_0315_1200_test");
    EXPECT_EQ(E57Output::ScanNameOf("a_u.e57"), "u_a");
}

TEST_F(E57OutputTest, BothScansGoIntoOneFileSaturatedFirstAndThePartsGo)
{
    // Valid points of both kinds, so both scans are due; the third record is saturated but
    // invalid.
    Fill({{1, 0}, {1, 1}, {0, 1}, {1, 0}});
    E57Output out(files, &log);
    ASSERT_TRUE(out.WriteE57Output(context, points));
    ASSERT_EQ(files.calls.size(), 3u);
    EXPECT_EQ(files.calls[0].op, "scan");
    EXPECT_EQ(files.calls[0].kind, 1);
    EXPECT_EQ(files.calls[0].scanName, "u_0315_1200_test");
    // The parts lie beside the file under hidden names no recording or output can bear.
    const auto isPart = [&](const std::string& path, const std::string& nominal) {
        const std::string name = fs::path(path).filename().string();
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. An accepted name looks like ".0315_1200_test_u.e57.", then anything, then ".part".
        return fs::path(path).parent_path() == Out("").parent_path() && name.rfind("." + nominal + ".", 0) == 0 &&
               name.ends_with(".part");
    };
    EXPECT_TRUE(isPart(files.calls[0].path, "0315_1200_test_u.e57")) << files.calls[0].path;
    EXPECT_EQ(files.calls[1].kind, 0);
    EXPECT_EQ(files.calls[1].scanName, "s_0315_1200_test");
    EXPECT_TRUE(isPart(files.calls[1].path, "0315_1200_test_s.e57")) << files.calls[1].path;
    EXPECT_EQ(files.calls[2].op, "combine");
    // Stops the test before the two entries are indexed; the list may be longer than two.
    ASSERT_GE(files.calls[2].parts.size(), 2u);
    // The order is the reverse of the writing: the saturated scan was written second but is
    // combined first.
    EXPECT_EQ(files.calls[2].parts[0], files.calls[1].path);
    EXPECT_EQ(files.calls[2].parts[1], files.calls[0].path);
    EXPECT_EQ(files.calls[2].path, Out("0315_1200_test.e57").string());
    EXPECT_EQ(Files(), std::vector<std::string>{"0315_1200_test.e57"});
    EXPECT_FALSE(fs::exists(TemporaryPathOf(Out("0315_1200_test.e57"))));
}

// The E57 files of recordings named like the parts of another ("scan_u", "scan_s" beside
// "scan") are neither removed nor written over, whichever way the file is made.
TEST_F(E57OutputTest, FilesNamedLikeThePartsAreLeftAlone)
{
    Fill({{1, 0}, {1, 1}});
    fs::create_directories(Out("").parent_path());
    for (const bool failing : {false, true}) {
        SCOPED_TRACE(failing ? "the combining's scan fails" : "combined");
        std::ofstream(Out("0315_1200_test_u.e57")) << "another recording's";
        std::ofstream(Out("0315_1200_test_s.e57")) << "another recording's";
        // The other recordings' files have no ".part" in their names, so this makes the job's own
        // scans fail and nothing else.
        files.failing = failing ? ".part" : "";
        E57Output out(files, &log);
        EXPECT_EQ(out.WriteE57Output(context, points), !failing);
        for (const char* other : {"0315_1200_test_u.e57", "0315_1200_test_s.e57"}) {
            std::ifstream in(Out(other));
            std::string text;
            std::getline(in, text);
            EXPECT_EQ(text, "another recording's") << other;
        }
        // In sorted order the plain name comes first, because '.' sorts before '_'.
        const std::vector<std::string> expected =
            failing ? std::vector<std::string>{"0315_1200_test_s.e57", "0315_1200_test_u.e57"}
                    : std::vector<std::string>{"0315_1200_test.e57", "0315_1200_test_s.e57", "0315_1200_test_u.e57"};
        EXPECT_EQ(Files(), expected) << "no part of this job is left";
        // Otherwise the combined file of the first round would still be there in the failing
        // round, which expects none. Removing a file that does not exist is no error.
        fs::remove(Out("0315_1200_test.e57"));
    }
}

TEST_F(E57OutputTest, AFailedUnsaturatedScanStopsBeforeCombining)
{
    Fill({{1, 0}, {1, 1}});
    // The hidden name still contains the ordinary one, so this fragment matches the unsaturated
    // part.
    files.failing = "_u.e57";
    E57Output out(files, &log);
    EXPECT_FALSE(out.WriteE57Output(context, points));
    ASSERT_EQ(files.calls.size(), 1u);  // no saturated scan, no combining
    EXPECT_TRUE(log.Contains("not combined"));
    EXPECT_TRUE(Files().empty());
}

TEST_F(E57OutputTest, AFailedSaturatedScanIsNotCombinedAndItsPartsGo)
{
    Fill({{1, 0}, {1, 1}});
    // The unsaturated part is already on disk when the saturated one fails. As the fake's
    // combining never runs, its removal has to come from E57Output.
    files.failing = "_s.e57";
    E57Output out(files, &log);
    EXPECT_FALSE(out.WriteE57Output(context, points));
    ASSERT_EQ(files.calls.size(), 2u);
    EXPECT_TRUE(log.Contains("not combined"));
    EXPECT_TRUE(Files().empty()) << "the unsaturated part was this job's own";
}

struct EmptyCase {
    const char* name;
    std::vector<std::pair<int, int>> records;
    std::vector<std::string> ops;  // op:scan name
};

TEST_F(E57OutputTest, PlaceholdersStandInForMissingPoints)
{
    // With valid points of one kind, a placeholder takes the other's place and the two are
    // combined. With no valid point, a single placeholder is the whole output and nothing is
    // combined; an invalid saturated record, as in the last case, counts for neither kind.
    const EmptyCase cases[] = {
        {"all unsaturated", {{1, 0}, {1, 0}},
         {"scan:u_0315_1200_test", "empty:s_0315_1200_test", "combine:"}},
        {"all saturated", {{1, 1}}, {"empty:u_0315_1200_test", "scan:s_0315_1200_test", "combine:"}},
        {"no records", {}, {"empty:u_0315_1200_test"}},
        {"all invalid", {{0, 0}, {0, 1}}, {"empty:u_0315_1200_test"}},
    };
    for (const EmptyCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The same fake serves all cases, so the calls of the case before must go first.
        files.calls.clear();
        Fill(c.records);
        E57Output out(files, &log);
        EXPECT_TRUE(out.WriteE57Output(context, points));
        std::vector<std::string> ops;
        for (const Call& call : files.calls)
            ops.push_back(call.op + ":" + call.scanName);
        EXPECT_EQ(ops, c.ops);
        EXPECT_TRUE(fs::exists(Out("0315_1200_test.e57")));
        // Keeps the check above from being met by the file of an earlier case.
        fs::remove(Out("0315_1200_test.e57"));
    }
}

TEST_F(E57OutputTest, AnAggregatingScriptJobWritesIntoTheRecordingsOwnFolder)
{
    Fill({{1, 0}, {1, 1}});
    context.scriptJob = true;
    context.aggregate = true;
    context.aggregationSuffix = "_range2.5-30.0_peaks1";
    E57Output out(files, &log);
    ASSERT_TRUE(out.WriteE57Output(context, points));
    // A placeholder at the ordinary place, the combined file in the recording's own folder.
    EXPECT_TRUE(fs::exists(Out("0315_1200_test.e57")));
    // The own folder lies directly in the target and repeats the subfolder "a" inside it; the
    // suffix goes between the output name and the extension.
    const fs::path own = target.Path() / "0315_1200";
    EXPECT_TRUE(fs::exists(own / "a" / "0315_1200_test_range2.5-30.0_peaks1.e57"));
    EXPECT_FALSE(fs::exists(own / "a" / "0315_1200_test_range2.5-30.0_peaks1_u.e57"));
    ASSERT_EQ(out.GetAggregationFolders().size(), 1u);
    EXPECT_EQ(out.GetAggregationFolders()[0], own);
    ASSERT_TRUE(out.WriteE57Output(context, points));
    EXPECT_EQ(out.GetAggregationFolders().size(), 1u);  // once, however often it recurs
}

// A manager that writes a recording's file at once from its points.
class FakeRecordingFiles final : public FakeScanFiles {
public:
    // Always returns a value, never an empty optional. A returned false is a final answer: the
    // case "the file fails" expects no second attempt by way of parts.
    std::optional<bool> WriteRecordingFile(const PtArray& points, const std::string& path,
                                           const std::string& saturatedName, const std::string& unsaturatedName,
                                           const double* startSeconds, const float* pan, const float* tilt,
                                           const ProcessingSettings* settings) override
    {
        // Both scan names share the one field, saturated first, with a space between them.
        calls.push_back({"recording", path, saturatedName + " " + unsaturatedName, -1, {}});
        seenPoints = points.Count();
        // A null pointer is turned into a value no case uses, here and in the lines below, so an
        // argument that was left out fails the comparison.
        seenStart = startSeconds ? *startSeconds : -1.0;
        seenPan = pan ? *pan : -1.0f;
        seenTilt = tilt ? *tilt : -1.0f;
        seenVariants = settings ? settings->OutputVariants : 99;
        if (!fails)
            std::ofstream(path) << "recording";
        return !fails;
    }

    bool fails = false;
    uint32_t seenPoints = 0;
    double seenStart = 0.0;
    float seenPan = 0.0f, seenTilt = 0.0f;
    uint32_t seenVariants = 0;
};

// Where the manager can, a recording's file is written at once from its points: no part file
// is made, none read back, and files bearing the parts' ordinary names (another recording's)
// stay as they are. Without points, or with variants that keep the parts, nothing changes.
TEST_F(E57OutputTest, AManagerThatCanWritesTheRecordingsFileAtOnce)
{
    struct Case {
        const char* name;
        std::vector<std::pair<int, int>> records;
        // The cases with 0 and 3 are written at once; with 1 the two parts are themselves the
        // output, under their ordinary names and without combining.
        uint32_t variants;
        bool fails;
        // The expected result of WriteE57Output.
        bool written;
        std::vector<std::string> ops;  // op:path's file name
    } cases[] = {
        {"both kinds", {{1, 0}, {1, 1}, {0, 1}}, 3, false, true, {"recording:0315_1200_test.e57"}},
        {"only unsaturated, variants 0", {{1, 0}}, 0, false, true, {"recording:0315_1200_test.e57"}},
        {"only saturated", {{1, 1}}, 3, false, true, {"recording:0315_1200_test.e57"}},
        {"the file fails", {{1, 0}, {1, 1}}, 3, true, false, {"recording:0315_1200_test.e57"}},
        {"all invalid", {{0, 0}}, 3, false, true, {"empty:0315_1200_test.e57"}},
        {"parts kept (variants 1)", {{1, 0}, {1, 1}}, 1, false, true,
         {"scan:0315_1200_test_u.e57", "scan:0315_1200_test_s.e57"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The E57 files of recordings named "..._u" and "..._s".
        fs::create_directories(Out("").parent_path());
        std::ofstream(Out("0315_1200_test_u.e57")) << "old";
        std::ofstream(Out("0315_1200_test_s.e57")) << "old";
        // A fresh fake for each case, so neither calls nor seen values carry over.
        FakeRecordingFiles recording;
        recording.fails = c.fails;
        Fill(c.records);
        context.settings.OutputVariants = c.variants;
        // This value and the two below are exact in binary, so they can be compared for equality
        // after being passed along.
        context.startSeconds = 1234.5;
        context.pan = 12.5f;
        context.tilt = -3.25f;
        E57Output out(recording, &log);
        EXPECT_EQ(out.WriteE57Output(context, points), c.written);
        std::vector<std::string> ops;
        for (const Call& call : recording.calls)
            ops.push_back(call.op + ":" + fs::path(call.path).filename().string());
        EXPECT_EQ(ops, c.ops);
        // The other two cases are left out here: the placeholder passes none of these values, and
        // kept parts are written to the very names that held "old".
        if (ops.front().rfind("recording:", 0) == 0) {
            EXPECT_EQ(recording.calls[0].path, Out("0315_1200_test.e57").string());
            EXPECT_EQ(recording.calls[0].scanName, "s_0315_1200_test u_0315_1200_test");
            // The whole array is handed over, invalid records included, not just the points that
            // count.
            EXPECT_EQ(recording.seenPoints, points.Count());
            EXPECT_EQ(recording.seenStart, 1234.5);
            EXPECT_EQ(recording.seenPan, 12.5f);
            EXPECT_EQ(recording.seenTilt, -3.25f);
            EXPECT_EQ(recording.seenVariants, c.variants);
            // When the writing fails the file must be absent, with no placeholder put in its
            // place.
            EXPECT_EQ(fs::exists(Out("0315_1200_test.e57")), c.written);
            EXPECT_TRUE(fs::exists(Out("0315_1200_test_u.e57")));
            EXPECT_TRUE(fs::exists(Out("0315_1200_test_s.e57")));
        }
        for (const char* name : {"0315_1200_test.e57", "0315_1200_test_u.e57", "0315_1200_test_s.e57"})
            fs::remove(Out(name));
    }
}

// An aggregating script job's recording file goes into the recording's own folder, written
// at once as well, with the placeholder at the ordinary place.
TEST_F(E57OutputTest, AnAggregatingScriptJobWritesItsRecordingsFileAtOnceInItsOwnFolder)
{
    Fill({{1, 0}, {1, 1}});
    context.scriptJob = true;
    context.aggregate = true;
    context.aggregationSuffix = "_range2.5-30.0_peaks1";
    FakeRecordingFiles recording;
    E57Output out(recording, &log);
    ASSERT_TRUE(out.WriteE57Output(context, points));
    // The placeholder comes first, at the ordinary place and without the suffix; then the real
    // file, whose scan names carry the suffix too.
    ASSERT_EQ(recording.calls.size(), 2u);
    EXPECT_EQ(recording.calls[0].op, "empty");
    EXPECT_EQ(recording.calls[0].path, Out("0315_1200_test.e57").string());
    EXPECT_EQ(recording.calls[1].op, "recording");
    const fs::path own = target.Path() / "0315_1200";
    EXPECT_EQ(recording.calls[1].path, (own / "a" / "0315_1200_test_range2.5-30.0_peaks1.e57").string());
    EXPECT_EQ(recording.calls[1].scanName,
              "s_0315_1200_test_range2.5-30.0_peaks1 u_0315_1200_test_range2.5-30.0_peaks1");
    ASSERT_EQ(out.GetAggregationFolders().size(), 1u);
    // The folder listed is the recording's own, not the "a" inside it.
    EXPECT_EQ(out.GetAggregationFolders()[0], own);
}

TEST_F(E57OutputTest, TheListOfAggregationFoldersTakesNoHundredAndFirstEntry)
{
    E57Output out(files, &log);
    // Fills the list exactly, with f0 to f99.
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(out.AddAggregationFolder("f" + std::to_string(i)));
    EXPECT_FALSE(out.AddAggregationFolder("f100"));
    // Already in the list, yet a full list answers false for it as well.
    EXPECT_FALSE(out.AddAggregationFolder("f5"));
    EXPECT_EQ(out.GetAggregationFolders().size(), 100u);
    EXPECT_TRUE(log.Contains("f100 is not aggregated"));
}

}  // namespace

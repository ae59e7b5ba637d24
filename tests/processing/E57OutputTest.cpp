// The E57 output of a processed recording against a recording stand-in for the E57 manager:
// which part files are written with which scans, when the parts are combined, and that a
// failed part never leads to combining or deleting.
#include "processing/AtomicFileWriter.h"
#include "processing/E57Output.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

struct Call {
    std::string op;  // "scan", "empty", "combine"
    std::string path;
    std::string scanName;
    int32_t kind = -1;
    std::vector<std::string> parts;
};

class FakeScanFiles final : public E57ScanFiles {
public:
    bool WriteScanFile(const PtArray&, const std::string& scanName, const std::string& path, const double*,
                       const float*, const float*, const ProcessingSettings*, int32_t kind) override
    {
        calls.push_back({"scan", path, scanName, kind, {}});
        const bool ok = path.find(failing) == std::string::npos || failing.empty();
        if (ok)
            std::ofstream(path) << "scan";
        return ok;
    }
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
        for (const std::string& p : parts)
            if (!p.empty())
                fs::remove(p);
        return true;
    }

    std::vector<Call> calls;
    std::string failing;  // a path fragment whose scan write fails
};

struct Points {
    // valid, saturated
    std::vector<std::pair<int, int>> records;
};

class E57OutputTest : public testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(source.Path() / "a");
        context.outputName = source.Path() / "a" / "0315_1200_test.raw";
        context.recordingPath = source.Path() / "a" / "0315_1200.raw";
        std::strcpy(context.settings.SourceFolder, source.Path().c_str());
        std::strcpy(context.settings.TargetFolder, target.Path().c_str());
        context.settings.WriteE57 = 1;
    }
    void Fill(const std::vector<std::pair<int, int>>& records)
    {
        ASSERT_TRUE(points.Build(static_cast<uint32_t>(records.size()) + 1));
        points.Clear();  // Build keeps the write position
        for (const auto& [valid, saturated] : records) {
            ProcessedPoint p;
            p.valid = static_cast<uint8_t>(valid);
            p.saturated = static_cast<uint8_t>(saturated);
            points.Append(p);
        }
    }
    fs::path Out(const char* name) const { return target.Path() / "a" / name; }

    TempDir source, target;
    OutputContext context;
    PtArray points;
    FakeScanFiles files;
    RecordingSink log;
};

TEST(E57OutputNames, ScanNamesComeFromThePartFiles)
{
    EXPECT_EQ(E57Output::ScanNameOf("/x/0315_1200_test_u.e57"), "u_0315_1200_test");
    EXPECT_EQ(E57Output::ScanNameOf("0315_1200_test_s.e57"), "s_0315_1200_test");
    EXPECT_EQ(E57Output::ScanNameOf("a_u.e57"), "u_a");
}

TEST_F(E57OutputTest, BothScansGoIntoOneFileSaturatedFirstAndThePartsGo)
{
    Fill({{1, 0}, {1, 1}, {0, 1}, {1, 0}});
    E57Output out(files, &log);
    ASSERT_TRUE(out.WriteE57Output(context, points));
    ASSERT_EQ(files.calls.size(), 3u);
    EXPECT_EQ(files.calls[0].op, "scan");
    EXPECT_EQ(files.calls[0].kind, 1);
    EXPECT_EQ(files.calls[0].scanName, "u_0315_1200_test");
    EXPECT_EQ(files.calls[0].path, Out("0315_1200_test_u.e57").string());
    EXPECT_EQ(files.calls[1].kind, 0);
    EXPECT_EQ(files.calls[1].scanName, "s_0315_1200_test");
    EXPECT_EQ(files.calls[2].op, "combine");
    ASSERT_GE(files.calls[2].parts.size(), 2u);
    EXPECT_EQ(files.calls[2].parts[0], Out("0315_1200_test_s.e57").string());
    EXPECT_EQ(files.calls[2].parts[1], Out("0315_1200_test_u.e57").string());
    EXPECT_EQ(files.calls[2].path, Out("0315_1200_test.e57").string());
    EXPECT_TRUE(fs::exists(Out("0315_1200_test.e57")));
    EXPECT_FALSE(fs::exists(TemporaryPathOf(Out("0315_1200_test.e57"))));
    EXPECT_FALSE(fs::exists(Out("0315_1200_test_u.e57")));
    EXPECT_FALSE(fs::exists(Out("0315_1200_test_s.e57")));
}

TEST_F(E57OutputTest, AFailedUnsaturatedScanStopsBeforeCombiningAndKeepsWhatExists)
{
    Fill({{1, 0}, {1, 1}});
    files.failing = "_u.e57";
    E57Output out(files, &log);
    EXPECT_FALSE(out.WriteE57Output(context, points));
    ASSERT_EQ(files.calls.size(), 1u);  // no saturated scan, no combining, nothing deleted
    EXPECT_TRUE(log.Contains("not combined"));
    EXPECT_FALSE(fs::exists(Out("0315_1200_test.e57")));
}

TEST_F(E57OutputTest, AFailedSaturatedScanLeavesTheUnsaturatedPart)
{
    Fill({{1, 0}, {1, 1}});
    files.failing = "_s.e57";
    E57Output out(files, &log);
    EXPECT_FALSE(out.WriteE57Output(context, points));
    ASSERT_EQ(files.calls.size(), 2u);
    EXPECT_TRUE(fs::exists(Out("0315_1200_test_u.e57")));
    EXPECT_FALSE(fs::exists(Out("0315_1200_test.e57")));
}

struct EmptyCase {
    const char* name;
    std::vector<std::pair<int, int>> records;
    std::vector<std::string> ops;  // op:scan name
};

TEST_F(E57OutputTest, PlaceholdersStandInForMissingPoints)
{
    const EmptyCase cases[] = {
        {"all unsaturated", {{1, 0}, {1, 0}},
         {"scan:u_0315_1200_test", "empty:s_0315_1200_test", "combine:"}},
        {"all saturated", {{1, 1}}, {"empty:u_0315_1200_test", "scan:s_0315_1200_test", "combine:"}},
        {"no records", {}, {"empty:u_0315_1200_test"}},
        {"all invalid", {{0, 0}, {0, 1}}, {"empty:u_0315_1200_test"}},
    };
    for (const EmptyCase& c : cases) {
        SCOPED_TRACE(c.name);
        files.calls.clear();
        Fill(c.records);
        E57Output out(files, &log);
        EXPECT_TRUE(out.WriteE57Output(context, points));
        std::vector<std::string> ops;
        for (const Call& call : files.calls)
            ops.push_back(call.op + ":" + call.scanName);
        EXPECT_EQ(ops, c.ops);
        EXPECT_TRUE(fs::exists(Out("0315_1200_test.e57")));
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
    const fs::path own = target.Path() / "0315_1200";
    EXPECT_TRUE(fs::exists(own / "a" / "0315_1200_test_range2.5-30.0_peaks1.e57"));
    EXPECT_FALSE(fs::exists(own / "a" / "0315_1200_test_range2.5-30.0_peaks1_u.e57"));
    ASSERT_EQ(out.GetAggregationFolders().size(), 1u);
    EXPECT_EQ(out.GetAggregationFolders()[0], own);
    ASSERT_TRUE(out.WriteE57Output(context, points));
    EXPECT_EQ(out.GetAggregationFolders().size(), 1u);  // once, however often it recurs
}

TEST_F(E57OutputTest, TheListOfAggregationFoldersTakesNoHundredAndFirstEntry)
{
    E57Output out(files, &log);
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(out.AddAggregationFolder("f" + std::to_string(i)));
    EXPECT_FALSE(out.AddAggregationFolder("f100"));
    EXPECT_FALSE(out.AddAggregationFolder("f5"));
    EXPECT_EQ(out.GetAggregationFolders().size(), 100u);
    EXPECT_TRUE(log.Contains("f100 is not aggregated"));
}

}  // namespace

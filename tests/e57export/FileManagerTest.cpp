// The file manager: a recording's part files combined, folders aggregated into multi- and
// single-scan files, and hostile source files skipped cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <regex>

#include "utils/AtomicFileWriter.h"
#include "e57/Crc32c.h"
#include "e57/E57Format.h"
#include "e57export/E57FileManager.h"
#include "platform/Clock.h"
#include "processing/ProcessingSettings.h"
#include "tests/e57/E57TestUtil.h"
#include "tests/e57export/E57ExportTestUtil.h"
#include "tests/support/FullFileSystem.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"

using namespace e57export_test;
namespace fs = std::filesystem;

namespace {

// Member order matters: the scoped clock refers to `clock` and the manager to `log`, so both must
// be declared after what they use and are destroyed before it.
class E57FileManagerTest : public ::testing::Test {
protected:
    platform::ManualClock clock;
    platform::ScopedTestClock useClock{clock};
    TempDir dir;
    RecordingSink log;
    E57FileManager manager{"7.1", &log};
    ProcessingSettings settings;
    double start = 1000.0;
    float pan = 0.0f, tilt = 0.0f;

    std::string Path(const std::string& name) { return (dir.Path() / name).string(); }
    // A one-scan file of `lines` lines of `perLine` unsaturated points.
    std::string OneScan(const std::string& name, int lines, int perLine) {
        PtArray a;
        Fill(a, Grid(lines, perLine));
        const std::string file = Path(name);
        // The 1 selects the unsaturated points and a 0 in its place the saturated ones, as the
        // point counts of the part-file test show. The scan is named after the whole `name`,
        // folder and ending included, so "in/a.e57" gives "u_in/a.e57".
        EXPECT_TRUE(manager.WriteScanFile(a, "u_" + name, file, &start, &pan, &tilt, &settings, 1, false));
        return file;
    }
    static int64_t Scans(const e57::ImageFile& imf) { return e57::VectorNode(imf.root().get("data3D")).childCount(); }
};

}  // namespace

TEST_F(E57FileManagerTest, PartFilesCombineSaturatedFirstAndAreRemovedAfterwards) {
    PtArray a;
    Fill(a, Grid(4, 30, 7));
    const std::string ps = Path("rec_s.e57"), pu = Path("rec_u.e57"), out = Path("rec.e57");
    ASSERT_TRUE(manager.WriteScanFile(a, "u_rec", pu, &start, &pan, &tilt, &settings, 1, false));
    ASSERT_TRUE(manager.WriteScanFile(a, "s_rec", ps, &start, &pan, &tilt, &settings, 0, false));
    // The order of the list is the order of the scans in the result. The empty name at the end
    // adds no scan.
    ASSERT_TRUE(manager.CombineScanFiles({ps, pu, ""}, out));
    EXPECT_FALSE(fs::exists(ps));
    EXPECT_FALSE(fs::exists(pu));
    // The combination runs inside the recording's processing, between its "Processing File"
    // line and the line that ends it: it logs nothing unless it fails.
    EXPECT_TRUE(log.Texts().empty());
    EXPECT_FALSE(fs::exists(TemporaryPathOf(out)));

    e57::ImageFile imf(out, "r");
    ASSERT_EQ(Scans(imf), 2);
    const e57::StructureNode s0(imf.root().get("/data3D/0")), s1(imf.root().get("/data3D/1"));
    EXPECT_EQ(Str(s0, "name"), "s_rec");
    EXPECT_EQ(Str(s1, "name"), "u_rec");
    // A GUID in braces takes 38 characters, so what follows it is the scan's number in the
    // combined file.
    EXPECT_EQ(Str(s0, "guid").substr(38), "_000");
    EXPECT_EQ(Str(s1, "guid").substr(38), "_001");
    EXPECT_EQ(Str(s0, "description"), "");
    EXPECT_EQ(Str(imf.root(), "quorin:version"), "7.1");
    // The creation time is the start time given to the parts, not the time of combining.
    EXPECT_EQ(Num(imf.root(), "creationDateTime/dateTimeValue"), start);
    size_t saturated = 0;
    // Counted again from the same grid: 18 of the 120 points are saturated, which leaves 102 for
    // the second scan.
    for (const P& p : Grid(4, 30, 7)) saturated += p.sat;
    const auto p0 = Points(imf, 0), p1 = Points(imf, 1);
    EXPECT_EQ(p0.size(), saturated);
    EXPECT_EQ(p1.size(), 120 - saturated);
    EXPECT_EQ(p0[1].row, 7);  // positions survive the copy
    EXPECT_EQ(Groups(imf, 1).size(), 4u);
    // Four lines are numbered 0 to 3, and the line number is the column.
    EXPECT_EQ(Num(s1, "indexBounds/columnMaximum"), 3);
}

// A recording without saturated points: its "_s" part is a scan of zero points. The combined
// file keeps that scan (empty), its root angle extents are those of the points it holds, and
// the aggregations take exactly the measured points.
TEST_F(E57FileManagerTest, ARecordingWithoutSaturatedPointsGivesAZeroPointScanAndTrueExtents) {
    PtArray a;
    Fill(a, Grid(3, 40));  // nothing saturated
    const std::string ps = Path("rec_s.e57"), pu = Path("rec_u.e57"), out = Path("rec.e57");
    ASSERT_TRUE(manager.WriteScanFile(a, "s_rec", ps, &start, &pan, &tilt, &settings, 0, false));
    ASSERT_TRUE(manager.WriteScanFile(a, "u_rec", pu, &start, &pan, &tilt, &settings, 1, false));
    // The extents are taken from the part before it is combined, because a successful combination
    // removes the parts.
    double partExtents[4];
    const char* fields[] = {"quorin:scanAzMin", "quorin:scanAzMax", "quorin:scanElMin", "quorin:scanElMax"};
    {
        e57::ImageFile part(pu, "r");
        for (int i = 0; i < 4; ++i) partExtents[i] = Num(part.root(), fields[i]);
    }
    ASSERT_TRUE(manager.CombineScanFiles({ps, pu, ""}, out));
    {
        e57::ImageFile imf(out, "r");
        ASSERT_EQ(Scans(imf), 2);
        EXPECT_EQ(Str(e57::StructureNode(imf.root().get("/data3D/0")), "name"), "s_rec");
        EXPECT_TRUE(Points(imf, 0).empty());
        const auto u = Points(imf, 1);
        ASSERT_EQ(u.size(), 120u);
        // Each minimum starts at the largest float and each maximum at the lowest, so the first
        // point replaces all four.
        float azMin = FLT_MAX, azMax = -FLT_MAX, elMin = FLT_MAX, elMax = -FLT_MAX;
        for (const ReadPoint& p : u) {
            azMin = std::min(azMin, p.az);
            azMax = std::max(azMax, p.az);
            elMin = std::min(elMin, p.el);
            elMax = std::max(elMax, p.el);
        }
        const double expected[] = {azMin, azMax, elMin, elMax};
        for (int i = 0; i < 4; ++i) {
            // Exact comparison is intended: a float widens to double without loss, so the root has
            // to hold the very values of the points and of the unsaturated part.
            EXPECT_EQ(Num(imf.root(), fields[i]), expected[i]) << fields[i];
            EXPECT_EQ(Num(imf.root(), fields[i]), partExtents[i]) << fields[i];
        }
    }
    // The combined file moves to a folder of its own, so that aggregation finds just it and the
    // placeholder written next.
    fs::create_directory(Path("agg"));
    fs::rename(out, Path("agg/rec.e57"));
    ASSERT_TRUE(manager.WriteEmptyScanFile(Path("agg/none.e57"), "u_none", &settings, &start));
    ASSERT_TRUE(manager.AggregateSingleScan(Path("agg"), Path("single.e57")));
    ASSERT_TRUE(manager.AggregateMultiScan(Path("agg"), Path("multi.e57")));
    {
        e57::ImageFile single(Path("single.e57"), "r");
        // Neither the zero-point scan nor the placeholder leaves a trace: both aggregations give
        // one scan with the 120 measured points, and the columns of the three lines still run from
        // 0 to 2.
        ASSERT_EQ(Scans(single), 1);
        EXPECT_EQ(Points(single, 0).size(), 120u);
        EXPECT_EQ(Num(e57::StructureNode(single.root().get("/data3D/0")), "indexBounds/columnMaximum"), 2);
        EXPECT_EQ(Num(single.root(), "quorin:scanAzMin"), partExtents[0]);
        EXPECT_EQ(Num(single.root(), "quorin:scanElMax"), partExtents[3]);
    }
    {
        e57::ImageFile multi(Path("multi.e57"), "r");
        ASSERT_EQ(Scans(multi), 1);
        EXPECT_EQ(Str(e57::StructureNode(multi.root().get("/data3D/0")), "name"), "u_rec");
        EXPECT_EQ(Points(multi, 0).size(), 120u);
    }
}

// The root of a built file describes all its points, not only those of the first source.
TEST_F(E57FileManagerTest, BuiltFilesCarryTheAngleExtentsOfAllTheirPoints) {
    // `low` spans azimuth -10 to -9.8 at elevation 5. `high` is shifted to azimuth 40 to 40.2 and
    // elevation -25.2 to -25, so the expected extents need both files: the minimum azimuth comes
    // from one and the maximum from the other.
    std::vector<P> low = Grid(1, 3), high = Grid(2, 3);
    for (P& p : high) {
        p.az += 50.0f;
        p.el -= 30.0f;
    }
    PtArray a, b;
    Fill(a, low);
    Fill(b, high);
    ASSERT_TRUE(manager.WriteScanFile(a, "u_a", Path("a.e57"), &start, &pan, &tilt, &settings, 1, false));
    ASSERT_TRUE(manager.WriteScanFile(b, "u_b", Path("b.e57"), &start, &pan, &tilt, &settings, 1, false));
    ASSERT_TRUE(manager.BuildMultiScanFile({Path("a.e57"), Path("b.e57")}, Path("m.e57")));
    ASSERT_TRUE(manager.BuildSingleScanFile({Path("a.e57"), Path("b.e57")}, Path("s.e57")));
    // Has to be the last of the three builds, because combining removes its source files and the
    // other two read the same ones.
    ASSERT_TRUE(manager.CombineScanFiles({Path("a.e57"), Path("b.e57")}, Path("c.e57")));
    for (const char* built : {"m.e57", "s.e57", "c.e57"}) {
        SCOPED_TRACE(built);
        e57::ImageFile imf(Path(built), "r");
        EXPECT_FLOAT_EQ(Num(imf.root(), "quorin:scanAzMin"), -10.0f);
        EXPECT_FLOAT_EQ(Num(imf.root(), "quorin:scanAzMax"), 40.2f);
        EXPECT_FLOAT_EQ(Num(imf.root(), "quorin:scanElMin"), -25.2f);
        EXPECT_FLOAT_EQ(Num(imf.root(), "quorin:scanElMax"), 5.0f);
    }
}

TEST_F(E57FileManagerTest, PlaceholderThenAScanStartingInColumnZeroKeepsItsFirstLine) {
    const std::string ps = Path("r_s.e57"), pu = Path("r_u.e57"), out = Path("r.e57");
    // The placeholder is the first scan and has no points, so the first line of the next scan, in
    // column 0, must still open a group of its own instead of being taken for a column already
    // under way.
    ASSERT_TRUE(manager.WriteEmptyScanFile(ps, "s_r", &settings, &start));
    PtArray a;
    Fill(a, Grid(3, 150));  // lines longer than a block
    ASSERT_TRUE(manager.WriteScanFile(a, "u_r", pu, &start, &pan, &tilt, &settings, 1, false));
    ASSERT_TRUE(manager.CombineScanFiles({ps, pu}, out));
    e57::ImageFile imf(out, "r");
    // Three lines of 150 points give groups starting at 0, 150 and 300.
    const auto g = Groups(imf, 1);
    ASSERT_EQ(g.size(), 3u);
    EXPECT_EQ(g[0].start, 0);
    EXPECT_EQ(g[0].id, 0);
    EXPECT_EQ(g[0].count, 150);
    EXPECT_EQ(g[2].start, 300);
}

TEST_F(E57FileManagerTest, PartsAreKeptWhenTheCombinedFileCannotBeWritten) {
    // No folder to build in; a folder already holding the final name, so the file is built and
    // read back but cannot be moved into place; and a part that cannot be read, so the file
    // would hold only the other scan: never published under the recording's name, which would
    // count as its finished output.
    struct Case { const char* output; bool makeFolderThere; bool damagedPart; } cases[] = {
        {"no/such/folder/k.e57", false, false},
        {"taken.e57", true, false},
        {"half.e57", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        const std::string ps = Path("k_s.e57"), pu = Path("k_u.e57"), out = Path(c.output);
        // Both parts are written anew for each case, so that a case does not depend on what the
        // one before left.
        ASSERT_TRUE(manager.WriteEmptyScanFile(ps, "s_k", &settings, &start));
        ASSERT_TRUE(manager.WriteEmptyScanFile(pu, "u_k", &settings, &start));
        // Half the file is gone, so this part cannot be read while the other one still can.
        if (c.damagedPart) fs::resize_file(pu, fs::file_size(pu) / 2);
        // The folder gets a child so that it is not empty and cannot be replaced as an empty
        // folder could.
        if (c.makeFolderThere) fs::create_directories(fs::path(out) / "inside");
        EXPECT_FALSE(manager.CombineScanFiles({ps, pu}, out));
        EXPECT_TRUE(fs::exists(ps));
        EXPECT_TRUE(fs::exists(pu));
        EXPECT_FALSE(fs::exists(TemporaryPathOf(out)));
        // In the case with the folder the output path exists by design, so its absence is checked
        // in the other two.
        if (!c.makeFolderThere) {
            EXPECT_FALSE(fs::exists(out));
        }
        EXPECT_TRUE(log.Contains("the part files are kept"));
    }
}

// The match is on the exact lower-case ending and on regular files: "b.E57" and the folder "c.e57"
// are both left out.
TEST_F(E57FileManagerTest, FolderListingTakesOnlyFilesEndingInDotE57) {
    OneScan("a.e57", 1, 3);
    fs::copy_file(Path("a.e57"), Path("b.E57"));
    std::ofstream(Path("d.txt")) << "x";
    fs::create_directory(Path("c.e57"));
    manager.ListE57Files(dir.Path().string());
    ASSERT_EQ(manager.FileList().size(), 1u);
    EXPECT_EQ(fs::path(manager.FileList()[0]).filename(), "a.e57");
}

TEST_F(E57FileManagerTest, MultiScanBuildNumbersScansAcrossFiles) {
    const std::string one = OneScan("one.e57", 2, 5);
    const std::string two = Path("two.e57");
    const std::string a = OneScan("ta.e57", 1, 4), b = OneScan("tb.e57", 1, 6);
    ASSERT_TRUE(manager.BuildMultiScanFile({a, b}, two));
    // The empty name ends the list: "one" gives one scan and "two" gives two, while the `a` behind
    // the empty name is not taken, which makes three and not four.
    ASSERT_TRUE(manager.BuildMultiScanFile({one, two, "", a}, Path("out.e57")));
    e57::ImageFile imf(Path("out.e57"), "r");
    ASSERT_EQ(Scans(imf), 3);
    for (int i = 0; i < 3; ++i) {
        const std::string guid = Str(e57::StructureNode(imf.root().get("/data3D/" + std::to_string(i))), "guid");
        // The last four characters are the number, which runs on through the sources: the scan
        // from "tb.e57" was the second in "two.e57" and becomes "_002" here.
        EXPECT_EQ(guid.substr(guid.size() - 4), "_00" + std::to_string(i));
    }
    EXPECT_EQ(Str(e57::StructureNode(imf.root().get("/data3D/2")), "name"), "u_tb.e57");
    EXPECT_EQ(Points(imf, 2).size(), 6u);
}

// The columns of the second file follow those of the first. File a uses 0 to 9, so b's 0 to 4
// become 10 to 14, and the merged scan has 20 + 15 = 35 points in 10 + 5 = 15 line groups.
TEST_F(E57FileManagerTest, SingleScanBuildRenumbersColumnsAfterEachOther) {
    fs::create_directory(Path("in"));
    OneScan("in/a.e57", 10, 2);  // column maximum 9
    OneScan("in/b.e57", 5, 3);   // column maximum 4
    const std::string out = Path("single.e57");
    ASSERT_TRUE(manager.AggregateSingleScan(Path("in"), out));
    e57::ImageFile imf(out, "r");
    ASSERT_EQ(Scans(imf), 1);
    const e57::StructureNode scan(imf.root().get("/data3D/0"));
    // The scan in the source is called "u_in/a.e57"; the merged scan is called "a".
    EXPECT_EQ(Str(scan, "name"), "a");
    EXPECT_EQ(Num(scan, "indexBounds/columnMaximum"), 14);
    // Rows are not renumbered: the longest line has three points, so the highest row stays 2.
    EXPECT_EQ(Num(scan, "indexBounds/rowMaximum"), 2);
    EXPECT_EQ(ChildNames(scan), (std::vector<std::string>{"name", "guid", "quorin", "indexBounds", "intensityLimits",
                                                          "cartesianBounds", "pointGroupingSchemes", "points"}));
    const auto pts = Points(imf, 0);
    ASSERT_EQ(pts.size(), 35u);
    // Index 20 is the first point of b, right after the 20 points of a, so its column 0 has become
    // 10.
    EXPECT_EQ(pts[20].col, 10);
    EXPECT_EQ(pts[34].col, 14);
    EXPECT_FLOAT_EQ(pts[34].az, -10.0f + 0.2f);  // the extension fields travel too
    EXPECT_EQ(Groups(imf, 0).size(), 15u);
    // A second build starts the numbering afresh.
    ASSERT_TRUE(manager.BuildSingleScanFile({Path("in/b.e57"), Path("in/a.e57")}, Path("single2.e57")));
    e57::ImageFile imf2(Path("single2.e57"), "r");
    // With b first, its 15 points fill columns 0 to 4, and the point at index 15 is a's first, in
    // column 5. Had the manager carried its numbering over from the build before, this would be
    // higher.
    EXPECT_EQ(Points(imf2, 0)[15].col, 5);
}

TEST_F(E57FileManagerTest, AggregationLeavesItsOwnOutputOutOfTheSources) {
    fs::create_directory(Path("agg"));
    OneScan("agg/a.e57", 2, 2);
    // The output lies in the folder being aggregated, so the second run finds the first run's
    // result there. Were it taken as a source, the file would hold two scans.
    const std::string out = Path("agg/all.e57");
    ASSERT_TRUE(manager.AggregateMultiScan(Path("agg"), out));
    ASSERT_TRUE(manager.AggregateMultiScan(Path("agg"), out));  // again, with all.e57 in the folder
    e57::ImageFile imf(out, "r");
    EXPECT_EQ(Scans(imf), 1);
    // An empty folder name counts as nothing to do and returns success.
    EXPECT_TRUE(manager.AggregateMultiScan("", out));
}

TEST_F(E57FileManagerTest, HostileSourcesAreSkippedWithAMessage) {
    const std::string good = OneScan("good.e57", 3, 40);
    const auto bytes = e57test::ReadBytes(good);

    const std::string truncated = Path("truncated.e57");
    e57test::WriteBytes(truncated, std::vector<unsigned char>(bytes.begin(), bytes.begin() + static_cast<long>(bytes.size() / 2)));

    const std::string badCrc = Path("badcrc.e57");
    auto damaged = bytes;
    // Flipping one bit leaves the length unchanged but makes the page disagree with its checksum.
    damaged[100] ^= 0x40;  // inside the points' data
    e57test::WriteBytes(badCrc, damaged);

    const std::string noPoints = Path("nopoints.e57");
    {
        // A properly written file whose one scan has no "points" child, so opening it succeeds and
        // the fault shows up when the scan is used.
        e57::ImageFile imf(noPoints, "w");
        e57::StructureNode root = imf.root();
        root.set("guid", e57::StringNode(imf, "{N}"));
        e57::VectorNode data3D(imf, true);
        root.set("data3D", data3D);
        root.set("images2D", e57::VectorNode(imf, true));
        e57::StructureNode scan(imf);
        data3D.append(scan);
        scan.set("guid", e57::StringNode(imf, "{S}"));
        imf.close();
    }
    const std::string notE57 = Path("text.e57");
    std::ofstream(notE57) << "this is no E57 file";

    const std::string out = Path("combined.e57");
    // False reports that sources were skipped, not that there is no output: the good file's scan
    // is still written.
    EXPECT_FALSE(manager.BuildMultiScanFile({truncated, badCrc, noPoints, notE57, Path("gone.e57"), good}, out));
    EXPECT_TRUE(log.Contains("skipped"));
    e57::ImageFile imf(out, "r");
    ASSERT_EQ(Scans(imf), 1);
    EXPECT_EQ(Points(imf, 0).size(), 120u);
    // With no readable source left the build fails and creates no file, whereas the empty list
    // below succeeds and creates none either.
    EXPECT_FALSE(manager.BuildSingleScanFile({truncated, badCrc}, Path("none.e57")));
    EXPECT_FALSE(fs::exists(Path("none.e57")));
    EXPECT_TRUE(manager.BuildMultiScanFile({}, Path("empty.e57")));
    EXPECT_FALSE(fs::exists(Path("empty.e57")));
}

// The scan carries no index bounds and no line groups, so both have to be worked out from the
// column index. Columns 40, 40, 41 give a maximum of 41 and two groups, the second with id 41.
TEST_F(E57FileManagerTest, ForeignScanWithoutIndexBoundsGetsBoundsFromItsPoints) {
    const std::string file = Path("foreign.e57");
    {
        e57::ImageFile imf(file, "w");
        e57::StructureNode root = imf.root();
        root.set("guid", e57::StringNode(imf, "{F}"));
        e57::VectorNode data3D(imf, true);
        root.set("data3D", data3D);
        root.set("images2D", e57::VectorNode(imf, true));
        e57::StructureNode scan(imf);
        data3D.append(scan);
        scan.set("guid", e57::StringNode(imf, "{S}"));
        // The coordinates are stored in double precision, unlike the single-precision fields in
        // the other foreign-file test below.
        e57::StructureNode proto(imf);
        proto.set("cartesianX", e57::FloatNode(imf, 0, e57::E57_DOUBLE));
        proto.set("cartesianY", e57::FloatNode(imf, 0, e57::E57_DOUBLE));
        proto.set("cartesianZ", e57::FloatNode(imf, 0, e57::E57_DOUBLE));
        proto.set("columnIndex", e57::IntegerNode(imf, 0, 0, 1000));
        e57::CompressedVectorNode cv(imf, proto, e57::VectorNode(imf, true));
        scan.set("points", cv);
        std::vector<double> x = {1, 2, 3};
        std::vector<int32_t> c = {40, 40, 41};
        // One array feeds all three coordinates, since the test looks at columns only. The vectors
        // must outlive the write, as the buffers point into them.
        std::vector<e57::SourceDestBuffer> b = {{imf, "cartesianX", x.data(), 3}, {imf, "cartesianY", x.data(), 3},
                                                {imf, "cartesianZ", x.data(), 3}, {imf, "columnIndex", c.data(), 3}};
        auto w = cv.writer(b);
        w.write(3);
        // The writer is closed before the file, so that its records are finished when the file's
        // tree is written out.
        w.close();
        imf.close();
    }
    const std::string out = Path("from_foreign.e57");
    ASSERT_TRUE(manager.BuildMultiScanFile({file}, out));
    e57::ImageFile imf(out, "r");
    EXPECT_EQ(Num(e57::StructureNode(imf.root().get("/data3D/0")), "indexBounds/columnMaximum"), 41);
    const auto g = Groups(imf, 0);
    ASSERT_EQ(g.size(), 2u);
    EXPECT_EQ(g[1].id, 41);
}

TEST_F(E57FileManagerTest, FaultsPlantedBehindValidChecksumsAreSkipped) {
    const std::string good = OneScan("good.e57", 3, 40);  // 120 points
    // The faults are planted in the logical bytes, the content without page checksums, and
    // Physical makes pages with matching checksums again. The reader therefore gets past the
    // checksum test and meets the fault itself.
    const auto logical = e57test::Logical(e57test::ReadBytes(good));
    const std::string text(logical.begin(), logical.end());
    struct Fault {
        const char* name;
        std::string from, to;
        bool all;
    };
    // The offset depends on the file's layout, so it is read from the text. Its digits are then
    // replaced by as many ones, which changes the value but keeps the length.
    const std::regex offset("<points type=\"CompressedVector\" fileOffset=\"([0-9]+)\"");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, offset));
    const std::string offsetText = m[0];
    const Fault faults[] = {
        {"records", "recordCount=\"120\"", "recordCount=\"999\"", false},
        {"guid", "<guid", "<gxid", true},
        {"offset", offsetText, "<points type=\"CompressedVector\" fileOffset=\"" + std::string(m[1].length(), '1') + "\"", false},
        {"images", "<images2D", "<imagesXD", true},
        {"prototype", "<cartesianX type=\"Float\"", "<cartesianX type=\"Texts\"", false},
    };
    std::vector<std::string> sources;
    for (const Fault& f : faults) {
        std::string t = text;
        size_t at = t.find(f.from);
        // Without this check a change in how the XML is written could leave the file undamaged,
        // and the test would no longer plant the fault it names.
        ASSERT_NE(at, std::string::npos) << f.name;
        while (at != std::string::npos) {
            t.replace(at, f.from.size(), f.to);  // same length: every offset stays valid
            // With `all` the search goes on behind the replaced text until nothing is found;
            // otherwise npos ends the loop after one replacement.
            at = f.all ? t.find(f.from, at + f.to.size()) : std::string::npos;
        }
        const std::string file = Path(std::string("fault_") + f.name + ".e57");
        e57test::WriteBytes(file, e57test::Physical(std::vector<unsigned char>(t.begin(), t.end())));
        sources.push_back(file);
    }
    sources.push_back(good);
    const std::string out = Path("out.e57");
    // The good file comes last, so its scan is reached only if none of the five damaged ones stops
    // the build.
    EXPECT_FALSE(manager.BuildMultiScanFile(sources, out));
    e57::ImageFile imf(out, "r");
    ASSERT_EQ(Scans(imf), 1);
    EXPECT_EQ(Points(imf, 0).size(), 120u);
}

TEST_F(E57FileManagerTest, SingleScanBoundsHoldColumnsThatFallBackWithinAScan) {
    // Another writer's scan whose column index falls back (5, 5, 2, 2): renumbered 5, 5, 8, 8.
    const std::string file = Path("back.e57");
    {
        e57::ImageFile imf(file, "w");
        e57::StructureNode root = imf.root();
        root.set("guid", e57::StringNode(imf, "{B}"));
        e57::VectorNode data3D(imf, true);
        root.set("data3D", data3D);
        root.set("images2D", e57::VectorNode(imf, true));
        e57::StructureNode scan(imf);
        data3D.append(scan);
        scan.set("guid", e57::StringNode(imf, "{S}"));
        e57::StructureNode proto(imf);
        proto.set("cartesianX", e57::FloatNode(imf, 0, e57::E57_SINGLE));
        proto.set("cartesianY", e57::FloatNode(imf, 0, e57::E57_SINGLE));
        proto.set("cartesianZ", e57::FloatNode(imf, 0, e57::E57_SINGLE));
        // The bounds are 0 to 9, so the renumbered column 8 still fits the range the source
        // declared.
        proto.set("columnIndex", e57::IntegerNode(imf, 0, 0, 9));
        e57::CompressedVectorNode cv(imf, proto, e57::VectorNode(imf, true));
        scan.set("points", cv);
        std::vector<float> x = {1, 2, 3, 4};
        std::vector<int32_t> c = {5, 5, 2, 2};
        std::vector<e57::SourceDestBuffer> b = {{imf, "cartesianX", x.data(), 4}, {imf, "cartesianY", x.data(), 4},
                                                {imf, "cartesianZ", x.data(), 4}, {imf, "columnIndex", c.data(), 4}};
        auto w = cv.writer(b);
        w.write(4);
        w.close();
        imf.close();
    }
    const std::string out = Path("back_single.e57");
    ASSERT_TRUE(manager.BuildSingleScanFile({file}, out));
    e57::ImageFile imf(out, "r");
    // The fall from 5 to 2 starts a new run of columns: the numbering goes on at 6, one past the
    // highest used, and 6 + 2 = 8. The source's own highest column, 5, would be too low a bound.
    EXPECT_EQ(Num(e57::StructureNode(imf.root().get("/data3D/0")), "indexBounds/columnMaximum"), 8);
    const auto pts = Points(imf, 0);
    ASSERT_EQ(pts.size(), 4u);
    EXPECT_EQ(pts[3].col, 8);
}

namespace {

// A file's logical bytes (every page without its CRC, each CRC checked) with every GUID in
// registry notation replaced by the same text: what stays when the GUIDs, which differ between
// the two ways of making a recording's file (the combining takes those of its part files), are
// set aside. `guids` receives how many there were.
std::string LogicalBytesWithoutGuids(const std::string& path, int& guids) {
    std::ifstream in(path, std::ios::binary);
    const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The file must consist of whole pages; the loop below would silently leave out a remainder.
    EXPECT_EQ(raw.size() % e57::format::kPageSize, 0u) << path;
    std::string logical;
    for (size_t page = 0; page + e57::format::kPageSize <= raw.size(); page += e57::format::kPageSize) {
        // The checksum is stored after the page's payload with its most significant byte first.
        // The cast to uint8_t keeps bytes above 0x7F from being sign-extended into the upper bits.
        uint32_t crc = 0;
        for (int b = 0; b < 4; ++b)
            crc = crc << 8 | static_cast<uint8_t>(raw[page + e57::format::kPagePayload + static_cast<size_t>(b)]);
        EXPECT_EQ(crc, e57::Crc32c(raw.data() + page, e57::format::kPagePayload)) << path << " page " << page / e57::format::kPageSize;
        logical.append(raw, page, e57::format::kPagePayload);
    }
    static const std::regex guid("\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\}");
    // Counted before the replacement, because equal texts alone would not tell the caller how many
    // GUIDs were set aside.
    guids = static_cast<int>(std::distance(std::sregex_iterator(logical.begin(), logical.end(), guid), std::sregex_iterator()));
    return std::regex_replace(logical, guid, "{GUID}");
}

}  // namespace

// A recording's file written at once from its points is the file its two part files combine
// into, byte for byte but for the file's and the scans' GUIDs: the same root (extents of the
// points held, the settings, the start time, the program's version), the same scan headers,
// points, line groups and layout, whichever of its scans holds no point.
TEST_F(E57FileManagerTest, ARecordingsFileWrittenAtOnceIsItsCombinedPartFiles) {
    // Grid(6, 130, 7) has lines longer than the readers' block of 64. Leaving points out creates
    // gaps in the rows, a line missing from both scans and a line missing from the saturated scan,
    // so the two ways must agree on sparse groups too.
    std::vector<P> mixed = Grid(6, 130, 7);
    for (size_t i = 0; i < mixed.size(); i += 11) mixed[i].valid = 0;  // left out of both scans
    for (P& p : mixed) {
        if (p.line == 2) p.valid = 0;  // a line without any kept point
        if (p.line == 4 && p.sat) p.valid = 0;  // a line without any saturated point
    }
    mixed[3].amp = 900.0f;     // above full scale
    mixed[4].amp = -5.0f;      // a baseline below zero
    mixed[5].az = -0.0f;       // equal extremes of either sign
    mixed[6].az = 0.0f;
    // Grid(2, 5, 2) saturates the even indexes, so five of its ten points are kept and the
    // unsaturated scan is empty.
    std::vector<P> noneKept = Grid(2, 5, 2);
    for (P& p : noneKept) p.valid = p.sat;  // only saturated points kept
    struct Case {
        const char* name;
        std::vector<P> points;
        bool offsets;
    } cases[] = {
        {"both kinds", mixed, true},
        {"no saturated point", Grid(3, 150), true},
        {"only saturated points", noneKept, true},
        {"no pan and tilt", Grid(2, 40, 3), false},
    };
    // The settings get distinct values so that one lost or swapped in either way of writing shows
    // up as a difference in the bytes.
    settings.MinRange = 1.5f;
    settings.MaxRange = 25.0f;
    settings.ClutterFilterOn = 1;
    settings.ClutterMinDistance = 0.25;
    settings.LowIntensityLevel = 40;
    settings.PointsPerPulse = 3;
    pan = 12.5f;
    tilt = -3.25f;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PtArray a;
        Fill(a, c.points);
        // Finds out which of the two scans will hold points. Invalid points do not count, as they
        // go into neither.
        bool anySaturated = false, anyUnsaturated = false;
        for (const P& p : c.points)
            if (p.valid) (p.sat ? anySaturated : anyUnsaturated) = true;
        // Null pointers stand for a recording without pan and tilt, and both ways of writing get
        // the same ones.
        const float* panPtr = c.offsets ? &pan : nullptr;
        const float* tiltPtr = c.offsets ? &tilt : nullptr;
        // The parts as the output wrote them, and their combination.
        const std::string ps = Path("rec_s.e57"), pu = Path("rec_u.e57"), combined = Path("combined.e57");
        // A scan without kept points is written as a placeholder, so the combined file has two
        // scans in each case.
        ASSERT_TRUE(anyUnsaturated ? manager.WriteScanFile(a, "u_rec", pu, &start, panPtr, tiltPtr, &settings, 1, false)
                                   : manager.WriteEmptyScanFile(pu, "u_rec", &settings, &start));
        ASSERT_TRUE(anySaturated ? manager.WriteScanFile(a, "s_rec", ps, &start, panPtr, tiltPtr, &settings, 0, false)
                                 : manager.WriteEmptyScanFile(ps, "s_rec", &settings, &start));
        ASSERT_TRUE(manager.CombineScanFiles({ps, pu, ""}, combined));

        const std::string once = Path("once.e57");
        // The result has two levels: it must hold a value at all, and that value must be true.
        // Testing the optional alone would take a reported failure for success.
        const std::optional<bool> written =
            manager.WriteRecordingFile(a, once, "s_rec", "u_rec", &start, panPtr, tiltPtr, &settings);
        ASSERT_TRUE(written.has_value());
        ASSERT_TRUE(*written);
        EXPECT_FALSE(fs::exists(TemporaryPathOf(once)));
        EXPECT_TRUE(log.Texts().empty());

        int combinedGuids = 0, onceGuids = 0;
        const std::string expected = LogicalBytesWithoutGuids(combined, combinedGuids);
        const std::string got = LogicalBytesWithoutGuids(once, onceGuids);
        // One GUID for the file and one for each of its two scans. Checking the count keeps a
        // missing or additional one from hiding behind the replacement.
        EXPECT_EQ(combinedGuids, 3);
        EXPECT_EQ(onceGuids, 3);
        EXPECT_EQ(fs::file_size(once), fs::file_size(combined));
        // Compared through EXPECT_TRUE so that a failure prints the first differing position
        // instead of two binary files. The mismatch call gets both ends, so it stops safely when
        // one text is shorter.
        EXPECT_TRUE(got == expected) << "the files differ first at logical byte "
                                     << std::distance(got.begin(), std::mismatch(got.begin(), got.end(), expected.begin(),
                                                                                 expected.end()).first);
        // Its GUIDs are its own, in the combined file's form.
        e57::ImageFile imf(once, "r");
        const std::string g0 = Str(e57::StructureNode(imf.root().get("/data3D/0")), "guid");
        const std::string g1 = Str(e57::StructureNode(imf.root().get("/data3D/1")), "guid");
        EXPECT_EQ(g0.substr(38), "_000");
        EXPECT_EQ(g1.substr(38), "_001");
        // The 38 characters before the number are compared: the two scans must differ in the GUID
        // itself, not merely in the suffix, and the file's GUID must differ from the first scan's.
        EXPECT_NE(g0.substr(0, 38), g1.substr(0, 38));
        EXPECT_NE(Str(imf.root(), "guid"), g0.substr(0, 38));
        // Both outputs go before the next case, so a file left from this one cannot pass for its
        // result.
        fs::remove(combined);
        fs::remove(once);
    }
}

// A recording's file that cannot be written or moved into place leaves nothing under its name
// nor under its temporary one, and says why.
TEST_F(E57FileManagerTest, ARecordingsFileThatCannotBeWrittenLeavesNothing) {
    PtArray a;
    Fill(a, Grid(2, 10, 3));
    struct Case {
        const char* output;
        bool makeFolderThere;
    } cases[] = {
        {"no/such/folder/k.e57", false},
        {"taken.e57", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        // Emptied for each case, so that the message checked at the end comes from this attempt.
        log.Clear();
        const std::string out = Path(c.output);
        if (c.makeFolderThere) fs::create_directories(fs::path(out) / "inside");
        const std::optional<bool> written = manager.WriteRecordingFile(a, out, "s_k", "u_k", &start, &pan, &tilt, &settings);
        ASSERT_TRUE(written.has_value());
        EXPECT_FALSE(*written);
        EXPECT_FALSE(fs::exists(TemporaryPathOf(out)));
        // In the second case the path is still there as a folder, so the check is for a regular
        // file and not for existence.
        EXPECT_EQ(fs::is_regular_file(out), false);
        EXPECT_FALSE(log.Texts().empty());
    }
}

namespace {

// An E57 output written onto a full file system, or with every write refused (a file-size limit,
// as a full disk refuses), leaves the file saved before as it was and no temporary beside it, and
// the failure is said naming the file, with the system's reason: a recording's file written at
// once and a multi-scan file built from others, both through the one writer's temporary name.
TEST_F(E57FileManagerTest, AnOutputWithoutRoomLeavesTheEarlierFileAndSaysWhy) {
    enum class Room { FullFileSystem, WritesRefused };
    const std::string source = OneScan("source.e57", 20, 30);
    PtArray a;
    Fill(a, Grid(20, 30, 3));
    // The manager is a parameter because the case with refused writes uses one of its own, with
    // its own sink.
    struct Output {
        const char* name;
        std::function<bool(E57FileManager&, const std::string&)> write;
    };
    const Output outputs[] = {
        {"recording file",
         [&](E57FileManager& m, const std::string& out) {
             // An empty optional is treated as a failure here, which gives both outputs the same
             // yes-or-no result.
             return m.WriteRecordingFile(a, out, "s_k", "u_k", &start, &pan, &tilt, &settings).value_or(false);
         }},
        {"multi-scan file", [&](E57FileManager& m, const std::string& out) { return m.BuildMultiScanFile({source, ""}, out); }},
    };
    for (const Room room : {Room::FullFileSystem, Room::WritesRefused}) {
        for (const Output& o : outputs) {
            const bool full = room == Room::FullFileSystem;
            SCOPED_TRACE(std::string(o.name) + (full ? " onto a full file system" : " with every write refused"));
            // Each combination gets its own folder, with the output's name in it, so leftovers
            // cannot pass from one to another.
            const fs::path folder = dir.Path() / (std::string(full ? "full " : "refused ") + o.name);
            std::optional<FullFileSystem> small;
            if (full) {
                small.emplace(folder);
                // Where the small file system cannot be mounted the reason is printed and this
                // combination is passed over; the ones with refused writes still run.
                if (!small->Mounted()) {
                    std::printf("%s\n", small->Why().c_str());
                    continue;
                }
            }
            fs::create_directories(folder);
            const std::string out = (folder / "k.e57").string();
            const std::string earlier = "the file saved before";
            // Saved before the space is used up, since there would be no room for it afterwards.
            // The temporary stream closes at the end of the statement, so the text is on disk by
            // then.
            std::ofstream(out, std::ios::binary) << earlier;
            std::string said;
            if (full) {
                ASSERT_TRUE(small->Fill());
                log.Clear();
                // A success puts "written" at the front of the text and a failure leaves the
                // messages alone, so one string carries both the result and the reason for the
                // checks below.
                said = o.write(manager, out) ? "written" : "";
                for (const std::string& text : log.Texts()) said += text + "\n";
            } else {
                int signal = -1;
                said = SaveWithoutRoom(
                    [&] {
                        // This call collects messages in its own sink and returns them as text,
                        // which is the form in which the checks below get them.
                        RecordingSink childLog;
                        E57FileManager child{"7.1", &childLog};
                        std::string texts = o.write(child, out) ? "written" : "";
                        for (const std::string& text : childLog.Texts()) texts += text + "\n";
                        return texts;
                    },
                    false, signal);
                // The variable starts at -1, so 0 shows that it was set and that no signal ended
                // the attempt.
                EXPECT_EQ(signal, 0);
            }
            const std::vector<unsigned char> kept = e57test::ReadBytes(out);
            EXPECT_EQ(std::string(kept.begin(), kept.end()), earlier) << "the file saved before is not whole";
            // Besides the earlier file, just the "filler" that takes up the space may be there; a
            // temporary left behind would be a third name.
            for (const auto& entry : fs::directory_iterator(folder))
                EXPECT_TRUE(entry.path().filename() == "k.e57" || entry.path().filename() == "filler") << entry.path();
            // rfind with position 0 tests for the text at the very start. A plain search would
            // also hit the "cannot be written" of the expected message.
            EXPECT_EQ(said.rfind("written", 0), std::string::npos) << said;
            // The output the operator knows, not the temporary that is gone.
            EXPECT_NE(said.find("E57 file " + out + " cannot be written"), std::string::npos) << said;
            // A full disk is said as what it is; any other refusal with the system's reason.
            EXPECT_NE(said.find(full ? "ERROR - disk full: " : "File too large"), std::string::npos) << said;
        }
    }
}

}  // namespace

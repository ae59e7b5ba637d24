// One processed point array as a one-scan E57 file: element tree, file-level values, points,
// line groups, and the refusals (unwritable folder, too many lines, refused blocks).
#include <algorithm>
#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <regex>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>

#include "e57export/E57FileManager.h"
#include "platform/Clock.h"
#include "processing/ProcessingSettings.h"
#include "tests/e57export/E57ExportTestUtil.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"

using namespace e57export_test;
namespace fs = std::filesystem;

namespace {

// Writes small point arrays to real E57 files in a temporary folder and reads them back to compare
// the element tree, bounds, points and line groups. This fixture drives E57FileManager, which
// takes a whole PtArray. The E57PointWriter and E57FileWriter tests further down drive
// E57Interface directly, in the order CreateNewFile, WriteScanHeader, CreatePointGrouping,
// WriteScanData, WritePointGrouping, AddScan, CloseFile. Time comes from a manual clock and
// messages go to a recording sink, so waits and error texts can be checked as well as the files.
class E57ScanWrite : public ::testing::Test {
protected:
    platform::ManualClock clock;
    // Holds a reference to clock, so it is declared after it: members are destroyed in reverse
    // order, and the override ends while the clock still exists.
    platform::ScopedTestClock useClock{clock};
    TempDir dir;
    RecordingSink log;
    // Keeps the address of log, which therefore has to be declared above it.
    E57FileManager manager{"7.1", &log};
    ProcessingSettings settings;
    // A half is exact in binary, so the creation time can be compared with EXPECT_EQ after its
    // trip through the file.
    double start = 123456.5;
    float pan = 10.0f, tilt = -20.0f;

    std::string Path(const char* name) { return (dir.Path() / name).string(); }
    // Selection 0 writes the saturated points and 1 the unsaturated ones. Without offsets both
    // angle pointers are null, not zero, which the writer treats as offsets of -999.
    bool Write(const PtArray& a, const std::string& file, int selection, bool withOffsets = true, bool normals = false) {
        return manager.WriteScanFile(a, "scan A", file, &start, withOffsets ? &pan : nullptr, withOffsets ? &tilt : nullptr,
                                     &settings, selection, normals);
    }
};

}  // namespace

// Compares child names as whole vectors, so a field that is added, dropped or moved fails the test
// even when its value is right. Grid(3, 5) gives 3 lines of 5 points: 15 points, highest row 4,
// highest column 2.
TEST_F(E57ScanWrite, FileHoldsTheRootScanHeaderAndExtensionFieldsInOrder) {
    PtArray a;
    Fill(a, Grid(3, 5));
    settings.ClutterFilterOn = 1;
    settings.ClutterMinDistance = 0.25;
    settings.LowIntensityLevel = 42;
    settings.PointsPerPulse = 3;
    const std::string file = Path("x_u.e57");
    ASSERT_TRUE(Write(a, file, 1));
    EXPECT_EQ(clock.SleepCount(), 0u);  // no idle wait at the close: the file is synced instead
    EXPECT_FALSE(fs::exists(file + ".part"));

    e57::ImageFile imf(file, "r");
    const e57::StructureNode root = imf.root();
    EXPECT_EQ(ChildNames(root),
              (std::vector<std::string>{"formatName", "guid", "versionMajor", "versionMinor", "quorin:scanAzMin",
                                        "quorin:scanAzMax", "quorin:scanElMin", "quorin:scanElMax", "quorin:rangeStart",
                                        "quorin:rangeEnd", "quorin:clutter", "quorin:snr", "quorin:peaks", "quorin:rotateX",
                                        "quorin:rotateY", "quorin:rotateZ", "quorin:transX", "quorin:transY", "quorin:transZ",
                                        "e57LibraryVersion", "coordinateMetadata", "creationDateTime", "data3D", "images2D"}));
    EXPECT_EQ(Str(root, "formatName"), "ASTM E57 3D Imaging Data File");
    // 32 hexadecimal digits, 4 hyphens and 2 braces make 38 characters.
    EXPECT_EQ(Str(root, "guid").size(), 38u);
    EXPECT_EQ(Num(root, "versionMajor"), 1);
    EXPECT_EQ(Num(root, "versionMinor"), 0);
    // The root angles are the pan or tilt offset plus the extreme of the points' own angles. Here
    // the azimuths run from -10 to -9.6, so with a pan of 10 the file says 0 to 0.4.
    EXPECT_FLOAT_EQ(Num(root, "quorin:scanAzMin"), 10.0f - 10.0f);
    EXPECT_FLOAT_EQ(Num(root, "quorin:scanAzMax"), 10.0f + (-10.0f + 0.4f));
    EXPECT_FLOAT_EQ(Num(root, "quorin:scanElMax"), -20.0f + 5.0f);
    EXPECT_FLOAT_EQ(Num(root, "quorin:rangeStart"), 2.5f);
    EXPECT_FLOAT_EQ(Num(root, "quorin:rangeEnd"), 30.0f);
    EXPECT_FLOAT_EQ(Num(root, "quorin:clutter"), 0.25f);
    EXPECT_EQ(Num(root, "quorin:snr"), 42);
    EXPECT_EQ(Num(root, "quorin:peaks"), 3);
    EXPECT_EQ(Num(root, "quorin:transZ"), 0);
    EXPECT_FALSE(root.isDefined("quorin:version"));
    EXPECT_EQ(Str(root, "e57LibraryVersion"), "");
    EXPECT_EQ(Num(root, "creationDateTime/dateTimeValue"), start);
    EXPECT_EQ(Num(root, "creationDateTime/isAtomicClockReferenced"), 0);
    EXPECT_EQ(imf.extensionsCount(), 1u);  // quorin only: no normals asked for
    std::string uri;
    EXPECT_TRUE(imf.extensionsLookupPrefix("quorin", uri));
    EXPECT_EQ(uri, "unique fields for Korvalunith implementation");

    const e57::StructureNode scan(root.get("/data3D/0"));
    EXPECT_EQ(ChildNames(scan), (std::vector<std::string>{"name", "guid", "quorin", "indexBounds", "intensityLimits", "colorLimits",
                                                          "cartesianBounds", "pose", "pointGroupingSchemes", "points"}));
    EXPECT_EQ(Str(scan, "name"), "scan A");
    EXPECT_NE(Str(scan, "guid"), Str(root, "guid"));
    EXPECT_EQ(ChildNames(e57::StructureNode(scan.get("intensityLimits"))),
              (std::vector<std::string>{"intensityMaximum", "intensityMinimum"}));
    EXPECT_EQ(Num(scan, "indexBounds/rowMaximum"), 4);
    EXPECT_EQ(Num(scan, "indexBounds/columnMaximum"), 2);
    EXPECT_EQ(Num(scan, "pose/rotation/w"), 1);
    EXPECT_EQ(Str(scan, "pointGroupingSchemes/groupingByLine/idElementName"), "columnIndex");
    EXPECT_EQ(e57::CompressedVectorNode(scan.get("points")).childCount(), 15);
    EXPECT_EQ(Num(scan, "cartesianBounds/yMinimum"), 2.0f);
    EXPECT_EQ(Num(scan, "cartesianBounds/yMaximum"), 4.0f);
}

TEST_F(E57ScanWrite, SelectionKeepsPositionsInTheLineAndBoundsDescribeTheWrittenPoints) {
    // Line 0: unsaturated, saturated, invalid saturated, saturated; line 1: one saturated point.
    PtArray a;
    // The fields of a point are line, x, y, z, azimuth, elevation, amplitude, saturated flag and
    // valid flag. The last ones may be left off, which gives an unsaturated, valid point.
    Fill(a, {{0, 1, 1, 1, 0, 0, 100, 0}, {0, 2, 2, 2, 0, 0, 100, 1}, {0, 9, 9, 9, 0, 0, 100, 1, 0}, {0, 3, 3, 3, 1, 2, 100, 1},
             {1, 4, 4, 4, 5, 6, 100, 1}});
    const std::string file = Path("x_s.e57");
    ASSERT_TRUE(Write(a, file, 0));
    e57::ImageFile imf(file, "r");
    const auto pts = Points(imf, 0);
    ASSERT_EQ(pts.size(), 3u);
    EXPECT_EQ(pts[0].row, 1);  // its place in the line, gaps where points were left out
    EXPECT_EQ(pts[1].row, 3);
    EXPECT_EQ(pts[2].row, 0);
    EXPECT_EQ(pts[2].col, 1);
    // The fourth point has azimuth 1 and elevation 2, so the offsets of 10 and -20 give 11 and
    // -18.
    EXPECT_FLOAT_EQ(pts[1].az, 11.0f);
    EXPECT_FLOAT_EQ(pts[1].el, -18.0f);
    const e57::StructureNode scan(imf.root().get("/data3D/0"));
    EXPECT_EQ(Num(scan, "cartesianBounds/xMinimum"), 2.0);  // not 1 (unsaturated) nor 9 (invalid)
    EXPECT_EQ(Num(scan, "cartesianBounds/xMaximum"), 4.0);
    EXPECT_EQ(Num(scan, "indexBounds/rowMaximum"), 3);
    EXPECT_EQ(Num(scan, "indexBounds/columnMaximum"), 1);
    // Groups name the columnIndex value of their line.
    const auto g = Groups(imf, 0);
    ASSERT_EQ(g.size(), 2u);
    EXPECT_EQ(g[0].id, 0);
    EXPECT_EQ(g[0].count, 2);
    EXPECT_EQ(g[1].id, 1);
    EXPECT_EQ(g[1].start, 2);
    EXPECT_EQ(g[1].count, 1);
}

namespace {

// What the file should describe, walked forward in the plainest way: a line is a run of equal
// line numbers, rows count every point of the line, and the first of equal extremes is kept.
struct Described {
    int32_t rowMaximum = 0, columnMaximum = 0;
    float bounds[6] = {FLT_MAX, -FLT_MAX, FLT_MAX, -FLT_MAX, FLT_MAX, -FLT_MAX};
    float angles[4] = {FLT_MAX, -FLT_MAX, FLT_MAX, -FLT_MAX};
};

// Serves as the independent reference for the bounds test. It works on the plain P list rather
// than on the PtArray handed to the writer, so the two share no code that walks the points.
Described DescribeForward(const std::vector<P>& pts, int selection, float azOffset, float elOffset) {
    Described d;
    int32_t line = -1, position = 0;
    auto extend = [](float* lohi, float v) {
        // The order of the arguments matters. std::min and std::max return their first argument
        // when the two are equal or when a comparison with NaN is false, so the value already held
        // wins. Swapped, a NaN would replace the bound and a later -0 would replace an earlier +0.
        lohi[0] = std::min(lohi[0], v);
        lohi[1] = std::max(lohi[1], v);
    };
    for (size_t i = 0; i < pts.size(); ++i) {
        const P& p = pts[i];
        // Compares with the previous point only, so the line numbers 0, 1, 0 make three lines. The
        // test for i == 0 comes first because there is no point before it to read.
        if (i == 0 || p.line != pts[i - 1].line) {
            ++line;
            position = 0;
        } else {
            ++position;
        }
        // Skipping happens after the position was counted, so left-out points still leave gaps in
        // the rows. With selection 0 and an unsaturated point the test reads true != false, and
        // the point is left out.
        if (!p.valid || (selection == 0) != (p.sat != 0)) continue;
        d.rowMaximum = std::max(d.rowMaximum, position);
        // Needs no std::max, because line only grows during the walk. A trailing line with no
        // selected point never gets here and does not raise the maximum.
        d.columnMaximum = line;
        extend(&d.bounds[0], p.x);
        extend(&d.bounds[2], p.y);
        extend(&d.bounds[4], p.z);
        extend(&d.angles[0], azOffset + p.az);
        extend(&d.angles[2], elOffset + p.el);
    }
    return d;
}

// Bit patterns tell +0 from -0, which == does not. The double read from the file is narrowed
// first; a value that began as a float comes back from that unchanged.
uint32_t Bits(double v) { return std::bit_cast<uint32_t>(static_cast<float>(v)); }

}  // namespace

// Each case is written, read back and compared with DescribeForward on the same points. In the
// first case the runs of line numbers are 0, 1, 0, 2. The fourth run holds only a saturated point,
// so the highest column is 2, and the invalid third point keeps the highest row at 1.
TEST_F(E57ScanWrite, IndexAndCoordinateBoundsAreThoseOfAForwardWalkToTheBit) {
    const float nz = -0.0f;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        int selection;
        std::vector<P> pts;
    };
    const std::vector<Case> cases = {
        {"a line number met again after another line is a new line",
         1,
         {{0, 1, 1, 1}, {0, 2, 2, 2}, {0, 3, 3, 3, 0, 0, 100, 0, 0}, {1, 4, 4, 4}, {1, 5, 5, 5}, {0, 6, 6, 6}, {0, 7, 7, 7},
          {2, 8, 8, 8, 0, 0, 100, 1}}},
        {"the longest line ends in left-out points, the last line has none selected",
         1,
         {{0, 1, 1, 1}, {1, 2, 2, 2}, {1, 3, 3, 3}, {1, 4, 4, 4, 0, 0, 100, 0, 0}, {1, 5, 5, 5, 0, 0, 100, 1}, {2, 6, 6, 6},
          {3, 7, 7, 7, 0, 0, 100, 0, 0}}},
        {"zeros of both signs: the first one met is kept",
         1,
         {{0, 0.0f, nz, 0.0f, nz, 0.0f}, {0, nz, 0.0f, 0.0f, 0.0f, nz}, {1, 0.0f, nz, nz, nz, 0.0f}, {1, nz, nz, 0.0f, 0.0f, 0.0f}}},
        {"saturated points only, the first and last lines without one",
         0,
         {{0, 1, 1, 1}, {1, 2, -2, 2, 3, 3, 800, 1}, {1, 3, 3, -3}, {1, -4, 4, 4, -1, 7, 800, 1}, {2, 5, 5, 5}}},
        {"a NaN is never an extreme",
         1,
         {{0, 1, nan, 1, nan, 2}, {0, nan, 2, 2, 1, nan}, {1, -1, -2, nan, -3, -4}, {1, nan, nan, nan, nan, nan}}},
        {"one point", 1, {{5, -1.5f, 2.5f, -3.5f, 0.25f, -0.75f}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PtArray a;
        Fill(a, c.pts);
        const std::string file = Path("fw.e57");
        ASSERT_TRUE(Write(a, file, c.selection));
        // Pan and tilt are passed because Write hands the same two offsets to the writer. The sums
        // are done in float on this side, and the comparison below is exact, so a different
        // precision in the writer could show up as a last-bit difference.
        const Described want = DescribeForward(c.pts, c.selection, pan, tilt);
        e57::ImageFile imf(file, "r");
        const e57::StructureNode scan(imf.root().get("/data3D/0"));
        EXPECT_EQ(Num(scan, "indexBounds/rowMaximum"), want.rowMaximum);
        EXPECT_EQ(Num(scan, "indexBounds/columnMaximum"), want.columnMaximum);
        const char* bounds[] = {"xMinimum", "xMaximum", "yMinimum", "yMaximum", "zMinimum", "zMaximum"};
        for (int k = 0; k < 6; ++k) {
            EXPECT_EQ(Bits(Num(scan, std::string("cartesianBounds/") + bounds[k])), std::bit_cast<uint32_t>(want.bounds[k])) << bounds[k];
        }
        const char* angles[] = {"quorin:scanAzMin", "quorin:scanAzMax", "quorin:scanElMin", "quorin:scanElMax"};
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(Bits(Num(imf.root(), angles[k])), std::bit_cast<uint32_t>(want.angles[k])) << angles[k];
        }
    }
}

TEST_F(E57ScanWrite, GroupIdIsTheColumnIndexWhenLinesHaveNoSelectedPoint) {
    // Lines 0 and 2 hold saturated points, line 1 none: the second group names column 2.
    PtArray a;
    Fill(a, {{0, 1, 1, 1, 0, 0, 800, 1}, {1, 2, 2, 2}, {2, 3, 3, 3, 0, 0, 800, 1}});
    const std::string file = Path("s.e57");
    ASSERT_TRUE(Write(a, file, 0));
    e57::ImageFile imf(file, "r");
    const auto g = Groups(imf, 0);
    ASSERT_EQ(g.size(), 2u);
    EXPECT_EQ(g[1].id, 2);
    EXPECT_EQ(Points(imf, 0)[1].col, 2);
}

// An amplitude of 780 maps to 65535 and the scale is linear below it. Amplitude 123 gives 123 *
// 65535 / 780 = 10334.365, while 1000 is held at 65535 and -5 at 0.
TEST_F(E57ScanWrite, IntensityIsScaledToSixteenBitsAndClampedAtBothEnds) {
    struct Case {
        float amplitude;
        float intensity;
    };
    const Case cases[] = {{780.0f, 65535.0f}, {1000.0f, 65535.0f}, {123.0f, 123.0f * 65535.0f / 780.0f}, {0.0f, 0.0f}, {-5.0f, 0.0f}};
    std::vector<P> pts;
    for (const Case& c : cases) pts.push_back({0, 1, 1, 1, 0, 0, c.amplitude});
    PtArray a;
    Fill(a, pts);
    const std::string file = Path("i.e57");
    ASSERT_TRUE(Write(a, file, 1));
    e57::ImageFile imf(file, "r");
    const auto read = Points(imf, 0);
    ASSERT_EQ(read.size(), std::size(cases));
    for (size_t i = 0; i < read.size(); ++i) EXPECT_FLOAT_EQ(read[i].intensity, cases[i].intensity) << cases[i].amplitude;
    // The literal checks the scaled value apart from the expression in the table, which would hide
    // a mistake made the same way in both places.
    EXPECT_NEAR(read[2].intensity, 10334.365f, 0.001f);
}

TEST_F(E57ScanWrite, BlocksOfOneHundredAndLinesSpanningBlocks) {
    // The counts cover two full blocks and a rest of 50, exactly one full block with nothing left
    // over, and a single point. In each case the line must stay one group, so a block boundary may
    // not open a new one.
    for (const int count : {250, 100, 1}) {
        PtArray a;
        Fill(a, Grid(1, count));  // one line of every point
        const std::string file = Path(("b" + std::to_string(count) + ".e57").c_str());
        ASSERT_TRUE(Write(a, file, 1));
        e57::ImageFile imf(file, "r");
        EXPECT_EQ(Points(imf, 0).size(), static_cast<size_t>(count));
        const auto g = Groups(imf, 0);
        ASSERT_EQ(g.size(), 1u) << count;
        EXPECT_EQ(g[0].count, count);
        EXPECT_EQ(Num(e57::StructureNode(imf.root().get("/data3D/0")), "indexBounds/rowMaximum"), count - 1);
    }
}

TEST_F(E57ScanWrite, OffsetsDefaultToMinus999AndClutterOffWritesZero) {
    // The point's own angles are still added to the default offset: azimuth -999 + 1.5 = -997.5
    // and elevation -999 - 2.5 = -1001.5. The clutter distance is set to 0.3 on purpose, to show
    // that the switch decides and not the leftover distance.
    PtArray a;
    Fill(a, {{0, 1, 1, 1, 1.5f, -2.5f}});
    settings.ClutterFilterOn = 0;
    settings.ClutterMinDistance = 0.3;
    const std::string file = Path("o.e57");
    ASSERT_TRUE(Write(a, file, 1, false));
    e57::ImageFile imf(file, "r");
    const auto pts = Points(imf, 0);
    EXPECT_FLOAT_EQ(pts[0].az, -999.0f + 1.5f);
    EXPECT_FLOAT_EQ(pts[0].el, -999.0f - 2.5f);
    EXPECT_EQ(Num(imf.root(), "quorin:clutter"), 0.0);
}

TEST_F(E57ScanWrite, NormalsPointBackToTheScanner) {
    PtArray a;
    // The normal is the negated position divided by its length. For (3, 0, 4) the length is 5,
    // which gives (-0.6, 0, -0.8). The second point lies at the origin, where the length is 0 and
    // a plain division would give NaN; its normal must read 0.
    Fill(a, {{0, 3, 0, 4}, {0, 0, 0, 0}});
    const std::string file = Path("n.e57");
    ASSERT_TRUE(Write(a, file, 1, true, true));
    e57::ImageFile imf(file, "r");
    std::string uri;
    EXPECT_TRUE(imf.extensionsLookupPrefix("nor", uri));
    e57::CompressedVectorNode cv(imf.root().get("/data3D/0/points"));
    std::vector<float> nx(2), ny(2), nz(2), x(2), y(2), z(2);
    std::vector<e57::SourceDestBuffer> b = {{imf, "nor:normalX", nx.data(), 2}, {imf, "nor:normalY", ny.data(), 2},
                                            {imf, "nor:normalZ", nz.data(), 2}};
    auto r = cv.reader(b);
    ASSERT_EQ(r.read(), 2u);
    EXPECT_FLOAT_EQ(nx[0], -0.6f);
    EXPECT_FLOAT_EQ(ny[0], 0.0f);
    EXPECT_FLOAT_EQ(nz[0], -0.8f);
    EXPECT_EQ(nx[1], 0.0f);
    EXPECT_TRUE(imf.root().isDefined("/data3D/0/nor"));
}

TEST_F(E57ScanWrite, AnEmptyScanFileHoldsNoPoint) {
    // A part without points is a scan of zero points, not made-up points a reader would take
    // for measured ones; its angle extents say that there is no angle.
    const std::string file = Path("p_s.e57");
    ASSERT_TRUE(manager.WriteEmptyScanFile(file, "s_p", &settings, &start));
    EXPECT_FALSE(fs::exists(file + ".part"));
    e57::ImageFile imf(file, "r");
    EXPECT_EQ(e57::CompressedVectorNode(imf.root().get("/data3D/0/points")).childCount(), 0);
    EXPECT_TRUE(Points(imf, 0).empty());
    EXPECT_TRUE(Groups(imf, 0).empty());
    const e57::StructureNode scan(imf.root().get("/data3D/0"));
    EXPECT_EQ(Str(scan, "name"), "s_p");
    for (const char* field : {"quorin:scanAzMin", "quorin:scanAzMax", "quorin:scanElMin", "quorin:scanElMax"})
        EXPECT_FLOAT_EQ(Num(imf.root(), field), -999.0f) << field;
}

TEST_F(E57ScanWrite, ASelectionWithoutPointsStillGivesAValidEmptyScan) {
    PtArray a;
    Fill(a, Grid(2, 3));  // nothing saturated
    const std::string file = Path("none_s.e57");
    ASSERT_TRUE(Write(a, file, 0));
    e57::ImageFile imf(file, "r");
    EXPECT_EQ(e57::CompressedVectorNode(imf.root().get("/data3D/0/points")).childCount(), 0);
    EXPECT_TRUE(Groups(imf, 0).empty());
    // This is FLT_MAX written out as a double: with no point to extend them, the bounds keep their
    // inverted start. A reader has to take a minimum this large as no extent.
    EXPECT_EQ(Num(e57::StructureNode(imf.root().get("/data3D/0")), "cartesianBounds/xMinimum"), 3.4028234663852886e38);
}

TEST_F(E57ScanWrite, AnUnwritableFolderIsReportedAndLeavesNoFile) {
    PtArray a;
    Fill(a, Grid(1, 3));
    // The folder is never created, so opening the file fails without touching permissions, which a
    // test running as root would bypass.
    const std::string file = Path("missing/sub/x.e57");
    EXPECT_FALSE(Write(a, file, 1));
    EXPECT_TRUE(log.Contains("***** ERROR - unable to create file in Target folder! *****"));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(fs::exists(file + ".part"));
}

TEST_F(E57ScanWrite, AFileIsWrittenUnderATemporaryNameAndReplacesTheOldOneOnlyWhenComplete) {
    // An earlier file of the same name stays as it is when the new one cannot be finished, and
    // no temporary file is left behind either way.
    PtArray a;
    Fill(a, Grid(2, 4));
    const std::string file = Path("r_u.e57");
    ASSERT_TRUE(Write(a, file, 1));
    const auto before = fs::file_size(file);
    std::vector<P> pts;
    // One point more than the limit, with line numbers alternating between 0 and 1. A change of
    // number starts a new line, so each point is a line of its own, and two values are enough
    // however large the limit is compared with the 16-bit line number.
    for (int i = 0; i <= E57Interface::kMaxScanLines; ++i) pts.push_back({static_cast<uint16_t>(i % 2), 1, 1, 1});
    PtArray tooMany;
    Fill(tooMany, pts);
    EXPECT_FALSE(Write(tooMany, file, 1));
    // Size stands in for content here: the refused array has far more points than the 8 of the
    // first file, so a replaced or half-written file would differ in length.
    EXPECT_EQ(fs::file_size(file), before);
    EXPECT_FALSE(fs::exists(file + ".part"));
    PtArray more;
    Fill(more, Grid(3, 40));
    // The refusal must not leave the manager unusable: the same object then replaces the old file,
    // and the 3 * 40 = 120 points read back come from the new one.
    ASSERT_TRUE(Write(more, file, 1));
    EXPECT_FALSE(fs::exists(file + ".part"));
    e57::ImageFile imf(file, "r");
    EXPECT_EQ(Points(imf, 0).size(), 120u);
}

// A file whose writes fail (a full disk; here a file-size limit) is said once, with the
// system's reason, not once per block as data of another version.
TEST_F(E57ScanWrite, AFailedWriteIsSaidOnceWithItsReason) {
    PtArray a;
    // 20000 points, so that the file outgrows the 64 KiB the child is allowed.
    Fill(a, Grid(200, 100));
    const std::string file = Path("limited.e57");
    // The limit is set in a child because a lowered hard limit cannot be raised again by an
    // ordinary process and would hamper the tests that follow. Failed expectations in the child
    // would not reach the parent's gtest either, so the result travels back as the exit status.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only this child is limited; it ignores the signal so the write fails with EFBIG.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{64 * 1024, 64 * 1024};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const bool written = Write(a, file, 1);
        // Each message adds 1 to a counter when it matches. The reason must appear exactly once
        // and neither of the more general errors may appear at all; a message per block would
        // raise the count above 1.
        int said = 0, other = 0;
        for (const std::string& text : log.Texts()) {
            said += text.find("ERROR - E57 file " + file + " cannot be written: ") != std::string::npos &&
                    text.find(std::strerror(EFBIG)) != std::string::npos;
            other += text.find("Data not compatible") != std::string::npos ||
                     text.find("could not be completed") != std::string::npos;
            // Standard error is unbuffered, so these lines are out before _exit, which does not
            // flush stdio buffers.
            std::fprintf(stderr, "child: %s\n", text.c_str());
        }
        ::_exit(!written && said == 1 && other == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit status, so this has to hold before WEXITSTATUS means
    // anything.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "see the child's lines above";
}

TEST_F(E57ScanWrite, MoreLinesThanTheTableHoldsAreRefused) {
    std::vector<P> pts;
    // The loop runs to the limit inclusive, which makes exactly one line too many. The refusal
    // must also leave no file under the final name, where none existed before.
    for (int i = 0; i <= E57Interface::kMaxScanLines; ++i) pts.push_back({static_cast<uint16_t>(i % 2), 1, 1, 1});
    PtArray a;
    Fill(a, pts);
    const std::string file = Path("lines.e57");
    EXPECT_FALSE(Write(a, file, 1));
    EXPECT_TRUE(log.Contains("!!!!! ERROR - INCREASE MAX SCAN LINE COUNT IN E57INTERFACE CLASS !!!!!"));
    EXPECT_FALSE(fs::exists(file));
}

// A recording processed again, on another machine or into another folder, gives the same files
// to the byte: the GUIDs are named by the content. Any change of what the file holds gives the
// file and its scans other GUIDs.
TEST_F(E57ScanWrite, TheGuidsFollowTheContentAndNothingElse) {
    struct Inputs {
        std::vector<P> points;
        std::string name = "0315_1200";
        double start = 123456.5;
        float pan = 10.0f;
        ProcessingSettings settings;
    };
    struct Written {
        std::string bytes, fileGuid, scanGuid;
    };
    // Builds the array anew from the inputs, writes it in one of the two file forms and returns
    // the raw bytes with both GUIDs. It uses EXPECT and not ASSERT, since a failing ASSERT returns
    // without a value and does not compile in a function that returns one.
    auto write = [&](const Inputs& in, const std::string& file, bool recording) {
        PtArray a;
        Fill(a, in.points);
        if (recording) {
            EXPECT_EQ(manager.WriteRecordingFile(a, file, in.name, in.name + "_u", &in.start, &in.pan, &tilt, &in.settings), true);
        } else {
            EXPECT_TRUE(manager.WriteScanFile(a, in.name, file, &in.start, &in.pan, &tilt, &in.settings, 1, false));
        }
        std::ifstream bytes(file, std::ios::binary);
        Written w{std::string(std::istreambuf_iterator<char>(bytes), {}), {}, {}};
        e57::ImageFile imf(file, "r");
        w.fileGuid = Str(imf.root(), "guid");
        w.scanGuid = Str(e57::StructureNode(imf.root().get("/data3D/0")), "guid");
        return w;
    };
    Inputs base;
    base.points = Grid(4, 6, 5);
    const std::pair<const char*, std::function<void(Inputs&)>> changes[] = {
        {"a coordinate by its last bit", [](Inputs& in) { in.points[7].y = std::nextafter(in.points[7].y, 9.0f); }},
        {"an intensity", [](Inputs& in) { in.points[3].amp += 1.0f; }},
        {"a point dropped by a filter", [](Inputs& in) { in.points[9].valid = 0; }},
        {"a point's line", [](Inputs& in) { in.points[6].line = 0; }},
        {"the scan's name", [](Inputs& in) { in.name += "2"; }},
        {"the recording's time", [](Inputs& in) { in.start += 1.0; }},
        {"the pan offset", [](Inputs& in) { in.pan += 0.5f; }},
        {"the SNR limit", [](Inputs& in) { in.settings.LowIntensityLevel += 1; }},
    };
    // Braced upper-case form with version digit 8, the UUID version left for custom schemes, and a
    // variant digit of 8, 9, A or B. It is static so the pattern is compiled once.
    static const std::regex registry(R"(\{[0-9A-F]{8}-[0-9A-F]{4}-8[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\})");
    for (const bool recording : {false, true}) {
        SCOPED_TRACE(recording ? "a recording's two-scan file" : "a one-scan file");
        const Written first = write(base, Path("first.e57"), recording);
        // Only the path differs from the first call, so equal bytes show that the file's name is
        // not part of its content or its GUIDs.
        const Written again = write(base, Path("elsewhere.e57"), recording);
        EXPECT_TRUE(again.bytes == first.bytes) << "written twice from the same points";
        EXPECT_TRUE(std::regex_match(first.fileGuid, registry)) << first.fileGuid;
        // Only the first 38 characters are matched, the length of one braced GUID, so a scan GUID
        // may carry a suffix after it.
        EXPECT_TRUE(std::regex_match(first.scanGuid.substr(0, 38), registry)) << first.scanGuid;
        EXPECT_NE(first.fileGuid, first.scanGuid.substr(0, 38));
        for (const auto& [what, apply] : changes) {
            SCOPED_TRACE(what);
            Inputs in = base;
            apply(in);
            const Written changed = write(in, Path("changed.e57"), recording);
            // Both GUIDs have to move. If only one did, two different files could still share an
            // identifier for the file or for the scan.
            EXPECT_NE(changed.fileGuid, first.fileGuid);
            EXPECT_NE(changed.scanGuid, first.scanGuid);
        }
    }
}

TEST(E57PointWriter, ABlockTheFileRefusesReturnsFalseAndNamesTheVersion) {
    platform::ManualClock clock;
    platform::ScopedTestClock useClock(clock);
    TempDir dir;
    RecordingSink log;
    E57Interface w("7.1", &log);
    const std::string file = (dir.Path() / "r.e57").string();
    ASSERT_TRUE(w.CreateNewFile(file, "s", "{F}", "{S}", false, {}));
    E57ScanLimits limits;
    // The pairs are the lowest and highest row, column and return index. They set the range the
    // points may take, so a return index of 1 lies outside 0 to 0.
    limits.indexBounds = std::make_unique<E57IndexBounds>(E57IndexBounds{0, 9, 0, 9, 0, 0});
    w.WriteScanHeader(&limits, nullptr);
    ASSERT_TRUE(w.CreatePointGrouping());
    E57PointBlock block;
    block.returnIndex[0] = 1;  // the prototype allows 0 only
    EXPECT_FALSE(w.WriteScanData(1, block, kE57RowColumn | kE57ReturnIndex));
    EXPECT_TRUE(log.Contains("Data not compatible with version 7.1"));
    block.returnIndex[0] = 0;
    // The same block with a legal value goes through, so a refusal does not end the scan. The
    // count of 1 read back at the end shows that the refused point left nothing in the file.
    EXPECT_TRUE(w.WriteScanData(1, block, kE57RowColumn | kE57ReturnIndex));
    EXPECT_TRUE(w.CloseFile());
    e57::ImageFile imf(file, "r");
    EXPECT_EQ(e57::CompressedVectorNode(imf.root().get("/data3D/0/points")).childCount(), 1);
}

// The line table grows with the lines written: every entry stays right across its growth
// steps, the lines not written read 0, and a second scan's shorter table leaves nothing of the
// first behind.
TEST(E57PointWriter, LineTableHoldsEveryLineAcrossItsGrowth) {
    platform::ManualClock clock;
    platform::ScopedTestClock useClock(clock);
    TempDir dir;
    E57Interface w("7.1");
    ASSERT_TRUE(w.CreateNewFile((dir.Path() / "g.e57").string(), "s", "{F}", "{S}", false, {}));
    constexpr int kLines = 10000;  // past the first room and two doublings
    // Returns false rather than asserting, because ASSERT needs a void function; the callers
    // assert on the result.
    auto writeScan = [&w](int lines) {
        E57ScanLimits limits;
        limits.indexBounds = std::make_unique<E57IndexBounds>(E57IndexBounds{0, 1, 0, kLines - 1, 0, 0});
        w.WriteScanHeader(&limits, nullptr);
        w.CreatePointGrouping();
        E57PointBlock block;
        // Two points a line: blocks of 100 points hold 50 lines each.
        for (int first = 0; first < 2 * lines; first += 100) {
            const int n = std::min(100, 2 * lines - first);
            for (int k = 0; k < n; ++k) block.columnIndex[static_cast<size_t>(k)] = (first + k) / 2;
            if (!w.WriteScanData(n, block, kE57RowColumn))
                return false;
        }
        return true;
    };
    ASSERT_TRUE(writeScan(kLines));
    ASSERT_EQ(w.ScanLineCount(), kLines);
    // The pairs lie on either side of 4096 and 8192, where a table growing by doubling would move
    // its entries; the first and the last line complete the check.
    for (const int line : {0, 1, 4095, 4096, 8191, 8192, kLines - 1}) {
        SCOPED_TRACE(line);
        EXPECT_EQ(w.GroupId(line), line);
        EXPECT_EQ(w.GroupStart(line), 2u * static_cast<uint32_t>(line));
        EXPECT_EQ(w.GroupCount(line), 2u);
    }
    // Covers the first line not written, the last index allowed, and one step outside the range at
    // both ends. These reads must give 0 even though the table has not grown that far.
    for (const int line : {kLines, E57Interface::kMaxScanLines - 1, E57Interface::kMaxScanLines, -1}) {
        SCOPED_TRACE(line);
        EXPECT_EQ(w.GroupId(line), 0);
        EXPECT_EQ(w.GroupStart(line), 0u);
        EXPECT_EQ(w.GroupCount(line), 0u);
    }
    // The first scan's groups go into the file before AddScan, because the lines of the next scan
    // take their place in the table.
    w.WritePointGrouping();
    ASSERT_TRUE(w.AddScan("t", "{T}"));
    ASSERT_TRUE(writeScan(3));
    EXPECT_EQ(w.ScanLineCount(), 3);
    EXPECT_EQ(w.GroupCount(2), 2u);
    EXPECT_EQ(w.GroupId(3), 0);
    EXPECT_EQ(w.GroupStart(kLines - 1), 0u);
    EXPECT_TRUE(w.CloseFile());
}

// Near the line limit a block is counted line by line: one that stays within it is written even
// when it holds more points than lines are left, one that would pass it is refused whole.
TEST(E57PointWriter, ABlockIsRefusedOnlyWhenItsNewLinesPassTheLimit) {
    platform::ManualClock clock;
    platform::ScopedTestClock useClock(clock);
    TempDir dir;
    RecordingSink log;
    E57Interface w("7.1", &log);
    const std::string file = (dir.Path() / "limit.e57").string();
    ASSERT_TRUE(w.CreateNewFile(file, "s", "{F}", "{S}", false, {}));
    constexpr int kMax = E57Interface::kMaxScanLines;
    E57ScanLimits limits;
    // The highest column is kMax and not kMax - 1, so the column one past the limit is still a
    // legal value for the file. The refusal below then comes from the line count and not from the
    // value range.
    limits.indexBounds = std::make_unique<E57IndexBounds>(E57IndexBounds{0, 0, 0, kMax, 0, 0});
    w.WriteScanHeader(&limits, nullptr);
    ASSERT_TRUE(w.CreatePointGrouping());
    E57PointBlock block;
    // A line a point, up to the last 100 lines.
    for (int first = 0; first < kMax - 100; first += 100) {
        for (int k = 0; k < 100; ++k) block.columnIndex[static_cast<size_t>(k)] = first + k;
        ASSERT_TRUE(w.WriteScanData(100, block, kE57RowColumn)) << first;
    }
    struct Step {
        const char* what;
        std::vector<int32_t> columns;
        bool written;
        int32_t linesAfter;
    };
    // An empty column list stands for the remaining 100 lines, which are filled in below. The
    // second step adds three points while no line is left, which is fine since they continue the
    // last one. In the third, the middle point needs a new line, and its two neighbours must not
    // be written either.
    const Step steps[] = {
        {"the last 100 lines: exactly at the limit", {}, true, kMax},
        {"more points than lines left, all on the last line", {kMax - 1, kMax - 1, kMax - 1}, true, kMax},
        {"one point on a new line among old ones", {kMax - 1, kMax, kMax - 1}, false, kMax},
    };
    uint32_t points = static_cast<uint32_t>(kMax - 100);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        std::vector<int32_t> columns = step.columns;
        if (columns.empty()) {
            for (int k = 0; k < 100; ++k) columns.push_back(kMax - 100 + k);
        }
        for (size_t k = 0; k < columns.size(); ++k) block.columnIndex[k] = columns[k];
        const bool said = log.Contains("INCREASE MAX SCAN LINE COUNT");
        EXPECT_EQ(w.WriteScanData(static_cast<int>(columns.size()), block, kE57RowColumn), step.written);
        // The sink keeps its messages, so after a refusal the text stays present. It may be there
        // only if this step was refused or it was there before the step.
        EXPECT_EQ(log.Contains("INCREASE MAX SCAN LINE COUNT"), !step.written || said);
        if (step.written) points += static_cast<uint32_t>(columns.size());
        EXPECT_EQ(w.ScanLineCount(), step.linesAfter);
        EXPECT_EQ(w.RunningPointCount(), points);
    }
    EXPECT_EQ(w.GroupId(kMax - 1), kMax - 1);
    // One point from the first step and three from the second. A count of 5 or more would mean
    // that points of the refused block were entered.
    EXPECT_EQ(w.GroupCount(kMax - 1), 4u);
    EXPECT_TRUE(w.CloseFile());
    e57::ImageFile imf(file, "r");
    EXPECT_EQ(e57::CompressedVectorNode(imf.root().get("/data3D/0/points")).childCount(), points);  // nothing of the refused block
}

TEST(E57PointWriter, LineTableFollowsColumnValuesAcrossBlocksAndScans) {
    platform::ManualClock clock;
    platform::ScopedTestClock useClock(clock);
    TempDir dir;
    E57Interface w("7.1");
    ASSERT_TRUE(w.CreateNewFile((dir.Path() / "l.e57").string(), "s", "{F}", "{S}", false, {}));
    E57ScanLimits limits;
    limits.indexBounds = std::make_unique<E57IndexBounds>(E57IndexBounds{0, 199, 0, 9, 0, 0});
    w.WriteScanHeader(&limits, nullptr);
    w.CreatePointGrouping();
    E57PointBlock block;
    // The id is the column value while the index is the order of arrival: column 5 becomes entry 0
    // with three points, and column 7 becomes entry 1 starting at point 3.
    const int32_t cols[] = {5, 5, 5, 7, 7};
    for (int i = 0; i < 5; ++i) block.columnIndex[static_cast<size_t>(i)] = cols[i];
    ASSERT_TRUE(w.WriteScanData(5, block, kE57RowColumn));
    EXPECT_EQ(w.ScanLineCount(), 2);
    EXPECT_EQ(w.GroupId(0), 5);
    EXPECT_EQ(w.GroupCount(0), 3u);
    EXPECT_EQ(w.GroupId(1), 7);
    EXPECT_EQ(w.GroupStart(1), 3u);
    // The next block continues column 7: still one group.
    block.columnIndex.fill(7);
    ASSERT_TRUE(w.WriteScanData(100, block, kE57RowColumn));
    EXPECT_EQ(w.ScanLineCount(), 2);
    // Two points from the first block and 100 from the second. The writer has to remember the last
    // column between calls, or the second block would open a third entry.
    EXPECT_EQ(w.GroupCount(1), 102u);
    // A new scan starting in the column the last one ended in enters its first line.
    w.WritePointGrouping();
    ASSERT_TRUE(w.AddScan("t", "{T}"));
    E57ScanLimits limits2;
    limits2.indexBounds = std::make_unique<E57IndexBounds>(E57IndexBounds{0, 199, 0, 9, 0, 0});
    w.WriteScanHeader(&limits2, nullptr);
    w.CreatePointGrouping();
    // The block still holds column 7 throughout, the column the first scan ended in. If the
    // remembered column survived AddScan, these points would count as a continuation and the new
    // scan would have no line.
    ASSERT_TRUE(w.WriteScanData(100, block, kE57RowColumn));
    EXPECT_EQ(w.ScanLineCount(), 1);
    EXPECT_EQ(w.GroupId(0), 7);
    EXPECT_EQ(w.GroupCount(0), 100u);
    EXPECT_TRUE(w.CloseFile());
}

TEST(E57FileWriter, ExplicitVersionsAndAHundredScansAtMost) {
    platform::ManualClock clock;
    platform::ScopedTestClock useClock(clock);
    TempDir dir;
    RecordingSink log;
    E57Interface w("7.1", &log);
    const std::string file = (dir.Path() / "v.e57").string();
    E57RootFields fields;
    fields.versionMajor = 2;
    fields.versionMinor = 5;
    ASSERT_TRUE(w.CreateNewFile(file, "s0", "{F}", "{S0}", false, fields));
    // Starts at 1 because CreateNewFile already made the first scan, so 99 more reach the limit of
    // 100. The next one must be refused without spoiling the file, which is closed and read back
    // afterwards.
    for (int i = 1; i < E57Interface::kMaxScans; ++i) ASSERT_TRUE(w.AddScan("s", "{S}"));
    EXPECT_FALSE(w.AddScan("one too many", "{X}"));
    EXPECT_TRUE(log.Contains("at most 100 scans"));
    EXPECT_TRUE(w.CloseFile());
    e57::ImageFile imf(file, "r");
    EXPECT_EQ(Num(imf.root(), "versionMajor"), 2);
    EXPECT_EQ(Num(imf.root(), "versionMinor"), 5);
    EXPECT_EQ(e57::VectorNode(imf.root().get("data3D")).childCount(), 100);
    // Only the version numbers were set in the root fields, so the scan angles must be missing
    // altogether and not written with a default.
    EXPECT_FALSE(imf.root().isDefined("quorin:scanAzMin"));
    EXPECT_TRUE(imf.root().isDefined("/data3D/99/points"));  // every scan valid, even without points
}

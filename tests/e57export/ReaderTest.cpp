// Reading E57 files back: file-level values, scan headers, point blocks and the line count,
// for our own files and for files of other writers (scaled coordinates, odd node types).
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "e57export/E57FileManager.h"
#include "platform/Clock.h"
#include "processing/ProcessingSettings.h"
#include "tests/e57export/E57ExportTestUtil.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"

using namespace e57export_test;
using namespace e57;

namespace {

// Fixture with one reader that a test can point at several files in turn, and a helper that builds
// files directly with the E57 library, without our writer.
class E57Reader : public ::testing::Test {
protected:
    platform::ManualClock clock;
    platform::ScopedTestClock useClock{clock};
    TempDir dir;
    RecordingSink log;
    // Gets the address of log, so log has to be declared before it.
    E57Interface reader{"7.1", &log};

    std::string Path(const char* name) { return (dir.Path() / name).string(); }

    // A file of another writer: root basics, one scan built by `fill`, optional images2D.
    std::string Foreign(const char* name, const std::function<void(ImageFile&, StructureNode&)>& fill, bool images = true) {
        const std::string file = Path(name);
        ImageFile imf(file, "w");
        // The prefix is registered before fill runs, because fill may set elements that use it.
        imf.extensionsAdd("quorin", "unique fields for Korvalunith implementation");
        StructureNode root = imf.root();
        root.set("formatName", StringNode(imf, "ASTM E57 3D Imaging Data File"));
        root.set("guid", StringNode(imf, "{FOREIGN}"));
        root.set("versionMajor", IntegerNode(imf, 1));
        root.set("versionMinor", IntegerNode(imf, 0));
        fill(imf, root);
        // Left out on request, to give a file that lacks only this element.
        if (images) root.set("images2D", VectorNode(imf, true));
        // The library completes a file opened for writing on close, so the path is returned only
        // after that.
        imf.close();
        return file;
    }
};

// A scan of n points with scaled-integer coordinates (scale 0.001, offset 10) and columns.
void ScaledScan(ImageFile& imf, StructureNode& root, int n, const std::vector<int64_t>& columns = {}) {
    // The flag allows children of differing structure.
    VectorNode data3D(imf, true);
    root.set("data3D", data3D);
    StructureNode scan(imf);
    data3D.append(scan);
    scan.set("guid", StringNode(imf, "{SCAN}"));
    StructureNode proto(imf);
    // A stored integer stands for value * scale + offset: 1500 * 0.001 + 10 = 11.5. The limits
    // apply to the stored integer, so coordinates run from -90 to 110.
    proto.set("cartesianX", ScaledIntegerNode(imf, 0, -100000, 100000, 0.001, 10.0));
    proto.set("cartesianY", ScaledIntegerNode(imf, 0, -100000, 100000, 0.001, 10.0));
    proto.set("cartesianZ", ScaledIntegerNode(imf, 0, -100000, 100000, 0.001, 10.0));
    // The field exists only when columns are given. Its wide limits admit values that don't fit in
    // 32 bits.
    if (!columns.empty()) proto.set("columnIndex", IntegerNode(imf, 0, INT64_MIN / 2, INT64_MAX / 2));
    CompressedVectorNode cv(imf, proto, VectorNode(imf, true));
    // The vector must be attached to the file before a writer can be opened on it.
    scan.set("points", cv);
    // One buffer serves all three axes, so each point lies at (11.5, 11.5, 11.5).
    std::vector<int64_t> raw(static_cast<size_t>(n), 1500);
    std::vector<int64_t> col = columns;
    // The buffers of one writer must have equal lengths, so a shorter list is filled up with zeros
    // and a longer one is cut to n.
    col.resize(static_cast<size_t>(n));
    // The buffers hand over the stored integers as they are; no scaling is applied on writing.
    std::vector<SourceDestBuffer> b = {{imf, "cartesianX", raw.data(), raw.size()}, {imf, "cartesianY", raw.data(), raw.size()},
                                       {imf, "cartesianZ", raw.data(), raw.size()}};
    if (!columns.empty()) b.emplace_back(imf, "columnIndex", col.data(), col.size());
    auto w = cv.writer(b);
    w.write(raw.size());
    // The writer is closed before Foreign closes the file it writes to.
    w.close();
}

}  // namespace

TEST_F(E57Reader, OwnFileReadsBackItsValuesHeadersAndPoints) {
    E57FileManager manager("7.1", &log);
    ProcessingSettings settings;
    // Comes back below as quorin.peaks.
    settings.PointsPerPulse = 2;
    PtArray a;
    Fill(a, Grid(3, 100, 0));  // 300 points: blocks 100, 100, 100, 0
    const double start = 42.0;
    const float pan = 1.0f, tilt = 2.0f;
    const std::string file = Path("own.e57");
    ASSERT_TRUE(manager.WriteScanFile(a, "u_own", file, &start, &pan, &tilt, &settings, 1, false));

    ASSERT_TRUE(reader.OpenExistingFile(file));
    EXPECT_EQ(reader.ScanCount(), 1);
    EXPECT_EQ(reader.ScanName(0), "u_own");
    // Counts the lines of the grid, not its 300 points.
    EXPECT_EQ(reader.ScanLineCount(), 3);
    E57FileConfig c;
    EXPECT_TRUE(reader.ReadFileConfig(c));
    EXPECT_EQ(c.formatName, "ASTM E57 3D Imaging Data File");
    EXPECT_EQ(c.versionMajor, 1u);
    EXPECT_EQ(c.quorin.peaks, 2);
    EXPECT_FLOAT_EQ(c.quorin.rangeEnd, 30.0f);
    // The smallest scan angle of the grid is -10 and the pan of 1 is added to it, giving -9.
    EXPECT_FLOAT_EQ(c.quorin.scanAzMin, 1.0f - 10.0f);
    EXPECT_EQ(c.creationDateTime, 42.0);
    EXPECT_EQ(c.firstScanPointCount, 300u);
    const E57ScanLimits& l = reader.ScanLimits(0);
    ASSERT_TRUE(l.indexBounds && l.intensityLimits && l.colorLimits && l.cartesianBounds);
    EXPECT_FALSE(l.sphericalBounds);
    // Rows and columns count from 0: 100 points a line end at 99, 3 lines end at 2.
    EXPECT_EQ(l.indexBounds->rowMaximum, 99);
    EXPECT_EQ(l.indexBounds->columnMaximum, 2);
    EXPECT_EQ(l.intensityLimits->intensityMaximum, 65535.0f);
    EXPECT_EQ(l.colorLimits->colorBlueMaximum, 255);
    ASSERT_TRUE(reader.ScanInfo(0).pose);
    // A quaternion with w of 1 stands for no rotation.
    EXPECT_EQ(reader.ScanInfo(0).pose->w, 1.0f);

    E57PointBlock block;
    // Chooses which arrays of the block are wanted besides the coordinates.
    const uint32_t fields = kE57RowColumn | kE57Intensity | kE57CartesianInvalidState | kE57ScanAngles;
    std::vector<int32_t> sizes;
    int32_t n = 0;
    // A full block doesn't tell whether more points follow, so reading goes on until a short one.
    // As 300 is a multiple of 100, that takes a fourth read, which returns 0.
    do {
        n = reader.ReadScanData(0, block, fields);
        sizes.push_back(n);
        if (sizes.size() == 2) {
            EXPECT_EQ(block.columnIndex[0], 1);
            EXPECT_EQ(block.rowIndex[5], 5);
            EXPECT_FLOAT_EQ(block.x(5), 1.0f + 0.01f * 105.0f);
            EXPECT_FLOAT_EQ(block.scanAz[5], 1.0f - 10.0f + 0.5f);
        }
    } while (n == 100);
    EXPECT_EQ(sizes, (std::vector<int32_t>{100, 100, 100, 0}));
    reader.CloseFile();
    EXPECT_FALSE(reader.HasImageFile());
}

TEST_F(E57Reader, ScaledCoordinatesComeBackWithScaleAndOffset) {
    const std::string file = Foreign("scaled.e57", [](ImageFile& imf, StructureNode& root) { ScaledScan(imf, root, 250); });
    ASSERT_TRUE(reader.OpenExistingFile(file));
    E57PointBlock block;
    std::vector<int32_t> sizes;
    int32_t n;
    do {
        // The file has neither intensity nor columns; asking for them must not stop the
        // coordinates from being read.
        n = reader.ReadScanData(0, block, kE57RowColumn | kE57Intensity);
        sizes.push_back(n);
        EXPECT_FLOAT_EQ(block.x(0), 1500 * 0.001f + 10.0f);
    } while (n == 100);
    // Here the last block is short but not empty, so the loop ends without a further read.
    EXPECT_EQ(sizes, (std::vector<int32_t>{100, 100, 50}));
    EXPECT_FLOAT_EQ(reader.CoordinateScale()[2], 0.001f);
}

// The count is one of distinct values. Gaps, a negative column and one beyond 32 bits must each
// count once, where a count taken from the highest column would give 5000000001.
TEST_F(E57Reader, LineCountTakesAnyColumnValueSafely) {
    const std::string file = Foreign("cols.e57", [](ImageFile& imf, StructureNode& root) {
        ScaledScan(imf, root, 7, {0, 0, 1, 1, 5, -3, 5000000000LL});
    });
    ASSERT_TRUE(reader.OpenExistingFile(file));
    EXPECT_EQ(reader.ScanLineCount(), 5);  // 0, 1, 5, -3 and the huge one
}

// Three refusals: no file at all, a file without images2D, and a file whose data3D has no scan.
TEST_F(E57Reader, MissingPartsOfTheFileAreRefused) {
    EXPECT_FALSE(reader.OpenExistingFile(Path("nowhere.e57")));
    EXPECT_TRUE(log.Contains("***** ERROR - File does not exist *****"));

    const std::string noImages = Foreign("noimages.e57", [](ImageFile& imf, StructureNode& root) { ScaledScan(imf, root, 3); }, false);
    // The one reader is reset before each further attempt.
    reader.Reset();
    EXPECT_FALSE(reader.OpenExistingFile(noImages));

    // The list of scans exists here and images2D is present, so the empty list is the only thing
    // amiss.
    const std::string empty = Foreign("empty.e57", [](ImageFile& imf, StructureNode& root) { root.set("data3D", VectorNode(imf, true)); });
    reader.Reset();
    EXPECT_FALSE(reader.OpenExistingFile(empty));
}

TEST_F(E57Reader, ExtensionFieldsOfTheWrongTypeReadAsZeroOrFive) {
    const std::string file = Foreign("types.e57", [](ImageFile& imf, StructureNode& root) {
        // A string where a number belongs: it reads as 0.
        root.set("quorin:scanAzMin", StringNode(imf, "not a number"));
        root.set("quorin:scanAzMax", FloatNode(imf, 12.5));
        // An integer is expected here, so the float 3.0 is not converted and the reader falls back
        // to 5.
        root.set("quorin:peaks", FloatNode(imf, 3.0));
        ScaledScan(imf, root, 1);
    });
    ASSERT_TRUE(reader.OpenExistingFile(file));
    E57FileConfig c;
    c.quorin.rangeStart = 7.0f;  // absent fields keep what the caller had
    // The result reports the wrong types, yet the fields that could be read are filled in all the
    // same, as scanAzMax shows.
    EXPECT_FALSE(reader.ReadFileConfig(c));
    EXPECT_EQ(c.quorin.scanAzMin, 0.0f);
    EXPECT_EQ(c.quorin.scanAzMax, 12.5f);
    EXPECT_EQ(c.quorin.peaks, 5);
    EXPECT_EQ(c.quorin.rangeStart, 7.0f);
}

TEST_F(E57Reader, HeaderGroupsReadIntoTheSetsAndZeroing) {
    const std::string file = Foreign("header.e57", [](ImageFile& imf, StructureNode& root) {
        ScaledScan(imf, root, 2);
        // Fetched by path from the finished scan. Nodes are handles, so what is set on this one
        // goes into the file.
        StructureNode scan(root.get("/data3D/0"));
        StructureNode cb(imf);
        scan.set("cartesianBounds", cb);
        // Only one of the bounds is written, to show below what happens to the others.
        cb.set("xMinimum", FloatNode(imf, -1.0));
        StructureNode pose(imf);
        scan.set("pose", pose);
        StructureNode rot(imf);
        pose.set("rotation", rot);
        rot.set("w", FloatNode(imf, 0.5));
        StructureNode end(imf);
        scan.set("acquisitionEnd", end);
        end.set("dateTimeValue", FloatNode(imf, 99.0));
        scan.set("sensorModel", StringNode(imf, "M"));
        scan.set("temperature", FloatNode(imf, 12.0));
    });
    ASSERT_TRUE(reader.OpenExistingFile(file));
    E57ScanLimits limits;
    E57ScanInfo info;
    // The file has no name or description, so this record must come through the read untouched.
    info.text = std::make_unique<E57TextInfo>(E57TextInfo{"kept", "kept"});
    limits.cartesianBounds = std::make_unique<E57CartesianBounds>();
    // A value the file doesn't supply; it must survive next to the xMinimum that it does supply.
    limits.cartesianBounds->zMaximum = 8.0f;
    std::string name = "unchanged", guid;
    reader.ReadScanHeader(0, &name, &guid, &limits, &info);
    // The scan has no name element, so the caller's string is left alone.
    EXPECT_EQ(name, "unchanged");
    EXPECT_EQ(guid, "{SCAN}");
    EXPECT_EQ(limits.cartesianBounds->xMinimum, -1.0f);
    EXPECT_EQ(limits.cartesianBounds->zMaximum, 8.0f);
    // A group that is absent from the file and was not set by the caller stays null.
    EXPECT_FALSE(limits.indexBounds);
    // These were null before the read; a single element of a group in the file is enough to create
    // its record.
    ASSERT_TRUE(info.pose && info.acquisition && info.sensor && info.environment);
    EXPECT_EQ(info.pose->w, 0.5f);
    EXPECT_EQ(info.acquisition->endDateTime, 99.0);
    EXPECT_EQ(info.sensor->model, "M");
    EXPECT_EQ(info.environment->temperature, 12.0f);
    EXPECT_EQ(info.text->name, "kept");
    // Zeroing clears the contents but keeps the records allocated, so they can still be
    // dereferenced here.
    E57Interface::ZeroScanRecords(&limits, &info);
    EXPECT_EQ(info.sensor->model, "");
    EXPECT_EQ(limits.cartesianBounds->zMaximum, 0.0f);
    // Emptying releases the records themselves, so the pointers are null afterwards.
    E57Interface::EmptyScanRecords(limits, info);
    EXPECT_FALSE(limits.cartesianBounds);
    EXPECT_FALSE(info.pose);
}

// Writes a header without points and reads it back with a second object. The values within a group
// mostly differ, so swapped fields would show.
TEST_F(E57Reader, AHeaderWrittenAgainReproducesEveryGroup) {
    E57ScanLimits limits;
    E57ScanInfo info;
    limits.indexBounds = std::make_unique<E57IndexBounds>(E57IndexBounds{0, 4, 0, 2, 0, 0});
    limits.sphericalBounds = std::make_unique<E57SphericalBounds>(E57SphericalBounds{1, 2, 3, 4, 5, 6});
    info.sensor = std::make_unique<E57SensorInfo>(E57SensorInfo{"V", "M", "S", "H", "SW", "FW"});
    info.acquisition = std::make_unique<E57Acquisition>(E57Acquisition{1.5, 1, 2.5, 0});
    info.text = std::make_unique<E57TextInfo>(E57TextInfo{"n", "d"});
    info.environment = std::make_unique<E57Environment>(E57Environment{4, 50, 101});
    E57Interface writer("7.1", &log);
    const std::string file = Path("hdr.e57");
    ASSERT_TRUE(writer.CreateNewFile(file, "n", "{F}", "{S}", false, {}));
    // The records move to the writer with this call, so the caller must not dereference them
    // afterwards.
    writer.WriteScanHeader(&limits, &info);
    EXPECT_FALSE(limits.indexBounds);  // taken over by the writer
    // Grouping comes after the header and before the close that finishes the file.
    ASSERT_TRUE(writer.CreatePointGrouping());
    ASSERT_TRUE(writer.CloseFile());

    ASSERT_TRUE(reader.OpenExistingFile(file));
    const E57ScanLimits& l = reader.ScanLimits(0);
    const E57ScanInfo& i = reader.ScanInfo(0);
    ASSERT_TRUE(l.sphericalBounds && i.sensor && i.acquisition && i.text && i.environment);
    // The last of the six values given above, so the order of the fields is checked as well.
    EXPECT_EQ(l.sphericalBounds->azimuthEnd, 6.0f);
    EXPECT_EQ(i.sensor->firmwareVersion, "FW");
    EXPECT_EQ(i.acquisition->startAtomicClock, 1);
    EXPECT_EQ(i.acquisition->endDateTime, 2.5);
    EXPECT_EQ(i.text->description, "d");
    EXPECT_EQ(i.environment->atmosphericPressure, 101.0f);
}

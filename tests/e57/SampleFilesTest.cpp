// Files of other writers open and read: scaled-integer and float coordinates, colour, blobs,
// extension namespaces, zero points, missing index packets; a damaged page is refused.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "e57/E57Foundation.h"
#include "tests/e57/E57TestUtil.h"

using namespace e57;

namespace {

// Opens files produced by other programs and checks selected nodes, point values and record counts
// against fixed expectations. The fixture looks for the sample folder before each test and skips
// when it is not there. Past that point a missing file counts as a failure: Sample records it and
// still returns the path, so the test goes on to the open call. The tests bind plain vectors as
// buffers and call read until it returns 0, or once where the buffer holds all points.
std::string Sample(const char* name) {
    const auto p = e57test::SampleDir() / name;
    if (!std::filesystem::exists(p)) ADD_FAILURE() << "sample file missing: " << p;
    return p.string();
}

}  // namespace

// The samples are other writers' files, kept in the project's shared folder beside the source
// tree rather than in the repository. A clone elsewhere skips these cases and says how to point
// at them; a shared folder that holds the samples but lacks one is a failure.
class SampleFiles : public ::testing::Test {
protected:
    // A skip raised in SetUp keeps the test body from running, so no sample is opened without the
    // folder.
    void SetUp() override {
        const auto dir = e57test::SampleDir();
        std::error_code ec;
        // The overload with an error code returns false on a file system error instead of
        // throwing, so an unreachable folder also ends in the skip.
        if (!std::filesystem::is_directory(dir, ec))
            GTEST_SKIP() << "E57 sample files not found in " << dir
                         << ": set KVD_SHARED_DIR to the project's shared folder (the one holding data/e57)";
    }
};

TEST_F(SampleFiles, ScaledIntegerBunnyReadsEveryPoint) {
    ImageFile imf(Sample("bunnyInt32.e57"), "r");
    StructureNode root = imf.root();
    EXPECT_EQ(StringNode(root.get("formatName")).value(), "ASTM E57 3D Imaging Data File");
    EXPECT_EQ(IntegerNode(root.get("versionMinor")).value(), 0);  // empty element = 0
    EXPECT_NEAR(FloatNode(root.get("creationDateTime/dateTimeValue")).value(), 987365417.097, 1e-3);
    // The path is absolute, and 0 selects the first child of the data3D vector.
    CompressedVectorNode points(root.get("/data3D/0/points"));
    ASSERT_EQ(points.childCount(), 30571);
    StructureNode proto(points.prototype());
    ASSERT_EQ(proto.get("cartesianX").type(), E57_SCALED_INTEGER);
    const size_t n = 1000;
    std::vector<double> x(n), y(n), z(n);
    std::vector<int32_t> rawX(n);
    // The two flags ask for conversion and scaling, so the stored integers arrive as scaled
    // doubles. Without them the buffer gets the raw integers, as the second reader below does.
    std::vector<SourceDestBuffer> b = {SourceDestBuffer(imf, "cartesianX", x.data(), n, true, true),
                                       SourceDestBuffer(imf, "cartesianY", y.data(), n, true, true),
                                       SourceDestBuffer(imf, "cartesianZ", z.data(), n, true, true)};
    CompressedVectorReader r = points.reader(b);
    uint64_t total = 0;
    // Start values far outside the cloud, so the first point replaces both.
    double minX = 1e9, maxX = -1e9;
    bool first = true;
    // 30571 points in blocks of 1000 leave a last block of 571. The loop ends on the read that
    // returns 0.
    while (unsigned got = r.read()) {
        if (first) {
            // As an independent reader prints them.
            EXPECT_NEAR(x[0], -0.07063, 1e-9);
            EXPECT_NEAR(y[0], 0.04015, 1e-9);
            EXPECT_NEAR(z[0], 0.001226, 1e-9);
            EXPECT_NEAR(x[1], -0.070891, 1e-9);
            first = false;
        }
        // Only the first got entries belong to this read. Entries behind them still hold the
        // previous block.
        for (unsigned k = 0; k < got; ++k) {
            minX = std::min(minX, x[k]);
            maxX = std::max(maxX, x[k]);
        }
        total += got;
    }
    EXPECT_EQ(total, 30571u);
    // The file's own cartesianBounds.
    EXPECT_NEAR(minX, -0.094689, 1e-9);
    EXPECT_NEAR(maxX, 0.061009, 1e-9);
    // A second reader on the same node starts again at the first record and may bind fewer fields.
    // The raw -70630 against the scaled -0.07063 shows a step of 0.000001.
    std::vector<SourceDestBuffer> raw = {SourceDestBuffer(imf, "cartesianX", rawX.data(), n)};
    CompressedVectorReader rr = points.reader(raw);
    ASSERT_EQ(rr.read(), n);
    EXPECT_EQ(rawX[0], -70630);
}

TEST_F(SampleFiles, FloatCubeWithColourAndIndexPacket) {
    ImageFile imf(Sample("ColouredCubeFloat.e57"), "r");
    CompressedVectorNode points(imf.root().get("/data3D/0/points"));
    ASSERT_EQ(points.childCount(), 7680);
    // 333 does not divide 7680: 23 full reads give 7659 points and 21 remain, so the test covers a
    // short last block.
    const size_t n = 333;
    // One vector holds three separate ranges, not interleaved points: x from 0, y from 333 and z
    // from 666.
    std::vector<float> xyz(3 * n);
    std::vector<uint8_t> red(n), blue(n);
    std::vector<SourceDestBuffer> b = {SourceDestBuffer(imf, "cartesianX", &xyz[0], n),
                                       SourceDestBuffer(imf, "cartesianY", &xyz[n], n),
                                       SourceDestBuffer(imf, "cartesianZ", &xyz[2 * n], n),
                                       SourceDestBuffer(imf, "colorRed", red.data(), n),
                                       SourceDestBuffer(imf, "colorBlue", blue.data(), n)};
    CompressedVectorReader r = points.reader(b);
    uint64_t total = 0;
    // The first block is read outside the loop so that its first point can be compared exactly,
    // without tolerance. Its n points are added to the total by hand below.
    ASSERT_EQ(r.read(), n);
    EXPECT_EQ(xyz[0], -0.5f);
    EXPECT_EQ(xyz[n], -0.4990559220314026f);
    EXPECT_EQ(xyz[2 * n], 0.07136291265487671f);
    EXPECT_EQ(red[0], 0);
    EXPECT_EQ(blue[0], 255);
    total += n;
    while (unsigned got = r.read()) {
        for (unsigned k = 0; k < got; ++k) {
            // k stays below 333, so this looks at the x range only.
            ASSERT_LE(std::fabs(xyz[k]), 0.5f);
        }
        total += got;
    }
    EXPECT_EQ(total, 7680u);
}

TEST_F(SampleFiles, ZeroPointsScanReadsNothing) {
    ImageFile imf(Sample("ZeroPoints.e57"), "r");
    CompressedVectorNode points(imf.root().get("/data3D/0/points"));
    EXPECT_EQ(points.childCount(), 0);
    // Asking for an absent optional element has to answer false and not throw.
    EXPECT_FALSE(imf.root().isDefined("/data3D/0/name"));
    std::vector<double> x(100);
    std::vector<SourceDestBuffer> b = {SourceDestBuffer(imf, "cartesianX", x.data(), 100)};
    CompressedVectorReader r = points.reader(b);
    EXPECT_EQ(r.read(), 0u);
    // Reading again after the end must keep returning 0.
    EXPECT_EQ(r.read(), 0u);
}

TEST_F(SampleFiles, ConverterFileWithExtensionBlobsAndScaledOffsets) {
    ImageFile imf(Sample("ColourRepresentation.e57"), "r");
    std::string uri;
    // The lookup reports through its result whether the prefix is known and puts the namespace in
    // uri.
    ASSERT_TRUE(imf.extensionsLookupPrefix("las", uri));
    EXPECT_EQ(uri, "http://www.astm.org/COMMIT/E57/2010-las-v1.0");
    StructureNode scan(imf.root().get("/data3D/0"));
    EXPECT_EQ(IntegerNode(scan.get("las:versionMinor")).value(), 2);
    BlobNode header(scan.get("las:publicHeaderBlockData"));
    ASSERT_EQ(header.byteCount(), 227);
    std::vector<uint8_t> bytes(227);
    // Reads the whole blob from offset 0. LASF is the signature that opens a LAS file, so a match
    // shows the bytes start at the right place.
    header.read(bytes.data(), 0, bytes.size());
    EXPECT_EQ(std::memcmp(bytes.data(), "LASF", 4), 0);
    CompressedVectorNode points(scan.get("points"));
    ASSERT_EQ(points.childCount(), 153);
    std::vector<double> x(200);
    std::vector<uint16_t> red(200);
    // The coordinate is scaled to double while the colour is taken as stored. The capacity of 200
    // exceeds the 153 points, so one read must deliver them all.
    std::vector<SourceDestBuffer> b = {SourceDestBuffer(imf, "cartesianX", x.data(), 200, true, true),
                                       SourceDestBuffer(imf, "colorRed", red.data(), 200)};
    CompressedVectorReader r = points.reader(b);
    ASSERT_EQ(r.read(), 153u);
    for (size_t i = 0; i < 153; ++i) {
        // The small margin allows for rounding when the stored integers are scaled.
        ASSERT_GE(x[i], -0.5 - 1e-12);
        ASSERT_LE(x[i], 0.5 + 1e-12);
    }
}

TEST_F(SampleFiles, DamagedPageIsRefusedWithChecksumError) {
    try {
        ImageFile imf(Sample("bad-crc.e57"), "r");
        // Reached only if the constructor accepts the file, so the error has to arise on opening,
        // before any points are read.
        FAIL() << "a file with a wrong page checksum opened";
    } catch (const E57Exception& e) {
        EXPECT_EQ(e.errorCode(), E57_ERROR_BAD_CHECKSUM) << e.what();
    }
}

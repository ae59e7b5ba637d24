// LAS point files: golden bytes of the header and the records, the reader, line renumbering,
// the round trip and the all-or-nothing write.
#include "processing/LasFile.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <vector>

#include "platform/Clock.h"
#include "processing/PtArray.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

// Pins the bytes WriteLasFiles produces and checks how the same class reads them back. A test
// fills a PtArray through FillArray, writes it below a temporary folder under a fixed clock, and
// loads the result as raw bytes, compared whole with ExpectedHeader or field by field with At.
// Later tests open files through OpenRead, first ones made of filler bytes, then 4,500 points sent
// through writer and reader. The raw recording named as the source is never created, so the writer
// needs only its path. A file that cannot be opened comes back from ReadLasFile as an empty
// vector, which fails the size checks.
std::vector<uint8_t> ReadLasFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Copies the bytes instead of casting the pointer, because fields such as the count at 107 are not
// aligned for their type. Nothing is checked against the end of the vector, so callers assert the
// file's size first.
template <class T>
T At(const std::vector<uint8_t>& bytes, size_t offset)
{
    T v;
    std::memcpy(&v, bytes.data() + offset, sizeof v);
    return v;
}

// The 297 bytes in front of the records, built here field by field from the format's table.
std::vector<uint8_t> ExpectedHeader(uint32_t count, uint16_t dayOfYear, uint16_t year, const double extents[6])
{
    // Bytes that no line below sets are expected as zeros, among them the three offsets from 155
    // to 178, so a coordinate is the stored integer times the scale with nothing added.
    std::vector<uint8_t> h(297, 0);
    // Copies values in the host's byte order, which matches the file's only on a little-endian
    // machine.
    auto put = [&](size_t at, const void* v, size_t n) { std::memcpy(h.data() + at, v, n); };
    auto u16 = [&](size_t at, uint16_t v) { put(at, &v, 2); };
    auto u32 = [&](size_t at, uint32_t v) { put(at, &v, 4); };
    auto f64 = [&](size_t at, double v) { put(at, &v, 8); };
    put(0, "LASF", 4);
    u16(6, 2);
    u32(8, 3);
    u16(12, 13);
    put(16, "data", 4);
    h[24] = 1;
    h[25] = 3;
    put(26, "Korvaluni Sensor Data", 21);
    put(58, "Korvaluni mesh v5.0", 19);
    u16(90, dayOfYear);
    u16(92, year);
    u16(94, 227);
    // 227 header bytes, 54 bytes in front of the variable record's payload and 16 payload bytes,
    // whose length stands at 247, make 297.
    u32(96, 297);
    u32(100, 1);
    h[104] = 0;
    u16(105, 20);
    u32(107, count);
    u32(111, count);  // by return: every point is the one return of its pulse
    // The double nearest to 1e-5 has other bits, so a writer using the plain double constant would
    // fail the comparison.
    const uint64_t scaleBits = 0x3EE4F8B580000000ull;  // 1e-5 in single precision, widened
    for (int i = 0; i < 3; ++i)
        put(131 + 8 * i, &scaleBits, 8);
    // Maximum and minimum alternate per axis: x at 179 and 187, y at 195 and 203, z at 211 and
    // 219. The callers' arrays must keep that order.
    for (int i = 0; i < 6; ++i)
        f64(179 + 8 * i, extents[i]);
    put(229, "LASF_Projection", 15);
    u16(245, 34735);
    u16(247, 16);
    put(249, "LASF Header", 11);
    u16(281, 1);
    u16(283, 1);
    u16(285, 0);
    u16(287, 1);
    return h;
}

// The scale every file carries: 1e-5 in single precision, widened.
constexpr double kScale = static_cast<double>(1e-5f);

// Sets only what a LAS record is made from; range, strength, amplitude and line number are not
// touched. The defaults give a valid, unsaturated point, which goes to the _u file.
ProcessedPoint XyzPoint(float x, float y, float z, float intensity, float az, float el, bool valid = true,
                        bool saturated = false)
{
    ProcessedPoint p;
    p.x = x;
    p.y = y;
    p.z = z;
    p.intensity = intensity;
    p.scanAz = az;
    p.scanEl = el;
    p.valid = valid ? 1 : 0;
    p.saturated = saturated ? 1 : 0;
    return p;
}

// Returns void because ASSERT_TRUE can only be used in functions without a result.
void FillArray(PtArray& array, const std::vector<ProcessedPoint>& points)
{
    ASSERT_TRUE(array.Build(static_cast<uint32_t>(points.size() + 1)));
    array.BeginPass();
    for (const ProcessedPoint& p : points)
        ASSERT_TRUE(array.Append(p));
    array.EndPass();
}

// Members are built in the order they are declared, and that order matters: useClock is built from
// clock, and in, out and name are derived from dir.
class LasFileTest : public ::testing::Test {
protected:
    // 13 December 2026, day 347 of the year.
    platform::ManualClock clock{platform::LocalTime{2026, 12, 0, 13, 14, 30, 0, 0}};
    platform::ScopedTestClock useClock{clock};
    TempDir dir;
    RecordingSink sink;
    fs::path in = dir.Path() / "in";
    fs::path out = dir.Path() / "out";
    // The writer keeps the path below in: in/job1/0315_1200.raw becomes out/job1/0315_1200_u.las.
    // The folder out does not exist until a write creates it.
    fs::path name = in / "job1/0315_1200.raw";

    std::vector<uint8_t> Written(const char* file) { return ReadLasFile(out / "job1" / file); }
};

TEST_F(LasFileTest, ScanWithoutSaturatedPointsGivesAnEmpty297ByteSaturatedFile)
{
    PtArray array;
    FillArray(array, {XyzPoint(1.0f, 2.0f, 3.0f, 100.0f, 0.0f, 0.0f), XyzPoint(-1.0f, 5.0f, 0.5f, 200.0f, 1.0f, 1.0f)});
    LasFile las(&sink);
    // Selector 3 asks for the pair of _s and _u files.
    ASSERT_TRUE(las.WriteLasFiles(name, array, 3, in, out));

    // The saturated file holds no point: no extent, zero bounds (readers take a minimum above the
    // maximum for a damaged header).
    const double none[6] = {0, 0, 0, 0, 0, 0};
    // Comparing whole vectors also fixes the length: 297 bytes and no record behind them.
    EXPECT_EQ(Written("0315_1200_s.las"), ExpectedHeader(0, 347, 2026, none));
    // The stored steps of 1.0 and 5.0 m are 100,000 and 500,000 of the scale, just below the
    // metre values: the extents are the stored points'. Max x, min x, max y, min y, max z, min z.
    const double extents[6] = {100000 * kScale, -100000 * kScale, 500000 * kScale,
                               200000 * kScale, 300000 * kScale,  50000 * kScale};
    const std::vector<uint8_t> u = Written("0315_1200_u.las");
    ASSERT_EQ(u.size(), 297u + 2 * 20);
    EXPECT_EQ(std::vector<uint8_t>(u.begin(), u.begin() + 297), ExpectedHeader(2, 347, 2026, extents));
    EXPECT_FALSE(fs::exists(out / "job1/0315_1200.las")) << "the plain file is not part of the pair";
    for (const auto& entry : fs::directory_iterator(out / "job1"))
        EXPECT_EQ(entry.path().extension(), ".las") << "no temporary file is left: " << entry.path();
}

TEST_F(LasFileTest, ScanWithoutValidPointsCarriesZeroBounds)
{
    PtArray array;
    // The only point is marked invalid, so it reaches neither file and its coordinates must not
    // show in the bounds.
    FillArray(array, {XyzPoint(1.0f, 2.0f, 3.0f, 100.0f, 0.0f, 0.0f, false)});
    LasFile las(&sink);
    ASSERT_TRUE(las.WriteLasFiles(name, array, 3, in, out));
    const double extents[6] = {0, 0, 0, 0, 0, 0};
    EXPECT_EQ(Written("0315_1200_u.las"), ExpectedHeader(0, 347, 2026, extents));
    EXPECT_EQ(Written("0315_1200_s.las"), ExpectedHeader(0, 347, 2026, extents));
}

TEST_F(LasFileTest, RecordGoldenBytes)
{
    PtArray array;
    // The lone point is both first and last in the array, so its flag byte has the edge bit: 0xC9
    // is 0x80 edge, 0x40 scan direction, 0x08 one return in total and 0x01 first return. Angles
    // are multiplied by 1,485 and cut toward zero: -10.5 gives -15,592.5, stored as -15,592, and
    // 3.25 gives 4,826.25, stored as 4,826.
    FillArray(array, {XyzPoint(1.234567f, 2.5f, -0.75f, 100.0f, -10.5f, 3.25f)});
    LasFile las(&sink);
    ASSERT_TRUE(las.WriteLasFiles(name, array, 3, in, out));
    const std::vector<uint8_t> u = Written("0315_1200_u.las");
    ASSERT_EQ(u.size(), 317u);
    const std::vector<uint8_t> record(u.begin() + 297, u.end());
    const std::vector<uint8_t> expected = {
        0x41, 0xE2, 0x01, 0x00,  // X 123,457
        0x90, 0xD0, 0x03, 0x00,  // Y 250,000
        0x08, 0xDB, 0xFE, 0xFF,  // Z -75,000 (-74,999.5 rounds down)
        0xD1, 0x20,              // intensity 8,401 (100 counts x 65535 / 780)
        0xC9,                    // return 1 of 1, scan direction, edge of flight line (first record)
        0x00,                    // classification
        0x18, 0xC3,              // azimuth code -15,592
        0xDA, 0x12,              // elevation code 4,826 in the point source id
    };
    EXPECT_EQ(record, expected);
}

TEST_F(LasFileTest, RecordFieldsTable)
{
    struct Case {
        const char* what;
        ProcessedPoint point;
        int32_t X;
        uint16_t intensity;
        int16_t az;
    };
    // Intensity is scaled by 65535 / 780 and cut: 10 gives 840.19, stored as 840. From 780 upward,
    // or with the saturated mark, the code stays at 65,535; below zero it stays at 0. Coordinates
    // go to the nearest step and stop at the int32 limits, since 1e6 m would need about 1e11
    // steps. The azimuth does not stop: 23 x 1,485 = 34,155 exceeds 32,767 and is stored as
    // -31,381.
    const Case cases[] = {
        {"x 1.234567 rounds up", XyzPoint(1.234567f, 0, 0, 10, 0, 0), 123457, 840, 0},
        {"x -1.234567 rounds down", XyzPoint(-1.234567f, 0, 0, 10, 0, 0), -123457, 840, 0},
        {"x -1.234564 rounds up", XyzPoint(-1.234564f, 0, 0, 10, 0, 0), -123456, 840, 0},
        {"intensity 779.9", XyzPoint(0, 0, 0, 779.9f, 0, 0), 0, 65526, 0},
        {"intensity 780.0", XyzPoint(0, 0, 0, 780.0f, 0, 0), 0, 65535, 0},
        {"intensity beyond full scale", XyzPoint(0, 0, 0, 5000.0f, 0, 0), 0, 65535, 0},
        {"saturated at low intensity", XyzPoint(0, 0, 0, 10.0f, 0, 0, true, true), 0, 65535, 0},
        {"negative intensity", XyzPoint(0, 0, 0, -3.0f, 0, 0), 0, 0, 0},
        {"azimuth -10.5 truncates toward zero", XyzPoint(0, 0, 0, 0, -10.5f, 0), 0, 0, -15592},
        {"azimuth 22.06 still fits", XyzPoint(0, 0, 0, 0, 22.06f, 0), 0, 0, 32759},
        {"azimuth 23 wraps in 16 bits as stored files hold it", XyzPoint(0, 0, 0, 0, 23.0f, 0), 0, 0,
         static_cast<int16_t>(34155 - 65536)},
        {"coordinate beyond the 32-bit range saturates", XyzPoint(1e6f, 0, 0, 0, 0, 0), 2147483647, 0, 0},
        {"negative coordinate beyond the range", XyzPoint(-1e6f, 0, 0, 0, 0, 0), -2147483647 - 1, 0, 0},
    };
    std::vector<ProcessedPoint> points;
    points.push_back(XyzPoint(0, 0, 0, 0, 0, 0));  // keeps the edge flags off the table's records
    for (const Case& c : cases)
        points.push_back(c.point);
    points.push_back(XyzPoint(0, 0, 0, 0, 0, 0));
    PtArray array;
    FillArray(array, points);
    LasFile las(&sink);
    // Selector 0 writes one plain file that keeps saturated points too, so each table row stays at
    // its own place in it.
    ASSERT_TRUE(las.WriteLasFiles(name, array, 0, in, out));
    const std::vector<uint8_t> plain = Written("0315_1200.las");
    ASSERT_EQ(plain.size(), 297u + 20 * points.size());
    for (size_t i = 0; i < std::size(cases); ++i) {
        // Row i is record i + 1, because the padding point in front takes the first 20 bytes after
        // 297.
        const size_t r = 297 + 20 * (i + 1);
        EXPECT_EQ(At<int32_t>(plain, r), cases[i].X) << cases[i].what;
        EXPECT_EQ(At<uint16_t>(plain, r + 12), cases[i].intensity) << cases[i].what;
        // The flag byte without the edge bit, as no row is first or last in the array.
        EXPECT_EQ(plain[r + 14], 0x49) << cases[i].what;
        EXPECT_EQ(At<int16_t>(plain, r + 16), cases[i].az) << cases[i].what;
    }
}

// Index 0 holds the starting edge but is dropped as invalid, so the first record of _u has 0x49,
// while index 3 ends the array and gives 0xC9. Index 2 is the only record of _s and still gets no
// edge flag.
TEST_F(LasFileTest, EdgeFlagsFollowTheArrayNotTheFile)
{
    // Array: 0 invalid, 1 valid unsaturated, 2 valid saturated, 3 valid unsaturated (last).
    PtArray array;
    FillArray(array, {XyzPoint(0, 0, 0, 10, 0, 0, false), XyzPoint(1, 0, 0, 10, 0, 0),
                      XyzPoint(2, 0, 0, 10, 0, 0, true, true), XyzPoint(3, 0, 0, 10, 0, 0)});
    LasFile las(&sink);
    ASSERT_TRUE(las.WriteLasFiles(name, array, 3, in, out));
    const std::vector<uint8_t> u = Written("0315_1200_u.las");
    const std::vector<uint8_t> s = Written("0315_1200_s.las");
    ASSERT_EQ(u.size(), 297u + 40);
    ASSERT_EQ(s.size(), 297u + 20);
    EXPECT_EQ(At<uint32_t>(u, 107), 2u);
    EXPECT_EQ(At<uint32_t>(s, 107), 1u);
    EXPECT_EQ(u[297 + 14], 0x49) << "the first array record is invalid: no flag at the start";
    EXPECT_EQ(u[317 + 14], 0xC9) << "the array's last record";
    EXPECT_EQ(s[297 + 14], 0x49);
    EXPECT_EQ(At<uint16_t>(s, 297 + 12), 65535);
    // Each file carries the extents and the by-return count of the points it holds.
    EXPECT_EQ(At<double>(u, 179), 300000 * kScale);
    EXPECT_EQ(At<double>(u, 187), 100000 * kScale);
    EXPECT_EQ(At<double>(s, 179), 200000 * kScale);
    EXPECT_EQ(At<double>(s, 187), 200000 * kScale);
    EXPECT_EQ(At<uint32_t>(u, 111), 2u);
    EXPECT_EQ(At<uint32_t>(s, 111), 1u);
}

TEST_F(LasFileTest, HeaderExtentsAreThoseOfTheStoredCoordinates)
{
    // Negative coordinates off the 1e-5 grid: no stored point may lie outside the header's box
    // and the box touches the stored points on every side.
    PtArray array;
    // For example, -3.3333333 m is stored as -333,333 steps, which read back as about -3.33333 m.
    // Bounds taken from the original floats would lie slightly off the stored points.
    FillArray(array, {XyzPoint(-0.1234567f, -2.7182818f, -1.4142136f, 10, 0, 0),
                      XyzPoint(-3.3333333f, 0.0000049f, -0.0000051f, 10, 0, 0),
                      XyzPoint(2.7182818f, -0.5f, 1.7320508f, 10, 0, 0)});
    LasFile las(&sink);
    ASSERT_TRUE(las.WriteLasFiles(name, array, 2, in, out));
    const std::vector<uint8_t> u = Written("0315_1200_u.las");
    ASSERT_EQ(u.size(), 297u + 3 * 20);
    EXPECT_EQ(At<uint32_t>(u, 111), 3u);
    for (int axis = 0; axis < 3; ++axis) {
        SCOPED_TRACE(axis);
        // Starting from the opposite limits lets the first record set both values.
        int32_t high = INT32_MIN, low = INT32_MAX;
        for (int r = 0; r < 3; ++r) {
            const int32_t stored = At<int32_t>(u, 297 + 20 * r + 4 * axis);
            high = std::max(high, stored);
            low = std::min(low, stored);
        }
        // Compared without tolerance: the header's double has to be the product of the stored
        // integer and the widened scale.
        EXPECT_EQ(At<double>(u, 179 + 16 * axis), high * kScale);
        EXPECT_EQ(At<double>(u, 187 + 16 * axis), low * kScale);
    }
    // The nearest steps: -0.1234567 m is -12,345.67 steps, stored as -12,346.
    EXPECT_EQ(At<int32_t>(u, 297), -12346);
    EXPECT_EQ(At<int32_t>(u, 297 + 20 + 8), -1) << "-0.51 steps";
    EXPECT_EQ(At<int32_t>(u, 297 + 20 + 4), 0) << "0.49 steps";
}

TEST_F(LasFileTest, SelectorsChooseTheFiles)
{
    PtArray array;
    FillArray(array, {XyzPoint(1, 0, 0, 10, 0, 0), XyzPoint(2, 0, 0, 10, 0, 0, true, true)});
    struct Case {
        uint32_t selector;
        bool plain, s, u;
    };
    for (const Case& c : {Case{0, true, false, false}, Case{1, false, true, true}, Case{2, false, false, true},
                          Case{3, false, true, true}}) {
        // A fresh folder per case, so a file written for one selector cannot affect the checks of
        // the next.
        TempDir target;
        LasFile las(&sink);
        ASSERT_TRUE(las.WriteLasFiles(name, array, c.selector, in, target.Path()));
        EXPECT_EQ(fs::exists(target.Path() / "job1/0315_1200.las"), c.plain) << c.selector;
        EXPECT_EQ(fs::exists(target.Path() / "job1/0315_1200_s.las"), c.s) << c.selector;
        EXPECT_EQ(fs::exists(target.Path() / "job1/0315_1200_u.las"), c.u) << c.selector;
    }
    LasFile las(&sink);
    TempDir target;
    ASSERT_TRUE(las.WriteLasFiles(name, array, 0, in, target.Path()));
    const std::vector<uint8_t> plain = ReadLasFile(target.Path() / "job1/0315_1200.las");
    ASSERT_EQ(plain.size(), 297u + 40);
    // The second record starts at 297 + 20 = 317. Its 10 counts would give 840 without the
    // saturated mark.
    EXPECT_EQ(At<uint16_t>(plain, 317 + 12), 65535) << "saturated points in the plain file";
}

TEST_F(LasFileTest, NoPathNoFiles)
{
    PtArray array;
    FillArray(array, {XyzPoint(1, 0, 0, 10, 0, 0)});
    LasFile las(&sink);
    // The path relative to in decides where the output goes, so a source outside it is refused,
    // and refused before out is created.
    EXPECT_FALSE(las.WriteLasFiles(dir.Path() / "elsewhere/a.raw", array, 3, in, out));
    EXPECT_FALSE(fs::exists(out));
    // This path does lie below in; what sets it apart from the accepted names is its extension.
    EXPECT_FALSE(las.WriteLasFiles(in / "a.klr", array, 3, in, out));
}

TEST_F(LasFileTest, AFullDiskLeavesNoFileThatLooksFinished)
{
    // A file size limit stands in for a full disk: writes beyond it fail with EFBIG.
    std::vector<ProcessedPoint> points(5000, XyzPoint(1, 2, 3, 10, 0, 0));
    PtArray array;
    FillArray(array, points);
    // An earlier, complete output stays as it was.
    LasFile las(&sink);
    {
        PtArray small;
        FillArray(small, {XyzPoint(1, 2, 3, 10, 0, 0)});
        ASSERT_TRUE(las.WriteLasFiles(name, small, 3, in, out));
    }
    // The 317 bytes of the one-point file, kept to prove that the failed write replaced nothing.
    const std::vector<uint8_t> before = Written("0315_1200_u.las");

    struct sigaction ignore {}, old {};
    // Exceeding the limit raises SIGXFSZ, which ends the process by default. Only when it is
    // ignored does the write return an error the code can handle.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &old);
    rlimit limit{}, saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    limit = saved;
    // Only the soft limit is lowered, so it can be raised again afterwards without privileges.
    limit.rlim_cur = 50000;  // the _u file needs 100,297 bytes
    setrlimit(RLIMIT_FSIZE, &limit);
    // The result is kept and checked later. The limit and the signal handling belong to the whole
    // process, and a fatal assertion here would leave them changed for the tests that follow.
    const bool written = las.WriteLasFiles(name, array, 3, in, out);
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &old, nullptr);

    EXPECT_FALSE(written);
    EXPECT_TRUE(sink.Contains("ERROR: Writing LAS file")) << (sink.Texts().empty() ? "" : sink.Texts().back());
    EXPECT_EQ(Written("0315_1200_u.las"), before) << "the finished file of the earlier run is untouched";
    for (const auto& entry : fs::directory_iterator(out / "job1"))
        EXPECT_EQ(entry.path().extension(), ".las") << "no temporary file is left: " << entry.path();
}

// The count is (length - 297) / 20 with the remainder dropped: 350 bytes give 53 / 20 = 2, and
// files below 297 bytes hold none. The filler 0x11 forms neither a signature nor a matching count,
// so OpenRead cannot be relying on either.
TEST_F(LasFileTest, ReaderCountsFromTheFileLength)
{
    struct Case {
        size_t length;
        uint32_t records;
    };
    for (const Case& c : {Case{0, 0}, Case{100, 0}, Case{296, 0}, Case{297, 0}, Case{316, 0}, Case{317, 1},
                          Case{337, 2}, Case{350, 2}}) {
        const fs::path file = dir.Path() / "sized.las";
        {
            // The inner block closes the stream, so all bytes are in the file before OpenRead
            // takes its length.
            std::ofstream f(file, std::ios::binary | std::ios::trunc);
            std::vector<char> bytes(c.length, 0x11);
            f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
        LasFile las;
        ASSERT_TRUE(las.OpenRead(file)) << c.length;
        EXPECT_EQ(las.CountRecords(), c.records) << c.length;
        EXPECT_EQ(las.FileLength(), c.length);
        // The count occupies bytes 107 to 110, so shorter files have no such field to compare.
        if (c.length >= 111) {
            uint32_t stored;
            std::memcpy(&stored, las.Header().data() + 107, 4);
            EXPECT_EQ(stored, c.records) << "the kept header carries the counted records";
        }
        ProcessedPoint p[2];
        EXPECT_EQ(las.ReadRecords(p, 0, 1), c.records >= 1) << c.length;
        // c.records is the first index past the whole records, so at 350 bytes the partial record
        // behind them is refused as well.
        EXPECT_FALSE(las.ReadRecords(p, c.records, 1)) << "a record beyond the end";
    }
    LasFile las;
    EXPECT_FALSE(las.OpenRead(dir.Path() / "missing.las"));
    EXPECT_EQ(las.CountRecords(), 0u);
    ProcessedPoint p;
    EXPECT_FALSE(las.ReadRecords({&p, 1}, 0, 1));
}

TEST_F(LasFileTest, RoundTripThroughTheReader)
{
    // Three scan lines of 1,500 points: elevation code per line, azimuth across it.
    std::vector<ProcessedPoint> points;
    for (int line = 0; line < 3; ++line) {
        for (int i = 0; i < 1500; ++i) {
            // Dividing by 1499 puts the last point at +20, inside the roughly 22.06 that the
            // 16-bit azimuth code can hold.
            const float az = -20.0f + 40.0f * static_cast<float>(i) / 1499.0f;
            const float el = -10.0f + 2.0f * static_cast<float>(line);
            ProcessedPoint p = XyzPoint(0.01f * static_cast<float>(i - 750), 5.0f + 0.001f * static_cast<float>(i),
                                        -1.0f + 0.5f * static_cast<float>(line), static_cast<float>(i % 800), az, el);
            p.valid = (i % 7 == 3) ? 0 : 1;
            p.saturated = (i % 800) >= 780 ? 1 : 0;
            // Starts at 40 so that the numbers from 0 checked at the end can only come from the
            // renumbering.
            p.lineNum = static_cast<uint16_t>(line + 40);
            // The record has no field for the amplitude, so it must come back as 0.
            p.amplitude = 123;
            points.push_back(p);
        }
    }
    PtArray array;
    FillArray(array, points);
    LasFile writer(&sink);
    ASSERT_TRUE(writer.WriteLasFiles(name, array, 3, in, out));

    LasFile reader;
    ASSERT_TRUE(reader.OpenRead(out / "job1/0315_1200_u.las"));
    const uint32_t count = reader.CountRecords();
    // The pointers stay good because points no longer grows.
    std::vector<const ProcessedPoint*> expected;
    for (const ProcessedPoint& p : points)
        if (p.valid && !p.saturated)
            expected.push_back(&p);
    ASSERT_EQ(count, expected.size());

    PtArray loaded;
    ASSERT_TRUE(loaded.Build(count));
    // The count is set by hand because the points arrive through the span and not through Append.
    ASSERT_TRUE(loaded.SetCount(count));
    // Each call asks for all that is left while the loop moves on by one kLasReadBlock, so it
    // relies on a call filling at least that many records, or the rest.
    for (uint32_t first = 0; first < count; first += kLasReadBlock)
        ASSERT_TRUE(reader.ReadRecords(loaded.Points().subspan(first), first, count - first));
    for (uint32_t i = 0; i < count; ++i) {
        const ProcessedPoint& a = *expected[i];
        const ProcessedPoint& b = loaded[i];
        // Rounding to the nearest step costs up to 0.5e-5 m, and the conversion to float a little
        // more.
        ASSERT_NEAR(b.x, a.x, 1.5e-5) << i;
        ASSERT_NEAR(b.y, a.y, 1.5e-5) << i;
        ASSERT_NEAR(b.z, a.z, 1.5e-5) << i;
        ASSERT_EQ(b.valid, 1);
        ASSERT_EQ(b.saturated, 0);
        ASSERT_EQ(b.amplitude, 0);
        ASSERT_EQ(b.spare, 0);
        // Repeats the writer's scaling and cut. strength returns the code itself and intensity the
        // code scaled back, so 100 counts become 8,401 and read as about 99.989.
        const auto code = static_cast<uint16_t>(static_cast<int>(a.intensity * (65535.0 / 780.0)));
        ASSERT_EQ(b.strength, static_cast<float>(code)) << i;
        ASSERT_FLOAT_EQ(b.intensity, static_cast<float>(code / 65535.0 * 780.0)) << i;
        ASSERT_FLOAT_EQ(b.range, std::sqrt(b.x * b.x + b.y * b.y + b.z * b.z));
        // Cutting toward zero loses less than one step of 1/1485.
        ASSERT_NEAR(b.scanAz, a.scanAz, 1.0 / 1485);
        ASSERT_NEAR(b.scanEl, a.scanEl, 1.0 / 1485);
    }
    // The lines were written with elevations -10, -8 and -6, which give the codes -14,850, -11,880
    // and -8,910.
    EXPECT_EQ(reader.RenumberScanLines(loaded), 3u) << "the elevation code splits the lines";
    EXPECT_EQ(loaded.LineCount(), 3u);
    EXPECT_EQ(loaded[0].lineNum, 0);
    EXPECT_EQ(loaded[count - 1].lineNum, 2);
}

TEST(LasRenumberTest, RunsOfEqualLineNumbersAreNumberedFromZero)
{
    struct Case {
        std::vector<uint16_t> lines;
        std::vector<uint16_t> renumbered;
    };
    const Case cases[] = {
        {{}, {}},
        {{7}, {0}},
        {{5, 5, 5}, {0, 0, 0}},
        {{9, 9, 3, 3, 9, 9}, {0, 0, 1, 1, 2, 2}},  // a code seen again is a new line
        {{1, 2, 3}, {0, 1, 2}},
    };
    for (const Case& c : cases) {
        PtArray array;
        ASSERT_TRUE(array.Build(static_cast<uint32_t>(c.lines.size() + 1)));
        for (uint16_t line : c.lines) {
            ProcessedPoint p;
            p.lineNum = line;
            ASSERT_TRUE(array.Append(p));
        }
        LasFile las;
        const uint32_t runs = las.RenumberScanLines(array);
        // Run numbers rise by one, so the last one plus 1 is the number of runs. The empty case is
        // split off because back() needs an element.
        EXPECT_EQ(runs, c.renumbered.empty() ? 0u : c.renumbered.back() + 1u);
        EXPECT_EQ(array.LineCount(), runs);
        for (size_t i = 0; i < c.lines.size(); ++i)
            EXPECT_EQ(array[static_cast<uint32_t>(i)].lineNum, c.renumbered[i]) << i;
    }
}

}  // namespace

// The KLR files of a processed recording by name: where they go, which the selector makes, and
// that a name whose folder cannot be made writes nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "processing/KlrFormat.h"
#include "processing/PointFileWriter.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened comes back as an empty vector rather than an error, so a missing
// output shows up in the size assertions of the caller.
std::vector<uint8_t> Bytes(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class WriteKlrFilesTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(points.Build(8));
        // Line 3: two unsaturated points; line 4: one saturated, one filtered out.
        const struct {
            uint16_t line;
            float range;
            uint8_t valid, saturated;
            uint16_t amplitude;
        } records[] = {{3, 3.25f, 1, 0, 100}, {3, 4.5f, 1, 0, 779}, {4, 5.0f, 1, 1, 900}, {4, 6.0f, 0, 0, 10}};
        for (const auto& r : records) {
            ProcessedPoint p;
            p.lineNum = r.line;
            p.range = r.range;
            p.valid = r.valid;
            p.saturated = r.saturated;
            p.amplitude = r.amplitude;
            // Both mirror angles are the same for all four points, which is why the expected bytes
            // repeat 0x2A 0x3A in each point and 0xC0000000 (-2.0f) in each line header.
            p.mirrorAz = 10.0f;
            p.mirrorEl = -2.0f;
            points.Append(p);
        }
        header.Scanner.Lines = 5;
        // The subfolder is made under the source only; the writer has to create its counterpart
        // under the target.
        fs::create_directories(source.Path() / "job1");
        writer.SetFolders(source.Path(), target.Path());
    }

    TempDir source, target;
    PtArray points;
    RawFileHeader header;
    RecordingSink log;
    // Declared after log because it is built with a pointer to it; members are destroyed in
    // reverse order, so the sink outlives the writer.
    PointFileWriter writer{&log};
};

struct SelectorCase {
    uint8_t selector;
    std::vector<const char*> files;
    std::vector<const char*> absent;
};

TEST_F(WriteKlrFilesTest, TheSelectorPicksTheFiles)
{
    // Selectors 3 and 1 expect the same pair, 2 the unsaturated file alone, and 0 a single file
    // without a suffix.
    const SelectorCase cases[] = {
        {3, {"_u.KLR", "_s.KLR"}, {".KLR"}},
        {1, {"_u.KLR", "_s.KLR"}, {".KLR"}},
        {2, {"_u.KLR"}, {"_s.KLR", ".KLR"}},
        {0, {".KLR"}, {"_u.KLR", "_s.KLR"}},
    };
    for (const SelectorCase& c : cases) {
        SCOPED_TRACE(int(c.selector));
        // Without this, the _s file left by selector 1 would fail the absence check of selector 2.
        fs::remove_all(target.Path() / "job1");
        ASSERT_TRUE(writer.WriteKlrFiles(source.Path() / "job1" / "0315_1200_test.raw", header, points, c.selector));
        for (const char* ending : c.files)
            EXPECT_TRUE(fs::exists(target.Path() / "job1" / (std::string("0315_1200_test") + ending))) << ending;
        for (const char* ending : c.absent)
            EXPECT_FALSE(fs::exists(target.Path() / "job1" / (std::string("0315_1200_test") + ending))) << ending;
    }
}

TEST_F(WriteKlrFilesTest, GoldenBytesOfThePair)
{
    ASSERT_TRUE(writer.WriteKlrFiles(source.Path() / "job1" / "a.raw", header, points, 3));
    const std::vector<uint8_t> u = Bytes(target.Path() / "job1" / "a_u.KLR");
    const std::vector<uint8_t> s = Bytes(target.Path() / "job1" / "a_s.KLR");
    // 562 header bytes, 12 for the one line and 6 a point give 586 here and 580 for the other
    // file. These must be assertions that stop the test, since the iterators below step 558 and
    // 562 bytes in.
    ASSERT_EQ(u.size(), 562u + 12 + 2 * 6);
    ASSERT_EQ(s.size(), 562u + 12 + 1 * 6);
    // Values are little-endian and fractions are cut, not rounded: 3.25 m gives 3 and 0.25 x 65535
    // = 16383.75, stored as 0x3FFF.
    const std::vector<uint8_t> uLines = {
        0xCC, 0x33, 0x02, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0xC0,  // 2 points, line 3, -2.0
        0x03, 0xFF, 0x3F, 0x2A, 0x3A, 0x20,  // 3 m, 16383, 14890, 100 x 255/780 = 32
        0x04, 0xFF, 0x7F, 0x2A, 0x3A, 0xFE,  // 4 m, 0.5 x 65535 = 32767, 14890, 779 -> 254
    };
    const std::vector<uint8_t> sLines = {
        0xCC, 0x33, 0x01, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0xC0,  // 1 point, line 4
        0x05, 0x00, 0x00, 0x2A, 0x3A, 0xFF,  // 5 m, saturated: 255
    };
    EXPECT_EQ(std::vector<uint8_t>(u.begin() + 562, u.end()), uLines);
    EXPECT_EQ(std::vector<uint8_t>(s.begin() + 562, s.end()), sLines);
    const uint8_t uCount[] = {2, 0, 0, 0}, sCount[] = {1, 0, 0, 0};
    EXPECT_TRUE(std::equal(uCount, uCount + 4, u.begin() + 558));
    EXPECT_TRUE(std::equal(sCount, sCount + 4, s.begin() + 558));
}

TEST_F(WriteKlrFilesTest, ANameOutsideTheSourceFolderWritesNothing)
{
    TempDir elsewhere;
    EXPECT_FALSE(writer.WriteKlrFiles(elsewhere.Path() / "a.raw", header, points, 3));
    // Inside the source folder this time, but without the .raw ending.
    EXPECT_FALSE(writer.WriteKlrFiles(source.Path() / "job1" / "a.dat", header, points, 3));
    // Holds only if no job1 folder was created either.
    EXPECT_TRUE(fs::is_empty(target.Path()));
}

}  // namespace

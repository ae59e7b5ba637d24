// Our LAS files read by an independent reader (@loaders.gl/las under Node.js): same counts,
// coordinates and intensities as our own reader finds, and its view of the header fields.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "processing/LasFile.h"
#include "processing/LasReader.h"
#include "processing/PtArray.h"
#include "tests/support/NodeTools.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPaths.h"

namespace fs = std::filesystem;

namespace {

using nodetools::Quote;
using nodetools::RunCommand;

// Runs a Node.js script on freshly written files and holds its printed JSON against what the
// project's own readers get from the same bytes. NumbersAfter and IntegerAfter pick values out of
// that text by key; they are no full JSON parser and depend on output without blanks.
// FindNodeModules returns the first folder holding both packages, the build folder before the
// source tree, or an empty path, on which the tests skip the Node.js part rather than fail.
fs::path FindNodeModules()
{
    const fs::path candidates[] = {testpaths::BinaryDir() / "npm/node_modules",
                                   testpaths::SourceDir() / "build/npm/node_modules"};
    for (const fs::path& c : candidates)
        if (fs::exists(c / "@loaders.gl/las/dist/index.js") && fs::exists(c / "@loaders.gl/core/dist/index.js"))
            return c;
    return {};
}

// The numbers of a JSON array that follows `"key":` in `text`.
std::vector<double> NumbersAfter(const std::string& text, const std::string& key)
{
    std::vector<double> values;
    // Takes the first match, so a key that may occur more than once needs a text already cut to
    // the right part.
    const size_t at = text.find("\"" + key + "\":[");
    if (at == std::string::npos)
        return values;
    // at is the opening quote. For mins the bracket stands at + 4 + 3, past the key, two quotes
    // and the colon.
    const size_t open = at + key.size() + 3;  // the '[' after "key":
    int depth = 0;
    size_t end = text.size();
    for (size_t i = open; i < text.size(); ++i) {
        // Counting brackets finds the matching end even when the array holds arrays, whose numbers
        // then come out as one flat list. If the text stops early, end stays at its length.
        depth += text[i] == '[' ? 1 : text[i] == ']' ? -1 : 0;
        if (depth == 0) {
            end = i;
            break;
        }
    }
    const std::string body = text.substr(open, end - open);
    // The exponent is part of the pattern because JavaScript prints small values as 1e-7; without
    // it one number would be read as two.
    static const std::regex number("-?[0-9.]+(e[-+]?[0-9]+)?");
    for (auto it = std::sregex_iterator(body.begin(), body.end(), number); it != std::sregex_iterator(); ++it)
        values.push_back(std::stod(it->str()));
    return values;
}

// Returns -1 when the key is missing, a value no caller expects, so the comparison then fails. The
// quote in front keeps count from matching inside pointsCount. The key goes into the pattern as it
// is and must hold no regex characters.
long IntegerAfter(const std::string& text, const std::string& key)
{
    std::smatch m;
    if (!std::regex_search(text, m, std::regex("\"" + key + "\":(-?\\d+)")))
        return -1;
    return std::stol(m[1]);
}

TEST(LasInteropTest, IndependentReaderSeesOurPoints)
{
    if (!nodetools::NodeAvailable())
        GTEST_SKIP() << "node is not installed: LAS interop check skipped";
    const fs::path modules = FindNodeModules();
    if (modules.empty())
        GTEST_SKIP() << "@loaders.gl/las is not installed under <build>/npm (scripts/install-deps): LAS interop check skipped";
    const fs::path script = testpaths::SourceDir() / "tests/processing/read_with_loaders_las.mjs";
    ASSERT_TRUE(fs::exists(script)) << script;

    platform::ManualClock clock(platform::LocalTime{2026, 12, 0, 13, 14, 30, 0, 0});
    platform::ScopedTestClock useClock(clock);
    TempDir dir;
    // 40 lines of 60 points on a curved wall, every 13th point saturated, every 17th dropped.
    PtArray points;
    // Exactly 40 x 60 slots, with none to spare.
    ASSERT_TRUE(points.Build(2400));
    for (int line = 0; line < 40; ++line) {
        for (int i = 0; i < 60; ++i) {
            ProcessedPoint p;
            p.scanAz = -20.0f + 40.0f * static_cast<float>(i) / 59.0f;
            p.scanEl = -15.0f + 0.75f * static_cast<float>(line);
            p.x = 0.173f * static_cast<float>(i - 30);
            p.y = 8.0f + 0.002f * static_cast<float>((i - 30) * (i - 30));
            p.z = -2.5f + 0.131f * static_cast<float>(line);
            // n runs through the whole scan, so the marks wander across the columns from line to
            // line. Both can meet: 39 is a multiple of 13 and leaves 5 when divided by 17.
            const int n = line * 60 + i;
            // Gives scattered values from 0 to 799, so some lie beyond 780, where the stored code
            // stays at 65,535.
            p.intensity = static_cast<float>((n * 37) % 800);
            p.saturated = n % 13 == 0 ? 1 : 0;
            p.valid = n % 17 == 5 ? 0 : 1;
            p.lineNum = static_cast<uint16_t>(line);
            ASSERT_TRUE(points.Append(p));
        }
    }
    LasFile writer;
    ASSERT_TRUE(writer.WriteLasFiles(dir.Path() / "in/scan.raw", points, 3, dir.Path() / "in", dir.Path() / "out"));

    for (const char* file : {"scan_u.las", "scan_s.las"}) {
        const fs::path path = dir.Path() / "out" / file;
        LasFile ours;
        ASSERT_TRUE(ours.OpenRead(path));
        const uint32_t count = ours.CountRecords();
        std::vector<ProcessedPoint> read(count);
        for (uint32_t first = 0; first < count; first += kLasReadBlock)
            ASSERT_TRUE(ours.ReadRecords(std::span(read).subspan(first), first, count - first));

        // 2>&1 brings Node's own error messages into out, where a failing assertion prints them.
        const std::string out = RunCommand("node " + Quote(script.string()) + " " + Quote(modules.string()) + " " +
                                           Quote(path.string()) + " 2>&1");
        ASSERT_EQ(out.find("\"error\""), std::string::npos) << out;
        EXPECT_EQ(IntegerAfter(out, "count"), static_cast<long>(count)) << file;
        // Relies on the script printing the header before the positions. Cutting it out keeps the
        // lookups of scale, maxs and mins away from the point data.
        const size_t headerAt = out.find("\"header\":"), positionsAt = out.find(",\"positions\"");
        ASSERT_NE(headerAt, std::string::npos);
        const std::string header = out.substr(headerAt, positionsAt - headerAt);
        std::cout << file << " as @loaders.gl/las reads its header: " << header << "\n";
        EXPECT_EQ(IntegerAfter(header, "pointsOffset"), 297);
        EXPECT_EQ(IntegerAfter(header, "pointsFormatId"), 0);
        EXPECT_EQ(IntegerAfter(header, "pointsStructSize"), 20);
        EXPECT_EQ(IntegerAfter(header, "pointsCount"), static_cast<long>(count));
        for (double s : NumbersAfter(header, "scale"))
            EXPECT_EQ(s, static_cast<double>(1e-5f));

        const std::vector<double> xyz = NumbersAfter(out, "positions");
        const std::vector<double> intensity = NumbersAfter(out, "intensities");
        // Asserted before the loop, which indexes both vectors unchecked. x, y and z of a point
        // follow each other, hence three values per point.
        ASSERT_EQ(xyz.size(), 3u * count) << file;
        ASSERT_EQ(intensity.size(), count) << file;
        for (uint32_t i = 0; i < count; ++i) {
            // Our reader gives floats, which lie about 9.5e-7 apart between 8 and 16, so a y near
            // 9.8 m can be off by half of that.
            ASSERT_NEAR(xyz[3 * i], read[i].x, 1e-6) << file << " point " << i;
            ASSERT_NEAR(xyz[3 * i + 1], read[i].y, 1e-6) << file << " point " << i;
            ASSERT_NEAR(xyz[3 * i + 2], read[i].z, 1e-6) << file << " point " << i;
            // Compared exactly, because strength holds the stored 16-bit code, which a float
            // represents without loss.
            ASSERT_EQ(intensity[i], read[i].strength) << file << " point " << i;
        }
        // The extents in the header are those of the file's stored points, as both readers see.
        const std::vector<double> maxs = NumbersAfter(header, "maxs"), mins = NumbersAfter(header, "mins");
        ASSERT_EQ(maxs.size(), 3u);
        ASSERT_EQ(mins.size(), 3u);
        for (int axis = 0; axis < 3; ++axis) {
            double high = -1e30, low = 1e30;
            for (uint32_t i = 0; i < count; ++i) {
                high = std::max(high, xyz[3 * i + axis]);
                low = std::min(low, xyz[3 * i + axis]);
            }
            // Both sides are values from the other reader, so the tolerance can be far below one
            // step of 1e-5.
            EXPECT_NEAR(maxs[axis], high, 1e-9) << file << " axis " << axis;
            EXPECT_NEAR(mins[axis], low, 1e-9) << file << " axis " << axis;
        }
        // The outermost columns are i = 59 at 5.017 m and i = 0 at -5.19 m. Points n = 59 and n =
        // 60 are valid and unsaturated, so both edges are sure to be in _u.
        if (std::string(file) == "scan_u.las") {
            EXPECT_NEAR(maxs[0], 0.173 * 29, 1e-5);
            EXPECT_NEAR(mins[0], -0.173 * 30, 1e-5);
        }
    }
}

}  // namespace

namespace {

// The "_s" file of a scan without a saturated point holds no point: its bounds are zeros, as our
// reader and the independent one both find (a minimum above the maximum reads as a damaged header).
TEST(LasInteropTest, TheEmptyFileCarriesZeroBoundsForBothReaders)
{
    TempDir dir;
    PtArray points;
    ASSERT_TRUE(points.Build(2));
    // saturated is not set, so the point goes to _u. None of its coordinates is zero, so bounds of
    // _s that took it in would show.
    ProcessedPoint p;
    p.valid = 1;
    p.x = 1.0f;
    p.y = -2.0f;
    p.z = 3.0f;
    ASSERT_TRUE(points.Append(p));
    LasFile writer;
    ASSERT_TRUE(writer.WriteLasFiles(dir.Path() / "in/scan.raw", points, 3, dir.Path() / "in", dir.Path() / "out"));
    const fs::path empty = dir.Path() / "out/scan_s.las";

    // These checks come before the first skip, so they also run on machines without Node.js.
    LasReader ours;
    ASSERT_TRUE(ours.Open(empty)) << ours.Error();
    EXPECT_EQ(ours.Header().pointCount, 0u);
    EXPECT_EQ(ours.Header().min, (std::array<double, 3>{0, 0, 0}));
    EXPECT_EQ(ours.Header().max, (std::array<double, 3>{0, 0, 0}));

    if (!nodetools::NodeAvailable())
        GTEST_SKIP() << "node is not installed: the independent reader's view is not checked";
    const fs::path modules = FindNodeModules();
    if (modules.empty())
        GTEST_SKIP() << "@loaders.gl/las is not installed under <build>/npm (scripts/install-deps): the independent "
                        "reader's view is not checked";
    const fs::path script = testpaths::SourceDir() / "tests/processing/read_with_loaders_las.mjs";
    const std::string out = RunCommand("node " + Quote(script.string()) + " " + Quote(modules.string()) + " " +
                                       Quote(empty.string()) + " 2>&1");
    ASSERT_EQ(out.find("\"error\""), std::string::npos) << out;
    // Comparing with three zeros also fails on a missing key, for which NumbersAfter returns an
    // empty vector.
    EXPECT_EQ(NumbersAfter(out, "mins"), (std::vector<double>{0, 0, 0})) << out;
    EXPECT_EQ(NumbersAfter(out, "maxs"), (std::vector<double>{0, 0, 0})) << out;
}

TEST(LasInteropTest, IndependentReaderAcceptsThe297ByteEmptyFile)
{
    if (!nodetools::NodeAvailable())
        GTEST_SKIP() << "node is not installed: LAS interop check skipped";
    const fs::path modules = FindNodeModules();
    if (modules.empty())
        GTEST_SKIP() << "@loaders.gl/las is not installed under <build>/npm (scripts/install-deps): LAS interop check skipped";
    const fs::path script = testpaths::SourceDir() / "tests/processing/read_with_loaders_las.mjs";
    TempDir dir;
    PtArray points;
    ASSERT_TRUE(points.Build(2));
    ProcessedPoint p;
    p.valid = 1;
    p.x = 1.0f;
    ASSERT_TRUE(points.Append(p));
    LasFile writer;
    ASSERT_TRUE(writer.WriteLasFiles(dir.Path() / "in/scan.raw", points, 3, dir.Path() / "in", dir.Path() / "out"));
    const fs::path empty = dir.Path() / "out/scan_s.las";
    // 297 is also the offset of the first record, so the file ends exactly where the points would
    // begin.
    ASSERT_EQ(fs::file_size(empty), 297u);
    const std::string out = RunCommand("node " + Quote(script.string()) + " " + Quote(modules.string()) + " " +
                                       Quote(empty.string()) + " 2>&1");
    ASSERT_EQ(out.find("\"error\""), std::string::npos) << out;
    // Both keys must be present to pass, since a missing one gives -1 and not 0.
    EXPECT_EQ(IntegerAfter(out, "count"), 0) << out;
    EXPECT_EQ(IntegerAfter(out, "pointsCount"), 0) << out;
}

}  // namespace

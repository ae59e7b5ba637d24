// A file written by our layer is read by an independent E57 reader (web-e57 under Node.js),
// which also checks every page checksum: same point count, same coordinates.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include "e57/E57Foundation.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPaths.h"

using namespace e57;
namespace fs = std::filesystem;

namespace {

// Writes a small point scan with the E57 layer, runs a separate reader script on it through
// Node.js, and compares the text that script prints with what was written. Both tests first probe
// for node and for the reader module, and skip when either is absent. The file is then written in
// an inner scope and closed before the command starts, because the other process sees only what is
// on disk. Paths pass through Quote, which wraps them for the shell and turns an inner apostrophe
// into '\'' so that it's becomes 'it'\''s'. RunCommand returns whatever the command printed.
std::string Quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

// Collects standard output until fread returns 0. A pipe that cannot be opened gives an empty
// string, the same as a command that prints nothing, so callers judge the text they get back.
std::string RunCommand(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    std::array<char, 4096> buf;
    while (size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    ::pclose(p);
    return out;
}

// The build tree is tried first, then the build folder under the source tree. A candidate counts
// only when its wasm file is there, so a bare directory is passed over. An empty path tells the
// caller to skip.
fs::path FindWebE57() {
    std::vector<fs::path> candidates;
    candidates.push_back(testpaths::BinaryDir() / "npm/node_modules/web-e57");
    candidates.push_back(testpaths::SourceDir() / "build/npm/node_modules/web-e57");
    for (const auto& c : candidates) {
        if (fs::exists(c / "e57_bg.wasm")) return c;
    }
    return {};
}

}  // namespace

TEST(Interop, IndependentReaderSeesOurPoints) {
    // rfind with position 0 is a starts-with test. Without node the error text goes to /dev/null,
    // the output is empty, and the result is npos, which leads to the skip.
    if (RunCommand("node --version 2>/dev/null").rfind("v", 0) != 0) GTEST_SKIP() << "node is not installed: interop check skipped";
    const fs::path module = FindWebE57();
    if (module.empty()) GTEST_SKIP() << "web-e57 is not installed under <build>/npm (scripts/install-deps): interop check skipped";
    const fs::path script = testpaths::SourceDir() / "tests/e57/read_with_web_e57.mjs";
    // The script belongs to the source tree, so its absence is a failure, whereas a missing node
    // or module is a skip.
    ASSERT_TRUE(fs::exists(script)) << script;

    TempDir dir;
    const std::string file = (dir.Path() / "scan.e57").string();
    const size_t count = 2345;
    // Steps of 0.125, 0.5 and 0.25 are exact in binary, so the coordinates carry no rounding of
    // their own. Point 1 is (1.125, -2.5, 0.25).
    auto X = [](size_t i) { return 1.0 + static_cast<double>(i) * 0.125; };
    auto Y = [](size_t i) { return -2.0 - static_cast<double>(i % 97) * 0.5; };
    auto Z = [](size_t i) { return 0.25 * static_cast<double>(i % 13); };
    {
        ImageFile imf(file, "w");
        // The prefix is registered before quorin:peaks and quorin:scanAz are set under it.
        imf.extensionsAdd("quorin", "unique fields for Korvalunith implementation");
        StructureNode root = imf.root();
        root.set("formatName", StringNode(imf, "ASTM E57 3D Imaging Data File"));
        root.set("guid", StringNode(imf, "{12345678-1234-1234-1234-123456789ABC}"));
        root.set("versionMajor", IntegerNode(imf, 1));
        root.set("versionMinor", IntegerNode(imf, 0));
        root.set("quorin:peaks", IntegerNode(imf, 5));
        VectorNode data3D(imf, true);
        root.set("data3D", data3D);
        root.set("images2D", VectorNode(imf, true));
        StructureNode scan(imf);
        data3D.append(scan);
        scan.set("guid", StringNode(imf, "{ABCDEF00-1234-1234-1234-123456789ABC}"));
        // The name holds characters that are markup in XML, and ]]> would end a CDATA section
        // early. The file stays parseable only if the writer escapes them.
        scan.set("name", StringNode(imf, "interop <scan> & ]]> test"));
        StructureNode proto(imf);
        proto.set("cartesianX", FloatNode(imf, 0, E57_DOUBLE));
        proto.set("cartesianY", FloatNode(imf, 0, E57_DOUBLE));
        proto.set("cartesianZ", FloatNode(imf, 0, E57_DOUBLE));
        proto.set("intensity", FloatNode(imf, 0, E57_SINGLE, 0, 65535));
        // The bounds here must cover what the loop below stores: i % 1000 stays within 0..999, and
        // i / 1000 reaches 2 at the last point, 2344, whose row is 344.
        proto.set("rowIndex", IntegerNode(imf, 0, 0, 999));
        proto.set("columnIndex", IntegerNode(imf, 0, 0, 99));
        proto.set("cartesianInvalidState", IntegerNode(imf, 0, 0, 2));
        proto.set("quorin:scanAz", FloatNode(imf, 0, E57_SINGLE));
        CompressedVectorNode points(imf, proto, VectorNode(imf, true));
        scan.set("points", points);
        const size_t block = 100;
        std::vector<double> x(block), y(block), z(block);
        std::vector<float> in(block), az(block);
        std::vector<int32_t> row(block), col(block), state(block, 0);
        // The buffers point into the vectors' storage, so the vectors must keep their size and
        // outlive the writer. Each pass refills them in place.
        std::vector<SourceDestBuffer> sb = {
            SourceDestBuffer(imf, "cartesianX", x.data(), block), SourceDestBuffer(imf, "cartesianY", y.data(), block),
            SourceDestBuffer(imf, "cartesianZ", z.data(), block), SourceDestBuffer(imf, "intensity", in.data(), block),
            SourceDestBuffer(imf, "rowIndex", row.data(), block), SourceDestBuffer(imf, "columnIndex", col.data(), block),
            SourceDestBuffer(imf, "cartesianInvalidState", state.data(), block), SourceDestBuffer(imf, "quorin:scanAz", az.data(), block)};
        auto w = points.writer(sb);
        for (size_t done = 0; done < count;) {
            // 2345 points make 23 full blocks and a last one of 45. write(n) then takes just the
            // first n entries, and leftovers from the block before stay out of the file.
            const size_t n = std::min(block, count - done);
            for (size_t k = 0; k < n; ++k) {
                const size_t i = done + k;
                x[k] = X(i);
                y[k] = Y(i);
                z[k] = Z(i);
                in[k] = static_cast<float>(i % 65536);
                row[k] = static_cast<int32_t>(i % 1000);
                col[k] = static_cast<int32_t>(i / 1000);
                az[k] = static_cast<float>(i) * 0.01f;
            }
            w.write(n);
            done += n;
        }
        // The writer is closed before the file that it writes into.
        w.close();
        imf.close();
    }
    // Error output is merged into the captured text, so the failure messages below show what the
    // script complained about.
    const std::string out = RunCommand("node " + Quote(script.string()) + " " + Quote(module.string()) + " " + Quote(file) + " 2>&1");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("\"count\":(\\d+)"))) << out;
    EXPECT_EQ(std::stoul(m[1]), count) << out;
    std::regex num("-?[0-9.]+(e[-+]?[0-9]+)?");
    const size_t at = out.find("\"points\":");
    ASSERT_NE(at, std::string::npos) << out;
    std::vector<double> values;
    // The key with its quotes and colon is 9 characters long, so the tail starts at the point data
    // and numbers printed earlier are not picked up.
    const std::string tail = out.substr(at + 9);
    // Stops after 15 numbers, which is five points of three coordinates. Later numbers in the
    // output are ignored.
    for (auto it = std::sregex_iterator(tail.begin(), tail.end(), num); it != std::sregex_iterator() && values.size() < 15; ++it) {
        values.push_back(std::stod(it->str()));
    }
    ASSERT_EQ(values.size(), 15u) << out;
    for (size_t i = 0; i < 5; ++i) {
        // Coordinates arrive interleaved: point 1 is values[3], values[4] and values[5].
        EXPECT_DOUBLE_EQ(values[3 * i], X(i)) << out;
        EXPECT_DOUBLE_EQ(values[3 * i + 1], Y(i)) << out;
        EXPECT_DOUBLE_EQ(values[3 * i + 2], Z(i)) << out;
    }
}

// The points node is attached to the scan but no writer is opened for it, so the file describes a
// scan with a prototype and no records. The other reader has to accept that and report a count of
// 0.
TEST(Interop, IndependentReaderAcceptsAnEmptyScanFile) {
    if (RunCommand("node --version 2>/dev/null").rfind("v", 0) != 0) GTEST_SKIP() << "node is not installed: interop check skipped";
    const fs::path module = FindWebE57();
    if (module.empty()) GTEST_SKIP() << "web-e57 is not installed under <build>/npm (scripts/install-deps): interop check skipped";
    const fs::path script = testpaths::SourceDir() / "tests/e57/read_with_web_e57.mjs";
    TempDir dir;
    const std::string file = (dir.Path() / "empty.e57").string();
    {
        ImageFile imf(file, "w");
        imf.root().set("formatName", StringNode(imf, "ASTM E57 3D Imaging Data File"));
        imf.root().set("guid", StringNode(imf, "{00000000-0000-0000-0000-000000000001}"));
        imf.root().set("versionMajor", IntegerNode(imf, 1));
        imf.root().set("versionMinor", IntegerNode(imf, 0));
        VectorNode data3D(imf, true);
        imf.root().set("data3D", data3D);
        StructureNode scan(imf);
        data3D.append(scan);
        scan.set("guid", StringNode(imf, "g"));
        StructureNode proto(imf);
        proto.set("cartesianX", FloatNode(imf, 0, E57_SINGLE));
        proto.set("cartesianY", FloatNode(imf, 0, E57_SINGLE));
        proto.set("cartesianZ", FloatNode(imf, 0, E57_SINGLE));
        scan.set("points", CompressedVectorNode(imf, proto, VectorNode(imf, true)));
        imf.root().set("images2D", VectorNode(imf, true));
        imf.close();
    }
    const std::string out = RunCommand("node " + Quote(script.string()) + " " + Quote(module.string()) + " " + Quote(file) + " 2>&1");
    EXPECT_NE(out.find("\"count\":0"), std::string::npos) << out;
}

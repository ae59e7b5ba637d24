// The files the export writes, opened by an independent E57 reader (web-e57 under Node.js):
// per-scan point counts and coordinates, scan names and guids, bounds, line groups and the
// maker's extension fields, for a recording's combined file and for aggregated folders.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>

#include "e57export/E57FileManager.h"
#include "platform/Clock.h"
#include "processing/ProcessingSettings.h"
#include "tests/e57export/E57ExportTestUtil.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/NodeTools.h"
#include "tests/support/TempDir.h"

using namespace e57export_test;
namespace fs = std::filesystem;

namespace {

using nodetools::Quote;
using nodetools::RunCommand;

// SetUp skips the tests when this comes back empty.
fs::path FindWebE57() { return nodetools::FindNodeModule("web-e57", "e57_bg.wasm"); }

// What web-e57 saw in a file.
struct Seen {
    // Holds the reported error, or the script's whole output when that gave neither a point count
    // nor an error.
    std::string error;
    // In file order, so the index tells which scan a count belongs to.
    std::vector<long> scans;  // points per scan
    std::string xyz;          // first XYZ lines ("x y z grey grey grey" when there is intensity)
    std::string xml;          // the XML section, unescaped
};

// Undoes string escapes in one pass: \n and \t become the control characters, and any other
// escaped character stands for itself, so \" gives a plain quote.
std::string Unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // The length check sends a lone backslash at the very end to the else branch, where it is
        // copied instead of reading past the string.
        if (s[i] == '\\' && i + 1 < s.size()) {
            // Stepping i here consumes the escaped character. An escaped backslash followed by n
            // therefore gives a backslash and an n, not a newline.
            const char c = s[++i];
            out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Fixture for files that the manager writes and Inspect then reads through node. Without node or
// the module the tests are skipped, not failed.
class WebE57Export : public ::testing::Test {
protected:
    void SetUp() override {
        if (!nodetools::NodeAvailable()) GTEST_SKIP() << "node is not installed: interop check skipped";
        module = FindWebE57();
        if (module.empty()) GTEST_SKIP() << "web-e57 is not installed under <build>/npm (scripts/install-deps): interop check skipped";
        script = testpaths::SourceDir() / "tests/e57export/inspect_with_web_e57.mjs";
        // The script belongs to the source tree, so its absence is a failure and not a reason to
        // skip.
        ASSERT_TRUE(fs::exists(script)) << script;
    }

    // Runs the script on one file and picks the fields out of its printed text by pattern. Node's
    // error stream is merged into the same text, so a crash of the script also reaches the caller
    // through Seen::error.
    Seen Inspect(const std::string& file) {
        const std::string out = RunCommand("node " + Quote(script.string()) + " " + Quote(module.string()) + " " + Quote(file) + " 2>&1");
        Seen s;
        std::smatch m;
        // The greedy match runs to the last quote on the line, so quotes inside the message don't
        // cut it short.
        if (std::regex_search(out, m, std::regex("\"error\":\"(.*)\""))) s.error = m[1];
        if (std::regex_search(out, m, std::regex("\"scans\":\\[([0-9,]*)\\]"))) {
            const std::string list = m[1];
            // The iterator refers to both the list and the pattern while it runs, so both are
            // named locals that outlive the loop.
            const std::regex number("[0-9]+");
            for (auto it = std::sregex_iterator(list.begin(), list.end(), number); it != std::sregex_iterator(); ++it) {
                s.scans.push_back(std::stol(it->str()));
            }
        }
        // Takes the first string of the array only; with no such string xyz stays empty.
        if (std::regex_search(out, m, std::regex("\"xyz\":\\[\"([^\"]*)\""))) s.xyz = m[1];
        // The XML is cut out by position because it contains escaped quotes, at which a pattern
        // like the one for xyz would stop.
        const size_t at = out.find("\"xml\":\"");
        // The opening mark is 7 characters long and the text ends at the last quote and brace, so
        // xml has to be the last field printed. With the mark at 100 and the end at 500, the XML
        // starts at 107 and is 393 long.
        if (at != std::string::npos) s.xml = Unescape(out.substr(at + 7, out.rfind("\"}") - at - 7));
        if (s.scans.empty() && s.error.empty()) s.error = out;
        return s;
    }

    platform::ManualClock clock;
    // Built from clock, so it must be declared after it; it is then also destroyed first.
    platform::ScopedTestClock useClock{clock};
    fs::path module, script;
    TempDir dir;
    RecordingSink log;
    // Keeps to the order of declaration too: it is given the address of log.
    E57FileManager manager{"7.1", &log};
    ProcessingSettings settings;
    double start = 777.25;
    float pan = 12.5f, tilt = -3.0f;
};

// Plain text search, so the brackets of a CDATA section need no escaping as they do in the regex
// checks.
bool Has(const std::string& xml, const std::string& fragment) { return xml.find(fragment) != std::string::npos; }

}  // namespace

TEST_F(WebE57Export, ARecordingsCombinedFileOpensWithBothScansSaturatedFirst) {
    PtArray a;
    const auto pts = Grid(6, 40, 5);
    Fill(a, pts);
    long saturated = 0;
    // Counted from the generated points, so the expected split follows the grid.
    for (const P& p : pts) saturated += p.sat;
    const std::string ps = (dir.Path() / "0315_1200_s.e57").string(), pu = (dir.Path() / "0315_1200_u.e57").string();
    const std::string out = (dir.Path() / "0315_1200.e57").string();
    // Both part files come from the same array. The number after the settings picks the points: 1
    // takes the unsaturated ones, 0 the saturated ones.
    ASSERT_TRUE(manager.WriteScanFile(a, "u_0315_1200", pu, &start, &pan, &tilt, &settings, 1, false));
    ASSERT_TRUE(manager.WriteScanFile(a, "s_0315_1200", ps, &start, &pan, &tilt, &settings, 0, false));
    // The order of this list sets the order of the scans, not the order in which the parts were
    // written.
    ASSERT_TRUE(manager.CombineScanFiles({ps, pu}, out));

    const Seen s = Inspect(out);
    ASSERT_EQ(s.error, "");
    EXPECT_EQ(s.scans, (std::vector<long>{saturated, 240 - saturated}));
    const std::string& xml = s.xml;
    const size_t sName = xml.find("<![CDATA[s_0315_1200]]>"), uName = xml.find("<![CDATA[u_0315_1200]]>");
    ASSERT_NE(sName, std::string::npos);
    ASSERT_NE(uName, std::string::npos);
    EXPECT_LT(sName, uName);
    // After the closing brace of its GUID each combined scan carries its position, counted from 0
    // in three digits.
    EXPECT_TRUE(std::regex_search(xml, std::regex("\\}_000\\]\\]>")));
    EXPECT_TRUE(std::regex_search(xml, std::regex("\\}_001\\]\\]>")));
    EXPECT_TRUE(Has(xml, "xmlns:quorin=\"unique fields for Korvalunith implementation\""));
    EXPECT_TRUE(Has(xml, "<quorin:version type=\"String\"><![CDATA[7.1]]></quorin:version>"));
    // The pattern skips other attributes of the element, so only type and value are pinned down.
    EXPECT_TRUE(std::regex_search(xml, std::regex("<quorin:peaks type=\"Integer\"[^>]*>1</quorin:peaks>")));
    EXPECT_TRUE(std::regex_search(xml, std::regex("<quorin:rangeEnd type=\"Float\"[^>]*>30</quorin:rangeEnd>")));
    EXPECT_TRUE(Has(xml, "<quorin:scanAz type=\"Float\" precision=\"single\""));
    // Columns count from 0, so six lines end at 5.
    EXPECT_TRUE(std::regex_search(xml, std::regex("<columnMaximum type=\"Integer\"[^>]*>5</columnMaximum>")));
    EXPECT_TRUE(Has(xml, "<idElementName type=\"String\"><![CDATA[columnIndex]]></idElementName>"));
    // Both scans group their six lines.
    const std::regex groups("<groups type=\"CompressedVector\" fileOffset=\"[0-9]+\" recordCount=\"([0-9]+)\"");
    std::vector<std::string> counts;
    for (auto it = std::sregex_iterator(xml.begin(), xml.end(), groups); it != std::sregex_iterator(); ++it) counts.push_back((*it)[1]);
    EXPECT_EQ(counts, (std::vector<std::string>{"6", "6"}));
    // First saturated point is point 0 of the grid: (1, 2, 0), amplitude 100 -> grey 32.
    EXPECT_EQ(s.xyz, "1.0 2.0 0.0 32 32 32");
}

// A recording's file written at once from its points reads as its combined part files do:
// the same scans, points and XML but for the GUIDs, whichever of its scans is empty.
TEST_F(WebE57Export, ARecordingsFileWrittenAtOnceReadsAsItsCombinedFile) {
    // Matches the braces and what is between them, but not a suffix such as _000, which therefore
    // still takes part in the comparison.
    const std::regex guid("\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\}");
    struct Case {
        const char* name;
        // A satEvery of 0 marks no point and 1 marks them all, which makes one of the two scans
        // empty.
        int lines, perLine, satEvery;
    } cases[] = {{"both kinds", 6, 140, 5}, {"no saturated point", 3, 7, 0}, {"only saturated points", 2, 9, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PtArray a;
        const auto pts = Grid(c.lines, c.perLine, c.satEvery);
        Fill(a, pts);
        long saturated = 0;
        for (const P& p : pts) saturated += p.sat;
        const long all = static_cast<long>(pts.size());
        const std::string ps = (dir.Path() / "0315_1200_s.e57").string(), pu = (dir.Path() / "0315_1200_u.e57").string();
        const std::string combined = (dir.Path() / "combined.e57").string(), once = (dir.Path() / "0315_1200.e57").string();
        // A kind without points goes through WriteEmptyScanFile, so the combined file still gets
        // two scans.
        ASSERT_TRUE(saturated < all ? manager.WriteScanFile(a, "u_0315_1200", pu, &start, &pan, &tilt, &settings, 1, false)
                                    : manager.WriteEmptyScanFile(pu, "u_0315_1200", &settings, &start));
        ASSERT_TRUE(saturated > 0 ? manager.WriteScanFile(a, "s_0315_1200", ps, &start, &pan, &tilt, &settings, 0, false)
                                  : manager.WriteEmptyScanFile(ps, "s_0315_1200", &settings, &start));
        ASSERT_TRUE(manager.CombineScanFiles({ps, pu}, combined));
        const std::optional<bool> written =
            manager.WriteRecordingFile(a, once, "s_0315_1200", "u_0315_1200", &start, &pan, &tilt, &settings);
        // Both tests are needed: an optional that holds false still has a value.
        ASSERT_TRUE(written.has_value() && *written);

        const Seen expected = Inspect(combined), got = Inspect(once);
        ASSERT_EQ(got.error, "");
        // Checked against the points themselves first, since two files that are wrong in the same
        // way would still agree.
        EXPECT_EQ(got.scans, (std::vector<long>{saturated, all - saturated}));
        EXPECT_EQ(got.scans, expected.scans);
        EXPECT_EQ(got.xyz, expected.xyz);
        EXPECT_EQ(std::regex_replace(got.xml, guid, "{GUID}"), std::regex_replace(expected.xml, guid, "{GUID}"));
        EXPECT_NE(got.xml, expected.xml);  // GUIDs of its own
    }
}

TEST_F(WebE57Export, FoldersAggregateIntoMultiAndSingleScanFiles) {
    // The inputs get a folder of their own, so the results written beside it are not among the
    // files to aggregate.
    fs::create_directory(dir.Path() / "in");
    for (const auto& [name, lines] : {std::pair{"a_u.e57", 4}, std::pair{"b_u.e57", 3}}) {
        PtArray a;
        Fill(a, Grid(lines, 10));
        ASSERT_TRUE(manager.WriteScanFile(a, std::string("u_") + name, (dir.Path() / "in" / name).string(), &start, &pan, &tilt,
                                          &settings, 1, false));
    }
    const std::string multi = (dir.Path() / "multi.e57").string(), single = (dir.Path() / "single.e57").string();
    ASSERT_TRUE(manager.AggregateMultiScan((dir.Path() / "in").string(), multi));
    ASSERT_TRUE(manager.AggregateSingleScan((dir.Path() / "in").string(), single));

    const Seen m = Inspect(multi);
    ASSERT_EQ(m.error, "");
    // 4 lines of 10 points and 3 lines of 10 points, a_u before b_u.
    EXPECT_EQ(m.scans, (std::vector<long>{40, 30}));
    EXPECT_TRUE(Has(m.xml, "<![CDATA[u_a_u.e57]]>"));
    EXPECT_TRUE(Has(m.xml, "<![CDATA[u_b_u.e57]]>"));

    const Seen s = Inspect(single);
    ASSERT_EQ(s.error, "");
    EXPECT_EQ(s.scans, (std::vector<long>{70}));
    // The merged scan is named after the first input file without its extension, whereas the
    // multi-scan file keeps the names given on writing.
    EXPECT_TRUE(Has(s.xml, "<name type=\"String\"><![CDATA[a_u]]></name>"));
    // The lines of the second file are numbered on from the first: 4 + 3 lines give columns 0 to
    // 6.
    EXPECT_TRUE(std::regex_search(s.xml, std::regex("<columnMaximum type=\"Integer\"[^>]*>6</columnMaximum>")));
    EXPECT_TRUE(std::regex_search(s.xml, std::regex("recordCount=\"7\"")));  // seven line groups
    EXPECT_TRUE(Has(s.xml, "<quorin:scanEl type=\"Float\" precision=\"single\""));
}

// Covers three ways to a scan without points: the dedicated call, a combined file with one empty
// part, and a selection that matches nothing.
TEST_F(WebE57Export, ZeroPointScanFilesOpen) {
    const std::string empty = (dir.Path() / "p.e57").string();
    ASSERT_TRUE(manager.WriteEmptyScanFile(empty, "u_p", &settings, &start));
    const Seen p = Inspect(empty);
    ASSERT_EQ(p.error, "");
    // One scan with no points, which differs from a list without scans; Inspect would report that
    // as an error.
    EXPECT_EQ(p.scans, (std::vector<long>{0}));
    EXPECT_EQ(p.xyz, "");

    // A recording without saturated points: its combined file, the empty "_s" scan first.
    PtArray u;
    Fill(u, Grid(3, 7));
    const std::string ps = (dir.Path() / "r_s.e57").string(), pu = (dir.Path() / "r_u.e57").string();
    const std::string combined = (dir.Path() / "r.e57").string();
    ASSERT_TRUE(manager.WriteScanFile(u, "s_r", ps, &start, &pan, &tilt, &settings, 0, false));
    ASSERT_TRUE(manager.WriteScanFile(u, "u_r", pu, &start, &pan, &tilt, &settings, 1, false));
    ASSERT_TRUE(manager.CombineScanFiles({ps, pu}, combined));
    const Seen c = Inspect(combined);
    ASSERT_EQ(c.error, "");
    // The empty scan keeps its place at index 0, so the 21 points of the 3 by 7 grid stay in scan
    // 1.
    EXPECT_EQ(c.scans, (std::vector<long>{0, 21}));

    PtArray a;
    Fill(a, Grid(2, 5));
    const std::string none = (dir.Path() / "none_s.e57").string();
    ASSERT_TRUE(manager.WriteScanFile(a, "s_none", none, &start, &pan, &tilt, &settings, 0, false));
    const Seen n = Inspect(none);
    ASSERT_EQ(n.error, "");
    EXPECT_EQ(n.scans, (std::vector<long>{0}));
}

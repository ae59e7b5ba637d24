// ysolde_scan against two fake heads on loopback: head 2 breaks its first data link right after
// accepting it, head 1 resets its data link in the middle of the scan. The tool connects again
// each time, stops both heads at the drop-out, starts the scan again once both are back and
// archives again; every file it names is whole and holds its counts, and each head's text is
// printed with its head's name. Bad options end with 2.
#include "tests/support/BoundedWait.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LaserDataPackets.h"
#include "tests/support/NXFakeHead.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/TempDir.h"
#include "tests/twohead_gui/LinkTestKit.h"
#include "tests/twohead_gui/RaaTestFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

size_t Occurrences(const std::string& text, const std::string& fragment)
{
    size_t count = 0;
    for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + fragment.size()))
        ++count;
    return count;
}

std::string Ports(const NXFakeHead& head)
{
    return std::to_string(head.DataPort()) + "," + std::to_string(head.ControlPort()) + "," +
           std::to_string(head.TextPort());
}

std::vector<fs::path> ArchivedFiles(const std::string& output)
{
    std::vector<fs::path> files;
    std::istringstream lines(output);
    const std::string prefix = "ysolde_scan: archived ";
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(prefix, 0) == 0)
            files.emplace_back(line.substr(prefix.size()));
    return files;
}

}  // namespace

TEST(YsoldeScan, HeadsThatBreakTheirDataLinksAreConnectedAgainAndTheScanGoesOn)
{
    NXFakeHead heads[2];
    for (auto& head : heads) {
        ASSERT_TRUE(head.HasPorts());
        ASSERT_TRUE(head.Start());
    }
    heads[1].BreakNextLinks("data", 1, NXFakeHead::Break::Close);
    heads[0].StartStream(SecondPackets(1), 20ms);
    heads[1].StartStream(SecondPackets(2), 20ms);

    TempDir root;
    const fs::path data = root.Path() / "data";
    ChildProcess scan(YSOLDE_SCAN_PATH);
    scan.DropEnvironment("KVD_");
    scan.SetEnvironment("KVD_ROOT", root.Path().string());
    scan.SetArguments({"--data", data.string(), "--job", "scan", "--seconds", "4", "--timeout", "60", "--min-free-gb",
                       "0", "--head1-ports", Ports(heads[0]), "--head2-ports", Ports(heads[1])});
    ASSERT_TRUE(scan.Start());
    ASSERT_TRUE(scan.WaitForOutput("START, 4 s of scanning", 120s)) << scan.Output();
    // The heads' texts read alike: each printed line names the head that sent it.
    for (int head = 1; head <= 2; ++head)
        ASSERT_TRUE(heads[head - 1].SendText(0, "Received request: START", 60s)) << scan.Output();
    // Some lines of the scan, then head 1's data link is reset.
    const uint32_t acked = heads[0].StreamAcked();
    ASSERT_TRUE(WaitUntil([&] { return heads[0].StreamAcked() >= acked + 3; }, 60s)) << scan.Output();
    heads[0].BreakDataLink(NXFakeHead::Break::Reset);
    // The heads stop sending at the end of the scan, as real ones do.
    EXPECT_TRUE(scan.WaitForOutput("ysolde_scan: STOP\n", 180s)) << scan.Output();
    for (auto& head : heads)
        head.StopStream();
    const auto code = scan.WaitForExit(120s);
    const std::string output = scan.Output();
    ASSERT_TRUE(code.has_value()) << output;
    EXPECT_EQ(*code, 0) << output;

    // Each loss logged once, the errors that caused them and no other; the scan started again.
    EXPECT_EQ(Occurrences(output, "Lost Communications with Head 2."), 1u) << output;
    EXPECT_EQ(Occurrences(output, "Lost Communications with Sensor 1."), 1u) << output;
    EXPECT_EQ(Occurrences(output, "Read Packet Hdr Error"), 2u) << output;
    EXPECT_EQ(Occurrences(output, "Head 1 dropped out: commanding lasers off."), 1u) << output;
    EXPECT_EQ(Occurrences(output, "both heads up; START"), 2u) << output;
    EXPECT_EQ(Occurrences(output, "ysolde_scan: Head 1: Received request: START\n"), 1u) << output;
    EXPECT_EQ(Occurrences(output, "ysolde_scan: Head 2: Received request: START\n"), 1u) << output;
    EXPECT_EQ(Occurrences(output, "ysolde_scan: Received request"), 0u) << output;

    // Head 2 stayed connected: it was stopped at the drop-out and started again.
    const auto configs = heads[1].Configs();
    ASSERT_GE(configs.size(), 4u);
    EXPECT_EQ(configs[0].start, 1);
    EXPECT_EQ(configs[1].start, 0);
    EXPECT_EQ(configs[2].start, 1);
    EXPECT_EQ(configs.back().start, 0);

    // Files were written before and after the reset; each is whole with its counts.
    const auto files = ArchivedFiles(output);
    ASSERT_GE(files.size(), 2u) << output;
    size_t lines[2] = {0, 0};
    for (const fs::path& file : files) {
        SCOPED_TRACE(file.string());
        const SecondReader reader(file);
        EXPECT_TRUE(reader.complete);
        size_t counts[2] = {0, 0};
        for (const auto& r : reader.records)
            ++counts[r.id == 0x3D53 ? 0 : 1];
        EXPECT_EQ(reader.head1Lines, counts[0]);
        EXPECT_EQ(reader.head2Lines, counts[1]);
        lines[0] += counts[0];
        lines[1] += counts[1];
    }
    EXPECT_GT(lines[0], 0u);
    EXPECT_GT(lines[1], 0u);
    // The lines it says it archived are those the files hold.
    const std::string archived = "; archived: head 1 " + std::to_string(lines[0]) + ", head 2 " + std::to_string(lines[1]);
    EXPECT_NE(output.find(archived), std::string::npos) << archived << "\n" << output;
    std::string summaryArguments = "--summary";
    for (const fs::path& file : files)
        summaryArguments += " '" + file.string() + "'";
    const ProgramRun summary = RunWithKvdRoot(YSOLDE_SCAN_PATH, summaryArguments, root.Path(), "summary.log");
    EXPECT_EQ(summary.exitCode, 0) << summary.output;
}

// Every refused option ends with 2 and says what was wrong.
TEST(YsoldeScan, BadOptionsEndWithTwoAndAMessage)
{
    TempDir root;
    struct Case {
        const char* arguments;
        const char* message;
    };
    const Case cases[] = {
        {"--bogus", "--bogus"},
        {"--data x --seconds 0", "--seconds"},
        {"--data x --seconds many", "--seconds"},
        {"--data x --timeout 1", "--timeout"},
        {"--summary /nonexistent/file.raa", "/nonexistent/file.raa"},
        {"--job demo", "--data is needed"},
        {"--data x --job ../up", "--job ../up refused"},
        {"--data x --head1 localhost", "head address localhost refused"},
        {"--data x --head2-ports 2002,2004", "--head2-ports 2002,2004 refused"},
        {"--data x --head1-ports 0,2003,2005", "--head1-ports 0,2003,2005 refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        const ProgramRun run = RunWithKvdRoot(YSOLDE_SCAN_PATH, c.arguments, root.Path(), "bad.log");
        EXPECT_EQ(run.exitCode, 2) << run.output;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    }
    const ProgramRun help = RunWithKvdRoot(YSOLDE_SCAN_PATH, "--help", root.Path(), "help.log");
    EXPECT_EQ(help.exitCode, 0) << help.output;
    EXPECT_NE(help.output.find("--head1-ports"), std::string::npos) << help.output;
}

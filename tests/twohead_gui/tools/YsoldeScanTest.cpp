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

    // Each loss logged once, with what caused it and nothing else: head 1's reset is a failed
    // read, head 2's close is told as a close, not as an error; the scan started again.
    EXPECT_EQ(Occurrences(output, "Lost Communications with Head 2."), 1u) << output;
    EXPECT_EQ(Occurrences(output, "Lost Communications with Sensor 1."), 1u) << output;
    EXPECT_EQ(Occurrences(output, "Read Packet Hdr Error"), 1u) << output;
    EXPECT_EQ(Occurrences(output, "Head 2 closed its data link."), 1u) << output;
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

namespace {

// A tmpfs of this size in a private mount namespace stands for the operator's full disk.
constexpr const char* kDiskSize = "300k";
constexpr size_t kDiskBytes = 300 * 1024;

constexpr const char* kUnshare = "/usr/bin/unshare";

// Makes `child` (a ChildProcess of kUnshare) run `program` with a fresh tmpfs of kDiskSize
// mounted on `disk` in a mount namespace of its own; what the disk holds when the program ends is
// copied into `keep` (the tmpfs goes with the namespace). Exit 97 when the tmpfs could not be
// mounted.
void OnSmallDisk(ChildProcess& child, const fs::path& disk, const fs::path& keep, std::vector<std::string> program)
{
    std::vector<std::string> arguments = {
        "-m",
        "sh",
        "-c",
        "d=$1; keep=$2; shift 2; mount -t tmpfs -o size=" + std::string(kDiskSize) +
            " tmpfs \"$d\" || exit 97; \"$@\"; rc=$?; cp -R \"$d/.\" \"$keep\"; exit $rc",
        "sh",
        disk.string(),
        keep.string()};
    arguments.insert(arguments.end(), program.begin(), program.end());
    child.SetArguments(std::move(arguments));
}

// Why a full disk cannot be made here: empty when it can.
std::string NoPrivateTmpfs(const fs::path& scratch)
{
    fs::create_directories(scratch / "probe");
    ChildProcess probe(kUnshare);
    OnSmallDisk(probe, scratch / "probe", scratch, {"true"});
    if (!fs::exists(kUnshare) || !probe.Start())
        return "unshare is not installed";
    const auto code = probe.WaitForExit(30s);
    if (!code || *code != 0)
        return "no tmpfs in a private mount namespace (needs root or user namespaces): " + probe.Output();
    return {};
}

}  // namespace

// The data folder's disk fills in the middle of the scan: the file keeps the whole lines it
// holds with their counts in its header, the line the disk cut is gone, the message names the
// full disk, and what the tool says it archived is what the file holds.
TEST(YsoldeScan, AFullDiskLeavesAWholeFileWithItsCountsAndSaysTheDiskIsFull)
{
    TempDir root;
    if (const std::string why = NoPrivateTmpfs(root.Path()); !why.empty())
        GTEST_SKIP() << why;
    NXFakeHead heads[2];
    for (auto& head : heads) {
        ASSERT_TRUE(head.HasPorts());
        ASSERT_TRUE(head.Start());
    }
    const fs::path data = root.Path() / "data";
    const fs::path kept = root.Path() / "kept";
    fs::create_directories(data);
    fs::create_directories(kept);
    ChildProcess scan(kUnshare);
    OnSmallDisk(scan, data, kept,
                {YSOLDE_SCAN_PATH, "--data", data.string(), "--job", "scan", "--seconds", "5", "--timeout", "60",
                 "--min-free-gb", "0", "--head1-ports", Ports(heads[0]), "--head2-ports", Ports(heads[1])});
    scan.DropEnvironment("KVD_");
    scan.SetEnvironment("KVD_ROOT", root.Path().string());
    ASSERT_TRUE(scan.Start());
    // Lines of 500 LOS (13,549 bytes) from the start on, all in the same minute: one file, which
    // the disk cannot hold; it fills with the writer's second 256 KiB block, or at the close when
    // fewer lines came.
    ASSERT_TRUE(scan.WaitForOutput("START, 5 s of scanning", 120s)) << scan.Output();
    for (int h = 0; h < 2; ++h)
        heads[h].StartStream(
            [h](uint32_t n) {
                return LaserDataPacket(h + 1, 500, 1,
                                       {WireTime(2026, 1, 31, 12, 0, static_cast<uint8_t>(n / 50 % 60))});
            },
            20ms);
    EXPECT_TRUE(scan.WaitForOutput("ysolde_scan: STOP\n", 180s)) << scan.Output();
    for (auto& head : heads)
        head.StopStream();
    const auto code = scan.WaitForExit(120s);
    const std::string output = scan.Output();
    ASSERT_TRUE(code.has_value()) << output;
    ASSERT_NE(*code, 97) << output;
    EXPECT_EQ(*code, 0) << output;

    // One file, checked against its own bytes: whole records to its last byte, the header's
    // counts those of the records, and the disk was indeed full (no room for one more record).
    const auto files = ArchivedFiles(output);
    ASSERT_EQ(files.size(), 1u) << output;
    const fs::path file = kept / files[0].lexically_relative(data);
    ASSERT_TRUE(fs::exists(file)) << file;
    const SecondReader reader(file);
    const uintmax_t size = fs::file_size(file);
    const size_t recordSize = 49 + 500 * (20 + 7);
    EXPECT_TRUE(reader.complete) << size << " bytes: " << (size - 923) % recordSize << " bytes of a cut record";
    EXPECT_EQ((size - 923) % recordSize, 0u) << size;
    EXPECT_GT(size + recordSize, kDiskBytes) << "the disk never filled: " << output;
    size_t counts[2] = {0, 0};
    for (const auto& r : reader.records)
        ++counts[r.id == 0x3D53 ? 0 : 1];
    EXPECT_GT(counts[0], 0u);
    EXPECT_GT(counts[1], 0u);
    EXPECT_EQ(reader.head1Lines, counts[0]) << output;
    EXPECT_EQ(reader.head2Lines, counts[1]) << output;

    // The messages name the full disk, never a file that could not be opened.
    EXPECT_NE(
        output.find("ERROR - Couldn't write archive file! --> " + files[0].string() + " (No space left on device)"),
        std::string::npos)
        << output;
    EXPECT_EQ(output.find("Couldn't open archive file!"), std::string::npos) << output;
    const std::string keeps =
        "The file keeps its whole lines: head 1 " + std::to_string(counts[0]) + ", head 2 " + std::to_string(counts[1]);
    EXPECT_NE(output.find(keeps), std::string::npos) << keeps << "\n" << output;
    // What it says it archived is what the file holds, and the lost lines are put down to the disk.
    const std::string archived =
        "; archived: head 1 " + std::to_string(counts[0]) + ", head 2 " + std::to_string(counts[1]) + "\n";
    EXPECT_NE(output.find(archived), std::string::npos) << archived << "\n" << output;
    for (int head = 1; head <= 2; ++head) {
        const std::string lost = "ysolde_scan: head " + std::to_string(head) + ": ";
        const std::string why = " lines not archived: archiving went off when writing " + files[0].string() +
                                " failed: No space left on device";
        bool said = false;
        std::istringstream lines(output);
        for (std::string line; std::getline(lines, line);)
            said = said || (line.rfind(lost, 0) == 0 && line.size() > why.size() &&
                            line.compare(line.size() - why.size(), why.size(), why) == 0);
        EXPECT_TRUE(said) << lost << "N" << why << "\n" << output;
    }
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

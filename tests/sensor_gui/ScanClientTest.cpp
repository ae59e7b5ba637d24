// kvd_scan_client as a user meets it: its options, the output folder checked before anything
// is asked of the sensor, and a recording cut off mid-transfer kept under a partial name.
#include "processing/RawFormat.h"
#include "protocol/ECCmdPacket.h"
#include "protocol/TextPacket.h"
#include "tests/sensor_gui/FakeController.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Blocks until the client has exited, then returns its exit code and output. The arguments are one
// string, so the callers put single quotes round the paths in it.
ProgramRun RunClient(const std::string& arguments, const fs::path& root)
{
    return RunWithKvdRoot(KVD_SCAN_CLIENT_PATH, arguments, root, "client.log");
}

// The exit codes tell the failures apart: 0 for help, 4 for an unusable output folder and 3 when
// no sensor is reached. For a missing value or an odd line count the test asks only for a code
// other than zero and a text that names the problem.
TEST(ScanClient, HelpMissingValuesAndABadOutputFolder)
{
    TempDir root;
    const ProgramRun help = RunClient("--help", root.Path());
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.output.find("--timeout"), std::string::npos) << help.output;
    EXPECT_NE(help.output.find("--host"), std::string::npos) << help.output;

    const ProgramRun missing = RunClient("--host", root.Path());
    EXPECT_NE(missing.exitCode, 0);
    EXPECT_NE(missing.output.find("--host"), std::string::npos) << missing.output;

    const ProgramRun odd = RunClient("--lines 3", root.Path());
    EXPECT_NE(odd.exitCode, 0);
    EXPECT_NE(odd.output.find("even"), std::string::npos) << odd.output;

    // A regular file cannot hold a subfolder, so the output folder below it can never be created.
    std::ofstream(root.Path() / "plain-file") << "x";
    const ProgramRun badOut = RunClient("--out '" + (root.Path() / "plain-file" / "sub").string() + "' --timeout 5", root.Path());
    EXPECT_EQ(badOut.exitCode, 4);
    EXPECT_NE(badOut.output.find("output folder"), std::string::npos) << badOut.output;
    EXPECT_EQ(badOut.output.find("Connecting"), std::string::npos) << badOut.output;  // checked first

    // No sensor is not a bad option: 3, as tarnwick_scan says it.
    const ProgramRun unknownHost = RunClient("--host no-such-host.invalid --timeout 5", root.Path());
    // The .invalid ending is reserved and never resolves, so this result does not depend on the
    // network the test runs in.
    EXPECT_EQ(unknownHost.exitCode, 3);
    EXPECT_NE(unknownHost.output.find("host no-such-host.invalid not found"), std::string::npos) << unknownHost.output;
}

// Plays the controller's side by hand: ready text out, then keep-alive, configuration and start
// in, then the file stream. The order must match what the client sends, since each packet is taken
// in turn.
TEST(ScanClient, ARecordingCutOffMidTransferIsKeptAsPartial)
{
    TempDir root;
    const fs::path out = root.Path() / "out";
    FakeController peer;
    ASSERT_NE(peer.BasePort(), 0);
    ProgramRun run;
    // RunClient does not return until the client exits, so it needs its own thread while this one
    // answers as the controller. The result may be read only after the join.
    std::thread client([&] {
        run = RunClient("--base-port " + std::to_string(peer.BasePort()) + " --out '" + out.string() +
                            "' --timeout 120 --lines 4 --points 100 --samples 300",
                        root.Path());
    });
    ASSERT_TRUE(peer.Accept());
    TextPacket ready;
    ready.Fill(0, "QX Sensor: Successful Sensor Initialization");
    ASSERT_TRUE(peer.Send(ready));
    ASSERT_TRUE(peer.NextIsKeepAlive());  // the client arms the sensor's keep-alive first
    auto config = peer.Next();
    ASSERT_TRUE(config);
    EXPECT_EQ(config->header.GetType(), PACKET_FULL_CFG);
    auto start = peer.Next();
    ASSERT_TRUE(start);
    ASSERT_EQ(start->header.GetType(), PACKET_EC_CMD);

    // The announcement of 4 elements, the header and two elements; then the controller is gone.
    constexpr uint32_t kElement = 1000;
    RawFileHeader header;
    SetCfgText(header.Env.FileTag, "cut");
    header.Time.SetDate(2026, 3, 9);
    std::vector<uint8_t> bytes;
    auto put = [&](const void* p, std::size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        bytes.insert(bytes.end(), b, b + n);
    };
    // Announces the whole file: header, 4 elements of 1000 bytes and the trailer. Only 2 elements
    // follow, so the client can tell that the recording is incomplete.
    const uint64_t length = sizeof header + 4 * kElement + sizeof(RawTrailer);
    // Each part is a three-character tag followed by its raw value: the time, the 8-byte total
    // length, then the 4-byte element size, with the header straight after it.
    put("TS:", 3);
    put(&header.Time, sizeof header.Time);
    put("FL:", 3);
    put(&length, 8);
    put("SC:", 3);
    put(&kElement, 4);
    put(&header, sizeof header);
    ASSERT_TRUE(peer.SendFile(bytes));
    // Six bytes are two "RD:" requests, which the client sends before it has received an element.
    // They may arrive in pieces, so the loop collects them; a result of 0 fails the test and a
    // negative one just tries again.
    std::vector<uint8_t> requests(6);
    std::size_t have = 0;
    while (have < requests.size()) {
        const long n = peer.Link(2)->ReceiveSome(std::span<uint8_t>(requests).subspan(have));
        ASSERT_NE(n, 0);
        if (n > 0)
            have += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(std::string(requests.begin(), requests.end()), "RD:RD:");
    const std::vector<uint8_t> elements(2 * kElement, 0x42);
    ASSERT_TRUE(peer.SendFile(elements));
    // Leaves the client time to take in both elements before the connection goes; otherwise the
    // count of kept lines could come out lower.
    std::this_thread::sleep_for(200ms);
    peer.Drop();
    client.join();

    EXPECT_EQ(run.exitCode, 3) << run.output;
    EXPECT_NE(run.output.find("kept the 2 lines"), std::string::npos) << run.output;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(out))
        files.push_back(entry.path());
    // Exactly one file means that the partial recording does not also appear under its full name.
    ASSERT_EQ(files.size(), 1u) << run.output;
    EXPECT_TRUE(files[0].filename().string().ends_with("_cut.partial.raw")) << files[0];
    // The header and the 2000 bytes received are all that is kept; no trailer is made up for the
    // part that never came.
    EXPECT_EQ(fs::file_size(files[0]), sizeof header + 2 * kElement);
}

// Two recordings of the same time and tag: the second never replaces the first, takes the next
// free name and says so. Their lines have no record markers, which the client reports with the
// reason.
TEST(ScanClient, ASecondRecordingOfTheSameNameNeverReplacesTheFirst)
{
    TempDir root;
    const fs::path out = root.Path() / "out";
    RawFileHeader header;
    SetCfgText(header.Env.FileTag, "same");
    header.Time.SetDate(2026, 3, 9);
    header.Time.SetTime(10, 11, 12, 0, 0);
    header.Scanner.PointsPerLine = 1;
    header.Scanner.Lines = 2;
    header.Scanner.RecordMultiplier = 1;
    header.Digitizer.NumWaveforms = 1;
    header.Digitizer.NumSamples = 100;
    // The element size comes from the header's own layout, so the client can split the data into
    // the 2 lines that the header describes.
    const uint32_t element = static_cast<uint32_t>(RawLineLayout::FromHeader(header).RecordSize());
    std::vector<ProgramRun> runs;
    // Both rounds use the same header and output folder, so they arrive at the same file name. The
    // fill byte is the mark that later tells the two recordings apart.
    for (uint8_t fill : {0x11, 0x22}) {
        FakeController peer;
        ASSERT_NE(peer.BasePort(), 0);
        ProgramRun run;
        std::thread client([&] {
            // These options ask for 100 points and 300 samples while the header sent back says 1
            // and 100, and the recording still completes.
            run = RunClient("--base-port " + std::to_string(peer.BasePort()) + " --out '" + out.string() +
                                "' --timeout 120 --lines 2 --points 100 --samples 300",
                            root.Path());
        });
        ASSERT_TRUE(peer.Accept());
        TextPacket ready;
        ready.Fill(0, "QX Sensor: Successful Sensor Initialization");
        ASSERT_TRUE(peer.Send(ready));
        ASSERT_TRUE(peer.NextIsKeepAlive());  // the client arms the sensor's keep-alive first
        ASSERT_TRUE(peer.Next());  // the configuration
        ASSERT_TRUE(peer.Next());  // the start
        std::vector<uint8_t> bytes;
        auto put = [&](const void* p, std::size_t n) {
            const auto* b = static_cast<const uint8_t*>(p);
            bytes.insert(bytes.end(), b, b + n);
        };
        const uint64_t length = sizeof header + 2ull * element + sizeof(RawTrailer);
        put("TS:", 3);
        put(&header.Time, sizeof header.Time);
        put("FL:", 3);
        put(&length, 8);
        put("SC:", 3);
        put(&element, 4);
        put(&header, sizeof header);
        ASSERT_TRUE(peer.SendFile(bytes));
        std::vector<uint8_t> requests(6);
        std::size_t have = 0;
        while (have < requests.size()) {
            const long n = peer.Link(2)->ReceiveSome(std::span<uint8_t>(requests).subspan(have));
            ASSERT_NE(n, 0);
            if (n > 0)
                have += static_cast<std::size_t>(n);
        }
        std::vector<uint8_t> rest(2ull * element + 24, fill);
        RawTrailer trailer;
        const auto* t = reinterpret_cast<const uint8_t*>(&trailer);
        rest.insert(rest.end(), t, t + sizeof trailer);
        ASSERT_TRUE(peer.SendFile(rest));
        // The first client has finished before the next round starts, so its file is already in
        // place when the second one picks a name.
        client.join();
        runs.push_back(run);
    }
    const fs::path first = out / "03092026_101112_same.raw";
    const fs::path second = out / "03092026_101112_same_2.raw";
    ASSERT_TRUE(fs::exists(first)) << runs[0].output;
    ASSERT_TRUE(fs::exists(second)) << runs[1].output;
    // Reads one byte at the given offset. If the file is too short, get() returns end-of-file,
    // which equals neither fill value, so the check fails. The offset used is the first byte after
    // the header, where the recorded data begins.
    auto byteAt = [](const fs::path& path, uint64_t offset) {
        std::ifstream in(path, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(offset));
        return in.get();
    };
    EXPECT_EQ(byteAt(first, sizeof header), 0x11) << "the first recording was replaced";
    EXPECT_EQ(byteAt(second, sizeof header), 0x22);
    EXPECT_NE(runs[1].output.find(first.string() + " exists and is kept; this recording is " + second.string()),
              std::string::npos)
        << runs[1].output;
    for (const ProgramRun& run : runs) {
        // Both texts are expected in the same run: lines that cannot be read are reported, but the
        // recording still counts as complete and its file is kept.
        EXPECT_NE(run.output.find("Recording complete"), std::string::npos) << run.output;
        EXPECT_NE(run.output.find("record 0 cannot be read: line 0 does not begin with the line record markers"),
                  std::string::npos)
            << run.output;
    }
}

}  // namespace

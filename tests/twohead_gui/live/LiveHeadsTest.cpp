// Ysolde's core (links, laser-data reception, archive) driving two real heads: NX_EC processes
// on the simulated sensor, on loopback. Both heads are configured and started, their lines
// arrive and are archived, STOP ends the scan; every archived ray's range is checked against
// the simulated scene by a reader written from the file layout alone, and a file is replayed.
// A head killed is found again; a head stopped (SIGSTOP) in the middle of ysolde_scan's scan is
// not taken for back until it answers again after SIGCONT.
#include "devices/SimWorld.h"
#include "devices/TwoHeadScene.h"
#include "protocol/NXStatusBlock.h"
#include "protocol/ScanLineRecord.h"
#include "tests/support/BoundedWait.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FreePorts.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"
#include "tests/twohead_controller/HeadFiles.h"
#include "tests/twohead_gui/RaaTestFiles.h"
#include "twohead_gui/CommSubsystem.h"
#include "twohead_gui/HeadLineSink.h"
#include "twohead_gui/RaaFormat.h"
#include "twohead_gui/RaaReplay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr double kTolerance = 0.02;  // metres, as the head's own laser-data test allows

struct SimHead {
    TempDir root;
    HeadPorts ports;
    std::unique_ptr<ChildProcess> process;
};

// The first start picks the head's ports and writes its parameter file; a restart keeps both.
bool StartHead(SimHead& head, int number)
{
    if (head.ports.data == 0) {
        const uint16_t base = FreeLoopbackPorts(5);
        if (base == 0)
            return false;
        head.ports = {base, static_cast<uint16_t>(base + 1), static_cast<uint16_t>(base + 2)};
        WriteHeadFile(head.root.Path(),
                      SimHeadFileText(number, static_cast<uint16_t>(base + 3), static_cast<uint16_t>(base + 4)));
    }
    head.process = std::make_unique<ChildProcess>(NX_EC_PATH);
    head.process->DropEnvironment("KVD_");
    head.process->SetEnvironment("KVD_ROOT", head.root.Path().string());
    head.process->SetEnvironment("KVD_TIME_SCALE", "10");
    head.process->SetEnvironment("KVD_NX_DATA_PORT", std::to_string(head.ports.data));
    head.process->SetEnvironment("KVD_NX_CONTROL_PORT", std::to_string(head.ports.control));
    head.process->SetEnvironment("KVD_NX_TEXT_PORT", std::to_string(head.ports.text));
    head.process->SetEnvironment("KVD_NX_RAW_POOL_MB", "40");
    head.process->SetEnvironment("KVD_NX_RANGE_POOL_MB", "20");
    return head.process->Start();
}

// A line is known by its head and its time tag (the archive keeps the tag, converted).
using LineKey = std::tuple<int, int, int, int, uint32_t>;  // head, hour, minute, second, ns

// What the GUI's line sink saw: per line, the range each ray should have in the archive given
// the scene (NaN for rays the scene does not answer or without a return).
struct SceneSink final : HeadLineSink {
    devices::SimWorld worlds[2];
    std::mutex lock;
    std::map<LineKey, std::vector<float>> expected;
    uint32_t lines[2] = {0, 0};
    double worstLive = 0.0;

    SceneSink()
    {
        devices::LoadTwoHeadScene(worlds[0], 1);
        devices::LoadTwoHeadScene(worlds[1], 2);
    }
    uint32_t Lines(int head)
    {
        std::lock_guard g(lock);
        return lines[head - 1];
    }
    void OnScanLine(int head, const ScanLineRecord& record, bool) override
    {
        uint16_t los = 0;
        uint8_t points = 0;
        record.GetDimensions(los, points);
        const devices::SimWorld& world = worlds[head - 1];
        std::vector<float> want(los, std::nanf(""));
        for (uint32_t i = 0; i < los; ++i) {
            const float raw = record.RawRange(i, 0);
            const devices::RayHit hit = world.Cast(record.RawAz(i), 0.0);
            if (!hit.hit || raw == 0.0f)
                continue;
            // The head ranged with the index it sent, the scene's light travelled in the
            // scene's water; the archive holds the range after the window's path correction,
            // which does not depend on the range.
            const double scene = hit.range * world.WaterIndex() / record.RefractiveIndex();
            const double correction = double{raw} - double{record.Range(i, 0)};
            want[i] = static_cast<float>(scene - correction);
        }
        const TimeTag t = record.GetTimeTag();
        std::lock_guard g(lock);
        ++lines[head - 1];
        expected[{head, t.GetHour(), t.GetMinute(), t.GetSecond(), t.GetNanoseconds()}] = std::move(want);
    }
};

NXGuiConfig ScanConfig(uint8_t start)
{
    NXGuiConfig c;
    c.start = start;
    c.laserPowerCode = 3;
    c.recordLength = 527;
    c.linesOfSight = 500;
    c.pointsPerLineOfSight = 1;
    c.scanWidthDeg = 7.0f;
    c.minRange = 1.5f;
    c.maxRange = 10.0f;
    return c;
}

size_t Occurrences(const std::string& text, const std::string& fragment)
{
    size_t count = 0;
    for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + fragment.size()))
        ++count;
    return count;
}

std::string PortsText(const HeadPorts& ports)
{
    return std::to_string(ports.data) + "," + std::to_string(ports.control) + "," + std::to_string(ports.text);
}

long long Ms(std::chrono::steady_clock::duration d)
{
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::string Joined(const std::vector<std::string>& texts)
{
    std::string all;
    for (const auto& t : texts)
        all += t + "\n";
    return all;
}

}  // namespace

TEST(LiveHeads, BothHeadsScanIntoTheArchiveWithinTheSceneTolerance)
{
    SimHead heads[2];
    for (int h = 0; h < 2; ++h)
        ASSERT_TRUE(StartHead(heads[h], h + 1));

    RecordingSink log;
    SceneSink sink;
    TempDir data;
    CommSubsystem comm(&log, &sink, {heads[0].ports, heads[1].ports});
    ArchiveSettings settings;
    settings.dataFolder = data.Path();
    settings.jobFolder = "live";
    settings.fileLengthSeconds = ArchiveSettings::kMinFileLength;
    settings.scanWidthDeg = 7.0f;
    settings.minFreeBytes = 0;
    comm.Archive().SetSettings(settings);
    comm.SetArchiveMaster(1);
    ASSERT_TRUE(comm.Start(true, "127.0.0.1", true, "127.0.0.1"));

    for (int h = 1; h <= 2; ++h) {
        SCOPED_TRACE(h);
        const std::string done = "Farsweep Sensor Head " + std::to_string(h) + " Initialization Complete";
        ASSERT_TRUE(WaitUntil([&] { return log.Contains(done); }, 180s))
            << Joined(log.Texts()) << heads[h - 1].process->Output();
        ASSERT_TRUE(WaitUntil([&] { return comm.HeadLinksUp(h) && comm.DataLinkUp(h); }, 60s)) << Joined(log.Texts());
    }
    EXPECT_TRUE(comm.ArchiveSwitch());

    // START: both heads scan, lines arrive from both and go into the archive.
    comm.QueueGuiConfig(ScanConfig(1), ScanConfig(1));
    for (int h = 1; h <= 2; ++h) {
        ASSERT_TRUE(WaitUntil([&] { return sink.Lines(h) >= 20; }, 180s))
            << "head " << h << "\n" << Joined(log.Texts()) << heads[h - 1].process->Output();
    }
    EXPECT_TRUE(comm.Archive().FileOpen());

    // STOP: both lasers off, nothing left in either head, then the archive closes its file.
    comm.QueueGuiConfig(ScanConfig(0), ScanConfig(0));
    for (int h = 1; h <= 2; ++h) {
        EXPECT_TRUE(WaitUntil(
            [&] {
                const auto status = comm.GetStatus()[h - 1];
                uint32_t waiting = 0, acquired = 0, processing = 0;
                std::memcpy(&waiting, status.data() + nxstatus::kRangeWaiting, 4);
                std::memcpy(&acquired, status.data() + nxstatus::kRawAcquired, 4);
                std::memcpy(&processing, status.data() + nxstatus::kRawProcessing, 4);
                return status[nxstatus::kLaserState] == 0 && waiting == 0 && acquired == 0 && processing == 0;
            },
            120s, 250ms))
            << "head " << h;
    }
    comm.StopArchive(true);
    EXPECT_FALSE(comm.Archive().FileOpen());

    // Every file, read by the layout-table reader: whole records of both heads, counts that
    // match, every ray within the tolerance of the scene.
    size_t files = 0;
    uint64_t records[2] = {0, 0}, unknown = 0, compared = 0, outside = 0;
    double worst = 0.0;
    std::lock_guard g(sink.lock);
    for (const auto& entry : fs::recursive_directory_iterator(data.Path())) {
        if (entry.path().extension() != ".raa")
            continue;
        ++files;
        SCOPED_TRACE(entry.path().string());
        const SecondReader file(entry.path());
        EXPECT_TRUE(file.complete);
        EXPECT_EQ(file.los, 500);
        EXPECT_EQ(file.points, 1);
        EXPECT_EQ(file.azStart, -7.0f);
        EXPECT_EQ(file.azEnd, 7.0f);
        uint32_t perHead[2] = {0, 0};
        for (const SecondReader::Record& r : file.records) {
            const std::optional<int> head = raa::HeadOfRecordId(r.id);
            ASSERT_TRUE(head);
            ++perHead[*head - 1];
            ++records[*head - 1];
            const auto it = sink.expected.find({*head, r.hour, r.minute, r.second, r.nanoseconds});
            if (it == sink.expected.end()) {
                ++unknown;
                continue;
            }
            ASSERT_EQ(r.lines.size(), it->second.size());
            for (size_t i = 0; i < r.lines.size(); ++i) {
                const float want = it->second[i];
                if (std::isnan(want))
                    continue;
                const double error = std::fabs(double{r.lines[i].ranges[0]} - double{want});
                worst = std::max(worst, error);
                ++compared;
                outside += error > kTolerance ? 1 : 0;
            }
        }
        EXPECT_EQ(file.head1Lines, perHead[0]);
        EXPECT_EQ(file.head2Lines, perHead[1]);
        if (files == 1) {
            // The first file replayed: the same records, heads and ranges come back.
            RaaReplay replay(nullptr, nullptr);
            ASSERT_EQ(replay.Open(entry.path().string()), RaaReplay::OpenResult::Ok);
            size_t n = 0;
            while (const auto head = replay.ReadRaaRecord()) {
                ASSERT_LT(n, file.records.size());
                const SecondReader::Record& r = file.records[n++];
                EXPECT_EQ(raa::RecordId(*head), r.id);
                EXPECT_EQ(replay.Record().GetTimeTag().GetNanoseconds(), r.nanoseconds);
                for (uint32_t i = 0; i < r.los; i += 50)
                    EXPECT_EQ(replay.Record().Range(i, 0), r.lines[i].ranges[0]);
            }
            EXPECT_EQ(n, file.records.size());
            EXPECT_EQ(replay.Resyncs(), 0u);
        }
    }
    EXPECT_GE(files, 1u);
    EXPECT_GE(records[0], 20u);
    EXPECT_GE(records[1], 1u) << "head 2's lines are archived into head 1's files";
    EXPECT_EQ(unknown, 0u);
    EXPECT_GT(compared, (records[0] + records[1]) * 500 * 95 / 100);
    EXPECT_EQ(outside, 0u) << "worst " << worst << " m";
    std::printf("%zu file(s): head 1 %llu records, head 2 %llu records; %llu rays compared with the scene, worst %.4f m\n",
                files, static_cast<unsigned long long>(records[0]), static_cast<unsigned long long>(records[1]),
                static_cast<unsigned long long>(compared), worst);

    for (SimHead& head : heads) {
        head.process->Signal(SIGINT);
        const auto code = head.process->WaitForExit(60s);
        ASSERT_TRUE(code) << head.process->Output();
        EXPECT_EQ(*code, 0);
    }
}

TEST(LiveHeads, AKilledHeadIsLostAndFoundAgain)
{
    SimHead head;
    ASSERT_TRUE(StartHead(head, 2));
    RecordingSink log;
    SceneSink sink;
    CommSubsystem comm(&log, &sink, {HeadPorts::Default(1), head.ports});
    comm.SetArchiveMaster(2);
    ASSERT_TRUE(comm.Start(false, "", true, "127.0.0.1"));
    const auto established = [&](size_t times) {
        return WaitUntil(
            [&] {
                const auto texts = log.Texts();
                return static_cast<size_t>(std::count(texts.begin(), texts.end(),
                                                      "Established Communications with Head 2.")) >= times;
            },
            180s);
    };
    ASSERT_TRUE(established(1)) << Joined(log.Texts()) << head.process->Output();
    ASSERT_TRUE(WaitUntil([&] { return comm.GetStatus()[1][nxstatus::kInitialised] == 1; }, 180s));

    head.process->Signal(SIGKILL);
    ASSERT_TRUE(head.process->WaitForExit(60s));
    ASSERT_TRUE(WaitUntil([&] { return log.Contains("Lost Communications with Head 2."); }, 60s)) << Joined(log.Texts());
    // The switch turns just after the line is logged.
    EXPECT_TRUE(WaitUntil([&] { return !comm.ArchiveSwitch(); }, 60s));

    // The same head on the same ports: found again, all three links, and it answers.
    ASSERT_TRUE(StartHead(head, 2));
    ASSERT_TRUE(established(2)) << Joined(log.Texts()) << head.process->Output();
    EXPECT_TRUE(comm.HeadLinksUp(2));
    EXPECT_TRUE(WaitUntil([&] { return comm.DataLinkUp(2); }, 60s));
    EXPECT_TRUE(WaitUntil([&] { return comm.ArchiveSwitch(); }, 60s));
    ASSERT_TRUE(WaitUntil([&] { return comm.GetStatus()[1][nxstatus::kInitialised] == 1; }, 180s));

    head.process->Signal(SIGINT);
    const auto code = head.process->WaitForExit(60s);
    ASSERT_TRUE(code) << head.process->Output();
    EXPECT_EQ(*code, 0);
}

// A head scanning for Ysolde is stopped at moments spread over its START and its scan (at once,
// as its laser goes on, while its lines come and the laser's status is read every second of the
// head's fast clock), then ended with Ctrl+C. Stops and a head's shutdown are no errors: nothing
// in Ysolde's log, the head's own texts among it, reads "ERROR" or "Error".
TEST(LiveHeads, StopsAndAHeadsCtrlCLeaveNoErrorInYsoldesLog)
{
    SimHead head;
    ASSERT_TRUE(StartHead(head, 2));
    RecordingSink log;
    SceneSink sink;
    TempDir data;
    CommSubsystem comm(&log, &sink, {HeadPorts::Default(1), head.ports});
    ArchiveSettings settings;
    settings.dataFolder = data.Path();
    settings.jobFolder = "live";
    settings.fileLengthSeconds = ArchiveSettings::kMinFileLength;
    settings.scanWidthDeg = 7.0f;
    settings.minFreeBytes = 0;
    comm.Archive().SetSettings(settings);
    comm.SetArchiveMaster(2);
    ASSERT_TRUE(comm.Start(false, "", true, "127.0.0.1"));
    ASSERT_TRUE(WaitUntil([&] { return log.Contains("Established Communications with Head 2."); }, 180s))
        << Joined(log.Texts()) << head.process->Output();
    ASSERT_TRUE(WaitUntil([&] { return comm.GetStatus()[1][nxstatus::kInitialised] == 1; }, 180s));
    const auto count = [&](const std::string& text) {
        const auto texts = log.Texts();
        return std::count_if(texts.begin(), texts.end(),
                             [&](const std::string& t) { return t.find(text) != std::string::npos; });
    };
    enum class Moment { AtOnce, LaserOn, LinesCome };
    for (const Moment moment : {Moment::AtOnce, Moment::LaserOn, Moment::LinesCome, Moment::LinesCome}) {
        const auto stops = count("Stop finished, may now recover.");
        const auto starts = count("Received request: START");
        comm.QueueGuiConfig(ScanConfig(0), ScanConfig(1));
        // The head has it (a STOP queued before it went would take its place).
        ASSERT_TRUE(WaitUntil([&] { return count("Received request: START") > starts; }, 120s))
            << Joined(log.Texts()) << head.process->Output();
        if (moment == Moment::LaserOn) {
            ASSERT_TRUE(WaitUntil([&] { return comm.GetStatus()[1][nxstatus::kLaserState] == 1; }, 120s));
        }
        if (moment == Moment::LinesCome) {
            ASSERT_TRUE(WaitUntil(
                [&] {
                    float rate = 0.0f;
                    std::memcpy(&rate, comm.GetStatus()[1].data() + nxstatus::kScanRate, sizeof rate);
                    return rate > 0.0f;
                },
                120s));
        }
        comm.QueueGuiConfig(ScanConfig(0), ScanConfig(0));
        ASSERT_TRUE(WaitUntil([&] { return count("Stop finished, may now recover.") > stops; }, 120s))
            << Joined(log.Texts()) << head.process->Output();
    }

    head.process->Signal(SIGINT);
    const auto code = head.process->WaitForExit(60s);
    ASSERT_TRUE(code) << head.process->Output();
    EXPECT_EQ(*code, 0);
    ASSERT_TRUE(WaitUntil([&] { return log.Contains("Lost Communications with Head 2."); }, 60s))
        << Joined(log.Texts());
    for (const std::string& text : log.Texts()) {
        EXPECT_EQ(text.find("ERROR"), std::string::npos) << text;
        EXPECT_EQ(text.find("Error"), std::string::npos) << text;
    }
    const std::string out = head.process->Output();
    EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
    EXPECT_EQ(out.find("Error"), std::string::npos) << out;
}

// Head 1's process is stopped for 20 s in the middle of ysolde_scan's scan. Its kernel still
// completes the tool's new connections, but the head answers nothing: it is never taken for
// established, the tool never finds both heads up (its Sensor OK), and head 2 gets no START of
// its own; head 2 was stopped at the drop-out. Continued, head 1 answers and is back within
// seconds and both heads are sent the start again.
TEST(LiveHeads, AHeadStoppedMidScanIsNotTakenForBackUntilItAnswers)
{
    SimHead heads[2];
    for (int h = 0; h < 2; ++h)
        ASSERT_TRUE(StartHead(heads[h], h + 1));
    TempDir root;
    ChildProcess scan(YSOLDE_SCAN_PATH);
    scan.DropEnvironment("KVD_");
    scan.SetEnvironment("KVD_ROOT", root.Path().string());
    scan.SetArguments({"--data", (root.Path() / "data").string(), "--job", "frozen", "--seconds", "6", "--timeout",
                       "180", "--min-free-gb", "0", "--head1-ports", PortsText(heads[0].ports), "--head2-ports",
                       PortsText(heads[1].ports)});
    ASSERT_TRUE(scan.Start());
    for (int h = 1; h <= 2; ++h)
        ASSERT_TRUE(scan.WaitForOutput("ysolde_scan: Head " + std::to_string(h) + ": Received request: START", 240s))
            << scan.Output() << heads[h - 1].process->Output();

    const size_t from = scan.Output().size();
    const auto since = [&] { return scan.Output().substr(from); };
    heads[0].process->Signal(SIGSTOP);
    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitUntil([&] { return Occurrences(since(), "Lost Communications with Sensor 1.") >= 1; }, 60s, 50ms))
        << scan.Output();
    const auto noticed = std::chrono::steady_clock::now() - stopped;
    WaitUntil([&] { return std::chrono::steady_clock::now() - stopped >= 20s; }, 30s, 100ms);
    const std::string frozen = since();
    heads[0].process->Signal(SIGCONT);
    const auto continued = std::chrono::steady_clock::now();
    EXPECT_EQ(Occurrences(frozen, "Established Communications with Head 1."), 0u) << frozen;
    EXPECT_EQ(Occurrences(frozen, "both heads up; START"), 0u) << frozen;
    EXPECT_EQ(Occurrences(frozen, "Head 2: Received request: START"), 0u) << frozen;
    EXPECT_EQ(Occurrences(frozen, "Head 1 dropped out: commanding lasers off."), 1u) << frozen;
    EXPECT_GE(Occurrences(frozen, "Head 2: Received request: STOP"), 1u) << frozen;

    ASSERT_TRUE(WaitUntil([&] { return Occurrences(since(), "Established Communications with Head 1.") >= 1; }, 120s, 50ms))
        << scan.Output() << heads[0].process->Output();
    const auto back = std::chrono::steady_clock::now() - continued;
    std::printf("head 1 stopped: loss noticed after %lld ms; established again %lld ms after it was continued\n",
                Ms(noticed), Ms(back));
    // Both heads found up again and both sent the start. (Whether the continued head's simulated
    // hardware then scans is the head's own matter; the tool is ended here.)
    const std::string resumed = "both heads up; START";
    ASSERT_TRUE(WaitUntil(
        [&] {
            const std::string after = scan.Output().substr(from + frozen.size());
            const size_t at = after.find(resumed);
            return at != std::string::npos && after.find("Requesing START operation, Head 1", at) != std::string::npos &&
                   after.find("Requesing START operation, Head 2", at) != std::string::npos;
        },
        120s, 50ms))
        << scan.Output();
    scan.Signal(SIGINT);
    const auto code = scan.WaitForExit(120s);
    ASSERT_TRUE(code.has_value()) << scan.Output();
    EXPECT_TRUE(*code == 0 || *code == 130) << scan.Output();
    EXPECT_NE(scan.Output().find("ysolde_scan: STOP"), std::string::npos) << scan.Output();

    for (SimHead& head : heads) {
        head.process->Signal(SIGINT);
        const auto exit = head.process->WaitForExit(60s);
        ASSERT_TRUE(exit) << head.process->Output();
        EXPECT_EQ(*exit, 0);
    }
}

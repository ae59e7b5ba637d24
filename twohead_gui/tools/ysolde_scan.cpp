// ysolde_scan: Ysolde's head links and archive without the windows. Connects to both heads of
// the two-head lidar, starts both on the same scan, archives their lines in .raa files for the
// given seconds, stops both heads and names the files written ("ysolde_scan: archived <file>");
// --summary prints what files hold. Every wait is bounded by --timeout.
//
//   ysolde_scan --data DIR [--job NAME] [--seconds N] [--head1 ADDR] [--head2 ADDR]
//               [--head1-ports D,C,T] [--head2-ports D,C,T]
//   ysolde_scan --summary FILE.raa...
//
// The scan: 527 samples, 500 lines of sight, one return each, 7 degrees either side, returns
// from 1.5 to 10 m, laser power code 3. Files land in DIR/NAME/ (NAME "demo" by default); the
// free-space gate (--min-free-gb, 20 GB by default) must be met or no file is opened. Head 1
// opens the files; head 2's lines go into them. The heads are checked as the GUI does: a head
// that drops out stops both heads and closes the file, and the scan is started again for the
// seconds left once both heads are back (answering on their new links, not merely connected).
// The heads' texts are printed after their head's name ("Head 1: ..."). Exit status: 0 both
// heads scanned and a file was written, 2 bad options, 3 a head did not answer or start, no
// line or no file came, the heads did not show the scan stopped and emptied in time, or a
// summary's file could not be read whole or holds other line counts than its header says; 130
// Ctrl+C (both heads are stopped first).
#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "protocol/NXStatusBlock.h"
#include "protocol/ScanLineRecord.h"
#include "twohead_gui/CommSubsystem.h"
#include "twohead_gui/GuiMessageLevels.h"
#include "twohead_gui/HeadLineSink.h"
#include "twohead_gui/HeadPorts.h"
#include "twohead_gui/RaaFormat.h"
#include "twohead_gui/ScanControl.h"
#include "utils/MessageSink.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::atomic<bool> interrupted{false};

void OnInterrupt(int)
{
    interrupted.store(true);
}

// The GUI's messages on standard output; the periodic status lines (log file only) are left out.
// The heads' own texts are alike from both heads, so each is named by its head.
class PrintSink final : public MessageSink {
protected:
    void PostText(std::string_view text) override { Print("", text); }
    void PostTextLevel(uint8_t level, std::string_view text) override
    {
        if (level == guilevel::kHead1Text)
            Print("Head 1: ", text);
        else if (level == guilevel::kHead2Text)
            Print("Head 2: ", text);
        else if (level != guilevel::kFileOnly)
            Print("", text);
    }

private:
    void Print(std::string_view head, std::string_view text)
    {
        std::lock_guard lock(lock_);
        std::printf("ysolde_scan: %.*s%.*s\n", static_cast<int>(head.size()), head.data(), static_cast<int>(text.size()),
                    text.data());
        std::fflush(stdout);
    }
    std::mutex lock_;
};

struct LineCounter final : HeadLineSink {
    std::atomic<uint64_t> lines[2] = {0, 0};
    void OnScanLine(int head, const ScanLineRecord&, bool) override { lines[head == 2 ? 1 : 0].fetch_add(1); }
};

// Polls `done` every 100 ms until it holds, the time runs out or Ctrl+C came.
bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit)
{
    const auto end = Clock::now() + limit;
    while (!interrupted.load()) {
        if (done())
            return true;
        if (Clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

template <typename T>
T At(const std::vector<uint8_t>& bytes, size_t offset)
{
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

// What a .raa file holds: its header, its records per head, their times and ranges.
bool Summarise(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
        std::printf("%s: cannot be read\n", path.string().c_str());
        return false;
    }
    if (bytes.size() < raa::kHeaderSize) {
        std::printf("%s: %zu bytes, shorter than the %zu-byte header\n", path.string().c_str(), bytes.size(),
                    raa::kHeaderSize);
        return false;
    }
    const raa::Header header = raa::Header::Read(std::span<const uint8_t, raa::kHeaderSize>(bytes.data(), raa::kHeaderSize));
    if (!header.Valid()) {
        std::printf("%s: not a .raa file this program can read (ids or dimensions)\n", path.string().c_str());
        return false;
    }
    const size_t recordSize = raa::RecordSize(header.linesOfSight, header.pointsPerLos);
    const size_t points = header.pointsPerLos;
    uint64_t records[2] = {0, 0};
    uint64_t returns = 0, rays = 0;
    double minRange = 0.0, maxRange = 0.0, sumRange = 0.0;
    std::string first, last;
    size_t offset = raa::kHeaderSize;
    for (; offset + recordSize <= bytes.size(); offset += recordSize) {
        const auto head = raa::HeadOfRecordId(At<uint16_t>(bytes, offset));
        if (!head || At<uint32_t>(bytes, offset + raa::kRecordLosCountOffset) != header.linesOfSight)
            break;
        ++records[*head - 1];
        char time[40];
        std::snprintf(time, sizeof time, "%04u-%02u-%02u %02u:%02u:%02u", At<uint16_t>(bytes, offset + 2),
                      bytes[offset + 4], bytes[offset + 5], At<uint16_t>(bytes, offset + 8), bytes[offset + 10],
                      bytes[offset + 11]);
        if (first.empty())
            first = time;
        last = time;
        size_t los = offset + raa::kRecordFixedSize;
        for (uint32_t i = 0; i < header.linesOfSight; ++i, los += raa::kLosFixedSize + 7 * points) {
            ++rays;
            for (size_t p = 0; p < points; ++p) {
                const float range = At<float>(bytes, los + raa::kLosFixedSize + 4 * p);
                if (range == 0.0f)
                    continue;
                minRange = returns == 0 ? range : std::min<double>(minRange, range);
                maxRange = returns == 0 ? range : std::max<double>(maxRange, range);
                sumRange += range;
                ++returns;
            }
        }
    }
    std::printf("%s: %zu bytes\n", path.string().c_str(), bytes.size());
    std::printf("  %u lines of sight a line, %u return(s) each, azimuth %.2f to %.2f degrees\n",
                unsigned{header.linesOfSight}, unsigned{header.pointsPerLos}, static_cast<double>(header.azimuthStart),
                static_cast<double>(header.azimuthEnd));
    std::printf("  head 1: %llu lines (header says %u); head 2: %llu lines (header says %u)\n",
                static_cast<unsigned long long>(records[0]), unsigned{header.head1Lines},
                static_cast<unsigned long long>(records[1]), unsigned{header.head2Lines});
    if (!first.empty())
        std::printf("  lines from %s to %s\n", first.c_str(), last.c_str());
    if (returns > 0)
        std::printf("  %llu returns on %llu rays, ranges %.3f to %.3f m, mean %.3f m\n",
                    static_cast<unsigned long long>(returns), static_cast<unsigned long long>(rays), minRange, maxRange,
                    sumRange / static_cast<double>(returns));
    const bool whole = offset == bytes.size();
    if (!whole)
        std::printf("  %zu bytes after the last whole record could not be read as one\n", bytes.size() - offset);
    return whole && records[0] == header.head1Lines && records[1] == header.head2Lines;
}

std::set<fs::path> ArchiveFiles(const fs::path& folder)
{
    std::set<fs::path> files;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        if (entry.path().extension() == ".raa")
            files.insert(entry.path());
    }
    return files;
}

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

uint32_t StatusWord(const CommControl::StatusBlock& block, size_t offset)
{
    uint32_t value = 0;
    std::memcpy(&value, block.data() + offset, sizeof value);
    return value;
}

// "D,C,T": a head's data, control and text ports, each a whole number from 1 to 65535
// (read without the locale, nothing before or after).
bool ParsePorts(const std::string& text, HeadPorts& ports)
{
    uint16_t values[3] = {};
    const char* at = text.data();
    const char* const end = text.data() + text.size();
    for (int i = 0; i < 3; ++i) {
        if (i > 0 && (at == end || *at++ != ','))
            return false;
        unsigned value = 0;
        const auto [next, error] = std::from_chars(at, end, value);
        if (error != std::errc() || value == 0 || value > 65535)
            return false;
        values[i] = static_cast<uint16_t>(value);
        at = next;
    }
    if (at != end)
        return false;
    ports = {values[0], values[1], values[2]};
    return true;
}

struct Options {
    std::string data;
    std::string job = "demo";
    std::string head1 = kDefaultHeadAddress;
    std::string head2 = kDefaultHeadAddress;
    std::string ports1 = "2001,2003,2005";
    std::string ports2 = "2002,2004,2006";
    std::vector<std::string> summaries;
    int seconds = 5;
    int timeout = 180;
    double minFreeGb = 20.0;
};

// The command line into `o`; an exit status when the run ends here (--help, a refusal).
std::optional<int> ParseOptions(int argc, char** argv, Options& o)
{
    CLI::App app{"Connects to both heads, scans for some seconds into .raa files and prints what they hold."};
    app.add_option("-d,--data", o.data, "data folder; the files go into its job folder");
    app.add_option("-j,--job", o.job, "job folder (one path component)");
    app.add_option("-s,--seconds", o.seconds, "seconds of scanning")->check(CLI::Range(1, 3600));
    app.add_option("--head1", o.head1, "head 1's address (dotted IPv4)");
    app.add_option("--head2", o.head2, "head 2's address (dotted IPv4)");
    app.add_option("--head1-ports", o.ports1, "head 1's data, control and text ports")->capture_default_str();
    app.add_option("--head2-ports", o.ports2, "head 2's data, control and text ports")->capture_default_str();
    app.add_option("-t,--timeout", o.timeout, "bound of each wait, seconds")->check(CLI::Range(5, 3600));
    app.add_option("--min-free-gb", o.minFreeGb, "free space a file needs to be opened, GB")->check(CLI::Range(0.0, 1e6));
    app.add_option("--summary", o.summaries, "only print what these .raa files hold")->check(CLI::ExistingFile);
    // A refusal is one line that names what was wrong, as in the other tools.
    app.failure_message([](const CLI::App*, const CLI::Error& e) {
        return std::string("ysolde_scan: ") + e.what() + " (ysolde_scan --help lists the options)\n";
    });
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : 2;  // --help is a success; every refusal is 2, as in the other tools
    }
    return std::nullopt;
}

// The options a scan needs, checked, and the heads' ports read; 2 when one is refused.
std::optional<int> CheckScanOptions(const Options& o, std::array<HeadPorts, 2>& ports)
{
    if (o.data.empty()) {
        std::fprintf(stderr, "ysolde_scan: --data is needed: the folder the job folder goes into\n");
        return 2;
    }
    if (o.job.empty() || !IsSinglePathComponent(o.job)) {
        std::fprintf(stderr, "ysolde_scan: --job %s refused: one folder name is expected\n", o.job.c_str());
        return 2;
    }
    for (const std::string* address : {&o.head1, &o.head2}) {
        if (!IsHeadAddress(*address)) {
            std::fprintf(stderr, "ysolde_scan: head address %s refused: a dotted IPv4 address is expected\n",
                         address->c_str());
            return 2;
        }
    }
    for (int i = 0; i < 2; ++i) {
        const std::string& text = i == 0 ? o.ports1 : o.ports2;
        if (!ParsePorts(text, ports[static_cast<size_t>(i)])) {
            std::fprintf(stderr, "ysolde_scan: --head%d-ports %s refused: three ports 1..65535 are expected, as in 2001,2003,2005\n",
                         i + 1, text.c_str());
            return 2;
        }
    }
    return std::nullopt;
}

// The scan for the given seconds, started again for the seconds left after a head dropped out.
// The checks of the GUI's main window: a head that drops out stops the scan on both heads and
// closes the file; the scan is started again once both heads are back.
class TimedScan {
public:
    TimedScan(CommSubsystem& comm, MessageSink& log, const LineCounter& lines) : scan_(comm, &log), lines_(lines)
    {
        scan_.SetStoppedHandler([this](ysolde::ScanControl::StopCause cause) {
            droppedOut_ = droppedOut_ || cause == ysolde::ScanControl::StopCause::HeadDropOut;
        });
    }

    // 0 when the seconds were scanned, 3 when a wait ran out, 130 on Ctrl+C.
    int Run(int seconds, std::chrono::seconds limit, const fs::path& folder)
    {
        int status = 0;
        auto left = std::chrono::milliseconds(std::chrono::seconds(seconds));
        while (status == 0 && left.count() > 0) {
            // Both heads' links, then both heads initialised.
            if (!WaitFor(Checked([&] { return scan_.SystemOk(); }), limit)) {
                std::printf("ysolde_scan: %s\n", interrupted.load() ? "interrupted" : "the heads did not both answer and initialise in time");
                status = interrupted.load() ? 130 : 3;
                break;
            }
            droppedOut_ = false;
            std::printf("ysolde_scan: both heads up; START, %lld s of scanning into %s\n",
                        static_cast<long long>((left.count() + 999) / 1000), folder.string().c_str());
            if (const unsigned took = scan_.Start(ScanConfig(1), ScanConfig(1)); took != 3u) {
                if (took != 0)
                    scan_.Stop(ysolde::ScanControl::StopCause::Operator);
                std::printf("ysolde_scan: a head went away before it took the start\n");
                continue;
            }
            ++starts_;
            const uint64_t seen[2] = {lines_.lines[0].load(), lines_.lines[1].load()};
            if (!WaitFor(Checked([&] {
                             return droppedOut_ || (lines_.lines[0].load() > seen[0] && lines_.lines[1].load() > seen[1]);
                         }),
                         limit)) {
                std::printf("ysolde_scan: %s\n", interrupted.load() ? "interrupted" : "no lines from both heads in time");
                status = interrupted.load() ? 130 : 3;
                break;
            }
            if (droppedOut_) {
                std::printf("ysolde_scan: a head dropped out: both heads stopped; the scan starts again when both are back\n");
                continue;
            }
            status = ScanUntil(left, seconds);
        }
        return status;
    }

    int Starts() const { return starts_; }

private:
    // Scanning for the time `left`, less the time it took; 130 on Ctrl+C.
    int ScanUntil(std::chrono::milliseconds& left, int seconds)
    {
        const auto start = Clock::now();
        const auto end = start + left;
        WaitFor(Checked([&] { return droppedOut_ || Clock::now() >= end; }), std::chrono::seconds(seconds + 1));
        left -= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        if (interrupted.load()) {
            std::printf("ysolde_scan: interrupted\n");
            return 130;
        }
        if (droppedOut_)
            std::printf("ysolde_scan: a head dropped out: both heads stopped; the scan starts again when both are back\n");
        return 0;
    }

    // `done`, with the main window's checks made before each look at it.
    std::function<bool()> Checked(const std::function<bool()>& done)
    {
        return [this, done] {
            scan_.Tick();
            return done();
        };
    }

    ysolde::ScanControl scan_;
    const LineCounter& lines_;
    bool droppedOut_ = false;
    int starts_ = 0;
};

// STOP on both; the lines the heads still hold arrive before the file is closed. 3 when the
// heads did not show the scan stopped and emptied in time, else `status`.
int StopBothHeads(CommSubsystem& comm, const LineCounter& lines, std::chrono::seconds limit, int status)
{
    std::printf("ysolde_scan: STOP\n");
    interrupted.store(false);
    comm.QueueGuiConfig(ScanConfig(0), ScanConfig(0));
    const auto drained = [&](int head) {
        const auto block = comm.GetStatus()[head - 1];
        return block[nxstatus::kLaserState] == 0 && StatusWord(block, nxstatus::kRawAcquired) == 0 &&
               StatusWord(block, nxstatus::kRawProcessing) == 0 && StatusWord(block, nxstatus::kRangeWaiting) == 0;
    };
    if (!WaitFor([&] { return drained(1) && drained(2); }, limit)) {
        std::printf("ysolde_scan: the heads did not report the scan stopped and emptied in time\n");
        status = status ? status : 3;
    }
    // The last packet in flight: the counts hold still over a few of the data threads' passes.
    uint64_t seen = lines.lines[0].load() + lines.lines[1].load();
    WaitFor(
        [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            const uint64_t now = lines.lines[0].load() + lines.lines[1].load();
            const bool still = now == seen;
            seen = now;
            return still;
        },
        limit);
    comm.StopArchive(true);
    return status;
}

// The lines received and archived per head, and why lines are missing from the files: head 1
// opens them, head 2's lines go only into an open one; nothing is written between a stop and the
// next start; and a file that could not be opened or written (a full disk) switched archiving
// off. "archived" counts the lines the files hold whole.
void ReportLines(const LineCounter& lines, const ArchiveTally (&tally)[2], const ArchiveFailure& failure)
{
    std::printf("ysolde_scan: lines received: head 1 %llu, head 2 %llu; archived: head 1 %llu, head 2 %llu\n",
                static_cast<unsigned long long>(lines.lines[0].load()),
                static_cast<unsigned long long>(lines.lines[1].load()),
                static_cast<unsigned long long>(tally[0].written), static_cast<unsigned long long>(tally[1].written));
    for (int head = 1; head <= 2; ++head) {
        const ArchiveTally& t = tally[head - 1];
        if (t.beforeFile > 0)
            std::printf("ysolde_scan: head %d: %llu lines not archived: they came before head %d's first line opened "
                        "the scan's file (head %d opens the files, head %d's lines go only into an open one)\n",
                        head, static_cast<unsigned long long>(t.beforeFile), 3 - head, 3 - head, head);
        if (t.notArchiving > 0)
            std::printf("ysolde_scan: head %d: %llu lines not archived: they came while writing was stopped (before "
                        "the start, after a drop-out or the stop) or off\n",
                        head, static_cast<unsigned long long>(t.notArchiving));
        if (t.failed > 0)
            std::printf("ysolde_scan: head %d: %llu lines not archived: archiving went off when %s %s failed: %s\n",
                        head, static_cast<unsigned long long>(t.failed),
                        failure.writing ? "writing" : "opening", failure.file.c_str(), failure.Reason().c_str());
    }
}

// The .raa files the run wrote in `folder` (those not there `before`), each named; 3 when there
// is none, else `status`.
int NameWrittenFiles(const fs::path& folder, const std::set<fs::path>& before, int status)
{
    std::vector<fs::path> written;
    for (const auto& file : ArchiveFiles(folder)) {
        if (!before.count(file))
            written.push_back(file);
    }
    if (written.empty()) {
        std::printf("ysolde_scan: no .raa file was written in %s\n", folder.string().c_str());
        return status ? status : 3;
    }
    for (const auto& file : written)
        std::printf("ysolde_scan: archived %s\n", file.string().c_str());
    return status;
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    if (const std::optional<int> exit = ParseOptions(argc, argv, o))
        return *exit;
    if (!o.summaries.empty()) {
        bool ok = true;
        for (const auto& file : o.summaries)
            ok = Summarise(file) && ok;
        return ok ? 0 : 3;
    }
    std::array<HeadPorts, 2> ports;
    if (const std::optional<int> exit = CheckScanOptions(o, ports))
        return *exit;
    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);
    const auto limit = std::chrono::seconds(o.timeout);

    PrintSink log;
    LineCounter lines;
    auto owned = std::make_unique<CommSubsystem>(&log, &lines, ports);
    CommSubsystem& comm = *owned;
    ArchiveSettings settings;
    settings.dataFolder = o.data;
    settings.jobFolder = o.job;
    settings.scanWidthDeg = 7.0f;
    settings.minFreeBytes = static_cast<uint64_t>(o.minFreeGb * 1e9);
    comm.Archive().SetSettings(settings);
    comm.SetArchiveMaster(1);
    const fs::path folder = fs::path(o.data) / o.job;
    const std::set<fs::path> before = ArchiveFiles(folder);
    if (!comm.Start(true, o.head1, true, o.head2))
        return 2;

    TimedScan scan(comm, log, lines);
    int status = scan.Run(o.seconds, limit, folder);
    status = StopBothHeads(comm, lines, limit, status);
    const ArchiveTally tally[2] = {comm.Archive().Tally(1), comm.Archive().Tally(2)};
    const ArchiveFailure failure = comm.Archive().LastFailure();
    owned.reset();  // the links close before the files are listed
    ReportLines(lines, tally, failure);
    if (scan.Starts() > 1)
        std::printf("ysolde_scan: the scan was started %d times (a head dropped out)\n", scan.Starts());
    return NameWrittenFiles(folder, before, status);
}

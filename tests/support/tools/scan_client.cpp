// kvd_scan_client: a scripted topside GUI for the simulated sensor. It connects to the
// controller's three links, waits until the sensor has initialised, sends one scan configuration
// and the start command, pulls the streamed recording, saves it as a .raw file and shows what
// the recording holds: lines, waveforms, time taken, and the ranges of the scene's returns.
//
//   kvd_scan_client [--host A] [--base-port N] [--out DIR] [--lines L] [--points P]
//                   [--samples S] [--tag T] [--shutdown] [--timeout SECONDS]
//   kvd_scan_client --write-default-config [--force]
//
// KVD_ROOT (default $HOME/kvd) locates the matched-filter template the controller keeps in
// D/KVD/CFG and the default output folder (topside/). --write-default-config writes the
// simulated sensor's parameter files there (kept when present, unless --force).
#include "devices/LaserPulse.h"
#include "processing/RawFileNames.h"
#include "protocol/ECCmdPacket.h"
#include "protocol/FullCFGPacket.h"
#include "protocol/StatusPacket.h"
#include "protocol/TextPacket.h"
#include "tests/support/RecordingRanges.h"
#include "tests/support/SimScanConfig.h"
#include "tests/support/SimSensorConfig.h"
#include "tests/support/TopsideClient.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct Options {
    std::string host = "127.0.0.1";
    uint16_t basePort = 2000;
    fs::path kvdRoot;
    fs::path outDir;
    SimScanSettings scan;
    bool shutdown = false;
    int timeoutSeconds = 600;  // the whole run, start-up included
    bool writeConfig = false;
    bool force = false;
};

void Usage()
{
    std::printf(
        "usage: kvd_scan_client [options]\n"
        "  --host ADDRESS        the sensor (127.0.0.1)\n"
        "  --base-port N         its ports N, N+1, N+2 (KVD_EC_BASE_PORT, else 2000)\n"
        "  --out DIR             where the .raw goes ($KVD_ROOT/topside)\n"
        "  --lines L             scan lines, even (60)\n"
        "  --points P            points and waveforms per line (200)\n"
        "  --samples S           samples per waveform (600)\n"
        "  --tag TEXT            file tag of the recording (tank)\n"
        "  --shutdown            send the shutdown command at the end\n"
        "  --timeout SECONDS     give up after this long (600)\n"
        "  --write-default-config [--force]\n"
        "                        write the simulated sensor's parameter files under KVD_ROOT and exit\n");
}

fs::path DefaultRoot()
{
    if (const char* root = std::getenv("KVD_ROOT"); root && *root)
        return root;
    const char* home = std::getenv("HOME");
    return fs::path(home && *home ? home : ".") / "kvd";
}

bool ParseInt(const char* text, long low, long high, long& out)
{
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < low || value > high)
        return false;
    out = value;
    return true;
}

bool ParseArguments(int argc, char** argv, Options& o)
{
    o.kvdRoot = DefaultRoot();
    if (const char* base = std::getenv("KVD_EC_BASE_PORT"); base && *base) {
        long value = 0;
        if (ParseInt(base, 1, 65533, value))
            o.basePort = static_cast<uint16_t>(value);
    }
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto next = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "kvd_scan_client: %s needs a value\n", arg.c_str());
                return nullptr;
            }
            return argv[++i];
        };
        long value = 0;
        const char* v = nullptr;
        if (arg == "--help" || arg == "-h") {
            Usage();
            std::exit(0);
        } else if (arg == "--write-default-config") {
            o.writeConfig = true;
        } else if (arg == "--force") {
            o.force = true;
        } else if (arg == "--shutdown") {
            o.shutdown = true;
        } else if (arg == "--host") {
            if (!(v = next()))
                return false;
            o.host = v;
        } else if (arg == "--out") {
            if (!(v = next()))
                return false;
            o.outDir = v;
        } else if (arg == "--tag") {
            if (!(v = next()))
                return false;
            o.scan.fileTag = v;
        } else if (arg == "--base-port" || arg == "--lines" || arg == "--points" || arg == "--samples" ||
                   arg == "--timeout") {
            if (!(v = next()))
                return false;
            const long low = arg == "--lines" ? 2 : arg == "--points" ? 100 : 1;
            const long high = arg == "--base-port" ? 65533 : arg == "--samples" ? 4000 : arg == "--points" ? 2000 : 65535;
            if (!ParseInt(v, low, high, value) || (arg == "--lines" && value % 2 != 0)) {
                std::fprintf(stderr, "kvd_scan_client: bad value %s for %s (%ld..%ld%s)\n", v, arg.c_str(), low, high,
                             arg == "--lines" ? ", even" : "");
                return false;
            }
            if (arg == "--base-port")
                o.basePort = static_cast<uint16_t>(value);
            else if (arg == "--lines")
                o.scan.lines = static_cast<uint16_t>(value);
            else if (arg == "--points")
                o.scan.points = static_cast<uint16_t>(value);
            else if (arg == "--samples")
                o.scan.samples = static_cast<uint16_t>(value);
            else
                o.timeoutSeconds = static_cast<int>(value);
        } else {
            std::fprintf(stderr, "kvd_scan_client: unknown option %s\n", arg.c_str());
            Usage();
            return false;
        }
    }
    if (o.outDir.empty())
        o.outDir = o.kvdRoot / "topside";
    return true;
}

int WriteConfig(const Options& o)
{
    std::vector<fs::path> written;
    std::string error;
    if (!WriteSimSensorConfig(o.kvdRoot, SimSensorConfig{}, o.force, &written, &error)) {
        std::fprintf(stderr, "kvd_scan_client: %s\n", error.c_str());
        return 1;
    }
    for (const fs::path& path : written)
        std::printf("wrote %s\n", path.c_str());
    if (written.empty())
        std::printf("parameter files already in %s (kept)\n", SimSensorConfigFolder(o.kvdRoot).c_str());
    return 0;
}

// Texts and status from the sensor, read on the main thread while the file link is pulled.
class StatusWatch {
public:
    explicit StatusWatch(TopsideClient& client) : client_(client) {}

    // Reads what arrives for up to `slice`; texts are printed. False when the link is gone.
    bool Poll(std::chrono::milliseconds slice)
    {
        auto packet = client_.ReadPacket(slice);
        if (!packet)
            return client_.StatusSocket() != nullptr;
        const uint16_t type = packet->header.GetType();
        if (type == PACKET_TEXT) {
            TextPacket text;
            if (text.Parse(packet->bytes) == PacketResult::Ok) {
                const std::string body = text.GetText();
                std::printf("  sensor: %s\n", body.c_str());
                std::fflush(stdout);
                texts_.push_back(body);
            }
        } else if (type == PACKET_STATUS) {
            StatusPacket status;
            if (status.Parse(packet->bytes) == PacketResult::Ok) {
                const StatusBlock block = status.GetStatus();
                initialised_ = block.Initialised == 1;
                scanState_ = block.ScanState;
                progress_ = block.ScanProgress;
                ++statusCount_;
            }
        }
        return true;
    }
    bool SawText(const std::string& fragment) const
    {
        return std::any_of(texts_.begin(), texts_.end(),
                           [&](const std::string& t) { return t.find(fragment) != std::string::npos; });
    }
    bool Initialised() const { return initialised_; }
    uint8_t ScanState() const { return scanState_; }
    uint16_t Progress() const { return progress_; }
    uint64_t StatusCount() const { return statusCount_; }

private:
    TopsideClient& client_;
    std::vector<std::string> texts_;
    bool initialised_ = false;
    uint8_t scanState_ = 0;
    uint16_t progress_ = 0;
    uint64_t statusCount_ = 0;
};

std::string RecordingName(const std::vector<uint8_t>& raw)
{
    RawFileHeader header;
    std::memcpy(&header, raw.data(), sizeof header);
    const std::string path = RawFilePath("", header);
    const auto slash = path.find_last_of('\\');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void PrintScene(const RecordingRanges& result)
{
    std::vector<float> ranges = result.FoundRanges();
    std::printf("  returns        %zu of %zu waveforms\n", ranges.size(), result.waveforms.size());
    if (ranges.empty())
        return;
    std::sort(ranges.begin(), ranges.end());
    std::printf("  range          min %.3f m, median %.3f m, max %.3f m\n", static_cast<double>(ranges.front()),
                static_cast<double>(Quantile(ranges, 0.5)), static_cast<double>(ranges.back()));
    // Half-metre bins over the whole span.
    const double width = 0.5;
    const double first = std::floor(ranges.front() / width) * width;
    const int bins = std::max(1, static_cast<int>(std::ceil((ranges.back() - first) / width + 1e-9)));
    std::vector<std::size_t> counts(static_cast<std::size_t>(bins), 0);
    for (float r : ranges)
        ++counts[std::min<std::size_t>(static_cast<std::size_t>((r - first) / width), counts.size() - 1)];
    const std::size_t most = *std::max_element(counts.begin(), counts.end());
    std::printf("  ranges of the returns (%.1f m bins):\n", width);
    for (int b = 0; b < bins; ++b) {
        const int bar = most ? static_cast<int>(std::lround(50.0 * static_cast<double>(counts[b]) / most)) : 0;
        std::printf("   %5.1f-%5.1f m %7zu |%s\n", first + b * width, first + (b + 1) * width, counts[b],
                    std::string(static_cast<std::size_t>(bar), '#').c_str());
    }
}

int RunScan(const Options& o)
{
    const auto deadline = SteadyClock::now() + std::chrono::seconds(o.timeoutSeconds);
    auto left = [&] {
        return std::max(std::chrono::milliseconds(0),
                        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()));
    };

    TopsideClient client;
    std::printf("Connecting to the sensor at %s, ports %u-%u ...\n", o.host.c_str(), o.basePort, o.basePort + 2);
    std::fflush(stdout);
    if (!client.Connect(o.host, o.basePort, std::min<std::chrono::milliseconds>(left(), 60s))) {
        std::fprintf(stderr, "kvd_scan_client: the sensor does not answer on %s:%u-%u\n", o.host.c_str(), o.basePort,
                     o.basePort + 2);
        return 2;
    }
    StatusWatch watch(client);
    std::printf("Connected; waiting for the sensor to initialise ...\n");
    std::fflush(stdout);
    // A sensor that initialised for an earlier client says so only in its status block.
    while (!watch.SawText("Successful Sensor Initialization") && !watch.Initialised()) {
        if (watch.SawText("Unsuccessful Sensor Initialization") || watch.SawText("ERROR INITIALIZING")) {
            std::fprintf(stderr, "kvd_scan_client: the sensor failed to initialise (see its texts above)\n");
            return 2;
        }
        if (left().count() == 0 || !watch.Poll(250ms)) {
            std::fprintf(stderr, "kvd_scan_client: the sensor did not initialise in time\n");
            return 2;
        }
    }

    const FullCFG cfg = MakeSimScanConfig(o.scan);
    FullCFGPacket config;
    config.SetCFG(cfg);
    std::printf("Scanning: mode 0, %u lines of %u points, %u samples per waveform, azimuth %.1f..%.1f, "
                "elevation %.1f..%.1f degrees\n",
                o.scan.lines, o.scan.points, o.scan.samples, static_cast<double>(o.scan.azStart),
                static_cast<double>(o.scan.azStop), static_cast<double>(o.scan.elStart),
                static_cast<double>(o.scan.elStop));
    std::fflush(stdout);
    const auto started = SteadyClock::now();
    if (!client.Send(config) || !client.Send(ECCmdPacket(1))) {
        std::fprintf(stderr, "kvd_scan_client: the status link failed\n");
        return 2;
    }

    // The file link is pulled on its own thread; this one shows the texts and the progress.
    TopsideClient::Recording recording;
    std::atomic<bool> done{false};
    TopsideClient::PullResult pulled = TopsideClient::PullResult::Failed;
    std::thread puller([&] {
        pulled = client.PullRecording(recording, left(), TopsideClient::kPipelineWindow);
        done = true;
    });
    int shown = -1;
    while (!done) {
        if (!watch.Poll(250ms))
            break;
        const int progress = watch.ScanState() ? watch.Progress() : shown;
        if (progress != shown && progress >= 0) {
            shown = progress;
            std::printf("  progress       %3d %%  (line %d of %u)\n", progress, progress * o.scan.lines / 100,
                        o.scan.lines);
            std::fflush(stdout);
        }
    }
    puller.join();
    const double seconds = std::chrono::duration<double>(SteadyClock::now() - started).count();
    if (pulled == TopsideClient::PullResult::Reset) {
        std::fprintf(stderr, "kvd_scan_client: the sensor cancelled the recording after %llu lines (RESET)\n",
                     static_cast<unsigned long long>(recording.records));
        return 3;
    }
    if (pulled != TopsideClient::PullResult::Complete) {
        std::fprintf(stderr, "kvd_scan_client: the recording did not arrive completely\n");
        return 3;
    }

    std::error_code ec;
    fs::create_directories(o.outDir, ec);
    const fs::path path = fs::absolute(o.outDir / RecordingName(recording.raw));
    if (!TopsideClient::SaveRaw(path, recording)) {
        std::fprintf(stderr, "kvd_scan_client: cannot write %s\n", path.c_str());
        return 4;
    }
    std::printf("\nRecording complete\n");
    std::printf("  file           %s\n", path.c_str());
    std::printf("  size           %.1f MB\n", static_cast<double>(recording.raw.size()) / 1e6);
    std::printf("  scan time      %.1f s\n", seconds);

    // The template the controller processes with; made here as well when missing.
    fs::path pulse = SimSensorConfigFolder(o.kvdRoot) / "mf_pulse.bin";
    if (!fs::exists(pulse)) {
        pulse = o.outDir / "mf_pulse.bin";
        devices::EnsureMatchedFilterPulse(pulse);
    }
    RecordingRanges result;
    std::string error;
    if (!ProcessRecordingRanges(path, pulse, result, &error)) {
        std::fprintf(stderr, "kvd_scan_client: %s\n", error.c_str());
        return 4;
    }
    const uint32_t perLine = result.records ? static_cast<uint32_t>(result.waveforms.size() / result.records) : 0;
    std::printf("  lines          %llu%s\n", static_cast<unsigned long long>(result.records),
                result.hasTrailer ? "" : " (no trailer)");
    std::printf("  waveforms      %zu (%u per line, %u samples each)\n", result.waveforms.size(), perLine,
                result.header.Digitizer.NumSamples);
    PrintScene(result);
    std::fflush(stdout);

    if (o.shutdown) {
        std::printf("\nSending the shutdown command\n");
        std::fflush(stdout);
        client.Send(ECCmdPacket(12));
        const auto until = SteadyClock::now() + 15s;
        while (!watch.SawText("Shut Down Complete") && SteadyClock::now() < until)
            if (!watch.Poll(250ms))
                break;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!ParseArguments(argc, argv, options))
        return 1;
    if (options.writeConfig)
        return WriteConfig(options);
    return RunScan(options);
}

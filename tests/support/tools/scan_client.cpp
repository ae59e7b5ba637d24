// kvd_scan_client: a scripted topside GUI for the simulated sensor. It connects to the
// controller's three links, waits until the sensor has initialised, sends one scan configuration
// and the start command, pulls the streamed recording onto disk record by record, and shows what
// the recording holds: lines, waveforms, time taken, and the ranges of the scene's returns.
// It arms the sensor's keep-alive at once (command 19 right after connecting, then once a
// second), as every topside of ours does: the sensor takes a scan only from an armed topside.
// Ctrl+C sends the scan stop and waits (bounded) for it to leave before the links close, so the
// sensor ends the scan as an operator's stop.
// Ctrl+C, a lost link or the time-out keep what arrived as "<name>.partial.raw" (or say why
// nothing could be kept). A file already in the output folder is never replaced: the recording
// takes the next free "<name>_<n>" and the program says so. Without options: one scan of the
// simulated sensor on 127.0.0.1, ports 2000-2002, into $KVD_ROOT/topside. Exit status: 0
// recording complete, 2 bad options, 3 no sensor, no initialisation, or the recording cut short,
// 4 output folder or processing trouble, 130 Ctrl+C.
//
//   kvd_scan_client [--host A] [--base-port N] [--out DIR] [--lines L] [--points P]
//                   [--samples S] [--tag T] [--shutdown] [--timeout SECONDS] [--no-keep-alive]
//   kvd_scan_client --write-default-config [--force]
//
// KVD_ROOT (default $HOME/kvd) locates the matched-filter template the controller keeps in
// D/KVD/CFG and the default output folder (topside/). --write-default-config writes the
// simulated sensor's parameter files there, and Tarnwick's parameter file and scan
// configuration for it in C/KVD/CFG (kept when present, unless --force).
#include "devices/LaserPulse.h"
#include "processing/RawFileNames.h"
#include "protocol/ECCmdPacket.h"
#include "protocol/FullCFGPacket.h"
#include "protocol/StatusPacket.h"
#include "protocol/TextPacket.h"
#include "sensor_gui/ScanForm.h"
#include "sensor_gui/TopsideParams.h"
#include "tests/support/RecordingRanges.h"
#include "tests/support/SimScanConfig.h"
#include "tests/support/SimSensorConfig.h"
#include "tests/support/TopsideClient.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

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
    bool noKeepAlive = false;  // act as an older topside
    int timeoutSeconds = 600;  // the whole run, start-up included
    bool writeConfig = false;
    bool force = false;
};

fs::path DefaultRoot()
{
    if (const char* root = std::getenv("KVD_ROOT"); root && *root)
        return root;
    const char* home = std::getenv("HOME");
    return fs::path(home && *home ? home : ".") / "kvd";
}

// Parses the command line; an exit code when the program should end at once (help, errors).
std::optional<int> ParseArguments(int argc, char** argv, Options& o)
{
    o.kvdRoot = DefaultRoot();
    if (const char* base = std::getenv("KVD_EC_BASE_PORT"); base && *base) {
        char* end = nullptr;
        const long value = std::strtol(base, &end, 10);
        if (end != base && *end == '\0' && value >= 1 && value <= 65533)
            o.basePort = static_cast<uint16_t>(value);
    }
    CLI::App app{"A scripted topside GUI for the simulated sensor: one scan, streamed onto disk.\n"
                 "Without options: one scan of the simulated sensor on 127.0.0.1, ports 2000-2002, into\n"
                 "$KVD_ROOT/topside ($HOME/kvd without KVD_ROOT).", "kvd_scan_client"};
    app.add_option("--host", o.host, "the sensor, a host name or address")->capture_default_str();
    app.add_option("--base-port", o.basePort, "its ports N, N+1, N+2 (KVD_EC_BASE_PORT, else 2000)")
        ->check(CLI::Range(1, 65533))
        ->capture_default_str();
    app.add_option("--out", o.outDir, "where the .raw goes ($KVD_ROOT/topside)");
    app.add_option("--lines", o.scan.lines, "scan lines, even")
        ->check(CLI::Range(2, 65534) & CLI::Validator([](std::string& v) {
                    return std::strtol(v.c_str(), nullptr, 10) % 2 == 0 ? std::string() : std::string("must be even");
                }, "EVEN"))
        ->capture_default_str();
    app.add_option("--points", o.scan.points, "points and waveforms per line")
        ->check(CLI::Range(100, 2000))
        ->capture_default_str();
    app.add_option("--samples", o.scan.samples, "samples per waveform")->check(CLI::Range(1, 4000))->capture_default_str();
    app.add_option("--tag", o.scan.fileTag, "file tag of the recording")->capture_default_str();
    app.add_flag("--shutdown", o.shutdown, "send the shutdown command at the end");
    app.add_flag("--no-keep-alive", o.noKeepAlive,
                 "act as an older topside that never sends the keep-alive (command 19); the sensor then takes "
                 "the scan only when started with KVD_TOPSIDE_WITHOUT_KEEPALIVE=1");
    app.add_option("--timeout", o.timeoutSeconds, "give up after this many seconds, connecting included")
        ->check(CLI::Range(1, 86400))
        ->capture_default_str();
    app.add_flag("--write-default-config", o.writeConfig,
                 "write the simulated sensor's parameter files and Tarnwick's files for it under KVD_ROOT and exit");
    app.add_flag("--force", o.force, "with --write-default-config: replace files that are there");
    // A refusal is one line that names what was wrong, as in the other tools.
    app.failure_message([](const CLI::App*, const CLI::Error& e) {
        return std::string("kvd_scan_client: ") + e.what() + " (kvd_scan_client --help lists the options)\n";
    });
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : 2;  // --help is a success; every refusal is 2, as in the other tools
    }
    if (o.outDir.empty())
        o.outDir = o.kvdRoot / "topside";
    return std::nullopt;
}

// The output folder exists (or is made) and takes a file, before anything is asked of the sensor.
bool CheckOutputFolder(const fs::path& folder, std::string& error)
{
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec || !fs::is_directory(folder, ec)) {
        error = "cannot use " + folder.string() + " as output folder" + (ec ? ": " + ec.message() : std::string());
        return false;
    }
    const fs::path probe = folder / (".kvd_scan_client_probe_" + std::to_string(::getpid()));
    std::FILE* file = std::fopen(probe.c_str(), "wb");
    if (!file) {
        error = "cannot write into " + folder.string() + ": " + std::strerror(errno);
        return false;
    }
    std::fclose(file);
    fs::remove(probe, ec);
    return true;
}

std::atomic<bool> g_interrupted{false};

extern "C" void OnInterrupt(int)
{
    g_interrupted = true;
}

// Tarnwick's files for the simulated sensor: the GUI parameter file naming the controller on
// this machine, and the scan configuration the scan form starts with (the simulated tank's
// scan).
bool WriteTopsideConfig(const fs::path& kvdRoot, bool overwrite, std::vector<fs::path>& written, std::string& error)
{
    const fs::path folder = kvdRoot / "C" / "KVD" / "CFG";
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        error = "cannot create " + folder.string() + ": " + ec.message();
        return false;
    }
    // The simulated tank's scan, held to the scan form's rules so the form takes it unchanged:
    // points and lines within its limits, an even number of lines (the simulated scan's 60 lines
    // would come back as 75, then 76).
    SimScanSettings settings;
    const auto least = static_cast<uint16_t>(std::ceil(ScanFormLimits::kPointsMin));
    const auto most = static_cast<uint16_t>(ScanFormLimits::kPointsMax);
    settings.points = std::clamp<uint16_t>(settings.points, least, most);
    settings.lines = std::clamp<uint16_t>(settings.lines, static_cast<uint16_t>(least + least % 2), most);
    FullCFG scan = MakeSimScanConfig(settings);
    // The tank's water as an operator enters it (the scan form refuses to start without it).
    scan.Processing.CtdTemperature = 15.0;
    scan.Processing.CtdSalinity = 35.0;
    scan.Processing.CtdPressure = 1.0;
    const fs::path params = folder / "params_tarnwick.cfg";
    if (overwrite || !fs::exists(params, ec)) {
        std::ofstream out(params, std::ios::binary | std::ios::trunc);
        out << "/ Tarnwick's settings for the simulated sensor on this machine\n"
               "KVDSENSOR_TCPIP_ADDRESS = \"127.0.0.1\"\n";
        if (!out.flush()) {
            error = "cannot write " + params.string();
            return false;
        }
        written.push_back(params);
    }
    // The scan file as Tarnwick itself writes it.
    const fs::path scanFile = folder / "default.cfg";
    if (overwrite || !fs::exists(scanFile, ec)) {
        if (!CFGParams_Scan().WriteFile(scanFile, scan)) {
            error = "cannot write " + scanFile.string();
            return false;
        }
        written.push_back(scanFile);
    }
    return true;
}

int WriteConfig(const Options& o)
{
    std::vector<fs::path> written;
    std::string error;
    if (!WriteSimSensorConfig(o.kvdRoot, SimSensorConfig{}, o.force, &written, &error) ||
        !WriteTopsideConfig(o.kvdRoot, o.force, written, error)) {
        std::fprintf(stderr, "kvd_scan_client: %s\n", error.c_str());
        return 1;
    }
    for (const fs::path& path : written)
        std::printf("wrote %s\n", path.c_str());
    if (written.empty())
        std::printf("parameter files already in %s and %s (kept)\n", SimSensorConfigFolder(o.kvdRoot).c_str(),
                    (o.kvdRoot / "C" / "KVD" / "CFG").c_str());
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

// "<stem>_<n><extension>" beside `path` (n from 2 on); `path` itself for n = 1.
fs::path NumberedName(const fs::path& path, int n)
{
    if (n <= 1)
        return path;
    return path.parent_path() / (path.stem().string() + "_" + std::to_string(n) + path.extension().string());
}

// Gives `from` the first free name `nameFor(1)`, `nameFor(2)`, ... without ever replacing a
// file there (a rename would); says so when the first name was taken. The name given, or
// nothing (the reason in `why`).
std::optional<fs::path> RenameNoReplace(const fs::path& from, const std::function<fs::path(int)>& nameFor,
                                        std::string& why)
{
    for (int n = 1; n <= 999; ++n) {
        const fs::path target = nameFor(n);
        if (::link(from.c_str(), target.c_str()) == 0) {
            ::unlink(from.c_str());
            if (n > 1)
                std::printf("kvd_scan_client: %s exists and is kept; this recording is %s\n", nameFor(1).c_str(),
                            target.c_str());
            return target;
        }
        if (errno != EEXIST) {
            why = std::strerror(errno);
            return std::nullopt;
        }
    }
    why = "999 recordings of that name exist";
    return std::nullopt;
}

// The controller's name of the recording, from the header at the start of the received file.
std::optional<std::string> RecordingName(const fs::path& received)
{
    RawFileHeader header;
    std::FILE* file = std::fopen(received.c_str(), "rb");
    if (!file)
        return std::nullopt;
    const bool whole = std::fread(&header, 1, sizeof header, file) == sizeof header;
    std::fclose(file);
    if (!whole)
        return std::nullopt;
    const std::string path = RawFilePath("", header);
    const auto slash = path.find_last_of('\\');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // The name comes from the peer: keep it a plain file name.
    for (char& c : name)
        if (c == '/' || c == '\0')
            c = '_';
    if (name.empty() || name == "." || name == "..")
        return std::nullopt;
    return name;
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

    if (std::string dotted; !platform::ResolveIPv4(o.host, dotted)) {
        std::fprintf(stderr, "kvd_scan_client: host %s not found (check --host)\n", o.host.c_str());
        return 3;
    }
    TopsideClient client;
    std::printf("Connecting to the sensor at %s, ports %u-%u ...\n", o.host.c_str(), o.basePort, o.basePort + 2);
    std::fflush(stdout);
    if (!client.Connect(o.host, o.basePort, left())) {
        std::fprintf(stderr, "kvd_scan_client: the sensor does not answer on %s:%u-%u (start it with scripts/sim-sensor, "
                     "or give --host and --base-port)\n", o.host.c_str(), o.basePort, o.basePort + 2);
        return 3;
    }
    // The keep-alive before anything else: the sensor takes a scan only from an armed topside.
    if (!o.noKeepAlive && !client.ArmKeepAlive()) {
        std::fprintf(stderr, "kvd_scan_client: the status link failed\n");
        return 3;
    }
    // From here on an interruption keeps what arrived, or says why there is nothing, instead of
    // ending the program at once (while connecting it ends at once: nothing was asked yet).
    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);
    StatusWatch watch(client);
    std::printf("Connected; waiting for the sensor to initialise ...\n");
    std::fflush(stdout);
    // A sensor that initialised for an earlier client says so only in its status block.
    while (!watch.SawText("Successful Sensor Initialization") && !watch.Initialised()) {
        if (watch.SawText("Unsuccessful Sensor Initialization") || watch.SawText("ERROR INITIALIZING")) {
            std::fprintf(stderr, "kvd_scan_client: the sensor failed to initialise (see its texts above)\n");
            return 3;
        }
        if (g_interrupted) {
            std::fprintf(stderr, "kvd_scan_client: interrupted before the scan started; nothing to keep\n");
            return 130;
        }
        if (left().count() == 0 || !watch.Poll(250ms)) {
            std::fprintf(stderr, "kvd_scan_client: the sensor did not initialise in time\n");
            return 3;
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
        return 3;
    }

    // The file link is pulled on its own thread, each record written to disk as it arrives; this
    // one shows the texts and the progress.
    const fs::path incoming = fs::absolute(o.outDir / ("incoming_" + std::to_string(::getpid()) + ".raw"));
    RawFileTarget target(incoming);
    std::atomic<bool> done{false};
    TopsideClient::PullResult pulled = TopsideClient::PullResult::Failed;
    std::thread puller([&] {
        pulled = client.PullRecording(target, left(), TopsideClient::kPipelineWindow);
        done = true;
    });
    int shown = -1;
    bool cut = false;
    bool refused = false;
    // Ending the file link ends the pull at once; what arrived stays on disk.
    auto cutFileLink = [&] {
        if (platform::Socket* file = client.FileSocket())
            file->Shutdown();
        cut = true;
    };
    while (!done) {
        if (g_interrupted && !cut) {
            std::fprintf(stderr, "\nkvd_scan_client: interrupted; stopping the scan\n");
            // The scan stop goes out before the links close, so the sensor ends the scan as an
            // operator's stop rather than for a lost link.
            if (!client.Send(ECCmdPacket(2)) || !client.WaitSent(2s))
                std::fprintf(stderr, "kvd_scan_client: the scan stop could not be sent\n");
            cutFileLink();
        }
        if (!refused && !cut && watch.SawText("Scan start refused")) {
            refused = true;
            std::fprintf(stderr, "kvd_scan_client: the sensor refused the scan (see its text above)%s\n",
                         o.noKeepAlive ? "; without --no-keep-alive the scan client arms the keep-alive" : "");
            cutFileLink();
        }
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
    if (pulled != TopsideClient::PullResult::Complete) {
        const uint64_t lines = target.Elements();
        if (pulled == TopsideClient::PullResult::Reset)
            std::fprintf(stderr, "kvd_scan_client: the sensor cancelled the recording after %llu lines (RESET)\n",
                         static_cast<unsigned long long>(lines));
        else
            std::fprintf(stderr, "kvd_scan_client: the recording did not arrive completely (%s)%s\n",
                         g_interrupted ? "interrupted" : client.PullFailure().c_str(),
                         target.Error().empty() ? "" : (", " + target.Error()).c_str());
        if (std::optional<fs::path> partial = target.Abandon()) {
            fs::path kept = *partial;
            if (const std::optional<std::string> name = RecordingName(*partial)) {
                std::string why;
                if (const std::optional<fs::path> named = RenameNoReplace(
                        *partial, [&](int n) { return RawFileTarget::PartialName(NumberedName(o.outDir / *name, n)); },
                        why))
                    kept = *named;
            }
            std::fprintf(stderr, "kvd_scan_client: kept the %llu lines that arrived in %s\n",
                         static_cast<unsigned long long>(lines), fs::absolute(kept).c_str());
        } else {
            std::fprintf(stderr, "kvd_scan_client: nothing kept: %s\n",
                         target.Error().empty() ? "no part of the recording had arrived (not even its header)"
                                                : target.Error().c_str());
        }
        return g_interrupted ? 130 : 3;
    }
    fs::path path = incoming;
    if (const std::optional<std::string> name = RecordingName(incoming)) {
        const fs::path wanted = fs::absolute(o.outDir / *name);
        std::string why;
        if (const std::optional<fs::path> named =
                RenameNoReplace(incoming, [&](int n) { return NumberedName(wanted, n); }, why)) {
            path = *named;
        } else {
            std::fprintf(stderr, "kvd_scan_client: cannot rename %s to %s: %s; the recording stays %s\n",
                         incoming.c_str(), wanted.c_str(), why.c_str(), incoming.c_str());
        }
    }
    std::error_code sizeError;
    const uintmax_t size = fs::file_size(path, sizeError);
    std::printf("\nRecording complete\n");
    std::printf("  file           %s\n", path.c_str());
    std::printf("  size           %.1f MB\n", static_cast<double>(sizeError ? 0 : size) / 1e6);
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
    if (const std::optional<int> exit = ParseArguments(argc, argv, options))
        return *exit;
    if (options.writeConfig)
        return WriteConfig(options);
    std::string error;
    if (!CheckOutputFolder(options.outDir, error)) {
        std::fprintf(stderr, "kvd_scan_client: %s\n", error.c_str());
        return 4;
    }
    return RunScan(options);
}

// tarnwick_scan: Tarnwick without its window. Starts as the operator's program does (the GUI
// parameter file, the scan configuration default.cfg from CFG_PATH, the sensor link, the scan
// log), waits until the sensor has initialised, starts each scan through the scan form's
// checks, and waits until the streamed recording is archived in RAW_ARCHIVE_PATH/<job>/<sub>/.
// Every wait is bounded by --timeout.
//
//   tarnwick_scan [--base-port N] [--scans K] [--timeout SECONDS] [--shutdown]
//
// Without options: one scan with the sensor of params_tarnwick.cfg on ports 2000-2002, given up
// after 600 s. KVD_ROOT locates the program's folders (C:\KVD\CFG\params_tarnwick.cfg and the
// rest); without its files the program says which defaults it took and how to write them.
// While the sensor does not answer it says, every few seconds, where it tries and why that
// failed (refused, timed out). Questions the scan form would ask the operator are answered No:
// the scan is then not started and the program says why. Exit status: 0 every recording
// archived, 2 bad options, 3 the sensor did not answer, refused the scan, a recording was not
// archived in time or the shutdown command could not be sent, 130 Ctrl+C (the scan in progress
// is stopped first).
#include <CLI/CLI.hpp>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "sensor_gui/ScanForm.h"
#include "sensor_gui/ScanLog.h"
#include "sensor_gui/SensorComm.h"
#include "sensor_gui/StatusStore.h"
#include "sensor_gui/TopsideParams.h"
#include "utils/MessageSink.h"

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> g_interrupted{false};

extern "C" void OnInterrupt(int)
{
    g_interrupted = true;
}

// The scan form's message boxes on the terminal; no operator is there to answer Yes.
class TerminalDialogs final : public FormDialogs {
public:
    void Warn(const std::string& text) override { std::printf("tarnwick_scan: %s\n", text.c_str()); }
    bool Ask(const std::string& question) override
    {
        std::printf("tarnwick_scan: %s -> No (no operator here; answer it in Tarnwick)\n", question.c_str());
        return false;
    }
};

// What the scan form asks of the program: the configuration file and the link's requests.
class LinkRequests final : public ScanRequests {
public:
    LinkRequests(SensorComm& comm, CFGParams_Scan& scanParams, std::filesystem::path defaultCfg)
        : comm_(comm), scanParams_(scanParams), defaultCfg_(std::move(defaultCfg))
    {
    }
    bool WriteDefaultCfg(const FullCFG& record) override
    {
        FullCFG copy = record;
        return scanParams_.WriteFile(defaultCfg_, copy);
    }
    void RequestFullCFG(const FullCFG& record) override { comm_.RequestFullCFG(record); }
    void RequestAutoScan(bool start) override { comm_.RequestAutoScan(start ? 1 : 0); }
    void SetTransferCancel(bool cancel) override
    {
        if (cancel)
            comm_.SetTransferCancel();
        else
            comm_.ClearTransferCancel();
    }
    void AlarmBeep() override {}

private:
    SensorComm& comm_;
    CFGParams_Scan& scanParams_;
    std::filesystem::path defaultCfg_;
};

// Transfer progress in steps of 10 %, from the file-transfer thread.
class ProgressLine final : public SensorCommListener {
public:
    void OnTransferProgress(int percent) override
    {
        const int step = percent / 10 * 10;
        if (percent > 0 && step != shown_.exchange(step)) {
            std::printf("tarnwick_scan: transfer %d%%\n", step);
            std::fflush(stdout);
        }
        if (percent == 0)
            shown_ = -1;
    }

private:
    std::atomic<int> shown_{-1};
};

// Waits until `done` holds, the deadline passes or Ctrl+C; true when `done` held.
bool WaitFor(const std::function<bool()>& done, Clock::time_point deadline)
{
    while (!done()) {
        if (g_interrupted || Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

uint16_t DefaultBasePort()
{
    const char* text = std::getenv("KVD_EC_BASE_PORT");
    if (!text || !*text)
        return SensorComm::kDefaultBasePort;
    char* end = nullptr;
    const unsigned long port = std::strtoul(text, &end, 10);
    return (*end == '\0' && port >= 1 && port <= 65533) ? static_cast<uint16_t>(port) : SensorComm::kDefaultBasePort;
}

}  // namespace

int main(int argc, char** argv)
{
    uint16_t basePort = DefaultBasePort();
    int scans = 1;
    int timeoutSeconds = 600;
    bool shutdown = false;
    CLI::App app{"Tarnwick without its window: scans with the sensor and archives the streamed recordings.\n"
                 "Without options: one scan with the sensor named in params_tarnwick.cfg (KVD_ROOT) on ports\n"
                 "2000-2002, given up after 600 s. kvd_scan_client --write-default-config writes the files."};
    app.add_option("--base-port", basePort, "the sensor's ports N, N+1, N+2 (KVD_EC_BASE_PORT, else 2000)")
        ->capture_default_str()
        ->check(CLI::Range(1, 65533));
    app.add_option("--scans", scans, "scans in a row")->capture_default_str()->check(CLI::Range(1, 1000));
    app.add_option("--timeout", timeoutSeconds, "give up after this many seconds, connecting included")
        ->capture_default_str()
        ->check(CLI::Range(1, 86400));
    app.add_flag("--shutdown", shutdown, "send the sensor the shutdown command at the end");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // lines in order with the link's messages
    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);

    ConsoleSink console;
    CFGParams_GUI params(&console);
    params.SetDefaults();
    const bool haveParams = std::filesystem::exists(params.FilePath());
    params.Read(true);
    CFGParams_Scan scanParams(&console);
    scanParams.SetDefaults();
    std::string cfgPath = "C:\\KVD\\CFG";
    scanParams.GetString("CFG_PATH", cfgPath);
    const std::filesystem::path defaultCfg = TopsidePath(cfgPath + "\\default.cfg");
    if (!haveParams || !std::filesystem::exists(defaultCfg)) {
        std::string address = CFGParams_GUI::kDefaultSensorAddress;
        params.GetString("KVDSENSOR_TCPIP_ADDRESS", address);
        std::printf("tarnwick_scan: %s%s%s missing: taking the defaults (sensor at %s, the scan form's default "
                    "scan); kvd_scan_client --write-default-config writes them for the simulated sensor\n",
                    haveParams ? "" : params.FilePath().c_str(), !haveParams && !std::filesystem::exists(defaultCfg)
                                                                     ? " and " : "",
                    std::filesystem::exists(defaultCfg) ? "" : defaultCfg.c_str(), address.c_str());
    }

    TerminalDialogs dialogs;
    StatusStore store;
    ProgressLine progress;
    SensorComm::Options options;
    options.basePort = basePort;
    SensorComm comm(&console, store, params, &progress, options);
    LinkRequests requests(comm, scanParams, defaultCfg);
    ScanForm form(dialogs, requests);
    // A missing or invalid file leaves the form's defaults, as in Tarnwick.
    scanParams.ReadIntoFullCFG(defaultCfg, form.Record());
    form.FullCFGToForm();
    form.CTDToForm();
    form.UpdateResolution();
    // From here the form is the record's source, as in Tarnwick once its start-up has run: the
    // scan start converts it (refractive index from the CTD entries, sample count from range).
    form.SetStartupDone(true);

    ScanLog scanLog(&console);
    scanLog.CreateLogFolders();
    comm.SetScanLog(&scanLog);
    std::printf("tarnwick_scan: connecting to %s port %u; recordings go to %s\n", comm.SensorAddress().c_str(),
                basePort, comm.ArchiveFolder().c_str());
    if (!comm.Start()) {
        std::fprintf(stderr, "tarnwick_scan: the link threads could not be started\n");
        return 3;
    }

    auto finish = [&](int status) {
        if (g_interrupted) {
            form.StopScan(store.GetStatus());
            std::printf("tarnwick_scan: interrupted\n");
            status = 130;
        }
        if (shutdown && comm.Connected()) {
            // Once the command is on its way the link is ended here, before the controller
            // closes it (which would read as a lost link).
            if (comm.RequestShutdown()) {
                const uint64_t sequence = comm.RequestsPut();
                if (comm.WaitSentThrough(sequence, sequence, 30000) == SensorComm::SendConfirm::Sent) {
                    std::printf("tarnwick_scan: shutdown command sent\n");
                } else {
                    std::fprintf(stderr, "tarnwick_scan: the shutdown command could not be sent\n");
                    status = status == 0 ? 3 : status;
                }
            }
        }
        comm.Stop();
        return status;
    };

    // While nothing answers, say where it tries and why it fails, every few seconds.
    constexpr auto kReportEvery = std::chrono::seconds(5);
    Clock::time_point nextReport = Clock::now() + kReportEvery;
    auto reportLink = [&] {
        if (comm.Connected() || Clock::now() < nextReport)
            return;
        nextReport = Clock::now() + kReportEvery;
        std::printf("tarnwick_scan: no sensor at %s port %u yet (%s); still trying\n", comm.SensorAddress().c_str(),
                    basePort, SensorComm::ConnectErrorText(comm.LastConnectError()).c_str());
    };
    if (!WaitFor([&] { reportLink(); return comm.Connected() && store.GetStatus().Initialised != 0; }, deadline)) {
        if (!comm.Connected())
            std::fprintf(stderr, "tarnwick_scan: no sensor answered at %s port %u within %d s (%s)\n",
                         comm.SensorAddress().c_str(), basePort, timeoutSeconds,
                         SensorComm::ConnectErrorText(comm.LastConnectError()).c_str());
        else
            std::fprintf(stderr, "tarnwick_scan: the sensor connected but did not initialise within %d s\n",
                         timeoutSeconds);
        return finish(3);
    }
    std::printf("tarnwick_scan: the sensor is initialised\n");

    for (int i = 0; i < scans; ++i) {
        // The previous scan must have ended on the sensor before the next starts.
        if (!WaitFor([&] { return store.GetStatus().ScanState != 1; }, deadline))
            return finish(3);
        const uint64_t archived = comm.ArchivedCount();
        if (form.StartScan(store.GetStatus(), false) != ScanForm::StartResult::Started) {
            std::fprintf(stderr, "tarnwick_scan: the scan was not started\n");
            return finish(3);
        }
        std::printf("tarnwick_scan: scan %d of %d started\n", i + 1, scans);
        std::fflush(stdout);
        if (!WaitFor([&] { return comm.ArchivedCount() > archived; }, deadline)) {
            if (!g_interrupted)
                std::fprintf(stderr, "tarnwick_scan: no recording archived within %d s\n", timeoutSeconds);
            return finish(3);
        }
        std::printf("tarnwick_scan: archived %s\n", store.GetText().c_str());
    }
    return finish(0);
}

// tarnwick_scan: Tarnwick without its window. Starts as the operator's program does (the GUI
// parameter file, the scan configuration default.cfg from CFG_PATH, the sensor link, the scan
// log), waits until the sensor has initialised, starts each scan through the scan form's
// checks, and waits until the streamed recording is archived in RAW_ARCHIVE_PATH/<job>/<sub>/.
// A scan whose recording stays on the sensor's disk (TRANSER_RAW_DATA = 0 in default.cfg, or a
// moving pattern) ends as soon as the sensor shows it ended, with the sensor's path of it.
// Every wait is bounded by --timeout. A scan whose recording the sensor cancels ("RESET"),
// whose recording is refused or kept in quarantine, or whose link is lost ends at once with its
// reason; with --scans K the next scan follows and the count of failed scans is given at the end.
// A moving pattern (SCAN_MODE 2 or 3 in default.cfg) never ends by itself: the program stops it
// at the --timeout bound, the stop sent and the sensor's end of the scan seen before the links
// close, and exits 0 when the sensor kept its recording on its disk (one scan only).
// While it runs the program sends the sensor the keep-alive once a second from its own thread.
// The names from default.cfg are filtered by the scan form's rule for typed names before any
// scan; a name that would still be refused stops the program before the scan.
//
//   tarnwick_scan [--base-port N] [--scans K] [--timeout SECONDS] [--shutdown]
//
// Without options: one scan with the sensor of params_tarnwick.cfg on ports 2000-2002, given up
// after 600 s. KVD_ROOT locates the program's folders (C:\KVD\CFG\params_tarnwick.cfg and the
// rest); without its files the program says which defaults it took and how to write them.
// While the sensor does not answer it says, every few seconds, where it tries and why that
// failed (refused, timed out). Questions the scan form would ask the operator are answered No:
// the scan is then not started and the program says why. Exit status: 0 every recording
// archived or, without a transfer, kept on the sensor's disk, 2 bad options, 3 the sensor did
// not answer, refused the scan, a scan failed, a recording was not archived (or the scan not
// ended) in time, a moving pattern's stop at the bound was not seen through or left no recording, a job name would be refused or the shutdown command could not be sent, 130 Ctrl+C (the scan in progress is stopped first: the stop goes out, and the
// sensor shows the scan ended, before the links close; each wait at most 5 s).
#include <CLI/CLI.hpp>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/Clock.h"
#include "sensor_gui/ScanForm.h"
#include "sensor_gui/ScanLog.h"
#include "sensor_gui/SensorComm.h"
#include "sensor_gui/StatusStore.h"
#include "sensor_gui/TopsideParams.h"
#include "sensor_gui/XferFile.h"
#include "utils/CommandLineRefusal.h"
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
    void BeginAction() override { SensorComm::BeginAction(); }
    void EndAction() override { SensorComm::EndAction(); }

private:
    SensorComm& comm_;
    CFGParams_Scan& scanParams_;
    std::filesystem::path defaultCfg_;
};

// Transfer progress in steps of 10 %, from the file-transfer thread, and the recordings the
// sensor keeps on its own disk (a scan-log packet when it opens one), from the status reader.
class ProgressLine final : public SensorCommListener {
public:
    void OnScanLog(const ScanLogPacket& log) override
    {
        const ScanLogRecord record = log.GetScanLog();
        std::lock_guard hold(lock_);
        diskPath_ = std::string(record.Path, strnlen(record.Path, sizeof record.Path));
        diskAt_ = platform::Now();
        ++diskRecordings_;
    }
    uint64_t DiskRecordings() const
    {
        std::lock_guard hold(lock_);
        return diskRecordings_;
    }
    std::string LastDiskPath() const
    {
        std::lock_guard hold(lock_);
        return diskPath_;
    }
    platform::SteadyTime LastDiskAt() const
    {
        std::lock_guard hold(lock_);
        return diskAt_;
    }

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
    mutable std::mutex lock_;
    uint64_t diskRecordings_ = 0;
    std::string diskPath_;
    platform::SteadyTime diskAt_{};
};

// The keep-alive from the program's own thread: the waits below send it once a second, so a
// program that hangs stops it and the controller turns the laser off.
class KeepAlive {
public:
    explicit KeepAlive(SensorComm& comm) : comm_(comm) {}
    void Beat()
    {
        const Clock::time_point now = Clock::now();
        if (now < next_)
            return;
        comm_.RequestKeepAlive();
        next_ = now + std::chrono::milliseconds(SensorComm::kKeepAliveMs);
    }

private:
    SensorComm& comm_;
    Clock::time_point next_{};
};

// Waits until `done` holds, the deadline passes or Ctrl+C; true when `done` held.
bool WaitFor(const std::function<bool()>& done, Clock::time_point deadline, KeepAlive* keepAlive = nullptr)
{
    while (!done()) {
        if (g_interrupted || Clock::now() >= deadline)
            return false;
        if (keepAlive)
            keepAlive->Beat();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

// The job names as the scan form leaves typed text (letters, digits, '_' and '-', at most 23
// characters); false, with the reason on stderr, when a name would still be refused.
bool FilterJobNames(ScanFormValues& form)
{
    struct Name {
        const char* key;
        std::string* text;
        bool mayBeEmpty;
    };
    const Name names[] = {{"JobName", &form.jobName, false},
                          {"SubFolder", &form.subFolder, false},
                          {"FileTag", &form.fileTag, true}};
    bool ok = true;
    for (const Name& name : names) {
        std::string text = *name.text;
        for (;;) {
            std::size_t caret = 0;
            std::string next = ScanForm::FilterNameText(text, caret);
            if (next == text)
                break;
            text = std::move(next);
        }
        if (text != *name.text)
            std::printf("tarnwick_scan: %s \"%s\" from default.cfg is used as \"%s\" (the scan form takes letters, "
                        "digits, '_' and '-')\n",
                        name.key, name.text->c_str(), text.c_str());
        *name.text = text;
        if (!(name.mayBeEmpty && text.empty()) && !XferFile::IsValidName(text)) {
            std::fprintf(stderr, "tarnwick_scan: %s \"%s\" would be refused as a folder or file name; set it in Tarnwick's "
                         "scan form; no scan started\n",
                         name.key, text.c_str());
            ok = false;
        }
    }
    return ok;
}

// How long the sensor may take to show a stopped moving pattern ended. Nobody waits on the
// program here as on a closing window, and a loaded sensor finishing its current file can take
// more than the window's few seconds: the recording is not to be called lost for that.
constexpr uint32_t kStopAtBoundMs = 30000;

// A scan of a moving pattern at the --timeout bound: its stop goes out and the sensor shows the
// scan ended before anything else, so the sensor logs an operator's stop and closes the
// recording. 0 when the recording is kept on the sensor's disk, 3 otherwise.
int StopAtBound(SensorComm& comm, ScanForm& form, const ProgressLine& progress, uint64_t diskRecordingsBefore,
                int timeoutSeconds)
{
    std::printf("tarnwick_scan: the --timeout bound of %d s is reached: stopping the scan\n", timeoutSeconds);
    const Clock::time_point stopAsked = Clock::now();
    const SensorComm::ScanStopAtEnd stop = comm.StopScanBeforeClosing(true, kStopAtBoundMs);
    form.ClearScanStarted();
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopAsked).count();
    switch (stop) {
    case SensorComm::ScanStopAtEnd::NoScan:
    case SensorComm::ScanStopAtEnd::Stopped: break;
    case SensorComm::ScanStopAtEnd::SentNotEnded:
        std::fprintf(stderr, "tarnwick_scan: the scan stop was sent; the sensor had not shown the scan ended after "
                             "%lld ms\n", ms);
        return 3;
    case SensorComm::ScanStopAtEnd::NotSent:
        std::fprintf(stderr, "tarnwick_scan: the scan stop could not be sent (the link is down)\n");
        return 3;
    }
    if (progress.DiskRecordings() <= diskRecordingsBefore) {
        std::fprintf(stderr, "tarnwick_scan: scan stopped at the bound (%lld ms); the sensor kept no recording\n", ms);
        return 3;
    }
    std::printf("tarnwick_scan: scan stopped at the bound (%lld ms); the recording is kept on the sensor's disk as "
                "%s\n", ms, progress.LastDiskPath().c_str());
    return 0;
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

struct Options {
    uint16_t basePort = DefaultBasePort();
    int scans = 1;
    int timeoutSeconds = 600;
    bool shutdown = false;
};

// The command line into `o`; an exit status when the run ends here (--help, a refusal).
std::optional<int> ParseOptions(int argc, char** argv, Options& o)
{
    CLI::App app{"Tarnwick without its window: scans with the sensor and archives the streamed recordings.\n"
                 "Without options: one scan with the sensor named in params_tarnwick.cfg (KVD_ROOT) on ports\n"
                 "2000-2002, given up after 600 s. kvd_scan_client --write-default-config writes the files.\n"
                 "A moving pattern (SCAN_MODE 2 or 3 in default.cfg) never ends by itself: it is stopped at the\n"
                 "--timeout bound (the stop sent and the scan's end seen first) and the exit status is 0 when the\n"
                 "sensor kept its recording on its disk.\n"
                 "Exit status: 0 done, 2 bad option, 3 failed or not done in time, 130 Ctrl+C."};
    app.add_option("--base-port", o.basePort, "the sensor's ports N, N+1, N+2 (KVD_EC_BASE_PORT, else 2000)")
        ->capture_default_str()
        ->check(CLI::Range(1, 65533));
    app.add_option("--scans", o.scans, "scans in a row")->capture_default_str()->check(CLI::Range(1, 1000));
    app.add_option("--timeout", o.timeoutSeconds, "give up after this many seconds, connecting included")
        ->capture_default_str()
        ->check(CLI::Range(1, 86400));
    app.add_flag("--shutdown", o.shutdown, "send the sensor the shutdown command at the end");
    return cmdline::ParseOrRefuse(app, argc, argv, "tarnwick_scan");
}

// The GUI parameter file and the scan configuration's defaults, as Tarnwick starts; says which
// defaults were taken where a file is missing. The scan configuration's path (default.cfg).
std::filesystem::path ReadSettings(CFGParams_GUI& params, CFGParams_Scan& scanParams)
{
    params.SetDefaults();
    const bool haveParams = std::filesystem::exists(params.FilePath());
    params.Read(true);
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
    return defaultCfg;
}

// A moving pattern (line scan, fast scan) runs until it is stopped: the program stops it at
// the --timeout bound, so one such scan takes the whole bound.
bool IsMovingPattern(uint8_t scanMode)
{
    return scanMode == SCAN_MODE_MOVING_1D || scanMode == SCAN_MODE_MOVING_RASTER;
}

// The scan form filled from default.cfg as Tarnwick's start-up fills it, its job names checked;
// `scanMode` the configuration's. An exit status when the run ends here.
std::optional<int> PrepareForm(ScanForm& form, CFGParams_Scan& scanParams, const std::filesystem::path& defaultCfg,
                               int scans, uint8_t& scanMode)
{
    // A missing or invalid file leaves the form's defaults, as in Tarnwick.
    scanParams.ReadIntoFullCFG(defaultCfg, form.Record());
    form.FullCFGToForm();
    if (!FilterJobNames(form.Form()))
        return 3;
    scanMode = form.Record().Scanner.ScanMode;
    if (IsMovingPattern(scanMode) && scans > 1) {
        std::fprintf(stderr, "tarnwick_scan: SCAN_MODE = %d in default.cfg is a moving pattern, which runs until it "
                             "is stopped (here at --timeout): --scans %d cannot be run; give --scans 1\n",
                     int(scanMode), scans);
        return 2;
    }
    form.CTDToForm();
    form.UpdateResolution();
    // From here the form is the record's source, as in Tarnwick once its start-up has run: the
    // scan start converts it (refractive index from the CTD entries, sample count from range).
    form.SetStartupDone(true);
    return std::nullopt;
}

// The scans with the sensor once its link stands, each wait bounded by the --timeout deadline
// and sending the keep-alive, and the end of the run (a scan in progress stopped on Ctrl+C, the
// shutdown command, the links closed).
class ScanRun {
public:
    ScanRun(const Options& o, Clock::time_point deadline, uint8_t scanMode, SensorComm& comm, StatusStore& store,
            ScanForm& form, const ProgressLine& progress)
        : o_(o), deadline_(deadline), scanMode_(scanMode), endless_(IsMovingPattern(scanMode)), comm_(comm),
          store_(store), form_(form), progress_(progress), keepAlive_(comm)
    {
    }

    // Until the sensor is connected and initialised; false, with why, when it was not in time.
    bool WaitInitialised()
    {
        // While nothing answers, say where it tries and why it fails, every few seconds.
        constexpr auto kReportEvery = std::chrono::seconds(5);
        Clock::time_point nextReport = Clock::now() + kReportEvery;
        auto reportLink = [&] {
            if (comm_.Connected() || Clock::now() < nextReport)
                return;
            nextReport = Clock::now() + kReportEvery;
            std::printf("tarnwick_scan: no sensor at %s port %u yet (%s); still trying\n", comm_.SensorAddress().c_str(),
                        o_.basePort, SensorComm::ConnectErrorText(comm_.LastConnectError()).c_str());
        };
        if (!WaitFor([&] { reportLink(); return Ready(); }, deadline_, &keepAlive_)) {
            if (!comm_.Connected())
                std::fprintf(stderr, "tarnwick_scan: no sensor answered at %s port %u within %d s (%s)\n",
                             comm_.SensorAddress().c_str(), o_.basePort, o_.timeoutSeconds,
                             SensorComm::ConnectErrorText(comm_.LastConnectError()).c_str());
            else
                std::fprintf(stderr, "tarnwick_scan: the sensor connected but did not initialise within %d s\n",
                             o_.timeoutSeconds);
            return false;
        }
        std::printf("tarnwick_scan: the sensor is initialised\n");
        return true;
    }

    // Every scan in a row; the exit status they end with.
    int Scans()
    {
        int failed = 0;
        for (int i = 0; i < o_.scans; ++i) {
            if (const std::optional<int> status = Scan(i, failed))
                return *status;
        }
        if (failed > 0) {
            std::fprintf(stderr, "tarnwick_scan: %d of %d scans failed\n", failed, o_.scans);
            return 3;
        }
        return 0;
    }

    // The end of the run with `status`: on Ctrl+C the scan in progress stopped first (130), the
    // shutdown command when asked for, the links closed. The exit status.
    int Finish(int status)
    {
        if (g_interrupted) {
            StopOnInterrupt();
            status = 130;
        }
        if (o_.shutdown && comm_.Connected())
            SendShutdown(status);
        comm_.Stop();
        return status;
    }

private:
    // What the sensor and the link had counted before a scan started.
    struct Counts {
        uint64_t archived = 0;
        uint64_t quarantined = 0;
        uint64_t restarts = 0;
        uint64_t diskRecordings = 0;
    };

    bool Ready() const { return comm_.Connected() && store_.GetStatus().Initialised != 0; }

    // Scan i: started, waited for, and its end told; counts a failed scan in `failed`. An exit
    // status when the run ends here.
    std::optional<int> Scan(int i, int& failed)
    {
        // The previous scan must have ended on the sensor (and a lost link be back) before the
        // next starts.
        if (!WaitFor([&] { return Ready() && store_.GetStatus().ScanState != 1; }, deadline_, &keepAlive_)) {
            if (!g_interrupted)
                std::fprintf(stderr, "tarnwick_scan: the sensor was not ready for scan %d within %d s\n", i + 1,
                             o_.timeoutSeconds);
            return 3;
        }
        const Counts before{comm_.ArchivedCount(), comm_.QuarantinedCount(), comm_.Restarts(),
                            progress_.DiskRecordings()};
        if (form_.StartScan(store_.GetStatus(), false) != ScanForm::StartResult::Started) {
            std::fprintf(stderr, "tarnwick_scan: the scan was not started\n");
            return 3;
        }
        // TRANSER_RAW_DATA = 0 (and the moving patterns): the sensor keeps the recording on its
        // own disk and nothing is streamed; the scan is done once the sensor shows it ended.
        const bool toSensorDisk = form_.Record().Env.TransferFlag == 0;
        if (endless_)
            std::printf("tarnwick_scan: scan %d of %d started (SCAN_MODE = %d, a moving pattern: it runs until it is "
                        "stopped, here at the --timeout bound of %d s; the recording stays on the sensor's disk)\n",
                        i + 1, o_.scans, int(scanMode_), o_.timeoutSeconds);
        else
            std::printf("tarnwick_scan: scan %d of %d started%s\n", i + 1, o_.scans,
                        toSensorDisk ? " (TRANSER_RAW_DATA = 0: the recording stays on the sensor's disk)" : "");
        std::fflush(stdout);
        bool keptOnDisk = false;
        std::string failure;
        const bool ended = WaitScanEnd(toSensorDisk, before, keptOnDisk, failure);
        if (!ended && endless_ && !g_interrupted)
            return StopAtBound(comm_, form_, progress_, before.diskRecordings, o_.timeoutSeconds);
        if (!ended) {
            if (!g_interrupted)
                std::fprintf(stderr, toSensorDisk ? "tarnwick_scan: the sensor did not end the scan within %d s\n"
                                                  : "tarnwick_scan: no recording archived within %d s\n",
                             o_.timeoutSeconds);
            return 3;
        }
        form_.ClearScanStarted();
        if (!failure.empty()) {
            ++failed;
            std::fprintf(stderr, "tarnwick_scan: scan %d of %d failed: %s\n", i + 1, o_.scans, failure.c_str());
        } else if (keptOnDisk) {
            std::printf("tarnwick_scan: scan %d of %d ended; no transfer (TRANSER_RAW_DATA = 0): the recording is "
                        "kept on the sensor's disk as %s\n",
                        i + 1, o_.scans, progress_.LastDiskPath().c_str());
        } else {
            std::printf("tarnwick_scan: archived %s\n", store_.GetText().c_str());
        }
        return std::nullopt;
    }

    // Ends as soon as the recording is archived (or, kept on the sensor's disk, the scan ended)
    // or its failure is known; false when the deadline passed or Ctrl+C came first.
    bool WaitScanEnd(bool toSensorDisk, const Counts& before, bool& keptOnDisk, std::string& failure)
    {
        bool seenRunning = false;
        return WaitFor(
            [&] {
                if (toSensorDisk) {
                    const bool known = store_.StatusKnown();
                    const uint8_t state = store_.GetStatus().ScanState;
                    if (known && state != 0)
                        seenRunning = true;
                    const bool opened = progress_.DiskRecordings() > before.diskRecordings;
                    // Ended: idle again after it was seen running, or on a status newer than the
                    // sensor's word that it opened the recording.
                    if (known && state == 0 && (seenRunning || (opened && store_.StatusAt() > progress_.LastDiskAt()))) {
                        if (opened) {
                            keptOnDisk = true;
                            return true;
                        }
                        failure = "the sensor ended the scan without keeping a recording";
                        return true;
                    }
                } else if (comm_.ArchivedCount() > before.archived) {
                    return true;
                }
                if (comm_.QuarantinedCount() > before.quarantined)
                    failure = "the recording was not archived; it is kept in " +
                              (comm_.ArchiveFolder() / XferFile::kQuarantineFolderName).string();
                else if (comm_.TransferCancelled())
                    failure = "the sensor cancelled the recording (RESET)";
                else if (comm_.Restarts() > before.restarts || !comm_.Connected())
                    failure = "the link to the sensor was lost";
                return !failure.empty();
            },
            deadline_, &keepAlive_);
    }

    // The scan in progress (or asked for) is stopped and the stop has gone out before the links
    // close, so the sensor logs an operator's stop and not a lost link.
    void StopOnInterrupt()
    {
        const Clock::time_point stopAsked = Clock::now();
        const SensorComm::ScanStopAtEnd stop = comm_.StopScanBeforeClosing(form_.ScanStarted());
        form_.ClearScanStarted();
        const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopAsked).count();
        switch (stop) {
        case SensorComm::ScanStopAtEnd::NoScan: break;
        case SensorComm::ScanStopAtEnd::Stopped:
            std::printf("tarnwick_scan: scan stopped (%lld ms)\n", ms);
            break;
        case SensorComm::ScanStopAtEnd::SentNotEnded:
            std::printf("tarnwick_scan: scan stop sent; the sensor had not shown the scan ended after %lld ms\n", ms);
            break;
        case SensorComm::ScanStopAtEnd::NotSent:
            std::fprintf(stderr, "tarnwick_scan: the scan stop could not be sent (the link is down)\n");
            break;
        }
        std::printf("tarnwick_scan: interrupted\n");
    }

    // Once the command is on its way the link is ended here, before the controller closes it
    // (which would read as a lost link). A command that could not be sent makes `status` 3.
    void SendShutdown(int& status)
    {
        if (!comm_.RequestShutdown())
            return;
        const uint64_t sequence = comm_.RequestsPut();
        if (comm_.WaitSentThrough(sequence, sequence, 30000) == SensorComm::SendConfirm::Sent) {
            std::printf("tarnwick_scan: shutdown command sent\n");
        } else {
            std::fprintf(stderr, "tarnwick_scan: the shutdown command could not be sent\n");
            status = status == 0 ? 3 : status;
        }
    }

    const Options& o_;
    const Clock::time_point deadline_;
    const uint8_t scanMode_;
    const bool endless_;
    SensorComm& comm_;
    StatusStore& store_;
    ScanForm& form_;
    const ProgressLine& progress_;
    KeepAlive keepAlive_;
};

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    if (const std::optional<int> exit = ParseOptions(argc, argv, o))
        return *exit;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // lines in order with the link's messages
    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(o.timeoutSeconds);

    ConsoleSink console;
    CFGParams_GUI params(&console);
    CFGParams_Scan scanParams(&console);
    const std::filesystem::path defaultCfg = ReadSettings(params, scanParams);

    TerminalDialogs dialogs;
    StatusStore store;
    ProgressLine progress;
    SensorComm::Options options;
    options.basePort = o.basePort;
    SensorComm comm(&console, store, params, &progress, options);
    LinkRequests requests(comm, scanParams, defaultCfg);
    ScanForm form(dialogs, requests);
    uint8_t scanMode = 0;
    if (const std::optional<int> exit = PrepareForm(form, scanParams, defaultCfg, o.scans, scanMode))
        return *exit;

    ScanLog scanLog(&console);
    scanLog.CreateLogFolders();
    comm.SetScanLog(&scanLog);
    std::printf("tarnwick_scan: connecting to %s port %u; recordings go to %s\n", comm.SensorAddress().c_str(),
                o.basePort, comm.ArchiveFolder().c_str());
    if (!comm.Start()) {
        std::fprintf(stderr, "tarnwick_scan: the link threads could not be started\n");
        return 3;
    }

    ScanRun run(o, deadline, scanMode, comm, store, form, progress);
    if (!run.WaitInitialised())
        return run.Finish(3);
    return run.Finish(run.Scans());
}

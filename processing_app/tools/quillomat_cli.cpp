// quillomat_cli: the processing pipeline without its dialog. Turns raw recordings into the
// _u/_s KLR and LAS files and one E57 file each, on all cores, with the same controller,
// engines, filters and writers the Quillomat dialog drives.
//
//   quillomat_cli -t out/ scans/0315_1200.raw scans/0315_1300.raw
//
// Outputs go below the target folder at each recording's place below the source folder (by
// default the recording's own folder). A recording's outputs are made by one job at a time
// (OutputsLock): a job that comes to a recording another is processing waits for it; jobs on
// other recordings of the target folder never wait for each other, on this host or another
// sharing the folder. The engines are one per processor this run may use (its affinity: what a
// batch scheduler or taskset gave it). --folder-pass makes the pass Quillomat --folder makes: a
// recording whose outputs are complete is left as it is ("done already"), one without its
// trailer is skipped (status 3). A recording the controller refuses (unreadable, beyond the
// engines' buffers, a processing block the matched filter cannot use) gets no outputs and a
// line "<recording>: refused: <why>"; so does one whose outputs' lock cannot be had (damaged,
// not a file, out of reach), and the others are processed all the same. Exit status: 0 every
// recording complete, 1 engines that cannot start (or no memory for the points, or a shared count
// that cannot be kept), 2 bad
// options (as in every tool), 3 a recording refused, incomplete (no outputs written) or whose
// outputs are missing. A recording whose
// outputs would be the files of one named before it is refused: "<recording>: refused: its
// outputs would overwrite those of <other>". Which recording made a target's outputs is recorded
// there (RecordingFiles.h): outputs another recording made are not written over by a later job,
// while the recording that made them - by its path, or by what it is wherever its folder went
// since - makes them again. Beside a record that cannot be read whole no outputs are written:
// "<recording>: refused: the record <path> is damaged (<why>) ...; no outputs written".
//
// --list FILE takes the recordings named in FILE, one path a line (with --null each ended by a NUL
// byte, so a name may hold a line break), after those of the command line; an empty list is no
// work, its options checked and nothing started; standard output then carries the result lines
// alone, one per recording as it ends, and the pipeline's messages go to standard error. A
// recording whose outputs another job holds is
// left for the end of the list and waited for then, so no run waits while there is other work.
// With --taken COUNT the list is shared by every run given the same COUNT file: each recording
// goes to the one run that counts it first (COUNT grows by a line per recording taken, under a
// file lock), so the tasks of a batch job divide a survey between them, each starting its
// engines once for as many recordings as it gets; the recordings are then the list's alone (one
// named on the command line is refused, status 2).
#include <CLI/CLI.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "utils/CommandLineRefusal.h"
#include "e57export/E57FileManager.h"
#include "platform/Clock.h"
#include "processing/PlaybackFile.h"
#include "processing/ProcessingMCoreThread.h"
#include "processing/RecordingOutputs.h"
#include "processing_app/LeftParts.h"
#include "processing_app/OutputsLock.h"
#include "processing_app/ProcessingPipeline.h"
#include "processing_app/QuillomatSettings.h"
#include "processing_app/QuillomatVersion.h"
#include "processing_app/RecordingFiles.h"
#include "utils/MessageSink.h"
#include "utils/ShownName.h"

namespace fs = std::filesystem;

namespace {

void CopyText(char (&field)[ProcessingSettings::kTextSize], const std::string& text)
{
    std::memset(field, 0, sizeof field);
    std::memcpy(field, text.data(), std::min(text.size(), sizeof field - 1));
}

struct Options {
    std::vector<std::string> recordings;
    std::string target;
    std::string source;
    std::string suffix;
    std::string pulse = ScanProcessor::DefaultPulseFile().string();
    OutputSwitches write;  // each on unless its --no-<option> is given
    float minRange = 2.5f;
    float maxRange = 30.0f;
    int peaks = 1;
    double clutterMm = 0.0;
    int lowIntensity = 0;
    bool lowIntensityOn = false;  // --low-intensity given
    int engines = 0;
    bool quiet = false;
    bool folderPass = false;
    std::string list;
    bool nullList = false;
    std::string taken;
};

// The pipeline's messages on standard error, where a list's result lines own standard output.
class ErrorSink final : public MessageSink {
protected:
    void PostText(std::string_view text) override
    {
        std::fwrite(text.data(), 1, text.size(), stderr);
        if (text.empty() || text.back() != '\n')
            std::fputc('\n', stderr);
    }
    void PostTextLevel(uint8_t /*level*/, std::string_view text) override { PostText(text); }
};

// The recordings of the run in their order: those of the command line, then those of the list.
// With a shared count, a recording is the run's only once it has counted it: the count is the
// size of the file, one line per recording any run took, grown under a lock of the whole file
// (which on NFS also makes each run see the others' writes).
class RecordingQueue {
public:
    RecordingQueue(std::vector<std::string> recordings, const std::string& taken)
        : recordings_(std::move(recordings)), taken_(taken) {}
    ~RecordingQueue()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    RecordingQueue(const RecordingQueue&) = delete;
    RecordingQueue& operator=(const RecordingQueue&) = delete;

    const std::vector<std::string>& All() const { return recordings_; }

    // The next recording of this run; none when every one is taken. False with `error` when
    // the count cannot be kept.
    bool Next(std::optional<std::string>& recording, std::string& error)
    {
        recording.reset();
        if (taken_.empty()) {
            if (next_ < recordings_.size())
                recording = recordings_[next_++];
            return true;
        }
        if (fd_ < 0 && (fd_ = ::open(taken_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) < 0)
            return Fails(error);
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        int locked;
        while ((locked = ::fcntl(fd_, F_SETLKW, &whole)) != 0 && errno == EINTR) {
        }
        if (locked != 0)
            return Fails(error);
        struct stat count {};
        bool ok = ::fstat(fd_, &count) == 0;
        const auto index = static_cast<std::size_t>(ok ? count.st_size : 0);
        if (ok && index < recordings_.size()) {
            ok = ::pwrite(fd_, "\n", 1, count.st_size) == 1;
            if (ok)
                recording = recordings_[index];
        }
        const int why = errno;
        whole.l_type = F_UNLCK;
        ::fcntl(fd_, F_SETLK, &whole);
        errno = why;
        return ok || Fails(error);
    }

private:
    bool Fails(std::string& error) const
    {
        error = "the count of taken recordings " + taken_ + " cannot be kept: " + std::strerror(errno);
        return false;
    }

    std::vector<std::string> recordings_;
    std::string taken_;
    std::size_t next_ = 0;
    int fd_ = -1;
};

// The names of a list file, blank ones left out: one a line, or with `null` each ended by a NUL
// byte (as find -print0 writes them), which no path holds, so that a name may hold a line break
// (and a carriage return) as it stands. False when the file cannot be read.
bool ReadList(const std::string& file, bool null, std::vector<std::string>& recordings)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return false;
    for (std::string name; std::getline(in, name, null ? '\0' : '\n');) {
        if (!null && !name.empty() && name.back() == '\r')
            name.pop_back();
        if (!name.empty())
            recordings.push_back(name);
    }
    return !in.bad();
}

// "<recording>: <text>" on a line of its own.
void Say(std::FILE* to, const std::string& recording, const std::string& text)
{
    std::fprintf(to, "%s: %s\n", ShownName(recording).c_str(), OneLine(text).c_str());
}

void ShowProgress(const std::string& name, const ProcessingMCoreThread& controller, bool tty)
{
    const int percent = static_cast<int>(controller.PassFraction() * 100.0f + 0.5f);
    if (tty)
        std::fprintf(stderr, "\r%s: %3d%%", name.c_str(), percent);
}

// The command line into `o`; an exit status when the run ends here (--help, a refusal).
std::optional<int> ParseOptions(int argc, char** argv, Options& o)
{
    CLI::App app{"Processes raw recordings into " + OutputNameList("and") +
                 " point files on all cores.\n"
                 "Without arguments it says what is missing: a target folder (-t) and the recordings."};
    app.add_option("recordings", o.recordings, "raw recordings (.raw)")->check(CLI::ExistingFile);
    app.add_option("-t,--target", o.target, "target folder of the outputs")->required();
    app.add_option("-s,--source", o.source,
                   "source folder: outputs keep the recordings' places below it (default: each recording's folder)");
    app.add_option("--suffix", o.suffix, "text added to the output file names");
    app.add_option("--pulse", o.pulse, "matched-filter pulse file (mf_pulse.bin)")->capture_default_str();
    for (const RecordingOutput& format : kRecordingOutputs) {
        o.write.On(format.kind) = true;
        app.add_flag(std::string("!--no-") + format.option, o.write.On(format.kind),
                     std::string("do not write ") + format.leftOut);
    }
    app.add_option("--min-range", o.minRange, "range gate start, metres")->capture_default_str()->check(CLI::Range(0.0, 1000.0));
    app.add_option("--max-range", o.maxRange, "range gate end, metres")->capture_default_str()->check(CLI::Range(0.0, 1000.0));
    app.add_option("--peaks", o.peaks, "returns of one pulse that become points")->capture_default_str()->check(CLI::Range(1, 5));
    app.add_option("--clutter", o.clutterMm, "clutter filter minimum distance in mm (0: off)")->check(CLI::Range(0.0, 10000.0));
    CLI::Option* lowIntensity =
        app.add_option("--low-intensity", o.lowIntensity, "low-intensity filter level (off unless given)")
            ->check(CLI::Range(-32768, 32767));
    app.add_option("-j,--engines", o.engines, "processing engines (0: one per processor this run may use, at most 20)")
        ->capture_default_str()
        ->check(CLI::Range(0, ProcessingMCoreThread::kMaxEngines));
    app.add_flag("-q,--quiet", o.quiet, "no progress line");
    app.add_flag("--folder-pass", o.folderPass,
                 "as a pass of Quillomat --folder: a recording whose outputs are complete is left as it is, "
                 "one without its trailer is skipped");
    app.add_option("--list", o.list,
                   "file naming recordings, one path a line: standard output then holds the result lines alone, "
                   "and a recording another job is processing is left for the end")
        ->check(CLI::ExistingFile);
    app.add_flag("--null", o.nullList,
                 "the list's names end in a NUL byte (as find -print0 writes them), not a line break, so a name "
                 "may hold one")
        ->needs("--list");
    CLI::Option* taken = app.add_option(
        "--taken", o.taken,
        "count of the list's recordings taken, shared by every run given this file: each recording goes to one of them");
    taken->needs("--list");
    const std::optional<int> exit = cmdline::ParseOrRefuse(app, argc, argv, "quillomat_cli");
    o.lowIntensityOn = lowIntensity->count() > 0;
    return exit;
}

// The recordings of the run (the command line's, then the list's) and the checks of the options
// that need nothing started; an exit status when the run ends here.
std::optional<int> TakeRecordings(const Options& o, std::vector<std::string>& recordings)
{
    const bool listMode = !o.list.empty();
    if (o.recordings.empty() && !listMode) {
        std::fprintf(stderr, "quillomat_cli: recordings are required: name them, or give --list FILE "
                             "(quillomat_cli --help lists the options)\n");
        return 2;
    }
    // The shared count numbers the list's recordings: one named besides would be every run's first,
    // each run would process it, and the count would no longer say which of the list are taken.
    if (!o.taken.empty() && !o.recordings.empty()) {
        std::fprintf(stderr,
                     "quillomat_cli: %s: with --taken the recordings are those of the list alone; name none "
                     "on the command line\n",
                     o.recordings.front().c_str());
        return 2;
    }
    recordings = o.recordings;
    if (listMode && !ReadList(o.list, o.nullList, recordings)) {
        std::fprintf(stderr, "quillomat_cli: the list %s cannot be read\n", o.list.c_str());
        return 2;
    }
    // Each result line is there as soon as its recording ends, for whoever follows the list.
    if (listMode)
        std::setvbuf(stdout, nullptr, _IOLBF, 0);

    if (o.maxRange < o.minRange) {
        std::fprintf(stderr, "--max-range must not lie below --min-range\n");
        return 2;
    }
    if (o.target.size() >= ProcessingSettings::kTextSize || o.source.size() >= ProcessingSettings::kTextSize ||
        o.suffix.size() >= 64) {
        std::fprintf(stderr, "folder or suffix too long\n");
        return 2;
    }
    // An empty list is no work: the options are checked and nothing is started or made, so that a
    // batch script can try its options before it submits anything.
    if (recordings.empty())
        return 0;
    return std::nullopt;
}

// The job's settings for one recording, as the dialog's record holds them.
ProcessingSettings SettingsFor(const Options& o, const fs::path& path)
{
    ProcessingSettings settings;
    CopyText(settings.SourceFolder, o.source.empty() ? path.parent_path().string() : fs::absolute(o.source).string());
    CopyText(settings.TargetFolder, fs::absolute(o.target).string());
    CopyText(settings.FileSuffix, o.suffix);
    o.write.Into(settings);
    settings.MinRange = o.minRange;
    settings.MaxRange = o.maxRange;
    settings.PointsPerPulse = static_cast<uint8_t>(o.peaks);
    // A filter that is off keeps the record's own value, as the dialog's record does: the
    // E57 file carries the record, and its outputs are then those of a folder pass.
    settings.ClutterFilterOn = o.clutterMm > 0.0;
    if (settings.ClutterFilterOn)
        settings.ClutterMinDistance = static_cast<double>(static_cast<float>(o.clutterMm / 1000.0));
    settings.LowIntensityFilterOn = o.lowIntensityOn;
    if (settings.LowIntensityFilterOn)
        settings.LowIntensityLevel = o.lowIntensity;
    return settings;
}

// The run's recordings one after another, each with its result line, and the exit status they
// add up to.
class RecordingRun {
public:
    RecordingRun(const Options& o, ProcessingMCoreThread& controller, bool tty)
        : o_(o), controller_(controller), tty_(tty) {}

    // Every recording of the queue; 1 when the shared count cannot be kept, else the status.
    int All(RecordingQueue& queue, bool listMode)
    {
        // From a list, a recording another job holds waits until the rest are done: the job on it
        // may well have ended by then.
        std::vector<std::string> held;
        for (;;) {
            std::optional<std::string> recording;
            std::string error;
            if (!queue.Next(recording, error)) {
                std::fprintf(stderr, "quillomat_cli: %s\n", error.c_str());
                return 1;
            }
            if (!recording)
                break;
            if (Process(*recording, !listMode) == Turn::Held)
                held.push_back(*recording);
        }
        for (const std::string& recording : held)
            Process(recording, true);
        return status_;
    }

private:
    // A recording's turn; Held when another job holds its outputs and `wait` is false.
    enum class Turn { Ended, Held };

    Turn Process(const std::string& recording, bool wait)
    {
        const fs::path path = fs::absolute(recording);
        const ProcessingSettings settings = SettingsFor(o_, path);
        // A pass as the folder job makes it leaves a recording without its trailer for later.
        if (o_.folderPass && !IsCompleteRecording(path)) {
            Say(stdout, recording, "skipped: not a complete recording (no trailer, or a header that cannot be read)");
            status_ = std::max(status_, 3);
            return Turn::Ended;
        }
        // The recording's outputs are this job's until they are recorded; another job on them
        // is waited for, one on other recordings is not.
        OutputsLock lock;
        if (const std::optional<Turn> turn = TakeLock(lock, recording, path, settings, wait))
            return *turn;

        const std::vector<fs::path> outputs = OutputFiles(path, settings).value_or(std::vector<fs::path>{});
        bool changed = false;  // rewritten in place since it made its outputs: made again
        std::vector<fs::path> unrecorded;  // outputs there that no line of their record names
        if (const std::string why = OutputsRefusal(path, outputs, changed, unrecorded); !why.empty())
            return Refuse(recording, why);

        if (changed)
            std::printf("%s\n", OneLine(ChangedSinceText(ShownName(recording))).c_str());
        else if (o_.folderPass) {
            CaseFreeFiles there;
            OutputFileChecks checks;
            if (CheckOutputs(path, settings, std::nullopt, there, checks).complete) {
                // Done only once the record names the recording: recorded as it is now, or, changed
                // since they were written, made again.
                if (unrecorded.empty() || RecordOutputsFound(path, unrecorded)) {
                    Say(stdout, recording, "outputs complete, done already");
                    return Turn::Ended;
                }
                std::printf("%s\n", OneLine(ChangedSinceText(ShownName(recording))).c_str());
            }
        }
        return Run(recording, path, settings, outputs);
    }

    // The outputs' lock; a turn when the recording's turn ends here (held by another job, or
    // refused).
    std::optional<Turn> TakeLock(OutputsLock& lock, const std::string& recording, const fs::path& path,
                                 const ProcessingSettings& settings, bool wait)
    {
        const fs::path lockFile = OutputsLock::FileOf(path, settings);
        if (lockFile.empty())
            return std::nullopt;
        std::error_code ec;
        fs::create_directories(lockFile.parent_path(), ec);
        std::string error, holder;
        const bool locked = wait ? lock.Take(
                                       lockFile,
                                       [&](const OutputsLock::Wait& held) {
                                           std::fprintf(stderr, "%s\n",
                                                        OneLine(OutputsLock::WaitText(ShownName(recording), held)).c_str());
                                       },
                                       error)
                                 : lock.TryTake(lockFile, holder, error);
        if (!locked && !holder.empty())
            return Turn::Held;
        // A lock that cannot be had (damaged, a pipe, a folder, out of reach) is this
        // recording's trouble alone: it is refused, and the rest of the run goes on.
        if (!locked)
            return Refuse(recording, error);
        if (lock.TakenOver().empty())
            return std::nullopt;  // parts are written only under the lock: a job that let go left none
        Say(stderr, recording, lock.TakenOver());
        // A job killed while writing these outputs left its parts; none can be written now.
        for (const fs::path& part : RemoveLeftParts(path, settings))
            Say(stderr, recording, "removed " + part.string() + ", left by a job that ended before its outputs were done");
        return std::nullopt;
    }

    // Why the recording may not write `outputs`, or nothing; `changed` when it was rewritten in
    // place since it made them, and makes them again; `unrecorded` the outputs there (as named
    // there) when any of them has no line in their record.
    std::string OutputsRefusal(const fs::path& path, const std::vector<fs::path>& outputs, bool& changed,
                               std::vector<fs::path>& unrecorded) const
    {
        // Each output file of the job with the recording that writes it. Two recordings whose
        // names differ only in letter case ("scan.raw", "scan.RAW"), or lie in two folders that
        // map to one place below the target, would write the same files: the later one would
        // replace the earlier one's outputs without a word, so it is refused.
        for (const fs::path& output : outputs) {
            const auto it = outputOwners_.find(OutputFileKey(output));
            std::error_code sameError;
            // The same recording named twice is no other recording.
            if (it != outputOwners_.end() && !fs::equivalent(it->second, path, sameError))
                return "its outputs would overwrite those of " + ShownName(it->second);
        }
        if (outputs.empty())
            return {};
        // Outputs already there that another recording made (as their folder records) are its
        // results, whatever its name: a later run does not write over them either. The maker is
        // known by its path or by what it is, so a survey folder moved since is still its own.
        // Beside a record that cannot be read whole nothing can be told, and nothing is written.
        CaseFreeFiles there;
        OutputMakers makers;
        if (const std::string damage = makers.Damage(outputs.front().parent_path()); !damage.empty())
            return DamagedRecordText(outputs.front().parent_path(), damage);
        std::vector<fs::path> present;
        bool anyUnrecorded = false;
        for (const fs::path& output : outputs) {
            const std::optional<fs::path> found = there.Find(output);
            const std::optional<OutputMaker> maker = found ? makers.Maker(*found) : std::nullopt;
            if (maker && OutputMakers::ChangedSince(path, *maker)) {
                changed = true;
                return {};
            }
            if (maker && !OutputMakers::Made(path, *maker))
                return OtherMakerText(path, *maker);
            if (found)
                present.push_back(*found);
            anyUnrecorded = anyUnrecorded || (found && !maker);
        }
        if (anyUnrecorded)
            unrecorded = std::move(present);
        return {};
    }

    // The recording processed, its result line written and its outputs' maker recorded.
    Turn Run(const std::string& recording, const fs::path& path, const ProcessingSettings& settings,
             const std::vector<fs::path>& outputs)
    {
        const HandOverResult handed = controller_.ProcessFile(path, ParamsOf(settings), kFlagClearEngines | kFlagPass1);
        if (handed != HandOverResult::Started) {
            const ProcessResult refused = controller_.LastResult();
            return Refuse(recording, refused.refused && !refused.reason.empty() ? refused.reason
                                                                                : "the processing cores are busy");
        }
        for (const fs::path& output : outputs)
            outputOwners_.emplace(OutputFileKey(output), recording);
        const std::string name = path.filename().string();
        while (!controller_.WaitUntilIdle(200))
            ShowProgress(name, controller_, tty_);
        const ProcessResult result = controller_.LastResult();
        if (tty_)
            std::fprintf(stderr, "\r%s: 100%%\n", name.c_str());
        if (result.refused)
            Say(stdout, recording, "refused: " + result.reason + "; no outputs written");
        else if (!result.merged)
            Say(stdout, recording, "incomplete: " + result.reason + "; no outputs written");
        else
            Say(stdout, recording,
                std::to_string(result.points) + " points, " + std::to_string(result.validPoints) + " kept" +
                    (result.complete ? "" : " - OUTPUTS INCOMPLETE"));
        if (!result.complete)
            status_ = 3;
        else if (const std::string error = RecordOutputsMade(path, outputs, result.digest); !error.empty())
            Say(stderr, recording, "which recording made its outputs could not be recorded: " + error);
        return Turn::Ended;
    }

    Turn Refuse(const std::string& recording, const std::string& why)
    {
        Say(stdout, recording, "refused: " + why + "; no outputs written");
        status_ = std::max(status_, 3);
        return Turn::Ended;
    }

    const Options& o_;
    ProcessingMCoreThread& controller_;
    const bool tty_;
    int status_ = 0;
    std::map<std::string, std::string> outputOwners_;  // output file key -> the recording writing it
};

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    if (const std::optional<int> exit = ParseOptions(argc, argv, o))
        return *exit;
    std::vector<std::string> recordings;
    if (const std::optional<int> exit = TakeRecordings(o, recordings))
        return *exit;
    const bool listMode = !o.list.empty();

    {
        std::error_code ec;
        fs::create_directories(o.target, ec);
    }

    ConsoleSink toStdout;
    ErrorSink toStderr;
    MessageSink& console = listMode ? static_cast<MessageSink&>(toStderr) : toStdout;
    E57FileManager manager(std::to_string(kQuillomatVersionMajor) + "." + std::to_string(kQuillomatVersionMinor),
                           &console);
    PipelineSizes sizes;
    sizes.maxLines = sizes.maxWaveforms = 1;
    ProcessingMCoreThread::MeasureRecordings({recordings.begin(), recordings.end()}, sizes.maxLines,
                                             sizes.maxWaveforms);
    sizes.engines = o.engines;
    sizes.pulseFile = o.pulse;
    ProcessingPipeline pipeline(console, manager, sizes);
    if (!pipeline.BuildMain()) {
        std::fprintf(stderr, "no memory for %llu points\n", static_cast<unsigned long long>(pipeline.MainPoints()));
        return 1;
    }
    if (!pipeline.StartEngines()) {
        std::fprintf(stderr, "the processing engines could not be started\n");
        return 1;
    }

    RecordingRun run(o, pipeline.Controller(), !o.quiet && isatty(STDERR_FILENO));
    RecordingQueue queue(std::move(recordings), o.taken);
    return run.All(queue, listMode);
}

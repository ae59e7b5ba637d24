// The processing program without its window: one pass of a folder job on the real controller,
// as the main job runs it on the archive of the topside GUI.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "devices/SimWorld.h"
#include "devices/SyntheticRecording.h"
#include "e57/E57Foundation.h"
#include "e57export/E57FileManager.h"

#include "processing/KlrFormat.h"
#include "processing/RawFormat.h"
#include "processing/RecordingOutputs.h"
#include "processing_app/FolderRun.h"
#include "processing_app/OutputsIndex.h"
#include "processing_app/OutputsLock.h"
#include "processing_app/OutputFileCheck.h"
#include "processing_app/QuillomatSettings.h"
#include "processing_app/RecordingFiles.h"
#include "tests/processing_app/JobTestSupport.h"
#include "tests/support/BoundedWait.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/NodeTools.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPaths.h"

namespace fs = std::filesystem;
using namespace jobtest;

namespace {

std::string Lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string ReadAll(std::FILE* f)
{
    std::string text;
    std::rewind(f);
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
        text.append(buffer, n);
    return text;
}

// Lines of 2,000 waveforms of 1,500 samples: beyond the engines' buffers.
bool WriteWideRecording(const fs::path& path)
{
    devices::SimWorld world;
    world.LoadTestTank();
    devices::SyntheticRecordingOptions wide;
    wide.lines = 2;
    wide.points = 2000;
    wide.samples = 1500;
    return devices::SyntheticRecording(world, wide).Write(path);
}

bool HasAllOutputs(const fs::path& out, const std::string& name)
{
    for (const char* ending : {"_u.las", "_s.las", "_u.KLR", "_s.KLR", ".e57"})
        if (!fs::exists(out / (name + ending)))
            return false;
    return true;
}

struct Folder {
    ScopedKvdRoot root;
    fs::path in = root.Path() / "C/DATA/SIMTANK/RUN1";
    fs::path out = root.Path() / "processed";
    fs::path pulse = root.Path() / "mf_pulse.bin";
    // In this process the E57 manager is at hand: the program's module lies beside the program.
    std::unique_ptr<E57FileManager> manager = std::make_unique<E57FileManager>("7.1");

    Folder()
    {
        fs::create_directories(in);
        fs::create_directories(out);
        EXPECT_TRUE(WritePulse(pulse));
    }

    FolderRunOptions Options(std::FILE* messages) const
    {
        FolderRunOptions o;
        CopyTextField(o.settings.SourceFolder, in.string());
        CopyTextField(o.settings.TargetFolder, out.string());
        o.settings.WriteLas = o.settings.WriteKlr = o.settings.WriteE57 = 1;
        o.settings.MinRange = 0.5f;
        o.settings.MaxRange = 15.0f;
        o.pulseFile = pulse;
        o.engines = 2;
        o.messages = messages;
        o.progress = nullptr;
        o.e57 = manager.get();
        return o;
    }
};

}  // namespace

TEST(FolderRun, ProcessesEveryCompleteRecordingOnceAndEnds)
{
    Folder f;
    ASSERT_TRUE(WriteTankRecording(f.in / "0315_1200.raw", 1));
    ASSERT_TRUE(WriteTankRecording(f.in / "0315_1300.raw", 2));
    // The transfer file and a recording cut off half way are never taken.
    ASSERT_TRUE(WriteTankRecording(f.root.Path() / "whole.raw", 3));
    fs::copy_file(f.root.Path() / "whole.raw", f.in / kTransferFileName);
    fs::resize_file(f.root.Path() / "whole.raw", fs::file_size(f.root.Path() / "whole.raw") / 2);
    fs::copy_file(f.root.Path() / "whole.raw", f.in / "0315_1400.raw");

    std::FILE* messages = std::tmpfile();
    ASSERT_NE(messages, nullptr);
    std::FILE* progressLines = std::tmpfile();
    ASSERT_NE(progressLines, nullptr);
    FolderRunOptions options = f.Options(messages);
    options.progress = progressLines;
    options.progressMs = 0;  // a line at every look at the job
    const FolderRunResult result = RunFolderOnce(options);
    const std::string log = ReadAll(messages);
    std::fclose(messages);
    const std::string progress = ReadAll(progressLines);
    std::fclose(progressLines);

    ASSERT_TRUE(result.started) << log;
    ASSERT_EQ(result.recordings.size(), 2u) << log;
    // The progress lines go where they were asked to, apart from the job's messages.
    EXPECT_NE(progress.find(" raw files found, "), std::string::npos) << progress;
    EXPECT_EQ(log.find(" raw files found, "), std::string::npos) << log;
    for (const FolderRunRecording& r : result.recordings)
        EXPECT_TRUE(r.outputsComplete) << r.recording;
    EXPECT_TRUE(HasAllOutputs(f.out, "0315_1200"));
    EXPECT_TRUE(HasAllOutputs(f.out, "0315_1300"));
    EXPECT_FALSE(fs::exists(f.out / "0315_1400_u.las"));
    EXPECT_FALSE(fs::exists(f.out / "DEFAULT_XFER_u.las"));

    // Each recording's steps continue the line that names it, and its E57 file is named as it
    // is found on disk, never by the temporary name it is built under.
    for (const char* name : {"0315_1200", "0315_1300"}) {
        const size_t start = log.find("Processing File " + (f.in / (std::string(name) + ".raw")).string());
        ASSERT_NE(start, std::string::npos) << log;
        EXPECT_NE(log.find(" Processing Complete!", start), std::string::npos);
    }
    EXPECT_EQ(log.find(".part"), std::string::npos) << log;
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
}

// Each format of the output table alone, on the real pipeline: its files are written and whole,
// no other format's, and the recording is done: the next pass leaves it as it is.
TEST(FolderRun, EveryFormatOfTheTableIsWrittenAndItsRecordingDone)
{
    for (const RecordingOutput& format : kRecordingOutputs) {
        SCOPED_TRACE(format.name);
        Folder f;
        const fs::path raw = f.in / "0315_1200.raw";
        ASSERT_TRUE(WriteTankRecording(raw, 1));
        FolderRunOptions options = f.Options(nullptr);
        SwitchAllOutputs(options.settings, false);
        options.settings.*format.on = 1;

        const FolderRunResult first = RunFolderOnce(options);
        ASSERT_TRUE(first.started) << first.error;
        ASSERT_EQ(first.recordings.size(), 1u);
        EXPECT_EQ(first.recordings[0].state, FolderRunState::Complete) << FolderRunLine(first.recordings[0]);
        const std::vector<fs::path> files = OutputFiles(raw, options.settings).value();
        ASSERT_FALSE(files.empty());
        std::vector<fs::path> found;
        for (const fs::directory_entry& e : fs::directory_iterator(f.out))
            if (OutputOfFile(e.path()))
                found.push_back(e.path());
        EXPECT_EQ(found.size(), files.size());
        for (const fs::path& file : files) {
            const auto it = std::find_if(found.begin(), found.end(), [&](const fs::path& p) {
                return OutputOfFile(p) == &format && Lower(p.string()) == Lower(file.string());
            });
            ASSERT_NE(it, found.end()) << file;
            EXPECT_EQ(OutputFileFault(*it), "") << *it;
        }

        std::FILE* messages = std::tmpfile();
        ASSERT_NE(messages, nullptr);
        options.messages = messages;
        const FolderRunResult second = RunFolderOnce(options);
        const std::string log = ReadAll(messages);
        std::fclose(messages);
        ASSERT_TRUE(second.started) << second.error;
        EXPECT_EQ(log.find("Processing File"), std::string::npos) << "processed again\n" << log;
    }
}

// The ring's texts carry their prefix ("Tarnwick: " above level 2) already.
TEST(FolderRun, MessagesReachTheTerminalAsTheRingHoldsThem)
{
    StatusThread log;
    log.LogLevel(3, "a note");
    log.Log("Processing File x.raw ...");
    log.LogContinue(" Processing Complete!");
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    bool lineOpen = false;
    EXPECT_EQ(DrainMessages(log, out, lineOpen), 3);
    const std::string text = ReadAll(out);
    std::fclose(out);
    EXPECT_EQ(text, "Tarnwick: a note\nProcessing File x.raw ... Processing Complete!");
}

TEST(FolderRun, AFolderWithoutRecordingsEndsAtOnce)
{
    Folder f;
    std::FILE* messages = std::tmpfile();
    ASSERT_NE(messages, nullptr);
    const FolderRunResult result = RunFolderOnce(f.Options(messages));
    const std::string log = ReadAll(messages);
    std::fclose(messages);
    EXPECT_TRUE(result.started);
    EXPECT_TRUE(result.recordings.empty());
    EXPECT_NE(log.find("No files found for processing (0 recordings found)."), std::string::npos) << log;
}

TEST(FolderRun, AMissingPulseFileEndsWithTheEnginesNotStarted)
{
    Folder f;
    ASSERT_TRUE(WriteTankRecording(f.in / "0315_1200.raw", 1));
    FolderRunOptions o = f.Options(nullptr);
    o.pulseFile = f.root.Path() / "no_such_pulse.bin";
    const FolderRunResult result = RunFolderOnce(o);
    EXPECT_FALSE(result.started);
    EXPECT_FALSE(fs::exists(f.out / "0315_1200_u.las"));
}

// An overflowing merge writes nothing under a final name, the result says incomplete and why,
// and the next run (with the main array the engines need) completes the recording.
TEST(FolderRun, AnIncompleteRecordingGetsNoOutputsAndTheNextRunTakesItAgain)
{
    Folder f;
    const fs::path raw = f.in / "0315_1200.raw";
    ASSERT_TRUE(WriteTankRecording(raw, 1));

    std::FILE* messages = std::tmpfile();
    ASSERT_NE(messages, nullptr);
    FolderRunOptions small = f.Options(messages);
    small.mainPoints = 50;  // far fewer than the recording's points
    const FolderRunResult first = RunFolderOnce(small);
    const std::string log = ReadAll(messages);
    std::fclose(messages);
    ASSERT_TRUE(first.started) << log;
    ASSERT_EQ(first.recordings.size(), 1u);
    const FolderRunRecording& r = first.recordings[0];
    EXPECT_EQ(r.state, FolderRunState::Incomplete) << FolderRunLine(r);
    EXPECT_FALSE(r.outputsComplete);
    EXPECT_NE(r.reason.find("main array of 50 points"), std::string::npos) << r.reason;
    EXPECT_NE(FolderRunLine(r).find(raw.string() + ": incomplete: "), std::string::npos) << FolderRunLine(r);
    EXPECT_NE(log.find(" Processing Incomplete!"), std::string::npos) << log;
    EXPECT_NE(log.find("in the main array of 50 points: " + raw.string() + " is incomplete"), std::string::npos)
        << log;
    EXPECT_TRUE(fs::is_empty(f.out)) << "nothing under a final name, no temporary, no lock file";

    const FolderRunResult second = RunFolderOnce(f.Options(nullptr));
    ASSERT_EQ(second.recordings.size(), 1u);
    EXPECT_EQ(second.recordings[0].state, FolderRunState::Complete) << FolderRunLine(second.recordings[0]);
    EXPECT_TRUE(HasAllOutputs(f.out, "0315_1200"));
}

// The engines hold as many waveforms as the dialog's (1,500 lines of 1,500), whatever the shape
// of the scan: a scan of more lines than the sensor's largest, of narrow lines, is processed
// whole, not refused for its line count.
TEST(FolderRun, ALongScanOfNarrowLinesIsProcessed)
{
    Folder f;
    const fs::path raw = f.in / "0315_1200.raw";
    devices::SimWorld world;
    world.LoadTestTank();
    devices::SyntheticRecordingOptions longScan;
    longScan.lines = static_cast<uint16_t>(kMaxRecordingLines + 100);
    longScan.points = 2;
    longScan.receiverGain = 2.0;
    longScan.fullScaleVolts = 2.0;
    ASSERT_TRUE(devices::SyntheticRecording(world, longScan).Write(raw));

    std::FILE* messages = std::tmpfile();
    ASSERT_NE(messages, nullptr);
    const FolderRunResult result = RunFolderOnce(f.Options(messages));
    const std::string log = ReadAll(messages);
    std::fclose(messages);
    ASSERT_TRUE(result.started) << log;
    ASSERT_EQ(result.recordings.size(), 1u) << log;
    EXPECT_EQ(result.recordings[0].state, FolderRunState::Complete) << FolderRunLine(result.recordings[0]);
    EXPECT_TRUE(HasAllOutputs(f.out, "0315_1200"));
    EXPECT_EQ(log.find("refused"), std::string::npos) << log;
}

// A recording another job is processing: the pass makes the others' outputs meanwhile, says
// whom it waits for (process and host) and makes that one's once the other has let go.
TEST(FolderRun, ARecordingAnotherJobHoldsIsWaitedForAndTheOthersAreNot)
{
    Folder f;
    ASSERT_TRUE(WriteTankRecording(f.in / "0315_1200.raw", 1));
    ASSERT_TRUE(WriteTankRecording(f.in / "0315_1300.raw", 2));
    const fs::path held = f.in / "0315_1300.raw";
    const fs::path log = f.root.Path() / "run.log";
    std::FILE* messages = std::fopen(log.c_str(), "w");
    ASSERT_NE(messages, nullptr);
    FolderRunOptions options = f.Options(messages);
    OutputsLock other;
    std::string holder, error;
    ASSERT_TRUE(other.TryTake(OutputsLock::FileOf(held, options.settings), holder, error)) << error;

    FolderRunResult result;
    std::atomic<bool> ended{false};
    std::thread run([&] {
        result = RunFolderOnce(options);
        ended = true;
    });
    const std::string waiting = held.string() + " is being processed by process " + std::to_string(::getpid()) +
                                " on host " + LockHostName() + "; waiting until it ends";
    auto text = [&] {
        std::ifstream in(log);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    // A pass that does not wait ends instead.
    WaitUntil([&] { return text().find(waiting) != std::string::npos || ended; }, std::chrono::seconds(120));
    EXPECT_NE(text().find(waiting), std::string::npos) << text();
    // The wait may begin while the other recording's outputs are still being written.
    EXPECT_TRUE(WaitUntil([&] { return HasAllOutputs(f.out, "0315_1200"); }, std::chrono::seconds(120)))
        << "the other recording is not held up";
    EXPECT_FALSE(fs::exists(f.out / "0315_1300_u.las")) << "nothing of the held one meanwhile";
    other.Release();
    run.join();
    std::fclose(messages);
    ASSERT_TRUE(result.started) << text();
    ASSERT_EQ(result.recordings.size(), 2u);
    for (const FolderRunRecording& r : result.recordings)
        EXPECT_EQ(r.state, FolderRunState::Complete) << FolderRunLine(r);
    for (const auto& entry : fs::directory_iterator(f.out))
        EXPECT_FALSE(entry.path().filename().string().ends_with(OutputsLock::kEnding)) << entry.path();
}

// The result reaches the caller's `finished` once, as the run returns it, with the outputs of
// its recordings already free for another run; a run that ends before its job (here: no E57 module
// beside this test program) returns its error without calling it.
TEST(FolderRun, TheResultIsHandedOnOnceTheTargetFolderIsFree)
{
    Folder f;
    ASSERT_TRUE(WriteTankRecording(f.in / "0315_1200.raw", 1));
    for (const bool withModule : {true, false}) {
        SCOPED_TRACE(withModule ? "the manager at hand" : "no E57 module");
        FolderRunOptions options = f.Options(nullptr);
        if (!withModule)
            options.e57 = nullptr;
        int calls = 0;
        bool folderFree = false;
        std::vector<std::string> lines;
        options.finished = [&](const FolderRunResult& r) {
            ++calls;
            OutputsLock other;
            std::string holder, error;
            folderFree = other.TryTake(OutputsLock::FileOf(f.in / "0315_1200.raw", options.settings), holder, error);
            for (const FolderRunRecording& recording : r.recordings)
                lines.push_back(FolderRunLine(recording));
        };
        const FolderRunResult result = RunFolderOnce(options);
        if (!withModule) {
            EXPECT_EQ(calls, 0);
            EXPECT_NE(result.error.find("the E57 module "), std::string::npos) << result.error;
            continue;
        }
        EXPECT_EQ(calls, 1);
        EXPECT_TRUE(folderFree);
        ASSERT_EQ(result.recordings.size(), 1u);
        EXPECT_EQ(result.recordings[0].state, FolderRunState::Complete);
        EXPECT_EQ(lines, std::vector<std::string>{FolderRunLine(result.recordings[0])});
    }
}

// An E57 manager that writes a recording's scans only once its KLR files are in place (the
// last of the other outputs), or then fails.
class E57AfterKlr final : public E57Files {
public:
    E57AfterKlr(E57Files& real, fs::path klr, bool fails) : real_(real), klr_(std::move(klr)), fails_(fails) {}

    bool WriteScanFile(const PtArray& points, const std::string& scanName, const std::string& path,
                       const double* startSeconds, const float* pan, const float* tilt,
                       const ProcessingSettings* settings, int32_t kind) override
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!fs::exists(klr_) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return !fails_ && fs::exists(klr_) &&
               real_.WriteScanFile(points, scanName, path, startSeconds, pan, tilt, settings, kind);
    }
    bool WriteEmptyScanFile(const std::string& path, const std::string& scanName, const ProcessingSettings* settings,
                            const double* startSeconds) override
    {
        return !fails_ && real_.WriteEmptyScanFile(path, scanName, settings, startSeconds);
    }
    bool CombineScanFiles(const std::vector<std::string>& parts, const std::string& outputPath) override
    {
        return real_.CombineScanFiles(parts, outputPath);
    }
    bool AggregateMultiScan(const std::string& folder, const std::string& outputPath) override
    {
        return real_.AggregateMultiScan(folder, outputPath);
    }
    bool AggregateSingleScan(const std::string& folder, const std::string& outputPath) override
    {
        return real_.AggregateSingleScan(folder, outputPath);
    }
    const std::vector<std::string>& FileList() const override { return real_.FileList(); }

private:
    E57Files& real_;
    fs::path klr_;
    bool fails_;
};

// The E57 files are written beside the LAS and KLR files, and a recording is done only once
// they are: E57 files written after every other output still complete the recording, and E57
// files that fail leave it with its other outputs, the error and a missing output.
TEST(FolderRun, ARecordingIsDoneOnlyOnceItsE57FilesAre)
{
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "failing E57 files" : "E57 files written last");
        Folder f;
        const fs::path raw = f.in / "0315_1200.raw";
        ASSERT_TRUE(WriteTankRecording(raw, 1));
        E57AfterKlr e57(*f.manager, f.out / "0315_1200_s.KLR", fails);
        std::FILE* messages = std::tmpfile();
        ASSERT_NE(messages, nullptr);
        FolderRunOptions options = f.Options(messages);
        options.e57 = &e57;
        const FolderRunResult result = RunFolderOnce(options);
        const std::string log = ReadAll(messages);
        std::fclose(messages);
        ASSERT_TRUE(result.started) << log;
        ASSERT_EQ(result.recordings.size(), 1u) << log;
        const FolderRunRecording& r = result.recordings[0];
        for (const char* ending : {"_u.las", "_s.las", "_u.KLR", "_s.KLR"})
            EXPECT_TRUE(fs::exists(f.out / (std::string("0315_1200") + ending))) << ending;
        EXPECT_EQ(fs::exists(f.out / "0315_1200.e57"), !fails);
        EXPECT_EQ(r.state, fails ? FolderRunState::OutputsMissing : FolderRunState::Complete) << FolderRunLine(r);
        EXPECT_EQ(log.find("ERROR: E57 output of " + raw.string() + " failed") != std::string::npos, fails) << log;
    }
}

namespace {

// Ways an output is left damaged: cut, emptied, shortened, appended to, a byte changed.
struct Damage {
    const char* name;
    std::function<void(const fs::path&)> apply;
    const char* fault;  // what the check says, in part
};

void Append(const fs::path& file, std::size_t bytes)
{
    std::ofstream out(file, std::ios::binary | std::ios::app);
    out << std::string(bytes, '\x33');
}

void FlipByte(const fs::path& file, std::uintmax_t at)
{
    std::fstream io(file, std::ios::binary | std::ios::in | std::ios::out);
    io.seekg(static_cast<std::streamoff>(at));
    char c = 0;
    io.get(c);
    io.seekp(static_cast<std::streamoff>(at));
    io.put(static_cast<char>(c ^ 0x10));
}

const std::vector<Damage>& Damages()
{
    static const std::vector<Damage> damages = {
        {"cut to half", [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) / 2); }, "cut short"},
        {"emptied", [](const fs::path& p) { fs::resize_file(p, 0); }, "empty"},
        {"cut to 100 bytes", [](const fs::path& p) { fs::resize_file(p, 100); }, "cut short"},
        {"one byte short", [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) - 1); }, "cut short"},
        {"appended to", [](const fs::path& p) { Append(p, 1); }, ""},
        {"appended a record", [](const fs::path& p) { Append(p, 20); }, ""},
    };
    return damages;
}

// One output of each kind of a processed recording.
const char* const kDamagedOutputs[] = {"0315_1200_u.las", "0315_1200_s.KLR", "0315_1200.e57"};

}  // namespace

// The check reads what each writer leaves whole, and finds every kind of damage in every kind of
// output; an E57 page whose bytes changed fails its checksum.
TEST(OutputFileCheck, FindsEachKindOfDamageInEachKindOfOutput)
{
    Folder f;
    ASSERT_TRUE(WriteTankRecording(f.in / "0315_1200.raw", 1));
    const FolderRunResult first = RunFolderOnce(f.Options(nullptr));
    ASSERT_EQ(first.recordings.size(), 1u);
    ASSERT_EQ(first.recordings[0].state, FolderRunState::Complete) << FolderRunLine(first.recordings[0]);
    for (const char* ending : {"_u.las", "_s.las", "_u.KLR", "_s.KLR", ".e57"})
        EXPECT_EQ(OutputFileFault(f.out / (std::string("0315_1200") + ending)), "") << ending;

    for (const char* name : kDamagedOutputs) {
        const fs::path spare = f.root.Path() / name;
        for (const Damage& d : Damages()) {
            SCOPED_TRACE(std::string(name) + ", " + d.name);
            fs::copy_file(f.out / name, spare, fs::copy_options::overwrite_existing);
            d.apply(spare);
            const std::string fault = OutputFileFault(spare);
            EXPECT_NE(fault, "");
            EXPECT_NE(fault.find(d.fault), std::string::npos) << fault;
        }
    }
    EXPECT_EQ(OutputFileFault(f.root.Path() / "no_such.e57"), "missing");

    // A changed byte inside a page of the E57 file, the length left as it was; the memory of a
    // verdict does not outlive a change of the file.
    OutputFileChecks checks;
    const fs::path e57 = f.out / "0315_1200.e57";
    ASSERT_EQ(checks.Fault(e57), "");
    const auto before = fs::last_write_time(e57);
    FlipByte(e57, fs::file_size(e57) / 2);
    fs::last_write_time(e57, before + std::chrono::seconds(1));
    EXPECT_NE(checks.Fault(e57).find("checksum does not hold"), std::string::npos) << checks.Fault(e57);
}

// A KLR file larger than the window the check reads it in: line blocks that straddle the
// window's edges are read whole, and damage far past the first window is found where it is.
TEST(OutputFileCheck, WalksAKlrFileLargerThanItsReadWindow)
{
    TempDir root;
    constexpr uint32_t kLines = 300, kPoints = 250;  // 12 + 1,500 bytes a block: 454,162 bytes
    std::string bytes;
    KlrFileHeader header;
    header.Tail.PointCount = kLines * kPoints;
    bytes.append(reinterpret_cast<const char*>(&header), sizeof header);
    for (uint32_t l = 0; l < kLines; ++l) {
        KlrLineHeader line;
        line.Points = kPoints;
        line.LineNumber = static_cast<uint16_t>(l);
        bytes.append(reinterpret_cast<const char*>(&line), sizeof line);
        bytes.append(kPoints * sizeof(KlrPoint), '\x01');
    }
    const std::size_t block = sizeof(KlrLineHeader) + kPoints * sizeof(KlrPoint);
    const std::size_t line250 = sizeof(KlrFileHeader) + 250 * block;  // past the first 256 KiB
    struct Case {
        const char* name;
        std::function<void(std::string&)> change;
        std::string fault;
    };
    const std::vector<Case> cases = {
        {"whole", [](std::string&) {}, ""},
        {"a marker gone in line 250", [&](std::string& b) { b[line250] = 0; },
         "no line block at byte " + std::to_string(line250) + " (line 250)"},
        {"the last block one point short", [](std::string& b) { b.resize(b.size() - sizeof(KlrPoint)); },
         "cut short inside line 299"},
        {"a header that counts one point more",
         [](std::string& b) {
             KlrFileHeader h;
             std::memcpy(&h, b.data(), sizeof h);
             ++h.Tail.PointCount;
             std::memcpy(b.data(), &h, sizeof h);
         },
         "its 300 lines hold 75000 points, its header says 75001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string changed = bytes;
        c.change(changed);
        const fs::path file = root.Path() / "big_u.KLR";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << changed;
        const std::string fault = OutputFileFault(file);
        if (c.fault.empty())
            EXPECT_EQ(fault, "");
        else
            EXPECT_NE(fault.find(c.fault), std::string::npos) << fault;
    }
}

// A folder pass takes a recording as done only when every output is whole: one cut, emptied,
// shortened or appended to is made again, and the pass says which and why.
TEST(FolderRun, ADamagedOutputIsMadeAgainAndThePassSaysWhy)
{
    Folder f;
    const fs::path raw = f.in / "0315_1200.raw";
    ASSERT_TRUE(WriteTankRecording(raw, 1));
    ASSERT_EQ(RunFolderOnce(f.Options(nullptr)).recordings.at(0).state, FolderRunState::Complete);

    auto pass = [&f](std::string& log) {
        std::FILE* messages = std::tmpfile();
        EXPECT_NE(messages, nullptr);
        const FolderRunResult result = RunFolderOnce(f.Options(messages));
        log = ReadAll(messages);
        std::fclose(messages);
        return result;
    };
    std::string log;
    ASSERT_EQ(pass(log).recordings.size(), 1u);
    EXPECT_NE(log.find("1 recording found: 1 done already"), std::string::npos) << log;

    for (const char* name : kDamagedOutputs) {
        for (const Damage& d : Damages()) {
            SCOPED_TRACE(std::string(name) + ", " + d.name);
            const fs::path output = f.out / name;
            d.apply(output);
            const FolderRunResult result = pass(log);
            ASSERT_EQ(result.recordings.size(), 1u) << log;
            EXPECT_EQ(result.recordings[0].state, FolderRunState::Complete) << FolderRunLine(result.recordings[0]);
            const std::string said = "Warning: " + raw.string() + " is processed again: " + name + " is damaged: ";
            EXPECT_NE(log.find(said), std::string::npos) << log;
            EXPECT_NE(log.find("Processing File " + raw.string()), std::string::npos) << log;
            EXPECT_EQ(OutputFileFault(output), "") << "made again";
        }
    }
}

// A recording the engines refuse is not processed: no outputs, refused with the reason; the
// good recordings beside it are processed, and one without its trailer gets a line of its own.
TEST(FolderRun, RefusedAndSkippedRecordingsAreReportedEachOnItsOwnLine)
{
    Folder f;
    ASSERT_TRUE(WriteTankRecording(f.in / "0315_1200.raw", 1));
    ASSERT_TRUE(WriteWideRecording(f.in / "0315_1300.raw"));
    ASSERT_TRUE(WriteTankRecording(f.root.Path() / "cut.raw", 3));
    fs::resize_file(f.root.Path() / "cut.raw", fs::file_size(f.root.Path() / "cut.raw") - 10);
    fs::copy_file(f.root.Path() / "cut.raw", f.in / "0315_1400.raw");

    std::FILE* messages = std::tmpfile();
    ASSERT_NE(messages, nullptr);
    const FolderRunResult result = RunFolderOnce(f.Options(messages));
    const std::string log = ReadAll(messages);
    std::fclose(messages);
    ASSERT_TRUE(result.started) << log;
    ASSERT_EQ(result.recordings.size(), 2u) << log;
    EXPECT_EQ(result.recordings[0].state, FolderRunState::Complete) << FolderRunLine(result.recordings[0]);
    const FolderRunRecording& refused = result.recordings[1];
    EXPECT_EQ(refused.state, FolderRunState::Refused) << FolderRunLine(refused) << "\n" << log;
    EXPECT_NE(FolderRunLine(refused).find("0315_1300.raw: refused: Max samples too large for Processing!"),
              std::string::npos)
        << FolderRunLine(refused);
    EXPECT_NE(log.find(" Processing Refused!"), std::string::npos) << log;
    for (const char* ending : {"_u.las", "_s.las", "_u.KLR", "_s.KLR", ".e57"})
        EXPECT_FALSE(fs::exists(f.out / (std::string("0315_1300") + ending))) << ending;
    ASSERT_EQ(result.skipped.size(), 1u);
    EXPECT_EQ(result.skipped[0].state, FolderRunState::NotComplete);
    EXPECT_NE(FolderRunLine(result.skipped[0]).find("0315_1400.raw: skipped: not a complete recording (no trailer"),
              std::string::npos)
        << FolderRunLine(result.skipped[0]);
}

#ifdef QUILLOMAT_PATH
namespace {

// What the independent reader makes of an E57 file: its JSON line without the XML (which holds
// the file's own GUID and time).
std::string ReadWithWebE57(const fs::path& e57)
{
    const fs::path module = nodetools::FindNodeModule("web-e57", "e57_bg.wasm");
    const fs::path script = testpaths::SourceDir() / "tests/e57export/inspect_with_web_e57.mjs";
    std::string json = nodetools::RunCommand("node " + nodetools::Quote(script.string()) + " " +
                                             nodetools::Quote(module.string()) + " " +
                                             nodetools::Quote(e57.string()) + " 2>&1");
    const size_t xml = json.find(",\"xml\"");
    return xml == std::string::npos ? json : json.substr(0, xml);
}

std::string Bytes(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

// Two runs on one folder at once: a run that comes to a recording the other is processing waits
// for it, and every output is whole -
// the LAS and KLR files byte for byte those of a run alone, every E57 file read by the
// independent reader as that run's. Repeated, since a race shows only now and then.
TEST(FolderRun, TwoRunsOnOneFolderNeverCorruptAnOutput)
{
    if (!nodetools::NodeAvailable() || nodetools::FindNodeModule("web-e57", "e57_bg.wasm").empty())
        GTEST_SKIP() << "node or web-e57 (scripts/install-deps) missing: the independent reader is needed";
    Folder f;
    constexpr int kRecordings = 7;
    std::vector<std::string> names;
    for (int i = 0; i < kRecordings; ++i) {
        names.push_back("0315_12" + std::to_string(10 + i));
        ASSERT_TRUE(WriteTankRecording(f.in / (names.back() + ".raw"), static_cast<uint64_t>(i + 1)));
    }
    auto arguments = [&](const fs::path& target) {
        return "--folder " + nodetools::Quote(f.in.string()) + " --target " + nodetools::Quote(target.string()) +
               " --pulse " + nodetools::Quote(f.pulse.string()) + " --engines 2";
    };
    const fs::path reference = f.root.Path() / "alone";
    const ProgramRun alone = RunWithKvdRoot(QUILLOMAT_PATH, arguments(reference), f.root.Path(), "alone.log");
    ASSERT_EQ(alone.exitCode, 0) << alone.output;
    std::map<std::string, std::string> alonesE57;
    for (const std::string& name : names) {
        alonesE57[name] = ReadWithWebE57(reference / (name + ".e57"));
        ASSERT_EQ(alonesE57[name].find("\"error\""), std::string::npos) << alonesE57[name];
    }

    bool waited = false;
    for (int trial = 0; trial < 3; ++trial) {
        SCOPED_TRACE(trial);
        const fs::path target = f.root.Path() / ("both" + std::to_string(trial));
        fs::create_directories(target);
        const fs::path logA = f.root.Path() / "a.log", logB = f.root.Path() / "b.log";
        const std::string program = nodetools::Quote(QUILLOMAT_PATH);
        const std::string run = "KVD_ROOT=" + nodetools::Quote(f.root.Path().string()) + " " + program + " " +
                                arguments(target);
        const std::string command = "(" + run + " > " + nodetools::Quote(logA.string()) + " 2>&1; echo $? >> " +
                                    nodetools::Quote(logA.string()) + ") & (" + run + " > " +
                                    nodetools::Quote(logB.string()) + " 2>&1; echo $? >> " +
                                    nodetools::Quote(logB.string()) + ") & wait";
        ASSERT_EQ(std::system(command.c_str()), 0);
        for (const fs::path& log : {logA, logB}) {
            const std::string text = Bytes(log);
            EXPECT_EQ(text.substr(text.find_last_not_of('\n') == std::string::npos ? 0 : text.rfind('\n', text.size() - 2) + 1),
                      "0\n")
                << text;
            EXPECT_EQ(text.find("OUTPUTS MISSING"), std::string::npos) << text;
            waited = waited || text.find("is being processed by process ") != std::string::npos;
        }
        for (const std::string& name : names) {
            for (const char* ending : {"_u.las", "_s.las", "_u.KLR", "_s.KLR"})
                EXPECT_TRUE(Bytes(target / (name + ending)) == Bytes(reference / (name + ending))) << name << ending;
            const std::string read = ReadWithWebE57(target / (name + ".e57"));
            EXPECT_EQ(read.find("\"error\""), std::string::npos) << name << ": " << read;
            EXPECT_EQ(read, alonesE57[name]) << name;
        }
        // Nothing else but the record of which recording made them and its index: no
        // temporary of either run, no lock file.
        int files = 0;
        for (const auto& entry : fs::directory_iterator(target))
            files += entry.path().filename() != ".quillomat-outputs" && entry.path().filename() != kOutputsIndexName;
        EXPECT_EQ(files, kRecordings * 5);
        EXPECT_TRUE(fs::exists(target / ".quillomat-outputs"));
    }
    EXPECT_TRUE(waited) << "the second run never found the folder taken";
}

// The program as the main job runs it: one pass over the folder, a result line per recording.
TEST(FolderRun, TheProgramRunsAFolderWithoutItsWindow)
{
    Folder f;
    ASSERT_TRUE(WriteTankRecording(f.in / "0315_1200.raw", 1));
    struct Case {
        std::string arguments;
        int exitCode;
        std::string expected;
    } cases[] = {
        {"--help", 0, "--folder"},
        {"--folder " + nodetools::Quote((f.root.Path() / "nowhere").string()), 2, "nowhere"},
        {"--bogus", 2, "--bogus is not an option"},  // any argument is the run without a window: refused, no window
        {"--folder " + nodetools::Quote(f.in.string()) + " --bogus", 2, "--bogus"},
        {"--help", 0, "Without options Quillomat opens its window"},
        {"--folder " + nodetools::Quote(f.in.string()) + " --target " + nodetools::Quote(f.out.string()) +
             " --pulse " + nodetools::Quote(f.pulse.string()) + " --engines 2",
         0, "0315_1200.raw: outputs complete"},
        // Nothing left to do the second time.
        {"--folder " + nodetools::Quote(f.in.string()) + " --target " + nodetools::Quote(f.out.string()) +
             " --pulse " + nodetools::Quote(f.pulse.string()) + " --engines 2",
         0, "No files found for processing (1 recording found: 1 done already)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        const ProgramRun run = RunWithKvdRoot(QUILLOMAT_PATH, c.arguments, f.root.Path(), "quillomat.log");
        EXPECT_NE(run.output.find(c.expected), std::string::npos) << run.output;
        EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
    }
    EXPECT_TRUE(HasAllOutputs(f.out, "0315_1200"));
}

// Two recordings whose names differ only in letter case would write the same output files: the
// pass takes the first by name, refuses the other with whose outputs it would overwrite, and
// never reports it complete for the first one's files; the exit status says that a recording is
// left without outputs, at every pass. The outputs hold the points of the recording taken.
TEST(FolderRun, TheProgramRefusesARecordingWhoseOutputsAreAnothersAndFails)
{
    Folder f;
    const fs::path taken = f.in / "scan.RAW", refused = f.in / "scan.raw";  // "scan.RAW" comes first by name
    ASSERT_TRUE(WriteTankRecording(taken, 2, 1.5));
    ASSERT_TRUE(WriteTankRecording(refused, 1, 2.0));
    // What each gives processed alone, in a folder of its own.
    std::vector<uint8_t> alone[2];
    for (int i = 0; i < 2; ++i) {
        const fs::path in = f.root.Path() / ("alone" + std::to_string(i)), out = in / "out";
        fs::create_directories(in);
        fs::copy_file(i == 0 ? taken : refused, in / "scan.raw");
        const ProgramRun run = RunWithKvdRoot(QUILLOMAT_PATH,
                                              "--folder " + nodetools::Quote(in.string()) + " --target " +
                                                  nodetools::Quote(out.string()) + " --pulse " +
                                                  nodetools::Quote(f.pulse.string()) + " --engines 2",
                                              f.root.Path(), "alone.log");
        ASSERT_EQ(run.exitCode, 0) << run.output;
        alone[i] = LasPointRecords(out / "scan_u.las");
        ASSERT_FALSE(alone[i].empty()) << run.output;
    }
    ASSERT_NE(alone[0], alone[1]) << "the two recordings must give other points";

    const std::string arguments = "--folder " + nodetools::Quote(f.in.string()) + " --target " +
                                  nodetools::Quote(f.out.string()) + " --pulse " + nodetools::Quote(f.pulse.string()) +
                                  " --engines 2";
    for (const char* pass : {"first pass", "second pass"}) {
        SCOPED_TRACE(pass);
        const ProgramRun run = RunWithKvdRoot(QUILLOMAT_PATH, arguments, f.root.Path(), "quillomat.log");
        EXPECT_EQ(run.exitCode, 3) << run.output;
        EXPECT_NE(run.output.find(taken.string() + ": outputs complete"), std::string::npos) << run.output;
        EXPECT_NE(run.output.find(refused.string() + ": refused: its outputs would overwrite those of " +
                                  taken.string() + "; no outputs written"),
                  std::string::npos)
            << run.output;
        EXPECT_EQ(run.output.find(refused.string() + ": outputs complete"), std::string::npos) << run.output;
        EXPECT_EQ(LasPointRecords(f.out / "scan_u.las"), alone[0]) << "another recording's points";
    }
}

// Which recording made the outputs is what its job recorded, not what the names suggest: after
// quillomat_cli made one recording's outputs, a folder pass over it and a recording whose name
// differs only in letter case credits the outputs to the one that made them, refuses the other
// and writes over nothing, whichever of the two comes first by name. "scan.RAW" gives the very
// output names of "scan.raw"; "Scan.raw" gives "Scan_u.las" where "scan.raw" gives "scan_u.las",
// another file only to a check that minds letter case. With no outputs there before, the first
// by name takes them.
TEST(FolderRun, TheProgramCreditsOutputsToTheRecordingThatMadeThem)
{
    Folder f;
    struct Case {
        const char* names[2];  // the recordings: the first gets one recording's bytes, the second another's
        int madeBefore;        // which of them quillomat_cli processed before the pass; -1 none
        int owner;             // which of them the pass credits with the outputs
    } cases[] = {
        {{"scan.raw", "scan.RAW"}, 0, 0}, {{"scan.raw", "scan.RAW"}, 1, 1}, {{"scan.raw", "scan.RAW"}, -1, 1},
        {{"scan.raw", "Scan.raw"}, 0, 0}, {{"scan.raw", "Scan.raw"}, 1, 1}, {{"scan.raw", "Scan.raw"}, -1, 1},
    };
    const fs::path bytes[2] = {f.root.Path() / "first.raw", f.root.Path() / "second.raw"};
    ASSERT_TRUE(WriteTankRecording(bytes[0], 1, 2.0));
    ASSERT_TRUE(WriteTankRecording(bytes[1], 2, 1.5));
    const fs::path cli = fs::path(QUILLOMAT_PATH).parent_path() / "quillomat_cli";
    const std::string common = " --pulse " + nodetools::Quote(f.pulse.string()) + " -j 2";
    const auto runCli = [&](const fs::path& out, const fs::path& recording) {
        return RunWithKvdRoot(cli.string(),
                              "-q --min-range 0.5 --max-range 15" + common + " -t " + nodetools::Quote(out.string()) +
                                  " " + nodetools::Quote(recording.string()),
                              f.root.Path(), "cli.log");
    };
    // The points each recording gives, processed alone.
    std::vector<uint8_t> alone[2];
    for (int i = 0; i < 2; ++i) {
        const fs::path out = f.root.Path() / ("alone" + std::to_string(i));
        const ProgramRun made = runCli(out, bytes[i]);
        ASSERT_EQ(made.exitCode, 0) << made.output;
        alone[i] = LasPointRecords(out / (bytes[i].stem().string() + "_u.las"));
        ASSERT_FALSE(alone[i].empty()) << made.output;
    }
    ASSERT_NE(alone[0], alone[1]) << "the two recordings must give other points";

    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.names[0]) + " and " + c.names[1] + ", made before by " +
                     (c.madeBefore < 0 ? "none" : c.names[c.madeBefore]));
        const fs::path in = f.root.Path() / ("in" + std::to_string(row)), out = f.root.Path() / ("out" + std::to_string(row));
        ++row;
        fs::create_directories(in);
        fs::path recordings[2];
        for (int i = 0; i < 2; ++i)
            recordings[i] = in / c.names[i];
        if (c.madeBefore >= 0) {
            // Only the one recording is there when quillomat_cli makes its outputs.
            fs::copy_file(bytes[c.madeBefore], recordings[c.madeBefore]);
            const ProgramRun made = runCli(out, recordings[c.madeBefore]);
            ASSERT_EQ(made.exitCode, 0) << made.output;
        }
        for (int i = 0; i < 2; ++i)
            if (!fs::exists(recordings[i]))
                fs::copy_file(bytes[i], recordings[i]);
        const ProgramRun run = RunWithKvdRoot(QUILLOMAT_PATH,
                                              "--folder " + nodetools::Quote(in.string()) + " --target " +
                                                  nodetools::Quote(out.string()) + common,
                                              f.root.Path(), "quillomat.log");
        const fs::path& owner = recordings[c.owner];
        const fs::path& other = recordings[1 - c.owner];
        EXPECT_EQ(run.exitCode, 3) << run.output;
        EXPECT_NE(run.output.find(owner.string() + ": outputs complete"), std::string::npos) << run.output;
        EXPECT_NE(run.output.find(other.string() + ": refused: its outputs would overwrite those of " + owner.string() +
                                  "; no outputs written"),
                  std::string::npos)
            << run.output;
        EXPECT_EQ(run.output.find(other.string() + ": outputs complete"), std::string::npos) << run.output;
        if (c.madeBefore >= 0) {
            EXPECT_EQ(run.output.find("Processing File"), std::string::npos) << "processed again\n" << run.output;
        }
        // The outputs hold the owner's points, and only the owner's outputs are there.
        EXPECT_EQ(LasPointRecords(out / (owner.stem().string() + "_u.las")), alone[c.owner]) << run.output;
        if (other.stem() != owner.stem()) {
            EXPECT_FALSE(fs::exists(out / (other.stem().string() + "_u.las"))) << run.output;
        }
    }
}

// Without arguments the program loads the window module beside it - the one in its own folder,
// not one the working folder or the library path offer - and says so when there is none; the
// run without a window maps no Qt library.
TEST(FolderRun, TheProgramWithoutArgumentsLoadsTheWindowBesideIt)
{
    TempDir root;
    const fs::path alone = root.Path() / "alone";
    const fs::path decoy = root.Path() / "decoy";
    fs::create_directories(alone);
    fs::create_directories(decoy);
    fs::copy_file(QUILLOMAT_PATH, alone / "Quillomat");
    std::ofstream(decoy / "QuillomatWindow.so") << "not a module\n";
    const std::string command = "cd " + nodetools::Quote(decoy.string()) + " && LD_LIBRARY_PATH=" +
                                nodetools::Quote(decoy.string()) + " " +
                                nodetools::Quote((alone / "Quillomat").string()) + " > " +
                                nodetools::Quote((root.Path() / "run.log").string()) + " 2>&1";
    const int status = std::system(command.c_str());
    const std::string output = Bytes(root.Path() / "run.log");
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 1) << output;
    EXPECT_NE(output.find("the window " + (alone / "QuillomatWindow.so").string() + " cannot be loaded"),
              std::string::npos)
        << output;
    EXPECT_EQ(output.find("not a module"), std::string::npos) << output;
    EXPECT_EQ(output.find(decoy.string()), std::string::npos) << output;

    EXPECT_TRUE(fs::exists(fs::path(QUILLOMAT_PATH).parent_path() / "QuillomatWindow.so"));
    const std::string maps = root.Path() / "maps.log";
    const std::string listLibraries = "LD_TRACE_LOADED_OBJECTS=1 " + nodetools::Quote(QUILLOMAT_PATH) + " > " +
                                      nodetools::Quote(maps) + " 2>&1";
    ASSERT_EQ(std::system(listLibraries.c_str()), 0);
    const std::string libraries = Bytes(maps);
    EXPECT_NE(libraries.find("libc.so"), std::string::npos) << libraries;
    EXPECT_EQ(libraries.find("libQt"), std::string::npos) << libraries;
    EXPECT_EQ(libraries.find("libxerces"), std::string::npos) << libraries;
    EXPECT_EQ(libraries.find("libcurl"), std::string::npos) << libraries;
}

// The E57 layer is the module beside the program, loaded only for E57 files: without it the
// program processes a folder with --no-e57, refuses a run that asks for E57 files before any
// engine starts, naming the module it looked for (never one the working folder or the library
// path offer, here a real one), and a module that cannot be loaded leaves the recording's E57
// file missing, says why, and writes the other outputs.
TEST(FolderRun, TheProgramLoadsTheE57ModuleBesideItOnlyForE57Files)
{
    const fs::path built = fs::path(QUILLOMAT_PATH).parent_path() / "QuillomatE57.so";
    ASSERT_TRUE(fs::exists(built));
    struct Case {
        const char* name;
        const char* besideProgram;  // the module file's text beside the program; null: none
        const char* options;
        int exitCode;
        const char* expected;       // after the module's path
        std::vector<const char*> outputs;
    } cases[] = {
        {"no module, no E57 files", nullptr, " --no-e57", 0, nullptr, {"_u.las", "_s.las", "_u.KLR", "_s.KLR"}},
        {"no module, E57 files asked for", nullptr, "", 1, " cannot be read (No such file or directory)", {}},
        {"a module that is none", "not a module\n", "", 3, " cannot be loaded (", {"_u.las", "_s.las", "_u.KLR", "_s.KLR"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Folder f;
        ASSERT_TRUE(WriteTankRecording(f.in / "0315_1200.raw", 1));
        const fs::path alone = f.root.Path() / "alone", decoy = f.root.Path() / "decoy";
        fs::create_directories(alone);
        fs::create_directories(decoy);
        fs::copy_file(QUILLOMAT_PATH, alone / "Quillomat");
        fs::copy_file(built, decoy / "QuillomatE57.so");
        if (c.besideProgram)
            std::ofstream(alone / "QuillomatE57.so") << c.besideProgram;
        const fs::path log = f.root.Path() / "run.log";
        const std::string command =
            "cd " + nodetools::Quote(decoy.string()) + " && KVD_ROOT=" + nodetools::Quote(f.root.Path().string()) +
            " LD_LIBRARY_PATH=" + nodetools::Quote(decoy.string()) + " " +
            nodetools::Quote((alone / "Quillomat").string()) + " --folder " + nodetools::Quote(f.in.string()) +
            " --target " + nodetools::Quote(f.out.string()) + " --pulse " + nodetools::Quote(f.pulse.string()) +
            " --engines 2" + c.options + " > " + nodetools::Quote(log.string()) + " 2>&1";
        const int status = std::system(command.c_str());
        const std::string output = Bytes(log);
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, c.exitCode) << output;
        if (c.expected) {
            EXPECT_NE(output.find("the E57 module " + (alone / "QuillomatE57.so").string() + c.expected),
                      std::string::npos)
                << output;
        }
        EXPECT_EQ(output.find(decoy.string()), std::string::npos) << output;
        for (const char* ending : c.outputs)
            EXPECT_TRUE(fs::exists(f.out / (std::string("0315_1200") + ending))) << ending;
        EXPECT_FALSE(fs::exists(f.out / "0315_1200.e57"));
        if (c.outputs.empty()) {
            EXPECT_TRUE(fs::is_empty(f.out));
        }
    }
}

// A recording the engines refuse: "refused" and why, never "outputs complete", and a failing
// exit status; so is a recording without its trailer.
TEST(FolderRun, TheProgramFailsOnARefusedRecording)
{
    struct Case {
        const char* name;
        std::function<bool(const fs::path&)> write;
        std::string line;
    } cases[] = {
        {"2,000 waveforms of 1,500 samples",
         [](const fs::path& raw) { return WriteWideRecording(raw); },
         "0315_1200.raw: refused: Max samples too large for Processing!"},
        {"interpolation factor 0",
         [](const fs::path& raw) {
             if (!WriteTankRecording(raw, 1))
                 return false;
             std::fstream file(raw, std::ios::in | std::ios::out | std::ios::binary);
             const double none = 0.0;
             file.seekp(offsetof(RawFileHeader, Processing) + offsetof(ProcessingCFG, InterpolationFactor));
             file.write(reinterpret_cast<const char*>(&none), sizeof none);
             return static_cast<bool>(file);
         },
         "0315_1200.raw: refused: the processing block cannot be processed (interpolation factor 0"},
        {"no trailer",
         [](const fs::path& raw) {
             if (!WriteTankRecording(raw, 1))
                 return false;
             fs::resize_file(raw, fs::file_size(raw) - 10);
             return true;
         },
         "0315_1200.raw: skipped: not a complete recording"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Folder f;
        ASSERT_TRUE(c.write(f.in / "0315_1200.raw"));
        const ProgramRun run = RunWithKvdRoot(QUILLOMAT_PATH,
                                              "--folder " + nodetools::Quote(f.in.string()) + " --target " +
                                                  nodetools::Quote(f.out.string()) + " --pulse " +
                                                  nodetools::Quote(f.pulse.string()) + " --engines 2",
                                              f.root.Path(), "quillomat.log");
        EXPECT_EQ(run.exitCode, 3) << run.output;
        EXPECT_NE(run.output.find(c.line), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("outputs complete"), std::string::npos) << run.output;
        EXPECT_TRUE(fs::is_empty(f.out));
    }
}
#endif

#ifdef POINT_SUMMARY_PATH
// Our E57 reader refuses what the format refuses: a file longer or shorter than its header's
// physical length, and says so; a file without data3D says that it holds no scans.
TEST(FolderRun, ThePointSummaryRefusesAppendedCutAndScanlessE57Files)
{
    Folder f;
    ASSERT_TRUE(WriteTankRecording(f.in / "0315_1200.raw", 1));
    ASSERT_TRUE(RunFolderOnce(f.Options(nullptr)).started);
    const fs::path good = f.out / "0315_1200.e57";
    ASSERT_TRUE(fs::exists(good));
    const uint64_t size = fs::file_size(good);

    const fs::path appended = f.root.Path() / "appended.e57", cut = f.root.Path() / "cut.e57";
    fs::copy_file(good, appended);
    {
        std::ofstream more(appended, std::ios::binary | std::ios::app);
        const std::string kilobytes(100 * 1024, 'x');
        more << kilobytes;
    }
    fs::copy_file(good, cut);
    fs::resize_file(cut, size - 1024);
    const fs::path scanless = f.root.Path() / "scanless.e57";
    {
        e57::ImageFile file(scanless.string(), "w");
        file.root().set("guid", e57::StringNode(file, "{scanless}"));
        file.close();
    }

    struct Case {
        fs::path file;
        int exitCode;
        std::string expected;
    } cases[] = {
        {good, 0, "points"},
        {appended, 3, "is longer than its header says: header says " + std::to_string(size) + " bytes, file has " +
                          std::to_string(size + 100 * 1024)},
        {cut, 3, "is truncated: header says " + std::to_string(size) + " bytes, file has " + std::to_string(size - 1024)},
        {scanless, 3, "cannot be read (no data3D: the file holds no scans)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.filename().string());
        const ProgramRun run = RunWithKvdRoot(POINT_SUMMARY_PATH, nodetools::Quote(c.file.string()), f.root.Path(),
                                              "summary.log");
        EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
        EXPECT_NE(run.output.find(c.expected), std::string::npos) << run.output;
        if (c.exitCode != 0) {
            EXPECT_EQ(run.output.find(" points"), std::string::npos) << run.output;
        }
    }
}
#endif

namespace {

// A run of one of the programs that cannot hang the test: a program that never ends is ended
// after five minutes (status 124).
ProgramRun RunBounded(const fs::path& root, const std::string& program, const std::string& arguments)
{
    return RunWithKvdRoot("timeout", "300 " + nodetools::Quote(program) + " " + arguments, root, "bounded.log");
}

std::string FolderArguments(const fs::path& in, const fs::path& out, const fs::path& pulse)
{
    return "--folder " + nodetools::Quote(in.string()) + " --target " + nodetools::Quote(out.string()) + " --pulse " +
           nodetools::Quote(pulse.string()) + " --engines 2";
}

std::string CliArguments(const fs::path& out, const fs::path& recording, const fs::path& pulse)
{
    return "-q -j 2 --min-range 0.5 --max-range 15 --pulse " + nodetools::Quote(pulse.string()) + " -t " +
           nodetools::Quote(out.string()) + " " + nodetools::Quote(recording.string());
}

// Every file of a folder with its bytes.
std::map<std::string, std::string> FolderBytes(const fs::path& folder)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::error_code ec;
        if (!entry.is_regular_file(ec) || entry.is_symlink(ec))
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        files[entry.path().filename().string()] =
            std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return files;
}

}  // namespace

// A survey folder moved or renamed after processing is still the maker of its outputs: the folder
// pass finds them done already and quillomat_cli makes them again, both ending 0. A recording of
// the same name but other points, from another folder, is refused by both and names the maker.
TEST(FolderRun, AMovedSurveyFolderKeepsItsOutputs)
{
    Folder f;
    ASSERT_TRUE(WriteTankRecording(f.in / "scan.raw", 1, 2.0));
    const fs::path cli = fs::path(QUILLOMAT_PATH).parent_path() / "quillomat_cli";
    ProgramRun run = RunBounded(f.root.Path(), QUILLOMAT_PATH, FolderArguments(f.in, f.out, f.pulse));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const std::vector<uint8_t> made = LasPointRecords(f.out / "scan_u.las");
    ASSERT_FALSE(made.empty()) << run.output;

    const fs::path moved = f.root.Path() / "C/DATA/SIMTANK/RUN1_moved";
    fs::rename(f.in, moved);
    run = RunBounded(f.root.Path(), QUILLOMAT_PATH, FolderArguments(moved, f.out, f.pulse));
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find((moved / "scan.raw").string() + ": outputs complete"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("1 recording found: 1 done already"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("refused"), std::string::npos) << run.output;

    run = RunBounded(f.root.Path(), cli.string(), CliArguments(f.out, moved / "scan.raw", f.pulse));
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find(" Processing Complete!"), std::string::npos) << run.output;
    EXPECT_EQ(LasPointRecords(f.out / "scan_u.las"), made);

    // A namesake of other points from another folder.
    const fs::path other = f.root.Path() / "other";
    fs::create_directories(other);
    ASSERT_TRUE(WriteTankRecording(other / "scan.raw", 2, 1.5));
    const std::string refusal = (other / "scan.raw").string() + ": refused: its outputs would overwrite those of " +
                                (moved / "scan.raw").string() + ", which made them; no outputs written";
    run = RunBounded(f.root.Path(), QUILLOMAT_PATH, FolderArguments(other, f.out, f.pulse));
    EXPECT_EQ(run.exitCode, 3) << run.output;
    EXPECT_NE(run.output.find(refusal), std::string::npos) << run.output;
    run = RunBounded(f.root.Path(), cli.string(), CliArguments(f.out, other / "scan.raw", f.pulse));
    EXPECT_EQ(run.exitCode, 3) << run.output;
    EXPECT_NE(run.output.find(refusal), std::string::npos) << run.output;
    EXPECT_EQ(LasPointRecords(f.out / "scan_u.las"), made) << "written over";
}

// A record that cannot be read whole - cut, junk, a pipe, a folder, unreadable - is said to be
// damaged, with its path, by both programs alike: no outputs are written beside it (neither the
// folder pass's nor a second set of quillomat_cli's), both end 3, and neither waits on a pipe.
// As root no permission keeps a file from being read: the unreadable record is read by the
// programs run as the user nobody (setpriv), or is skipped where that cannot be.
TEST(FolderRun, ADamagedRecordIsSaidAndNothingIsWrittenBesideIt)
{
    Folder f;
    ASSERT_TRUE(WriteTankRecording(f.in / "scan.raw", 1, 2.0));
    ASSERT_TRUE(WriteTankRecording(f.root.Path() / "Scan.raw", 2, 1.5));
    const fs::path cli = fs::path(QUILLOMAT_PATH).parent_path() / "quillomat_cli";
    // The outputs of scan.raw, made once; each case starts from a copy of them.
    const fs::path made = f.root.Path() / "made";
    ProgramRun run = RunBounded(f.root.Path(), cli.string(), CliArguments(made, f.in / "scan.raw", f.pulse));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const std::string lines = FolderBytes(made)[kOutputMakersFileName];
    ASSERT_NE(lines.find('\t'), std::string::npos) << lines;

    const bool root = ::geteuid() == 0;
    // Run as nobody, the programs must be within its reach: a build inside a folder closed to
    // others (a clone in root's own home, mode 700) is not, and the case says so instead of failing.
    std::string notAsNobody;
    if (root) {
        for (const fs::path& program : {fs::path(QUILLOMAT_PATH), cli}) {
            // The very road the cases take (setpriv, then timeout, then the program).
            const ProgramRun help = RunWithKvdRoot("setpriv",
                                                   "--reuid=65534 --regid=65534 --clear-groups timeout 300 " +
                                                       nodetools::Quote(program.string()) + " --help",
                                                   f.root.Path(), "nobody.log");
            if (help.exitCode != 0 && notAsNobody.empty())
                notAsNobody = "the user nobody cannot run " + program.string() + " (a folder on its way is closed to " +
                              "others, or setpriv is missing): " + help.output;
        }
    }
    const bool asNobody = root && notAsNobody.empty();
    const struct {
        const char* name;
    } cases[] = {{"cut"}, {"junk"}, {"a folder for a maker"}, {"a pipe"}, {"a folder"}, {"unreadable"}};
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string kind = c.name;
        const fs::path work = f.root.Path() / ("case" + std::to_string(row++));
        const fs::path in = work / "in", out = work / "out";
        fs::create_directories(in);
        fs::copy(made, out, fs::copy_options::recursive);
        fs::copy_file(f.in / "scan.raw", in / "scan.raw");
        fs::copy_file(f.root.Path() / "Scan.raw", in / "Scan.raw");
        const fs::path record = out / kOutputMakersFileName;
        fs::remove(record);
        bool nobody = false;
        if (kind == "cut") {
            // A line cut short before others (a last line cut short is one a writer killed mid-write
            // left, read as not there).
            std::ofstream(record, std::ios::binary) << lines.substr(0, lines.find('\t') + 8) << "\n" << lines;
        } else if (kind == "junk") {
            std::ofstream(record, std::ios::binary) << "garbage\n" << lines;
        } else if (kind == "a folder for a maker") {
            std::ofstream(record, std::ios::binary) << "scan_u.las\t" << in.string() << "\n";
        } else if (kind == "a pipe") {
            ASSERT_EQ(::mkfifo(record.c_str(), 0644), 0);
        } else if (kind == "a folder") {
            fs::create_directories(record);
        } else {
            std::ofstream(record, std::ios::binary) << lines;
            fs::permissions(record, fs::perms::none);
            if (root && !asNobody) {
                GTEST_SKIP() << "as root a record cannot be unreadable, and the programs cannot be run as nobody: "
                             << notAsNobody;
            }
            if (root) {
                // The programs as nobody: they may read the recordings and write in the target.
                for (fs::path p = work; p != f.root.Path().parent_path(); p = p.parent_path())
                    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                           fs::perms::others_read | fs::perms::others_exec);
                fs::permissions(f.pulse, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
                for (const fs::path& p : {in / "scan.raw", in / "Scan.raw"})
                    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
                ASSERT_EQ(::chown(out.c_str(), 65534, 65534), 0);
                for (const auto& entry : fs::directory_iterator(out)) {
                    if (entry.path() != record) {
                        ASSERT_EQ(::chown(entry.path().c_str(), 65534, 65534), 0);
                    }
                }
                nobody = true;
            }
        }
        const std::map<std::string, std::string> before = FolderBytes(out);
        const std::string damaged = "refused: the record " + record.string() + " is damaged (";
        auto bounded = [&](const std::string& program, const std::string& arguments) {
            if (!nobody)
                return RunBounded(f.root.Path(), program, arguments);
            return RunWithKvdRoot("setpriv",
                                  "--reuid=65534 --regid=65534 --clear-groups timeout 300 " + nodetools::Quote(program) +
                                      " " + arguments,
                                  f.root.Path(), "bounded.log");
        };
        run = bounded(QUILLOMAT_PATH, FolderArguments(in, out, f.pulse));
        EXPECT_EQ(run.exitCode, 3) << run.output;
        for (const char* name : {"scan.raw", "Scan.raw"}) {
            const std::string line = (in / name).string() + ": " + damaged;
            EXPECT_NE(run.output.find(line), std::string::npos) << run.output;
        }
        EXPECT_NE(run.output.find("remove it, or mend it, and run again; no outputs written"), std::string::npos)
            << run.output;
        EXPECT_EQ(run.output.find("Processing File"), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("which made them"), std::string::npos) << "a maker taken from the damaged record\n"
                                                                         << run.output;

        run = bounded(cli.string(), CliArguments(out, in / "Scan.raw", f.pulse));
        EXPECT_EQ(run.exitCode, 3) << run.output;
        EXPECT_NE(run.output.find((in / "Scan.raw").string() + ": " + damaged), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find(" Processing Complete!"), std::string::npos) << run.output;
        EXPECT_EQ(FolderBytes(out), before) << "a file beside the damaged record was written";
        fs::permissions(record, fs::perms::owner_all);
    }
}

namespace {

// Output lines that say a recording was processed: the controller's "Processing File <path>".
int Processings(const std::string& output, const fs::path& recording)
{
    const std::string line = "Processing File " + recording.string() + " ";
    int n = 0;
    for (std::size_t at = output.find(line); at != std::string::npos; at = output.find(line, at + 1))
        ++n;
    return n;
}

std::vector<fs::path> PartFiles(const fs::path& folder)
{
    std::vector<fs::path> parts;
    std::error_code ec;
    for (fs::directory_iterator d(folder, ec), end; !ec && d != end; d.increment(ec))
        if (d->path().filename().string().ends_with(".part"))
            parts.push_back(d->path());
    return parts;
}

// A folder of stand-in commands put first on a program's PATH.
std::string WithCommand(const fs::path& bin, const std::string& name, const std::string& body)
{
    fs::create_directories(bin);
    std::ofstream(bin / name) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(bin / name, fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    return bin.string() + ":" + (path ? path : "");
}

}  // namespace

// Two folder passes on one target at once: each recording is processed by one of them only; the
// pass that waited for the other's lock finds the outputs made and takes them as done already.
TEST(FolderRun, TwoPassesOnOneTargetProcessEachRecordingOnce)
{
    Folder f;
    constexpr int kRecordings = 7;
    std::vector<fs::path> recordings;
    for (int i = 0; i < kRecordings; ++i) {
        recordings.push_back(f.in / ("0315_12" + std::to_string(10 + i) + ".raw"));
        ASSERT_TRUE(WriteTankRecording(recordings.back(), static_cast<uint64_t>(i + 1)));
    }
    bool waited = false;
    for (int trial = 0; trial < 3; ++trial) {
        SCOPED_TRACE(trial);
        const fs::path target = f.root.Path() / ("both" + std::to_string(trial));
        fs::create_directories(target);
        ChildProcess a(QUILLOMAT_PATH), b(QUILLOMAT_PATH);
        for (ChildProcess* p : {&a, &b}) {
            p->SetEnvironment("KVD_ROOT", f.root.Path().string());
            p->SetArguments({"--folder", f.in.string(), "--target", target.string(), "--pulse", f.pulse.string(),
                             "--engines", "2"});
        }
        ASSERT_TRUE(a.Start());
        ASSERT_TRUE(b.Start());
        const std::optional<int> endA = a.WaitForExit(std::chrono::minutes(5));
        const std::optional<int> endB = b.WaitForExit(std::chrono::minutes(5));
        EXPECT_EQ(endA, 0) << a.Output();
        EXPECT_EQ(endB, 0) << b.Output();
        const std::string both = a.Output() + b.Output();
        for (const fs::path& recording : recordings) {
            EXPECT_EQ(Processings(both, recording), 1) << recording << " processed by both runs:\n" << both;
            for (const ChildProcess* p : {&a, &b})
                EXPECT_NE(p->Output().find(recording.string() + ": outputs complete"), std::string::npos) << p->Output();
        }
        waited = waited || both.find("is being processed by process ") != std::string::npos;
        EXPECT_TRUE(PartFiles(target).empty());
    }
    EXPECT_TRUE(waited) << "the two runs never met on a recording";
}

// A task killed while it writes a recording's outputs leaves its lock and its part files; the next
// job on that recording takes the lock over, saying so, removes the parts and makes the outputs.
TEST(FolderRun, AKilledTasksLockIsTakenOverAndItsPartsRemoved)
{
    Folder f;
    const fs::path recording = f.in / "scan.raw";
    ASSERT_TRUE(WriteTankRecording(recording, 1));
    const fs::path cli = fs::path(QUILLOMAT_PATH).parent_path() / "quillomat_cli";
    fs::path target;
    pid_t killed = -1;
    // Killed as soon as a part file is made (the kernel tells, no clock); a job fast enough to
    // rename it first is tried again with a target of its own.
    for (int attempt = 0; attempt < 10 && killed < 0; ++attempt) {
        target = f.root.Path() / ("out" + std::to_string(attempt));
        fs::create_directories(target);
        const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        ASSERT_GE(watch, 0);
        ASSERT_GE(::inotify_add_watch(watch, target.c_str(), IN_CREATE), 0);
        ChildProcess job(cli);
        job.SetArguments({"-q", "-j", "2", "--min-range", "0.5", "--max-range", "15", "--pulse", f.pulse.string(),
                          "-t", target.string(), recording.string()});
        ASSERT_TRUE(job.Start());
        bool part = false;
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (!part && std::chrono::steady_clock::now() < until) {
            pollfd p{watch, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) {
                if (job.WaitForExit(std::chrono::milliseconds(0)))
                    break;  // done before a part was seen
                continue;
            }
            alignas(inotify_event) char events[4096];
            const ssize_t n = ::read(watch, events, sizeof events);
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(events + at);
                part = part || (e->len > 0 && std::string(e->name).ends_with(".part"));
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
        if (part)
            job.Signal(SIGKILL);
        job.WaitForExit(std::chrono::minutes(2));
        ::close(watch);
        if (part && !PartFiles(target).empty())
            killed = job.Pid();
    }
    ASSERT_GT(killed, 0) << "no job was killed while a part file of it was there";
    const fs::path lock = target / ".scan.quillomat.lock";
    ASSERT_TRUE(fs::exists(lock)) << "the killed job's lock is left";
    const std::vector<fs::path> left = PartFiles(target);

    const ProgramRun run = RunBounded(f.root.Path(), QUILLOMAT_PATH, FolderArguments(f.in, target, f.pulse));
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("took over the lock " + lock.string() + " of process " + std::to_string(killed) +
                              " on host " + LockHostName() + ", which is gone (that process ended)"),
              std::string::npos)
        << run.output;
    for (const fs::path& part : left)
        EXPECT_NE(run.output.find(part.filename().string()), std::string::npos) << "not said removed: " << part << "\n"
                                                                                 << run.output;
    EXPECT_NE(run.output.find(recording.string() + ": outputs complete"), std::string::npos) << run.output;
    EXPECT_EQ(PartFiles(target), std::vector<fs::path>{}) << "parts of the killed job are left for good";
    EXPECT_FALSE(fs::exists(lock));
    EXPECT_TRUE(HasAllOutputs(target, "scan"));
}

// A lock left by a task on a host that is gone: taken over, saying so, once Slurm says its job
// ended; while that cannot be told, the job waits and says which file to remove, and goes on
// once it is removed. Both programs alike.
TEST(FolderRun, ALockOfAHostThatIsGoneIsTakenOverOrNamedWithItsFile)
{
    Folder f;
    const fs::path recording = f.in / "scan.raw";
    ASSERT_TRUE(WriteTankRecording(recording, 1));
    const fs::path cli = fs::path(QUILLOMAT_PATH).parent_path() / "quillomat_cli";
    struct Case {
        const char* what;
        bool folderPass;
        const char* squeue;  // what the cluster's squeue says of the job
        bool takenOver;
    } cases[] = {
        {"the folder pass, the job ended", true, "echo NODE_FAIL", true},
        {"quillomat_cli, the job ended", false, "echo 'slurm_load_jobs error: Invalid job id specified' >&2; exit 1",
         true},
        {"the folder pass, Slurm cannot tell", true, "echo 'Unable to contact slurm controller' >&2; exit 1", false},
        {"quillomat_cli, the job still runs", false, "echo RUNNING", false},
    };
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path target = f.root.Path() / ("out" + std::to_string(row));
        fs::create_directories(target);
        const fs::path lock = target / ".scan.quillomat.lock";
        const std::string job = "77100" + std::to_string(row++);
        const std::string holder = "process 4242 on host survey-node-7 (Slurm job " + job + ", task 3)";
        std::ofstream(lock) << "process 4242 on host survey-node-7\nboot 0b9e5a7c\nslurm job " << job << " task 3\n";
        ChildProcess p(c.folderPass ? fs::path(QUILLOMAT_PATH) : cli);
        p.SetEnvironment("KVD_ROOT", f.root.Path().string());
        p.SetEnvironment("PATH", WithCommand(f.root.Path() / "bin", "squeue", c.squeue));
        if (c.folderPass)
            p.SetArguments({"--folder", f.in.string(), "--target", target.string(), "--pulse", f.pulse.string(),
                            "--engines", "2"});
        else
            p.SetArguments({"-q", "-j", "2", "--min-range", "0.5", "--max-range", "15", "--pulse", f.pulse.string(),
                            "-t", target.string(), recording.string()});
        ASSERT_TRUE(p.Start());
        // Taken over, or waited for: whichever it says first decides.
        const std::string tookOver = "took over the lock " + lock.string() + " of " + holder +
                                     ", which is gone (Slurm job " + job + " has ended)";
        const std::string waits = recording.string() + " is being processed by ";
        ASSERT_TRUE(WaitUntil(
            [&] {
                const std::string out = p.Output();
                return out.find(tookOver) != std::string::npos || out.find(waits) != std::string::npos;
            },
            std::chrono::minutes(2)))
            << p.Output();
        if (c.takenOver) {
            if (p.Output().find(tookOver) == std::string::npos) {
                ADD_FAILURE() << "the lock of the ended job is waited for:\n" << p.Output();
                continue;  // the child is ended as it goes
            }
            EXPECT_EQ(p.WaitForExit(std::chrono::minutes(5)), 0) << p.Output();
        } else {
            const std::string said = recording.string() + " is being processed by " + holder +
                                     "; waiting until it ends (its lock is " + lock.string() +
                                     ": should that job be gone without letting go, remove that file by hand)";
            ASSERT_TRUE(p.WaitForOutput(said, std::chrono::seconds(10))) << p.Output();
            EXPECT_FALSE(p.WaitForExit(std::chrono::milliseconds(0))) << "it went on: " << p.Output();
            fs::remove(lock);  // as it says
            EXPECT_EQ(p.WaitForExit(std::chrono::minutes(5)), 0) << p.Output();
        }
        EXPECT_TRUE(HasAllOutputs(target, "scan")) << p.Output();
        EXPECT_FALSE(fs::exists(lock));
    }
}

// A recording of the same size as the one that made the outputs, 60,000 bytes changed in its
// middle (where no sample of a sampled identity looks): never credited with those outputs, by
// either program. Elsewhere it is refused and the outputs stay as made; put in the maker's place
// (the maker rewritten in place) it makes them again.
TEST(FolderRun, ARecordingOfTheSameSizeWithOtherBytesIsNeverCredited)
{
    Folder f;
    const fs::path recording = f.in / "scan.raw";
    // Large enough (2.4 MB) that a sampled identity's blocks lie more than 60,000 bytes apart.
    {
        devices::SimWorld world;
        world.LoadTestTank();
        devices::SyntheticRecordingOptions options;
        options.receiverGain = 2.0;
        options.fullScaleVolts = 2.0;
        ASSERT_TRUE(devices::SyntheticRecording(world, options).Write(recording));
    }
    const fs::path cli = fs::path(QUILLOMAT_PATH).parent_path() / "quillomat_cli";
    ProgramRun run = RunBounded(f.root.Path(), QUILLOMAT_PATH, FolderArguments(f.in, f.out, f.pulse));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const std::map<std::string, std::string> made = FolderBytes(f.out);

    std::string bytes;
    {
        std::ifstream in(recording, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ASSERT_GT(bytes.size(), 2000000u);
    std::string changed = bytes;
    const std::size_t from = bytes.size() / 2 + 5000;
    for (std::size_t i = from; i < from + 60000; ++i)
        changed[i] = static_cast<char>(changed[i] ^ 0x01);
    const fs::path other = f.root.Path() / "other";
    fs::create_directories(other);
    std::ofstream(other / "scan.raw", std::ios::binary) << changed;
    ASSERT_EQ(SampledIdentity(other / "scan.raw"), SampledIdentity(recording)) << "no sample sees the change";

    // Another recording, of the same size, elsewhere: never credited, never written over.
    const fs::path copy = other / "scan.raw";
    const std::string why = "its outputs would overwrite those of " + recording.string() + ", which made them";
    run = RunBounded(f.root.Path(), QUILLOMAT_PATH, FolderArguments(other, f.out, f.pulse));
    EXPECT_EQ(run.exitCode, 3) << run.output;
    EXPECT_EQ(run.output.find(copy.string() + ": outputs complete"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(copy.string() + ": refused: " + why), std::string::npos) << run.output;
    run = RunBounded(f.root.Path(), cli.string(), CliArguments(f.out, copy, f.pulse));
    EXPECT_EQ(run.exitCode, 3) << run.output;
    EXPECT_NE(run.output.find(copy.string() + ": refused: " + why), std::string::npos) << run.output;
    EXPECT_EQ(FolderBytes(f.out), made) << "the maker's outputs were written over or credited";

    // The maker itself rewritten in place, by each program in turn: processed again, its outputs
    // made from what it is now, said in one line. Written again with the same bytes, it is done.
    const std::string changedLine = ChangedSinceText(recording) + "\n";
    struct Turn {
        const char* program;
        const std::string* bytes;
        bool changes;
    } turns[] = {{"folder pass", &changed, true}, {"quillomat_cli", &bytes, true}, {"folder pass", &bytes, false}};
    for (const Turn& t : turns) {
        SCOPED_TRACE(t.program + std::string(t.changes ? ", changed" : ", the same bytes"));
        std::ofstream(recording, std::ios::binary | std::ios::trunc) << *t.bytes;
        const bool folder = std::string(t.program) == "folder pass";
        run = folder ? RunBounded(f.root.Path(), QUILLOMAT_PATH, FolderArguments(f.in, f.out, f.pulse))
                     : RunBounded(f.root.Path(), cli.string(), CliArguments(f.out, recording, f.pulse));
        EXPECT_EQ(run.exitCode, 0) << run.output;
        EXPECT_EQ(run.output.find(changedLine) != std::string::npos, t.changes) << run.output;
        EXPECT_EQ(run.output.find("refused"), std::string::npos) << run.output;
        if (folder) {
            EXPECT_EQ(Processings(run.output, recording), t.changes ? 1 : 0) << run.output;
        }
        OutputMakers makers;
        const std::optional<OutputMaker> maker = makers.Maker(f.out / "scan.e57");
        ASSERT_TRUE(maker);
        EXPECT_TRUE(OutputMakers::Made(recording, *maker)) << "the outputs are credited to what it is now";
        std::map<std::string, std::string> now = FolderBytes(f.out), before = made;
        now.erase(kOutputMakersFileName);
        before.erase(kOutputMakersFileName);
        if (t.bytes == &changed) {
            EXPECT_NE(now, before) << "its outputs were not made again";
        }
    }
}

// The record's lock made a pipe or a folder: no job could ever record a maker there, so both
// programs refuse the recordings whose outputs would lie beside it, write nothing and end 3.
TEST(FolderRun, ARecordLockThatIsNoFileRefusesAndNothingIsWritten)
{
    Folder f;
    ASSERT_TRUE(WriteTankRecording(f.in / "scan.raw", 1));
    const fs::path cli = fs::path(QUILLOMAT_PATH).parent_path() / "quillomat_cli";
    for (const char* kind : {"pipe", "folder"}) {
        SCOPED_TRACE(kind);
        const fs::path out = f.root.Path() / ("out-" + std::string(kind));
        fs::create_directories(out);
        const fs::path lock = out / kOutputMakersLockName;
        if (std::string(kind) == "pipe")
            ASSERT_EQ(::mkfifo(lock.c_str(), 0644), 0);
        else
            fs::create_directories(lock);
        const std::string refusal = (f.in / "scan.raw").string() + ": refused: the record " +
                                    (out / kOutputMakersFileName).string() + " cannot be written: lock " +
                                    lock.string() + " is a " + kind + ", not a file";
        ProgramRun run = RunBounded(f.root.Path(), QUILLOMAT_PATH, FolderArguments(f.in, out, f.pulse));
        EXPECT_EQ(run.exitCode, 3) << run.output;
        EXPECT_NE(run.output.find(refusal), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("Processing File"), std::string::npos) << run.output;
        run = RunBounded(f.root.Path(), cli.string(), CliArguments(out, f.in / "scan.raw", f.pulse));
        EXPECT_EQ(run.exitCode, 3) << run.output;
        EXPECT_NE(run.output.find(refusal), std::string::npos) << run.output;
        EXPECT_EQ(FolderBytes(out), (std::map<std::string, std::string>{})) << "outputs written beside it";
    }
}

namespace {

// Watches a folder for reads of its listing (inotify's IN_ACCESS on the folder itself, which the
// kernel reports for each getdents; a file of the folder read or looked up by name is no such
// event).
class ListingWatch {
public:
    explicit ListingWatch(const fs::path& folder)
        : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK))
    {
        ok_ = fd_ >= 0 && ::inotify_add_watch(fd_, folder.c_str(), IN_ACCESS | IN_ONLYDIR) >= 0;
    }
    ~ListingWatch()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool Ok() const { return ok_; }
    // The listings read since the last call; -1 when events were lost (the queue overflowed).
    int Listings()
    {
        int listings = 0;
        alignas(inotify_event) char events[16384];
        for (ssize_t n; (n = ::read(fd_, events, sizeof events)) > 0;)
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(events + at);
                if (e->mask & IN_Q_OVERFLOW)
                    return -1;
                if ((e->mask & IN_ACCESS) && e->len == 0)
                    ++listings;
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        return listings;
    }

private:
    int fd_ = -1;
    bool ok_ = false;
};

}  // namespace

// A recording's turn costs the same however many outputs its target holds: neither program reads
// the target's listing for it (its outputs, the parts a killed job left, the outputs' makers are
// each looked up by name), whether it makes the outputs or finds them done already.
TEST(FolderRun, ARecordingsTurnReadsNoListingOfItsTarget)
{
    Folder f;
    const fs::path cli = fs::path(QUILLOMAT_PATH).parent_path() / "quillomat_cli";
    // The target holds another recording's outputs and their record before.
    ASSERT_TRUE(WriteTankRecording(f.in / "first.raw", 1));
    ProgramRun run = RunBounded(f.root.Path(), QUILLOMAT_PATH, FolderArguments(f.in, f.out, f.pulse));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    ASSERT_TRUE(HasAllOutputs(f.out, "first"));
    struct Case {
        const char* what;
        const char* recording;  // written before the run; none: the run finds every recording done
        bool folderPass;
    } cases[] = {
        {"the folder pass, one recording to make", "second", true},
        {"the folder pass, every recording done already", nullptr, true},
        {"quillomat_cli, one recording to make", "third", false},
        {"quillomat_cli, the recording done already", "third", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path recording = f.in / (std::string(c.recording ? c.recording : "second") + ".raw");
        if (c.recording && !fs::exists(recording)) {
            ASSERT_TRUE(WriteTankRecording(recording, 3));
        }
        ListingWatch watch(f.out);
        ASSERT_TRUE(watch.Ok());
        run = c.folderPass ? RunBounded(f.root.Path(), QUILLOMAT_PATH, FolderArguments(f.in, f.out, f.pulse))
                           : RunBounded(f.root.Path(), cli.string(),
                                        "--folder-pass " + CliArguments(f.out, recording, f.pulse));
        EXPECT_EQ(run.exitCode, 0) << run.output;
        EXPECT_EQ(watch.Listings(), 0) << run.output;
        EXPECT_TRUE(HasAllOutputs(f.out, recording.stem().string())) << run.output;
    }
}

// Outputs are found whatever their letter case without a listing of their folder: under the usual
// spellings by name, any other through the record of their makers (the folder then listed once).
TEST(RecordingFiles, OutputsOfAnySpellingAreFoundByNameOrThroughTheirRecord)
{
    TempDir dir;
    const fs::path out = dir.Path() / "out";
    fs::create_directories(out);
    for (const char* name : {"a_u.las", "A_S.LAS", "b_u.KLR", "MiXed_u.las"})
        WriteWholeOutput(out / name);
    ListingWatch watch(out);
    ASSERT_TRUE(watch.Ok());
    const struct {
        const char* asked;
        const char* found;  // null: none
    } byName[] = {{"a_u.las", "a_u.las"}, {"a_s.las", "A_S.LAS"}, {"b_u.klr", "b_u.KLR"}, {"c_u.las", nullptr}};
    CaseFreeFiles files;
    for (const auto& c : byName) {
        SCOPED_TRACE(c.asked);
        const std::optional<fs::path> found = files.Find(out / c.asked);
        EXPECT_EQ(found, c.found ? std::optional<fs::path>(out / c.found) : std::nullopt);
    }
    EXPECT_FALSE(files.Find(out / "mixed_u.las")) << "a mixed spelling no record names";
    EXPECT_EQ(watch.Listings(), 0);

    const fs::path recording = dir.Path() / "in" / "MiXed.raw";
    fs::create_directories(recording.parent_path());
    std::ofstream(recording, std::ios::binary) << std::string(512, 'r');
    ASSERT_EQ(RecordOutputsMade(recording, {out / "MiXed_u.las"}, "0123456789abcdef0123456789abcdef"), "");
    watch.Listings();
    CaseFreeFiles later;
    EXPECT_EQ(later.Find(out / "mixed_u.las"), std::optional<fs::path>(out / "MiXed_u.las"));
    EXPECT_EQ(later.Find(out / "MIXED_U.las"), std::optional<fs::path>(out / "MiXed_u.las"));
    EXPECT_EQ(watch.Listings(), 1) << "listed once for the object";
}

// A pass over several recordings checks and records one recording's outputs while the engines
// process the next: every output is byte for byte what a pass over that recording alone writes.
TEST(FolderRun, APassOverSeveralRecordingsWritesWhatEachAloneWrites)
{
    Folder f;
    const char* const names[] = {"0315_1200", "0315_1300", "0315_1400"};
    for (std::size_t i = 0; i < std::size(names); ++i)
        ASSERT_TRUE(WriteTankRecording(f.in / (std::string(names[i]) + ".raw"), i + 1, 1.5 + 0.25 * i));
    const auto outputs = [](const fs::path& folder) {
        std::map<std::string, std::string> files = FolderBytes(folder);
        std::erase_if(files, [](const auto& file) { return file.first.starts_with("."); });
        return files;
    };
    std::map<std::string, std::string> alone;
    for (const char* name : names) {
        const fs::path in = f.root.Path() / ("alone-" + std::string(name)), out = in / "out";
        fs::create_directories(in);
        fs::copy_file(f.in / (std::string(name) + ".raw"), in / (std::string(name) + ".raw"));
        const ProgramRun run = RunBounded(f.root.Path(), QUILLOMAT_PATH, FolderArguments(in, out, f.pulse));
        ASSERT_EQ(run.exitCode, 0) << run.output;
        alone.merge(outputs(out));
    }
    ASSERT_EQ(alone.size(), 5 * std::size(names));
    const ProgramRun run = RunBounded(f.root.Path(), QUILLOMAT_PATH, FolderArguments(f.in, f.out, f.pulse));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const std::map<std::string, std::string> together = outputs(f.out);
    ASSERT_EQ(together.size(), alone.size()) << run.output;
    for (const auto& [name, bytes] : alone) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(together.contains(name));
        EXPECT_TRUE(together.at(name) == bytes);
    }
    OutputMakers makers;
    for (const char* name : names) {
        const std::optional<OutputMaker> maker = makers.Maker(f.out / (std::string(name) + ".e57"));
        ASSERT_TRUE(maker) << name;
        EXPECT_EQ(maker->recording, f.in / (std::string(name) + ".raw"));
    }
}

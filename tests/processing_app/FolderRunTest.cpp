// The processing program without its window: one pass of a folder job on the real controller,
// as the main job runs it on the archive of the topside GUI.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "processing_app/FolderRun.h"
#include "processing_app/QuillomatSettings.h"
#include "processing_app/RecordingFiles.h"
#include "tests/processing_app/JobTestSupport.h"
#include "tests/support/NodeTools.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;
using namespace jobtest;

namespace {

std::string ReadAll(std::FILE* f)
{
    std::string text;
    std::rewind(f);
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
        text.append(buffer, n);
    return text;
}

bool AllOutputs(const fs::path& out, const std::string& name)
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
    EXPECT_TRUE(AllOutputs(f.out, "0315_1200"));
    EXPECT_TRUE(AllOutputs(f.out, "0315_1300"));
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
    EXPECT_NE(log.find("No files found for processing."), std::string::npos) << log;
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

#ifdef QUILLOMAT_PATH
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
        {"--bogus", 2, "--folder is required"},  // any argument is the run without a window: refused, no window
        {"--folder " + nodetools::Quote(f.in.string()) + " --bogus", 2, "--bogus"},
        {"--help", 0, "Without options Quillomat opens its window"},
        {"--folder " + nodetools::Quote(f.in.string()) + " --target " + nodetools::Quote(f.out.string()) +
             " --pulse " + nodetools::Quote(f.pulse.string()) + " --engines 2",
         0, "0315_1200.raw: outputs complete"},
        // Nothing left to do the second time.
        {"--folder " + nodetools::Quote(f.in.string()) + " --target " + nodetools::Quote(f.out.string()) +
             " --pulse " + nodetools::Quote(f.pulse.string()) + " --engines 2",
         0, "No files found for processing."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        const ProgramRun run = RunWithKvdRoot(QUILLOMAT_PATH, c.arguments, f.root.Path(), "quillomat.log");
        EXPECT_NE(run.output.find(c.expected), std::string::npos) << run.output;
        EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
    }
    EXPECT_TRUE(AllOutputs(f.out, "0315_1200"));
}
#endif

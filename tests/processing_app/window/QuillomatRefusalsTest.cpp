// The window's folder job on the real controller when a recording or the target cannot be
// processed: each reason is said once, where it can change nothing it is not tried again, and
// the message window and boxes are counted. A target that cannot take files is refused at Start
// (as root, whom permissions do not stop, such a target is a path below a file, or a file); a
// full disk is a small tmpfs in a private mount namespace of a second run of this test program.
#include <gtest/gtest.h>

#include <unistd.h>

#include <QScrollBar>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>

#include "devices/SimWorld.h"
#include "devices/SyntheticRecording.h"
#include "e57export/E57FileManager.h"
#include "guikit/CColorListBox.h"
#include "processing_app/McoreJobController.h"
#include "processing_app/QuillomatSettings.h"
#include "processing_app/window/CQuillomatDlg.h"
#include "processing_app/window/CScriptToolDlg.h"
#include "processing_app/window/StatusThreadPump.h"
#include "tests/guikit/GuiTestSupport.h"
#include "tests/processing_app/JobTestSupport.h"
#include "tests/support/NodeTools.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kSmallDiskVariable = "QUILLOMAT_TEST_SMALL_DISK";
constexpr const char* kMountedTargetVariable = "QUILLOMAT_TEST_MOUNTED_TARGET";

struct WindowRig {
    explicit WindowRig(uint32_t settleMs = 60000, fs::path target = {}, uint32_t maxWaveforms = 32)
    {
        fs::create_directories(in);
        // The settings' folder, as an installed program has it: the boxes counted here are the
        // refusals', not a settings file that could not be saved (a box of its own).
        fs::create_directories(QuillomiCfgPath().parent_path());
        if (!target.empty())
            out = target;
        EXPECT_TRUE(jobtest::WritePulse(pulse));
        JobThreadTiming timing{50, 10, 10, settleMs};
        dialog = std::make_unique<CQuillomatDlg>(
            [this, maxWaveforms](StatusThread& log, E57FileManager& manager) {
                McoreOptions options;
                options.mainPoints = 200000;
                options.engines = 2;
                options.maxLines = 16;
                options.maxWaveforms = maxWaveforms;
                options.pulseFile = pulse;
                return MakeMcoreJobController(log, manager, options);
            },
            timing);
        dialog->messageBox = [this](const QString& text) { boxes << text; };
        dialog->show();
    }

    void Start()
    {
        SettingsControls controls = DefaultControls();
        controls.sourceFolder = in.string();
        controls.targetFolder = out.string();
        controls.las = controls.klr = controls.e57 = true;
        controls.minRange = 0.5;
        controls.maxRange = 15.0;
        dialog->SetControls(controls);
        dialog->OnStartProcessing();
    }

    // Every line the window shows once the logger's waiting messages are in.
    QStringList Lines()
    {
        dialog->Pump()->PumpNow();
        QStringList lines;
        for (int i = 0; i < dialog->MessageWindow()->GetCount(); ++i)
            lines << dialog->MessageWindow()->GetText(i);
        return lines;
    }
    int Count(const QString& text) { return static_cast<int>(Lines().filter(text).size()); }
    // Waits until the job has looked at its folder `n` more times and found nothing to do.
    bool IdleLooks(uint64_t n)
    {
        ProcessingMainThread* job = dialog->JobThread();
        if (!job)
            return false;
        const uint64_t target = job->IdleLooks() + n;
        return guitest::WaitUntil([&] { return job->IdleLooks() >= target; }, 60000);
    }
    // The window's lines, for a failure message.
    std::string Shown() { return Lines().join("\n").toStdString(); }

    ScopedKvdRoot root;
    fs::path in = root.Path() / "Bjørnøya 2";  // a source folder of any letters
    fs::path out = root.Path() / "out";
    fs::path pulse = root.Path() / "mf_pulse.bin";
    QStringList boxes;
    std::unique_ptr<CQuillomatDlg> dialog;
};

// A recording of `lines` lines of `points` waveforms of `samples` samples.
bool WriteLargeRecording(const fs::path& path, uint16_t lines, uint16_t points, uint16_t samples)
{
    devices::SimWorld world;
    world.LoadTestTank();
    devices::SyntheticRecordingOptions large;
    large.lines = lines;
    large.points = points;
    large.samples = samples;
    return devices::SyntheticRecording(world, large).Write(path);
}

// Lines of the window that a message holds more than once (same text); each try of a recording
// has its own "Processing File" line.
std::string Repeated(const QStringList& lines)
{
    std::string repeated;
    for (int i = 0; i < lines.size(); ++i)
        if (!lines[i].isEmpty() && lines.indexOf(lines[i]) != i && !lines[i].startsWith("Building File List") &&
            !lines[i].startsWith("Processing File "))
            repeated += lines[i].toStdString() + "\n";
    return repeated;
}

}  // namespace

// A target that cannot take files is said once, in a box at Start; no job starts.
TEST(QuillomatRefusals, ATargetThatCannotTakeFilesIsRefusedAtStart)
{
    struct Case {
        const char* name;
        const char* reason;
    } cases[] = {
        {"a path below a file", "it cannot be created (Not a directory)"},
        {"a file", "it is a file, not a folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WindowRig rig;
        ASSERT_TRUE(jobtest::WriteTankRecording(rig.in / "scan.raw", 1));
        const fs::path file = rig.root.Path() / "a-file";
        std::ofstream(file) << "x";
        rig.out = std::string(c.name) == "a file" ? file : file / "out";
        rig.Start();
        guitest::SpinFor(300);
        ASSERT_EQ(rig.boxes.size(), 1) << rig.boxes.join("\n").toStdString();
        EXPECT_EQ(rig.boxes[0].toStdString(), "Cannot use the target folder " + rig.out.string() + ": " + c.reason);
        EXPECT_TRUE(rig.dialog->JobThread() == nullptr || !rig.dialog->JobThread()->IsJobRunning());
        EXPECT_EQ(rig.Count("ERROR"), 0) << rig.Shown();
        EXPECT_EQ(rig.Count("Processing File"), 0) << rig.Shown();
        std::printf("[ figures  ] target %s: %d box, %d window lines about it\n", c.name,
                    static_cast<int>(rig.boxes.size()), rig.Count("ERROR") + rig.Count("Warning"));
    }
}

// A recording the controller or its engines cannot take is refused once with its reason, and
// not tried again while the job runs; the engines' own message is said once, not by each.
TEST(QuillomatRefusals, ARecordingTheEnginesRefuseIsSaidOnceAndNotTriedAgain)
{
    struct Case {
        const char* name;
        uint16_t points, samples;
        const char* reason;  // in the window's lines
        int processingLines;  // "Processing File" lines: the engines started on it
    } cases[] = {
        {"lines wider than the engines' arrays", 2000, 1500, "do not fit the engines' arrays", 0},
        {"more samples in a line than the engines take", 48, 60000, "Max samples too large for Processing!", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WindowRig rig(60000, {}, 64);
        ASSERT_TRUE(WriteLargeRecording(rig.in / "large.raw", 2, c.points, c.samples));
        rig.Start();
        ASSERT_TRUE(guitest::WaitUntil([&] { return rig.Count("is not tried again") == 1; }, 60000)) << rig.Shown();
        ASSERT_TRUE(rig.IdleLooks(3));
        const QStringList lines = rig.Lines();
        EXPECT_EQ(lines.filter("is not tried again").size(), 1) << rig.Shown();
        EXPECT_GE(lines.filter(c.reason).size(), 1) << rig.Shown();
        EXPECT_LE(lines.filter(c.reason).size(), 3) << "the engines' line, the controller's and the job's" << rig.Shown();
        int enginesLines = 0;  // each engine says it, and was heard each time
        for (const QString& line : lines)
            enginesLines += line.startsWith("ERROR: Max samples too large for Processing!");
        EXPECT_EQ(enginesLines, c.processingLines) << rig.Shown();
        EXPECT_EQ(lines.filter("Processing File").size(), c.processingLines) << rig.Shown();
        EXPECT_EQ(Repeated(lines), "");
        EXPECT_EQ(rig.dialog->JobThread()->Summary().failures, 1);
        EXPECT_TRUE(rig.boxes.isEmpty()) << rig.boxes.join("\n").toStdString();
        EXPECT_TRUE(lines.filter(QString::fromUtf8("Bjørnøya 2/large.raw")).size() >= 1) << "the path as it is written";
        guitest::SpinFor(200);
        EXPECT_TRUE(rig.dialog->grab().save(guitest::ScreenshotPath(
            c.processingLines ? "quillomat_refused_by_engines.png" : "quillomat_refused_recording.png")));
        std::printf("[ figures  ] refused recording (%s): %d window lines in all, %d about it, %d tries\n", c.name,
                    static_cast<int>(lines.size()),
                    static_cast<int>(lines.filter("large.raw").size() + lines.filter("Max samples").size()),
                    static_cast<int>(lines.filter("Processing File").size()));
    }
}

// A recording without its trailer that no longer changes is refused with its reason, once.
TEST(QuillomatRefusals, ACutRecordingThatNoLongerChangesIsRefusedOnce)
{
    WindowRig rig(300);
    const fs::path cut = rig.in / "cut.raw";
    ASSERT_TRUE(jobtest::WriteTankRecording(cut, 1));
    fs::resize_file(cut, fs::file_size(cut) - 100);  // no trailer
    rig.Start();
    ASSERT_TRUE(guitest::WaitUntil([&] { return rig.Count("cut short") >= 1; }, 60000)) << rig.Shown();
    ASSERT_TRUE(rig.IdleLooks(5));
    const QStringList lines = rig.Lines();
    EXPECT_EQ(lines.filter("Warning: " + QString::fromStdString(cut.string()) + " is not processed: it has no trailer")
                  .size(),
              1)
        << rig.Shown();
    EXPECT_EQ(lines.filter("Processing File").size(), 0) << rig.Shown();
    EXPECT_EQ(Repeated(lines), "");
    EXPECT_TRUE(rig.dialog->grab().save(guitest::ScreenshotPath("quillomat_cut_recording.png")));
    std::printf("[ figures  ] cut recording: %d window lines about it\n",
                static_cast<int>(lines.filter("cut.raw").size()));
}

// A folder an output needs that cannot be created is a message box "Error Creating Folder: ...",
// once for the recording, not a line at every try.
TEST(QuillomatRefusals, AFolderThatCannotBeCreatedIsAMessageBoxOncePerRecording)
{
    WindowRig rig;
    rig.Start();
    ASSERT_TRUE(rig.IdleLooks(1));
    // Once the job runs, the target goes and a file takes its name.
    fs::remove_all(rig.out);
    std::ofstream(rig.out) << "x";
    ASSERT_TRUE(jobtest::WriteTankRecording(rig.in / "scan.raw", 1));
    ASSERT_TRUE(guitest::WaitUntil([&] { return rig.dialog->JobThread()->Summary().failures == 1; }, 60000))
        << rig.Shown();
    ASSERT_TRUE(rig.IdleLooks(2));
    guitest::SpinFor(200);
    ASSERT_EQ(rig.boxes.size(), 1) << rig.boxes.join("\n").toStdString();
    EXPECT_EQ(rig.boxes[0].toStdString(), "Error Creating Folder: " + (rig.out / "").string());
    const QStringList lines = rig.Lines();
    EXPECT_EQ(lines.filter("Error Creating Folder").size(), 0) << rig.Shown();
    EXPECT_EQ(lines.filter("Processing File").size(), 3) << "three tries: a folder may come" << rig.Shown();
    EXPECT_EQ(Repeated(lines), "");
    EXPECT_TRUE(rig.dialog->grab().save(guitest::ScreenshotPath("quillomat_folder_not_created.png")));
    std::printf("[ figures  ] folder not created: %d box, %d window lines in all\n", static_cast<int>(rig.boxes.size()),
                static_cast<int>(lines.size()));
}

// Run inside the small disk by the test below (skipped otherwise): the target is a tmpfs of
// 64 KiB, too small for one recording's outputs.
TEST(QuillomatRefusalsInASmallDisk, AFullDiskIsSaidOncePerRecording)
{
    const char* disk = std::getenv(kSmallDiskVariable);
    if (!disk)
        GTEST_SKIP() << "run by QuillomatRefusals.AFullDiskIsSaidOncePerRecording inside a small tmpfs";
    WindowRig rig(60000, fs::path(disk) / "out");
    ASSERT_TRUE(jobtest::WriteTankRecording(rig.in / "scan.raw", 1));
    // The disk filled by another file: nothing more fits (an empty file still does).
    {
        std::FILE* filler = std::fopen((fs::path(disk) / "filler").c_str(), "wb");
        ASSERT_NE(filler, nullptr);
        const std::string block(4096, 'f');
        std::size_t written = 0;
        while (written < (1u << 24) && std::fwrite(block.data(), 1, block.size(), filler) == block.size() &&
               std::fflush(filler) == 0)
            written += block.size();
        std::fclose(filler);
        ASSERT_LT(written, 1u << 24) << "the disk is not small";
    }
    rig.Start();
    ASSERT_TRUE(rig.boxes.isEmpty()) << rig.boxes.join("\n").toStdString();
    ASSERT_TRUE(guitest::WaitUntil([&] { return rig.dialog->JobThread()->Summary().failures == 1; }, 60000))
        << rig.Shown();
    ASSERT_TRUE(rig.IdleLooks(2));
    const QStringList lines = rig.Lines();
    EXPECT_EQ(Repeated(lines), "");
    EXPECT_LE(lines.filter("Processing File").size(), ProcessingMainThread::kMaxAttempts) << rig.Shown();
    if (const char* shot = std::getenv("QUILLOMAT_TEST_SMALL_DISK_SHOT")) {
        EXPECT_TRUE(rig.dialog->grab().save(QString::fromUtf8(shot)));
    }
    EXPECT_GE(lines.filter("No space left on device").size(), 1) << rig.Shown();
    std::printf("[ figures  ] full disk: %d window lines in all, %d errors and warnings, %d tries\n",
                static_cast<int>(lines.size()),
                static_cast<int>(lines.filter("ERROR").size() + lines.filter("Warning").size()),
                static_cast<int>(lines.filter("Processing File").size()));
    std::printf("%s\n", rig.Shown().c_str());
}

TEST(QuillomatRefusals, AFullDiskIsSaidOncePerRecording)
{
    TempDir dir;
    const fs::path disk = dir.Path() / "disk";
    fs::create_directories(disk);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string command = "unshare -m sh -c " +
                                nodetools::Quote("mount -t tmpfs -o size=64k tmpfs " + nodetools::Quote(disk.string()) +
                                                 " && exec env " + kSmallDiskVariable + "=" +
                                                 nodetools::Quote(disk.string()) + " QUILLOMAT_TEST_SMALL_DISK_SHOT=" +
                                                 nodetools::Quote(guitest::ScreenshotPath("quillomat_full_disk.png")
                                                                      .toStdString()) +
                                                 " " + nodetools::Quote(self) +
                                                 " --gtest_filter=QuillomatRefusalsInASmallDisk.*") +
                                " 2>&1";
    const std::string output = nodetools::RunCommand(command);
    if (output.find("unshare:") != std::string::npos || output.find("mount:") != std::string::npos)
        GTEST_SKIP() << "no private mount namespace with a tmpfs here: " << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
    const std::smatch figures = [&] {
        std::smatch m;
        std::regex_search(output, m, std::regex("\\[ figures  \\] full disk[^\n]*"));
        return m;
    }();
    if (!figures.empty())
        std::printf("%s\n", figures.str().c_str());
}

// Run by the test below (skipped otherwise) in a private mount namespace where the folder's
// "out" is mounted on its "agg" as well: one folder under two names no link resolves. A script
// line that aggregates into "agg" with deletion and writes its results to "out" would delete
// those results: the script check refuses it, and the job does not run the line.
TEST(QuillomatRefusalsInAMount, ADeletionInTheTargetMountedElsewhereIsRefused)
{
    const char* folder = std::getenv(kMountedTargetVariable);
    if (!folder)
        GTEST_SKIP() << "run by QuillomatRefusals.ADeletionInTheTargetMountedElsewhereIsRefused in a mount namespace";
    const fs::path out = fs::path(folder) / "out", agg = fs::path(folder) / "agg", out2 = fs::path(folder) / "out2";
    ASSERT_TRUE(fs::equivalent(out, agg)) << "the target is not mounted on the aggregation folder";
    fs::create_directories(out / "made");
    // The target, inside it or holding it, through the mount; folders made or not made yet.
    const struct {
        fs::path target, aggregation;
        bool refused;
    } lines[] = {
        {out, agg / "made", true},
        {out, agg / "new" / "deeper", true},
        {agg / "new", out, true},
        {out / "made", agg / "made", true},
        {out / "a", agg / "a" / "x", true},
        {out / "a", agg / "b", false},
        {out / "made", agg / "new", false},
        {out, fs::path(folder) / "elsewhere", false},
    };
    for (const auto& l : lines) {
        const std::string text = "p1,in," + l.target.string() + "," + l.aggregation.string() + ",DELETE";
        EXPECT_EQ(!DeletionRemovesResults(ScriptFiles::SplitScriptLine(text)).empty(), l.refused) << text;
    }
    EXPECT_FALSE(fs::exists(out / "new")) << "the check makes no folder";
    WindowRig rig;
    ASSERT_TRUE(jobtest::WriteTankRecording(rig.in / "0315_1200.raw", 1));
    fs::create_directories(ScriptFiles::PatternFolder());
    std::ofstream(ScriptFiles::PatternPath("p1")) << "ON,OFF,ON,a,0.5,15,OFF,50,OFF,25,1\n";
    // An earlier result in the target: nothing of this job may remove it.
    const fs::path earlier = out / "p1" / "0315_1100.e57";
    fs::create_directories(earlier.parent_path());
    jobtest::WriteWholeOutput(earlier);
    // The second line has folders of its own: the job goes on with it.
    const fs::path script = rig.root.Path() / "s.csv";
    std::ofstream(script) << "p1," << rig.in.string() << "," << out.string() << "," << agg.string() << ",DELETE\n"
                          << "p1," << rig.in.string() << "," << out2.string() << "\n";

    CScriptToolDlg tool;
    tool.show();
    EXPECT_FALSE(tool.ChooseScript(QString::fromStdString(script.string())));
    const std::string refusal = "Temp file deletion would delete the aggregated files: the aggregation folder \"" +
                                agg.string() + "\" and the target folder \"" + out.string() + "\" must lie apart";
    EXPECT_TRUE(tool.ErrorLines().contains(QString::fromStdString("    " + refusal)))
        << tool.ErrorLines().join("\n").toStdString();
    EXPECT_TRUE(tool.grab().save(guitest::ScreenshotPath("quillomat_script_mounted_target.png")));

    // A script checked before the folders were mounted so: the job itself does not run the line.
    rig.dialog->StartScriptJob(QString::fromStdString(script.string()));
    // Two whole passes through the script (each ends with its second line).
    ASSERT_TRUE(guitest::WaitUntil([&] { return rig.Count(", line 2.") >= 2; }, 120000)) << rig.Shown();
    EXPECT_EQ(rig.Count(QString::fromStdString("ERROR: Script line 1 is not run: " + refusal)), 1) << rig.Shown();
    EXPECT_EQ(rig.Count("Deleting temp aggregation"), 0) << rig.Shown();
    EXPECT_TRUE(fs::exists(earlier)) << "the job deleted a result in its target\n" << rig.Shown();
    EXPECT_FALSE(fs::exists(out / "p1" / "0315_1200.e57")) << rig.Shown();
    EXPECT_GE(rig.dialog->JobThread()->Summary().processed, 1) << "the second line ran" << rig.Shown();
}

namespace {

// Runs `test` of this program again in a private mount namespace where `from` is bind-mounted on
// `on`, with kMountedTargetVariable naming `folder`; its output, or why it could not run.
struct MountedRun {
    bool ran = false;
    std::string output;
};

MountedRun RunWithBindMount(const fs::path& folder, const fs::path& from, const fs::path& on, const std::string& test)
{
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    // As root a mount namespace alone; otherwise one of a user namespace where we are root.
    const std::string unshare = ::geteuid() == 0 ? "unshare -m" : "unshare -rm";
    const std::string command =
        unshare + " sh -c " +
        nodetools::Quote("mount --bind " + nodetools::Quote(from.string()) + " " + nodetools::Quote(on.string()) +
                         " && exec env " + kMountedTargetVariable + "=" + nodetools::Quote(folder.string()) + " " +
                         nodetools::Quote(self) + " --gtest_filter=" + test) +
        " 2>&1";
    MountedRun run;
    run.output = nodetools::RunCommand(command);
    run.ran = run.output.find("unshare:") == std::string::npos && run.output.find("mount:") == std::string::npos;
    return run;
}

}  // namespace

TEST(QuillomatRefusals, ADeletionInTheTargetMountedElsewhereIsRefused)
{
    TempDir dir;
    fs::create_directories(dir.Path() / "out");
    fs::create_directories(dir.Path() / "agg");
    const MountedRun run = RunWithBindMount(dir.Path(), dir.Path() / "out", dir.Path() / "agg",
                                            "QuillomatRefusalsInAMount.ADeletionInTheTargetMountedElsewhereIsRefused");
    if (!run.ran)
        GTEST_SKIP() << "no private mount namespace with a bind mount here: " << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}

namespace {

// A script of one aggregating line with deletion ("p1", single-scan), and a second line of
// folders of its own that shows each pass of the script ending; the pattern writes LAS and E57.
fs::path WriteDeletingScript(WindowRig& rig, const fs::path& out, const fs::path& agg, bool deletion)
{
    fs::create_directories(ScriptFiles::PatternFolder());
    std::ofstream(ScriptFiles::PatternPath("p1")) << "ON,OFF,ON,a,0.5,15,OFF,50,OFF,25,1\n";
    const fs::path script = rig.root.Path() / "s.csv";
    std::ofstream(script) << "p1," << rig.in.string() << "," << out.string() << "," << agg.string()
                          << (deletion ? ",DELETE" : "") << "\n"
                          << "p1," << rig.in.string() << "," << (out.parent_path() / "out2").string() << "\n";
    return script;
}

// The refusal of a line whose deletion would clear `touched`, the target's folder `same` under
// a second name.
std::string SecondNameRefusal(const fs::path& touched, const fs::path& same)
{
    return "Temp file deletion would delete results of the target folder: \"" + touched.string() +
           "\" is its folder \"" + same.string() + "\" under a second name (a link or a mount)";
}

// A script line whose pattern folder in the aggregation folder is the target's pattern folder
// under a second name is refused by the script check and is not run by the job: the deletion
// would take the aggregated file and every earlier result with the temporary files.
void ExpectPatternFolderRefused(WindowRig& rig, const fs::path& out, const fs::path& agg, const fs::path& earlier)
{
    ASSERT_TRUE(jobtest::WriteTankRecording(rig.in / "0315_1200.raw", 1));
    const fs::path script = WriteDeletingScript(rig, out, agg, true);
    const std::string refusal = SecondNameRefusal(agg / "p1", out / "p1");

    CScriptToolDlg tool;
    tool.show();
    EXPECT_FALSE(tool.ChooseScript(QString::fromStdString(script.string())));
    EXPECT_TRUE(tool.ErrorLines().contains(QString::fromStdString("    " + refusal)))
        << tool.ErrorLines().join("\n").toStdString();

    // A script checked before the folders were so: the job itself does not run the line.
    rig.dialog->StartScriptJob(QString::fromStdString(script.string()));
    ASSERT_TRUE(guitest::WaitUntil([&] { return rig.Count(", line 2.") >= 2; }, 120000)) << rig.Shown();
    EXPECT_EQ(rig.Count(QString::fromStdString("ERROR: Script line 1 is not run: " + refusal)), 1) << rig.Shown();
    EXPECT_EQ(rig.Count("Deleting temp aggregation"), 0) << rig.Shown();
    EXPECT_EQ(rig.Count("is not processed again"), 0) << rig.Shown();
    EXPECT_TRUE(fs::exists(earlier)) << "the job deleted a result it did not make\n" << rig.Shown();
    EXPECT_FALSE(fs::exists(out / "p1" / "0315_1200")) << "temporary files in the target\n" << rig.Shown();
    EXPECT_GE(rig.dialog->JobThread()->Summary().processed, 1) << "the second line ran" << rig.Shown();
}

}  // namespace

// Run by the test below in a private mount namespace where the target's pattern folder
// "out/p1" is mounted on "agg/p1": only a folder below the aggregation folder is the target's.
TEST(QuillomatRefusalsInAMount, APatternFolderMountedFromTheTargetIsRefused)
{
    const char* folder = std::getenv(kMountedTargetVariable);
    if (!folder)
        GTEST_SKIP() << "run by QuillomatRefusals.APatternFolderMountedFromTheTargetIsRefused in a mount namespace";
    const fs::path out = fs::path(folder) / "out", agg = fs::path(folder) / "agg";
    ASSERT_TRUE(fs::equivalent(out / "p1", agg / "p1")) << "the pattern folder is not mounted";
    ASSERT_FALSE(fs::equivalent(out, agg));
    WindowRig rig;
    ExpectPatternFolderRefused(rig, out, agg, out / "p1" / "0315_1100.e57");
}

TEST(QuillomatRefusals, APatternFolderMountedFromTheTargetIsRefused)
{
    TempDir dir;
    const fs::path out = dir.Path() / "out", agg = dir.Path() / "agg";
    fs::create_directories(out / "p1");
    fs::create_directories(agg / "p1");
    // An earlier result in the target's pattern folder, made by no job of this test.
    jobtest::WriteWholeOutput(out / "p1" / "0315_1100.e57");
    const MountedRun run = RunWithBindMount(dir.Path(), out / "p1", agg / "p1",
                                            "QuillomatRefusalsInAMount.APatternFolderMountedFromTheTargetIsRefused");
    if (!run.ran)
        GTEST_SKIP() << "no private mount namespace with a bind mount here: " << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
    EXPECT_TRUE(fs::exists(out / "p1" / "0315_1100.e57")) << run.output;
}

// The same folders through a link: "agg/p1" is a link to the target's "out/p1".
TEST(QuillomatRefusals, APatternFolderLinkedToTheTargetIsRefused)
{
    WindowRig rig;
    const fs::path out = rig.root.Path() / "out", agg = rig.root.Path() / "agg";
    fs::create_directories(out / "p1");
    fs::create_directories(agg);
    fs::create_directory_symlink(out / "p1", agg / "p1");
    const fs::path earlier = out / "p1" / "0315_1100.e57";
    jobtest::WriteWholeOutput(earlier);
    ExpectPatternFolderRefused(rig, out, agg, earlier);
}

// Without deletion the pattern folder linked to the target's is the operator's choice: the
// aggregated file is written and counted (the temporary files lie in the target then, by the
// operator's link). One that cannot be written (a file stands where its folder must be) is
// said with why, never counted done - its placeholder and temporary files are no result - and the
// recording is given up after its tries, a failure in the progress pane.
TEST(QuillomatRefusals, AnAggregatedFileIsCountedOnlyWhenWritten)
{
    struct Case {
        const char* name;
        bool writable;
    } cases[] = {
        {"through a linked pattern folder", true},
        {"that cannot be written", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WindowRig rig;
        const fs::path out = rig.root.Path() / "out", agg = rig.root.Path() / "agg";
        fs::create_directories(agg);
        fs::create_directories(out);
        if (c.writable) {
            fs::create_directories(out / "p1");
            fs::create_directory_symlink(out / "p1", agg / "p1");
        } else {
            std::ofstream(out / "p1") << "not a folder";
        }
        ASSERT_TRUE(jobtest::WriteTankRecording(rig.in / "0315_1200.raw", 1));
        const fs::path script = WriteDeletingScript(rig, out, agg, false);
        rig.dialog->StartScriptJob(QString::fromStdString(script.string()));
        // The first line's looks at the folder that find the recording done (with its aggregated
        // file not written, its placeholder and temporary files passed for its result).
        const auto firstLineDone = [&] {
            int done = 0;
            bool inFirstLine = false;
            for (const QString& l : rig.Lines()) {
                if (l.startsWith("Running script file..."))
                    inFirstLine = l.endsWith(", line 1.");
                done += inFirstLine && l.contains("done already");
            }
            return done;
        };
        ProcessingMainThread* job = nullptr;
        ASSERT_TRUE(guitest::WaitUntil([&] {
            job = rig.dialog->JobThread();
            return job && (c.writable ? job->Summary().files >= 2 : job->Summary().failures >= 1 || firstLineDone() > 0);
        }, 120000)) << rig.Shown();
        // Two more passes: nothing changes any more.
        const int passes = rig.Count(", line 2.");
        ASSERT_TRUE(guitest::WaitUntil([&] { return rig.Count(", line 2.") >= passes + 2; }, 120000)) << rig.Shown();
        const JobSummary s = job->Summary();
        const fs::path aggregated = out / "p1" / "0315_1200.e57";
        rig.dialog->OnTimer();
        const std::string pane = rig.dialog->StatusText(0).toStdString();
        if (c.writable) {
            EXPECT_TRUE(fs::is_regular_file(aggregated)) << rig.Shown();
            EXPECT_EQ(rig.Count("ERROR"), 0) << rig.Shown();
            EXPECT_EQ(rig.Count("Processing File"), 2) << "once by each line\n" << rig.Shown();
            // One aggregated file of the first line, the LAS files and the E57 file of the second.
            EXPECT_EQ(s.files, 1 + 3) << pane;
            EXPECT_EQ(s.failures, 0) << pane;
            EXPECT_TRUE(pane.starts_with("Script job: 2 recordings processed, ")) << "one by each line\n" << pane;
            EXPECT_NE(pane.find(", 4 files, 0 failed"), std::string::npos) << pane;
        } else {
            EXPECT_FALSE(fs::exists(aggregated));
            EXPECT_EQ(firstLineDone(), 0) << "its placeholder passed for its result\n" << rig.Shown();
            EXPECT_GE(rig.Count("ERROR: Aggregation into " + QString::fromStdString(aggregated.string()) + " failed"), 1)
                << rig.Shown();
            EXPECT_EQ(rig.Count("Warning: " + QString::fromStdString((rig.in / "0315_1200.raw").string()) +
                                " is not processed again: it was processed 3 times in this job and its outputs are "
                                "missing again (0315_1200.e57 is missing)"),
                      1)
                << rig.Shown();
            EXPECT_EQ(s.failures, 1) << pane;
            EXPECT_EQ(s.files, 3) << "the second line's files alone\n" << pane << "\n" << rig.Shown();
            EXPECT_TRUE(pane.starts_with("Script job: 1 recording processed, ")) << "the second line's\n" << pane;
            EXPECT_NE(pane.find(", 3 files, 1 failed"), std::string::npos) << pane;
        }
        std::printf("[ figures  ] aggregated file %s: %s\n", c.name, pane.c_str());
    }
}

// Recordings refused for another's output names count as refused in the progress pane: the
// pane says what became of every recording. "scan.raw" and "Scan.raw" give other names that one
// file of a check that ignores letter case.
TEST(QuillomatRefusals, TheProgressPaneCountsRefusedRecordings)
{
    WindowRig rig;
    ASSERT_TRUE(jobtest::WriteTankRecording(rig.in / "Scan.raw", 1));
    ASSERT_TRUE(jobtest::WriteTankRecording(rig.in / "scan.raw", 2));
    ASSERT_TRUE(jobtest::WriteTankRecording(rig.in / "other.raw", 3));
    rig.Start();
    ASSERT_TRUE(rig.IdleLooks(2));
    rig.dialog->OnTimer();
    const std::string pane = rig.dialog->StatusText(0).toStdString();
    EXPECT_EQ(rig.Count("Processing File"), 2) << rig.Shown();
    EXPECT_EQ(rig.Count("Warning: " + QString::fromStdString((rig.in / "scan.raw").string()) +
                        " is not processed: its outputs would overwrite those of " +
                        QString::fromStdString((rig.in / "Scan.raw").string())),
              1)
        << rig.Shown();
    EXPECT_TRUE(pane.starts_with("Folder job: 2 recordings processed, ")) << pane;
    EXPECT_NE(pane.find(", 10 files, 0 failed, 1 refused; looking for new recordings"), std::string::npos) << pane;
    std::printf("[ figures  ] progress pane: %s\n", pane.c_str());
}

namespace {

constexpr const char* kSubPatternVariable = "QUILLOMAT_TEST_SUB_PATTERN";
constexpr const char* kFullAggregationVariable = "QUILLOMAT_TEST_FULL_AGGREGATION";

}  // namespace

// Run by the test below (skipped otherwise) in a private mount namespace where the target's
// folder "out/keep" is mounted on "agg/p1/0315_1200" as well. The pattern is named with a
// folder ("sub/p1"): the job writes into agg/sub/p1/0315_1200, aggregates into
// out/sub/p1/0315_1200.e57, finds it there, and clears only the folders it wrote, which the
// deletion check compared - never agg/p1/0315_1200, the target's folder under a second name.
TEST(QuillomatRefusalsInASubPatternMount, APatternNamedWithAFolderClearsOnlyWhatItWrote)
{
    const char* folder = std::getenv(kSubPatternVariable);
    if (!folder)
        GTEST_SKIP() << "run by QuillomatRefusals.APatternNamedWithAFolderClearsOnlyWhatItWrote in a mount namespace";
    const fs::path out = fs::path(folder) / "out", agg = fs::path(folder) / "agg";
    const fs::path kept = out / "keep" / "0315_1200_u.las";
    ASSERT_TRUE(fs::exists(agg / "p1" / "0315_1200" / "0315_1200_u.las")) << "the target is not mounted there";
    WindowRig rig;
    ASSERT_TRUE(jobtest::WriteTankRecording(rig.in / "0315_1200.raw", 1));
    fs::create_directories(ScriptFiles::PatternPath("sub/p1").parent_path());
    std::ofstream(ScriptFiles::PatternPath("sub/p1")) << "ON,OFF,ON,a,0.5,15,OFF,50,OFF,25,1\n";
    const fs::path script = rig.root.Path() / "s.csv";
    std::ofstream(script) << "sub/p1," << rig.in.string() << "," << out.string() << "," << agg.string() << ",DELETE\n";
    CScriptToolDlg tool;
    tool.show();
    EXPECT_TRUE(tool.ChooseScript(QString::fromStdString(script.string())))
        << tool.ErrorLines().join("\n").toStdString();

    rig.dialog->StartScriptJob(QString::fromStdString(script.string()));
    ProcessingMainThread* job = rig.dialog->JobThread();
    ASSERT_TRUE(guitest::WaitUntil([&] { return job->Summary().processed + job->Summary().failures >= 1; }, 120000))
        << rig.Shown();
    // Three more looks at the folder: a recording whose result is not found is taken again.
    const uint64_t looks = job->Rescans() + 3;
    ASSERT_TRUE(guitest::WaitUntil([&] { return job->Rescans() >= looks; }, 120000)) << rig.Shown();
    EXPECT_TRUE(fs::exists(kept)) << "the job deleted a file of its target\n" << rig.Shown();
    EXPECT_TRUE(fs::exists(out / "sub" / "p1" / "0315_1200.e57")) << rig.Shown();
    EXPECT_EQ(rig.Count("Processing File"), 1) << "processed again while its result was there\n" << rig.Shown();
    EXPECT_EQ(job->Summary().processed, 1) << rig.Shown();
    EXPECT_EQ(job->Summary().failures, 0) << rig.Shown();
    EXPECT_FALSE(fs::exists(agg / "sub")) << rig.Shown();
}

TEST(QuillomatRefusals, APatternNamedWithAFolderClearsOnlyWhatItWrote)
{
    TempDir dir;
    const fs::path keep = dir.Path() / "out" / "keep", on = dir.Path() / "agg" / "p1" / "0315_1200";
    fs::create_directories(keep);
    fs::create_directories(on);
    jobtest::WriteWholeOutput(keep / "0315_1200_u.las");
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string unshare = ::geteuid() == 0 ? "unshare -m" : "unshare -rm";
    const std::string command =
        unshare + " sh -c " +
        nodetools::Quote("mount --bind " + nodetools::Quote(keep.string()) + " " + nodetools::Quote(on.string()) +
                         " && exec env " + kSubPatternVariable + "=" + nodetools::Quote(dir.Path().string()) + " " +
                         nodetools::Quote(self) + " --gtest_filter=QuillomatRefusalsInASubPatternMount.*") +
        " 2>&1";
    const std::string output = nodetools::RunCommand(command);
    if (output.find("unshare:") != std::string::npos || output.find("mount:") != std::string::npos)
        GTEST_SKIP() << "no private mount namespace with a bind mount here: " << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
    EXPECT_TRUE(fs::exists(keep / "0315_1200_u.las")) << output;
}

// Run by the test below (skipped otherwise): the aggregation folder lies on a tmpfs of 64 KiB,
// filled. No pattern line can write its files there: that is said with its cause, no aggregated
// file stands for the recording, and it is not counted processed - each try fails the same way
// until it has had its three. Once there is room, the job started again makes the result.
TEST(QuillomatRefusalsInAFullAggregation, AnAggregationThatCouldNotWriteIsNotCountedDone)
{
    const char* disk = std::getenv(kFullAggregationVariable);
    if (!disk)
        GTEST_SKIP() << "run by QuillomatRefusals.AnAggregationThatCouldNotWriteIsNotCountedDone inside a small tmpfs";
    WindowRig rig;
    ASSERT_TRUE(jobtest::WriteTankRecording(rig.in / "0315_1200.raw", 1));
    const fs::path agg = fs::path(disk) / "agg", out = rig.root.Path() / "out";
    fs::create_directories(agg);
    fs::create_directories(ScriptFiles::PatternFolder());
    std::ofstream(ScriptFiles::PatternPath("p1")) << "ON,OFF,ON,a,0.5,15,OFF,50,OFF,25,1\n";
    const fs::path script = rig.root.Path() / "s.csv";
    std::ofstream(script) << "p1," << rig.in.string() << "," << out.string() << "," << agg.string() << "\n";
    const fs::path filler = fs::path(disk) / "filler";
    {
        std::FILE* f = std::fopen(filler.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        const std::string block(4096, 'f');
        std::size_t written = 0;
        while (written < (1u << 24) && std::fwrite(block.data(), 1, block.size(), f) == block.size() &&
               std::fflush(f) == 0)
            written += block.size();
        std::fclose(f);
        ASSERT_LT(written, 1u << 24) << "the disk is not small";
    }
    const fs::path aggregated = out / "p1" / "0315_1200.e57";
    rig.dialog->StartScriptJob(QString::fromStdString(script.string()));
    ProcessingMainThread* job = rig.dialog->JobThread();
    ASSERT_TRUE(guitest::WaitUntil([&] { return job->Summary().processed + job->Summary().failures >= 1; }, 120000))
        << rig.Shown();
    EXPECT_EQ(job->Summary().processed, 0) << rig.Shown();
    EXPECT_FALSE(fs::exists(aggregated)) << "a file stands for a result that was not made\n" << rig.Shown();
    EXPECT_GE(rig.Count("No space left on device"), 1) << rig.Shown();
    EXPECT_GE(rig.Count("is not aggregated: a pattern line could not write its files there"), 1) << rig.Shown();
    EXPECT_EQ(rig.Count("Processing File"), ProcessingMainThread::kMaxAttempts) << "tried again" << rig.Shown();

    fs::remove(filler);
    rig.dialog->StartScriptJob(QString::fromStdString(script.string()));
    ASSERT_TRUE(guitest::WaitUntil([&] { return job->Summary().processed >= 1; }, 120000)) << rig.Shown();
    EXPECT_TRUE(fs::exists(aggregated)) << rig.Shown();
    EXPECT_GT(job->Summary().points, 0u) << rig.Shown();
    std::printf("[ figures  ] full aggregation folder: %d tries, then the result\n", rig.Count("Processing File"));
}

TEST(QuillomatRefusals, AnAggregationThatCouldNotWriteIsNotCountedDone)
{
    TempDir dir;
    const fs::path disk = dir.Path() / "disk";
    fs::create_directories(disk);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string command =
        "unshare -m sh -c " +
        nodetools::Quote("mount -t tmpfs -o size=64k tmpfs " + nodetools::Quote(disk.string()) + " && exec env " +
                         kFullAggregationVariable + "=" + nodetools::Quote(disk.string()) + " " +
                         nodetools::Quote(self) + " --gtest_filter=QuillomatRefusalsInAFullAggregation.*") +
        " 2>&1";
    const std::string output = nodetools::RunCommand(command);
    if (output.find("unshare:") != std::string::npos || output.find("mount:") != std::string::npos)
        GTEST_SKIP() << "no private mount namespace with a tmpfs here: " << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
    std::smatch m;
    if (std::regex_search(output, m, std::regex("\\[ figures  \\] full aggregation[^\n]*")))
        std::printf("%s\n", m.str().c_str());
}

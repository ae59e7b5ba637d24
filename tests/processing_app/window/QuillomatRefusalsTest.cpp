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

TEST(QuillomatRefusals, ADeletionInTheTargetMountedElsewhereIsRefused)
{
    TempDir dir;
    fs::create_directories(dir.Path() / "out");
    fs::create_directories(dir.Path() / "agg");
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    // As root a mount namespace alone; otherwise one of a user namespace where we are root.
    const std::string unshare = ::geteuid() == 0 ? "unshare -m" : "unshare -rm";
    const std::string command =
        unshare + " sh -c " +
        nodetools::Quote("mount --bind " + nodetools::Quote((dir.Path() / "out").string()) + " " +
                         nodetools::Quote((dir.Path() / "agg").string()) + " && exec env " + kMountedTargetVariable +
                         "=" + nodetools::Quote(dir.Path().string()) + " " + nodetools::Quote(self) +
                         " --gtest_filter=QuillomatRefusalsInAMount.*") +
        " 2>&1";
    const std::string output = nodetools::RunCommand(command);
    if (output.find("unshare:") != std::string::npos || output.find("mount:") != std::string::npos)
        GTEST_SKIP() << "no private mount namespace with a bind mount here: " << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

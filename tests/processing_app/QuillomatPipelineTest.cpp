// The job thread driving the real processing controller (engines, filters, KLR, LAS and E57
// outputs) on small recordings of the simulated tank: a folder job and an aggregating script
// job whose files the independent E57 reader opens, and the dialog running a folder job.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <fstream>
#include <regex>

#include "e57export/E57FileManager.h"
#include "guikit/CColorListBox.h"
#include "processing/LasFile.h"
#include "processing_app/window/CQuillomatDlg.h"
#include "processing_app/McoreJobController.h"
#include "processing_app/ProcessingMainThread.h"
#include "processing_app/QuillomatSettings.h"
#include "tests/e57export/E57ExportTestUtil.h"
#include "tests/processing_app/JobTestSupport.h"
#include "tests/guikit/GuiTestSupport.h"
#include "tests/support/NodeTools.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;
using namespace jobtest;

namespace {

// Both the Pipeline fixture and the dialog test hand this to their job thread, so waits counted in
// rescans mean the same in every test here.
constexpr JobThreadTiming kFast{100, 10, 10};

// The members are declared in the order they depend on each other: reader and manager are built on
// log, and the job thread is given log and manager. Moving job above them, or manager above log,
// would hand out objects not yet constructed.
struct Pipeline {
    explicit Pipeline(const fs::path& pulse) : manager("7.1", &log)
    {
        // The dialog test builds its controller with the same numbers; change both together if the
        // two are to stay comparable.
        McoreOptions options;
        options.mainPoints = 200000;
        options.engines = 2;
        options.maxLines = 16;
        options.maxWaveforms = 32;
        options.pulseFile = pulse;
        auto controller = MakeMcoreJobController(log, manager, options);
        job = std::make_unique<ProcessingMainThread>(log, std::move(controller), &manager, nullptr, kFast);
    }
    // The job still refers to log, manager and the controller built on them, so it must go first.
    // Being declared last it would anyway; the explicit reset keeps that true if members are
    // reordered.
    ~Pipeline() { job.reset(); }

    // Waits until the thread's rescan counter has risen by the given rounds from its value at the
    // call: with the counter at 7, two rounds wait for 9. A rescan may already be under way at the
    // call, so ask for at least two rounds when one whole rescan must see a change made just
    // before.
    bool Rescans(uint64_t rounds)
    {
        const uint64_t target = job->Rescans() + rounds;
        return WaitFor(reader, [&] { return job->Rescans() >= target; });
    }

    StatusThread log;
    LogReader reader{log};
    E57FileManager manager;
    std::unique_ptr<ProcessingMainThread> job;
};

// Looks for five files per recording: LAS and KLR once per variant, E57 as one file holding both.
// It tells only that the files exist, not that the job has finished with the recording, so tests
// that need that wait further. The KLR ending is in capitals, which matters where file names are
// case-sensitive.
bool AllOutputs(const fs::path& out, const std::string& name)
{
    for (const char* ending : {"_u.las", "_s.las", "_u.KLR", "_s.KLR", ".e57"})
        if (!fs::exists(out / (name + ending)))
            return false;
    return true;
}

// Returns the point count of each scan in file order, as printed by the node script. When the
// output has no scan list, error receives everything the command printed, including its error
// stream, and the result is empty. A list that is found but empty also gives an empty result, with
// error left untouched.
std::vector<long> ScansSeenByWebE57(const fs::path& file, std::string& error)
{
    const fs::path module = nodetools::FindNodeModule("web-e57", "e57_bg.wasm");
    const fs::path script = testpaths::SourceDir() / "tests/e57export/inspect_with_web_e57.mjs";
    const std::string out = nodetools::RunCommand("node " + nodetools::Quote(script.string()) + " " +
                                                  nodetools::Quote(module.string()) + " " +
                                                  nodetools::Quote(file.string()) + " 2>&1");
    std::vector<long> scans;
    std::smatch m;
    // Matches a compact list without blanks: from "scans":[0,1234] the group captures 0,1234,
    // which becomes {0, 1234}.
    if (!std::regex_search(out, m, std::regex("\"scans\":\\[([0-9,]*)\\]"))) {
        error = out;
        return scans;
    }
    // The iterator keeps references into the text and to the regex, so both need to be named
    // objects that outlive the loop.
    const std::string list = m[1];
    const std::regex number("[0-9]+");
    for (auto it = std::sregex_iterator(list.begin(), list.end(), number); it != std::sregex_iterator(); ++it)
        scans.push_back(std::stol(it->str()));
    return scans;
}

TEST(QuillomatPipeline, FolderJobWritesEveryOutputAndTakesNewRecordingsOnce)
{
    ScopedKvdRoot root;
    const fs::path in = root.Path() / "in", out = root.Path() / "out", pulse = root.Path() / "mf_pulse.bin";
    fs::create_directories(in);
    ASSERT_TRUE(WritePulse(pulse));
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(WriteTankRecording(in / ("0315_120" + std::to_string(i) + ".raw"), 1 + i));

    Pipeline p(pulse);
    ASSERT_TRUE(WaitFor(p.reader, [&] { return p.job->MemoryReady(); }));
    ProcessingSettings job;
    CopyTextField(job.SourceFolder, in.string());
    CopyTextField(job.TargetFolder, out.string());
    job.WriteLas = job.WriteKlr = job.WriteE57 = 1;
    job.MinRange = 0.5f;
    job.MaxRange = 15.0f;
    job.PointsPerPulse = 2;
    p.job->HandOver(job, "", ProcessingMainThread::kFolderJob);
    ASSERT_TRUE(WaitFor(p.reader, [&] {
        return AllOutputs(out, "0315_1200") && AllOutputs(out, "0315_1201") && AllOutputs(out, "0315_1202");
    }));
    // The outputs exist by now; the extra rounds give the thread the chance to take a recording a
    // second time, which the count below would show as more than 3.
    ASSERT_TRUE(p.Rescans(2));
    const int processed = p.reader.Count(" Processing Complete!");
    EXPECT_EQ(processed, 3) << "each recording once; its outputs are found again (KLR in capitals)";

    // A fourth recording, half written: not taken; complete: processed at the next rescan.
    ASSERT_TRUE(WriteTankRecording(root.Path() / "d.raw", 9));
    // The whole recording was written outside the source folder, so the job cannot see it before
    // its halves are copied in.
    std::ifstream src(root.Path() / "d.raw", std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(src), std::istreambuf_iterator<char>()};
    {
        // The block closes the stream, so the half is on disk before the rescans are counted.
        std::ofstream half(in / "0315_1300.raw", std::ios::binary);
        half.write(bytes.data(), static_cast<std::streamsize>(bytes.size() / 2));
    }
    // The half file stays unchanged over these rounds, so a size that has stopped growing must not
    // be enough for the job to take it.
    ASSERT_TRUE(p.Rescans(3));
    EXPECT_FALSE(fs::exists(out / "0315_1300_u.las"));
    {
        // Append mode keeps the first half; opening without it would truncate the file. The second
        // length is the remainder, so an odd size loses nothing: 7 bytes are written as 3 and 4.
        std::ofstream rest(in / "0315_1300.raw", std::ios::binary | std::ios::app);
        rest.write(bytes.data() + bytes.size() / 2, static_cast<std::streamsize>(bytes.size() - bytes.size() / 2));
    }
    ASSERT_TRUE(WaitFor(p.reader, [&] { return AllOutputs(out, "0315_1300"); }));

    // Starting again queues nothing.
    p.job->HandOver(job, "", ProcessingMainThread::kFolderJob);
    ASSERT_TRUE(p.Rescans(3));
    EXPECT_EQ(p.job->QueuedCount(), 0);
    // Three recordings from the start and the one completed later; the second start adds none.
    EXPECT_EQ(p.reader.Count(" Processing Complete!"), 4);
    EXPECT_FALSE(p.reader.Has("Processing Incomplete"));
}

// Gives 0 for a file that cannot be opened as well as for one without records, so the caller first
// waits until the file exists.
uint32_t LasRecords(const fs::path& file)
{
    LasFile las;
    if (!las.OpenRead(file))
        return 0;
    const uint32_t n = las.CountRecords();
    las.CloseRead();
    return n;
}

// A recording without a saturated point (as the demo's): its E57 file holds a
// saturated scan of zero points, never invented ones; the file's angle extents are those of the
// unsaturated scan; a single-scan aggregation holds exactly the LAS files' points; the
// independent reader opens the empty scan.
TEST(QuillomatPipeline, ARecordingWithoutSaturatedPointsGivesAnEmptySaturatedScan)
{
    ScopedKvdRoot root;
    const fs::path in = root.Path() / "in", out = root.Path() / "out", pulse = root.Path() / "mf_pulse.bin";
    fs::create_directories(in);
    ASSERT_TRUE(WritePulse(pulse));
    ASSERT_TRUE(WriteTankRecording(in / "0315_1200.raw", 1, 1.0));  // at gain 1 no return saturates

    Pipeline p(pulse);
    ASSERT_TRUE(WaitFor(p.reader, [&] { return p.job->MemoryReady(); }));
    ProcessingSettings job;
    CopyTextField(job.SourceFolder, in.string());
    CopyTextField(job.TargetFolder, out.string());
    job.WriteLas = job.WriteKlr = job.WriteE57 = 1;
    job.MinRange = 0.5f;
    job.MaxRange = 15.0f;
    job.PointsPerPulse = 2;
    p.job->HandOver(job, "", ProcessingMainThread::kFolderJob);
    ASSERT_TRUE(WaitFor(p.reader, [&] { return AllOutputs(out, "0315_1200"); }));
    ASSERT_TRUE(p.Rescans(2));  // the recording finished: its part files are gone
    const fs::path e57 = out / "0315_1200.e57";
    EXPECT_FALSE(fs::exists(out / "0315_1200_s.e57"));
    EXPECT_FALSE(fs::exists(out / "0315_1200_u.e57"));

    // The unsaturated count is the reference for the rest of the test: scan 1 of the E57 file, the
    // aggregated scan and the independent reader must all give it.
    const uint32_t lasUnsaturated = LasRecords(out / "0315_1200_u.las");
    ASSERT_EQ(LasRecords(out / "0315_1200_s.las"), 0u) << "the recording has no saturated point";
    ASSERT_GT(lasUnsaturated, 0u);
    {
        e57::ImageFile imf(e57.string(), "r");
        // Both scans are present even though one is empty: the saturated one at index 0, the
        // unsaturated one at index 1.
        ASSERT_EQ(e57::VectorNode(imf.root().get("data3D")).childCount(), 2);
        EXPECT_EQ(e57export_test::Str(e57::StructureNode(imf.root().get("/data3D/0")), "name"), "s_0315_1200");
        EXPECT_TRUE(e57export_test::Points(imf, 0).empty());
        const auto u = e57export_test::Points(imf, 1);
        ASSERT_EQ(u.size(), lasUnsaturated);
        // Each bound starts at the opposite extreme, so the first point replaces all four. The
        // scan is known to hold points here, so none of the starting values survives.
        float azMin = FLT_MAX, azMax = -FLT_MAX, elMin = FLT_MAX, elMax = -FLT_MAX;
        for (const e57export_test::ReadPoint& point : u) {
            azMin = std::min(azMin, point.az);
            azMax = std::max(azMax, point.az);
            elMin = std::min(elMin, point.el);
            elMax = std::max(elMax, point.el);
        }
        // The extents are compared without tolerance: the file must carry the very values of its
        // outermost points.
        EXPECT_EQ(e57export_test::Num(imf.root(), "quorin:scanAzMin"), azMin);
        EXPECT_EQ(e57export_test::Num(imf.root(), "quorin:scanAzMax"), azMax);
        EXPECT_EQ(e57export_test::Num(imf.root(), "quorin:scanElMin"), elMin);
        EXPECT_EQ(e57export_test::Num(imf.root(), "quorin:scanElMax"), elMax);
        // As azMin equals the stored extent, this rules out -999 for the points and for the file's
        // header alike.
        EXPECT_NE(azMin, -999.0f);
    }

    const fs::path single = root.Path() / "single.e57";
    // The folder holds the outputs of one recording, so the aggregated scan can be compared with
    // that recording's count alone; its empty saturated scan must add nothing.
    ASSERT_TRUE(p.manager.AggregateSingleScan(out.string(), single.string()));
    {
        e57::ImageFile imf(single.string(), "r");
        ASSERT_EQ(e57::VectorNode(imf.root().get("data3D")).childCount(), 1);
        EXPECT_EQ(e57export_test::Points(imf, 0).size(), lasUnsaturated) << "exactly the LAS files' points";
    }

    // The skip leaves the test at once, so it stands after every check that can do without node.
    if (!nodetools::NodeAvailable() || nodetools::FindNodeModule("web-e57", "e57_bg.wasm").empty())
        GTEST_SKIP() << "node or web-e57 missing (scripts/install-deps): independent reader check skipped";
    std::string error;
    EXPECT_EQ(ScansSeenByWebE57(e57, error), (std::vector<long>{0, static_cast<long>(lasUnsaturated)})) << error;
}

TEST(QuillomatPipeline, ScriptJobAggregatesSingleAndMultiScanFiles)
{
    ScopedKvdRoot root;
    const fs::path in = root.Path() / "in", pulse = root.Path() / "mf_pulse.bin";
    fs::create_directories(in);
    // Opening an output stream does not create folders, so the pattern file could not be written
    // without this.
    fs::create_directories(ScriptFiles::PatternFolder());
    ASSERT_TRUE(WritePulse(pulse));
    ASSERT_TRUE(WriteTankRecording(in / "0315_1200.raw", 3));
    // The stream is a temporary, closed at the end of the statement, so the pattern is complete on
    // disk before the job is handed over.
    std::ofstream(ScriptFiles::PatternPath("p1")) << "ON,OFF,ON,a,0.5,15,OFF,50,OFF,25,1\n"
                                                      "ON,OFF,ON,b,0.5,14,OFF,50,OFF,25,2\n"
                                                      "ON,OFF,ON,c,0.5,12,OFF,50,ON,2,2\n";
    const fs::path script = root.Path() / "s.csv";
    const fs::path out = root.Path() / "out", agg = root.Path() / "agg";
    const fs::path out2 = root.Path() / "out2", agg2 = root.Path() / "agg2";
    // Both lines process the same folder with the same pattern and differ in MULTISCAN, so their
    // results must hold the same points. Each has its own output and aggregation folders, which
    // keeps the two results apart.
    std::ofstream(script) << "p1," << in.string() << "," << out.string() << "," << agg.string() << ",DELETE,MULTISCAN\n"
                          << "p1," << in.string() << "," << out2.string() << "," << agg2.string() << ",DELETE\n";

    Pipeline p(pulse);
    p.job->HandOver(ProcessingSettings{}, "", ProcessingMainThread::kScriptJob, script);
    const fs::path multi = out / "p1" / "0315_1200.e57", single = out2 / "p1" / "0315_1200.e57";
    // The absence of agg2 means nothing by itself, as it is also absent before the line starts;
    // together with the finished file it shows that the folder was cleaned up. The first line's
    // results are then checked without a further wait.
    ASSERT_TRUE(WaitFor(p.reader, [&] { return fs::exists(single) && !fs::exists(agg2); }));
    EXPECT_TRUE(fs::exists(multi));
    EXPECT_FALSE(fs::exists(agg)) << "temporary folders removed";
    EXPECT_FALSE(p.reader.Has("ERROR"));

    if (!nodetools::NodeAvailable() || nodetools::FindNodeModule("web-e57", "e57_bg.wasm").empty())
        GTEST_SKIP() << "node or web-e57 missing (scripts/install-deps): independent reader check skipped";
    std::string error;
    const std::vector<long> multiScans = ScansSeenByWebE57(multi, error);
    // The log is gathered only to explain a failure of the scan counts below.
    std::string lines;
    for (const std::string& l : p.reader.Drain())
        lines += l + "\n";
    // Three pattern lines, each an unsaturated and a saturated scan, the latter only when it
    // holds a point: the aggregation leaves scans without points out.
    ASSERT_GE(multiScans.size(), 3u) << error << lines;
    ASSERT_LE(multiScans.size(), 6u) << error << lines;
    for (long n : multiScans)
        EXPECT_GT(n, 0);
    const std::vector<long> singleScans = ScansSeenByWebE57(single, error);
    ASSERT_EQ(singleScans.size(), 1u) << error;
    // The multi-scan file splits the points by pattern line and variant, the other holds them in
    // one scan: scans of 100, 20 and 90 points must match a single scan of 210.
    long total = 0;
    for (long n : multiScans)
        total += n;
    EXPECT_GT(total, 0);
    EXPECT_EQ(singleScans[0], total) << "the same points as one scan";
}

}  // namespace

namespace {

TEST(QuillomatPipeline, DialogRunsAFolderJobOnTheRealController)
{
    ScopedKvdRoot root;
    const fs::path in = root.Path() / "in", out = root.Path() / "out", pulse = root.Path() / "mf_pulse.bin";
    fs::create_directories(in);
    ASSERT_TRUE(WritePulse(pulse));
    ASSERT_TRUE(WriteTankRecording(in / "0315_1200.raw", 5));
    ASSERT_TRUE(WriteTankRecording(in / "0315_1300.raw", 6));
    // The settings' folder, as an installed program has it: a settings file that cannot be saved
    // would be a box of its own, waiting for the operator.
    fs::create_directories(QuillomiCfgPath().parent_path());

    // The dialog supplies the log and the manager, and the callback builds the real controller on
    // them. It captures pulse by reference, so pulse has to be declared before the dialog and
    // outlive it.
    CQuillomatDlg dialog(
        [&](StatusThread& log, E57FileManager& manager) {
            McoreOptions options;
            options.mainPoints = 200000;
            options.engines = 2;
            options.maxLines = 16;
            options.maxWaveforms = 32;
            options.pulseFile = pulse;
            return MakeMcoreJobController(log, manager, options);
        },
        kFast);
    SettingsControls controls = DefaultControls();
    controls.sourceFolder = in.string();
    controls.targetFolder = out.string();
    controls.las = controls.klr = controls.e57 = true;
    controls.minRange = 0.5;
    controls.maxRange = 15.0;
    controls.pointsPerPulse = 2;
    // The job takes its folders and formats from the dialog's controls, so they are set before
    // processing is started.
    dialog.SetControls(controls);
    dialog.show();
    dialog.OnStartProcessing();
    ASSERT_TRUE(guitest::WaitUntil([&] { return AllOutputs(out, "0315_1200") && AllOutputs(out, "0315_1300"); }, 60000));
    guitest::SpinFor(400);  // the pump shows the last lines
    // Nothing left: the pane shows the job waiting for new recordings and what it did.
    ASSERT_TRUE(guitest::WaitUntil([&] {
        dialog.OnTimer();
        return dialog.StatusText(0).startsWith("Folder job: 2 recordings processed, ");
    }, 60000)) << dialog.StatusText(0).toStdString();
    // Ten files are five outputs for each of the two recordings.
    EXPECT_TRUE(dialog.StatusText(0).endsWith(" points, 10 files, 0 failed; looking for new recordings"))
        << dialog.StatusText(0).toStdString();
    // A text reading "processed, 0 points" would pass both the start and the end check, so it is
    // excluded separately.
    EXPECT_FALSE(dialog.StatusText(0).contains(", 0 points")) << dialog.StatusText(0).toStdString();
    QStringList lines;
    for (int i = 0; i < dialog.MessageWindow()->GetCount(); ++i)
        lines << dialog.MessageWindow()->GetText(i);
    // Each recording's line ends with its result: the E57 output adds no line in between.
    const QStringList processing = lines.filter("Processing File ");
    // Exactly one such line per recording: a recording taken twice, or a result put on a second
    // line of the same wording, would change the count.
    ASSERT_EQ(processing.size(), 2) << lines.join("\n").toStdString();
    for (const QString& line : processing)
        EXPECT_TRUE(line.endsWith(" Processing Complete!")) << line.toStdString();
    // Aggregation belongs to script jobs, so a folder job must not announce it.
    EXPECT_TRUE(lines.filter("Building aggregated multi-scan file").isEmpty()) << lines.join("\n").toStdString();
    EXPECT_TRUE(dialog.grab().save(guitest::ScreenshotPath("quillomat_dialog_processed.png")));
}

}  // namespace

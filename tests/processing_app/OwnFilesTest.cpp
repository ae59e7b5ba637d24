// Recordings whose names are another's plus "_u" or "_s" ("scan", "scan_u", "scan_s"): the E57
// output of one never removes, replaces or writes over the E57 file of another, in whichever
// order they are processed - by quillomat_cli, by the program's folder pass, and by the window's
// folder job as they arrive. Every E57 file is read back whole with the scans of its own
// recording. And a folder standing where an output should be is said to be a folder.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "e57/E57Foundation.h"
#include "e57export/E57FileManager.h"
#include "guikit/CColorListBox.h"
#include "processing_app/FolderRun.h"
#include "processing_app/McoreJobController.h"
#include "processing_app/OutputFileCheck.h"
#include "processing_app/QuillomatSettings.h"
#include "processing_app/window/CQuillomatDlg.h"
#include "tests/guikit/GuiTestSupport.h"
#include "processing_app/OutputsIndex.h"
#include "processing_app/RecordingFiles.h"
#include "tests/processing_app/JobTestSupport.h"
#include "tests/support/NodeTools.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPaths.h"

namespace fs = std::filesystem;

namespace {

const std::vector<std::string> kNames = {"scan", "scan_u", "scan_s"};

// Every order of the three names.
std::vector<std::vector<std::string>> Orders()
{
    std::vector<std::string> order = kNames;
    std::sort(order.begin(), order.end());
    std::vector<std::vector<std::string>> orders;
    do
        orders.push_back(order);
    while (std::next_permutation(order.begin(), order.end()));
    return orders;
}

std::string Joined(const std::vector<std::string>& names)
{
    std::string text;
    for (const std::string& n : names)
        text += (text.empty() ? "" : ", ") + n;
    return text;
}

// Why the E57 file of recording `name` is not whole or not its own; empty when it is: the
// page checks hold, and the file holds the two scans "s_<name>" and "u_<name>", each of whose
// points read back to the count its header gives.
std::string E57Fault(const fs::path& file, const std::string& name)
{
    if (!fs::is_regular_file(file))
        return file.string() + " is missing";
    if (const std::string fault = OutputFileFault(file); !fault.empty())
        return file.string() + ": " + fault;
    try {
        e57::ImageFile imf(file.string(), "r");
        const e57::VectorNode scans(imf.root().get("/data3D"));
        std::vector<std::string> names;
        for (int64_t i = 0; i < scans.childCount(); ++i) {
            const e57::StructureNode scan(scans.get(i));
            names.push_back(e57::StringNode(scan.get("name")).value());
            e57::CompressedVectorNode points(scan.get("points"));
            const int64_t declared = points.childCount();
            std::vector<double> x(256);
            std::vector<e57::SourceDestBuffer> buffers{{imf, "cartesianX", x.data(), x.size(), true, true}};
            auto reader = points.reader(buffers);
            int64_t read = 0;
            while (const unsigned got = reader.read())
                read += got;
            reader.close();
            if (read != declared)
                return file.string() + ": scan " + names.back() + " reads " + std::to_string(read) + " of " +
                       std::to_string(declared) + " points";
        }
        imf.close();
        if (names != std::vector<std::string>{"s_" + name, "u_" + name})
            return file.string() + " holds the scans " + Joined(names);
    } catch (const e57::E57Exception& e) {
        return file.string() + ": " + e.what();
    }
    return {};
}

// No file of any job's making is left beside the outputs (a part, a temporary file); the record
// of which recording made them and its index are no leftovers.
std::string Leftovers(const fs::path& folder)
{
    std::string found;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string n = entry.path().filename().string();
        if (n == kOutputMakersFileName || n == kOutputsIndexName)
            continue;
        if (n.ends_with(".part") || n.starts_with("."))
            found += n + " ";
    }
    return found;
}

std::string Quote(const fs::path& p)
{
    return nodetools::Quote(p.string());
}

int RunCli(const std::string& arguments, std::string& output)
{
    const fs::path program = testpaths::BinaryDir() / "processing_app" / "quillomat_cli";
    const std::string command = Quote(program) + " " + arguments + " 2>&1";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return -1;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, n);
    const int status = ::pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Folders {
    ScopedKvdRoot root;
    fs::path in = root.Path() / "in";
    fs::path out = root.Path() / "out";
    fs::path pulse = root.Path() / "mf_pulse.bin";

    Folders()
    {
        fs::create_directories(in);
        fs::create_directories(out);
        EXPECT_TRUE(jobtest::WritePulse(pulse));
    }
    bool Add(const std::string& name, uint64_t seed) { return jobtest::WriteTankRecording(in / (name + ".raw"), seed); }
    void ExpectAllWhole(const std::vector<std::string>& names) const
    {
        for (const std::string& name : names)
            EXPECT_EQ(E57Fault(out / (name + ".e57"), name), "") << name;
        EXPECT_EQ(Leftovers(out), "");
    }
};

uint64_t SeedOf(const std::string& name)
{
    return 11 + static_cast<uint64_t>(std::find(kNames.begin(), kNames.end(), name) - kNames.begin());
}

}  // namespace

// quillomat_cli takes the recordings in the order given, all in one run.
TEST(OwnFiles, QuillomatCliKeepsEveryRecordingsE57FileInEveryOrder)
{
    for (const std::vector<std::string>& order : Orders()) {
        SCOPED_TRACE(Joined(order));
        Folders f;
        std::string files;
        for (const std::string& name : order) {
            ASSERT_TRUE(f.Add(name, SeedOf(name)));
            files += " " + Quote(f.in / (name + ".raw"));
        }
        std::string output;
        const int status = RunCli("-q -j 2 --min-range 0.5 --max-range 15 --peaks 2 --pulse " + Quote(f.pulse) +
                                      " -t " + Quote(f.out) + files,
                                  output);
        EXPECT_EQ(status, 0) << output;
        f.ExpectAllWhole(order);
    }
}

// The program's folder pass takes a folder's recordings by name: the orders are made by letting
// the recordings arrive one at a time, a pass after each.
TEST(OwnFiles, TheFolderPassKeepsEveryRecordingsE57FileInEveryOrder)
{
    for (const std::vector<std::string>& order : Orders()) {
        SCOPED_TRACE(Joined(order));
        Folders f;
        std::vector<std::string> arrived;
        for (const std::string& name : order) {
            ASSERT_TRUE(f.Add(name, SeedOf(name)));
            arrived.push_back(name);
            const ProgramRun run = RunWithKvdRoot(QUILLOMAT_PATH,
                                                  "--folder " + Quote(f.in) + " --target " + Quote(f.out) +
                                                      " --pulse " + Quote(f.pulse) + " --engines 2",
                                                  f.root.Path(), "quillomat.log");
            EXPECT_EQ(run.exitCode, 0) << run.output;
            // Only the new recording is processed: the others' files are still there and whole.
            EXPECT_NE(run.output.find(name + ".raw: outputs complete"), std::string::npos) << run.output;
            EXPECT_EQ(std::count_if(kNames.begin(), kNames.end(),
                                    [&](const std::string& n) {
                                        return run.output.find("Processing File " + (f.in / (n + ".raw")).string()) !=
                                               std::string::npos;
                                    }),
                      1)
                << run.output;
            f.ExpectAllWhole(arrived);
        }
    }
}

namespace {

constexpr JobThreadTiming kWindowTiming{50, 10, 10};

std::unique_ptr<CQuillomatDlg> RealDialog(const fs::path& pulse)
{
    // The settings' folder, as an installed program has it: a settings file that cannot be saved
    // is a box of its own, and this window shows none.
    fs::create_directories(QuillomiCfgPath().parent_path());
    auto dialog = std::make_unique<CQuillomatDlg>(
        [pulse](StatusThread& log, E57FileManager& manager) {
            McoreOptions options;
            options.mainPoints = 200000;
            options.engines = 2;
            options.maxLines = 16;
            options.maxWaveforms = 32;
            options.pulseFile = pulse;
            return MakeMcoreJobController(log, manager, options);
        },
        kWindowTiming);
    dialog->messageBox = [](const QString& text) { ADD_FAILURE() << "message box: " << text.toStdString(); };
    return dialog;
}

}  // namespace

// The window's folder job watches its folder: each recording is processed as it arrives.
TEST(OwnFiles, TheWindowKeepsEveryRecordingsE57FileInEveryOrder)
{
    for (const std::vector<std::string>& order : Orders()) {
        SCOPED_TRACE(Joined(order));
        Folders f;
        std::unique_ptr<CQuillomatDlg> dialog = RealDialog(f.pulse);
        SettingsControls controls = DefaultControls();
        controls.sourceFolder = f.in.string();
        controls.targetFolder = f.out.string();
        controls.las = controls.klr = controls.e57 = true;
        controls.minRange = 0.5;
        controls.maxRange = 15.0;
        dialog->SetControls(controls);
        dialog->show();
        dialog->OnStartProcessing();
        ProcessingMainThread* job = dialog->JobThread();
        ASSERT_NE(job, nullptr);
        std::vector<std::string> arrived;
        for (const std::string& name : order) {
            ASSERT_TRUE(f.Add(name, SeedOf(name)));
            arrived.push_back(name);
            const int processed = static_cast<int>(arrived.size());
            ASSERT_TRUE(guitest::WaitUntil([&] { return job->Summary().processed == processed; }, 60000))
                << name << ": " << job->Summary().processed;
            // The job has looked at the folder again and found nothing more to do.
            const uint64_t looks = job->IdleLooks();
            ASSERT_TRUE(guitest::WaitUntil([&] { return job->IdleLooks() > looks; }, 60000));
            EXPECT_EQ(job->Summary().processed, processed) << "no recording is processed again";
            f.ExpectAllWhole(arrived);
        }
        EXPECT_EQ(job->Summary().failures, 0);
    }
}

// A folder where an output should be is said to be one, not "missing"; the pass fails.
TEST(OwnFiles, AFolderStandingForAnOutputIsSaidToBeAFolder)
{
    Folders f;
    ASSERT_TRUE(f.Add("scan", 1));
    fs::create_directories(f.out / "scan.e57");
    const ProgramRun run = RunWithKvdRoot(QUILLOMAT_PATH,
                                          "--folder " + Quote(f.in) + " --target " + Quote(f.out) + " --pulse " +
                                              Quote(f.pulse) + " --engines 2",
                                          f.root.Path(), "quillomat.log");
    EXPECT_EQ(run.exitCode, 3) << run.output;
    EXPECT_NE(run.output.find("scan.e57 is a folder"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("missing"), std::string::npos) << run.output;
    EXPECT_TRUE(fs::is_directory(f.out / "scan.e57")) << "the folder is left as it was";
}

// Quillomat ("Vantorel"): the processing program. Without arguments it loads its window (the
// module QuillomatWindow.so, beside it), whose dialog creates the E57 file manager and the job
// thread that drives the processing controller on every core. The run without a window loads
// no Qt, OpenGL or X library at all: mapping and binding those took a run's start-up longer
// than starting every processing engine. Nor does it map the E57 layer until the first E57
// file is written: that is the module QuillomatE57.so beside the program (E57Module), and a run
// that asks for E57 files without it is refused before it starts. The module maps its XML
// parser (QuillomatE57Xml.so, with some 25 libraries of its own) only when it first reads.
//
//   Quillomat                                        the main dialog
//   Quillomat --folder DIR [--target DIR] [...]      one pass of a folder job, without a window
//
// Without a window the job's settings are those of Quillomi.cfg when the program has saved one,
// else the dialog's defaults with the LAS, KLR and E57 outputs on; source and target come from the
// command line. Any argument means the run without a window, so a mistyped option is refused
// instead of opening the window. Runs on one target folder share it: each recording's outputs are
// made by one run at a time, and a run that waited for another's finds them done. Exit status: 0
// every recording of the folder has its outputs, 1 the target or the engines could not be had, 2
// bad options (as in every tool), 3 a recording without its outputs: refused (and why), incomplete
// (no outputs written; the next run takes it again), outputs missing, or skipped for want of a
// trailer - each on its own result line.
#include <CLI/CLI.hpp>

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

#include "utils/CommandLineRefusal.h"
#include "processing/ProcessingMCoreThread.h"
#include "processing/RecordingOutputs.h"
#include "processing_app/FolderRun.h"
#include "processing_app/McoreJobController.h"
#include "processing_app/QuillomatSettings.h"

namespace fs = std::filesystem;

namespace {

bool WantsFolderRun(int argc, char** /*argv*/)
{
    return argc > 1;
}

// The result lines of a run and its exit status.
int Report(const FolderRunResult& result, const fs::path& source)
{
    if (!result.error.empty()) {
        std::fprintf(stderr, "Quillomat: %s\n", result.error.c_str());
        return 1;
    }
    if (!result.started) {
        std::fprintf(stderr, "Quillomat: the processing engines could not be started\n");
        return 1;
    }
    int status = 0;
    for (const auto* list : {&result.recordings, &result.skipped})
        for (const FolderRunRecording& r : *list) {
            std::printf("%s\n", FolderRunLine(r).c_str());
            if (r.state != FolderRunState::Complete)
                status = 3;
        }
    if (result.recordings.empty() && result.skipped.empty())
        std::printf("no complete recording in %s\n", source.c_str());
    return status;
}

int RunWithoutWindow(int argc, char** argv)
{
    std::string folder, target, pulse;
    int engines = 0;
    OutputSwitches write;  // each on unless its --no-<option> is given
    CLI::App app{"Quillomat: processes the raw recordings of a folder into " + OutputNameList("and") +
                 " point files, once, without the window.\nWithout options Quillomat opens its window."};
    app.add_option("--folder", folder, "folder of the raw recordings")->required()->check(CLI::ExistingDirectory);
    app.add_option("--target", target, "folder that receives the point files (default: the recordings' folder)");
    app.add_option("--pulse", pulse, "matched-filter pulse file (default: the program's mf_pulse.bin)")
        ->check(CLI::ExistingFile);
    app.add_option("-j,--engines", engines, "processing engines (0: one per processor this run may use)")
        ->capture_default_str()
        ->check(CLI::Range(0, ProcessingMCoreThread::kMaxEngines));
    for (const RecordingOutput& format : kRecordingOutputs) {
        write.On(format.kind) = true;
        app.add_flag(std::string("!--no-") + format.option, write.On(format.kind),
                     std::string("do not write ") + format.name + " files");
    }
    if (const std::optional<int> exit = cmdline::ParseOrRefuse(app, argc, argv, "Quillomat"))
        return *exit;

    const fs::path source = fs::absolute(folder).lexically_normal();
    const fs::path destination = target.empty() ? source : fs::absolute(target).lexically_normal();
    if (source.string().size() >= ProcessingSettings::kTextSize ||
        destination.string().size() >= ProcessingSettings::kTextSize) {
        std::fprintf(stderr, "Quillomat: folder names are limited to %zu characters\n", ProcessingSettings::kTextSize - 1);
        return 2;
    }
    std::error_code ec;
    fs::create_directories(destination, ec);
    if (ec) {
        std::fprintf(stderr, "Quillomat: cannot create %s (%s)\n", destination.c_str(), ec.message().c_str());
        return 1;
    }

    FolderRunOptions options;
    std::string unread;
    if (ReadSettingsFile(QuillomiCfgPath(), options.settings, &unread)) {
        std::printf("settings of %s\n", QuillomiCfgPath().c_str());
    } else {
        if (!unread.empty())
            std::fprintf(stderr, "Quillomat: %s: the run uses the default settings\n", unread.c_str());
        options.settings = ProcessingSettings{};
        ReadControls(DefaultControls(), options.settings);
        SwitchAllOutputs(options.settings, true);
    }
    for (const RecordingOutput& format : kRecordingOutputs)
        options.settings.*format.on = OutputOn(options.settings, format) && write.On(format.kind);
    CopyTextField(options.settings.SourceFolder, source.string());
    CopyTextField(options.settings.TargetFolder, destination.string());
    options.pulseFile = pulse;
    options.engines = engines;

    // The program ends as soon as the run's result is known and said: every output is written
    // and in place by then, and the folder let go of. Stopping the engines one after another and
    // giving back their memory piece by piece would only delay the end of the process, which
    // does both at once.
    options.finished = [&source](const FolderRunResult& result) {
        const int status = Report(result, source);
        std::fflush(stdout);
        std::fflush(stderr);
#ifdef __SANITIZE_ADDRESS__
        // _Exit skips the leak check a sanitizer build makes at exit; what the engines still
        // hold is reachable and is not reported.
        __lsan_do_leak_check();
#endif
        std::_Exit(status);
    };
    return Report(RunFolderOnce(options), source);
}

// The window is the module beside this executable, found through the executable's own link
// (neither the working folder nor the library search path can put another in its place).
int OpenWindow(int argc, char** argv)
{
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        std::fprintf(stderr, "Quillomat: the program's own folder cannot be found (%s)\n", ec.message().c_str());
        return 1;
    }
    const fs::path module = self.parent_path() / "QuillomatWindow.so";
    void* window = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    using WindowMain = int (*)(int, char**);
    const auto run = window ? reinterpret_cast<WindowMain>(::dlsym(window, "QuillomatWindowMain")) : nullptr;
    if (!run) {
        const char* why = ::dlerror();
        std::fprintf(stderr, "Quillomat: the window %s cannot be loaded (%s)\n", module.c_str(), why ? why : "no entry");
        return 1;
    }
    return run(argc, argv);  // the module stays loaded: its threads and exit handlers run until the end
}

}  // namespace

int main(int argc, char** argv)
{
    if (WantsFolderRun(argc, argv))
        return RunWithoutWindow(argc, argv);
    return OpenWindow(argc, argv);
}

#include "processing_app/FolderRun.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>

#include "e57export/E57FileManager.h"
#include "processing/PlaybackFile.h"
#include "processing/ProcessingMCoreThread.h"
#include "processing_app/CQuillomatDlg.h"
#include "processing_app/McoreJobController.h"
#include "processing_app/ProcessingMainThread.h"
#include "processing_app/ProgressTexts.h"
#include "processing_app/QuillomatSettings.h"
#include "processing_app/RecordingFiles.h"
#include "processing_app/StatusThread.h"

namespace fs = std::filesystem;

namespace {

std::vector<fs::path> CompleteRecordings(const fs::path& folder)
{
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator d(folder, ec), end; !ec && d != end; d.increment(ec)) {
        std::error_code kindError;
        if (d->is_regular_file(kindError) && IsRecordingName(d->path()) && IsCompleteRecording(d->path()))
            found.push_back(d->path());
    }
    std::sort(found.begin(), found.end());
    return found;
}

bool AnyInProgress(const ProcessingMainThread& job)
{
    const std::vector<JobFileEntry> entries = job.Entries();
    return std::any_of(entries.begin(), entries.end(), [](const JobFileEntry& e) { return e.inProgress; });
}

void ShowProgress(ProcessingMainThread& job, std::FILE* out)
{
    std::string overall, file;
    if (!out || !job.GetStatusTexts(overall, file))
        return;
    double fraction = 0.0, fileMinutes = 0.0, allMinutes = 0.0;
    std::string line = overall;
    if (job.GetTimeEstimates(fraction, fileMinutes, allMinutes) && fileMinutes > 0.0)
        line += "; " + std::to_string(ProgressPosition(fraction)) + "% of the file, " +
                FileRemainingText(fraction, fileMinutes) + ", " + AllFilesText(allMinutes);
    std::fprintf(out, "%s\n", line.c_str());
    std::fflush(out);
}

}  // namespace

int DrainMessages(StatusThread& log, std::FILE* out, bool& lineOpen)
{
    std::array<char, StatusThread::kSlotChars> text{};
    uint8_t level = 0;
    bool continues = false;
    int moved = 0;
    while (log.NextMessage(text, level, continues)) {
        ++moved;
        if (!out)
            continue;
        if (continues && lineOpen) {
            std::fprintf(out, "%s", text.data());
        } else if (continues) {
            // A progress line ended the line this message continues.
            std::fprintf(out, "    ...%s", text.data());
        } else {
            if (lineOpen)
                std::fputc('\n', out);
            std::fprintf(out, "%s", text.data());  // the ring's text carries its prefix already
        }
        lineOpen = true;
    }
    if (out)
        std::fflush(out);
    return moved;
}

FolderRunResult RunFolderOnce(const FolderRunOptions& options)
{
    FolderRunResult result;
    const fs::path source = TextField(options.settings.SourceFolder);

    StatusThread log;
    E57FileManager manager(std::to_string(CQuillomatDlg::kVersionMajor) + "." + std::to_string(CQuillomatDlg::kVersionMinor),
                           &log);

    // The engines' arrays and the main array sized for the recordings there are, not for the
    // largest recording the program could meet: the dialog's sizes take well over a gigabyte.
    McoreOptions sizes;
    ProcessingMCoreThread::MeasureRecordings(CompleteRecordings(source), sizes.maxLines, sizes.maxWaveforms);
    sizes.engines = options.engines;
    sizes.pulseFile = options.pulseFile;
    const int engines = ProcessingMCoreThread::ResolveEngineCount(options.engines);
    const uint64_t room = ProcessingMCoreThread::MainRoom(engines, sizes.maxLines, sizes.maxWaveforms);
    sizes.mainPoints = static_cast<uint32_t>(std::min<uint64_t>(room, sizes.mainPoints));

    bool lineOpen = false;
    {
        ProcessingMainThread job(log, MakeMcoreJobController(log, manager, sizes), &manager, nullptr);
        job.HandOver(options.settings, std::string(), ProcessingMainThread::kFolderJob);

        auto lastProgress = std::chrono::steady_clock::now();
        for (;;) {
            DrainMessages(log, options.messages, lineOpen);
            // The job lists the folder once the engines are up (or have failed to start).
            if (job.Rescans() > 0) {
                if (!job.MemoryReady())
                    break;
                if (job.QueuedCount() == 0 && !AnyInProgress(job)) {
                    result.started = true;
                    break;
                }
            }
            const auto now = std::chrono::steady_clock::now();
            if (now - lastProgress >= std::chrono::milliseconds(options.progressMs)) {
                lastProgress = now;
                // Both usually reach one terminal: the progress line gets a line of its own.
                if (lineOpen && options.messages && options.progress) {
                    std::fputc('\n', options.messages);
                    std::fflush(options.messages);
                    lineOpen = false;
                }
                ShowProgress(job, options.progress);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    DrainMessages(log, options.messages, lineOpen);
    if (lineOpen && options.messages)
        std::fputc('\n', options.messages);

    CaseFreeFiles outputs;
    for (const fs::path& recording : CompleteRecordings(source))
        result.recordings.push_back({recording, OutputsExist(recording, options.settings, std::nullopt, outputs)});
    return result;
}

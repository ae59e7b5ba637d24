// The E57 step of a script job: aggregating a recording's E57 files and removing the temporary ones.
#include "processing_app/ProcessingMainThread.h"

#include <algorithm>

#include "processing/E57Output.h"
#include "processing/RecordingOutputs.h"
#include "processing_app/ProcessingMainThreadHelpers.h"
#include "processing_app/RecordingFiles.h"
#include "processing_app/StatusThread.h"

namespace fs = std::filesystem;

namespace {

// True when `path` lies strictly inside `root` (after resolving "..", links and the like).
bool LiesInside(const fs::path& path, const fs::path& root)
{
    std::error_code ec;
    const fs::path p = fs::weakly_canonical(path, ec);
    if (ec)
        return false;
    const fs::path r = fs::weakly_canonical(root, ec);
    if (ec)
        return false;
    const fs::path relative = p.lexically_relative(r);
    return !relative.empty() && *relative.begin() != ".." && relative != ".";
}

// True when `path` lies strictly inside `root` by name (both made absolute, "." and ".." steps
// resolved, links not followed).
bool NamedInside(const fs::path& path, const fs::path& root)
{
    std::error_code ec;
    const fs::path p = fs::absolute(path, ec).lexically_normal();
    const fs::path r = fs::absolute(root, ec).lexically_normal();
    const fs::path relative = p.lexically_relative(r);
    return !relative.empty() && *relative.begin() != ".." && relative != ".";
}

}  // namespace

void ProcessingMainThread::Aggregate(const ScriptLine& line)
{
    std::vector<fs::path> folders;
    if (controller_)
        folders = controller_->AggregationFolders();
    const fs::path root = line.aggregation;
    std::string pattern;
    {
        std::lock_guard lock(lock_);
        pattern = patternName_;
    }
    log_.Log("%s", "");
    bool allWritten = true;
    int written = 0;
    // Deleting is decided again now: a folder mounted or linked in since the line was checked
    // would otherwise take the target's results with the temporary files.
    const std::string deletionRemoves = line.deleteTemporary ? DeletionRemovesResults(line) : std::string();
    if (!deletionRemoves.empty())
        log_.LogLevel(kLevelError, "ERROR: The temp aggregation files are kept: %s",
                      deletionRemoves.substr(deletionRemoves.find_first_not_of(' ')).c_str());
    const bool deleting = line.deleteTemporary && deletionRemoves.empty();
    // The pattern's folder below the aggregation folder: the job wrote each recording's files into
    // a folder of its own there, and the aggregated file and the deletion take the very names it
    // wrote by (a pattern name may hold folders: "sub/p1" aggregates agg/sub/p1/<recording> into
    // <target>/sub/p1/<recording>.e57 and clears agg/sub/p1/<recording>, the folders the deletion
    // check compared).
    const fs::path patternFolder = root / pattern;
    for (const fs::path& folder : folders) {
        if (folder.empty())
            continue;
        // By name: the controller reports the folders it wrote below the aggregation folder as it
        // named them (a link on the way is the operator's; whether a deletion may pass it is
        // decided above).
        if (!NamedInside(folder, patternFolder)) {
            log_.LogLevel(kLevelError, "ERROR: %s lies outside the aggregation folder %s and is not aggregated",
                          folder.c_str(), patternFolder.c_str());
            allWritten = false;
            continue;
        }
        std::error_code ec;
        const fs::path relative =
            fs::absolute(folder, ec).lexically_normal().lexically_relative(fs::absolute(root, ec).lexically_normal());
        const fs::path parent = relative.parent_path();
        const std::string name = relative.filename().string();
        const fs::path output = AggregatedFilePath(line.target, parent.string(), name);
        const fs::path temporary = root / relative;
        std::optional<AwaitingAggregation> waiting;
        {
            std::lock_guard lock(lock_);
            if (const auto it = awaitingAggregation_.find(name); it != awaitingAggregation_.end())
                waiting = it->second;
        }
        if (waiting && !waiting->written) {
            // An aggregated file of some of its files would stand for a result that was not made.
            log_.LogLevel(kLevelError,
                          "ERROR: %s is not aggregated: a pattern line could not write its files there%s%s; the "
                          "recording is processed again at the next pass",
                          folder.c_str(), waiting->reason.empty() ? "" : ": ", waiting->reason.c_str());
            allWritten = false;
            continue;
        }
        if (!FindOrCreateFolder(output.parent_path())) {
            log_.LogLevel(kLevelError, "ERROR: Aggregation into %s failed: the folder %s cannot be made, the files of %s are kept",
                          output.c_str(), output.parent_path().c_str(), folder.c_str());
            allWritten = false;
            continue;
        }
        log_.Log("Aggregating files from folder...  %s", folder.c_str());
        log_.Log(line.multiScan ? "to multi-scan file...  %s" : "to single-scan file...  %s", output.c_str());
        log_.Log("%s", "");
        const bool done = manager_ && (line.multiScan ? manager_->AggregateMultiScan(folder.string(), output.string())
                                                      : manager_->AggregateSingleScan(folder.string(), output.string()));
        if (!done) {
            log_.LogLevel(kLevelError, "ERROR: Aggregation into %s failed, the files of %s are kept", output.c_str(),
                          folder.c_str());
            allWritten = false;
            continue;
        }
        // Only the files that went into the aggregated file may go (a folder can hold more
        // than the manager takes, or files of another spelling it does not take).
        const std::vector<std::string> aggregated = manager_->FileList();
        if (!fs::exists(output, ec)) {
            // Nothing was written: the folder held no point. That is the recording's result only
            // when every pattern line wrote its files and none kept a point; then the file is a
            // scan of no points, so the recording is not processed again at every pass.
            // Otherwise its files are gone or were never made, and it is taken again.
            const bool noPoints = waiting && waiting->lastLine && waiting->points == 0;
            bool emptyWritten = false;
            if (noPoints) {
                ProcessingSettings record;
                {
                    std::lock_guard lock(lock_);
                    record = job_;
                }
                double start = 0.0;
                emptyWritten = manager_->WriteEmptyScanFile(output.string(), "u_" + name, &record, &start);
            }
            if (!emptyWritten) {
                log_.LogLevel(kLevelError,
                              "ERROR: Aggregation into %s failed: %s holds %s; the recording is processed again at "
                              "the next pass",
                              output.c_str(), folder.c_str(),
                              noPoints ? "no point and its empty scan file could not be written"
                                       : aggregated.empty() ? "no E57 file to aggregate"
                                                            : "no point though its pattern lines kept points");
                allWritten = false;
                continue;
            }
        }
        ++written;
        {
            std::lock_guard lock(lock_);
            ++summary_.files;
            if (waiting && waiting->lastLine) {
                ++summary_.processed;
                summary_.points += waiting->points;
            }
        }
        if (deleting) {
            log_.Log("Deleting temp aggregation files from...  %s", temporary.c_str());
            DeleteTemporaryFiles(temporary, root, &aggregated);
            if (RemoveFolder(temporary))
                log_.Log("Deleting temp aggregation folder...  %s", temporary.c_str());
        }
    }
    if (controller_)
        controller_->ClearAggregationFolders();
    {
        std::lock_guard lock(lock_);
        awaitingAggregation_.clear();  // what was not aggregated now has no result
    }
    // The pattern's own temporary files only once every recording's aggregation was written:
    // until then they are the only copy of its results.
    if (deleting && allWritten && written > 0)
        DeletePatternFolder(patternFolder, root);
}

void ProcessingMainThread::DeletePatternFolder(const fs::path& patternFolder, const fs::path& root)
{
    log_.Log("Deleting temp aggregation files from...  %s", patternFolder.c_str());
    DeleteTemporaryFiles(patternFolder, root, nullptr);
    if (RemoveFolder(patternFolder))
        log_.Log("Deleting temp aggregation folder...  %s", patternFolder.c_str());
    // The levels of a pattern name that holds folders, each only when empty.
    std::error_code ec;
    const fs::path levels =
        fs::absolute(patternFolder, ec).lexically_normal().lexically_relative(fs::absolute(root, ec).lexically_normal());
    for (fs::path level = levels.parent_path(); !level.empty() && level != "." && *level.begin() != "..";
         level = level.parent_path())
        if (RemoveFolder(root / level))
            log_.Log("Deleting temp aggregation folder...  %s", (root / level).c_str());
    if (RemoveFolder(root))
        log_.Log("Deleting temp aggregation folder...  %s", root.c_str());
    log_.Log("%s", "");
}

void ProcessingMainThread::DeleteTemporaryFiles(const fs::path& folder, const fs::path& within,
                                                const std::vector<std::string>* onlyTheseE57)
{
    if (!LiesInside(folder, within))
        return;
    std::error_code ec;
    std::vector<fs::path> doomed;
    for (fs::directory_iterator d(folder, ec), end; !ec && d != end; d.increment(ec)) {
        std::error_code kindError;
        if (!d->is_regular_file(kindError) || d->is_symlink(kindError))
            continue;
        const RecordingOutput* output = OutputOfFile(d->path());
        if (!output || !output->aggregationTemporary)
            continue;
        if (output->kind == OutputKind::E57 && onlyTheseE57 &&
            std::none_of(onlyTheseE57->begin(), onlyTheseE57->end(),
                         [&](const std::string& f) { return fs::path(f).lexically_normal() == d->path().lexically_normal(); }))
            continue;
        doomed.push_back(d->path());
    }
    for (const fs::path& file : doomed) {
        std::error_code removeError;
        fs::remove(file, removeError);
    }
}

bool ProcessingMainThread::RemoveFolder(const fs::path& folder)
{
    // Only an empty folder goes: whatever else lies in it stays with it.
    std::error_code ec;
    if (!fs::is_directory(folder, ec) || fs::is_symlink(folder, ec))
        return false;
    return fs::remove(folder, ec) && !ec;
}

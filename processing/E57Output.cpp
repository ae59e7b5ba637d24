#include "processing/E57Output.h"

#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <system_error>

#include "utils/AtomicFileWriter.h"
#include "processing/OutputPaths.h"
#include "utils/MessageSink.h"

namespace fs = std::filesystem;

namespace {

std::string Text(const char* field, std::size_t size)
{
    return std::string(field, strnlen(field, size));
}

// Where a part of `nominal` ("a/0315_1200_u.e57") is written while the recording's file is
// built: a hidden name with this process's id, a number of its own and ".part", in the same
// folder. No recording, no output and no other job's part can bear it, so the output only ever
// removes a file it made itself - never the "_u.e57" file of a recording that happens to be
// named "0315_1200_u".
fs::path PartPathOf(const fs::path& nominal)
{
    static std::atomic<unsigned long> serial{0};
    const std::string ending = "." + std::to_string(::getpid()) + "-" + std::to_string(serial.fetch_add(1) + 1) + ".part";
    const std::string file = nominal.filename().string();
    // A name too long to bear the ending has a stand-in (AtomicFileWriter.h), hidden as well.
    const std::string name = 1 + file.size() + ending.size() > NAME_MAX ? LongNameStandIn(file) + ending
                                                                        : "." + file + ending;
    return nominal.parent_path() / name;
}

void RemoveOwnParts(const fs::path& saturated, const fs::path& unsaturated)
{
    std::error_code ec;
    fs::remove(saturated, ec);
    fs::remove(unsaturated, ec);
}

}  // namespace

std::string E57Output::ScanNameOf(const fs::path& partFile)
{
    std::string name = partFile.filename().string();
    if (name.size() < 4)
        return name;
    name.resize(name.size() - 4);  // ".e57"
    if (name.size() < 2)
        return name;
    const char kind = name.back();
    return std::string(1, kind) + "_" + name.substr(0, name.size() - 2);
}

bool E57Output::AddAggregationFolder(const fs::path& folder)
{
    for (const fs::path& f : m_aggregationFolders)
        if (f == folder)
            return false;
    if (m_aggregationFolders.size() >= kMaxAggregationFolders) {
        Log(m_logger, kLevelError, "ERROR: Too many aggregation folders, %s is not aggregated", folder.c_str());
        return false;
    }
    m_aggregationFolders.push_back(folder);
    return true;
}

// The manager writes every scan file under a temporary name and moves it into place complete.
bool E57Output::WriteEmpty(const fs::path& path, const std::string& scanName, const OutputContext& context)
{
    double start = context.startSeconds;
    return m_files.WriteEmptyScanFile(path.string(), scanName, &context.settings, &start);
}

// The manager builds the combined file under a temporary name of its own and removes the parts
// only once the file is in place.
bool E57Output::Combine(const fs::path& saturated, const fs::path& unsaturated, const fs::path& output)
{
    return m_files.CombineScanFiles({saturated.string(), unsaturated.string(), std::string()}, output.string());
}

bool E57Output::WriteE57Output(const OutputContext& context, const PtArray& points)
{
    const ProcessingSettings& s = context.settings;
    const fs::path source = Text(s.SourceFolder, sizeof s.SourceFolder);
    const fs::path target = Text(s.TargetFolder, sizeof s.TargetFolder);
    const bool aggregate = context.scriptJob && context.aggregate;

    // 1. The output folder: for an aggregating script job the recording's own folder.
    fs::path folder = target;
    if (aggregate) {
        std::string own = context.recordingPath.filename().string();
        own.resize(own.size() >= 4 ? own.size() - 4 : 0);
        folder = target / own;
        if (!CreateFolderTree(folder, m_logger))
            return false;
        AddAggregationFolder(folder);
    }

    // 2, 3. During aggregation the ordinary place holds a placeholder, so the job thread finds
    // the recording done. (Without aggregation an empty array's placeholder is written below,
    // at the same place, with the unsaturated scan's name.)
    fs::path plain;
    if (context.aggregate && (!context.aggregationSuffix.empty() || points.Count() == 0) &&
        MakeOutputPath(context.outputName, source, target, ".e57", plain, m_logger))
        WriteEmpty(plain, std::string(), context);

    // 4. Part paths.
    fs::path saturated, unsaturated;
    bool good = false;
    if (!context.aggregate) {
        good = MakeOutputPath(context.outputName, source, folder, ".e57", plain, m_logger) &&
               MakeOutputPath(context.outputName, source, folder, "_s.e57", saturated, m_logger) &&
               MakeOutputPath(context.outputName, source, folder, "_u.e57", unsaturated, m_logger);
    } else {
        const std::string& suffix = context.aggregationSuffix;
        good = MakeOutputPathWithSuffix(context.outputName, source, folder, ".e57", plain, suffix, m_logger) &&
               MakeOutputPathWithSuffix(context.outputName, source, folder, "_s.e57", saturated, suffix, m_logger) &&
               MakeOutputPathWithSuffix(context.outputName, source, folder, "_u.e57", unsaturated, suffix, m_logger);
    }
    if (!good)
        return false;

    // Which kinds of valid points there are: the walk ends once both are found, as it usually
    // does within the first lines, instead of running through the whole array.
    bool anyValid = false, anyUnsaturated = false, anySaturated = false;
    for (const ProcessedPoint& p : points.Points()) {
        if (!p.valid)
            continue;
        anyValid = true;
        (p.saturated ? anySaturated : anyUnsaturated) = true;
        if (anySaturated && anyUnsaturated)
            break;
    }

    // 5. Unsaturated scan.
    const std::string unsaturatedName = ScanNameOf(unsaturated);
    const std::string saturatedName = ScanNameOf(saturated);
    if (!anyValid)
        return context.aggregate ? true : WriteEmpty(plain, unsaturatedName, context);

    double start = context.startSeconds;
    float pan = context.pan;
    float tilt = context.tilt;
    const uint32_t variants = s.OutputVariants;

    // 5-7 in one: the file the parts would combine into, written at once where the manager can.
    // No part is made then, so none is removed: a file named like a part is another
    // recording's output.
    if (variants == 0 || variants == 3) {
        const std::optional<bool> written = m_files.WriteRecordingFile(
            points, plain.string(), saturatedName, unsaturatedName, &start, &pan, &tilt, &s);
        if (written)
            return *written;
    }

    // Combined into one file, the parts are this job's own temporary files; kept as they are
    // (OutputVariants 1 and 2) they are the recording's outputs under their ordinary names.
    const bool combine = variants == 0 || variants == 3;
    const fs::path saturatedPart = combine ? PartPathOf(saturated) : saturated;
    const fs::path unsaturatedPart = combine ? PartPathOf(unsaturated) : unsaturated;

    const bool unsaturatedWritten =
        anyUnsaturated ? m_files.WriteScanFile(points, unsaturatedName, unsaturatedPart.string(), &start, &pan,
                                               &tilt, &s, 1)
                       : m_files.WriteEmptyScanFile(unsaturatedPart.string(), unsaturatedName, &s, &start);

    // 6. Saturated scan: not attempted after a failed unsaturated one.
    bool saturatedWritten = false;
    if (variants == 0 || variants == 1 || variants == 3) {
        if (!unsaturatedWritten)
            saturatedWritten = false;
        else if (anySaturated)
            saturatedWritten =
                m_files.WriteScanFile(points, saturatedName, saturatedPart.string(), &start, &pan, &tilt, &s, 0);
        else
            saturatedWritten = m_files.WriteEmptyScanFile(saturatedPart.string(), saturatedName, &s, &start);
    }

    // 7. One file of both scans. The parts are this job's temporary files: whatever becomes of
    // the combining, they go (the recording is processed again when its file is missing).
    if (combine) {
        if (!unsaturatedWritten || !saturatedWritten) {
            Log(m_logger, kLevelError, "ERROR: E57 scan not written, %s is not combined", plain.c_str());
            RemoveOwnParts(saturatedPart, unsaturatedPart);
            return false;
        }
        const bool combined = Combine(saturatedPart, unsaturatedPart, plain);
        RemoveOwnParts(saturatedPart, unsaturatedPart);
        return combined;
    }
    return unsaturatedWritten;
}

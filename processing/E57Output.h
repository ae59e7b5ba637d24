#pragma once
// The E57 output of a processed recording. The kept points go to the E57 manager as two scans,
// the valid unsaturated points and the valid saturated ones, in the recording's one ".e57"
// file, the saturated scan first. A manager that can writes that file at once from the points
// (E57ScanFiles::WriteRecordingFile); otherwise each scan is first written to a part file and
// the two parts are then combined into the file - the same file but for its GUIDs. Every scan
// carries the settings record, the recording's start time and its pan and tilt. A scan without
// points is a scan of zero points, so every expected file exists. The settings' OutputVariants 1
// and 2 keep the part files as the recording's files ("_u.e57", "_s.e57").
//
// Scan names come from the parts' ordinary names: "0315_1200_test_u.e57" gives
// "u_0315_1200_test". Parts that are combined are written under hidden names of their own
// (".0315_1200_test_u.e57.<pid>-<n>.part"): "0315_1200_test_u.e57" may be the E57 file of a
// recording named "0315_1200_test_u", which this output never touches.
//
// Nothing is lost on a failure: the file is built under a temporary name and moved into place
// when complete; the parts are combined only when both were written. The output removes its own
// parts once the combining is over, whatever its outcome; a failure is reported as such.
//
// For script jobs that aggregate their results the recording's files go into a folder of its
// own below the target folder, remembered for the aggregation at the end of the script.
//
// Runs on whichever thread the controller's output step gives it (the processing program's
// pipeline writes it on a thread of its own, beside the LAS and KLR files), while the
// controller holds the main array's lock: the points do not change meanwhile. One recording at
// a time. The list of aggregation folders is read by the job thread only when no recording is
// being processed.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "processing/PointOutput.h"
#include "processing/RecordingOutputs.h"

class MessageSink;

// What the output needs of the E57 manager (E57FileManager implements it in e57export).
class E57ScanFiles {
public:
    virtual ~E57ScanFiles() = default;
    // kind 1: the valid unsaturated points; 0: the valid saturated ones.
    virtual bool WriteScanFile(const PtArray& points, const std::string& scanName, const std::string& path,
                               const double* startSeconds, const float* pan, const float* tilt,
                               const ProcessingSettings* settings, int32_t kind) = 0;
    virtual bool WriteEmptyScanFile(const std::string& path, const std::string& scanName,
                                    const ProcessingSettings* settings, const double* startSeconds) = 0;
    // Writes `outputPath` with the scans of the parts in order, reads it back and only then
    // removes the parts; false (parts kept) otherwise.
    virtual bool CombineScanFiles(const std::vector<std::string>& parts, const std::string& outputPath) = 0;
    // The recording's one file at `path` written at once from the points: the file that
    // writing its two parts and combining them gives (the saturated scan, then the unsaturated
    // one, each of the valid points of its kind, a scan without points included), under a
    // temporary name, synced and moved into place only once complete. Nothing is written
    // twice nor read back, and no part file is made. std::nullopt from a manager that cannot:
    // the output then writes the parts and combines them.
    virtual std::optional<bool> WriteRecordingFile(const PtArray& points, const std::string& path,
                                                   const std::string& saturatedName,
                                                   const std::string& unsaturatedName, const double* startSeconds,
                                                   const float* pan, const float* tilt,
                                                   const ProcessingSettings* settings)
    {
        return std::nullopt;
    }
};

// What the processing program needs of the E57 manager: the output's scan files and the
// aggregation of a script job's folders (E57FileManager implements it; the windowless run
// reaches it through the E57 module it loads only when an E57 file is to be written).
class E57Files : public E57ScanFiles {
public:
    // The E57 files of `folder` as one multi-scan (or single-scan) file at `outputPath`.
    virtual bool AggregateMultiScan(const std::string& folder, const std::string& outputPath) = 0;
    virtual bool AggregateSingleScan(const std::string& folder, const std::string& outputPath) = 0;
    // The files the last aggregation listed.
    virtual const std::vector<std::string>& FileList() const = 0;
};

class E57Output final : public PointOutput {
public:
    static constexpr std::size_t kMaxAggregationFolders = 100;

    E57Output(E57ScanFiles& files, MessageSink* logger = nullptr) : m_files(files), m_logger(logger) {}

    const char* Name() const override { return OutputOf(OutputKind::E57).name; }
    bool Enabled(const ProcessingSettings& settings) const override { return OutputOn(settings, OutputOf(OutputKind::E57)); }
    bool Write(const OutputContext& context, const PtArray& points) override { return WriteE57Output(context, points); }

    bool WriteE57Output(const OutputContext& context, const PtArray& points);

    // The scan name of a part file: "a/0315_1200_test_u.e57" -> "u_0315_1200_test".
    static std::string ScanNameOf(const std::filesystem::path& partFile);

    // False when the folder is listed already or the list is full (the latter with an error:
    // that recording would be missing from the aggregation).
    bool AddAggregationFolder(const std::filesystem::path& folder);
    const std::vector<std::filesystem::path>& GetAggregationFolders() const { return m_aggregationFolders; }

private:
    bool WriteEmpty(const std::filesystem::path& path, const std::string& scanName, const OutputContext& context);
    bool Combine(const std::filesystem::path& saturated, const std::filesystem::path& unsaturated,
                 const std::filesystem::path& output);

    E57ScanFiles& m_files;
    MessageSink* m_logger;
    std::vector<std::filesystem::path> m_aggregationFolders;
};

#pragma once
// E57FileManager: the processing program's one entry to E57 output. It writes the E57 files of
// a processed recording (one scan per file) and combines existing E57 files into one
// multi-scan file (one data3D entry per source scan) or one single-scan file (all source scans
// merged), with one E57Interface for writing and one for reading.
//
// Runs on its caller's thread (the processing controller or the script runner), one operation
// at a time; it takes no locks. Messages go to the program's logger, never to a dialog.
//
// Source files are outside input: each is read through completely before any of it is copied,
// so a damaged, truncated or foreign file is skipped with a message instead of leaving half a
// scan in the output. An aggregation reports success only when the output was written and read
// back with every copied point.
#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "e57export/E57Interface.h"
#include "processing/E57Output.h"

class MessageSink;
class PtArray;
struct ProcessingSettings;

class E57FileManager final : public E57Files {
public:
    static constexpr int kMaxFiles = 100;

    explicit E57FileManager(std::string versionText, MessageSink* logger = nullptr);
    E57FileManager(const E57FileManager&) = delete;
    E57FileManager& operator=(const E57FileManager&) = delete;

    // One processed point array as a one-scan file. Selection 0: the valid saturated points;
    // 1: the valid unsaturated ones. Offsets (pan, tilt of the recording) may be null: then
    // both are -999.0. True when the file was written with every selected point.
    bool WriteScanFile(const PtArray& points, const std::string& scanName, const std::string& filePath,
                       const double* dateTime, const float* azimuthOffset, const float* elevationOffset,
                       const ProcessingSettings* settings, int32_t selection, bool normals);
    // The output's scans carry no normals.
    bool WriteScanFile(const PtArray& points, const std::string& scanName, const std::string& filePath,
                       const double* dateTime, const float* azimuthOffset, const float* elevationOffset,
                       const ProcessingSettings* settings, int32_t selection) override
    {
        return WriteScanFile(points, scanName, filePath, dateTime, azimuthOffset, elevationOffset, settings, selection,
                             false);
    }
    // The file of a scan that has no point to hold: a valid scan of zero points. The scan-file
    // writes go to "<filePath>.part", synced and renamed into place once complete.
    bool WriteEmptyScanFile(const std::string& filePath, const std::string& scanName, const ProcessingSettings* settings,
                            const double* dateTime) override;

    // A recording's one file of both scans written at once from its points (its settings,
    // start time and pan and tilt as WriteScanFile takes them): byte for byte what writing its
    // two part files and combining them gives (CombineScanFiles) but for the GUIDs, which are
    // new in every file. Written under "<filePath>.<process id>.part", synced and renamed into
    // place once complete; never read back, as no one-scan file is.
    std::optional<bool> WriteRecordingFile(const PtArray& points, const std::string& filePath,
                                           const std::string& saturatedName, const std::string& unsaturatedName,
                                           const double* dateTime, const float* azimuthOffset,
                                           const float* elevationOffset, const ProcessingSettings* settings) override;

    // The E57 files of a folder as one multi-scan (or single-scan) file. Nothing when the
    // folder text is empty. The output file itself is never one of the sources. Scans
    // without points are left out. The file-level scan-angle extents are those of all the
    // points written.
    bool AggregateMultiScan(const std::string& folder, const std::string& outputPath) override;
    bool AggregateSingleScan(const std::string& folder, const std::string& outputPath) override;

    // The list ends at its first empty text. True when the output was written and read back
    // complete, or when the list names no file or the files hold no point (nothing written). The file is built under "<outputPath>.<process id>.part" and
    // renamed once it read back complete, so no half-built file ever carries the final name.
    bool BuildMultiScanFile(const std::vector<std::string>& files, const std::string& outputPath);
    bool BuildSingleScanFile(const std::vector<std::string>& files, const std::string& outputPath);
    // The part files of one recording ("_s" then "_u") combined into its file, scans without
    // points included; the parts are removed only after the combined file was written and
    // read back. Only failures are logged: it runs inside the recording's processing.
    bool CombineScanFiles(const std::vector<std::string>& parts, const std::string& outputPath) override;

    void ListE57Files(const std::string& folder);
    void AddE57File(const std::string& folder, const std::string& name);
    const std::vector<std::string>& FileList() const override { return m_files; }
    const E57FileConfig& FileConfig() const { return m_config; }

    E57Interface& Writer() { return m_writer; }
    E57Interface& Reader() { return m_reader; }

private:
    using AngleExtents = E57AngleExtents;
    struct SourceScan {
        std::string name;
        std::string guid;
        uint64_t points = 0;
        E57IndexBounds index;  // declared bounds widened to the values found
        bool hasIntensity = false;
        E57IntensityLimits intensity;
        bool hasCartesian = false;
        E57CartesianBounds cartesian;
        int64_t renumberedColumnMaximum = 0;  // single-scan build: largest column after renumbering
        AngleExtents angles;                  // of the points, when they carry scan angles
    };
    // A recording's part files (all scans, all or nothing) or an aggregation (measured scans;
    // what was copied is published even when a source was skipped).
    enum class MultiScanBuild { RecordingParts, Aggregation };
    struct SourceFile {
        std::string path;
        std::vector<SourceScan> scans;
    };

    bool InspectSource(const std::string& path, SourceFile& source, bool renumber = false);
    bool CheckOutputNotSource(const std::vector<std::string>& files, const std::string& outputPath);
    // The first source's file fields; a source without a file GUID (another writer's) gives the
    // built file one named by the sources' scans, so that a build of the same files is the same.
    E57RootFields RootFieldsFromConfig(const std::vector<SourceFile>& sources);
    // Copies scan k of the reader's file to the writer's current scan; false when a block was
    // refused. `renumber` shifts column indices (single-scan build).
    bool CopyPoints(int32_t scan, bool renumber, uint64_t& copied);
    void RenumberColumns(int n);
    void ClearBlock();
    // Reads the file built at `builtPath` back; failures are reported under `outputPath`.
    bool VerifyOutput(const std::string& builtPath, const std::string& outputPath,
                      const std::vector<uint64_t>& pointsPerScan);
    // Closes the file built under `temporary`, reads it back and moves it to `outputPath`; the
    // temporary file never outlives a failure. A build that skipped a source (`ok` false) is
    // moved into place only when `publishPartial` says so.
    bool FinishBuild(bool created, bool ok, const std::string& temporary, const std::string& outputPath,
                     const std::vector<uint64_t>& pointsPerScan, bool publishPartial);
    bool BuildMultiScan(const std::vector<std::string>& files, const std::string& outputPath, MultiScanBuild kind);
    static void SetAngleExtents(E57RootFields& root, const AngleExtents& angles);
    // Syncs the file built under `temporary` and renames it to `outputPath`; on failure the
    // temporary file is removed and the failure logged.
    bool Publish(const std::string& temporary, const std::string& outputPath);
    // The writer reset for a new file, with the recording's angle offsets and settings.
    void PrepareWriter(const float* azimuthOffset, const float* elevationOffset, const ProcessingSettings* settings);
    // Runs `write` on a temporary name and publishes the file under filePath when it succeeds.
    bool WriteThroughTemporary(const std::string& filePath, const std::function<bool(const std::string&)>& write);
    void DropTemporary(const std::string& temporary);

    MessageSink* m_logger;
    std::string m_versionText;
    std::vector<std::string> m_files;
    E57Interface m_writer;
    E57Interface m_reader;
    E57FileConfig m_config;
    E57PointBlock m_block;
    int64_t m_nLastLineId = -1;
    int64_t m_nColumnOffset = 0;
};

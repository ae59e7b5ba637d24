#pragma once
// E57Interface: writes and reads E57 point-cloud files through our E57 layer, one file at a
// time, at most 100 scans per file and 100,000 scan lines per scan. The E57 file manager keeps
// one for writing and one for reading and drives it from its caller's thread; the object takes
// no locks and is not for concurrent use.
//
// Its operations are split over several sources by subject: E57Interface.cpp (object, file
// creation, scan entries, line grouping, close), E57ScanHeaderWriter.cpp, E57PointWriter.cpp,
// E57ScanWrite.cpp (one processed point array as a one-scan file), E57FileReader.cpp,
// E57ScanHeaderReader.cpp and E57PointReader.cpp.
//
// Failures of the E57 layer arrive as e57::E57Exception. The operations that may fail on
// outside conditions (creating a file, writing a block, reading the file-level extension
// fields) catch it, tell the program's logger and return a failure; the others let it reach
// the caller, which decides what a broken source file means.
#include <algorithm>
#include <array>
#include <cfloat>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "e57/E57Foundation.h"
#include "e57export/E57PointBlock.h"
#include "e57export/E57ScanRecords.h"
#include "utils/ContentDigest.h"

class MessageSink;
class PtArray;
struct ProcessingSettings;

// The maker's file-level extension fields under the file root.
struct E57QuorinFields {
    float scanAzMin = 0.0f, scanAzMax = 0.0f;  // degrees
    float scanElMin = 0.0f, scanElMax = 0.0f;  // degrees
    float rangeStart = 0.0f, rangeEnd = 0.0f;  // metres
    float clutter = 0.0f;                      // metres, 0 with the clutter filter off
    float snr = 0.0f;                          // the low-intensity filter level
    uint8_t peaks = 0;                         // points per pulse
    float rotateX = 0.0f, rotateY = 0.0f, rotateZ = 0.0f;
    float transX = 0.0f, transY = 0.0f, transZ = 0.0f;
};

// Root elements of a new file beyond formatName and guid. What is not given is written with
// its default (versions 1.0, empty texts, date-time 0.0) or, for the extension values and
// quorin:version, left out.
struct E57RootFields {
    std::optional<double> creationDateTime;
    std::optional<int32_t> versionMajor;
    std::optional<int32_t> versionMinor;
    std::optional<E57QuorinFields> quorin;  // all fifteen fields, or none
    std::optional<std::string> e57LibraryVersion;
    std::optional<std::string> coordinateMetadata;
    std::optional<int32_t> isAtomicClockReferenced;
    std::optional<std::string> quorinVersion;
};

// Root values of a file read back (E57Interface::ReadFileConfig).
struct E57FileConfig {
    std::string formatName;
    std::string guid;
    uint32_t versionMajor = 1;  // what a file without the element is taken to be
    uint32_t versionMinor = 0;
    E57QuorinFields quorin;
    std::string libraryVersion;
    std::string coordinateMetadata;
    double creationDateTime = 0.0;
    uint32_t atomicClock = 0;
    uint32_t firstScanPointCount = 0;
};

// A GUID named by what it stands for, in registry notation
// ("{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case hex): the digest of a file's content
// with the role ("file", "scan 1") added, as a version-8 (custom) GUID. A file written again
// from the same data, on any machine and in any folder, is the same to the byte; different
// content gives different GUIDs.
std::string ContentGuidString(ContentDigest content, std::string_view role);

class E57Interface {
public:
    static constexpr int kMaxScans = 100;
    static constexpr int kMaxScanLines = 100000;
    static constexpr int kBlockSize = E57PointBlock::kSize;
    static constexpr float kNoOffset = -999.0f;  // angle offset when the recording gave none

    // The version text is named in the block-write error; messages go to the logger (none:
    // they are dropped).
    explicit E57Interface(std::string versionText, MessageSink* logger = nullptr);
    ~E57Interface();
    E57Interface(const E57Interface&) = delete;
    E57Interface& operator=(const E57Interface&) = delete;

    // Releases the file (a file being written is abandoned, not completed) and every held
    // record; the file name, scan names, angle offsets and processing values stay.
    void Reset();

    // --- writing: file, scan entries, grouping -------------------------------------------
    bool CreateNewFile(const std::string& fileName, const std::string& scanName, const std::string& fileGuid,
                       const std::string& scanGuid, bool normals, const E57RootFields& fields);
    // Appends a scan entry and makes it current. False (nothing added) past 100 scans or
    // without an open file.
    bool AddScan(const std::string& scanName, const std::string& scanGuid);
    // Ends the current scan of a file that stays open: its points and grouping records.
    void WritePointGrouping();
    // Ends the current scan and the file and resets. True when the file was written
    // completely (false also when none was open). The data are not yet synced to the disk:
    // whoever publishes the file does that before giving it its final name.
    bool CloseFile();

    // --- scan header ------------------------------------------------------------------------
    void WriteScanHeader(E57ScanLimits* limits, E57ScanInfo* info);
    // The current scan's pointGroupingSchemes/groupingByLine; needs its indexBounds.
    bool CreatePointGrouping();

    // --- points -------------------------------------------------------------------------------
    // Writes the first n (1..100) points of the block's arrays named by the mask. The first
    // block of a scan fixes the scan's fields and binds the buffers to that block object.
    bool WriteScanData(int n, E57PointBlock& block, uint32_t fields);
    void SetCoordinateMode(int32_t mode) { m_nCoordinateMode = mode; }

    // --- one processed point array as a one-scan file ---------------------------------------
    void SetProcessingSettings(const ProcessingSettings* settings);
    void SetAngleOffsets(float azimuth, float elevation) { m_fAzOffset = azimuth; m_fElOffset = elevation; }
    // Selection 0 keeps the valid points whose saturated flag is set, 1 those whose flag is
    // clear. False when the file could not be created or points were lost.
    bool WriteScan(const PtArray& points, E57PointBlock& block, const std::string& fileName, const std::string& scanName,
                   const double* dateTime, int32_t selection, bool normals);
    // A recording's points as one file of two scans: the valid saturated points, then the valid
    // unsaturated ones (a scan without points included), the file the combining of the
    // recording's two one-scan files gives, written at once from the points. False when the
    // file could not be created or points were lost; the file is then incomplete.
    bool WriteRecordingScans(const PtArray& points, E57PointBlock& block, const std::string& fileName,
                             const std::string& saturatedName, const std::string& unsaturatedName,
                             const double* dateTime);
    void WriteScanBounds(int32_t largestPosition, int32_t lastLine, const E57CartesianBounds& bounds);
    // Points handed to the file; lostPoints receives how many of them the file refused.
    uint32_t WriteScanPoints(const PtArray& points, E57PointBlock& block, int32_t selection, bool normals,
                             uint32_t& lostPoints);
    static void ClearPointBuffers(E57PointBlock& block);

    // --- reading --------------------------------------------------------------------------------
    bool OpenExistingFile(const std::string& path);
    bool ReadFileConfig(E57FileConfig& config);
    void ReadScanHeader(int32_t scan, std::string* name, std::string* guid, E57ScanLimits* limits, E57ScanInfo* info);
    static void EmptyScanRecords(E57ScanLimits& limits, E57ScanInfo& info);
    static void ZeroScanRecords(E57ScanLimits* limits, E57ScanInfo* info);
    // Next block (up to 100 points) of the scan into the block's coordinates and the masked
    // arrays; fewer than 100 ends the scan.
    int32_t ReadScanData(int32_t scan, E57PointBlock& block, uint32_t fields);
    void CountScanLines();
    // The scan's points carry the maker's scan angles (quorin:scanAz and quorin:scanEl).
    bool HasScanAngles(int32_t scan) const;

    // --- state ------------------------------------------------------------------------------------
    bool HasImageFile() const { return m_imageFile.has_value(); }
    const std::string& FileName() const { return m_fileName; }
    // The name messages give the file: the one the operator will find, when the file is built
    // under a temporary name; for the one WriteScan that follows.
    void SetNameInMessages(std::string name) { m_nameInMessages = std::move(name); }
    const std::string& NameInMessages() const { return m_nameInMessages.empty() ? m_fileName : m_nameInMessages; }
    // Scans of the file read (the data3D child count, at most 100), 0 without a file.
    int32_t ScanCount() const;
    int32_t CurrentScan() const { return m_nCurrentScan; }
    int32_t ScanLineCount() const { return m_nScanLineCount; }
    uint32_t RunningPointCount() const { return m_nRunningPointCount; }
    const std::string& ScanName(int32_t scan) const { return m_scanNames.at(static_cast<size_t>(scan)); }
    const std::string& ScanGuid(int32_t scan) const { return m_scanGuids.at(static_cast<size_t>(scan)); }
    const E57ScanLimits& ScanLimits(int32_t scan) const { return m_scanLimits.at(static_cast<size_t>(scan)); }
    const E57ScanInfo& ScanInfo(int32_t scan) const { return m_scanInfo.at(static_cast<size_t>(scan)); }
    std::array<float, 3> CoordinateScale() const { return m_coordinateScale; }
    float AzimuthOffset() const { return m_fAzOffset; }
    float ElevationOffset() const { return m_fElOffset; }
    // The line-grouping table of the current scan, line r: group id (the line's columnIndex
    // value), first point, point count; 0 for a line the scan has not written.
    int64_t GroupId(int32_t line) const { return GroupEntry(m_groupId, line); }
    uint32_t GroupStart(int32_t line) const { return GroupEntry(m_groupStart, line); }
    uint32_t GroupCount(int32_t line) const { return GroupEntry(m_groupCount, line); }


private:
    // The processing settings every written file records: range window, clutter, SNR, peaks.
    void PutSettings(E57QuorinFields& q) const;
    // What a file holds besides its GUIDs: its scans' names, the digests of their points, the
    // recording's time and the settings (E57ScanWrite.cpp).
    ContentDigest DigestOfContent(std::initializer_list<std::string_view> names,
                                  std::initializer_list<std::array<uint8_t, 16>> scans, const double* dateTime,
                                  bool normals) const;
    // E57Interface.cpp
    void ClearGroupingTables();
    template <typename T>
    static T GroupEntry(const std::vector<T>& table, int32_t line) {
        return line >= 0 && static_cast<size_t>(line) < table.size() ? table[static_cast<size_t>(line)] : T{};
    }
    bool GrowGroupingTables(size_t lines);  // room for `lines` entries at least (E57PointWriter.cpp)
    void WriteGroupingRecords();
    void CreateGroupsVector();
    void EndPointsOfScan();
    void Report(const char* text) const;
    void ReportException(const e57::E57Exception& e, const char* function) const;
    // A failed write of the file (a full disk) is said once with the system's reason; true when
    // `e` is one (or one was said already), so the caller says nothing more.
    bool ReportWriteFailure(const e57::E57Exception& e);
    // E57PointWriter.cpp
    bool CreatePointPrototype(uint32_t fields);
    bool BindPointBuffers(E57PointBlock& block, uint32_t fields);
    static void ComputeNormals(int n, E57PointBlock& block);
    bool UpdateLineIndex(int n, const E57PointBlock& block);
    int CountNewLines(int n, const E57PointBlock& block) const;
    // E57ScanHeaderReader.cpp
    void ReadCartesianBounds(int32_t scan, std::unique_ptr<E57CartesianBounds>& slot);
    void ReadSphericalBounds(int32_t scan, std::unique_ptr<E57SphericalBounds>& slot);
    void ReadIndexBounds(int32_t scan, std::unique_ptr<E57IndexBounds>& slot);
    void ReadIntensityLimits(int32_t scan, std::unique_ptr<E57IntensityLimits>& slot);
    void ReadColorLimits(int32_t scan, std::unique_ptr<E57ColorLimits>& slot);
    void ReadPose(int32_t scan, std::unique_ptr<E57Pose>& slot);
    void ReadAcquisitionTimes(int32_t scan, std::unique_ptr<E57Acquisition>& slot);
    void ReadNameAndDescription(int32_t scan, std::unique_ptr<E57TextInfo>& slot);
    void ReadSensorInfo(int32_t scan, std::unique_ptr<E57SensorInfo>& slot);
    void ReadEnvironment(int32_t scan, std::unique_ptr<E57Environment>& slot);
    // E57FileReader.cpp
    bool OpenImageFile(const std::string& path);
    bool ReadScanHeaders();
    // E57PointReader.cpp
    void ReleasePointReader();

    const e57::StructureNode* Scan(int32_t scan) const;
    E57IndexBounds* CurrentIndexBounds() const;

    MessageSink* m_logger;
    std::string m_versionText;

    std::string m_fileName;
    std::string m_nameInMessages;
    std::optional<e57::ImageFile> m_imageFile;
    std::optional<e57::StructureNode> m_root;
    std::optional<e57::VectorNode> m_data3D;
    std::optional<e57::VectorNode> m_images2D;
    std::array<std::optional<e57::StructureNode>, kMaxScans> m_scans;
    std::optional<e57::CompressedVectorNode> m_points;
    std::optional<e57::CompressedVectorNode> m_groups;
    std::optional<e57::StructureNode> m_groupingByLine;
    std::optional<e57::CompressedVectorWriter> m_pcvWriter;
    std::optional<e57::CompressedVectorReader> m_pointReader;
    int32_t m_nReaderScan = -1;        // the scan the held point reader belongs to
    std::vector<e57::SourceDestBuffer> m_pointBuffers;
    std::vector<e57::SourceDestBuffer> m_groupBuffers;
    const E57PointBlock* m_boundBlock = nullptr;  // the block the point buffers are bound to
    uint32_t m_boundFields = 0;

    int32_t m_nCoordinateMode = 1;  // 1: Cartesian, the only mode written
    int32_t m_nScaledCoordinates = 0;
    std::array<std::string, kMaxScans> m_scanNames;
    std::array<std::string, kMaxScans> m_scanGuids;
    std::array<E57ScanLimits, kMaxScans> m_scanLimits;
    std::array<E57ScanInfo, kMaxScans> m_scanInfo;
    std::array<float, 3> m_coordinateScale{};
    bool m_bNormals = true;
    int32_t m_nCurrentScan = 0;
    int64_t m_nImageCount = 0;
    int32_t m_nScanLineCount = 0;
    uint32_t m_nRunningPointCount = 0;
    std::array<bool, kMaxScans> m_prototypePending{};
    uint32_t m_nFirstBlockCount = 0;
    // Grown as lines are written (GrowGroupingTables), never beyond kMaxScanLines.
    std::vector<int64_t> m_groupId;      // idElementValue of line r
    std::vector<uint32_t> m_groupStart;  // startPointIndex of line r
    std::vector<uint32_t> m_groupCount;  // pointCount of line r
    size_t m_nGroupEntriesUsed = 0;      // entries of the three tables written since the last clear

    bool m_bWriteFailed = false;  // the file's write failed (a full disk); said once
    bool m_bHasLibraryVersion = false;
    bool m_bHasCoordinateMetadata = false;
    bool m_bHasDateTimeValue = false;
    bool m_bHasAtomicClock = false;
    bool m_bNoName = false;
    bool m_bScanEnded = false;  // the current scan's points and groups are written

    float m_fAzOffset = kNoOffset;
    float m_fElOffset = kNoOffset;
    float m_fRangeStart = 0.0f;
    float m_fRangeEnd = 0.0f;
    float m_fClutter = 0.0f;
    float m_fSnr = 0.0f;
    uint8_t m_nPeaks = 0;
    int64_t m_nLastLineId = -1;
};

// The scan-angle extents of a file's points, widened scan by scan; a file without any point
// carries the value of a missing angle.
struct E57AngleExtents {
    float azMin = FLT_MAX, azMax = -FLT_MAX, elMin = FLT_MAX, elMax = -FLT_MAX;
    bool Any() const { return azMin <= azMax; }
    void Add(float az, float el) {
        azMin = std::min(azMin, az);
        azMax = std::max(azMax, az);
        elMin = std::min(elMin, el);
        elMax = std::max(elMax, el);
    }
    void Add(const E57AngleExtents& o) {
        if (!o.Any()) return;
        Add(o.azMin, o.elMin);
        Add(o.azMax, o.elMax);
    }
    void WriteTo(E57QuorinFields& q) const {
        q.scanAzMin = Any() ? azMin : E57Interface::kNoOffset;
        q.scanAzMax = Any() ? azMax : E57Interface::kNoOffset;
        q.scanElMin = Any() ? elMin : E57Interface::kNoOffset;
        q.scanElMax = Any() ? elMax : E57Interface::kNoOffset;
    }
};

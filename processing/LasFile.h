#pragma once
// LAS point files of the processing program, both directions.
//
// Written: ASPRS LAS point data format 0, version bytes 1.3 with the 227-byte header layout of
// LAS 1.2, one GeoKey projection record and 20-byte records from offset 297. Stored files hold
// exactly this layout, so it is kept byte for byte, including its own uses of two fields:
//   header   0 "LASF"; 6 global encoding 2; 8 project id 3, 13, 0, "data"; 24 version 1.3;
//            26 "Korvaluni Sensor Data"; 58 "Korvaluni mesh v5.0"; 90 day of year, 92 year;
//            94 header size 227; 96 point offset 297; 100 one record; 104 format 0;
//            105 record length 20; 107 record count; 111 by return: count,0,0,0,0 (each
//            point is the one return of its pulse); 131 scales (1e-5 as a single-precision
//            value); 155 offsets 0; 179 max/min x, y, z of the file's stored points, scaled
//            (+-9e12 as single precision when it holds none)
//   record   227 reserved 0, "LASF_Projection", id 34735, length 16, "LASF Header";
//            281 key directory 1, 1, 0, 1 and one all-zero key
//   point    0 X, 4 Y, 8 Z (i32, coordinate / scale rounded to nearest); 12 intensity (u16);
//            14 0x49, or 0xC9 on the first and the last record of the point array; 15 0;
//            16 azimuth code, 18 elevation code (i16, angle x 1485 truncated): the elevation
//            code sits in the point source id, and a reloaded file is split into scan lines
//            wherever it changes
//   intensity 65535 when saturated or at 780 counts and above, else counts x 65535 / 780
//            truncated
//
// The bytes are LasWriter's (processing/LasWriter.h); which files a processed recording gets
// (_s.las with the saturated points, _u.las with the others, or one plain .las) and where they go
// is the processing program's output rule (processing/PointFileFormats.h), which WriteLasFiles
// applies with the program's full scale of 780 counts.
//
// Read: the record count comes from the file length ((length - 297) / 20), never from the
// header, and records are read from offset 297 with this writer's scale, in blocks of up to
// 1,024. Engines each read through their own LasFile; the lock serialises one object's reads.
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "processing/PointScale.h"
#include "processing/ProcessedPoint.h"
#include "utils/TimeTag.h"

class MessageSink;
class PtArray;

inline constexpr uint32_t kLasHeaderSize = 227;
inline constexpr uint32_t kLasPointOffset = 297;
inline constexpr uint32_t kLasRecordSize = 20;
inline constexpr uint32_t kLasReadBlock = 1024;
inline constexpr uint32_t kLasHeaderCountOffset = 107;
inline constexpr uint32_t kLasAngleCodeScale = 1485;
inline constexpr float kLasFullScaleCounts = 780.0f;

class LasFile {
public:
    // `scale`: the full scale a read record's 16-bit intensity is turned back into counts with.
    explicit LasFile(MessageSink* sink = nullptr, PointScale scale = kProcessingPointScale);
    ~LasFile();
    LasFile(const LasFile&) = delete;
    LasFile& operator=(const LasFile&) = delete;

    // Which files WriteLasFiles makes (the settings' OutputVariants, always 3 there).
    enum Variants : uint32_t {
        kPlainFile = 0,                // ".las" with every valid point
        kUnsaturatedOnly = 2,          // "_u.las" alone
        kSaturatedAndUnsaturated = 3,  // "_s.las" and "_u.las" (so does every value but 0 and 2)
    };

    // Writes the valid points of `points` into the LAS files of the recording whose output name
    // is `outputName` (MakeOutputName), below `targetFolder` as the name lies below
    // `sourceFolder`. All or nothing: false, with an error logged and no file left under a
    // final name, when a path cannot be formed or a write fails.
    bool WriteLasFiles(const std::filesystem::path& outputName, const PtArray& points, uint32_t selector,
                       const std::filesystem::path& sourceFolder, const std::filesystem::path& targetFolder);

    // Opens a LAS file for reading and keeps its 227-byte header; nothing in it is checked. A
    // file too short for the header still opens (it has no records).
    bool OpenRead(const std::filesystem::path& path);
    void CloseRead();
    // Records of the open file, from its length; 0 with no file open or a file of 297 bytes or
    // less. Also stored in the kept header's record-count field.
    uint32_t CountRecords();
    // Reads min(count, 1024, out.size()) records from record `first` into `out`. False when no
    // file is open or the records lie beyond the file's end.
    bool ReadRecords(std::span<ProcessedPoint> out, uint32_t first, uint32_t count);
    // Numbers the runs of equal lineNum in the array 0, 1, 2, ..., sets the array's line count
    // to the number of runs and returns it. The walk stops at the records of the counted file
    // when one is open.
    uint32_t RenumberScanLines(PtArray& points);

    const std::array<uint8_t, kLasHeaderSize>& Header() const { return m_header; }
    uint32_t RecordCount() const { return m_nRecordCount; }
    uint64_t FileLength() const { return m_nFileLength; }
    double Scale() const { return m_xScale; }

private:
    struct FileCloser {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };

    MessageSink* m_sink;
    PointScale m_scale;
    double m_xScale;
    double m_yScale;
    double m_zScale;
    std::unique_ptr<std::FILE, FileCloser> m_readFile;
    std::array<uint8_t, kLasHeaderSize> m_header{};
    std::vector<uint8_t> m_records;  // one read block
    std::mutex m_lock;
    uint32_t m_nRecordCount = 0;
    uint64_t m_nFileLength = 0;
    bool m_counted = false;
};

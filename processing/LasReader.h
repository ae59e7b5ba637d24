#pragma once
// Reads LAS point files as the standard lays them out, whoever wrote them: the point offset,
// record length, point format, scales and offsets come from the header (versions 1.0 to 1.4,
// point formats 0 to 5, whose first 20 bytes are alike), and the points are handed out in
// bounded spans, unpacked only as far as the viewers and the processing program use them.
//
// Everything the header says is checked against the file before it sizes a read: a file that is
// not LAS, or one this reader cannot take (another point format, a record shorter than its
// format, a zero scale), gets one message and no points; a file cut inside its points gives the
// whole records before the cut and says where it was cut.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

struct LasPoint {
    double x = 0.0, y = 0.0, z = 0.0;  // record value x scale + offset, metres
    uint16_t intensity = 0;
    uint8_t returnByte = 0;            // return number, number of returns, scan direction, edge
    uint8_t classification = 0;
    int8_t scanAngleRank = 0;
    uint8_t userData = 0;
    uint16_t pointSourceId = 0;
};

// The first 20 bytes of a record, as stored (every point format starts with them). Natural
// alignment gives exactly the stored layout, so records are read straight into spans of it.
struct LasRecord {
    int32_t X = 0, Y = 0, Z = 0;  // x = X x scale + offset (LasReader::Position)
    uint16_t intensity = 0;
    uint8_t returnByte = 0;
    uint8_t classification = 0;
    int16_t firstCode = 0;        // scan angle rank and user data; this system's azimuth code
    uint16_t secondCode = 0;      // point source id; this system's elevation code
};
static_assert(sizeof(LasRecord) == 20);
static_assert(offsetof(LasRecord, intensity) == 12 && offsetof(LasRecord, firstCode) == 16 &&
              offsetof(LasRecord, secondCode) == 18);
inline constexpr std::size_t kLasRecordPrefix = 20;

// The two 16-bit codes the point writers of this system keep in bytes 16-17 and 18-19 (angle x
// 1485; the second one also names the scan line).
inline int16_t FirstAngleCode(const LasPoint& p)
{
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint8_t>(p.scanAngleRank) | (p.userData << 8)));
}
inline int16_t SecondAngleCode(const LasPoint& p) { return static_cast<int16_t>(p.pointSourceId); }

// A point of a LAS file written by this system's programs, as the viewers keep it: the angles
// from the two codes, the amplitude back from the 16-bit intensity with the program's full scale.
struct LoadedLasPoint {
    float x = 0.0f, y = 0.0f, z = 0.0f;  // metres
    float scanAngle = 0.0f;              // first code / 1485, degrees
    float lineAngle = 0.0f;              // second code / 1485, degrees
    float range = 0.0f;                  // distance from the origin; 0 unless asked for
    float amplitude = 0.0f;              // intensity / 65535 x full scale, counts
    float snr = 0.0f;                    // the stored 16-bit intensity
    uint16_t line = 0;                   // the second code's bits, until the lines are renumbered
    uint8_t saturated = 0;               // intensity 65535
    uint8_t valid = 1;
    uint8_t layer = 0;
};

struct LasHeaderInfo {
    uint8_t versionMajor = 0, versionMinor = 0;
    uint16_t headerSize = 0;
    uint32_t pointOffset = 0;
    uint8_t pointFormat = 0;
    uint16_t recordLength = 0;
    uint64_t pointCount = 0;  // as the header declares it
    std::array<double, 3> scale{};
    std::array<double, 3> offset{};
    std::array<double, 3> max{};
    std::array<double, 3> min{};
};

class LasReader {
public:
    LasReader();
    ~LasReader();
    LasReader(const LasReader&) = delete;
    LasReader& operator=(const LasReader&) = delete;

    // Opens the file and checks its header; false, with Error() set, when it cannot be read.
    bool Open(const std::filesystem::path& path);
    // Up to out.size() points in file order; fewer only at the end or at a cut (Error() then
    // says where). 0 when nothing is left.
    std::size_t Read(std::span<LasPoint> out);
    // The same points as stored, without unpacking: a plain copy of each record's first 20 bytes.
    std::size_t ReadRecords(std::span<LasRecord> out);
    // The next records as stored, without a copy: up to `count` whole records of
    // Header().recordLength bytes each (fewer at the end, than 256 KiB of them, or than the
    // reader's buffer still holds: the rest comes with the next call), seen in the reader's own
    // buffer and valid until its next read. Empty at the end or on a failure.
    std::span<const uint8_t> ViewRecords(std::size_t count);
    // A record's position in metres, with the file's scales and offsets.
    std::array<double, 3> Position(const LasRecord& r) const
    {
        return {r.X * header_.scale[0] + header_.offset[0], r.Y * header_.scale[1] + header_.offset[1],
                r.Z * header_.scale[2] + header_.offset[2]};
    }
    // Moves to point `index`: the next Read starts there. False (nothing moved) beyond the
    // points the file holds whole, or once the reader has failed.
    bool Seek(uint64_t index);
    // Every point the header declares was read.
    bool Finished() const { return finished_; }
    const std::string& Error() const { return error_; }
    const LasHeaderInfo& Header() const { return header_; }
    // Points the file holds whole, at most the declared count.
    uint64_t ReadablePoints() const { return readable_; }
    // The file ends inside its points: fewer whole records than the header declares.
    bool IsCut() const { return readable_ < header_.pointCount; }
    uint64_t PointsRead() const { return read_; }

private:
    bool Fail(std::string message);
    template <typename Record, typename Convert>
    std::size_t ReadSpan(std::span<Record> out, Convert convert);
    // `bytes` bytes from file position `at` in the read-ahead window (read in when they are not
    // there); null when the file fails or they are more than the window holds.
    const uint8_t* Window(uint64_t at, std::size_t bytes);
    // Finished, or failed with the cut's place, once every whole record was handed out.
    void NoteEnd();
    // Whole records the read-ahead window holds from file position `at` on; 0 when `at` lies
    // outside it.
    std::size_t RecordsInWindow(uint64_t at) const;

    struct FileCloser {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    std::unique_ptr<std::FILE, FileCloser> file_;
    std::filesystem::path path_;
    LasHeaderInfo header_;
    uint64_t readable_ = 0;
    uint64_t read_ = 0;
    bool finished_ = false;
    std::unique_ptr<uint8_t[]> ahead_;  // bytes of the file from aheadAt_ on
    uint64_t aheadAt_ = 0;
    uint64_t aheadSize_ = 0;
    std::string error_;
};

#pragma once
// The point viewer's LAS files: the processing core's LAS format (processing/LasWriter.h,
// processing/LasReader.h) with the viewer's intensity full scale of 875 counts.
//
// Written: the processing program's layout byte for byte (227-byte header with the version
// bytes 1.3, one projection record, 20-byte records from byte 297), with the header's bounds
// as the caller computed them and the count of the records actually written. Through
// AtomicFileWriter: a failed write is reported and leaves no file under the final name.
//
// Read: whatever the header says (point offset, record length, point format, scales and
// offsets) is honoured and checked first; a file this reader cannot take is refused with one
// message. A file cut inside a record gives its whole records and one message naming the cut.
// Reads come in blocks of at most 1024 records; each processing engine reads through its own
// object, whose lock makes each seek-and-read one step.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "point_viewer/PtArray.h"
#include "processing/LasReader.h"
#include "processing/LasWriter.h"
#include "processing/PointScale.h"

class MessageSink;

namespace pollenar {

inline constexpr uint32_t kLasReadBlock = 1024;

// How stored records become loaded points. Every path gives the very points of the one-record
// loop (the same floats, bit for bit); they differ only in speed.
enum class LasUnpackPath : uint8_t {
    Auto,      // the fastest this processor has
    Portable,  // one record at a time, any processor
    Sse2,      // four records at a time in 128-bit registers (every x86-64 processor)
    Avx2,      // the same with the scaled values in 256-bit registers (x86 processors with AVX2)
    Avx512,    // eight 20-byte records at a time in 512-bit registers, other lengths as Avx2
               // (x86 processors with AVX-512)
};

// The path can run on this processor (Auto and Portable always can).
bool LasUnpackPathAvailable(LasUnpackPath path);
// The whole records of `records` (each `recordLength` bytes, at least 20) into out[], with the
// header's scales and offsets, `layer` as their layer tag and their range from x, y and z. The
// path must be an available one.
void UnpackLasRecords(std::span<const uint8_t> records, std::size_t recordLength, const LasHeaderInfo& header,
                      uint8_t layer, LoadedLasPoint* out, LasUnpackPath path = LasUnpackPath::Auto);

// The six bounds a LAS header carries and the number of points they cover.
struct LasExtent {
    float minX = 9.0e12f, maxX = -9.0e12f;
    float minY = 9.0e12f, maxY = -9.0e12f;
    float minZ = 9.0e12f, maxZ = -9.0e12f;
    uint32_t count = 0;
};

class LasFile {
public:
    explicit LasFile(MessageSink* sink = nullptr);
    LasFile(const LasFile&) = delete;
    LasFile& operator=(const LasFile&) = delete;

    // The bounds and the count of the points whose valid flag is set (any record with x, y, z
    // and valid members); the starting values (9e12, -9e12) when there is none.
    template <class Point>
    static LasExtent ComputeBounds(std::span<const Point> points)
    {
        LasExtent e;
        for (const Point& p : points) {
            if (!p.valid)
                continue;
            const float x = p.x, y = p.y, z = p.z;
            e.minX = x < e.minX ? x : e.minX;
            e.maxX = x > e.maxX ? x : e.maxX;
            e.minY = y < e.minY ? y : e.minY;
            e.maxY = y > e.maxY ? y : e.maxY;
            e.minZ = z < e.minZ ? z : e.minZ;
            e.maxZ = z > e.maxZ ? z : e.maxZ;
            ++e.count;
        }
        return e;
    }

    // Creates the file (under a temporary name until Close) with the header's bounds; the count
    // the header gets is that of the points written.
    bool OpenWrite(const std::filesystem::path& path, const LasExtent& extent);
    // One record. False when no file is open for writing or an earlier write failed. Records
    // are encoded a block at a time: a failure of the disk shows at a later call or at Close.
    bool WritePoint(double x, double y, double z, float intensity, bool edge, double firstAngle, double secondAngle,
                    bool saturated);
    // Counts to the stored 16-bit intensity below full scale: counts x factor, truncated.
    // 65535 / 875 unless set otherwise; counts at or above 875 store 65535 whatever the factor.
    void SetIntensityFactor(double factor);
    double IntensityFactor() const { return writer_.IntensityFactor(); }
    // Completes the file and puts it under its name; a failure is reported ("ERROR: Writing LAS
    // file: ...") and leaves nothing under the final name.
    bool Close();

    // Counts to the stored intensity: 65535 at 875 and above, 0 below 0, else counts x 65535/875.
    static uint16_t ScaleIntensity(float counts);

    bool OpenRead(const std::filesystem::path& path);
    void CloseRead();
    // Whole records the open file holds (at most the header's count); 0 with none open.
    uint32_t CountRecords() const;
    // Records first .. first + n - 1, n = min(count, 1024, out.size()), into out; true when all
    // of them came (nothing is converted otherwise). Points get `layer` as their layer tag and
    // their range from x, y, z.
    bool ReadPoints(std::span<LoadedLasPoint> out, uint8_t layer, uint32_t first, uint32_t count);
    // The next record (no range computed).
    bool ReadPoint(LoadedLasPoint& out, uint8_t layer);

    // The open file's header as read (zeros with none open).
    LasHeaderInfo Header() const;

    // The loaded points' line numbers hold the elevation code their file stored: each run of
    // consecutive records with one number (up to the count of the file open for reading, if
    // any) becomes a line, numbered from 0. The array's line count is set to the number of
    // runs, which is returned; beyond 65,535 runs the numbers repeat, the count does not.
    uint32_t RenumberScanLines(PtArray& points) const;

private:
    bool FlushWrites();

    MessageSink* sink_;
    LasWriter writer_;
    std::vector<LasWritePoint> pending_;  // records not yet handed to the writer
    std::unique_ptr<LasReader> reader_;   // null while no file is open for reading
    mutable std::mutex lock_;
};

// Why the viewer would load nothing from the LAS file at `path`, in the words the load itself
// uses (the reader refuses the file, or its header declares no points): told before a load
// starts, so a file that gives nothing is refused at once. Empty when the file has points.
std::string LasLoadRefusal(const std::filesystem::path& path);

}  // namespace pollenar

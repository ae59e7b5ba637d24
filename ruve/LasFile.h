#pragma once
// This program's LAS files, both directions, on the processing core's LAS writer and reader.
//
// Written: the core's layout (227-byte header with the version bytes 1.3, one projection record,
// 20-byte format-0 records from byte 297) with this program's record rule: coordinates rounded
// to the nearest 1e-5 m step with halves away from zero; intensity against a full scale of 875
// counts; return byte 0x49, or 0xC9 for a saturated point (the saturation lives there only);
// scan angle rank and user data from the two values given (+ 0.5, truncated, low 8 bits); point
// source id 1. The header's bounds are the extent the caller gives; its count the points
// written. The file goes through AtomicFileWriter: a failed write leaves nothing under the name.
//
// Read: the header is honoured (point offset, record length, format, scales and offsets). A
// point's elevation and azimuth come from bytes 16-17 and 18-19 as signed codes / 1485, its
// amplitude from the intensity against 875 counts, its SNR is the stored intensity, and it is
// saturated when the return byte carries the edge flag. A file cut inside a record gives its
// whole records; Error() then names the cut.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "processing/LasReader.h"
#include "processing/LasWriter.h"
#include "ruve/DisplayPoint.h"

namespace ruve {

inline constexpr float kLasFullScale = 875.0f;
inline constexpr double kLasAngleScale = 1485.0;

// The extent and number of the points a file will get; the starting values with none.
struct LasExtent {
    float minX = 9.0e12f, maxX = -9.0e12f;
    float minY = 9.0e12f, maxY = -9.0e12f;
    float minZ = 9.0e12f, maxZ = -9.0e12f;
    double minIntensity = 9.0e12, maxIntensity = -9.0e12;
    uint32_t count = 0;
};

class LasFile {
public:
    LasFile();
    ~LasFile();
    LasFile(const LasFile&) = delete;
    LasFile& operator=(const LasFile&) = delete;

    bool OpenWrite(const std::filesystem::path& path, const LasExtent& extent);
    // One record; false with no file open for writing or after a failed write.
    bool WritePoint(double x, double y, double z, float intensity, bool saturated, double scanAngle, double userValue);
    // Completes the file and puts it under its name; false (Error() says why) when anything failed.
    bool Close();
    // Counts to the stored intensity: 65535 at 875 and above, else counts x 65535 / 875 truncated.
    static uint16_t ScaleIntensity(float counts);

    bool OpenRead(const std::filesystem::path& path);
    // Up to out.size() points in file order, each given `layer`; 0 at the end or at a cut.
    std::size_t ReadPoints(std::span<DisplayPoint> out, uint8_t layer);
    bool ReadPoint(DisplayPoint& out, uint8_t layer) { return ReadPoints({&out, 1}, layer) == 1; }
    void CloseRead() { reader_.reset(); }
    // Points the open file holds whole (at most the header's count); 0 with none open.
    uint64_t ReadablePoints() const { return reader_ ? reader_->ReadablePoints() : 0; }
    bool IsCut() const { return reader_ && reader_->IsCut(); }
    const LasHeaderInfo* Header() const { return reader_ ? &reader_->Header() : nullptr; }

    const std::string& Error() const;

private:
    LasWriter writer_;
    std::unique_ptr<LasReader> reader_;
    std::string error_;
    bool writing_ = false;
};

}  // namespace ruve

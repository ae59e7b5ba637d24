#pragma once
// Writes one LAS point file in the layout processing/LasFile.h describes (227-byte header with
// the version bytes 1.3, one projection record, 20-byte format-0 records from offset 297).
//
//   LasWriter las(scale);
//   las.Open(path);               // the header's place is held
//   las.Write(points);            // as many spans as there are
//   las.Commit();                 // header with count and extents, then the final name
//
// The file goes through AtomicFileWriter: it appears under its name only when every byte is on
// the disk; a failed write leaves the final name as it was and Error() says why. The intensity
// full scale is the caller's (PointScale), and so is the record rule (LasRecordRule): the
// processing program keeps its angle codes in bytes 16 to 19, the builder viewer its byte fields.
#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "utils/AtomicFileWriter.h"
#include "processing/PointScale.h"

inline constexpr uint32_t kLasWriterHeaderSize = 227;
inline constexpr uint32_t kLasWriterPointOffset = 297;
inline constexpr uint32_t kLasWriterRecordSize = 20;
inline constexpr double kLasAngleFactor = 1485.0;

// One point as the writer takes it. Angles in degrees, coordinates in metres, the intensity in
// digitizer counts.
struct LasWritePoint {
    double x = 0.0, y = 0.0, z = 0.0;
    double firstAngle = 0.0;   // azimuth: bytes 16-17 as angle x 1485
    double secondAngle = 0.0;  // elevation: bytes 18-19 as angle x 1485
    float intensity = 0.0f;
    bool saturated = false;
    bool edge = false;         // marked as an edge point (first or last of its scan)
};

// How a record's bytes 16 to 19 and its coordinates are encoded.
enum class LasRecordRule : uint8_t {
    // Angle codes (angle x 1485, truncated) in bytes 16-17 and 18-19; coordinates rounded to the
    // nearest step, halves up.
    AngleCodes,
    // Scan angle rank and user data as bytes (first and second angle + 0.5, truncated, low 8
    // bits), point source id 1; coordinates rounded to the nearest step, halves away from zero.
    ByteFields,
};

// Counts to the stored 16-bit intensity: 65535 at full scale and above, 0 below zero and for
// what is no number (no light), else counts x 65535 / full scale truncated.
uint16_t ScaleLasIntensity(float counts, PointScale scale);

// The header's bounds: max x, min x, max y, min y, max z, min z in metres.
using LasBounds = std::array<double, 6>;

class LasWriter {
public:
    explicit LasWriter(PointScale scale = kProcessingPointScale, LasRecordRule rule = LasRecordRule::AngleCodes);

    // Creates the file's temporary and holds the header's place. The creation date is taken now.
    bool Open(const std::filesystem::path& path);
    // Header bounds given by the caller instead of those of the stored points (a writer told the
    // extent of what it will get before the points come).
    void SetBounds(const LasBounds& bounds);
    bool Write(std::span<const LasWritePoint> points);
    // Completes the header (the count of points written, the bounds) and puts the file under its
    // name. False, with Error() set and no file under the final name, when anything failed.
    bool Commit();
    void Abandon() { file_.Abandon(); }

    bool IsOpen() const { return file_.IsOpen(); }
    // A write has failed: Commit will refuse.
    bool Failed() const { return file_.Failed(); }
    uint32_t PointsWritten() const { return count_; }
    const std::string& Error() const { return file_.Error(); }
    PointScale Scale() const { return scale_; }
    // Counts below full scale to the stored intensity: counts x factor, truncated (65535 /
    // full scale unless set otherwise). Counts at or above full scale store 65535 whatever it is.
    void SetIntensityFactor(double factor) { intensityFactor_ = factor; }
    double IntensityFactor() const { return intensityFactor_; }
    // The coordinate scale every file carries: 1e-5 as a single-precision value.
    static double CoordinateScale();

private:
    template <LasRecordRule Rule>
    bool Encode(std::span<const LasWritePoint> points);

    PointScale scale_;
    LasRecordRule rule_;
    double intensityFactor_;
    AtomicFileWriter file_;
    uint16_t dayOfYear_ = 0;
    uint16_t year_ = 0;
    uint32_t count_ = 0;
    int32_t max_[3] = {};
    int32_t min_[3] = {};
    bool givenBounds_ = false;
    LasBounds bounds_{};
};

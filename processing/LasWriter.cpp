#include "processing/LasWriter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "utils/TimeTag.h"

namespace {

// 1e-5 as the single-precision value the files have always carried (9.999999747378752e-06).
constexpr double kScale = static_cast<double>(1e-5f);
constexpr uint8_t kReturnByte = 0x49;      // return 1 of 1, scan direction flag
constexpr uint8_t kEdgeReturnByte = 0xC9;  // the same with the edge-of-flight-line flag

void Put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
void Put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void PutDouble(uint8_t* p, double v) { std::memcpy(p, &v, 8); }
void PutText(uint8_t* p, const char* text) { std::memcpy(p, text, std::strlen(text)); }

// Coordinate / scale rounded to the nearest step (+ 0.5 and down to the next integer: on the
// negative side a truncation toward zero would move the point up to a whole step). Coordinates
// beyond the i32 range (about 21 km) cannot be stored: they saturate instead of overflowing; a
// NaN is written as 0.
int32_t ScaledCoordinate(double value)
{
    const double v = std::floor(value / kScale + 0.5);
    if (!(v == v))
        return 0;
    if (v >= 2147483647.0)
        return std::numeric_limits<int32_t>::max();
    if (v <= -2147483648.0)
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

// The same with halves away from zero.
int32_t RoundedCoordinate(double value)
{
    const double v = std::round(value / kScale);
    if (!(v == v))
        return 0;
    if (v >= 2147483647.0)
        return std::numeric_limits<int32_t>::max();
    if (v <= -2147483648.0)
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

// A value + 0.5, truncated toward zero, kept to its low 8 bits (NaN and beyond any size: 0).
uint8_t ByteField(double value)
{
    const double v = std::trunc(value + 0.5);
    if (!(std::fabs(v) < 2147483648.0))
        return 0;
    return static_cast<uint8_t>(static_cast<int32_t>(v) & 0xFF);
}

// Angle x 1485 truncated toward zero, kept to 16 bits as the files always held them (angles
// beyond +-22.06 degrees wrap around). A NaN is written as 0.
uint16_t AngleCode(double degrees)
{
    const double v = std::trunc(degrees * kLasAngleFactor);
    if (!(v == v) || std::fabs(v) >= 2147483648.0)
        return 0;
    return static_cast<uint16_t>(static_cast<int32_t>(v));
}

uint16_t Intensity(float counts, float fullScale, double factor)
{
    if (counts >= fullScale)
        return 65535;
    const double v = static_cast<double>(counts) * factor;
    if (v > 65535.0)
        return 65535;
    if (!(v > 0.0))
        return 0;  // negative heights and NaN: no light
    return static_cast<uint16_t>(v);
}

void BuildHeader(uint8_t* h, uint16_t dayOfYear, uint16_t year, uint32_t count, const LasBounds& bounds)
{
    std::memset(h, 0, kLasWriterPointOffset);
    PutText(h + 0, "LASF");
    Put16(h + 4, 0);
    Put16(h + 6, 2);
    Put32(h + 8, 3);
    Put16(h + 12, 13);
    Put16(h + 14, 0);
    PutText(h + 16, "data");
    h[24] = 1;
    h[25] = 3;
    PutText(h + 26, "Korvaluni Sensor Data");
    PutText(h + 58, "Korvaluni mesh v5.0");
    Put16(h + 90, dayOfYear);
    Put16(h + 92, year);
    Put16(h + 94, static_cast<uint16_t>(kLasWriterHeaderSize));
    Put32(h + 96, kLasWriterPointOffset);
    Put32(h + 100, 1);
    h[104] = 0;
    Put16(h + 105, static_cast<uint16_t>(kLasWriterRecordSize));
    Put32(h + 107, count);
    Put32(h + 111, count);  // points by return: every point is the only return of its pulse
    PutDouble(h + 131, kScale);
    PutDouble(h + 139, kScale);
    PutDouble(h + 147, kScale);
    // 155: offsets 0.0 (zero bytes)
    for (int i = 0; i < 6; ++i)
        PutDouble(h + 179 + 8 * i, bounds[static_cast<size_t>(i)]);
    // Projection record: reserved 0, user id, record id 34735 (GeoKey directory), length 16.
    PutText(h + 229, "LASF_Projection");
    Put16(h + 245, 34735);
    Put16(h + 247, 16);
    PutText(h + 249, "LASF Header");
    Put16(h + 281, 1);
    Put16(h + 283, 1);
    Put16(h + 285, 0);
    Put16(h + 287, 1);
}

}  // namespace

uint16_t ScaleLasIntensity(float counts, PointScale scale)
{
    return Intensity(counts, scale.fullScale, scale.LasFactor());
}

double LasWriter::CoordinateScale() { return kScale; }

LasWriter::LasWriter(PointScale scale, LasRecordRule rule)
    : scale_(scale), rule_(rule), intensityFactor_(scale.LasFactor())
{
}

bool LasWriter::Open(const std::filesystem::path& path)
{
    TimeTag now;
    now.SetNow();
    dayOfYear_ = now.GetDayOfYear();
    year_ = now.GetYear();
    count_ = 0;
    givenBounds_ = false;
    // The header goes in last, once the count and extents are known; until then its place is
    // held.
    const uint8_t placeholder[kLasWriterPointOffset] = {};
    return file_.Open(path) && file_.Write(placeholder, sizeof placeholder);
}

void LasWriter::SetBounds(const LasBounds& bounds)
{
    bounds_ = bounds;
    givenBounds_ = true;
}

bool LasWriter::Write(std::span<const LasWritePoint> points)
{
    return rule_ == LasRecordRule::AngleCodes ? Encode<LasRecordRule::AngleCodes>(points)
                                              : Encode<LasRecordRule::ByteFields>(points);
}

template <LasRecordRule Rule>
bool LasWriter::Encode(std::span<const LasWritePoint> points)
{
    constexpr auto coordinate = Rule == LasRecordRule::AngleCodes ? ScaledCoordinate : RoundedCoordinate;
    const float fullScale = scale_.fullScale;
    // Records are encoded straight into the file's buffer, a stretch at a time.
    constexpr std::size_t kStretch = 2048;
    if (count_ == 0 && !points.empty()) {
        const LasWritePoint& p = points.front();
        const int32_t first[3] = {coordinate(p.x), coordinate(p.y), coordinate(p.z)};
        for (int a = 0; a < 3; ++a)
            max_[a] = min_[a] = first[a];
    }
    // The extents and the factor live in locals through the loop: stores through the record
    // pointer would otherwise make the compiler reload the members for every point.
    int32_t hi[3] = {max_[0], max_[1], max_[2]};
    int32_t lo[3] = {min_[0], min_[1], min_[2]};
    const double intensityFactor = intensityFactor_;
    bool ok = true;
    while (!points.empty()) {
        const std::size_t n = std::min(points.size(), kStretch);
        uint8_t* r = file_.Reserve(n * kLasWriterRecordSize);
        if (!r) {
            ok = false;
            break;
        }
        for (const LasWritePoint& p : points.first(n)) {
            const int32_t xyz[3] = {coordinate(p.x), coordinate(p.y), coordinate(p.z)};
            Put32(r + 0, static_cast<uint32_t>(xyz[0]));
            Put32(r + 4, static_cast<uint32_t>(xyz[1]));
            Put32(r + 8, static_cast<uint32_t>(xyz[2]));
            Put16(r + 12, p.saturated ? uint16_t{65535} : Intensity(p.intensity, fullScale, intensityFactor));
            r[14] = p.edge ? kEdgeReturnByte : kReturnByte;
            r[15] = 0;
            if constexpr (Rule == LasRecordRule::AngleCodes) {
                Put16(r + 16, AngleCode(p.firstAngle));
                Put16(r + 18, AngleCode(p.secondAngle));
            } else {
                r[16] = ByteField(p.firstAngle);
                r[17] = ByteField(p.secondAngle);
                Put16(r + 18, 1);
            }
            for (int a = 0; a < 3; ++a) {
                hi[a] = std::max(hi[a], xyz[a]);
                lo[a] = std::min(lo[a], xyz[a]);
            }
            r += kLasWriterRecordSize;
        }
        count_ += static_cast<uint32_t>(n);
        points = points.subspan(n);
    }
    for (int a = 0; a < 3; ++a) {
        max_[a] = hi[a];
        min_[a] = lo[a];
    }
    return ok;
}

bool LasWriter::Commit()
{
    // The extents of the stored coordinates, so every reader finds its points inside them. A
    // file without points has no extent: zeros, as readers expect, never a minimum above the
    // maximum (whatever a caller said it would get).
    LasBounds bounds = count_ == 0 ? LasBounds{} : bounds_;
    if (!givenBounds_ && count_ != 0) {
        for (int a = 0; a < 3; ++a) {
            bounds[static_cast<size_t>(2 * a)] = max_[a] * kScale;
            bounds[static_cast<size_t>(2 * a + 1)] = min_[a] * kScale;
        }
    }
    uint8_t header[kLasWriterPointOffset];
    BuildHeader(header, dayOfYear_, year_, count_, bounds);
    if (!file_.WriteAt(0, {header, sizeof header})) {
        file_.Abandon();
        return false;
    }
    return file_.Commit();
}

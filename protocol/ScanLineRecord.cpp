/*
 * Lays out, fills and reads the packed block of one lidar scan line and derives ranges, angles,
 * offsets and coordinates from it. SetDimensions comes first, because it fixes the offsets by
 * which values are found in the block. Unpack then copies the bytes in, and ComputeScanLinePoints
 * traces each beam through mirrors and window. SetLineOfSight bypasses that tracing and stores
 * corrected values directly. The block has stride P but the derived arrays a fixed stride of five,
 * so their indexes are not interchangeable.
 */
#include "protocol/ScanLineRecord.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace {

// Path of the beam from the first mirror to the window: the first mirror's lever arm, the
// distance between the mirrors, the window thickness, and the path length that is zero range.
constexpr double kFirstMirrorArm = 0.018;
constexpr double kMirrorGap = 0.02;
constexpr double kWindowThickness = 0.018;
constexpr double kZeroRangePath = 0.056;
constexpr double kShortestRange = 0.001;

}  // namespace

// Each offset is the previous one plus the size of the array before it. For 2 lines of sight and 3
// returns they are 14, 22, 46, 58 and 66, and the size is 72.
ScanLineLayout ScanLineLayout::For(uint16_t los, uint8_t points)
{
    ScanLineLayout l;
    l.linesOfSight = los;
    l.points = points;
    const uint32_t n = los;
    const uint32_t np = n * points;
    l.rawAz = kTimeTagSize;
    l.rawRange = l.rawAz + 4 * n;
    l.intensity = l.rawRange + 4 * np;
    l.timeOffset = l.intensity + 2 * np;
    l.fwhm = l.timeOffset + 4 * n;
    l.size = l.fwhm + np;
    return l;
}

bool ScanLineLayout::Pack(std::span<uint8_t> out, const TimeTag& timeStamp, std::span<const float> rawAz,
                          std::span<const float> rawRange, std::span<const uint16_t> intensity,
                          std::span<const float> timeOffset, std::span<const uint8_t> fwhm) const
{
    const size_t n = linesOfSight;
    const size_t np = n * points;
    if (out.size() < size || rawAz.size() < n || rawRange.size() < np || intensity.size() < np ||
        timeOffset.size() < n || fwhm.size() < np)
        return false;
    uint8_t* b = out.data();
    std::memcpy(b, &timeStamp, kTimeTagSize);
    std::memcpy(b + this->rawAz, rawAz.data(), 4 * n);
    std::memcpy(b + this->rawRange, rawRange.data(), 4 * np);
    std::memcpy(b + this->intensity, intensity.data(), 2 * np);
    std::memcpy(b + this->timeOffset, timeOffset.data(), 4 * n);
    std::memcpy(b + this->fwhm, fwhm.data(), np);
    return true;
}

ScanLineRecord::ScanLineRecord()
    : block_(kMaxPackedSize, 0),
      range_(size_t{kMaxLinesOfSight} * kMaxPoints, 0.0f),
      crossTrackAz_(kMaxLinesOfSight, 0.0f),
      forwardTrackEl_(kMaxLinesOfSight, 0.0f),
      crossTrackAzOffset_(kMaxLinesOfSight, 0.0f),
      forwardTrackElOffset_(kMaxLinesOfSight, 0.0f),
      x_(size_t{kMaxLinesOfSight} * kMaxPoints, 0.0f),
      y_(size_t{kMaxLinesOfSight} * kMaxPoints, 0.0f),
      z_(size_t{kMaxLinesOfSight} * kMaxPoints, 0.0f)
{
    // Offsets for the full capacity; the line itself has no dimensions until SetDimensions.
    layout_ = ScanLineLayout::For(kMaxLinesOfSight, kMaxPoints);
    // A zero size makes Unpack refuse every block, and zero lines of sight fail the bounds checks,
    // until dimensions are set.
    layout_.linesOfSight = 0;
    layout_.points = 0;
    layout_.size = 0;
}

bool ScanLineRecord::SetDimensions(uint16_t los, uint8_t points, float elevationFixed, float positiveScale,
                                   float negativeScale, double refractiveIndex)
{
    if (los > kMaxLinesOfSight || points < 1 || points > kMaxPoints)
        return false;
    layout_ = ScanLineLayout::For(los, points);
    const bool allMissing = elevationFixed == kMissing && positiveScale == kMissing && negativeScale == kMissing &&
                            refractiveIndex == double{kMissing};
    // If only some are missing, all four are still stored, and the missing one makes
    // ParametersGiven keep Unpack from converting.
    if (!allMissing) {
        elevationFixed_ = elevationFixed;
        positiveScale_ = positiveScale;
        negativeScale_ = negativeScale;
        refractiveIndex_ = refractiveIndex;
    }
    return true;
}

void ScanLineRecord::GetDimensions(uint16_t& los, uint8_t& points, uint32_t* product) const
{
    los = layout_.linesOfSight;
    points = layout_.points;
    if (product)
        *product = uint32_t{layout_.linesOfSight} * layout_.points;
}

bool ScanLineRecord::ParametersGiven() const
{
    return elevationFixed_ != kMissing && positiveScale_ != kMissing && negativeScale_ != kMissing &&
           refractiveIndex_ != double{kMissing};
}

bool ScanLineRecord::Unpack(std::span<const uint8_t> bytes)
{
    const bool copied = layout_.size != 0 && bytes.size() == layout_.size;
    if (copied)
        std::memcpy(block_.data(), bytes.data(), layout_.size);
    if (ParametersGiven())
        ComputeScanLinePoints();
    return copied;
}

template <typename T>
T ScanLineRecord::Load(uint32_t offset) const
{
    T value;
    // Copied bytewise because the arrays start at byte 14 and are not aligned for a float. The
    // offset is not checked, so the caller must keep it inside the block.
    std::memcpy(&value, block_.data() + offset, sizeof(T));
    return value;
}

template <typename T>
void ScanLineRecord::Store(uint32_t offset, T value)
{
    std::memcpy(block_.data() + offset, &value, sizeof(T));
}

float ScanLineRecord::RawAz(uint32_t los) const
{
    return Load<float>(layout_.rawAz + 4 * los);
}

float ScanLineRecord::RawRange(uint32_t los, uint32_t point) const
{
    return Load<float>(layout_.rawRange + 4 * (los * layout_.points + point));
}

uint16_t ScanLineRecord::Intensity(uint32_t los, uint32_t point) const
{
    return Load<uint16_t>(layout_.intensity + 2 * (los * layout_.points + point));
}

float ScanLineRecord::TimeOffset(uint32_t los) const
{
    return Load<float>(layout_.timeOffset + 4 * los);
}

uint8_t ScanLineRecord::Fwhm(uint32_t los, uint32_t point) const
{
    return block_[layout_.fwhm + los * layout_.points + point];
}

TimeTag ScanLineRecord::GetTimeTag() const
{
    TimeTag tag;
    std::memcpy(static_cast<void*>(&tag), block_.data(), ScanLineLayout::kTimeTagSize);
    return tag;
}

// Follows a unit direction vector over both mirrors and through two refractions, then shortens the
// raw ranges by the extra path inside the scanner. With zero signal and zero fixed elevation the
// beam runs straight: angles and offsets are 0, and the legs 0.018 + 0.02 + 0.018 cancel against
// the zero-range path of 0.056.
void ScanLineRecord::ComputeScanLinePoints()
{
    const double d = kDegToRad;
    const double n = refractiveIndex_;
    const double G = kWindowIndex;
    // The second (fixed) mirror is the same for every line of sight.
    const double t2 = std::tan((double{elevationFixed_} / 2.0 + 45.0) * d);
    const double c2 = 1.0 / std::sqrt(1.0 + t2 * t2);
    const double s2 = t2 * c2;
    for (uint32_t i = 0; i < layout_.linesOfSight; ++i) {
        const float v = RawAz(i);
        // A signal of 5 with a scale of 2 gives a beam deflection of -10 degrees. The mirror angle
        // a is half of that, -5, since reflection doubles it.
        const float scaleA = -v * (v > 0.0f ? positiveScale_ : negativeScale_);  // single precision
        const double a = double{scaleA} / 2.0;
        const double alpha = a * d;
        const double t1 = std::tan((a + 45.0) * d);
        const double c1 = 1.0 / std::sqrt(1.0 + t1 * t1);
        const double s1 = t1 * c1;
        // With the mirror at a + 45 degrees these equal -cos(2a) and sin(2a), the components of
        // the beam after the first reflection.
        const double k1 = -2.0 * s1 * c1;
        const double m1 = 1.0 - 2.0 * c1 * c1;
        const double ux = (1.0 - 2.0 * s2 * s2) * k1;
        const double uy = -(2.0 * s2 * c2 * k1);
        // uy is the forward component, so dividing by it gives the slanted length of this leg.
        const double d1 = kMirrorGap / uy;
        // Snell's law: the sideways components shrink by the glass index, and q is the forward
        // component that restores unit length.
        const double wx = ux / G;
        const double wy = m1 / G;
        const double q = std::sqrt(1.0 - wx * wx - wy * wy);
        const double d2 = kWindowThickness / q;
        // Leaving the glass multiplies by G again, so the window index cancels out of the final
        // direction and matters only for the offsets and the path. With n = 1.33 and zero fixed
        // elevation, a beam at -10 degrees leaves at about -7.5.
        const double vx = wx * G / n;
        const double vy = wy * G / n;
        const double r = std::sqrt(1.0 - vx * vx - vy * vy);
        crossTrackAz_[i] = static_cast<float>(std::atan(vy / r) * kRadToDeg);
        forwardTrackEl_[i] = static_cast<float>(std::atan(vx / r) * kRadToDeg);
        // Sideways drift summed over the three legs. The elevation offset has only two terms, as
        // the first mirror deflects the beam in azimuth alone.
        crossTrackAzOffset_[i] = static_cast<float>(kFirstMirrorArm * std::tan(2.0 * alpha) + d1 * m1 + d2 * wy);
        forwardTrackElOffset_[i] = static_cast<float>(d2 * wx + d1 * ux);
        const double path = kFirstMirrorArm / std::cos(2.0 * alpha) + d1 + d2 - kZeroRangePath;
        for (uint32_t p = 0; p < layout_.points; ++p) {
            const double raw = RawRange(i, p);
            // A raw range under 1 mm becomes 0 instead of being corrected, so an empty return does
            // not turn into a small false distance.
            const double rc = raw < kShortestRange ? 0.0 : raw - path;
            const size_t k = size_t{i} * kMaxPoints + p;
            range_[k] = static_cast<float>(rc);
            // These coordinates leave out the beam offsets and z; ComputeLosPoints includes both.
            x_[k] = static_cast<float>(rc * vy);
            y_[k] = static_cast<float>(rc * r);
        }
    }
}

// Rebuilds coordinates from the stored angles, ranges and offsets, so those must be written first.
// Scaling (ta, 1, te) by k gives a unit direction: at zero angles k is 1, y is the range, and x
// and z are just the offsets.
void ScanLineRecord::ComputeLosPoints(uint32_t los)
{
    if (los >= layout_.linesOfSight)
        return;
    const float ta = static_cast<float>(std::tan(double{crossTrackAz_[los]} * kDegToRad));
    const float te = static_cast<float>(std::tan(double{forwardTrackEl_[los]} * kDegToRad));
    const float k = 1.0f / std::sqrt(ta * ta + 1.0f + te * te);
    for (uint32_t p = 0; p < layout_.points; ++p) {
        const size_t at = size_t{los} * kMaxPoints + p;
        const float r = range_[at];
        x_[at] = r * (k * ta) + crossTrackAzOffset_[los];
        y_[at] = r * k;
        z_[at] = r * (k * te) + forwardTrackElOffset_[los];
    }
}

bool ScanLineRecord::GetPoint(uint32_t los, uint32_t point, float& azimuth, float& range, uint16_t& intensity,
                              float& x, float& y) const
{
    if (los >= layout_.linesOfSight || point >= layout_.points) {
        azimuth = range = x = y = 0.0f;
        intensity = 0;
        return false;
    }
    const size_t at = size_t{los} * kMaxPoints + point;
    azimuth = crossTrackAz_[los];
    range = range_[at];
    intensity = Intensity(los, point);
    x = x_[at];
    y = y_[at];
    return true;
}

bool ScanLineRecord::GetLineOfSight(uint32_t los, LineOfSight& out) const
{
    if (los >= layout_.linesOfSight) {
        out.azimuth = out.elevation = out.timeOffset = 0.0f;
        out.ranges.fill(0.0f);
        out.intensities.fill(0);
        // On failure only offsets that already hold a value are zeroed, and widths stay as they
        // were.
        if (out.azimuthOffset)
            out.azimuthOffset = 0.0f;
        if (out.elevationOffset)
            out.elevationOffset = 0.0f;
        return false;
    }
    out.azimuth = crossTrackAz_[los];
    out.elevation = forwardTrackEl_[los];
    out.ranges.fill(0.0f);
    out.intensities.fill(0);
    std::array<uint8_t, 5> widths{};
    for (uint32_t p = 0; p < layout_.points; ++p) {
        out.ranges[p] = range_[size_t{los} * kMaxPoints + p];
        out.intensities[p] = Intensity(los, p);
        widths[p] = Fwhm(los, p);
    }
    out.timeOffset = TimeOffset(los);
    out.azimuthOffset = crossTrackAzOffset_[los];
    out.elevationOffset = forwardTrackElOffset_[los];
    out.widths = widths;
    return true;
}

// Writes angles and ranges to the derived arrays, but intensities, widths and the time offset into
// the block. The raw azimuth and ranges stay unchanged, so a later ComputeScanLinePoints replaces
// the angles and ranges set here.
bool ScanLineRecord::SetLineOfSight(uint32_t los, const LineOfSight& in)
{
    if (los >= layout_.linesOfSight)
        return false;
    crossTrackAz_[los] = in.azimuth;
    forwardTrackEl_[los] = in.elevation;
    if (in.azimuthOffset)
        crossTrackAzOffset_[los] = *in.azimuthOffset;
    if (in.elevationOffset)
        forwardTrackElOffset_[los] = *in.elevationOffset;
    for (uint32_t p = 0; p < layout_.points; ++p) {
        range_[size_t{los} * kMaxPoints + p] = in.ranges[p];
        Store<uint16_t>(layout_.intensity + 2 * (los * layout_.points + p), in.intensities[p]);
        if (in.widths)
            block_[layout_.fwhm + los * layout_.points + p] = (*in.widths)[p];
    }
    Store<float>(layout_.timeOffset + 4 * los, in.timeOffset);
    if (in.azimuthOffset && in.elevationOffset)
        ComputeLosPoints(los);
    return true;
}

// When no return qualifies, the result is false with range and intensity 0, but the time tag and
// azimuth are still set. An invalid line of sight leaves the time tag untouched.
bool ScanLineRecord::FindStrongestReturn(uint32_t los, TimeTag& timeTag, float& azimuth, float& range,
                                         float& intensity, uint16_t minIntensity, float minRange,
                                         float maxRange) const
{
    azimuth = range = intensity = 0.0f;
    float best = -std::numeric_limits<float>::max();
    if (los >= layout_.linesOfSight)
        return false;
    timeTag = GetTimeTag();
    azimuth = crossTrackAz_[los];
    bool found = false;
    for (uint32_t p = 0; p < layout_.points; ++p) {
        const float value = Intensity(los, p);
        const float r = range_[size_t{los} * kMaxPoints + p];
        // All limits are strict: with a minimum of 100, intensities 100, 300, 300 inside the range
        // window yield the second return.
        if (value > best && value > static_cast<float>(minIntensity) && r > minRange && r < maxRange) {
            best = value;
            range = r;
            intensity = value;
            found = true;
        }
    }
    return found;
}

#include "processing/KlrWriter.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

namespace {

// Truncation toward zero that stays defined for NaN and for values no 64-bit integer holds
// (a corrupt range read back from a foreign file): such values pack as 0.
inline int64_t TruncateTowardZero(double value)
{
    if (!std::isfinite(value) || std::fabs(value) >= 9.0e18)
        return 0;
    return static_cast<int64_t>(value);
}

// `factor` is the scale's KlrFactor(), formed once per file rather than once per point.
inline uint8_t PackIntensity(const KlrWritePoint& point, float fullScale, double factor)
{
    if (point.saturated)
        return 255;
    const int16_t counts = point.amplitude;
    if (counts < 0)
        return 0;
    if (counts >= fullScale)
        return 255;
    return static_cast<uint8_t>(static_cast<double>(counts) * factor);
}

// Single precision as the stored files were made; only the low 16 bits are kept, so a range
// beyond the clamp wraps (130.5 m stores 229372 & 0xFFFF) exactly as readers of those files
// expect.
inline void PackWrapping(const KlrWritePoint& point, KlrPoint& packed)
{
    const float r = point.range;
    const float angle = point.azimuth * 1489.0f;
    const double rounded = static_cast<double>(angle) + 0.5;
    // The usual point (a range within +-127 m, an angle code within 32 bits) in plain 32-bit
    // steps, without the checks the general rule below needs; both give the same bytes for it.
    if (r >= -127.0f && r <= 127.0f && std::fabs(rounded) < 2147483648.0) {
        const int inside = static_cast<int>(r);
        packed.WholeMetres = static_cast<int8_t>(inside);
        packed.Fraction = static_cast<uint16_t>(static_cast<int32_t>((r - static_cast<float>(inside)) * 65535.0f));
        packed.AngleCode = static_cast<int16_t>(static_cast<uint16_t>(static_cast<int32_t>(rounded)));
        return;
    }
    int whole = 0;
    if (std::isnan(r))
        whole = 0;
    else if (r < -127.0f)
        whole = -127;
    else if (r > 127.0f)
        whole = 127;
    else
        whole = static_cast<int>(r);  // toward zero
    packed.WholeMetres = static_cast<int8_t>(whole);
    const float fraction = (r - static_cast<float>(whole)) * 65535.0f;
    packed.Fraction = static_cast<uint16_t>(TruncateTowardZero(fraction) & 0xFFFF);
    packed.AngleCode = static_cast<int16_t>(static_cast<uint16_t>(TruncateTowardZero(rounded) & 0xFFFF));
}

// Every range is stored as whole metres (rounded down) plus a fraction of 0 to 65535, which a
// reader adds back: positive ranges as the wrapping rule stores them, negative ones correctly
// instead of mirrored. What lies outside -127 m ... 127.99998 m or is no number is held at the
// nearest end (0 for no number) and counted.
inline void PackSaturating(const KlrWritePoint& point, KlrPoint& packed, bool& clipped)
{
    // The usual point (a range within -127 ... 128 m, an angle code that fits) without the
    // checks and clamps, which could not move it; the general rule below gives the same bytes.
    {
        const float r = point.range;
        const double rounded = static_cast<double>(point.azimuth * 1489.0f) + 0.5;
        if (r >= -127.0f && r < 128.0f && std::fabs(rounded) < 32768.0) {
            const float whole = std::floor(r);
            packed.WholeMetres = static_cast<int8_t>(static_cast<int>(whole));
            packed.Fraction = static_cast<uint16_t>(static_cast<int32_t>((r - whole) * 65535.0f));
            packed.AngleCode = static_cast<int16_t>(static_cast<int32_t>(rounded));
            return;
        }
    }
    float r = point.range;
    if (std::isnan(r)) {
        r = 0.0f;
        clipped = true;
    }
    if (r < -127.0f) {
        packed.WholeMetres = -127;
        packed.Fraction = 0;
        clipped = true;
    } else if (r >= 128.0f) {
        packed.WholeMetres = 127;
        packed.Fraction = 65535;
        clipped = true;
    } else {
        const float whole = std::floor(r);
        packed.WholeMetres = static_cast<int8_t>(static_cast<int>(whole));
        const double fraction = static_cast<double>((r - whole) * 65535.0f);
        packed.Fraction = static_cast<uint16_t>(std::min(65535.0, std::max(0.0, std::trunc(fraction))));
    }
    const float angle = point.azimuth * 1489.0f;
    double code = std::trunc(static_cast<double>(angle) + 0.5);
    if (!std::isfinite(code)) {
        clipped = true;
        code = std::isnan(code) ? 0.0 : (code > 0 ? 32767.0 : -32768.0);
    }
    if (code > 32767.0 || code < -32768.0) {
        clipped = true;
        code = code > 0 ? 32767.0 : -32768.0;
    }
    packed.AngleCode = static_cast<int16_t>(code);
}

}  // namespace

KlrPoint PackKlrPoint(const KlrWritePoint& point, PointScale scale, KlrRangeRule rule, bool* clipped)
{
    KlrPoint packed;
    bool moved = false;
    if (rule == KlrRangeRule::Wrap)
        PackWrapping(point, packed);
    else
        PackSaturating(point, packed, moved);
    packed.Intensity = PackIntensity(point, scale.fullScale, scale.KlrFactor());
    if (clipped)
        *clipped = moved;
    return packed;
}

KlrFileHeader MakeKlrFileHeader(const RawFileHeader& header, uint32_t pointCount, PointScale scale)
{
    KlrFileHeader klr;
    std::memcpy(klr.RawHeaderBytes, reinterpret_cast<const uint8_t*>(&header) + 4, sizeof(klr.RawHeaderBytes));
    klr.Tail.IntensityScale = scale.KlrFactor();
    klr.Tail.PointCount = pointCount;
    return klr;
}

KlrWriter::KlrWriter(PointScale scale, KlrRangeRule rule) : scale_(scale), rule_(rule) {}

bool KlrWriter::Open(const std::filesystem::path& path, const RawFileHeader& rawHeader)
{
    total_ = clipped_ = 0;
    lineOpen_ = false;
    header_ = MakeKlrFileHeader(rawHeader, 0, scale_);
    offset_ = sizeof(header_);
    return file_.Open(path) && file_.Write(&header_, sizeof(header_));
}

bool KlrWriter::FinishLine()
{
    if (!lineOpen_)
        return true;
    lineOpen_ = false;
    // The block went out with the count it was opened with; only a line that got another
    // number of points is corrected in place.
    if (line_.Points == declared_)
        return true;
    return file_.WriteAt(lineAt_, {reinterpret_cast<const uint8_t*>(&line_), sizeof(line_)});
}

bool KlrWriter::BeginLine(uint16_t lineNumber, float lineAngle, uint32_t points)
{
    if (!FinishLine())
        return false;
    line_ = KlrLineHeader{};
    line_.Points = points;
    line_.LineNumber = lineNumber;
    line_.LineAngle = lineAngle;
    declared_ = points;
    lineAt_ = offset_;
    lineOpen_ = true;
    offset_ += sizeof(line_);
    const bool ok = file_.Write(&line_, sizeof(line_));
    line_.Points = 0;
    return ok;
}

namespace {

// Packs a stretch of points into `at` under one rule; returns how many the rule had to hold at
// a limit. Everything the loop needs is a local: the stores through a byte pointer would
// otherwise make the compiler reload the writer's members for every point.
template <KlrRangeRule Rule>
uint32_t PackStretch(std::span<const KlrWritePoint> points, uint8_t* at, float fullScale, double factor)
{
    uint32_t clippedCount = 0;
    for (const KlrWritePoint& p : points) {
        KlrPoint packed;
        bool clipped = false;
        if constexpr (Rule == KlrRangeRule::Wrap)
            PackWrapping(p, packed);
        else
            PackSaturating(p, packed, clipped);
        packed.Intensity = PackIntensity(p, fullScale, factor);
        std::memcpy(at, &packed, sizeof packed);
        at += sizeof packed;
        clippedCount += clipped ? 1u : 0u;
    }
    return clippedCount;
}

}  // namespace

bool KlrWriter::Write(std::span<const KlrWritePoint> points)
{
    // Points are packed straight into the file's buffer, a stretch at a time.
    constexpr std::size_t kStretch = 4096;
    const auto total = static_cast<uint32_t>(points.size());
    const float fullScale = scale_.fullScale;
    const double factor = scale_.KlrFactor();
    while (!points.empty()) {
        const std::size_t n = std::min(points.size(), kStretch);
        uint8_t* at = file_.Reserve(n * sizeof(KlrPoint));
        if (!at)
            return false;
        clipped_ += rule_ == KlrRangeRule::Wrap
                        ? PackStretch<KlrRangeRule::Wrap>(points.first(n), at, fullScale, factor)
                        : PackStretch<KlrRangeRule::Saturate>(points.first(n), at, fullScale, factor);
        points = points.subspan(n);
    }
    total_ += total;
    offset_ += uint64_t{total} * sizeof(KlrPoint);
    if (lineOpen_)
        line_.Points += total;
    return true;
}

bool KlrWriter::Commit()
{
    header_.Tail.PointCount = total_;
    if (!FinishLine() ||
        !file_.WriteAt(offsetof(KlrFileHeader, Tail), {reinterpret_cast<const uint8_t*>(&header_.Tail), sizeof(header_.Tail)})) {
        file_.Abandon();
        return false;
    }
    return file_.Commit();
}

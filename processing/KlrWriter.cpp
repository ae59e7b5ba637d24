#include "processing/KlrWriter.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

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

#if defined(__x86_64__) || defined(__i386__)
#define KVD_KLR_PACK_VECTORS 1

static_assert(sizeof(KlrWritePoint) == 12 && offsetof(KlrWritePoint, azimuth) == 4 &&
              offsetof(KlrWritePoint, amplitude) == 8 && offsetof(KlrWritePoint, saturated) == 10);

alignas(16) constexpr int8_t kFirstTwelve[16] = {0, 1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 13, -1, -1, -1, -1};
alignas(16) constexpr int8_t kThirdHead[16] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 1, 2, 3};
alignas(16) constexpr int8_t kLastEight[16] = {4, 5, 8, 9, 10, 11, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1};

inline __m128i Bytes16(const int8_t (&bytes)[16]) { return _mm_load_si128(reinterpret_cast<const __m128i*>(bytes)); }

// The wrapping rule four points at a time, for fours of usual points (every range within +-127
// m, every angle code within 32 bits): the same single- and double-precision steps as the
// one-point rule, so the same bytes; a four with any other point goes through the one-point
// rule. Byte shuffles then lay the four 6-byte points out in 24 bytes.
__attribute__((target("ssse3"))) void PackWrappingSsse3(std::span<const KlrWritePoint> points, uint8_t* at,
                                                         float fullScale, double factor)
{
    const __m128 lowest = _mm_set1_ps(-127.0f), highest = _mm_set1_ps(127.0f);
    const __m128 fractionSteps = _mm_set1_ps(65535.0f), codesPerDegree = _mm_set1_ps(1489.0f);
    const __m128d half = _mm_set1_pd(0.5), codeLimit = _mm_set1_pd(2147483648.0);
    const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7FFFFFFFFFFFFFFF));
    const __m128d perCount = _mm_set1_pd(factor);
    const __m128 top = _mm_set1_ps(fullScale);
    const __m128i low8 = _mm_set1_epi32(0xFF), low16 = _mm_set1_epi32(0xFFFF), full = _mm_set1_epi32(255);
    const __m128i flagByte = _mm_set1_epi32(0xFF0000);
    const __m128i firstTwelve = Bytes16(kFirstTwelve), thirdHead = Bytes16(kThirdHead), lastEight = Bytes16(kLastEight);
    const std::size_t count = points.size();
    const auto* in = reinterpret_cast<const uint8_t*>(points.data());
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4, in += 48, at += 24) {
        // Words of four points: r0 z0 s0 r1 | z1 s1 r2 z2 | s2 r3 z3 s3 (s: amplitude and flag).
        const __m128 q0 = _mm_loadu_ps(reinterpret_cast<const float*>(in));
        const __m128 q1 = _mm_loadu_ps(reinterpret_cast<const float*>(in + 16));
        const __m128 q2 = _mm_loadu_ps(reinterpret_cast<const float*>(in + 32));
        const __m128 R = _mm_shuffle_ps(q0, _mm_shuffle_ps(q1, q2, _MM_SHUFFLE(0, 1, 0, 2)), _MM_SHUFFLE(2, 0, 3, 0));
        const __m128 Z = _mm_shuffle_ps(_mm_shuffle_ps(q0, q1, _MM_SHUFFLE(0, 0, 0, 1)),
                                        _mm_shuffle_ps(q1, q2, _MM_SHUFFLE(0, 2, 0, 3)), _MM_SHUFFLE(2, 0, 2, 0));
        const __m128i S = _mm_castps_si128(_mm_shuffle_ps(_mm_shuffle_ps(q0, q1, _MM_SHUFFLE(0, 1, 0, 2)),
                                                          _mm_shuffle_ps(q2, q2, _MM_SHUFFLE(0, 3, 0, 0)),
                                                          _MM_SHUFFLE(2, 0, 2, 0)));

        const __m128 angle = _mm_mul_ps(Z, codesPerDegree);
        const __m128d roundedLow = _mm_add_pd(_mm_cvtps_pd(angle), half);
        const __m128d roundedHigh = _mm_add_pd(_mm_cvtps_pd(_mm_movehl_ps(angle, angle)), half);
        const int usual = _mm_movemask_ps(_mm_and_ps(_mm_cmpge_ps(R, lowest), _mm_cmple_ps(R, highest))) |
                          _mm_movemask_pd(_mm_cmplt_pd(_mm_and_pd(roundedLow, magnitude), codeLimit)) << 4 |
                          _mm_movemask_pd(_mm_cmplt_pd(_mm_and_pd(roundedHigh, magnitude), codeLimit)) << 6;
        if (usual != 0xFF) {
            PackStretch<KlrRangeRule::Wrap>(points.subspan(i, 4), at, fullScale, factor);
            continue;
        }
        const __m128i whole = _mm_cvttps_epi32(R);
        const __m128i fraction =
            _mm_cvttps_epi32(_mm_mul_ps(_mm_sub_ps(R, _mm_cvtepi32_ps(whole)), fractionSteps));
        const __m128i code = _mm_unpacklo_epi64(_mm_cvttpd_epi32(roundedLow), _mm_cvttpd_epi32(roundedHigh));

        // Intensity: saturated 255, else below zero 0, else at or above full scale 255, else
        // counts x factor truncated.
        const __m128i counts = _mm_srai_epi32(_mm_slli_epi32(S, 16), 16);
        const __m128i scaled = _mm_unpacklo_epi64(
            _mm_cvttpd_epi32(_mm_mul_pd(_mm_cvtepi32_pd(counts), perCount)),
            _mm_cvttpd_epi32(_mm_mul_pd(_mm_cvtepi32_pd(_mm_shuffle_epi32(counts, _MM_SHUFFLE(1, 0, 3, 2))), perCount)));
        const __m128i atTop = _mm_castps_si128(_mm_cmpge_ps(_mm_cvtepi32_ps(counts), top));
        const __m128i below = _mm_cmplt_epi32(counts, _mm_setzero_si128());
        const __m128i saturated = _mm_xor_si128(_mm_cmpeq_epi32(_mm_and_si128(S, flagByte), _mm_setzero_si128()),
                                                _mm_set1_epi32(-1));
        __m128i intensity = _mm_or_si128(_mm_and_si128(atTop, full), _mm_andnot_si128(atTop, scaled));
        intensity = _mm_andnot_si128(below, intensity);
        intensity = _mm_or_si128(_mm_and_si128(saturated, full), _mm_andnot_si128(saturated, intensity));

        // Each point's six bytes as a word of four (whole, fraction, low code byte) and a word of
        // two (high code byte, intensity).
        const __m128i head = _mm_or_si128(
            _mm_or_si128(_mm_and_si128(whole, low8), _mm_slli_epi32(_mm_and_si128(fraction, low16), 8)),
            _mm_slli_epi32(code, 24));
        const __m128i tail =
            _mm_or_si128(_mm_and_si128(_mm_srli_epi32(code, 8), low8), _mm_slli_epi32(_mm_and_si128(intensity, low8), 8));
        const __m128i first = _mm_unpacklo_epi32(head, tail), second = _mm_unpackhi_epi32(head, tail);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(at),
                         _mm_or_si128(_mm_shuffle_epi8(first, firstTwelve), _mm_shuffle_epi8(second, thirdHead)));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(at + 16), _mm_shuffle_epi8(second, lastEight));
    }
    PackStretch<KlrRangeRule::Wrap>(points.subspan(i), at, fullScale, factor);
}

bool HasSsse3()
{
    static const bool has = __builtin_cpu_supports("ssse3");
    return has;
}
#endif

}  // namespace

bool KlrPackPathAvailable(KlrPackPath path)
{
    switch (path) {
        case KlrPackPath::Auto:
        case KlrPackPath::Portable: return true;
        case KlrPackPath::Ssse3:
#ifdef KVD_KLR_PACK_VECTORS
            return HasSsse3();
#else
            return false;
#endif
    }
    return false;
}

uint32_t PackKlrPoints(std::span<const KlrWritePoint> points, uint8_t* out, PointScale scale, KlrRangeRule rule,
                       KlrPackPath path)
{
    const float fullScale = scale.fullScale;
    const double factor = scale.KlrFactor();
    if (rule == KlrRangeRule::Saturate)
        return PackStretch<KlrRangeRule::Saturate>(points, out, fullScale, factor);
#ifdef KVD_KLR_PACK_VECTORS
    if (path == KlrPackPath::Ssse3 || (path == KlrPackPath::Auto && HasSsse3())) {
        PackWrappingSsse3(points, out, fullScale, factor);
        return 0;
    }
#endif
    return PackStretch<KlrRangeRule::Wrap>(points, out, fullScale, factor);
}

bool KlrWriter::Write(std::span<const KlrWritePoint> points)
{
    // Points are packed straight into the file's buffer, a stretch at a time.
    constexpr std::size_t kStretch = 4096;
    const auto total = static_cast<uint32_t>(points.size());
    while (!points.empty()) {
        const std::size_t n = std::min(points.size(), kStretch);
        uint8_t* at = file_.Reserve(n * sizeof(KlrPoint));
        if (!at)
            return false;
        clipped_ += PackKlrPoints(points.first(n), at, scale_, rule_);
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

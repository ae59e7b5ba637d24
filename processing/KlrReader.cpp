#include "processing/KlrReader.h"

#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstddef>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "utils/MathConstants.h"

namespace {

// Points read from the file in one call.
constexpr std::size_t kReadBlock = 8192;
// Bytes one system call brings in ahead (a call costs as much as copying tens of kilobytes, and
// the file is read front to back); small enough to stay in the processor's cache while the
// points are unpacked where they lie.
constexpr std::size_t kReadAhead = 1 << 18;
static_assert(kReadBlock * sizeof(KlrPoint) <= kReadAhead && sizeof(KlrFileHeader) <= kReadAhead);

// The fraction and the angle code back to metres and degrees. Multiplying in double precision
// by the reciprocal and rounding once to single precision gives, for every 16-bit value, the
// very float the single-precision divisions (fraction / 65535, code / 1489) give, without a
// division per point.
constexpr double kMetresPerFraction = 1.0 / 65535.0;
constexpr double kDegreesPerAngleCode = 1.0 / 1489.0;

inline void Unpack(const KlrPoint& packed, uint16_t line, float lineAngle, KlrRecord& r)
{
    r.line = line;
    r.lineAngle = lineAngle;
    r.range = static_cast<float>(packed.WholeMetres) +
              static_cast<float>(static_cast<double>(packed.Fraction) * kMetresPerFraction);
    r.mirrorAz = static_cast<float>(static_cast<double>(packed.AngleCode) * kDegreesPerAngleCode);
    r.intensity = packed.Intensity;
}

void UnpackPortable(const KlrPoint* from, std::size_t count, uint16_t line, float lineAngle, KlrRecord* to)
{
    for (std::size_t i = 0; i < count; ++i)
        Unpack(from[i], line, lineAngle, to[i]);
}

#if defined(__x86_64__) || defined(__i386__)
#define KVD_KLR_VECTORS 1

static_assert(sizeof(KlrRecord) == 20 && offsetof(KlrRecord, line) == 0 && offsetof(KlrRecord, lineAngle) == 4 &&
              offsetof(KlrRecord, range) == 8 && offsetof(KlrRecord, mirrorAz) == 12 &&
              offsetof(KlrRecord, intensity) == 16);

// The vector paths take four stored points (24 bytes) to a 128-bit lane. Byte shuffles put
// each point's fields in one 32-bit lane: the fraction and the angle code side by side (the code
// on top, so an arithmetic shift extends its sign), the intensity and the whole metres likewise.
// The arithmetic gives the floats of the portable loop: fraction / 65535 is a (1 + 2^-16 + ...)
// with a = fraction / 2^16, and a + a x 2^-16 (1 + 2^-16) rounds to the correctly rounded
// quotient for every 16-bit fraction (the tests go through all of them with every whole metre);
// the angle is the division itself. (No fused multiply-add may join that sum: the paths are
// built for SSSE3 and AVX2 alone, without FMA; the AVX-512 path, which has FMA, says so by its
// instructions.) Bytes 0-11 of the first load hold points 0 and 1, bytes
// 4-15 of the second (8 bytes on) points 2 and 3; -1 clears a byte.
alignas(16) constexpr int8_t kPairLow[16] = {1, 2, 3, 4, 7, 8, 9, 10, -1, -1, -1, -1, -1, -1, -1, -1};
alignas(16) constexpr int8_t kPairHigh[16] = {-1, -1, -1, -1, -1, -1, -1, -1, 5, 6, 7, 8, 11, 12, 13, 14};
alignas(16) constexpr int8_t kEdgeLow[16] = {5, -1, -1, 0, 11, -1, -1, 6, -1, -1, -1, -1, -1, -1, -1, -1};
alignas(16) constexpr int8_t kEdgeHigh[16] = {-1, -1, -1, -1, -1, -1, -1, -1, 9, -1, -1, 4, 15, -1, -1, 10};

inline __m128i Mask(const int8_t (&bytes)[16])
{
    return _mm_load_si128(reinterpret_cast<const __m128i*>(bytes));
}

constexpr float kPerFractionStep = 1.0f / 65536.0f;
constexpr float kFractionCorrection = 1.0f / 65536.0f + 1.0f / 4294967296.0f;  // 2^-16 (1 + 2^-16)

// SSSE3: four records a step. Each record but its line word is one 16-byte store of the lane
// transposed from the angle, range, azimuth and intensity vectors; the line word goes on its own.
// (Fewer, wider stores would take more shuffles than they save here.)
__attribute__((target("ssse3"))) void UnpackSsse3(const KlrPoint* from, std::size_t count, uint16_t line,
                                                  float lineAngle, KlrRecord* to)
{
    const auto* in = reinterpret_cast<const uint8_t*>(from);
    auto* out = reinterpret_cast<uint8_t*>(to);
    const __m128i pairLow = Mask(kPairLow), pairHigh = Mask(kPairHigh);
    const __m128i edgeLow = Mask(kEdgeLow), edgeHigh = Mask(kEdgeHigh);
    const __m128i low16 = _mm_set1_epi32(0xFFFF);
    const __m128i low8 = _mm_set1_epi32(0xFF);
    const __m128 perStep = _mm_set1_ps(kPerFractionStep);
    const __m128 correction = _mm_set1_ps(kFractionCorrection);
    const __m128 codesPerDegree = _mm_set1_ps(1489.0f);
    const __m128 A = _mm_set1_ps(lineAngle);
    const uint32_t lineWord = line;
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4, in += 24, out += 80) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 8));
        const __m128i fractionAndCode = _mm_or_si128(_mm_shuffle_epi8(a, pairLow), _mm_shuffle_epi8(b, pairHigh));
        const __m128i intensityAndWhole = _mm_or_si128(_mm_shuffle_epi8(a, edgeLow), _mm_shuffle_epi8(b, edgeHigh));

        const __m128 fraction = _mm_mul_ps(_mm_cvtepi32_ps(_mm_and_si128(fractionAndCode, low16)), perStep);
        const __m128 metres = _mm_cvtepi32_ps(_mm_srai_epi32(intensityAndWhole, 24));
        const __m128 R = _mm_add_ps(metres, _mm_add_ps(fraction, _mm_mul_ps(fraction, correction)));
        const __m128 Z = _mm_div_ps(_mm_cvtepi32_ps(_mm_srai_epi32(fractionAndCode, 16)), codesPerDegree);
        const __m128 I = _mm_castsi128_ps(_mm_and_si128(intensityAndWhole, low8));

        const __m128 t0 = _mm_unpacklo_ps(A, R), t1 = _mm_unpacklo_ps(Z, I);
        const __m128 t2 = _mm_unpackhi_ps(A, R), t3 = _mm_unpackhi_ps(Z, I);
        for (std::size_t k = 0; k < 4; ++k)
            std::memcpy(out + 20 * k, &lineWord, sizeof lineWord);
        _mm_storeu_ps(reinterpret_cast<float*>(out + 4), _mm_movelh_ps(t0, t1));
        _mm_storeu_ps(reinterpret_cast<float*>(out + 24), _mm_movehl_ps(t1, t0));
        _mm_storeu_ps(reinterpret_cast<float*>(out + 44), _mm_movelh_ps(t2, t3));
        _mm_storeu_ps(reinterpret_cast<float*>(out + 64), _mm_movehl_ps(t3, t2));
    }
    UnpackPortable(from + i, count - i, line, lineAngle, to + i);
}

// AVX2: eight records a step, four in each 128-bit lane, laid out as 40 words in five 32-byte
// stores: each lane first makes its four records' 20 words (L A R0 Z0 | I0 L A R1 | Z1 I1 L A |
// R2 Z2 I2 L | A R3 Z3 I3), then the lanes' halves are paired in file order.
__attribute__((target("avx2"))) void UnpackAvx2(const KlrPoint* from, std::size_t count, uint16_t line,
                                                float lineAngle, KlrRecord* to)
{
    const auto* in = reinterpret_cast<const uint8_t*>(from);
    auto* out = reinterpret_cast<float*>(to);
    const __m256i pairLow = _mm256_broadcastsi128_si256(Mask(kPairLow));
    const __m256i pairHigh = _mm256_broadcastsi128_si256(Mask(kPairHigh));
    const __m256i edgeLow = _mm256_broadcastsi128_si256(Mask(kEdgeLow));
    const __m256i edgeHigh = _mm256_broadcastsi128_si256(Mask(kEdgeHigh));
    const __m256i low16 = _mm256_set1_epi32(0xFFFF);
    const __m256i low8 = _mm256_set1_epi32(0xFF);
    const __m256 perStep = _mm256_set1_ps(kPerFractionStep);
    const __m256 correction = _mm256_set1_ps(kFractionCorrection);
    const __m256 codesPerDegree = _mm256_set1_ps(1489.0f);
    uint32_t angleBits;
    std::memcpy(&angleBits, &lineAngle, sizeof angleBits);
    const auto L = static_cast<int>(line), A = static_cast<int>(angleBits);
    const __m256 LA = _mm256_castsi256_ps(_mm256_setr_epi32(L, A, L, A, L, A, L, A));
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8, in += 48, out += 40) {
        const __m256i a = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(in + 24),
                                              reinterpret_cast<const __m128i*>(in));
        const __m256i b = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(in + 32),
                                              reinterpret_cast<const __m128i*>(in + 8));
        const __m256i fractionAndCode =
            _mm256_or_si256(_mm256_shuffle_epi8(a, pairLow), _mm256_shuffle_epi8(b, pairHigh));
        const __m256i intensityAndWhole =
            _mm256_or_si256(_mm256_shuffle_epi8(a, edgeLow), _mm256_shuffle_epi8(b, edgeHigh));

        const __m256 fraction = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(fractionAndCode, low16)), perStep);
        const __m256 metres = _mm256_cvtepi32_ps(_mm256_srai_epi32(intensityAndWhole, 24));
        const __m256 R = _mm256_add_ps(metres, _mm256_add_ps(fraction, _mm256_mul_ps(fraction, correction)));
        const __m256 Z = _mm256_div_ps(_mm256_cvtepi32_ps(_mm256_srai_epi32(fractionAndCode, 16)), codesPerDegree);
        const __m256 I = _mm256_castsi256_ps(_mm256_and_si256(intensityAndWhole, low8));

        const __m256 v0 = _mm256_shuffle_ps(LA, _mm256_unpacklo_ps(R, Z), _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 v1 =
            _mm256_shuffle_ps(_mm256_unpacklo_ps(I, LA), _mm256_unpacklo_ps(LA, R), _MM_SHUFFLE(3, 2, 1, 0));
        const __m256 v2 = _mm256_shuffle_ps(_mm256_unpacklo_ps(Z, I), LA, _MM_SHUFFLE(1, 0, 3, 2));
        const __m256 v3 =
            _mm256_shuffle_ps(_mm256_unpackhi_ps(R, Z), _mm256_unpackhi_ps(I, LA), _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 v4 =
            _mm256_shuffle_ps(_mm256_unpackhi_ps(LA, R), _mm256_unpackhi_ps(Z, I), _MM_SHUFFLE(3, 2, 3, 2));
        _mm256_storeu_ps(out, _mm256_permute2f128_ps(v0, v1, 0x20));
        _mm256_storeu_ps(out + 8, _mm256_permute2f128_ps(v2, v3, 0x20));
        _mm256_storeu_ps(out + 16, _mm256_permute2f128_ps(v4, v0, 0x30));
        _mm256_storeu_ps(out + 24, _mm256_permute2f128_ps(v1, v2, 0x31));
        _mm256_storeu_ps(out + 32, _mm256_permute2f128_ps(v3, v4, 0x31));
    }
    // The upper halves cleared before the tail goes to code without VEX encoding: the compiler
    // leaves this out before a tail call, and left dirty they slow every later SSE instruction of
    // the program several times over.
    _mm256_zeroupper();
    UnpackPortable(from + i, count - i, line, lineAngle, to + i);
}

// AVX-512 (with VBMI byte permutes): sixteen records a step. One two-register byte permute
// gathers the sixteen points' fraction-and-code words from their 96 bytes, a second (zeroing
// the bytes in between) their intensity-and-whole-metre words; the arithmetic is that of the
// paths above, sixteen lanes wide. The 80 words of the sixteen records go out in five 64-byte
// stores, each put together from the range and azimuth lanes by one permute, then the
// intensities and the line's number and angle merged in under masks. The tables say, for each
// word of each store, which record and which of its five words it is.
struct KlrWideLayout {
    int32_t rangeAzimuth[5][16];  // a lane of R (0-15) or of Z (16-31); 0 where unused
    int32_t intensity[5][16];     // a lane of I
    int32_t lineWord[5][16];      // 0 for the line number, 1 for its angle
    uint16_t fromRangeAzimuth[5], fromIntensity[5], fromLine[5];
};

constexpr KlrWideLayout MakeKlrWideLayout()
{
    KlrWideLayout t{};
    for (int j = 0; j < 5; ++j) {
        for (int lane = 0; lane < 16; ++lane) {
            const int word = 16 * j + lane, record = word / 5, field = word % 5;
            const auto bit = static_cast<uint16_t>(1u << lane);
            if (field == 0 || field == 1) {
                t.lineWord[j][lane] = field;
                t.fromLine[j] |= bit;
            } else if (field == 4) {
                t.intensity[j][lane] = record;
                t.fromIntensity[j] |= bit;
            } else {
                t.rangeAzimuth[j][lane] = field == 2 ? record : 16 + record;
                t.fromRangeAzimuth[j] |= bit;
            }
        }
    }
    return t;
}
constexpr KlrWideLayout kWideLayout = MakeKlrWideLayout();

// Byte indices into the 96 bytes of sixteen stored points: each 32-bit lane takes a point's
// fraction and angle code (bytes 1-4), or its intensity (byte 5) and whole metres (byte 0) at
// the lane's ends.
struct KlrWideGather {
    uint8_t fractionAndCode[64];
    uint8_t intensityAndWhole[64];
};

constexpr KlrWideGather MakeKlrWideGather()
{
    KlrWideGather g{};
    for (int i = 0; i < 16; ++i) {
        for (int b = 0; b < 4; ++b)
            g.fractionAndCode[4 * i + b] = static_cast<uint8_t>(6 * i + 1 + b);
        g.intensityAndWhole[4 * i + 0] = static_cast<uint8_t>(6 * i + 5);
        g.intensityAndWhole[4 * i + 3] = static_cast<uint8_t>(6 * i);
    }
    return g;
}
alignas(64) constexpr KlrWideGather kWideGather = MakeKlrWideGather();
// The bytes of each lane the second gather keeps (0 and 3); the others are cleared.
constexpr uint64_t kEdgeBytes = 0x9999999999999999ull;

// GCC 12's AVX-512 intrinsics start their results from a register left undefined on purpose,
// which its own uninitialised-use check reports at every use.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void UnpackAvx512(const KlrPoint* from, std::size_t count,
                                                                          uint16_t line, float lineAngle,
                                                                          KlrRecord* to)
{
    const auto* in = reinterpret_cast<const uint8_t*>(from);
    auto* out = reinterpret_cast<float*>(to);
    const __m512i pairIndex = _mm512_loadu_si512(kWideGather.fractionAndCode);
    const __m512i edgeIndex = _mm512_loadu_si512(kWideGather.intensityAndWhole);
    const __m512i low16 = _mm512_set1_epi32(0xFFFF);
    const __m512i low8 = _mm512_set1_epi32(0xFF);
    const __m512 perStep = _mm512_set1_ps(kPerFractionStep);
    const __m512 correction = _mm512_set1_ps(kFractionCorrection);
    const __m512 codesPerDegree = _mm512_set1_ps(1489.0f);
    uint32_t angleBits;
    std::memcpy(&angleBits, &lineAngle, sizeof angleBits);
    const __m512i lineAndAngle = _mm512_setr_epi32(static_cast<int>(line), static_cast<int>(angleBits), 0, 0, 0, 0, 0,
                                                   0, 0, 0, 0, 0, 0, 0, 0, 0);
    __m512i rangeAzimuth[5], intensity[5];
    __m512 lineWords[5];
    __mmask16 fromIntensity[5], fromLine[5];
    for (int j = 0; j < 5; ++j) {
        rangeAzimuth[j] = _mm512_loadu_si512(kWideLayout.rangeAzimuth[j]);
        intensity[j] = _mm512_loadu_si512(kWideLayout.intensity[j]);
        lineWords[j] = _mm512_castsi512_ps(
            _mm512_permutexvar_epi32(_mm512_loadu_si512(kWideLayout.lineWord[j]), lineAndAngle));
        fromIntensity[j] = kWideLayout.fromIntensity[j];
        fromLine[j] = kWideLayout.fromLine[j];
    }
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16, in += 96, out += 80) {
        const __m512i a = _mm512_loadu_si512(in);
        const __m512i b = _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 64)));
        const __m512i fractionAndCode = _mm512_permutex2var_epi8(a, pairIndex, b);
        const __m512i intensityAndWhole = _mm512_maskz_permutex2var_epi8(kEdgeBytes, a, edgeIndex, b);

        // The rounding forms are single instructions the compiler cannot fuse: AVX-512 brings FMA
        // along, and a fused a + a x c would round once where the other paths round twice.
        constexpr int kAsSet = _MM_FROUND_CUR_DIRECTION;
        const __m512 fraction =
            _mm512_mul_round_ps(_mm512_cvtepi32_ps(_mm512_and_si512(fractionAndCode, low16)), perStep, kAsSet);
        const __m512 metres = _mm512_cvtepi32_ps(_mm512_srai_epi32(intensityAndWhole, 24));
        const __m512 R = _mm512_add_round_ps(
            metres, _mm512_add_round_ps(fraction, _mm512_mul_round_ps(fraction, correction, kAsSet), kAsSet), kAsSet);
        const __m512 Z = _mm512_div_ps(_mm512_cvtepi32_ps(_mm512_srai_epi32(fractionAndCode, 16)), codesPerDegree);
        const __m512 I = _mm512_castsi512_ps(_mm512_and_si512(intensityAndWhole, low8));
        // Unrolled, so the tables stay in registers rather than being loaded for every store.
#pragma GCC unroll 5
        for (int j = 0; j < 5; ++j) {
            __m512 words = _mm512_permutex2var_ps(R, rangeAzimuth[j], Z);
            words = _mm512_mask_permutexvar_ps(words, fromIntensity[j], intensity[j], I);
            words = _mm512_mask_blend_ps(fromLine[j], words, lineWords[j]);
            _mm512_storeu_ps(out + 16 * j, words);
        }
    }
    // The rest (fewer than sixteen) eight at a time, then one by one; that path clears the
    // registers' upper halves before its portable tail.
    UnpackAvx2(from + i, count - i, line, lineAngle, to + i);
}
#pragma GCC diagnostic pop

bool HasSsse3()
{
    static const bool has = __builtin_cpu_supports("ssse3");
    return has;
}

bool HasAvx512()
{
    static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                            __builtin_cpu_supports("avx512vbmi");
    return has;
}

bool HasAvx2()
{
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif

}  // namespace

KlrRecord UnpackKlrPoint(const KlrPoint& packed, const KlrLineHeader& line)
{
    KlrRecord r;
    Unpack(packed, line.LineNumber, line.LineAngle, r);
    return r;
}

bool KlrUnpackPathAvailable(KlrUnpackPath path)
{
    switch (path) {
        case KlrUnpackPath::Auto:
        case KlrUnpackPath::Portable: return true;
#ifdef KVD_KLR_VECTORS
        case KlrUnpackPath::Ssse3: return HasSsse3();
        case KlrUnpackPath::Avx2: return HasAvx2();
        case KlrUnpackPath::Avx512: return HasAvx512();
#else
        case KlrUnpackPath::Ssse3:
        case KlrUnpackPath::Avx2:
        case KlrUnpackPath::Avx512: return false;
#endif
    }
    return false;
}

void UnpackKlrPoints(std::span<const KlrPoint> points, uint16_t line, float lineAngle, KlrRecord* out,
                     KlrUnpackPath path)
{
#ifdef KVD_KLR_VECTORS
    if (path == KlrUnpackPath::Auto)
        path = HasAvx512() ? KlrUnpackPath::Avx512
               : HasAvx2() ? KlrUnpackPath::Avx2
               : HasSsse3() ? KlrUnpackPath::Ssse3
                            : KlrUnpackPath::Portable;
    if (path == KlrUnpackPath::Avx512) {
        UnpackAvx512(points.data(), points.size(), line, lineAngle, out);
        return;
    }
    if (path == KlrUnpackPath::Avx2) {
        UnpackAvx2(points.data(), points.size(), line, lineAngle, out);
        return;
    }
    if (path == KlrUnpackPath::Ssse3) {
        UnpackSsse3(points.data(), points.size(), line, lineAngle, out);
        return;
    }
#endif
    UnpackPortable(points.data(), points.size(), line, lineAngle, out);
}

KlrReader::KlrReader() = default;
KlrReader::~KlrReader() = default;

bool KlrReader::Fail(std::string message)
{
    error_ = path_.string() + ": " + std::move(message);
    stopped_ = true;
    finished_ = false;
    return false;
}

bool KlrReader::Open(const std::filesystem::path& path)
{
    file_.reset();
    path_ = path;
    fileSize_ = offset_ = recordsRead_ = pointsClaimed_ = 0;
    lineLeft_ = lineReadable_ = 0;
    finished_ = false;
    stopped_ = true;
    error_.clear();

    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec)
        return Fail("cannot be read (" + ec.message() + ")");
    file_.reset(std::fopen(path.c_str(), "rb"));
    if (!file_)
        return Fail(std::string("cannot be opened (") + std::strerror(errno) + ")");
    aheadAt_ = aheadSize_ = 0;
    fileSize_ = size;
    if (fileSize_ < sizeof(KlrFileHeader))
        return Fail("is not a KLR file: " + std::to_string(fileSize_) + " bytes, shorter than its " +
                    std::to_string(sizeof(KlrFileHeader)) + "-byte header");
    const uint8_t* head = Take(sizeof(header_));
    if (!head)
        return Fail("cannot be read");
    std::memcpy(&header_, head, sizeof(header_));
    offset_ = sizeof(header_);
    if (header_.FormatWord != kKlrFormatWord || header_.FormatVersion != kKlrFormatVersion)
        return Fail("is not a KLR file (format " + std::to_string(header_.FormatWord) + ", version " +
                    std::to_string(header_.FormatVersion) + ")");
    const double scale = header_.Tail.IntensityScale;
    if (!std::isfinite(scale) || scale <= 0.0)
        return Fail("is not a KLR file (its intensity scale is no number)");

    std::memcpy(reinterpret_cast<uint8_t*>(&raw_) + 4, header_.RawHeaderBytes, sizeof(header_.RawHeaderBytes));
    raw_.MajorVersion = RawFileHeader::kMajorVersion;
    raw_.MinorVersion = RawFileHeader::kMinorVersion;
    geometry_.calibration = &raw_.Calibration;
    geometry_.waterIndex = raw_.Processing.RefractiveIndex;
    geometry_.panRad = static_cast<float>(raw_.PanTiltPosition.Pan) * static_cast<float>(DEG2RAD);
    geometry_.tiltRad = static_cast<float>(raw_.PanTiltPosition.Tilt) * static_cast<float>(DEG2RAD);
    geometry_.lineNumberAsElevation = raw_.Scanner.ScanMode == SCAN_MODE_MOVING_1D;
    stopped_ = false;
    return true;
}

const uint8_t* KlrReader::Take(std::size_t bytes)
{
    if (offset_ >= aheadAt_ && offset_ + bytes <= aheadAt_ + aheadSize_)
        return ahead_.get() + (offset_ - aheadAt_);
    if (!ahead_)
        ahead_.reset(new uint8_t[kReadAhead]);  // filled by the reads, never read unfilled
    // Never beyond the size the file was opened with: the checks against it hold for every byte.
    const std::size_t size = static_cast<std::size_t>(std::min<uint64_t>(kReadAhead, fileSize_ - offset_));
    if (bytes > size)
        return nullptr;
    aheadSize_ = 0;
    const int fd = ::fileno(file_.get());
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::pread(fd, ahead_.get() + done, size - done, static_cast<off_t>(offset_ + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    aheadAt_ = offset_;
    aheadSize_ = done;
    return done >= bytes ? ahead_.get() : nullptr;
}

bool KlrReader::NextLine()
{
    const uint64_t left = fileSize_ - offset_;
    if (left == 0) {
        if (pointsClaimed_ != header_.Tail.PointCount)
            return Fail("holds " + std::to_string(pointsClaimed_) + " points where its header declares " +
                        std::to_string(header_.Tail.PointCount));
        finished_ = true;
        stopped_ = true;
        return false;
    }
    if (left < sizeof(KlrLineHeader))
        return Fail("is cut at byte " + std::to_string(fileSize_) + ", inside a line block; the " +
                    std::to_string(recordsRead_) + " whole points before it were read");
    const uint8_t* block = Take(sizeof(line_));
    if (!block)
        return Fail("cannot be read at byte " + std::to_string(offset_));
    std::memcpy(&line_, block, sizeof(line_));
    if (line_.Marker != kKlrLineMarker)
        return Fail("has no line block at byte " + std::to_string(offset_) + " (the file is damaged or not a KLR file)");
    if (pointsClaimed_ + line_.Points > header_.Tail.PointCount)
        return Fail("line " + std::to_string(line_.LineNumber) + " at byte " + std::to_string(offset_) + " claims " +
                    std::to_string(line_.Points) + " points, more than the header declares in all (" +
                    std::to_string(header_.Tail.PointCount) + ")");
    offset_ += sizeof(line_);
    pointsClaimed_ += line_.Points;
    lineLeft_ = line_.Points;
    lineReadable_ = static_cast<uint32_t>(std::min<uint64_t>(line_.Points, (fileSize_ - offset_) / sizeof(KlrPoint)));
    return true;
}

std::size_t KlrReader::Read(std::span<KlrRecord> out)
{
    std::size_t n = 0;
    while (n < out.size() && !stopped_) {
        // Lines without points (a scan line whose points were all dropped) are passed over.
        bool more = true;
        while (more && lineLeft_ == 0)
            more = NextLine();
        if (!more)
            break;
        if (lineReadable_ == 0) {
            Fail("is cut at byte " + std::to_string(fileSize_) + " in line " + std::to_string(line_.LineNumber) + " (" +
                 std::to_string(line_.Points - lineLeft_) + " of its " + std::to_string(line_.Points) +
                 " points); the " + std::to_string(recordsRead_) + " whole points before it were read");
            break;
        }
        const std::size_t count = std::min({out.size() - n, static_cast<std::size_t>(lineReadable_), kReadBlock});
        // Unpacked where the read put them: no copy between the file's bytes and the records.
        const uint8_t* at = Take(count * sizeof(KlrPoint));
        if (!at) {
            Fail("cannot be read at byte " + std::to_string(offset_));
            break;
        }
        UnpackKlrPoints({reinterpret_cast<const KlrPoint*>(at), count}, line_.LineNumber, line_.LineAngle,
                        out.data() + n);
        n += count;
        offset_ += count * sizeof(KlrPoint);
        lineLeft_ -= static_cast<uint32_t>(count);
        lineReadable_ -= static_cast<uint32_t>(count);
        recordsRead_ += count;
    }
    return n;
}

ProcessedPoint KlrReader::ToPoint(const KlrRecord& record) const
{
    ProcessedPoint p;
    ComputePointGeometryFromAngles(geometry_, record.range, record.mirrorAz, record.lineAngle, record.line, p);
    const double counts = record.intensity / header_.Tail.IntensityScale;
    p.amplitude = static_cast<uint16_t>(std::lround(std::min(counts, 65535.0)));
    p.intensity = static_cast<float>(counts);
    p.valid = 1;
    return p;
}

#include "point_viewer/files/LasFile.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <string>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "utils/MessageSink.h"

namespace pollenar {

namespace {

// Records handed to the writer in one call.
constexpr std::size_t kWriteBlock = 1024;
// The public header of LAS 1.0 to 1.3; a file that starts as LAS and ends before it is cut short.
constexpr uintmax_t kLasHeaderBytes = 227;

// The reader's reason for refusing the file, or a closer one: a file that begins as a LAS file
// and ends inside its header was cut, and an empty one is empty, neither of another kind.
std::string OpenFailure(const std::filesystem::path& path, const std::string& readerError)
{
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(path, ec);
    // An empty file is the shortest cut of all, not a file of another kind.
    if (!ec && size == 0)
        return path.string() + " is empty: its 0 bytes end before the " + std::to_string(kLasHeaderBytes) +
               "-byte LAS header";
    if (ec || size >= kLasHeaderBytes)
        return readerError;
    std::array<char, 4> magic{};
    std::ifstream in(path, std::ios::binary);
    if (!in.read(magic.data(), magic.size()) || std::memcmp(magic.data(), "LASF", 4) != 0)
        return readerError;
    return path.string() + " is cut short: its " + std::to_string(size) + " bytes end inside the " +
           std::to_string(kLasHeaderBytes) + "-byte LAS header";
}

// The stored codes back to degrees and the intensity back to counts, as multiplications: for
// every 16-bit code and intensity these give the very floats the divisions (code / 1485,
// intensity / 65535 x full scale) give, at a fraction of their cost.
constexpr double kPerAngleCode = 1.0 / kLasAngleFactor;
const double kCountsPerIntensity = static_cast<double>(kViewerPointScale.fullScale) / 65535.0;

// The header's scales and offsets, read once per block.
struct Placement {
    double sx, sy, sz, ox, oy, oz;
    explicit Placement(const LasHeaderInfo& h)
        : sx(h.scale[0]), sy(h.scale[1]), sz(h.scale[2]), ox(h.offset[0]), oy(h.offset[1]), oz(h.offset[2])
    {
    }
};

template <typename T>
inline T Field(const uint8_t* record, std::size_t offset)
{
    T value;
    std::memcpy(&value, record + offset, sizeof value);
    return value;
}

// The fields of a loaded point the first 20 bytes of a stored record give; the range is the
// caller's choice.
inline void Unpack(const uint8_t* r, const Placement& at, uint8_t layer, LoadedLasPoint& p)
{
    const int32_t X = Field<int32_t>(r, 0), Y = Field<int32_t>(r, 4), Z = Field<int32_t>(r, 8);
    const uint16_t intensity = Field<uint16_t>(r, 12);
    const int16_t firstCode = Field<int16_t>(r, 16);
    const uint16_t secondCode = Field<uint16_t>(r, 18);
    p.x = static_cast<float>(X * at.sx + at.ox);
    p.y = static_cast<float>(Y * at.sy + at.oy);
    p.z = static_cast<float>(Z * at.sz + at.oz);
    p.scanAngle = static_cast<float>(firstCode * kPerAngleCode);
    p.lineAngle = static_cast<float>(static_cast<int16_t>(secondCode) * kPerAngleCode);
    p.range = 0.0f;
    p.amplitude = static_cast<float>(intensity * kCountsPerIntensity);
    p.snr = static_cast<float>(intensity);
    p.line = secondCode;
    p.saturated = intensity > 65534 ? 1 : 0;
    p.valid = 1;
    p.layer = layer;
}

#if defined(__SSE2__)
static_assert(sizeof(LoadedLasPoint) == 40 && offsetof(LoadedLasPoint, x) == 0 &&
              offsetof(LoadedLasPoint, lineAngle) == 16 && offsetof(LoadedLasPoint, snr) == 28 &&
              offsetof(LoadedLasPoint, line) == 32 && offsetof(LoadedLasPoint, saturated) == 34 &&
              offsetof(LoadedLasPoint, valid) == 35 && offsetof(LoadedLasPoint, layer) == 36);

// The scaled values of four records, int32 lanes through double (times s, plus o) to floats, in
// 128-bit registers two lanes at a time.
struct Sse2Scaling {
    __m128d sx, sy, sz, ox, oy, oz, perCode, perIntensity;

    explicit Sse2Scaling(const Placement& at)
        : sx(_mm_set1_pd(at.sx)), sy(_mm_set1_pd(at.sy)), sz(_mm_set1_pd(at.sz)), ox(_mm_set1_pd(at.ox)),
          oy(_mm_set1_pd(at.oy)), oz(_mm_set1_pd(at.oz)), perCode(_mm_set1_pd(kPerAngleCode)),
          perIntensity(_mm_set1_pd(kCountsPerIntensity))
    {
    }
    static __m128 Scaled(__m128i v, __m128d s, __m128d o)
    {
        const __m128d lo = _mm_add_pd(_mm_mul_pd(_mm_cvtepi32_pd(v), s), o);
        const __m128d hi = _mm_add_pd(_mm_mul_pd(_mm_cvtepi32_pd(_mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2))), s), o);
        return _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi));
    }
    static __m128 Product(__m128i v, __m128d s)
    {
        const __m128d lo = _mm_mul_pd(_mm_cvtepi32_pd(v), s);
        const __m128d hi = _mm_mul_pd(_mm_cvtepi32_pd(_mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2))), s);
        return _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi));
    }
    __m128 X(__m128i v) const { return Scaled(v, sx, ox); }
    __m128 Y(__m128i v) const { return Scaled(v, sy, oy); }
    __m128 Z(__m128i v) const { return Scaled(v, sz, oz); }
    __m128 Angle(__m128i code) const { return Product(code, perCode); }
    __m128 Amplitude(__m128i intensity) const { return Product(intensity, perIntensity); }
};

// The same with the doubles four lanes wide: one conversion, multiplication and addition where
// the 128-bit registers take two of each; the same operations on each value, so the same floats.
// Its members are compiled for AVX2 alone and reached only from UnpackFoursAvx2, which the
// dispatch calls only where the processor has it.
struct Avx2Scaling {
    __m256d sx, sy, sz, ox, oy, oz, perCode, perIntensity;

    __attribute__((target("avx2"))) explicit Avx2Scaling(const Placement& at)
        : sx(_mm256_set1_pd(at.sx)), sy(_mm256_set1_pd(at.sy)), sz(_mm256_set1_pd(at.sz)), ox(_mm256_set1_pd(at.ox)),
          oy(_mm256_set1_pd(at.oy)), oz(_mm256_set1_pd(at.oz)), perCode(_mm256_set1_pd(kPerAngleCode)),
          perIntensity(_mm256_set1_pd(kCountsPerIntensity))
    {
    }
    __attribute__((target("avx2"), always_inline)) static __m128 Scaled(__m128i v, __m256d s, __m256d o)
    {
        return _mm256_cvtpd_ps(_mm256_add_pd(_mm256_mul_pd(_mm256_cvtepi32_pd(v), s), o));
    }
    __attribute__((target("avx2"), always_inline)) static __m128 Product(__m128i v, __m256d s)
    {
        return _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_cvtepi32_pd(v), s));
    }
    __attribute__((target("avx2"))) __m128 X(__m128i v) const { return Scaled(v, sx, ox); }
    __attribute__((target("avx2"))) __m128 Y(__m128i v) const { return Scaled(v, sy, oy); }
    __attribute__((target("avx2"))) __m128 Z(__m128i v) const { return Scaled(v, sz, oz); }
    __attribute__((target("avx2"))) __m128 Angle(__m128i code) const { return Product(code, perCode); }
    __attribute__((target("avx2"))) __m128 Amplitude(__m128i intensity) const { return Product(intensity, perIntensity); }
};

// Four records at a time in vector registers, as many fours as `count` holds; returns how many
// records were done. The same operations in the same order and precision as Unpack (double for
// the scaled values, float for the range), so the points are bit for bit those of the
// one-record loop; `Scaling` gives the scaled values in its own registers. Inlined whole into
// each instruction set's function below, so its code is compiled for that set.
template <typename Scaling>
__attribute__((always_inline)) inline std::size_t UnpackFours(const uint8_t* r, std::size_t len, std::size_t count,
                                                              const Scaling& scale, uint8_t layer, LoadedLasPoint* to)
{
    std::size_t i = 0;
    const __m128i layerLanes = _mm_set1_epi32(layer);
    for (; i + 4 <= count; i += 4) {
        const uint8_t* r0 = r + i * len;
        const uint8_t* r1 = r0 + len;
        const uint8_t* r2 = r1 + len;
        const uint8_t* r3 = r2 + len;
        // X, Y, Z and the intensity word of each record, turned into one vector per field.
        __m128 a = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r0)));
        __m128 b = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r1)));
        __m128 c = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r2)));
        __m128 d = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r3)));
        _MM_TRANSPOSE4_PS(a, b, c, d);
        const __m128i intensity = _mm_and_si128(_mm_castps_si128(d), _mm_set1_epi32(0xFFFF));
        const uint32_t c0 = Field<uint32_t>(r0, 16), c1 = Field<uint32_t>(r1, 16);
        const uint32_t c2 = Field<uint32_t>(r2, 16), c3 = Field<uint32_t>(r3, 16);
        const __m128i codes = _mm_set_epi32(static_cast<int>(c3), static_cast<int>(c2), static_cast<int>(c1),
                                            static_cast<int>(c0));
        const __m128i firstCode = _mm_srai_epi32(_mm_slli_epi32(codes, 16), 16);
        const __m128i secondCode = _mm_srai_epi32(codes, 16);

        __m128 f0 = scale.X(_mm_castps_si128(a));
        __m128 f1 = scale.Y(_mm_castps_si128(b));
        __m128 f2 = scale.Z(_mm_castps_si128(c));
        __m128 f3 = scale.Angle(firstCode);  // scan angle
        __m128 f4 = scale.Angle(secondCode);  // line angle
        __m128 f5 = _mm_sqrt_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(f0, f0), _mm_mul_ps(f1, f1)), _mm_mul_ps(f2, f2)));
        __m128 f6 = scale.Amplitude(intensity);
        __m128 f7 = _mm_cvtepi32_ps(intensity);  // snr
        _MM_TRANSPOSE4_PS(f0, f1, f2, f3);
        _MM_TRANSPOSE4_PS(f4, f5, f6, f7);
        float* p0 = reinterpret_cast<float*>(to + i);
        _mm_storeu_ps(p0, f0);
        _mm_storeu_ps(p0 + 4, f4);
        _mm_storeu_ps(p0 + 10, f1);
        _mm_storeu_ps(p0 + 14, f5);
        _mm_storeu_ps(p0 + 20, f2);
        _mm_storeu_ps(p0 + 24, f6);
        _mm_storeu_ps(p0 + 30, f3);
        _mm_storeu_ps(p0 + 34, f7);
        // Bytes 32 to 39 of each point: line (the second code's bits), saturated, valid,
        // layer and padding, two points to a vector.
        const __m128i saturated = _mm_srli_epi32(_mm_cmpeq_epi32(intensity, _mm_set1_epi32(0xFFFF)), 31);
        const __m128i low = _mm_or_si128(_mm_or_si128(_mm_srli_epi32(codes, 16), _mm_slli_epi32(saturated, 16)),
                                         _mm_set1_epi32(1 << 24));
        const __m128i tail01 = _mm_unpacklo_epi32(low, layerLanes);
        const __m128i tail23 = _mm_unpackhi_epi32(low, layerLanes);
        auto tailOf = [&](std::size_t k) {
            return reinterpret_cast<__m128i*>(reinterpret_cast<uint8_t*>(to + i + k) + offsetof(LoadedLasPoint, line));
        };
        _mm_storel_epi64(tailOf(0), tail01);
        _mm_storel_epi64(tailOf(1), _mm_unpackhi_epi64(tail01, tail01));
        _mm_storel_epi64(tailOf(2), tail23);
        _mm_storel_epi64(tailOf(3), _mm_unpackhi_epi64(tail23, tail23));
    }
    return i;
}

std::size_t UnpackFoursSse2(const uint8_t* r, std::size_t len, std::size_t count, const Placement& at, uint8_t layer,
                            LoadedLasPoint* to)
{
    return UnpackFours(r, len, count, Sse2Scaling(at), layer, to);
}

// flatten: the template and Avx2Scaling's members are inlined here, where AVX2 is allowed; alone,
// the template could not take them in.
__attribute__((target("avx2"), flatten)) std::size_t UnpackFoursAvx2(const uint8_t* r, std::size_t len,
                                                                     std::size_t count, const Placement& at,
                                                                     uint8_t layer, LoadedLasPoint* to)
{
    return UnpackFours(r, len, count, Avx2Scaling(at), layer, to);
}

bool HasAvx2()
{
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

// AVX-512, for records of exactly 20 bytes (what this system's programs write): eight records a
// step, their 160 bytes in three loads. Each of a record's five words is gathered into the low
// eight lanes of a vector by a two-register permute (and a masked one for the words in the third
// load); the values are those of the paths above, eight lanes of double wide. The 80 words of
// the eight points go out in five 64-byte stores, put together from the ten field vectors paired
// into five registers. The tables say, for each lane, which record's word or which field's lane
// it takes.
struct LasWideLayout {
    int32_t gather[5][16];  // word 5k + f of the first two loads (0-31), or of the third (minus 32)
    uint16_t fromThird[5];  // the lanes whose word lies in the third load
    int32_t pairs[5][16];   // a lane of the first two pairs, or of the second two
    int32_t tail[5][16];    // a lane of the last pair
    uint16_t fromSecondPairs[5], fromTail[5];
};

constexpr LasWideLayout MakeLasWideLayout()
{
    LasWideLayout t{};
    for (int f = 0; f < 5; ++f)
        for (int k = 0; k < 8; ++k) {
            const int word = 5 * k + f;
            t.gather[f][k] = word < 32 ? word : word - 32;
            if (word >= 32)
                t.fromThird[f] |= static_cast<uint16_t>(1u << k);
        }
    for (int j = 0; j < 5; ++j)
        for (int lane = 0; lane < 16; ++lane) {
            const int word = 16 * j + lane, record = word / 10, field = word % 10;
            const auto bit = static_cast<uint16_t>(1u << lane);
            if (field < 4) {
                t.pairs[j][lane] = 8 * field + record;
            } else if (field < 8) {
                t.pairs[j][lane] = 8 * (field - 4) + record;
                t.fromSecondPairs[j] |= bit;
            } else {
                t.tail[j][lane] = 8 * (field - 8) + record;
                t.fromTail[j] |= bit;
            }
        }
    return t;
}
constexpr LasWideLayout kLasWide = MakeLasWideLayout();

// GCC 12's AVX-512 intrinsics start their results from a register left undefined on purpose,
// which its own uninitialised-use check reports at every use.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// The rounding forms are single instructions the compiler cannot fuse: AVX-512 brings FMA along,
// and a fused multiply-add would round once where the one-record loop rounds twice.
constexpr int kAsSet = _MM_FROUND_CUR_DIRECTION;

__attribute__((target("avx512f"), always_inline)) inline __m256 ScaledAvx512(__m512i v, __m512d s, __m512d o)
{
    return _mm512_cvtpd_ps(
        _mm512_add_round_pd(_mm512_mul_round_pd(_mm512_cvtepi32_pd(_mm512_castsi512_si256(v)), s, kAsSet), o, kAsSet));
}

__attribute__((target("avx512f"), always_inline)) inline __m256 ProductAvx512(__m256i v, __m512d s)
{
    return _mm512_cvtpd_ps(_mm512_mul_round_pd(_mm512_cvtepi32_pd(v), s, kAsSet));
}

__attribute__((target("avx512f"), always_inline)) inline __m512 PairAvx512(__m256 low, __m256 high)
{
    return _mm512_castpd_ps(_mm512_insertf64x4(_mm512_castps_pd(_mm512_castps256_ps512(low)), _mm256_castps_pd(high), 1));
}

__attribute__((target("avx512f"))) std::size_t UnpackEightsAvx512(const uint8_t* r, std::size_t count,
                                                                  const Placement& at, uint8_t layer,
                                                                  LoadedLasPoint* to)
{
    const __m512d sx = _mm512_set1_pd(at.sx), sy = _mm512_set1_pd(at.sy), sz = _mm512_set1_pd(at.sz);
    const __m512d ox = _mm512_set1_pd(at.ox), oy = _mm512_set1_pd(at.oy), oz = _mm512_set1_pd(at.oz);
    const __m512d perCode = _mm512_set1_pd(kPerAngleCode), perIntensity = _mm512_set1_pd(kCountsPerIntensity);
    const __m256i layerLanes = _mm256_set1_epi32(layer);
    const __m256i low16 = _mm256_set1_epi32(0xFFFF), validByte = _mm256_set1_epi32(1 << 24);
    __m512i gather[5], pairs[5], tail[5];
    __mmask16 fromThird[5], fromSecondPairs[5], fromTail[5];
    for (int k = 0; k < 5; ++k) {
        gather[k] = _mm512_loadu_si512(kLasWide.gather[k]);
        pairs[k] = _mm512_loadu_si512(kLasWide.pairs[k]);
        tail[k] = _mm512_loadu_si512(kLasWide.tail[k]);
        fromThird[k] = kLasWide.fromThird[k];
        fromSecondPairs[k] = kLasWide.fromSecondPairs[k];
        fromTail[k] = kLasWide.fromTail[k];
    }
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8, r += 160) {
        const __m512i a = _mm512_loadu_si512(r);
        const __m512i b = _mm512_loadu_si512(r + 64);
        const __m512i c = _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(r + 128)));
        __m512i word[5];
#pragma GCC unroll 5
        for (int f = 0; f < 5; ++f)
            word[f] = _mm512_mask_permutexvar_epi32(_mm512_permutex2var_epi32(a, gather[f], b), fromThird[f], gather[f], c);
        const __m256i codes = _mm512_castsi512_si256(word[4]);
        const __m256i intensity = _mm256_and_si256(_mm512_castsi512_si256(word[3]), low16);
        const __m256i firstCode = _mm256_srai_epi32(_mm256_slli_epi32(codes, 16), 16);
        const __m256i secondCode = _mm256_srai_epi32(codes, 16);

        const __m256 x = ScaledAvx512(word[0], sx, ox);
        const __m256 y = ScaledAvx512(word[1], sy, oy);
        const __m256 z = ScaledAvx512(word[2], sz, oz);
        const __m256 scanAngle = ProductAvx512(firstCode, perCode);
        const __m256 lineAngle = ProductAvx512(secondCode, perCode);
        const __m256 amplitude = ProductAvx512(intensity, perIntensity);
        const __m256 snr = _mm256_cvtepi32_ps(intensity);
        // The range in single precision, (x x + y y) + z z, summed in the low lanes of full
        // registers (the rounding forms exist for those alone; the upper lanes are zeros, never
        // stray values that could take a slow path), the root taken of the eight alone.
        const __m512 x5 = _mm512_zextps256_ps512(x), y5 = _mm512_zextps256_ps512(y), z5 = _mm512_zextps256_ps512(z);
        const __m512 sum = _mm512_add_round_ps(
            _mm512_add_round_ps(_mm512_mul_round_ps(x5, x5, kAsSet), _mm512_mul_round_ps(y5, y5, kAsSet), kAsSet),
            _mm512_mul_round_ps(z5, z5, kAsSet), kAsSet);
        const __m256 range = _mm256_sqrt_ps(_mm512_castps512_ps256(sum));
        // Bytes 32 to 39: line (the second code's bits), saturated, valid, layer and padding.
        const __m256i saturated = _mm256_srli_epi32(_mm256_cmpeq_epi32(intensity, low16), 31);
        const __m256i lineWord =
            _mm256_or_si256(_mm256_or_si256(_mm256_srli_epi32(codes, 16), _mm256_slli_epi32(saturated, 16)), validByte);

        const __m512 xy = PairAvx512(x, y), zs = PairAvx512(z, scanAngle);
        const __m512 lr = PairAvx512(lineAngle, range), as = PairAvx512(amplitude, snr);
        const __m512 lt = PairAvx512(_mm256_castsi256_ps(lineWord), _mm256_castsi256_ps(layerLanes));
        float* out = reinterpret_cast<float*>(to + i);
#pragma GCC unroll 5
        for (int j = 0; j < 5; ++j) {
            __m512 v = _mm512_mask_blend_ps(fromSecondPairs[j], _mm512_permutex2var_ps(xy, pairs[j], zs),
                                            _mm512_permutex2var_ps(lr, pairs[j], as));
            v = _mm512_mask_permutexvar_ps(v, fromTail[j], tail[j], lt);
            _mm512_storeu_ps(out + 16 * j, v);
        }
    }
    _mm256_zeroupper();
    return i;
}
#pragma GCC diagnostic pop

bool HasAvx512()
{
    static const bool has = __builtin_cpu_supports("avx512f");
    return has;
}
#endif

// `count` records of `len` bytes from `r` into `to`, each with its range: a vector path for the
// fours, the one-record loop for the rest.
void UnpackBlock(const uint8_t* r, std::size_t len, std::size_t count, const Placement& at, uint8_t layer,
                 LoadedLasPoint* to, LasUnpackPath path)
{
    std::size_t i = 0;
#if defined(__SSE2__)
    if (path == LasUnpackPath::Auto)
        path = HasAvx512() ? LasUnpackPath::Avx512 : HasAvx2() ? LasUnpackPath::Avx2 : LasUnpackPath::Sse2;
    // Records of another length than this system's 20 bytes go four at a time.
    if (path == LasUnpackPath::Avx512) {
        if (len == kLasRecordPrefix)
            i = UnpackEightsAvx512(r, count, at, layer, to);
        path = LasUnpackPath::Avx2;
    }
    if (path == LasUnpackPath::Avx2)
        i += UnpackFoursAvx2(r + i * len, len, count - i, at, layer, to + i);
    else if (path == LasUnpackPath::Sse2)
        i = UnpackFoursSse2(r, len, count, at, layer, to);
#endif
    for (; i < count; ++i) {
        LoadedLasPoint& p = to[i];
        Unpack(r + i * len, at, layer, p);
        p.range = std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
    }
}

}  // namespace

bool LasUnpackPathAvailable(LasUnpackPath path)
{
    switch (path) {
        case LasUnpackPath::Auto:
        case LasUnpackPath::Portable: return true;
#if defined(__SSE2__)
        case LasUnpackPath::Sse2: return true;
        case LasUnpackPath::Avx2: return HasAvx2();
        case LasUnpackPath::Avx512: return HasAvx512();
#else
        case LasUnpackPath::Sse2:
        case LasUnpackPath::Avx2:
        case LasUnpackPath::Avx512: return false;
#endif
    }
    return false;
}

void UnpackLasRecords(std::span<const uint8_t> records, std::size_t recordLength, const LasHeaderInfo& header,
                      uint8_t layer, LoadedLasPoint* out, LasUnpackPath path)
{
    if (recordLength < kLasRecordPrefix)
        return;
    UnpackBlock(records.data(), recordLength, records.size() / recordLength, Placement(header), layer, out, path);
}

LasFile::LasFile(MessageSink* sink) : sink_(sink), writer_(kViewerPointScale)
{
    pending_.reserve(kWriteBlock);
}

bool LasFile::OpenWrite(const std::filesystem::path& path, const LasExtent& e)
{
    pending_.clear();
    if (!writer_.Open(path)) {
        Log(sink_, kLevelError, "ERROR: Writing LAS file: %s", writer_.Error().c_str());
        return false;
    }
    writer_.SetBounds({e.maxX, e.minX, e.maxY, e.minY, e.maxZ, e.minZ});
    return true;
}

void LasFile::SetIntensityFactor(double factor) { writer_.SetIntensityFactor(factor); }

bool LasFile::FlushWrites()
{
    const bool ok = writer_.Write(pending_);
    pending_.clear();
    return ok;
}

bool LasFile::WritePoint(double x, double y, double z, float intensity, bool edge, double firstAngle,
                         double secondAngle, bool saturated)
{
    if (!writer_.IsOpen() || writer_.Failed())
        return false;
    pending_.push_back({x, y, z, firstAngle, secondAngle, intensity, saturated, edge});
    return pending_.size() < kWriteBlock || FlushWrites();
}

bool LasFile::Close()
{
    if (!writer_.IsOpen())
        return false;
    if (FlushWrites() && writer_.Commit())
        return true;
    writer_.Abandon();
    Log(sink_, kLevelError, "ERROR: Writing LAS file: %s", writer_.Error().c_str());
    return false;
}

uint16_t LasFile::ScaleIntensity(float counts) { return ScaleLasIntensity(counts, kViewerPointScale); }

bool LasFile::OpenRead(const std::filesystem::path& path)
{
    std::lock_guard<std::mutex> hold(lock_);
    reader_ = std::make_unique<LasReader>();
    if (!reader_->Open(path)) {
        Log(sink_, kLevelError, "ERROR opening LAS file: %s", OpenFailure(path, reader_->Error()).c_str());
        reader_.reset();
        return false;
    }
    const LasHeaderInfo& header = reader_->Header();
    if (header.pointCount == 0) {
        // Nothing to load; whether the file is empty or its header lost its count, the view
        // will be empty and the operator is to know which.
        std::error_code ec;
        const uintmax_t size = std::filesystem::file_size(path, ec);
        const uintmax_t held = ec || size < header.pointOffset ? 0 : (size - header.pointOffset) / header.recordLength;
        if (held > 0)
            Log(sink_, kLevelError,
                "LAS file %s: its header declares 0 points, yet %llu %s it: the header does not match "
                "the file, nothing is loaded",
                path.c_str(), static_cast<unsigned long long>(held), held == 1 ? "record follows" : "records follow");
        else
            Log(sink_, kLevelError, "LAS file %s holds no points: nothing is loaded", path.c_str());
    }
    if (reader_->IsCut()) {
        const LasHeaderInfo& h = reader_->Header();
        Log(sink_, kLevelWarning, "LAS file %s is cut inside record %llu (byte %llu): its %llu whole records are read",
            path.c_str(), static_cast<unsigned long long>(reader_->ReadablePoints()),
            static_cast<unsigned long long>(h.pointOffset + reader_->ReadablePoints() * h.recordLength),
            static_cast<unsigned long long>(reader_->ReadablePoints()));
    }
    return true;
}

namespace {

// Keeps the error a LasFile reports at its open.
class OpenErrors final : public MessageSink {
public:
    std::string text;

protected:
    void PostText(std::string_view) override {}
    void PostTextLevel(uint8_t level, std::string_view message) override
    {
        if (level == kLevelError && text.empty())
            text = message;
    }
};

}  // namespace

std::string LasLoadRefusal(const std::filesystem::path& path)
{
    OpenErrors errors;
    LasFile file(&errors);
    if (file.OpenRead(path) && file.Header().pointCount > 0)
        return {};
    return errors.text.empty() ? "ERROR opening LAS file: " + path.string() : errors.text;
}

void LasFile::CloseRead()
{
    std::lock_guard<std::mutex> hold(lock_);
    reader_.reset();
}

LasHeaderInfo LasFile::Header() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return reader_ ? reader_->Header() : LasHeaderInfo{};
}

uint32_t LasFile::CountRecords() const
{
    std::lock_guard<std::mutex> hold(lock_);
    if (!reader_)
        return 0;
    return static_cast<uint32_t>(std::min<uint64_t>(reader_->ReadablePoints(), UINT32_MAX));
}

bool LasFile::ReadPoints(std::span<LoadedLasPoint> out, uint8_t layer, uint32_t first, uint32_t count)
{
    const std::size_t n = std::min<std::size_t>({count, kLasReadBlock, out.size()});
    std::lock_guard<std::mutex> hold(lock_);
    if (!reader_ || !reader_->Seek(first))
        return false;
    // The records are unpacked where the reader holds them (no copy between the file's bytes
    // and the points), in one plain loop with the header's scales and offsets. The block is
    // checked whole first: nothing is converted unless every record is there.
    if (first + uint64_t{n} > reader_->ReadablePoints())
        return false;
    const std::size_t len = reader_->Header().recordLength;
    const Placement at(reader_->Header());
    LoadedLasPoint* to = out.data();
    for (std::size_t done = 0; done < n;) {
        // One view as a rule; records of a foreign file longer than 256 bytes take several.
        const std::span<const uint8_t> view = reader_->ViewRecords(n - done);
        if (view.empty())
            return false;
        const std::size_t got = view.size() / len;
        UnpackBlock(view.data(), len, got, at, layer, to + done, LasUnpackPath::Auto);
        done += got;
    }
    return true;
}

bool LasFile::ReadPoint(LoadedLasPoint& out, uint8_t layer)
{
    std::lock_guard<std::mutex> hold(lock_);
    if (!reader_)
        return false;
    const std::span<const uint8_t> view = reader_->ViewRecords(1);
    if (view.empty())
        return false;
    Unpack(view.data(), Placement(reader_->Header()), layer, out);
    return true;
}

uint32_t LasFile::RenumberScanLines(PtArray& points) const
{
    uint32_t limit = points.Count();
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (reader_)
            limit = static_cast<uint32_t>(std::min<uint64_t>(limit, reader_->ReadablePoints()));
    }
    const std::span<ProcessedPoint> records = points.Points().first(limit);
    uint32_t runs = 0;
    for (std::size_t i = 0; i < records.size();) {
        const uint16_t code = records[i].line;
        std::size_t j = i;
        for (; j < records.size() && records[j].line == code; ++j)
            records[j].line = static_cast<uint16_t>(runs);
        ++runs;
        i = j;
    }
    points.SetLineCount(runs);
    return runs;
}

}  // namespace pollenar

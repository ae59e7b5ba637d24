#pragma once
// Our signal-processing layer: aligned float buffers, the matched-filter cross-correlation and
// the sample statistics the waveform processor needs. The correlation is the hot loop of every
// program that processes waveforms, so it comes in several kernels chosen at run time: direct
// SIMD kernels for the CPU at hand (release builds target x86-64-v2, wider units are reached
// through runtime dispatch) and an FFT path for long templates.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace dsp {

// A float buffer aligned for the widest vector unit (64 bytes), zero-filled when allocated.
// Allocation failure is reported, not thrown, so callers can log their own message.
class AlignedFloats {
public:
    AlignedFloats() = default;
    AlignedFloats(AlignedFloats&&) noexcept = default;
    AlignedFloats& operator=(AlignedFloats&&) noexcept = default;

    // Releases the old contents and allocates count zeroed floats; false (and empty) on failure.
    bool Allocate(std::size_t count);
    void Release();

    float* data() { return data_.get(); }
    const float* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    float& operator[](std::size_t i) { return data_[i]; }
    const float& operator[](std::size_t i) const { return data_[i]; }
    std::span<float> span() { return {data_.get(), size_}; }
    std::span<const float> span() const { return {data_.get(), size_}; }

private:
    struct Free {
        void operator()(float* p) const;
    };
    std::unique_ptr<float[], Free> data_;
    std::size_t size_ = 0;
};

// Arithmetic mean; 0 for an empty range.
float Mean(std::span<const float> values);

// Sample standard deviation (divisor n - 1), summed in double precision; 0 for fewer than two
// values, where the divisor would be zero.
float StdDev(std::span<const float> values);

// Vector widths of the scans around the correlation (below).
enum class VectorUnit : uint8_t {
    Auto,    // the widest this CPU runs
    Sse,     // 128-bit, SSE2 only: every x86-64 machine
    Avx2,    // 256-bit
    Avx512,  // 512-bit (AVX-512F)
};

enum class CorrelationKernel : uint8_t {
    Auto,     // the fastest for the sizes and the CPU, measured (see Correlator::Plan)
    Sse,      // direct, 128-bit vectors: every x86-64-v2 machine (fused steps done in double)
    Avx2,     // direct, 256-bit FMA
    Avx512,   // direct, 512-bit FMA
    Fft,      // FFTW single precision, one real transform each way
};

const char* KernelName(CorrelationKernel kernel);
// Whether this CPU can run the kernel (Auto, Sse and Fft always can).
bool KernelAvailable(CorrelationKernel kernel);
// The fastest direct kernel this CPU runs.
CorrelationKernel BestDirectKernel();

// Templates longer than this go to the FFT path: the direct kernels keep their tail on the stack.
inline constexpr std::size_t kMaxDirectTaps = 256;

// Direct cross-correlation of a signal with a short template:
//   dst[m] = sum_{j < taps.size()} taps[j] * x[m + j],  m = 0 .. x.size() - 1,
// values of x beyond its end counting as 0. Every direct kernel sums each output in the same
// order, one fused multiply-add per tap in template order (acc = fma(taps[j], x[m + j], acc)
// from acc = 0, rounded to f32 at each step), so all of them give the same bits on any CPU.
// dst must hold x.size() values. The kernel must be a direct one that KernelAvailable() accepts
// (Auto picks the best); taps.size() <= kMaxDirectTaps. Returns false (dst untouched) when the
// arguments do not fit or the work space cannot be allocated; a Correlator correlates many
// signals without allocating.
bool CrossCorrelateDirect(std::span<const float> x, std::span<const float> taps, std::span<float> dst,
                          CorrelationKernel kernel = CorrelationKernel::Auto);

// The same correlation through FFTW: the template spectrum and both plans are made once by
// Prepare; Run then allocates nothing. FFTW's planner is not thread-safe, so planning and plan
// destruction are serialised on one process-wide mutex; executing with new arrays is safe, and
// each FftCorrelator owns its own arrays, so one per thread runs in parallel. Its results agree
// with the direct kernels to the rounding of single-precision transforms, not bit for bit.
class FftCorrelator {
public:
    FftCorrelator();
    ~FftCorrelator();
    FftCorrelator(const FftCorrelator&) = delete;
    FftCorrelator& operator=(const FftCorrelator&) = delete;

    // Plans for signals of length n with the given template, with a transform of fftSize points
    // (0: the smallest 2^a 3^b 5^c >= n + taps - 1; a given size must be at least that). False
    // on bad sizes, allocation or planning failure (the object is then unprepared).
    bool Prepare(std::span<const float> taps, std::size_t n, std::size_t fftSize = 0);
    bool Prepared() const { return n_ != 0; }
    std::size_t Length() const { return n_; }
    std::size_t FftSize() const { return fftSize_; }
    // x and dst hold Length() values.
    void Run(const float* x, float* dst);

private:
    void Reset();

    std::size_t n_ = 0;
    std::size_t fftSize_ = 0;
    AlignedFloats input_;     // fftSize_ reals; zero beyond n_ for good
    AlignedFloats output_;    // fftSize_ reals
    AlignedFloats spectrum_;  // fftSize_ / 2 + 1 complex values
    AlignedFloats tapsSpectrum_;  // conjugate template spectrum, already scaled by 1 / fftSize_
    void* forward_ = nullptr;     // fftwf_plan, kept opaque so fftw3.h stays out of our headers
    void* inverse_ = nullptr;
};

// A path for the correlation: a kernel and, for the FFT, its transform size.
struct CorrelationPlan {
    CorrelationKernel kernel = CorrelationKernel::Auto;
    std::size_t fftSize = 0;  // Fft only; 0 = the smallest 2^a 3^b 5^c that fits
};

// The correlation of a fixed template with signals of one length: picks the path once (Prepare
// allocates and plans; Run allocates nothing).
class Correlator {
public:
    bool Prepare(std::span<const float> taps, std::size_t n,
                 CorrelationKernel kernel = CorrelationKernel::Auto);
    // A given path (not Auto).
    bool Prepare(std::span<const float> taps, std::size_t n, CorrelationPlan plan);
    // x and dst hold Length() values.
    void Run(const float* x, float* dst);
    // The correlation of WidenAndInterpolateBy4(samples, count): raw receives the count widened
    // samples and dst the same values Run gives on the interpolated signal. When
    // InterpolatesInRows(), the kernel interpolates straight into its own layout and leaves
    // `interpolated` untouched; otherwise it fills it (4 x count values) first. False, with
    // nothing written, unless Length() is 4 x count.
    bool RunInterpolatedBy4(const int16_t* samples, std::size_t count, float* raw, float* interpolated, float* dst,
                            VectorUnit unit = VectorUnit::Auto);
    bool InterpolatesInRows() const;
    // The kernel that runs (with Auto, chosen by the first call that needs it: see Plan).
    CorrelationKernel Kernel() const;
    std::size_t Length() const { return n_; }
    std::size_t FftSize() const { return kernel_ == CorrelationKernel::Fft ? fft_.FftSize() : 0; }

    // The path Auto takes for a template length and signal length on this CPU, measured the
    // first time a pair of lengths is asked for in the process (a few milliseconds, more while
    // FFTW plans a new size) and then kept, so every Correlator of the process takes the same
    // path. Only paths with the same results compete: for a template the direct kernels can run,
    // the fastest of them (all give the same bits); for a longer one, the FFT at the power of two
    // or at the smallest 2^a 3^b 5^c size. The FFT is never chosen in place of a direct kernel:
    // its rounding noise also lies over flat stretches, where it makes false rises and falls.
    static CorrelationPlan Plan(std::size_t taps, std::size_t n);
    static CorrelationKernel Choose(std::size_t taps, std::size_t n);

private:
    // Auto prepared for the direct kernels: takes Plan's choice (the work space already fits
    // every direct kernel). One Correlator is used by one thread at a time, const calls included.
    void Settle() const;

    mutable CorrelationKernel kernel_ = CorrelationKernel::Auto;  // Auto while the choice waits
    std::size_t n_ = 0;
    std::size_t tapCount_ = 0;
    float taps_[kMaxDirectTaps] = {};
    AlignedFloats work_;  // the direct kernel's work space for signals of n_
    FftCorrelator fft_;
};

// ---------------------------------------------------------------------------------------------
// The scans of the waveform processor around the correlation. They run once or more per waveform
// over all N interpolated samples, so they get the same runtime choice of vector width as the
// correlation. Every unit gives the same values as the plain loop it replaces.


const char* VectorUnitName(VectorUnit unit);
bool VectorUnitAvailable(VectorUnit unit);
VectorUnit BestVectorUnit();

// raw[i] = samples[i] for i < count.
void WidenSamples(const int16_t* samples, std::size_t count, float* raw, VectorUnit unit = VectorUnit::Auto);

// Widening as above, then linear interpolation by 4 into out (4 * count values):
//   out[4i + j] = raw[i] + j * d,  d = (raw[i + 1] - raw[i]) * 0.25f,  j = 0..3, i < count - 1,
// the product and the sum each rounded to f32 (no fused multiply-add), then raw[count - 1] four
// times. count >= 1.
void WidenAndInterpolateBy4(const int16_t* samples, std::size_t count, float* raw, float* out,
                            VectorUnit unit = VectorUnit::Auto);

// The greatest w[i] over from <= i < to with w[i - spacing] < w[i] and w[i + spacing] < w[i]
// and, when mask is given, mask[i], mask[i - spacing] and mask[i + spacing] all non-zero; of
// equal values the lowest i. False when no index qualifies. Reads w and mask over
// [from - spacing, to + spacing); from >= spacing, spacing >= 0.
bool FindGreatestSeparatedPeak(const float* w, const uint8_t* mask, int32_t from, int32_t to, int32_t spacing,
                               int32_t& index, float& value, VectorUnit unit = VectorUnit::Auto);

// How many of c[0], c[1], ... c[count - 1] in a row are <= level (atMost) or >= level (not
// atMost), from the first on.
std::size_t CountLeadingWithin(const float* c, std::size_t count, float level, bool atMost,
                               VectorUnit unit = VectorUnit::Auto);

// A width at a level around a top: a = CountLeadingWithin(left, min(leftCount, widest), level,
// true), then a + CountLeadingWithin(right, min(rightCount, widest - a), level, false). Counting
// stops at widest. widest >= 0.
std::size_t WidthAtLevel(const float* left, std::size_t leftCount, const float* right, std::size_t rightCount,
                         std::size_t widest, float level, VectorUnit unit = VectorUnit::Auto);

// Words of one step bit set over n values.
inline constexpr std::size_t StepWords(std::size_t n) { return (n + 63) / 64; }
// Bit j (word j / 64, bit j % 64) of rise is set when c[j + 1] > c[j], of fall when
// c[j + 1] < c[j], for j < n - 1; every other bit of the StepWords(n) words is clear.
void StepBits(const float* c, std::size_t n, uint64_t* rise, uint64_t* fall, VectorUnit unit = VectorUnit::Auto);
// The first set bit at or after j and at or before last; last + 1 when none. bits must cover
// last + 1 bits. Inline: the five-return walk calls it once per step of the correlation.
inline uint32_t NextSetBit(const uint64_t* bits, uint32_t j, uint32_t last) {
    if (j > last) return last + 1;
    std::size_t word = j / 64;
    uint64_t w = bits[word] & (~uint64_t{0} << (j % 64));
    const std::size_t lastWord = last / 64;
    for (;;) {
        if (w) {
            const uint32_t found = static_cast<uint32_t>(word * 64 + static_cast<std::size_t>(__builtin_ctzll(w)));
            return found <= last ? found : last + 1;
        }
        if (++word > lastWord) return last + 1;
        w = bits[word];
    }
}

}  // namespace dsp

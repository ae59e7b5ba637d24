#include "processing/Correlator.h"

#include "platform/Clock.h"
#include "processing/DirectKernels.h"
#include "processing/WaveformScans.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace dsp {

namespace {

// Smallest power of two >= n.
std::size_t PowerOfTwoAtLeast(std::size_t n) {
    std::size_t size = 1;
    while (size < n) size *= 2;
    return size;
}

// Seconds per call of run() over `calls` calls. Real time on purpose, not the platform clock
// that tests may speed up or stop: this measures the machine, it does not wait.
template <class Run>
double SecondsPerCall(Run&& run, std::size_t calls) {
    const auto start = platform::SystemClock().Now();
    for (std::size_t c = 0; c < calls; ++c) run();
    return std::chrono::duration<double>(platform::SystemClock().Now() - start).count() / static_cast<double>(calls);
}

CorrelationPlan MeasurePlan(std::size_t taps, std::size_t n) {
    // Stand-ins for the real data: only the sizes matter to the speed (no subnormal values).
    std::vector<float> x(n), t(taps);
    uint32_t state = 12345u;
    for (float& v : x) {
        state = state * 1664525u + 1013904223u;
        v = static_cast<float>(static_cast<int32_t>(state >> 20) - 2048);
    }
    for (std::size_t j = 0; j < taps; ++j) t[j] = 1.0f / static_cast<float>(1 + (j % 37));
    std::vector<float> dst(n);

    struct Candidate {
        CorrelationPlan plan;
        std::unique_ptr<Correlator> correlator;
        double seconds = std::numeric_limits<double>::infinity();
    };
    std::vector<Candidate> candidates;
    auto add = [&](CorrelationKernel kernel, std::size_t fftSize) {
        for (const Candidate& c : candidates)
            if (c.plan.kernel == kernel && c.plan.fftSize == fftSize) return;
        auto correlator = std::make_unique<Correlator>();
        if (correlator->Prepare(t, n, CorrelationPlan{kernel, fftSize}))
            candidates.push_back({CorrelationPlan{kernel, fftSize}, std::move(correlator)});
    };
    // Only paths with the same results compete. Every direct kernel gives the same bits, so for
    // a template they can run the fastest of them wins (a wide unit runs at a lower clock on
    // some CPUs). An FFT's rounding noise is spread over every output, also over flat stretches
    // where the direct sums are exact, and there it makes rises and falls the return search
    // reads as echoes: it is measured only for templates too long for the direct kernels, at
    // the power of two and at the smallest 2^a 3^b 5^c size (their rounding differs little).
    if (taps <= kMaxDirectTaps) {
        for (auto kernel : {CorrelationKernel::Avx512, CorrelationKernel::Avx2})
            if (KernelAvailable(kernel)) add(kernel, 0);
        if (candidates.empty()) add(CorrelationKernel::Sse, 0);
    } else {
        const std::size_t span = n + taps - 1;
        add(CorrelationKernel::Fft, PowerOfTwoAtLeast(span));
        add(CorrelationKernel::Fft, FftFriendlySize(span));
    }
    if (candidates.empty()) return {taps <= kMaxDirectTaps ? BestDirectKernel() : CorrelationKernel::Fft, 0};
    if (candidates.size() == 1) return candidates.front().plan;

    // Calls per timing: about 100 us of work, at least one. Five rounds over the candidates in
    // turn, each keeping its best timing: the least disturbed by other work on the machine.
    std::vector<std::size_t> calls;
    for (Candidate& c : candidates) {
        c.correlator->Run(x.data(), dst.data());  // warm caches and the FFT's buffers
        const double once = SecondsPerCall([&] { c.correlator->Run(x.data(), dst.data()); }, 1);
        calls.push_back(once > 0.0 ? static_cast<std::size_t>(std::clamp(1e-4 / once, 1.0, 200.0)) : 200);
    }
    for (int round = 0; round < 5; ++round)
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            Correlator& correlator = *candidates[i].correlator;
            candidates[i].seconds = std::min(
                candidates[i].seconds, SecondsPerCall([&] { correlator.Run(x.data(), dst.data()); }, calls[i]));
        }

    const Candidate* best = &candidates.front();
    for (const Candidate& c : candidates)
        if (c.seconds < best->seconds) best = &c;
    return best->plan;
}

std::mutex& PlanMutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

CorrelationPlan Correlator::Plan(std::size_t taps, std::size_t n) {
    if (n == 0 || taps == 0) return {BestDirectKernel(), 0};
    // One measurement per pair of lengths for the whole process: every processor (and every
    // thread) then runs the same path, and the first one measures while the others wait.
    static std::map<std::pair<std::size_t, std::size_t>, CorrelationPlan> plans;
    std::lock_guard<std::mutex> lock(PlanMutex());
    const auto key = std::make_pair(taps, n);
    const auto found = plans.find(key);
    if (found != plans.end()) return found->second;
    CorrelationPlan plan{taps <= kMaxDirectTaps ? BestDirectKernel() : CorrelationKernel::Fft, 0};
    try {
        plan = MeasurePlan(taps, n);
        plans.emplace(key, plan);
    } catch (const std::bad_alloc&) {
        // No memory for the trial signals: the default path, and no memo (it may fit later).
    }
    return plan;
}

CorrelationKernel Correlator::Choose(std::size_t taps, std::size_t n) { return Plan(taps, n).kernel; }

bool Correlator::Prepare(std::span<const float> taps, std::size_t n, CorrelationKernel kernel) {
    if (kernel != CorrelationKernel::Auto) return Prepare(taps, n, CorrelationPlan{kernel, 0});
    if (n == 0 || taps.empty() || taps.size() > kMaxDirectTaps) return Prepare(taps, n, Plan(taps.size(), n));
    // A template the direct kernels run: every one of them gives the same bits, so which one
    // runs is left to the first correlation. A processor set up for sizes it never correlates
    // (the defaults, before a recording's own) then measures nothing. The work space is sized
    // for the widest candidate now, so that choice allocates nothing and cannot fail.
    std::size_t workFloats = 0;
    for (auto candidate : {CorrelationKernel::Avx2, CorrelationKernel::Avx512})
        if (KernelAvailable(candidate)) workFloats = std::max(workFloats, DirectWorkFloats(candidate, n, taps.size()));
    n_ = 0;
    if (workFloats == 0)
        work_.Release();
    else if (work_.size() < workFloats && !work_.Allocate(workFloats))
        return false;
    std::copy(taps.begin(), taps.end(), taps_);
    tapCount_ = taps.size();
    kernel_ = CorrelationKernel::Auto;
    n_ = n;
    return true;
}

void Correlator::Settle() const {
    if (kernel_ == CorrelationKernel::Auto && n_ != 0) kernel_ = Plan(tapCount_, n_).kernel;
}

CorrelationKernel Correlator::Kernel() const {
    Settle();
    return kernel_;
}

bool Correlator::InterpolatesInRows() const { return Kernel() == CorrelationKernel::Avx512 && tapCount_ != 0; }

bool Correlator::Prepare(std::span<const float> taps, std::size_t n, CorrelationPlan plan) {
    n_ = 0;
    if (plan.kernel == CorrelationKernel::Auto || !KernelAvailable(plan.kernel)) return false;
    if (plan.kernel == CorrelationKernel::Fft) {
        if (!fft_.Prepare(taps, n, plan.fftSize)) return false;
        work_.Release();
    } else {
        if (taps.size() > kMaxDirectTaps) return false;
        const std::size_t workFloats = n == 0 ? 0 : DirectWorkFloats(plan.kernel, n, taps.size());
        if (workFloats == 0)
            work_.Release();
        else if (work_.size() != workFloats && !work_.Allocate(workFloats))
            return false;
        std::copy(taps.begin(), taps.end(), taps_);
    }
    tapCount_ = taps.size();
    kernel_ = plan.kernel;
    n_ = n;
    return true;
}

bool Correlator::RunInterpolatedBy4(const int16_t* samples, std::size_t count, float* raw, float* interpolated,
                                    float* dst, VectorUnit unit) {
    if (n_ == 0 || count == 0 || n_ != 4 * count) return false;
    Settle();
    if (InterpolatesInRows()) {
        CorrelateBy4Avx512(samples, count, taps_, tapCount_, raw, dst, work_.data());
    } else {
        WidenAndInterpolateBy4(samples, count, raw, interpolated, unit);
        Run(interpolated, dst);
    }
    return true;
}

void Correlator::Run(const float* x, float* dst) {
    if (n_ == 0) return;
    Settle();
    if (kernel_ == CorrelationKernel::Fft) {
        fft_.Run(x, dst);
    } else if (tapCount_ == 0) {
        std::fill(dst, dst + n_, 0.0f);
    } else {
        RunDirect(kernel_, x, n_, taps_, tapCount_, dst, work_.data());
    }
}

}  // namespace dsp

#include "twohead_controller/ReturnSearch.h"

#include "processing/SignalOps.h"

#include <algorithm>

namespace {

constexpr int32_t kSaturatedCounts = 26999;

// The first trough at or after i: the first k in [i, limit - 2] where c rises (c[k] < c[k+1]).
// A start where c rises over the next two values is that same first rise, so the bits alone
// decide. False when there is none.
bool Trough(const uint64_t* rise, uint32_t i, uint32_t limit, uint32_t& trough)
{
    if (limit < 2 || i > limit - 2)
        return false;
    trough = dsp::NextSetBit(rise, i, limit - 2);
    return trough <= limit - 2;
}

}  // namespace

void CandidateTable::Insert(const Candidate& candidate)
{
    if (entries_[kSize - 1].prominence >= candidate.prominence)
        return;  // above none: the common case of the noise between the pulses
    for (size_t slot = 0; slot < kSize; ++slot) {
        if (entries_[slot].prominence < candidate.prominence) {
            std::move_backward(entries_.begin() + slot, entries_.end() - 1, entries_.end());
            entries_[slot] = candidate;
            entries_[slot].valid = true;
            return;
        }
    }
}

namespace returnsearch {

void Search(const float* c, const uint64_t* rise, const uint64_t* fall, uint32_t start, uint32_t limit,
            CandidateTable& table, uint32_t troughLimit)
{
    if (troughLimit < limit)
        troughLimit = limit;
    uint32_t from = start;
    while (from < limit) {
        uint32_t a = 0;
        if (!Trough(rise, from, limit, a) || a >= limit - 1)
            return;
        // Climb while c does not fall; reaching the window's last value ends the search.
        const uint32_t p = dsp::NextSetBit(fall, a, limit - 2);
        if (p > limit - 2)
            return;
        uint32_t b = 0;
        if (!Trough(rise, p, troughLimit, b))
            return;

        Candidate k;
        k.peak = p;
        k.troughBefore = a;
        k.troughAfter = b;
        k.rise = c[p] - c[a];
        k.fall = c[p] - c[b];
        k.prominence = k.fall > k.rise ? c[p] - c[a] : c[p] - c[b];
        // The width is counted only for the candidates that are kept (Width): most of a
        // waveform's candidates are noise that never reaches the table's five.
        table.Insert(k);
        from = b + 1;
    }
}

uint8_t Width(const float* c, const Candidate& candidate)
{
    const uint32_t a = candidate.troughBefore;
    const uint32_t p = candidate.peak;
    const uint32_t b = candidate.troughAfter;
    const float half = c[p] - candidate.prominence * 0.5f;
    const size_t before = dsp::CountLeadingWithin(c + a, p - a, half, true);
    const size_t after = dsp::CountLeadingWithin(c + p, b - p, half, false);
    return static_cast<uint8_t>((before + after) & 0xFF);
}

double ParabolaVertex(const float* c, uint32_t q)
{
    const double y0 = c[q - 1];
    const double y1 = c[q];
    const double y2 = c[q + 1];
    const double qm = double(q) - 1.0;
    const double qq = q;
    const double qp = double(q) + 1.0;
    const double num = qp * qp * (y0 - y1) + qm * qm * (y1 - y2) + qq * qq * (y2 - y0);
    const double den = 2.0 * ((y0 - y1) * qp + (y2 - y0) * qq + (y1 - y2) * qm);
    return den != 0.0 ? num / den : qq;
}

bool T0RawIndex(std::span<const int16_t> w, uint32_t peak, uint32_t& index)
{
    const int64_t s = static_cast<int64_t>(w.size());
    const int64_t f = (int64_t{peak} + 48) / 4;
    int64_t found = f;
    for (int64_t j = f - 3; j <= f + 2; ++j) {
        if (j <= 0)
            continue;
        if (j + 1 >= s)
            break;
        if (w[j + 1] < w[j]) {
            found = j;
            break;
        }
    }
    if (found < 0 || found >= s)
        return false;
    index = static_cast<uint32_t>(found);
    return true;
}

bool RawAmplitude(std::span<const int16_t> w, Candidate& candidate)
{
    const int64_t s = static_cast<int64_t>(w.size());
    int64_t idx = (int64_t{candidate.peak} + 50) / 4;
    // A peak near the end of the correlation maps past the waveform's last samples.
    if (idx < 1 || idx > s - 2)
        return false;
    if (w[idx] < w[idx - 1])
        --idx;
    if (w[idx] < w[idx + 1])
        ++idx;
    int64_t u = idx - 1;
    if (u < 0)
        return false;
    while (u < s - 1 && !(w[u + 1] < w[u]))
        ++u;
    if (u >= s - 1)
        return false;
    int64_t after = u;
    while (after < s - 1 && !(w[after] < w[after + 1]))
        ++after;
    if (after >= s - 1)
        return false;
    int64_t before = u;
    while (before >= 1 && !(w[before - 1] > w[before]))
        --before;
    if (before < 1)
        return false;
    const int32_t top = w[u];
    candidate.amplitude = std::max({top - int32_t{w[before]}, top - int32_t{w[after]}, 0});
    candidate.rawIndex = static_cast<uint32_t>(idx);
    candidate.rawValue = w[idx];
    candidate.saturated = w[idx] > kSaturatedCounts;
    return true;
}

}  // namespace returnsearch

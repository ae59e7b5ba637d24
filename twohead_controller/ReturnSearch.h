#pragma once
// The search the processing engines run over a waveform's matched-filter output c: walks of
// trough, climb to a peak, trough after, each candidate ranked by its prominence (the peak above
// the higher of its two troughs) in a table of five, strongest first. The same walk finds the
// outgoing pulse (T0, in the window before the return search starts) and the returns.
//
// Indices are interpolated samples (4 per raw sample). The rise and fall bits are
// dsp::StepBits of c (bit j: c[j+1] > c[j], respectively c[j+1] < c[j]), computed once per
// waveform for both windows.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

struct Candidate {
    float prominence = 0.0f;
    float range = 0.0f;      // metres (returns only)
    float rise = 0.0f;       // peak minus the trough before
    float fall = 0.0f;       // peak minus the trough after
    uint32_t peak = 0;       // index in c
    uint32_t rawIndex = 0;   // the matching raw sample
    uint32_t troughBefore = 0;
    uint32_t troughAfter = 0;
    int32_t amplitude = 0;   // raw counts (returns only)
    int32_t rawValue = 0;    // raw sample at rawIndex (returns only)
    bool valid = false;
    bool saturated = false;  // the raw sample is above 26999 counts
    double finePosition = 0.0;  // parabola vertex, interpolated samples
    uint8_t width = 0;       // samples above half prominence, modulo 256 (returnsearch::Width)
};

class CandidateTable {
public:
    static constexpr size_t kSize = 5;

    void Clear() { entries_.fill(Candidate{}); }
    // The candidate takes the first slot whose prominence is below its own (an equal one keeps
    // the older first); the rest move down and the fifth falls out. Dropped when it is above
    // none.
    void Insert(const Candidate& candidate);

    Candidate& operator[](size_t i) { return entries_[i]; }
    const Candidate& operator[](size_t i) const { return entries_[i]; }
    std::array<Candidate, kSize>& Entries() { return entries_; }

private:
    std::array<Candidate, kSize> entries_{};
};

namespace returnsearch {

// Walks c over [start, limit) and inserts every candidate into the table (not cleared here).
// Troughs and peaks lie in the window; the trough after a peak may lie up to troughLimit (when
// above limit), so a pulse near the window's end whose fall runs on past it is still found.
// c, rise and fall cover at least max(limit, troughLimit) values, within the length the bits
// were made for.
void Search(const float* c, const uint64_t* rise, const uint64_t* fall, uint32_t start, uint32_t limit,
            CandidateTable& table, uint32_t troughLimit = 0);

// The candidate's width: the samples from its trough before up to the first above half its
// prominence below the peak (not passing the peak), plus those from the peak down to the first
// below that level (not passing the trough after); modulo 256.
uint8_t Width(const float* c, const Candidate& candidate);

// Vertex of the parabola through c[q - 1], c[q], c[q + 1]; q - 1 and q + 1 must lie in c.
double ParabolaVertex(const float* c, uint32_t q);

// The raw sample of T0's peak: f = (peak + 48) / 4, then the first j from f - 3 to f + 2 (j > 0)
// where the waveform falls after j, else f. False when that sample lies outside the waveform.
bool T0RawIndex(std::span<const int16_t> w, uint32_t peak, uint32_t& index);

// A return's raw amplitude: from idx = (peak + 50) / 4 to the neighbouring local top, then the
// top above the higher of its two raw troughs. Fills rawIndex, rawValue, amplitude and
// saturated; false (candidate to be dropped) when idx or a walk leaves the waveform.
bool RawAmplitude(std::span<const int16_t> w, Candidate& candidate);

}  // namespace returnsearch

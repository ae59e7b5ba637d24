#pragma once
// One scan line of a raw recording, unpacked. Its byte layout depends on the file's scan mode
// (RawLineLayout): general layout
//   u16 0x1CEC, u16 0x0FFE, TimeTag, f32 line angle, f32[n] per-point values,
//   f64[W] horizontal positions, u32[W] time stamps (us), i16[W][S] samples;
// bow-tie layout (mode 4, m = 4 x points)
//   u16 0x1CEC, u16 0x0FFE, TimeTag, f32[m] first read-back, f32[m] second read-back,
//   f64[m] horizontal positions, u32[m] time stamps, i16[m][S] samples.
#include <cstdint>
#include <span>
#include <vector>

#include "processing/RawFormat.h"
#include "utils/TimeTag.h"

class RawLineRecord {
public:
    TimeTag Time;
    float LineAngle = 0.0f;             // general layout only
    std::vector<float> PerPoint;        // general layout: n values
    std::vector<float> ReadBack1;       // bow-tie only: m values
    std::vector<float> ReadBack2;       // bow-tie only: m values
    std::vector<double> Positions;      // W (or m)
    std::vector<uint32_t> TimeStamps;   // W (or m)
    std::vector<int16_t> Samples;       // W x S (or m x S), waveform after waveform

    // Sizes every array for the layout (zero-filled).
    void Resize(const RawLineLayout& layout);
    // True when every array has the size the layout asks for.
    bool Matches(const RawLineLayout& layout) const;

    // Appends the record's bytes; false (nothing appended) when the arrays do not match.
    bool Serialize(const RawLineLayout& layout, std::vector<uint8_t>& out) const;
    // Takes a record from exactly layout.RecordSize() bytes; false when the size differs or the
    // two marker words are not EC 1C FE 0F.
    bool Parse(const RawLineLayout& layout, std::span<const uint8_t> bytes);
};

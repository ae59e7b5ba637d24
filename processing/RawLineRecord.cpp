/*
 * Converts one scan line between its arrays and its packed bytes. Serialize and Parse walk the
 * fields in the same order, so a change to one needs the same change in the other and in
 * RawLineLayout::RecordSize.
 */
#include "processing/RawLineRecord.h"

#include <cstring>

namespace {

// Copies values as they lie in memory, so the little-endian format relies on a little-endian host.
template <typename T>
void Append(std::vector<uint8_t>& out, const T* data, std::size_t count) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    out.insert(out.end(), bytes, bytes + count * sizeof(T));
}

// memcpy is used because packed fields may be unaligned. There is no bounds check here: Parse
// compares the total size first.
template <typename T>
void Take(const uint8_t*& cursor, T* data, std::size_t count) {
    std::memcpy(data, cursor, count * sizeof(T));
    cursor += count * sizeof(T);
}

}  // namespace

// Arrays of the other layout are emptied, as Matches demands, so one record can be reused across
// files. Time and LineAngle are not touched.
void RawLineRecord::Resize(const RawLineLayout& layout) {
    const std::size_t w = layout.Waveforms;
    if (layout.IsBowTie()) {
        PerPoint.clear();
        ReadBack1.assign(w, 0.0f);
        ReadBack2.assign(w, 0.0f);
    } else {
        PerPoint.assign(layout.Points, 0.0f);
        ReadBack1.clear();
        ReadBack2.clear();
    }
    Positions.assign(w, 0.0);
    TimeStamps.assign(w, 0u);
    Samples.assign(w * layout.Samples, 0);
}

bool RawLineRecord::Matches(const RawLineLayout& layout) const {
    const std::size_t w = layout.Waveforms;
    const bool points = layout.IsBowTie()
                            ? (PerPoint.empty() && ReadBack1.size() == w && ReadBack2.size() == w)
                            : (PerPoint.size() == layout.Points && ReadBack1.empty() && ReadBack2.empty());
    return points && Positions.size() == w && TimeStamps.size() == w &&
           Samples.size() == static_cast<uint64_t>(w) * layout.Samples;
}

bool RawLineRecord::Serialize(const RawLineLayout& layout, std::vector<uint8_t>& out) const {
    // Checked before anything is appended, so out never holds part of a record.
    if (!Matches(layout)) return false;
    out.reserve(out.size() + layout.RecordSize());
    const uint16_t markers[2] = {kRawRecordMarker1, kRawRecordMarker2};
    Append(out, markers, 2);
    Append(out, &Time, 1);
    if (layout.IsBowTie()) {
        Append(out, ReadBack1.data(), ReadBack1.size());
        Append(out, ReadBack2.data(), ReadBack2.size());
    } else {
        Append(out, &LineAngle, 1);
        Append(out, PerPoint.data(), PerPoint.size());
    }
    Append(out, Positions.data(), Positions.size());
    Append(out, TimeStamps.data(), TimeStamps.size());
    Append(out, Samples.data(), Samples.size());
    return true;
}

bool RawLineRecord::Parse(const RawLineLayout& layout, std::span<const uint8_t> bytes) {
    // This equality bounds all the Take calls below. In mode 0 with n = 2, W = 1 and S = 3,
    // exactly 22 + 8 + 12 + 6 = 48 bytes are needed.
    if (bytes.size() != layout.RecordSize()) return false;
    uint16_t markers[2];
    std::memcpy(markers, bytes.data(), sizeof(markers));
    if (markers[0] != kRawRecordMarker1 || markers[1] != kRawRecordMarker2) return false;
    Resize(layout);
    const uint8_t* cursor = bytes.data() + sizeof(markers);
    Take(cursor, &Time, 1);
    if (layout.IsBowTie()) {
        // The bow-tie layout stores no angle; zero replaces one left from an earlier line.
        LineAngle = 0.0f;
        Take(cursor, ReadBack1.data(), ReadBack1.size());
        Take(cursor, ReadBack2.data(), ReadBack2.size());
    } else {
        Take(cursor, &LineAngle, 1);
        Take(cursor, PerPoint.data(), PerPoint.size());
    }
    Take(cursor, Positions.data(), Positions.size());
    Take(cursor, TimeStamps.data(), TimeStamps.size());
    Take(cursor, Samples.data(), Samples.size());
    return true;
}

#pragma once
// One scan line of one head of the two-head lidar: the packed block in which the line travels
// inside laser-data packets, the values that come with it, and what the GUI derives from it
// (corrected ranges, beam angles and offsets of the two-mirror scanner behind its window, and
// coordinates). The head builds the same packed block with ScanLineLayout::Pack.
//
// Packed block, little-endian, byte-packed (L lines of sight, P returns per line of sight):
//   0               TimeTag (14 bytes; year - 1900, month 0-11)
//   14              float  x L     fRawAz        raw azimuth signal (scanner feedback)
//   14 + 4L         float  x LP    fRawRange     metres, LOS-major (LOS i, return p at i*P + p)
//   14 + 4L + 4LP   uint16 x LP    pnIntensity
//   14 + 4L + 6LP   float  x L     fTimeOffset   seconds from the line's first waveform
//   14 + 8L + 6LP   uint8  x LP    pnFwhm        pulse width, samples
//   size 7LP + 8L + 14
//
// Angles are degrees, ranges, offsets and coordinates metres. Capacity: 2500 lines of sight and
// 5 returns each; dimensions beyond it are refused, so no peer's numbers reach past the arrays.
#include "utils/TimeTag.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// Offsets and size of the packed block for L lines of sight and P returns.
struct ScanLineLayout {
    static constexpr uint32_t kTimeTagSize = 14;

    uint16_t linesOfSight = 0;
    uint8_t points = 0;
    uint32_t rawAz = 0;
    uint32_t rawRange = 0;
    uint32_t intensity = 0;
    uint32_t timeOffset = 0;
    uint32_t fwhm = 0;
    uint32_t size = kTimeTagSize;

    static constexpr uint32_t PackedSize(uint32_t los, uint32_t points) { return 7 * los * points + 8 * los + kTimeTagSize; }
    static ScanLineLayout For(uint16_t los, uint8_t points);

    // Writes one line into `out` (at least `size` bytes): the arrays hold L, L*P, L*P, L and L*P
    // values. False, with nothing written, when a size does not fit.
    bool Pack(std::span<uint8_t> out, const TimeTag& timeStamp, std::span<const float> rawAz,
              std::span<const float> rawRange, std::span<const uint16_t> intensity,
              std::span<const float> timeOffset, std::span<const uint8_t> fwhm) const;
};

// The values that travel once per laser-data packet with its lines.
struct ScanLineValues {
    uint8_t gain = 0;
    float fDigTemp_C = 0.0f;
    float CTD_temperature_C = 0.0f;
    float CTD_salinity_psu = 0.0f;
    float CTD_pressure_dbar = 0.0f;
    float startProcessing_m = 0.0f;
    float endProcessing_m = 0.0f;
};

// One line of sight as GetLineOfSight gives it and SetLineOfSight takes it (P entries of each
// per-return array are used).
struct LineOfSight {
    float azimuth = 0.0f;
    float elevation = 0.0f;
    std::array<float, 5> ranges{};
    std::array<uint16_t, 5> intensities{};
    float timeOffset = 0.0f;
    // With both offsets, SetLineOfSight also computes the line of sight's coordinates.
    std::optional<float> azimuthOffset;
    std::optional<float> elevationOffset;
    std::optional<std::array<uint8_t, 5>> widths;
};

class ScanLineRecord {
public:
    static constexpr uint16_t kMaxLinesOfSight = 2500;
    static constexpr uint8_t kMaxPoints = 5;
    // A conversion parameter the sender did not give.
    static constexpr float kMissing = -999.0f;
    static constexpr uint32_t kMaxPackedSize = ScanLineLayout::PackedSize(kMaxLinesOfSight, kMaxPoints);

    // Refractive index of the window glass, and the mirror geometry (metres).
    static constexpr double kWindowIndex = 1.7717632554;
    static constexpr double kDegToRad = 0.017453292519944444;
    static constexpr double kRadToDeg = 57.29577951307855;

    ScanLineRecord();

    // Sets L, P and the offsets, and the four conversion parameters unless all four are
    // kMissing (then the previous ones stay). False, with nothing changed, when L > 2500 or P is
    // not 1 to 5.
    bool SetDimensions(uint16_t los, uint8_t points, float elevationFixed, float positiveScale, float negativeScale,
                       double refractiveIndex);
    void GetDimensions(uint16_t& los, uint8_t& points, uint32_t* product = nullptr) const;
    const ScanLineLayout& Layout() const { return layout_; }
    uint32_t PackedSize() const { return layout_.size; }

    // Copies the block in when its size is the packed size, and says whether it did; then, while
    // no conversion parameter is missing, converts the block held.
    bool Unpack(std::span<const uint8_t> bytes);
    void ComputeScanLinePoints();

    TimeTag GetTimeTag() const;
    void SetLineValues(const ScanLineValues& values) { values_ = values; }
    const ScanLineValues& GetLineValues() const { return values_; }

    float ElevationFixed() const { return elevationFixed_; }
    float PositiveScale() const { return positiveScale_; }
    float NegativeScale() const { return negativeScale_; }
    double RefractiveIndex() const { return refractiveIndex_; }

    bool GetPoint(uint32_t los, uint32_t point, float& azimuth, float& range, uint16_t& intensity, float& x,
                  float& y) const;
    bool GetLineOfSight(uint32_t los, LineOfSight& out) const;
    bool SetLineOfSight(uint32_t los, const LineOfSight& in);
    void ComputeLosPoints(uint32_t los);

    // The strongest return of a line of sight whose intensity exceeds the minimum and whose
    // corrected range lies strictly inside (minRange, maxRange); ties keep the earlier return.
    bool FindStrongestReturn(uint32_t los, TimeTag& timeTag, float& azimuth, float& range, float& intensity,
                             uint16_t minIntensity, float minRange, float maxRange) const;

    // The packed block (PackedSize() bytes) and its raw values.
    std::span<const uint8_t> Block() const { return {block_.data(), layout_.size}; }
    float RawAz(uint32_t los) const;
    float RawRange(uint32_t los, uint32_t point) const;
    uint16_t Intensity(uint32_t los, uint32_t point) const;
    float TimeOffset(uint32_t los) const;
    uint8_t Fwhm(uint32_t los, uint32_t point) const;

    // Derived values (stride 5 per line of sight whatever P is).
    float Range(uint32_t los, uint32_t point) const { return range_[los * kMaxPoints + point]; }
    float CrossTrackAz(uint32_t los) const { return crossTrackAz_[los]; }
    float ForwardTrackEl(uint32_t los) const { return forwardTrackEl_[los]; }
    float CrossTrackAzOffset(uint32_t los) const { return crossTrackAzOffset_[los]; }
    float ForwardTrackElOffset(uint32_t los) const { return forwardTrackElOffset_[los]; }
    float X(uint32_t los, uint32_t point) const { return x_[los * kMaxPoints + point]; }
    float Y(uint32_t los, uint32_t point) const { return y_[los * kMaxPoints + point]; }
    float Z(uint32_t los, uint32_t point) const { return z_[los * kMaxPoints + point]; }

private:
    bool ParametersGiven() const;
    template <typename T>
    T Load(uint32_t offset) const;
    template <typename T>
    void Store(uint32_t offset, T value);

    ScanLineLayout layout_;
    float elevationFixed_ = 0.0f;
    float positiveScale_ = 2.0f;
    float negativeScale_ = 2.0f;
    double refractiveIndex_ = 1.0;
    ScanLineValues values_;

    std::vector<uint8_t> block_;
    std::vector<float> range_;
    std::vector<float> crossTrackAz_;
    std::vector<float> forwardTrackEl_;
    std::vector<float> crossTrackAzOffset_;
    std::vector<float> forwardTrackElOffset_;
    std::vector<float> x_;
    std::vector<float> y_;
    std::vector<float> z_;
};

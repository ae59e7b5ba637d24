#pragma once
// The controller's copy of the GUI configuration of a scan: the 36 bytes the GUI sends with
// START, extended by the head at the start (refractive index in use, medium, digitizer
// temperature). Every hardware object gets this copy when a scan is prepared.
//
// A configuration is checked before anything is sized or driven from it: the record pool, the
// digitizer's buffers and the mirror's waveform all take N, S and P as they stand.
#include "protocol/NXPacket.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

struct GuiConfig {
    static constexpr size_t kSize = NXGuiConfig::kSize;

    // Offsets of the fields the controller reads and writes.
    static constexpr size_t kGain = 2;             // u8 gain code
    static constexpr size_t kSamples = 3;          // u32 samples per waveform S
    static constexpr size_t kLinesOfSight = 7;     // u32 lines of sight per scan line N
    static constexpr size_t kPoints = 11;          // u32 returns per line of sight P
    static constexpr size_t kScanWidth = 15;       // f32 degrees
    static constexpr size_t kRefractiveIndex = 19; // f32, written by the head
    static constexpr size_t kMinRange = 23;        // f32 metres
    static constexpr size_t kMaxRange = 27;        // f32 metres
    static constexpr size_t kMedium = 31;          // u8 1 air, 2 water, written by the head
    static constexpr size_t kDigitizerTemperature = 32;  // f32, written by the head

    static constexpr uint8_t kMediumAir = 1;
    static constexpr uint8_t kMediumWater = 2;

    // The limits a scan must keep.
    static constexpr uint32_t kMinPoints = 1, kMaxPoints = 5;
    static constexpr uint32_t kMinLinesOfSight = 103, kMaxLinesOfSight = 2500;
    static constexpr uint32_t kMinSamples = 100, kMaxSamples = 2500;
    static constexpr uint64_t kMaxSamplesPerLine = 3'750'000;  // N x S, the digitizer's buffer
    static constexpr uint8_t kMinGain = 1, kMaxGain = 12;
    // The beam swings at most a right angle either side; the mirror drive is clamped anyway.
    static constexpr float kMaxScanWidthDeg = 90.0f;

    std::array<uint8_t, kSize> bytes{};

    static GuiConfig From(std::span<const uint8_t, kSize> data)
    {
        GuiConfig config;
        std::copy(data.begin(), data.end(), config.bytes.begin());
        return config;
    }

    uint8_t Gain() const { return bytes[kGain]; }
    uint32_t Samples() const { return Get<uint32_t>(kSamples); }
    uint32_t LinesOfSight() const { return Get<uint32_t>(kLinesOfSight); }
    uint32_t Points() const { return Get<uint32_t>(kPoints); }
    float ScanWidth() const { return Get<float>(kScanWidth); }
    float RefractiveIndex() const { return Get<float>(kRefractiveIndex); }
    float MinRange() const { return Get<float>(kMinRange); }
    float MaxRange() const { return Get<float>(kMaxRange); }
    uint8_t Medium() const { return bytes[kMedium]; }
    float DigitizerTemperature() const { return Get<float>(kDigitizerTemperature); }

    void SetRefractiveIndex(float index) { Set(kRefractiveIndex, index); }
    void SetMedium(uint8_t medium) { bytes[kMedium] = medium; }
    void SetDigitizerTemperature(float celsius) { Set(kDigitizerTemperature, celsius); }

    template <typename T>
    T Get(size_t offset) const
    {
        T value;
        std::memcpy(&value, bytes.data() + offset, sizeof(T));
        return value;
    }
    template <typename T>
    void Set(size_t offset, T value)
    {
        std::memcpy(bytes.data() + offset, &value, sizeof(T));
    }
};

// Empty when the scan's N, S, P, gain, scan width and range window (finite, 0 <= min < max) are
// within the limits above; else the reason, as the operator reads it ("Scan refused: ...").
std::string CheckScanConfig(const GuiConfig& config);

// A gain code as the optics electronics takes it: below 1 is 1, above 12 is 12.
constexpr uint8_t ClampGain(int code)
{
    return static_cast<uint8_t>(code < GuiConfig::kMinGain ? GuiConfig::kMinGain
                                : code > GuiConfig::kMaxGain ? GuiConfig::kMaxGain
                                                             : code);
}

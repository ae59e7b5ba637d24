#pragma once
// The builder's settings file "laserscan.cfg" in "C:\KVD\CAL": one 32-byte record, packed,
// little-endian, stored whole. Read once at start-up, written whole at every start of a build,
// copied whole into the builder and into every single-scan worker (which take their processing
// range from it).
//
// Reading: a file that cannot be opened gives the defaults; a file shorter than 32 bytes leaves
// the bytes it does not hold 0 (what was read stays). The builder's values go in with
// FillLaserScanCfg, whose order decides what is written.
#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace ruve {

#pragma pack(push, 1)
struct LaserScanCfg {
    uint32_t Reserved0 = 2;             // written back as read
    uint32_t WaveformCount = 500;       // set in memory at an open and at a build (W of the builder)
    uint32_t LineCount = 100;           // set in memory at an open and at a build (N of the builder)
    float Reserved12 = 0.1f;            // nothing reads it
    uint8_t RangeExclusion = 1;         // 0: keep every return; else only start <= range <= end
    uint8_t AverageCount = 0;           // the builder's sliding-average count (1 written for 0)
    float RangeStart = 0.0f;            // metres, unaligned
    float RangeEnd = 0.0f;              // metres, unaligned
    float SnrMinimum = 0.0f;            // unaligned
    uint16_t Reserved30 = 0;
};
#pragma pack(pop)
static_assert(sizeof(LaserScanCfg) == 32);
static_assert(offsetof(LaserScanCfg, WaveformCount) == 4);
static_assert(offsetof(LaserScanCfg, LineCount) == 8);
static_assert(offsetof(LaserScanCfg, Reserved12) == 12);
static_assert(offsetof(LaserScanCfg, RangeExclusion) == 16);
static_assert(offsetof(LaserScanCfg, AverageCount) == 17);
static_assert(offsetof(LaserScanCfg, RangeStart) == 18);
static_assert(offsetof(LaserScanCfg, RangeEnd) == 22);
static_assert(offsetof(LaserScanCfg, SnrMinimum) == 26);
static_assert(offsetof(LaserScanCfg, Reserved30) == 30);

// Range window written when range exclusion is off: every return is kept, and the file says so.
inline constexpr float kNoExclusionStart = 0.0f;
inline constexpr float kNoExclusionEnd = 100.0f;

// What the builder holds when a build starts.
struct BuilderSettings {
    uint32_t averageCount = 0;   // sliding-average count
    float rangeStart = 0.0f;     // metres
    float rangeEnd = 0.0f;       // metres
    float snrMinimum = 0.0f;
};

// "C:\KVD\CAL\laserscan.cfg" under the KVD root.
std::filesystem::path LaserScanCfgPath();

// The record in the file: the defaults when it cannot be opened; a short file leaves the bytes
// it lacks 0.
LaserScanCfg ReadLaserScanCfg(const std::filesystem::path& path = LaserScanCfgPath());
// Writes the 32 bytes whole (through a temporary file renamed into place, so a failed write
// leaves the previous file as it was); false when it cannot (the caller goes on without a
// word: a settings file that cannot be written is not an error of the build).
bool WriteLaserScanCfg(const LaserScanCfg& cfg, const std::filesystem::path& path = LaserScanCfgPath());

// The filling at a start, in this order: byte 17 = the count's lowest 8 bits, 1 when they are
// 0; bytes 18 and 22 = the builder's window; byte 26 = its SNR minimum; then, with range
// exclusion off (byte 16 = 0), bytes 18 and 22 = 0.0 and 100.0. Bytes 0, 4, 8, 12, 16 and 30
// are left as they are.
void FillLaserScanCfg(LaserScanCfg& cfg, const BuilderSettings& builder);

}  // namespace ruve

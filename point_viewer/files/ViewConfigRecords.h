#pragma once
// The two display records the viewer keeps in the configuration folder beside the layer file:
// the view configuration "ruve.mcfg" (intensity cutoffs and a three-colour scale) and the colour
// configuration "colorcfg.mcfg" (intensity thresholds, colour bands, saturation colour, point
// size). Packed, little-endian, no header. A missing file or a short one leaves the record (or
// its tail) zero; saving goes through AtomicFileWriter, so a failed save leaves the old file and
// says why.
#include <cstddef>
#include <cstdint>
#include <string>

namespace pollenar {

#pragma pack(push, 1)
struct Rgb {
    uint8_t red = 0, green = 0, blue = 0;
};

struct RuveCfgRecord {
    float lowCutoff = 0.0f;
    float highCutoff = 0.0f;
    Rgb start;
    Rgb mid;
    Rgb high;
};

struct ColorCfgRecord {
    int32_t lowThreshold = 0;
    int32_t mediumThreshold = 0;
    int32_t highThreshold = 0;
    Rgb lowIntensity;
    Rgb lowBandStart;
    Rgb lowBandEnd;
    Rgb mediumBandStart;
    Rgb mediumBandEnd;
    Rgb highIntensity;
    Rgb saturation;
    uint8_t pointSize = 0;
};
#pragma pack(pop)
static_assert(sizeof(RuveCfgRecord) == 17 && offsetof(RuveCfgRecord, mid) == 11 && offsetof(RuveCfgRecord, high) == 14);
static_assert(sizeof(ColorCfgRecord) == 34 && offsetof(ColorCfgRecord, lowIntensity) == 12 &&
              offsetof(ColorCfgRecord, saturation) == 30 && offsetof(ColorCfgRecord, pointSize) == 33);

inline constexpr const char* kRuveCfgName = "ruve";
inline constexpr const char* kColorCfgName = "colorcfg";
inline constexpr const char* kConfigRecordExtension = "mcfg";

// True when the file opened (the record is zeroed first; a short file fills its first bytes).
bool LoadConfigRecord(const char* name, void* record, std::size_t size);
// The whole record under its name; false and `error` when it could not be written.
bool SaveConfigRecord(const char* name, const void* record, std::size_t size, std::string& error);

template <class Record>
bool LoadConfigRecord(const char* name, Record& record)
{
    return LoadConfigRecord(name, &record, sizeof(Record));
}
template <class Record>
bool SaveConfigRecord(const char* name, const Record& record, std::string& error)
{
    return SaveConfigRecord(name, &record, sizeof(Record), error);
}

// A field's value as the records keep it: truncated toward zero, then the low 8 bits (256 is
// 0, 300.7 is 44); out-of-range and NaN values saturate before the cut instead of being
// undefined.
uint8_t LowByteOf(double value);
// Truncated toward zero to int32 (-12.9 is -12), saturated at the type's limits.
int32_t Int32Of(double value);

}  // namespace pollenar

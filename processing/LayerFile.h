#pragma once
// The point-cloud viewers' layer file (.lcfg) and the rule that places a named configuration
// record in the configuration folder ("C:\KVD\CFG", under KVD_ROOT). Every program that keeps
// configuration records (Tarnwick's CFGUtils, the viewers) goes through these, so the file and
// its naming rule live once.
//
// The layer file holds one LayerSettings per layer, written field by field: 36 packed bytes per
// layer, no header or checksum.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#pragma pack(push, 1)
// One layer of the point-cloud viewer, as the layer file holds it.
struct LayerSettings {
    uint32_t StartColour = 0;   // 0x00BBGGRR
    uint32_t EndColour = 0;
    uint32_t ColourMode = 0;    // 1 by range, 3 by intensity
    uint8_t Enabled = 0;        // written as held, read back as 0
    uint8_t ShowSaturated = 0;
    uint8_t PointSize = 0;
    float SnrLimit = 0.0f;
    double ClutterMinDistance = 0.0;
    uint8_t ClutterOn = 0;
    float RangeMin = 0.0f;      // metres
    float RangeMax = 0.0f;      // metres
};
#pragma pack(pop)
static_assert(sizeof(LayerSettings) == 36);
static_assert(offsetof(LayerSettings, SnrLimit) == 15 && offsetof(LayerSettings, ClutterMinDistance) == 19 &&
              offsetof(LayerSettings, RangeMax) == 32);

namespace config_records {

constexpr const char* kFolder = "C:\\KVD\\CFG";
constexpr std::size_t kMaxPath = 63;

// The host path of record `name`.`extension` in the configuration folder; empty when the name
// holds a path separator, is "." or "..", or makes a path longer than maxLength characters.
std::filesystem::path RecordPath(std::string_view name, std::string_view extension, std::size_t maxLength = kMaxPath);

}  // namespace config_records

// The layer file `name`.lcfg. Reading fills the layers in file order, every one disabled; a
// short file leaves the fields it lacks as they were; a missing file (or a refused name) zeroes
// every layer and gives false.
bool ReadLayers(std::span<LayerSettings> layers, std::string_view name);
// Makes the configuration folder when it is missing (a fresh installation has none), then
// writes the file. False when the name is refused, the folder cannot be made, the file cannot be
// created or not every byte reached it; `reason` (when given) then says which, with the path and
// the system's error, for the viewer to show ("cannot create C/KVD/CFG/view.lcfg: Permission
// denied").
bool WriteLayers(std::span<const LayerSettings> layers, std::string_view name, std::string* reason = nullptr);

#pragma once
// The processing program's job record: folders, which point files to write, and the
// parameters of the range gate, clutter filter, low-intensity filter and peak search. The
// settings file Quillomi.cfg is nothing but the record's bytes (packed, little-endian, no
// header, no checksum). Its first image is the 798 bytes up to PointsPerPulse, which every
// file holds; a field added later goes after the last one, never between, so a file's length
// says which image it is, and a file of an earlier image is read with the later fields at
// their defaults. The job thread hands the record on; the processing program turns it into
// the engines' and filters' parameters (EngineParams.h) once, and the outputs read it.
//
// Packed: never bind a reference or pointer to a member; copy values out.
#include <cstddef>
#include <cstdint>
#include <type_traits>

#pragma pack(push, 1)
struct ProcessingSettings {
    static constexpr size_t kTextSize = 256;  // NUL-terminated within the field

    char SourceFolder[kTextSize] = {};   // folder of the raw recordings of a folder job
    char TargetFolder[kTextSize] = {};   // folder that receives the outputs
    char FileSuffix[kTextSize] = {};     // operator's text added to output file names
    uint8_t WriteLas = 0;                // 1: write LAS files
    uint8_t WriteKlr = 0;                // 1: write .KLR point files
    uint8_t WriteE57 = 0;                // 1: write E57 files
    uint32_t OutputVariants = 3;         // point-file variants; the program always stores 3
    float MinRange = 2.5f;               // range gate, metres
    float MaxRange = 30.0f;              // range gate, metres
    uint8_t ClutterFilterOn = 0;
    // Metres. The dialog keeps millimetres / 1000 rounded to single precision, so the 50 mm
    // default is the float nearest 0.05 widened to a double.
    double ClutterMinDistance = static_cast<double>(0.05f);
    uint8_t LowIntensityFilterOn = 0;
    int32_t LowIntensityLevel = 25;      // 0, 1: thresholds 10, 65; 2 and negative: 120; >= 3: itself
    // Returns of one pulse that become points. The dialog's lowest value; 0 would keep no
    // return of any pulse.
    uint8_t PointsPerPulse = 1;
    // Fields added later go here, each with its default.
};
#pragma pack(pop)

static_assert(std::is_trivially_copyable_v<ProcessingSettings>);
// The first image: every field above at the place it has always had.
inline constexpr std::size_t kFirstSettingsImage = 798;
static_assert(sizeof(ProcessingSettings) >= kFirstSettingsImage);
static_assert(offsetof(ProcessingSettings, TargetFolder) == 256);
static_assert(offsetof(ProcessingSettings, FileSuffix) == 512);
static_assert(offsetof(ProcessingSettings, WriteLas) == 768);
static_assert(offsetof(ProcessingSettings, WriteKlr) == 769);
static_assert(offsetof(ProcessingSettings, WriteE57) == 770);
static_assert(offsetof(ProcessingSettings, OutputVariants) == 771);
static_assert(offsetof(ProcessingSettings, MinRange) == 775);
static_assert(offsetof(ProcessingSettings, MaxRange) == 779);
static_assert(offsetof(ProcessingSettings, ClutterFilterOn) == 783);
static_assert(offsetof(ProcessingSettings, ClutterMinDistance) == 784);
static_assert(offsetof(ProcessingSettings, LowIntensityFilterOn) == 792);
static_assert(offsetof(ProcessingSettings, LowIntensityLevel) == 793);
static_assert(offsetof(ProcessingSettings, PointsPerPulse) == kFirstSettingsImage - 1);

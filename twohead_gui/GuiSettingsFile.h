#pragma once
// Ysolde's settings between runs, `Nerix_Gui.cfg`: the control panel's 1628-byte settings record
// followed by the 20-byte GUI configuration record, byte-packed little-endian. Encoded and
// decoded field by field at fixed offsets, so the file is the same on every compiler.
//
// The record length is not stored: it follows from the maximum range (`RecordLength`).
#include "twohead_gui/ControlRules.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

class MessageSink;

namespace ysolde {

// The GUI configuration record: waterfall flips and profile rotations of both heads.
struct GuiConfiguration {
    static constexpr size_t kSize = 20;
    uint8_t head1Flip = 0;
    uint8_t head2Flip = 0;
    float head1RotationY = 0.0f;
    float head2RotationY = 0.0f;
    float head1RotationZ = 0.0f;
    float head2RotationZ = 0.0f;

    bool operator==(const GuiConfiguration&) const = default;
};

// Everything the control panel keeps in the file, with the built-in defaults.
struct ControlSettings {
    SensorParameters sensor;
    int32_t operationMode = 0;  // written as 0 (live) or 1 (replay); always read as 0
    int32_t graphType = 2;      // 0 range, 1 intensity, 2 profile
    int32_t alignment = 0;      // 0 horizontal, 1 vertical
    int32_t colourScale = 1;    // 0 gray, 1 colour
    GraphParameters graph;
    std::string head1Address = "127.0.0.1";
    std::string head2Address = "127.0.0.1";
    std::string dataFolder = "C:/Data";
    std::string jobFolder = "JobName";
    std::string fileTag;
    std::string replayFile;
    uint16_t fileLengthSeconds = 60;
    uint8_t connectHead1 = 1;
    uint8_t connectHead2 = 1;
    // The hidden debug switches, written as they stand; the program always runs with XY graph,
    // automatic connection and automatic archive on and debug messages off.
    uint8_t xyGraph = 1;
    uint8_t autoConnect = 1;
    uint8_t autoArchive = 1;
    uint8_t debugMessages = 0;
    GuiConfiguration gui;
};

inline constexpr size_t kSettingsRecordSize = 1628;
inline constexpr size_t kGuiConfigFileSize = kSettingsRecordSize + GuiConfiguration::kSize;  // 1648
inline constexpr size_t kTextFieldSize = 256;  // each text, NUL-terminated

// The file's bytes of `settings`. Texts longer than 255 bytes are cut (the reader would not find
// their end otherwise); a file length outside 10..600 is written as 60, the mode as 0 or 1.
std::array<uint8_t, kGuiConfigFileSize> EncodeGuiConfig(const ControlSettings& settings);
// The settings of a file's bytes; nothing when fewer than 1648 bytes are given. Fields that are
// not read back keep their defaults; the record length is computed with `t0Counts`.
std::optional<ControlSettings> DecodeGuiConfig(std::span<const uint8_t> bytes, int32_t t0Counts = kDefaultT0Counts);

// Where the file lives: C:\KVD\CFG\Nerix_Gui.cfg under KVD_ROOT.
std::filesystem::path GuiConfigPath();

// The folder a data-folder text names: a Windows path ("C:/Data") under KVD_ROOT, any other
// text as it stands.
std::filesystem::path FolderOfText(const std::string& text);

// Makes sure `folder` exists, creating missing levels when `create` is set. The working
// directory is never changed (other threads resolve relative paths against it).
bool EnsureFolder(const std::filesystem::path& folder, bool create);

// Reads the file into `settings`, logging as the panel does; on a missing or short file the
// defaults are taken and false returned. Either way the data folder and its job folder are made
// sure of.
bool ReadGuiConfig(const std::filesystem::path& path, ControlSettings& settings, MessageSink* log,
                   int32_t t0Counts = kDefaultT0Counts);
// Writes the file (complete or not at all: a failed write leaves the previous file as it was).
bool WriteGuiConfig(const std::filesystem::path& path, const ControlSettings& settings, MessageSink* log);

}  // namespace ysolde

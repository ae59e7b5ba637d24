/*
 * Turns the control panel's settings into a 1648-byte image and back, and moves that image to and
 * from disk. EncodeGuiConfig and DecodeGuiConfig share one table of offsets, so a change to a
 * field's place or width has to be made in both. ReadGuiConfig loads and decodes the bytes, falls
 * back to defaults when that fails, and then prepares the folders the archive will write to.
 * WriteGuiConfig prepares the file's own folder, encodes, and commits as its last step. No state
 * is kept between calls.
 */
#include "twohead_gui/GuiSettingsFile.h"

#include "platform/PathMap.h"
#include "utils/AtomicFileWriter.h"
#include "twohead_gui/GuiMessageLevels.h"
#include "twohead_gui/RaaArchive.h"
#include "utils/MessageSink.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <system_error>
#include <vector>

namespace ysolde {

namespace {

// Offsets of the settings record.
constexpr size_t kScanWidth = 0, kMinRange = 4, kMaxRange = 8, kPowerA = 12, kPowerB = 14, kLos = 16,
                 kPoints = 18, kMode = 20, kGraphType = 24, kAlignment = 28, kColourScale = 32, kPixelSize = 36,
                 kGraphRangeMin = 40, kGraphRangeMax = 44, kIntensityMin = 48, kIntensityMax = 52,
                 kLidar1Min = 56, kLidar1Max = 60, kLidar2Min = 64, kLidar2Max = 68, kFilterOn = 72,
                 kFilterMin = 74, kFilterPoints = 76, kHead1Address = 77, kHead2Address = 333,
                 kDataFolder = 589, kJobFolder = 845, kFileTag = 1101, kReplayFile = 1357,
                 kFileLength = 1614, kConnect1 = 1616, kConnect2 = 1617, kZero = 1618, kXyGraph = 1619,
                 kAutoConnect = 1620, kAutoArchive = 1621, kDebugMessages = 1622, kOne1 = 1623, kOne2 = 1624;
// Offsets of the GUI configuration record, from its start.
constexpr size_t kFlip1 = 0, kFlip2 = 1, kRotY1 = 4, kRotY2 = 8, kRotZ1 = 12, kRotZ2 = 16;

// T is deduced from the argument, so the type of a settings member decides how many bytes are
// written: the uint16_t at kFileLength fills bytes 1614 and 1615. The caller keeps offset plus the
// size of T inside the span.
template <typename T>
void Put(std::span<uint8_t> out, size_t offset, T value)
{
    std::memcpy(out.data() + offset, &value, sizeof value);  // the machine is little-endian, as the file
}

// The caller names T, which must have the width that Put wrote at the same offset. memcpy works at
// any offset, while reading through a cast pointer would need one aligned for T.
template <typename T>
T Get(std::span<const uint8_t> in, size_t offset)
{
    T value;
    std::memcpy(&value, in.data() + offset, sizeof value);
    return value;
}

void PutText(std::span<uint8_t> out, size_t offset, const std::string& text)
{
    // One byte is held back for the terminating NUL: a text of 300 characters is stored as its
    // first 255.
    const size_t n = std::min(text.size(), kTextFieldSize - 1);
    std::memcpy(out.data() + offset, text.data(), n);  // the rest of the field stays zero
}

std::string GetText(std::span<const uint8_t> in, size_t offset)
{
    const auto* begin = reinterpret_cast<const char*>(in.data() + offset);
    // strnlen stops at the field's end, so a field without a NUL gives 256 characters instead of
    // running on into the next field.
    return std::string(begin, strnlen(begin, kTextFieldSize));
}

bool HasDriveLetter(const std::string& text)
{
    // The size test comes first, so text[1] exists when it is looked at. The cast is needed
    // because isalpha is undefined for the negative values a plain char can hold.
    return text.size() >= 2 && text[1] == ':' && std::isalpha(static_cast<unsigned char>(text[0]));
}

}  // namespace

std::array<uint8_t, kGuiConfigFileSize> EncodeGuiConfig(const ControlSettings& s)
{
    // Starting from zeroes gives the gaps between fields, such as byte 1613 before the file
    // length, and the tails of short texts a fixed value.
    std::array<uint8_t, kGuiConfigFileSize> bytes{};
    std::span<uint8_t> out(bytes);
    Put(out, kScanWidth, s.sensor.scanWidthDeg);
    Put(out, kMinRange, s.sensor.minRange);
    Put(out, kMaxRange, s.sensor.maxRange);
    Put(out, kPowerA, s.sensor.laserPowerA);
    Put(out, kPowerB, s.sensor.laserPowerB);
    Put(out, kLos, s.sensor.linesOfSight);
    Put(out, kPoints, s.sensor.pointsPerLos);
    Put(out, kMode, std::clamp<int32_t>(s.operationMode, 0, 1));
    Put(out, kGraphType, s.graphType);
    Put(out, kAlignment, s.alignment);
    Put(out, kColourScale, s.colourScale);
    Put(out, kPixelSize, s.graph.pixelSize);
    Put(out, kGraphRangeMin, s.graph.rangeMin);
    Put(out, kGraphRangeMax, s.graph.rangeMax);
    // The file gives each intensity limit four bytes; the widening is spelled out because Put
    // would otherwise write only the member's own width.
    Put(out, kIntensityMin, uint32_t{s.graph.intensityMin});
    Put(out, kIntensityMax, uint32_t{s.graph.intensityMax});
    Put(out, kLidar1Min, s.graph.lidar1WidthMin);
    Put(out, kLidar1Max, s.graph.lidar1WidthMax);
    Put(out, kLidar2Min, s.graph.lidar2WidthMin);
    Put(out, kLidar2Max, s.graph.lidar2WidthMax);
    Put(out, kFilterOn, s.graph.intensityFilter);
    Put(out, kFilterMin, s.graph.filterMinIntensity);
    Put(out, kFilterPoints, s.graph.filterPointsPerLos);
    PutText(out, kHead1Address, s.head1Address);
    PutText(out, kHead2Address, s.head2Address);
    PutText(out, kDataFolder, s.dataFolder);
    PutText(out, kJobFolder, s.jobFolder);
    PutText(out, kFileTag, s.fileTag);
    PutText(out, kReplayFile, s.replayFile);
    // A length out of range becomes 60 and is not moved to the nearest limit: 601 is stored as 60,
    // not 600. uint16_t{60} keeps the expression two bytes wide; a plain 60 would make it an int,
    // and Put would write over bytes 1616 and 1617 as well.
    const bool lengthOk = s.fileLengthSeconds >= 10 && s.fileLengthSeconds <= 600;
    Put(out, kFileLength, lengthOk ? s.fileLengthSeconds : uint16_t{60});
    Put(out, kConnect1, s.connectHead1);
    Put(out, kConnect2, s.connectHead2);
    Put(out, kZero, uint8_t{0});
    Put(out, kXyGraph, s.xyGraph);
    Put(out, kAutoConnect, s.autoConnect);
    Put(out, kAutoArchive, s.autoArchive);
    Put(out, kDebugMessages, s.debugMessages);
    Put(out, kOne1, uint8_t{1});
    Put(out, kOne2, uint8_t{1});

    // Offsets of the second record count from its own start, so kRotY1 = 4 lands at file byte 1628
    // + 4 = 1632.
    std::span<uint8_t> gui = out.subspan(kSettingsRecordSize);
    Put(gui, kFlip1, s.gui.head1Flip);
    Put(gui, kFlip2, s.gui.head2Flip);
    Put(gui, kRotY1, s.gui.head1RotationY);
    Put(gui, kRotY2, s.gui.head2RotationY);
    Put(gui, kRotZ1, s.gui.head1RotationZ);
    Put(gui, kRotZ2, s.gui.head2RotationZ);
    return bytes;
}

std::optional<ControlSettings> DecodeGuiConfig(std::span<const uint8_t> in, int32_t t0Counts)
{
    // This one check covers each Get below, since the last field ends exactly at byte 1648. Longer
    // input is accepted and its surplus ignored.
    if (in.size() < kGuiConfigFileSize) return std::nullopt;
    ControlSettings s;
    s.sensor.scanWidthDeg = Get<float>(in, kScanWidth);
    s.sensor.minRange = Get<float>(in, kMinRange);
    s.sensor.maxRange = Get<float>(in, kMaxRange);
    s.sensor.laserPowerA = Get<uint16_t>(in, kPowerA);
    s.sensor.laserPowerB = Get<uint16_t>(in, kPowerB);
    s.sensor.linesOfSight = Get<uint16_t>(in, kLos);
    s.sensor.pointsPerLos = Get<uint8_t>(in, kPoints);
    // Needs maxRange already decoded, so it has to stay below that line.
    s.sensor.recordLength = RecordLength(s.sensor.maxRange, t0Counts);
    s.operationMode = 0;  // the panel always starts live
    s.graphType = Get<int32_t>(in, kGraphType);
    s.alignment = Get<int32_t>(in, kAlignment);
    s.colourScale = Get<int32_t>(in, kColourScale);
    s.graph.pixelSize = Get<uint8_t>(in, kPixelSize);
    s.graph.rangeMin = Get<float>(in, kGraphRangeMin);
    s.graph.rangeMax = Get<float>(in, kGraphRangeMax);
    s.graph.intensityMin = static_cast<uint16_t>(Get<uint32_t>(in, kIntensityMin));
    s.graph.intensityMax = static_cast<uint16_t>(Get<uint32_t>(in, kIntensityMax));
    s.graph.lidar1WidthMin = Get<float>(in, kLidar1Min);
    s.graph.lidar1WidthMax = Get<float>(in, kLidar1Max);
    s.graph.lidar2WidthMin = Get<float>(in, kLidar2Min);
    s.graph.lidar2WidthMax = Get<float>(in, kLidar2Max);
    s.graph.intensityFilter = Get<uint8_t>(in, kFilterOn);
    s.graph.filterMinIntensity = Get<uint16_t>(in, kFilterMin);
    s.graph.filterPointsPerLos = Get<uint8_t>(in, kFilterPoints);
    s.head1Address = GetText(in, kHead1Address);
    s.head2Address = GetText(in, kHead2Address);
    s.dataFolder = GetText(in, kDataFolder);
    s.jobFolder = GetText(in, kJobFolder);
    s.fileTag = GetText(in, kFileTag);
    s.replayFile = GetText(in, kReplayFile);
    s.fileLengthSeconds = Get<uint16_t>(in, kFileLength);
    s.connectHead1 = Get<uint8_t>(in, kConnect1);
    s.connectHead2 = Get<uint8_t>(in, kConnect2);

    const std::span<const uint8_t> gui = in.subspan(kSettingsRecordSize);
    s.gui.head1Flip = Get<uint8_t>(gui, kFlip1);
    s.gui.head2Flip = Get<uint8_t>(gui, kFlip2);
    s.gui.head1RotationY = Get<float>(gui, kRotY1);
    s.gui.head2RotationY = Get<float>(gui, kRotY2);
    s.gui.head1RotationZ = Get<float>(gui, kRotZ1);
    s.gui.head2RotationZ = Get<float>(gui, kRotZ2);
    return s;
}

std::filesystem::path GuiConfigPath()
{
    return platform::MapPath("C:\\KVD\\CFG\\Nerix_Gui.cfg");
}

std::filesystem::path FolderOfText(const std::string& text)
{
    return HasDriveLetter(text) ? platform::MapPath(text) : std::filesystem::path(text);
}

bool EnsureFolder(const std::filesystem::path& folder, bool create)
{
    std::error_code error;
    if (std::filesystem::is_directory(folder, error)) return true;
    if (!create || folder.empty()) return false;
    std::filesystem::create_directories(folder, error);
    // create_directories also returns false when nothing had to be made, so its result is ignored
    // and the folder is looked up again instead.
    return !error && std::filesystem::is_directory(folder, error);
}

bool ReadGuiConfig(const std::filesystem::path& path, ControlSettings& settings, MessageSink* log, int32_t t0Counts)
{
    const std::string name = path.string();
    std::optional<ControlSettings> read;
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        Log(log, guilevel::kWarning, "WARNING - Unable to open configuration file %s for reading.", name.c_str());
    } else {
        Log(log, guilevel::kGui, "Reading configuration data from file --> %s", name.c_str());
        std::vector<uint8_t> bytes(kGuiConfigFileSize);
        file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        // gcount is what really arrived: a file of 1000 bytes leaves 1000 here, and
        // DecodeGuiConfig then refuses it instead of decoding the zero filling.
        bytes.resize(static_cast<size_t>(file.gcount()));
        read = DecodeGuiConfig(bytes, t0Counts);
        if (!read) Log(log, guilevel::kError, "ERROR - Unable to read data from configuration file!");
        // "Read configuration data." is a debug message, and debug messages are always off.
    }
    if (read) {
        settings = *read;
    } else {
        Log(log, guilevel::kError, "ERROR - Unable to use data from configuration file!");
        // The caller's previous settings are replaced as a whole. The record length depends on
        // t0Counts, so it is worked out here just as DecodeGuiConfig does.
        settings = ControlSettings{};
        settings.sensor.recordLength = RecordLength(settings.sensor.maxRange, t0Counts);
    }

    // The archive writes under <data folder>/<job folder>; a job folder that is not one path
    // component is never created (it could name a place outside the data folder).
    const std::filesystem::path data = FolderOfText(settings.dataFolder);
    const bool dataOk = EnsureFolder(data, true);
    // Each test guards the next, so nothing is joined to a data folder that could not be made. An
    // empty job folder passes and stands for the data folder itself. Trouble with the folders is
    // only logged; the return value tells just whether the file was usable.
    const bool jobOk = dataOk && IsSinglePathComponent(settings.jobFolder) && EnsureFolder(data / settings.jobFolder, true);
    if (!dataOk || !jobOk) Log(log, guilevel::kError, "***** ERROR - CAN'T CREATE/LOCATE ARCHIVE FOLDERS *****");
    return read.has_value();
}

bool WriteGuiConfig(const std::filesystem::path& path, const ControlSettings& settings, MessageSink* log)
{
    const std::string name = path.string();
    // A first run has no configuration folder yet; without it every exit would lose the settings.
    AtomicFileWriter file;
    if (!EnsureFolder(path.parent_path(), true) || !file.Open(path)) {
        Log(log, guilevel::kWarning, "WARNING - Unable to open configuration file for writing --> %s", name.c_str());
        return false;
    }
    Log(log, guilevel::kGui, "Writing configuration data to file --> %s", name.c_str());
    const auto bytes = EncodeGuiConfig(settings);
    // Commit runs only after Write has taken the whole image, so a failed Write is never
    // committed.
    if (!file.Write(bytes) || !file.Commit()) {
        Log(log, guilevel::kError, "ERROR - Unable to write data to configuration file!");
        return false;
    }
    Log(log, guilevel::kGui, "Wrote configuration data.");
    return true;
}

}  // namespace ysolde

/*
 * Carries the settings between the dialog's controls, the fixed-size record and the file that
 * holds the record's bytes. Saving goes through ReadControls and WriteSettingsFile, loading
 * through ReadSettingsFile and ShowRecord. Only ReadControls holds numbers to the spin limits;
 * values loaded from a file are passed on as they stand. BuildOutputSuffix and ParamsOf then
 * derive the output suffix and the processing parameters from a finished record.
 */
#include "processing_app/QuillomatSettings.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "platform/PathMap.h"
#include "utils/AtomicFileWriter.h"
#include "utils/NumberText.h"

std::filesystem::path QuillomiCfgPath()
{
    return platform::MapPath("C:\\KVD\\CFG\\Quillomi.cfg");
}

double HoldToLimits(double value, const SpinLimits& limits)
{
    // Infinity of either sign also becomes the lowest value. NaN must be caught here because clamp
    // returns it unchanged and ReadControls casts some results to integers.
    if (!std::isfinite(value))
        return limits.lowest;
    return std::clamp(value, limits.lowest, limits.highest);
}

void CopyTextField(char (&field)[ProcessingSettings::kTextSize], const std::string& text)
{
    // Clearing first removes the tail of a longer earlier text and supplies the terminator, since
    // the copy stops one byte short of the field's end.
    std::memset(field, 0, sizeof field);
    std::memcpy(field, text.data(), std::min(text.size(), sizeof field - 1));
}

std::string TextField(const char (&field)[ProcessingSettings::kTextSize])
{
    // The bounded length matters for records read from a file, where a text may fill its field
    // without a terminator.
    return std::string(field, strnlen(field, sizeof field));
}

void ReadControls(const SettingsControls& c, ProcessingSettings& r)
{
    using namespace quillomat_limits;
    CopyTextField(r.SourceFolder, c.sourceFolder);
    CopyTextField(r.TargetFolder, c.targetFolder);
    CopyTextField(r.FileSuffix, c.fileSuffix);
    c.OutputSwitches::Into(r);
    r.ClutterFilterOn = c.clutterOn ? 1 : 0;
    r.LowIntensityFilterOn = c.lowIntensityOn ? 1 : 0;
    r.OutputVariants = 3;
    r.MinRange = static_cast<float>(HoldToLimits(c.minRange, kMinRange));
    r.MaxRange = static_cast<float>(HoldToLimits(c.maxRange, kMaxRange));
    // Millimetres become metres, rounded to single precision before being stored as a double: 50
    // mm is kept as about 0.0500000007. RunPatternLine rounds the same way, so dialog and script
    // store equal values.
    r.ClutterMinDistance = static_cast<double>(static_cast<float>(HoldToLimits(c.clutterMm, kClutterMm) / 1000.0));
    r.LowIntensityLevel = static_cast<int32_t>(std::trunc(HoldToLimits(c.lowIntensityLevel, kLowIntensityLevel)));
    // Fractions are dropped after the limits are applied, so 2.9 becomes 2. The result is already
    // 1 to 5, and the mask leaves it unchanged.
    r.PointsPerPulse =
        static_cast<uint8_t>(static_cast<int32_t>(std::trunc(HoldToLimits(c.pointsPerPulse, kPointsPerPulse))) & 0xFF);
}

SettingsControls ShowRecord(const ProcessingSettings& r)
{
    SettingsControls c;
    c.sourceFolder = TextField(r.SourceFolder);
    c.targetFolder = TextField(r.TargetFolder);
    c.fileSuffix = TextField(r.FileSuffix);
    // Assigns only the base part, the output switches; the texts set above stay.
    static_cast<OutputSwitches&>(c) = OutputSwitches::Of(r);
    c.clutterOn = r.ClutterFilterOn != 0;
    c.lowIntensityOn = r.LowIntensityFilterOn != 0;
    const float minRange = r.MinRange;
    const float maxRange = r.MaxRange;
    const double clutter = r.ClutterMinDistance;
    const int32_t level = r.LowIntensityLevel;
    c.minRange = minRange;
    c.maxRange = maxRange;
    // The record holds the single-precision metres; shown as whole-ish millimetres again.
    c.clutterMm = static_cast<double>(static_cast<float>(clutter * 1000.0));
    c.lowIntensityLevel = level;
    c.pointsPerPulse = r.PointsPerPulse;
    return c;
}

SettingsControls DefaultControls()
{
    return SettingsControls{};
}

bool ReadSettingsFile(const std::filesystem::path& path, ProcessingSettings& record, std::string* why)
{
    const ProcessingSettings fresh{};
    const std::ptrdiff_t got = ReadSettingsImage(path, std::as_writable_bytes(std::span(&record, 1)),
                                                 std::as_bytes(std::span(&fresh, 1)));
    if (got < 0) {
        std::error_code ec;
        // A missing file leaves the reason untouched, so a caller can tell "nothing saved yet"
        // from a file that exists but does not open.
        if (why && std::filesystem::exists(path, ec))
            *why = path.string() + " cannot be read";
        return false;
    }
    // Set for a short file as well, so the partly filled record carries the same value as a whole
    // one.
    record.OutputVariants = 3;
    const bool whole = got >= static_cast<std::ptrdiff_t>(kFirstSettingsImage);
    if (!whole && why)
        *why = path.string() + " holds " + std::to_string(got) + " bytes, not the " +
               std::to_string(kFirstSettingsImage) + " of the settings";
    return whole;
}

std::ptrdiff_t ReadSettingsImage(const std::filesystem::path& path, std::span<std::byte> record,
                                 std::span<const std::byte> fresh)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return -1;
    std::vector<char> bytes(record.size());
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A file shorter than the record puts the stream in a failed state, yet gcount still gives the
    // bytes that arrived. Bytes beyond the record's size are never read.
    const std::size_t got = static_cast<std::size_t>(in.gcount());
    std::memcpy(record.data(), bytes.data(), got);
    // Below the first image's size the rest of the record keeps what the caller had in it. The
    // defaults are also skipped when their size differs from the record's, which keeps the copy
    // inside both spans.
    if (got >= kFirstSettingsImage && fresh.size() == record.size())
        std::memcpy(record.data() + got, fresh.data() + got, record.size() - got);
    return static_cast<std::ptrdiff_t>(got);
}

std::string WriteSettingsFile(const std::filesystem::path& path, const ProcessingSettings& record)
{
    // Works on a copy, so the caller's record stays as it is. Passing each text out and back drops
    // leftover bytes behind its terminator, and equal texts give equal file bytes.
    ProcessingSettings clean = record;
    CopyTextField(clean.SourceFolder, TextField(record.SourceFolder));
    CopyTextField(clean.TargetFolder, TextField(record.TargetFolder));
    CopyTextField(clean.FileSuffix, TextField(record.FileSuffix));
    return ReplaceFileWhole(path, std::string_view(reinterpret_cast<const char*>(&clean), sizeof clean));
}

double OrderedMinRange(double minRange, double maxRange)
{
    // Equal values are left alone here, while OrderedMaxRange widens them: 30 and 30 give a
    // maximum of 31. Neither function applies the spin limits; ReadControls does that later.
    return minRange > maxRange ? maxRange - 1.0 : minRange;
}

double OrderedMaxRange(double minRange, double maxRange)
{
    return minRange + 1.0 > maxRange ? minRange + 1.0 : maxRange;
}

std::string CleanFileSuffix(const std::string& text, int& caret)
{
    // Cutting comes before cleaning, so characters past the 48th never move up into places freed
    // by removed ones.
    const std::string cut = text.substr(0, std::min(text.size(), kMaxFileSuffix));
    std::string clean;
    bool removed = false;
    for (std::size_t i = 0; i < cut.size(); ++i) {
        const unsigned char ch = static_cast<unsigned char>(cut[i]);
        const bool keep = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_' ||
                          ch == '-';
        if (keep) {
            clean += cut[i];
        } else if (!removed) {
            removed = true;
            // The position counts kept characters, so it fits the cleaned text: "ab c!d" becomes
            // "abcd" with the caret at 2.
            caret = static_cast<int>(clean.size());
        }
    }
    return clean;
}

std::string BuildOutputSuffix(const ProcessingSettings& record, bool clutterChecked, bool lowIntensityChecked)
{
    const float minRange = record.MinRange;
    const float maxRange = record.MaxRange;
    const double clutter = record.ClutterMinDistance;
    const int32_t level = record.LowIntensityLevel;
    // Typed values are held to the limits, but a pattern file can carry any number: the text
    // grows as needed instead of running past a fixed buffer. The numbers are part of file
    // names: '.' whatever the user's locale, so the same settings always name the same files.
    std::string suffix = "_range" + numtext::Fixed(minRange, 1) + "-" + numtext::Fixed(maxRange, 1) + "_peaks" +
                         std::to_string(static_cast<int>(record.PointsPerPulse));
    // The arguments decide whether a filter is named, not the record's own filter fields; 0.05
    // metres gives "_clutter50".
    if (clutterChecked)
        suffix += "_clutter" + numtext::Fixed(clutter * 1000.0, 0);
    if (lowIntensityChecked)
        suffix += "_snr" + numtext::Fixed(static_cast<double>(level), 0);
    return suffix;
}

ProcessingParams ParamsOf(const ProcessingSettings& record)
{
    ProcessingParams params;
    params.engine.minRange = record.MinRange;
    params.engine.maxRange = record.MaxRange;
    params.engine.returns = record.PointsPerPulse;
    params.engine.variant = WaveformProcessorVariant::ProcessingProgram();
    // The same range goes to the engine and to the filter step; change both together or they will
    // gate differently.
    params.filter.minRange = record.MinRange;
    params.filter.maxRange = record.MaxRange;
    params.filter.lowIntensityOn = record.LowIntensityFilterOn != 0;
    params.filter.lowIntensityLevel = record.LowIntensityLevel;
    params.filter.clutterOn = record.ClutterFilterOn != 0;
    params.filter.clutterMinDistance = record.ClutterMinDistance;
    params.outputs = record;
    return params;
}

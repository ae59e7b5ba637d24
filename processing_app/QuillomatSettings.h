#pragma once
// The settings of the processing program's main dialog without the dialog: the settings file
// Quillomi.cfg (the bytes of ProcessingSettings, nothing else), the values of the dialog's
// controls and how they turn into the record and back, the two rules that keep the range gate
// ordered, the clean-up of the "File Suffix" box and the output suffix built from the record.
//
// Typed numbers are held to the spin controls' limits when the controls are read, so every
// record the dialog makes stays inside the ranges the filters, the engines and the output
// names are built for; an empty "Points per Pulse" box reads as 1, not as 0 (which would keep
// no return of any pulse).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "processing/EngineParams.h"
#include "processing/ProcessingSettings.h"
#include "processing/RecordingOutputs.h"

// Limits of one number box (the spin control's range, step and decimals shown).
struct SpinLimits {
    double lowest;
    double highest;
    double step;
    int decimals;
};

namespace quillomat_limits {
inline constexpr SpinLimits kMinRange{0.5, 50.0, 1.0, 1};
inline constexpr SpinLimits kMaxRange{0.5, 50.0, 1.0, 1};
inline constexpr SpinLimits kClutterMm{1.0, 500.0, 2.0, 0};
inline constexpr SpinLimits kLowIntensityLevel{1.0, 100000.0, 10.0, 0};
inline constexpr SpinLimits kPointsPerPulse{1.0, 5.0, 1.0, 0};
}  // namespace quillomat_limits

// What the dialog's controls hold: the three text boxes, the five check boxes and the values of
// the five number boxes (as their spin controls read them; text that is no number reads 0).
// The output formats' boxes are the OutputSwitches (las, klr, e57).
struct SettingsControls : OutputSwitches {
    std::string sourceFolder;
    std::string targetFolder;
    std::string fileSuffix;
    bool clutterOn = false;
    bool lowIntensityOn = false;
    double minRange = 2.5;
    double maxRange = 30.0;
    double clutterMm = 50.0;
    double lowIntensityLevel = 25.0;
    double pointsPerPulse = 1.0;

    bool operator==(const SettingsControls&) const = default;
};

// What the processing core takes for a recording processed with this record: the range gate
// and returns per pulse for the engines (with this program's waveform variant), the range gate
// and the two filters for the filter step, and the record itself for the outputs.
ProcessingParams ParamsOf(const ProcessingSettings& record);

// C:\KVD\CFG\Quillomi.cfg under the program root.
std::filesystem::path QuillomiCfgPath();

// A value typed into a box, held to the box's limits (a value that is no finite number becomes
// the lowest).
double HoldToLimits(double value, const SpinLimits& limits);

// Reading the controls into the record: every field, OutputVariants 3.
void ReadControls(const SettingsControls& controls, ProcessingSettings& record);
// Showing the record in the controls: check boxes checked where the byte is not 0, the
// clutter distance in millimetres.
SettingsControls ShowRecord(const ProcessingSettings& record);
// What the controls show when no settings file was read: empty texts, every box unchecked,
// ranges 2.5 and 30.0, 50 mm, level 25, one point per pulse.
SettingsControls DefaultControls();

// Reads the file into the record (OutputVariants set to 3): as many of its bytes as the record
// has, a file of an earlier image (ProcessingSettings.h) with the later fields at their
// defaults. False when the file is missing, unreadable or shorter than the first image's 798
// bytes; the record then holds what could be read, and `why` (when given) gets what was wrong
// with a file that is there, naming it (left alone for a missing file: none saved yet).
bool ReadSettingsFile(const std::filesystem::path& path, ProcessingSettings& record, std::string* why = nullptr);
// The reading of any image: the file's first bytes into `record`, as many as it has; when it
// holds the first image whole, the bytes past its end are `fresh`'s. The bytes read, or -1 when
// the file cannot be opened.
std::ptrdiff_t ReadSettingsImage(const std::filesystem::path& path, std::span<std::byte> record,
                                 std::span<const std::byte> fresh);
// Replaces the file by the record's bytes whole or not at all (the bytes after each text's
// terminator zeroed); a full disk or a kill leaves the earlier file. The folder is not created.
// Empty when the file is in place; otherwise why not, naming the file.
std::string WriteSettingsFile(const std::filesystem::path& path, const ProcessingSettings& record);

// Leaving the "Min Range" box: a minimum above the maximum becomes the maximum less 1.0.
double OrderedMinRange(double minRange, double maxRange);
// Leaving the "Max Range" box: a maximum less than 1.0 above the minimum becomes minimum + 1.0.
double OrderedMaxRange(double minRange, double maxRange);

// The "File Suffix" box kept clean: cut to 48 characters, then every character that is not a
// letter, digit, "_" or "-" removed. `caret` gets the place of the first removed character
// (unchanged when nothing was removed).
std::string CleanFileSuffix(const std::string& text, int& caret);
inline constexpr std::size_t kMaxFileSuffix = 48;

// "_range%1.1f-%1.1f_peaks%d", then "_clutter%1.0f" (millimetres) and "_snr%1.0f" when the
// filters' check boxes are checked.
std::string BuildOutputSuffix(const ProcessingSettings& record, bool clutterChecked, bool lowIntensityChecked);

// Copies text into a record's text field: at most 255 characters, the rest zeroed.
void CopyTextField(char (&field)[ProcessingSettings::kTextSize], const std::string& text);
std::string TextField(const char (&field)[ProcessingSettings::kTextSize]);

/*
 * Keeps one scan configuration in two shapes, the record that is sent to the sensor and the values
 * an operator edits, and moves data between them. FullCFGToForm and CTDToForm fill the form;
 * FormToFullCFG clamps it and writes it back. The entry handlers change the form alone, so an edit
 * reaches the record at the next FormToFullCFG. Choosing or reading the scan pattern also runs the
 * segment and range checks, which can warn the operator and lower form values. StartScan refreshes
 * the record itself and puts its questions before the configuration and the start are sent.
 */
#include "sensor_gui/ScanForm.h"

#include <algorithm>
#include <utility>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "processing/WaveformProcessor.h"
#include "processing/LidarPhysics.h"
#include "sensor_gui/SampleCount.h"

namespace {

// Cuts the text to N - 1 characters and zeroes the rest of the field, so the result is terminated
// and no bytes of a longer earlier text stay behind in the record.
template <size_t N>
void CopyText(char (&dest)[N], const std::string& text)
{
    const size_t length = std::min(text.size(), N - 1);
    std::memcpy(dest, text.data(), length);
    std::memset(dest + length, 0, N - length);
}

// The length is bounded by the field size because a field filled to its last byte has no
// terminator to stop at.
template <size_t N>
std::string FieldText(const char (&field)[N])
{
    return std::string(field, strnlen(field, N));
}

std::string Trim(const std::string& text)
{
    // Only spaces count as padding. A text of nothing but spaces gives an empty string, which must
    // be caught here because the substr below needs a valid first position.
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// Spacing between neighbouring points at the target range: the tangent of the swath angle times
// the range, divided by the point count. From 15 to -15 degrees at 15 m with 200 points: tan(30) *
// 15 = 8.66 m, / 200 = 0.0433 m, shown as "43.3 mm". Zero points give "0.0 mm" instead of a
// division by zero.
std::string Millimetres(double start, double stop, double targetRange, double points)
{
    // Single precision, as the readouts always were computed.
    const float product = static_cast<float>(std::tan(std::fabs(start - stop) * M_PI / 180.0) * targetRange);
    const float resolution = points != 0.0 ? static_cast<float>(product / points) : 0.0f;
    char text[64];
    std::snprintf(text, sizeof text, "%.1f mm", double(resolution) * 1000.0);
    return text;
}

// The parameter is unsigned char because std::isalnum is undefined for the negative values a plain
// char can hold.
bool IsNameChar(unsigned char c) { return std::isalnum(c) || c == '_' || c == '-'; }

}  // namespace

// Only the record gets the defaults here. The form keeps its own initial values until
// FullCFGToForm and CTDToForm are called.
ScanForm::ScanForm(FormDialogs& dialogs, ScanRequests& requests)
    : dialogs_(dialogs), requests_(requests), record_(DefaultRecord())
{
}

FullCFG ScanForm::DefaultRecord()
{
    // Value-initialised, so a field not named below, such as the pan/tilt position, starts at zero
    // rather than at a random value.
    FullCFG r{};
    r.Digitizer.NumSamples = 600;
    r.Digitizer.NumWaveforms = 200;
    r.Digitizer.Ch1Bandwidth = 2;
    r.Digitizer.Ch1FullScale = 2.0f;
    r.Digitizer.Ch1Offset = 0.0f;
    r.Digitizer.ExtFullScale = 2.0f;
    r.Digitizer.ExtOffset = 0.0f;
    r.Digitizer.TriggerLevel = 700.0f;
    r.Digitizer.TriggerDelayNs = 0.0f;
    r.Digitizer.ExtBandwidth = 2;
    r.Digitizer.Reserved32 = 0;
    r.Digitizer.ExtTrigger = 1;
    r.Digitizer.Temperature = 25.0f;
    r.Digitizer.GainCode = 4;
    r.Processing.RefractiveIndex = 1.34;
    r.Processing.Reserved8 = 0.0;
    r.Processing.InterpolationFactor = 4.0;
    r.Processing.Reserved24 = 0.532;
    r.Processing.CtdTemperature = 10.0;
    r.Processing.CtdSalinity = 35.0;
    r.Processing.CtdPressure = 2000.0;
    r.Processing.ProcessingStart = 2.0;
    r.Processing.ProcessingEnd = 20.0;
    r.Scanner.PointsPerLine = 200;
    r.Scanner.RecordMultiplier = 1;
    r.Scanner.Lines = 200;
    r.Scanner.Reserved6 = 0;
    r.Scanner.AzStart = -15.0f;
    r.Scanner.AzStop = 15.0f;
    r.Scanner.ElStart = -15.0f;
    r.Scanner.ElStop = 15.0f;
    r.Scanner.ScanMode = 0;
    r.Scanner.AzConstVelocityPercent = 35;
    CopyText(r.Env.SubFolder, "SubFolder");
    r.Env.ScanNumber = 1;
    CopyText(r.Env.JobName, "JobName");
    CopyText(r.Env.FileTag, "FileTag");
    CopyText(r.Env.ScanNote, "ScanNote");
    r.Env.TransferFlag = 1;
    return r;
}

// Uses the fixed seawater index, so the range shown for a sample count does not depend on the CTD
// entries.
double ScanForm::SamplesToRange(uint16_t samples)
{
    return physics::RangeFromSamples(samples, physics::kSeawaterGroupIndex);
}

// Loads the form from the record, except for the CTD values, target range, pan and tilt, which it
// leaves alone. The values are not clamped to the entry limits here; that waits until
// FormToFullCFG.
void ScanForm::FullCFGToForm()
{
    // Gain codes 1 to 12 map to list positions 0 to 11. A code outside that range is pulled to the
    // nearest end first, so 0 selects position 0 and not -1.
    form_.laserPower = std::clamp<int>(record_.Digitizer.GainCode, 1, 12) - 1;
    form_.maxRange = SamplesToRange(record_.Digitizer.NumSamples);
    form_.subFolder = Trim(FieldText(record_.Env.SubFolder));
    form_.jobName = Trim(FieldText(record_.Env.JobName));
    form_.fileTag = FieldText(record_.Env.FileTag);
    const std::string note = FieldText(record_.Env.ScanNote);
    form_.scanNote = note.empty() ? "scan notes:" : note;
    form_.saveToLaptop = record_.Env.TransferFlag == 1;
    form_.widthPoints = record_.Scanner.PointsPerLine;
    // Azimuth has the opposite sign in the form: a record AzStart of -15 is shown as 15.
    // FormToFullCFG negates it again, so both places must change together.
    form_.widthStart = -record_.Scanner.AzStart;
    form_.widthStop = -record_.Scanner.AzStop;
    // An odd line count is raised to the next even one, for example 75 to 76, in keeping with the
    // rule of OnHeightPointsChanged.
    form_.heightPoints = record_.Scanner.Lines + (record_.Scanner.Lines % 2);
    form_.heightStart = record_.Scanner.ElStart;
    form_.heightStop = record_.Scanner.ElStop;
    // Comes last because the checks it runs for a non-zero mode read the points and the maximum
    // range loaded above.
    SetScanPattern(record_.Scanner.ScanMode);
}

void ScanForm::CTDToForm()
{
    // In factory mode the CTD entries of the form stay as they are, whatever the record holds.
    if (factoryMode_)
        return;
    form_.salinity = record_.Processing.CtdSalinity;
    form_.temperature = record_.Processing.CtdTemperature;
    form_.pressure = record_.Processing.CtdPressure;
}

// std::clamp needs each lower limit to be no greater than its upper one, so whoever narrows
// limits_ has to keep the pairs in order.
void ScanForm::ClampToLimits()
{
    // A value typed past an entry's range is taken at the range's end, as the entry shows it.
    form_.maxRange = std::clamp(form_.maxRange, ScanFormLimits::kRangeMin, ScanFormLimits::kRangeMax);
    form_.targetRange = std::clamp(form_.targetRange, ScanFormLimits::kRangeMin, ScanFormLimits::kRangeMax);
    for (double* angle : {&form_.widthStart, &form_.widthStop, &form_.heightStart, &form_.heightStop})
        *angle = std::clamp(*angle, -limits_.swath, limits_.swath);
    form_.widthPoints = std::clamp(form_.widthPoints, ScanFormLimits::kPointsMin, ScanFormLimits::kPointsMax);
    form_.heightPoints = std::clamp(form_.heightPoints, ScanFormLimits::kPointsMin, ScanFormLimits::kPointsMax);
    form_.pan = std::clamp(form_.pan, limits_.panMin, limits_.panMax);
    form_.tilt = std::clamp(form_.tilt, limits_.tiltMin, limits_.tiltMax);
    form_.temperature = std::clamp(form_.temperature, ScanFormLimits::kTemperatureMin, ScanFormLimits::kTemperatureMax);
    form_.salinity = std::clamp(form_.salinity, ScanFormLimits::kSalinityMin, ScanFormLimits::kSalinityMax);
    form_.pressure = std::clamp(form_.pressure, ScanFormLimits::kPressureMin, ScanFormLimits::kPressureMax);
    form_.laserPower = std::clamp(form_.laserPower, 0, 11);
}

// Writes the form into the record, changing the form on the way: values are clamped, names
// trimmed, and the pattern checks may lower the maximum range.
void ScanForm::FormToFullCFG()
{
    // Until start-up is reported done, the record is left untouched, so form values that are not
    // loaded yet cannot overwrite it.
    if (!startupDone_)
        return;
    // Has to precede the casts below: converting a double that does not fit uint16_t is undefined,
    // and the limits keep the point counts between 75 and 1450.
    ClampToLimits();
    form_.jobName = Trim(form_.jobName);
    form_.subFolder = Trim(form_.subFolder);
    form_.fileTag = Trim(form_.fileTag);
    record_.Scanner.PointsPerLine = static_cast<uint16_t>(form_.widthPoints);
    record_.Scanner.AzStart = static_cast<float>(-form_.widthStart);
    record_.Scanner.AzStop = static_cast<float>(-form_.widthStop);
    record_.Scanner.Lines = static_cast<uint16_t>(form_.heightPoints);
    record_.Scanner.ElStart = static_cast<float>(form_.heightStart);
    record_.Scanner.ElStop = static_cast<float>(form_.heightStop);
    record_.Scanner.ScanMode = GetScanPattern();
    const uint8_t mode = record_.Scanner.ScanMode;
    // Modes 2 and 3 clear the flag whatever the operator chose under saveToLaptop; in mode 0 the
    // choice decides.
    record_.Env.TransferFlag = (mode == 2 || mode == 3) ? 0 : (form_.saveToLaptop ? 1 : 0);
    record_.Env.ScanNumber = 1;
    CopyText(record_.Env.FileTag, form_.fileTag);
    CopyText(record_.Env.JobName, form_.jobName);
    CopyText(record_.Env.ScanNote, form_.scanNote);
    CopyText(record_.Env.SubFolder, form_.subFolder);
    record_.PanTilt.Pan = form_.pan;
    record_.PanTilt.Tilt = form_.tilt;
    record_.Digitizer.GainCode = static_cast<uint8_t>(form_.laserPower + 1);
    // Read after GetScanPattern, which can lower maxRange to 20 for a fast scan.
    record_.Digitizer.NumSamples = SamplesForRange(form_.maxRange);
    record_.Digitizer.NumWaveforms = record_.Scanner.PointsPerLine;
    record_.Processing.CtdSalinity = form_.salinity;
    record_.Processing.CtdTemperature = form_.temperature;
    record_.Processing.CtdPressure = form_.pressure;
    // Computed from the clamped CTD entries, so it has to follow ClampToLimits. Factory mode uses
    // 1.0 and ignores those entries.
    record_.Processing.RefractiveIndex =
        factoryMode_ ? 1.0
                     : WaveformProcessor::ComputeSeawaterIndex(WaveformProcessor::kLaserWavelength, form_.temperature,
                                                               form_.salinity, form_.pressure);
}

void ScanForm::UpdateResolution()
{
    form_.widthResolution = Millimetres(form_.widthStart, form_.widthStop, form_.targetRange, form_.widthPoints);
    form_.heightResolution = Millimetres(form_.heightStart, form_.heightStop, form_.targetRange, form_.heightPoints);
}

// A fast scan is limited by the product of both point counts, other patterns by the width count
// alone. The warning comes before the form value is changed.
void ScanForm::CheckMaxSegments()
{
    char text[96];
    if (form_.fastScan) {
        const auto width = static_cast<uint32_t>(form_.widthPoints);
        const auto total = static_cast<uint32_t>(form_.widthPoints * form_.heightPoints);
        // The width test guards the division below. With 300 x 500 = 150000 points the limit is
        // 124000 / 300 = 413, made even as 412. At the widest entry, 1450, it is still 84, inside
        // the entry's range.
        if (total > 124000 && width > 0) {
            uint32_t limit = 124000 / width;
            limit -= limit % 2;
            std::snprintf(text, sizeof text, "WARNING, Max Segments Exceeded, El Pts = %u", limit);
            dialogs_.Warn(text);
            form_.heightPoints = limit;
        }
    } else if (static_cast<uint32_t>(form_.widthPoints) > 2000) {
        std::snprintf(text, sizeof text, "WARNING, Max Segments Exceeded, Az Pts = %d", 2000);
        dialogs_.Warn(text);
        form_.widthPoints = 2000;
    }
}

// A range of exactly 20 passes. The target range is not touched here; OnMaxRangeChanged brings it
// down afterwards.
void ScanForm::CheckFastScanRange()
{
    if (form_.fastScan && form_.maxRange > 20.0) {
        dialogs_.Warn("WARNING, Max Range for moving AZEL Exceeded, values have been reset");
        form_.maxRange = 20.0;
    }
}

void ScanForm::SetScanPattern(uint8_t mode)
{
    // Any mode other than 2 and 3 is shown as raster, so a record with mode 4 comes back from
    // GetScanPattern as 0. The flags are set before the checks because those look at fastScan.
    form_.raster = mode != 2 && mode != 3;
    form_.lineScan = mode == 2;
    form_.fastScan = mode == 3;
    if (mode != 0) {
        CheckMaxSegments();
        CheckFastScanRange();
    }
}

// More than a getter: for modes 2 and 3 it repeats the checks, so it can open warnings and change
// the form. Raster wins if several flags are set, and no flag at all counts as raster.
uint8_t ScanForm::GetScanPattern()
{
    const uint8_t mode = form_.raster ? 0 : form_.lineScan ? 2 : form_.fastScan ? 3 : 0;
    if (mode != 0) {
        CheckMaxSegments();
        CheckFastScanRange();
    }
    return mode;
}

void ScanForm::OnMaxRangeChanged()
{
    // Checked first so that the target range is compared with the final maximum. In a fast scan
    // with maximum 30 and target 25, both end at 20.
    CheckFastScanRange();
    if (form_.targetRange > form_.maxRange)
        form_.targetRange = form_.maxRange;
}

void ScanForm::OnTargetRangeChanged()
{
    if (form_.targetRange > form_.maxRange)
        form_.targetRange = form_.maxRange;
    UpdateResolution();
}

void ScanForm::OnWidthPointsChanged()
{
    CheckMaxSegments();
    UpdateResolution();
}

// Keeps the line count even by going on in the direction of the edit: 101 becomes 102 when coming
// from 100, and 100 when coming from 102. The fraction is dropped first, so 100.5 counts as 100.
void ScanForm::OnHeightPointsChanged(double previous)
{
    auto n = static_cast<int64_t>(form_.heightPoints);
    if (n % 2 != 0) {
        n = form_.heightPoints > previous ? n + 1 : n - 1;
        // An even count past the entry's range is one it cannot show (its lowest value, 75,
        // is odd): the even count inside the range is taken, 76 at its lower end.
        if (n < static_cast<int64_t>(ScanFormLimits::kPointsMin))
            n += 2;
        else if (n > static_cast<int64_t>(ScanFormLimits::kPointsMax))
            n -= 2;
    }
    form_.heightPoints = static_cast<double>(n);
    CheckMaxSegments();
    UpdateResolution();
}

// Makes one pass of the name rule and places the caret where the first removed character stood.
// "a/b/c d" becomes "abc d" with the caret at 1, and a second call gives "abcd". Text that is only
// cut or unchanged puts the caret at the end.
std::string ScanForm::FilterNameText(const std::string& text, size_t& caret)
{
    std::string result = text.substr(0, std::min<size_t>(text.size(), 23));
    caret = result.size();
    for (size_t i = 0; i < result.size(); ++i) {
        // A copy is needed, because the erase below overwrites the character it was read from.
        const unsigned char bad = static_cast<unsigned char>(result[i]);
        if (!IsNameChar(bad)) {
            // Every occurrence of the first foreign character goes; the next change checks the
            // rest, so repeated filtering leaves only letters, digits, '_' and '-'.
            result.erase(std::remove(result.begin(), result.end(), static_cast<char>(bad)), result.end());
            caret = i;
            break;
        }
    }
    return result;
}

std::string ScanForm::FilterLoadedNames()
{
    std::string changes;
    const std::pair<const char*, std::string*> names[] = {
        {"Job Name", &form_.jobName}, {"Sub Folder", &form_.subFolder}, {"File Tag", &form_.fileTag}};
    for (const auto& [label, name] : names) {
        std::string clean = *name;
        // Repeats the single pass until nothing changes. Each pass can only shorten the name, so
        // the loop ends; an empty name never enters it.
        for (std::string previous; previous != clean;) {
            previous = clean;
            size_t caret = 0;
            clean = FilterNameText(clean, caret);
        }
        if (clean == *name)
            continue;
        changes += (changes.empty() ? "" : "; ") + std::string(label) + " \"" + *name + "\" read as \"" + clean + "\"";
        *name = clean;
    }
    return changes;
}

std::string ScanForm::FilterNoteText(const std::string& text)
{
    return text.size() >= 48 ? text.substr(0, 48) : text;
}

// Runs the checks in a fixed order and returns at the first that fails. While a scan is running
// the call serves as a stop button: it returns StopAsked whether or not the operator agrees to
// cancel.
ScanForm::StartResult ScanForm::StartScan(const StatusBlock& status, bool askAboutHoming)
{
    constexpr uint8_t kPowered = 0x01, kHoming = 0x08, kHomed = 0x10, kMoving = 0x20;
    if (!status.Initialised) {
        dialogs_.Warn("Warning, System Not Initialized Yet");
        return StartResult::NotInitialised;
    }
    if (status.ScanState == 1) {
        if (dialogs_.Ask("Cancel Current Scan?"))
            StopScan(status);
        return StartResult::StopAsked;
    }
    const uint8_t bits = status.PanTiltStatus;
    // The homing question applies only to a powered unit, so a system without pan/tilt power
    // starts without it.
    if (askAboutHoming && (bits & kPowered) && !(bits & kHomed) &&
        !dialogs_.Ask("Warning, Pan/Tilt has not been homed, continue Scan Operation?"))
        return StartResult::Declined;
    if ((bits & kPowered) && (bits & (kMoving | kHoming))) {
        dialogs_.Warn("Warning, Pan/Tilt is moving, unable to start scan");
        return StartResult::PanTiltBusy;
    }
    // The pending mark is cleared only by a Yes; after a No, the next start asks again.
    if (panTiltConfirmPending_) {
        if (!dialogs_.Ask("Please confirm Pan/Tilt operation. Do you still wish to continue?"))
            return StartResult::Declined;
        panTiltConfirmPending_ = false;
    }
    // Lifts the cancel that an earlier StopScan set, which would otherwise still stand during the
    // new scan.
    requests_.SetTransferCancel(false);
    // Must run before the CTD test, which judges the record and not the form. The record therefore
    // keeps the new values even when the operator declines.
    FormToFullCFG();
    const ProcessingCFG& p = record_.Processing;
    if (ctdCheckArmed_ && (p.CtdTemperature < -10.0 || p.CtdSalinity < 0.1 || p.CtdPressure < 0.1) &&
        !dialogs_.Ask("Invalid CTD values, do you still wish to continue?"))
        return StartResult::Declined;
    // Reached only when the start goes ahead, so a disarmed check stays disarmed through an
    // earlier refusal.
    ctdCheckArmed_ = true;
    // 2 stands for gain codes above 4 and 1 for the lower ones, the same border at which the scan
    // log stops writing "eye safe". StopScan sets it to 0.
    laserIndicator_ = record_.Digitizer.GainCode > 4 ? 2 : 1;
    requests_.WriteDefaultCfg(record_);
    requests_.BeginAction();
    // The configuration goes out before the start request, so the scan is asked for with the
    // record just built.
    requests_.RequestFullCFG(record_);
    scanStarted_ = true;
    requests_.AlarmBeep();
    requests_.RequestAutoScan(true);
    requests_.EndAction();
    return StartResult::Started;
}

// Does nothing unless the sensor reports scan state 1, so calling it without a running scan leaves
// the transfer and the indicator alone.
void ScanForm::StopScan(const StatusBlock& status)
{
    if (status.ScanState != 1)
        return;
    requests_.SetTransferCancel(true);
    requests_.RequestAutoScan(false);
    scanStarted_ = false;
    laserIndicator_ = 0;
}

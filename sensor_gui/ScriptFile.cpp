/*
 * Turns the text of an operator script into checked scan steps, and a step back into a list row or
 * scan settings. Load reads the file and hands it to Parse, which cuts it into lines, cleans each
 * candidate and has ParseStepLine take its fields in order. A line either fills the slot at count_
 * or leaves it at its defaults, so the accepted steps are those below count_. The swath limit is
 * applied while a line is checked, so SetFactoryMode has to come before Load or Parse.
 */
#include "sensor_gui/ScriptFile.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "sensor_gui/SampleCount.h"
#include "utils/NumberText.h"

namespace {

// The order matters: a gain's code is its place in this table counted from 1, so 1 has code 1, 100
// has code 5 and 4000 has code 12. The refusal text in ParseStepLine repeats the list and must
// change with it.
constexpr uint32_t kGainValues[12] = {1, 2, 3, 4, 100, 200, 300, 400, 1000, 2000, 3000, 4000};
constexpr size_t kMaxFieldChars = 128;
constexpr size_t kCheckedChars = 24;  // number fields are checked over their first 24 characters

// Cuts the text to N - 1 characters and fills the rest with zeros, so the result is terminated and
// keeps nothing of a longer earlier text. A 30-character job name keeps its first 23 characters in
// JobName[24].
template <size_t N>
void CopyText(char (&dest)[N], std::string_view text)
{
    const size_t length = std::min(text.size(), N - 1);
    std::memcpy(dest, text.data(), length);
    std::memset(dest + length, 0, N - length);
}

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Splits the cleaned line at commas; a field must end with a comma within 128 characters,
// except the last, which may end with the line.
class Fields {
public:
    explicit Fields(std::string_view line) : rest_(line) {}

    // A failed call leaves rest_ as it was, so callers stop at the first missing field. With "a,b"
    // left, the first call gives "a"; the next gives "b" only if mayEndWithLine is true. The views
    // point into the line passed in, which must outlive them.
    std::optional<std::string_view> Next(bool mayEndWithLine)
    {
        const size_t comma = rest_.find(',');
        if (comma == std::string_view::npos) {
            if (!mayEndWithLine || rest_.size() > kMaxFieldChars)
                return std::nullopt;
            std::string_view field = rest_;
            rest_ = {};
            return field;
        }
        if (comma > kMaxFieldChars)
            return std::nullopt;
        std::string_view field = rest_.substr(0, comma);
        rest_.remove_prefix(comma + 1);
        return field;
    }

private:
    std::string_view rest_;
};

std::optional<uint32_t> ParseUInt(std::string_view field)
{
    if (field.empty())
        return std::nullopt;
    const std::string_view checked = field.substr(0, kCheckedChars);
    if (!std::all_of(checked.begin(), checked.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // strtoull needs a terminated text, which a view into the line is not.
    const std::string text(field);
    const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
    // strtoull returns its largest value on overflow, so a number too long for 64 bits is refused
    // here too instead of wrapping.
    if (value > UINT32_MAX)
        return std::nullopt;
    return static_cast<uint32_t>(value);
}

std::optional<float> ParseFloat(std::string_view field)
{
    if (field.empty())
        return std::nullopt;
    const std::string_view checked = field.substr(0, kCheckedChars);
    // No letter is accepted, so exponent forms such as "1e3" are refused.
    if (!std::all_of(checked.begin(), checked.end(),
                     [](char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.'; }))
        return std::nullopt;
    double value = 0.0;
    if (numtext::ReadDouble(field, value) == 0)
        return std::nullopt;  // "-" or "." alone is no number
    return static_cast<float>(value);
}

bool InRange(float v, float lo, float hi) { return v >= lo && v <= hi; }

// "." and ".." would leave the job's folder once the name becomes a path.
bool IsSafeName(std::string_view name)
{
    // An empty name passes here; ParseStepLine refuses an empty job name itself, while the sub
    // folder and file tag may be empty.
    return !std::all_of(name.begin(), name.end(), [](char c) { return c == '.'; }) || name.empty();
}

} // namespace

// The marker counts anywhere in the tag and only in capitals: "A_DELAY_5" is a pause, "delay_5" is
// not.
bool ScriptStep::IsDelay() const { return std::strstr(FileTag, "DELAY_") != nullptr; }
bool ScriptStep::IsMoveOnly() const { return std::strstr(FileTag, "MOVETO") != nullptr; }

std::optional<uint16_t> ScriptFile::GainToCode(uint32_t gainValue)
{
    for (size_t i = 0; i < std::size(kGainValues); ++i)
        if (kGainValues[i] == gainValue)
            return static_cast<uint16_t>(i + 1);
    return std::nullopt;
}

std::optional<std::string> ScriptFile::GainCodeText(uint32_t gainCode)
{
    // Keeps code 0, the value in a default step, from wrapping round in the subtraction below and
    // reading outside the table.
    if (gainCode < 1 || gainCode > std::size(kGainValues))
        return std::nullopt;
    return std::to_string(kGainValues[gainCode - 1]);
}

std::string ScriptFile::CleanLine(std::string_view line)
{
    std::string cleaned;
    cleaned.reserve(line.size());
    for (char c : line) {
        // Commas stay, so the fields keep their places. Blanks, line ends, slashes and colons go,
        // which joins what they parted: "MOVE TO" becomes "MOVETO". A plus sign goes as well, so
        // "+5" is read as 5.
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                          c == ',' || c == '-' || c == '.' || c == '_';
        if (keep)
            cleaned.push_back(c);
    }
    return cleaned;
}

bool ScriptFile::Load(const std::filesystem::path& path)
{
    // Opened as binary so that the bytes arrive unchanged on Windows too; the carriage return of a
    // CR LF line end is dropped later by CleanLine.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // Only the path is cleared: steps and refusals of an earlier load stay as they were.
        path_.clear();
        return false;
    }
    path_ = path;
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    Parse(text);
    return true;
}

namespace {

// The scan note as written (the seventh field): its blanks kept, the characters CleanLine keeps
// and the blank, the ends trimmed.
std::string NoteOf(std::string_view line)
{
    // Skips the six fields before the note: step number, enable, job, sub folder, tag and
    // position. CleanLine removes no commas, so the raw line has the same seventh field as the
    // cleaned one.
    for (int field = 0; field < 6; ++field) {
        const size_t comma = line.find(',');
        if (comma == std::string_view::npos)
            return {};
        line.remove_prefix(comma + 1);
    }
    line = line.substr(0, line.find(','));
    std::string note;
    for (char c : line) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == ' ';
        if (keep)
            note.push_back(c);
    }
    const size_t first = note.find_first_not_of(' ');
    if (first == std::string::npos)
        return {};
    return note.substr(first, note.find_last_not_of(' ') - first + 1);
}

}  // namespace

void ScriptFile::Parse(std::string_view text)
{
    count_ = 0;
    steps_.fill(ScriptStep{});
    refused_.clear();
    size_t lineNumber = 0;
    bool lineStarts = true;
    // Reading ends with the 256th step; lines after it are neither loaded nor listed as refused.
    while (!text.empty() && count_ < kMaxSteps) {
        // Lines are read 511 characters at a time: a longer line goes on as the next line.
        size_t end = text.find('\n');
        // The newline is taken along with its line: it shows below whether the next piece starts a
        // new line, and it guarantees at least one character, which line.back() needs.
        size_t take = end == std::string_view::npos ? text.size() : end + 1;
        take = std::min(take, kMaxLineChars);
        std::string_view line = text.substr(0, take);
        text.remove_prefix(take);
        // Only a piece that begins a line is counted. A 600-character line gives pieces of 511 and
        // 89 characters, both reported under the same line number.
        if (lineStarts)
            ++lineNumber;
        lineStarts = line.back() == '\n';
        // A step has 18 fields and so at least 17 commas. Lines dropped here are taken for headers
        // or notes and give no refusal.
        if (line.size() < 45 || line.front() == ',' || std::count(line.begin(), line.end(), ',') < 17)
            continue;
        ScriptStep& step = steps_[count_];
        std::string why;
        if (ParseStepLine(CleanLine(line), step, &why)) {
            // ParseStepLine stored the cleaned note, where "north wall" has become "northwall";
            // this puts the version with blanks in its place.
            CopyText(step.ScanNote, NoteOf(line));
            step.Valid = 1;
            // Formatted apart: the tag is read from the same step the label goes into.
            char label[sizeof step.RowLabel];
            // The longest label is a blank, five digits, three blanks and a 23-character tag, 32
            // characters in all, so it fits the 48 of RowLabel.
            std::snprintf(label, sizeof label, "% 3d   %s", step.ScriptNumber, step.FileTag);
            std::memcpy(step.RowLabel, label, sizeof label);
            ++count_;
        } else {
            // Puts the slot back to its defaults, as the next accepted line will use it.
            step = ScriptStep{};
            if (!why.empty())
                refused_.push_back({lineNumber, why});
        }
    }
}

// Each call of next() takes one field, so the order of the calls is the file's column order. The
// step is written only after the last check has passed; a refused line leaves it untouched.
bool ScriptFile::ParseStepLine(std::string_view cleaned, ScriptStep& step, std::string* why) const
{
    Fields fields(cleaned);
    auto next = [&fields](bool last = false) { return fields.Next(last); };
    auto refuse = [why](std::string reason) {
        if (why)
            *why = std::move(reason);
        return false;
    };

    const auto number = next();
    const auto scriptNumber = number ? ParseUInt(*number) : std::nullopt;
    if (!scriptNumber)
        return false;  // a header or a note line, not a step
    if (*scriptNumber > 32765)
        return refuse("the step number is not a whole number from 0 to 32765");
    const auto enable = next();
    // Three spellings count, anywhere in the field; "disabled" contains none of them.
    if (!enable || !(Contains(*enable, "enabled") || Contains(*enable, "Enabled") || Contains(*enable, "ENABLED")))
        return false;  // a disabled step: skipped on purpose
    // Each field is asked for only if the one before it was there, so a missing field cannot shift
    // later ones into its place.
    const auto job = next();
    const auto sub = job ? next() : std::nullopt;
    const auto tag = sub ? next() : std::nullopt;
    if (!job || job->empty() || !sub || !tag || !IsSafeName(*job) || !IsSafeName(*sub) || !IsSafeName(*tag))
        return refuse("the job name, sub folder or file tag is missing or not a plain name");
    const auto positionField = next();
    const auto position = positionField ? ParseUInt(*positionField) : std::nullopt;
    if (!position || *position > 255)
        return refuse("the position is not a whole number from 0 to 255");
    const auto note = next();
    if (!note)
        return refuse("the scan note is longer than 128 characters");

    std::string reason;
    auto describe = [](double lo, double hi) {
        return "from " + numtext::General(lo) + " to " + numtext::General(hi);
    };
    // Both helpers take the next field themselves and leave the refusal text in reason, so they
    // must be called in column order and not again after a failure.
    auto number3 = [&](const char* name, float lo, float hi) -> std::optional<float> {
        const auto field = next();
        const auto value = field ? ParseFloat(*field) : std::nullopt;
        if (!value || !InRange(*value, lo, hi)) {
            reason = std::string(name) + " " + (field ? std::string(*field) : std::string("(missing)")) +
                     " is not a number " + describe(lo, hi);
            return std::nullopt;
        }
        return value;
    };
    auto count3 = [&](const char* name, uint32_t lo, uint32_t hi) -> std::optional<uint16_t> {
        const auto field = next();
        const auto value = field ? ParseUInt(*field) : std::nullopt;
        if (!value || *value < lo || *value > hi) {
            reason = std::string(name) + " " + (field ? std::string(*field) : std::string("(missing)")) +
                     " is not a whole number " + describe(lo, hi);
            return std::nullopt;
        }
        return static_cast<uint16_t>(*value);
    };
    const float limit = swathLimit_;
    // The first failure empties the rest of the chain, so testing hPoints covers all nine values
    // and reason still names the field that failed. Pauses and moves go through the same checks,
    // so their lines need valid scan numbers too.
    const auto pan = number3("pan", -170.0f, 170.0f);
    const auto tilt = pan ? number3("tilt", -31.0f, 31.0f) : std::nullopt;
    const auto range = tilt ? number3("max range", 2.0f, 50.0f) : std::nullopt;
    const auto wStart = range ? number3("swath width start", -limit, limit) : std::nullopt;
    const auto wEnd = wStart ? number3("swath width end", -limit, limit) : std::nullopt;
    const auto wPoints = wEnd ? count3("swath width points", 150, 1450) : std::nullopt;
    const auto hStart = wPoints ? number3("swath height start", -limit, limit) : std::nullopt;
    const auto hEnd = hStart ? number3("swath height end", -limit, limit) : std::nullopt;
    const auto hPoints = hEnd ? count3("swath height points", 50, 1450) : std::nullopt;
    if (!hPoints)
        return refuse(reason);
    const auto gainField = next();
    const auto gainValue = gainField ? ParseUInt(*gainField) : std::nullopt;
    const auto gainCode = gainValue && *gainValue >= 1 && *gainValue <= 4000 ? GainToCode(*gainValue) : std::nullopt;
    if (!gainCode)
        return refuse("gain " + (gainField ? std::string(*gainField) : std::string("(missing)")) +
                      " is none of 1, 2, 3, 4, 100, 200, 300, 400, 1000, 2000, 3000, 4000");
    // This field may end with the line because CleanLine has removed the line end. Fields after a
    // further comma are ignored.
    const auto saveTo = next(true);
    if (!saveTo)
        return refuse("the save-to field (sensor or laptop) is missing or too long");

    step.ScriptNumber = static_cast<uint16_t>(*scriptNumber);
    CopyText(step.JobName, *job);
    CopyText(step.SubFolder, *sub);
    CopyText(step.FileTag, *tag);
    step.PositionByte = static_cast<uint8_t>(*position);
    CopyText(step.ScanNote, *note);
    step.Pan = *pan;
    step.Tilt = *tilt;
    step.MaxRange = *range;
    step.SwathWidthStart = *wStart;
    step.SwathWidthEnd = *wEnd;
    step.SwathWidthPoints = *wPoints;
    step.SwathHeightStart = *hStart;
    step.SwathHeightEnd = *hEnd;
    step.SwathHeightPoints = *hPoints;
    step.GainCode = *gainCode;
    // Whatever does not name the sensor, an empty field included, means streaming to the topside.
    const bool onSensor = Contains(*saveTo, "sensor") || Contains(*saveTo, "Sensor") || Contains(*saveTo, "SENSOR");
    step.StreamToTopside = onSensor ? 0 : 1;
    return true;
}

std::string ScriptFile::FormatStepRow(const ScriptStep& step)
{
    // Starts as a full line of blanks; put lays each text over it at the current column, and the
    // blanks left at the end are trimmed off.
    std::string row(kMaxLineChars, ' ');
    size_t column = 0;
    // Texts are cut to their width less one; a number keeps all its digits and is followed by
    // one blank after its width.
    auto put = [&row, &column](std::string text, size_t width, bool isNumber) {
        if (!isNumber && text.size() > width - 1)
            text.resize(width - 1);
        if (column < row.size())
            row.replace(column, std::min(text.size(), row.size() - column), text.substr(0, row.size() - column));
        // A number wider than its column pushes the later ones right: "-170.000" has 8 characters
        // in a width of 7, so the column moves on by 9 instead of 8.
        column += isNumber ? std::max(width, text.size()) + 1 : width;
    };
    auto fixed3 = [](double v) { return numtext::Fixed(v, 3); };
    put(step.RowLabel, 45, false);
    put(fixed3(step.Pan), 7, true);
    put(fixed3(step.Tilt), 9, true);
    put(fixed3(step.MaxRange), 9, true);
    put(fixed3(step.SwathWidthStart), 7, true);
    put(fixed3(step.SwathWidthEnd), 7, true);
    put(std::to_string(step.SwathWidthPoints), 5, true);
    put(fixed3(step.SwathHeightStart), 7, true);
    put(fixed3(step.SwathHeightEnd), 7, true);
    put(std::to_string(step.SwathHeightPoints), 5, true);
    // A step that was never parsed has gain code 0, which has no text, and shows as "1".
    put(GainCodeText(step.GainCode).value_or("1"), 6, true);
    put(step.StreamToTopside ? "laptop" : "sensor", 7, false);
    const size_t last = row.find_last_not_of(' ');
    row.resize(last == std::string::npos ? 0 : last + 1);
    return row;
}

// Writes only the fields below, so the caller's other settings in cfg stay as they are.
void ScriptFile::FillFullCFG(const ScriptStep& step, FullCFG& cfg)
{
    CopyText(cfg.Env.JobName, step.JobName);
    CopyText(cfg.Env.SubFolder, step.SubFolder);
    CopyText(cfg.Env.FileTag, step.FileTag);
    CopyText(cfg.Env.ScanNote, step.ScanNote);
    cfg.Env.ScanNumber = step.PositionByte;
    cfg.Env.TransferFlag = step.StreamToTopside;
    cfg.PanTilt.Pan = step.Pan;
    cfg.PanTilt.Tilt = step.Tilt;
    // Parsed gain codes run from 1 to 12, so the mask loses nothing.
    cfg.Digitizer.GainCode = static_cast<uint8_t>(step.GainCode & 0xFF);
    cfg.Digitizer.NumSamples = SamplesForRange(step.MaxRange);
    // The swath width points set both the waveform count and the points per line; the two must
    // stay equal.
    cfg.Digitizer.NumWaveforms = step.SwathWidthPoints;
    cfg.Scanner.PointsPerLine = step.SwathWidthPoints;
    cfg.Scanner.Lines = step.SwathHeightPoints;
    // Azimuth has the opposite sign to the script's swath width: a swath from -10 to 15 gives
    // AzStart 10 and AzStop -15. Elevation keeps its sign.
    cfg.Scanner.AzStart = -step.SwathWidthStart;
    cfg.Scanner.AzStop = -step.SwathWidthEnd;
    cfg.Scanner.ElStart = step.SwathHeightStart;
    cfg.Scanner.ElStop = step.SwathHeightEnd;
}

/*
 * Turns one text line of a parameter file into a typed value, with a default to fall back on. An
 * entry is first defined with its keys, flags and default; each line offered to ParseLine is then
 * matched by its identifier and handed to the number parser or the quoted-text parser. A good
 * number or boolean goes through the Store functions, which keep several typed forms of it so that
 * a getter of another type still answers. A bad value brings back the saved default and leaves a
 * problem code. The getters match names by the same rule as lines.
 */
#include "utils/CFGParamEntry.h"

#include "utils/MessageSink.h"
#include "utils/NumberText.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace {

bool IsAlnum(char c)
{
    // std::isalnum needs a value in the unsigned char range; a plain char may be negative, and
    // passing that is undefined.
    return std::isalnum(static_cast<unsigned char>(c)) != 0;
}

std::string Cut(const char* text)
{
    // A null pointer counts as empty text, since a std::string must not be built from null. 63
    // characters pass whole; from the 64th on they are dropped.
    std::string s = text ? text : "";
    if (s.size() >= CFGParamEntry::kTextSize)
        s.resize(CFGParamEntry::kTextSize - 1);
    return s;
}

// The identifier that starts at the first letter or digit: letters, digits and '_'.
std::string_view Identifier(std::string_view text)
{
    // For "  GAIN_2 = 5" the result is "GAIN_2". A '_' cannot start an identifier, so "_GAIN"
    // gives "GAIN".
    size_t start = 0;
    while (start < text.size() && !IsAlnum(text[start]))
        ++start;
    size_t end = start;
    while (end < text.size() && (IsAlnum(text[end]) || text[end] == '_'))
        ++end;
    return text.substr(start, end - start);
}

int32_t ClampToInt(double value)
{
    // Casting a double outside the int32_t range is undefined, so both ends are taken first: 3e9
    // gives 2147483647.
    if (value >= static_cast<double>(std::numeric_limits<int32_t>::max()))
        return std::numeric_limits<int32_t>::max();
    if (value <= static_cast<double>(std::numeric_limits<int32_t>::min()))
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

// The number after the first '=': blanks skipped, then the run of digits and . e E - +. The
// run must be a whole number and end the value or be followed by a blank (a unit or a comment
// may follow): "12abc" and "1.2.3" are not numbers. `text` receives the value as written.
bool ParseNumber(std::string_view line, double& value, std::string& text)
{
    size_t pos = line.find('=');
    if (pos == std::string_view::npos)
        return false;
    ++pos;
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t'))
        ++pos;
    // The whole word is kept for the problem message: for "12abc" the digit run is only "12", but
    // the text handed back is "12abc".
    size_t word = pos;
    while (word < line.size() && line[word] != ' ' && line[word] != '\t' && line[word] != '\r' && line[word] != '\n')
        ++word;
    text = std::string(line.substr(pos, word - pos));
    size_t end = pos;
    while (end < line.size() && (std::isdigit(static_cast<unsigned char>(line[end])) || line[end] == '.' ||
                                 line[end] == 'e' || line[end] == 'E' || line[end] == '-' || line[end] == '+'))
        ++end;
    if (end == pos)
        return false;
    // A '/' may also end the run, so "12//gain" gives 12, while "12abc" is turned away here.
    if (end < line.size() && line[end] != ' ' && line[end] != '\t' && line[end] != '\r' && line[end] != '\n' &&
        line[end] != '/')
        return false;
    double parsed = 0.0;
    // A run of allowed characters may still be no number, such as "--". `value` is written only
    // after both tests, so on failure the caller's number is unchanged.
    if (!numtext::ParseDouble(line.substr(pos, end - pos), parsed) || !std::isfinite(parsed))
        return false;
    value = parsed;
    return true;
}

void TrimRight(std::string& s)
{
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.pop_back();
}

}  // namespace

const char* CFGValueProblemText(CFGValueProblem problem)
{
    switch (problem) {
    case CFGValueProblem::None: return "no problem";
    case CFGValueProblem::NoNumber: return "no number after '='";
    case CFGValueProblem::NotQuoted: return "the value does not stand between two double quotes";
    case CFGValueProblem::TooLong: return "the value is longer than 63 characters";
    }
    return "invalid value";
}

bool CFGParamEntry::SetStringValue(std::string_view value)
{
    // A value of 63 characters is stored whole; one of 64 loses its last character and gives
    // false. The saved default does not change.
    stringValue_ = std::string(value.substr(0, kTextSize - 1));
    return value.size() < kTextSize;
}

// Common start of the Add methods. It clears the current values, so the caller must store its
// default afterwards and then call SaveDefault. The line rules and the secret flag are left as
// they were.
void CFGParamEntry::Define(MessageSink* logger, const char* key, const char* alternateKey, const char* thirdName,
                           bool required, bool warnIfMissing, bool secondaryOnly, CFGParamType type)
{
    logger_ = logger;
    key_ = Cut(key);
    // An absent alternate key repeats the main key. Left empty, it would disable the length test
    // at the top of MatchKeyInLine, which rejects only text shorter than both keys.
    alternateKey_ = alternateKey && *alternateKey ? Cut(alternateKey) : key_;
    thirdName_ = thirdName && *thirdName ? Cut(thirdName) : key_;
    stringValue_.clear();
    required_ = required;
    warnIfMissing_ = warnIfMissing;
    secondaryOnly_ = secondaryOnly;
    type_ = type;
    intValue_ = 0;
    floatValue_ = 0.0f;
    doubleValue_ = 0.0;
    boolValue_ = false;
    inUse_ = true;
    found_ = false;
}

// The type decides how the forms are derived. Given 2.7, an INT entry holds 3 in all its numeric
// forms, while a FLOAT or DOUBLE entry keeps the fraction and offers 2 as its integer.
void CFGParamEntry::StoreNumber(double value)
{
    switch (type_) {
    case CFG_TYPE_INT:
        // Nearest whole number, halves away from zero: -1 stays -1 and -2.7 is -3 (adding
        // 0.5 and truncating would turn -1 into 0).
        intValue_ = ClampToInt(std::round(value));
        floatValue_ = static_cast<float>(intValue_);
        doubleValue_ = intValue_;
        break;
    case CFG_TYPE_FLOAT:
        floatValue_ = static_cast<float>(value);
        doubleValue_ = value;
        intValue_ = ClampToInt(std::trunc(value));
        break;
    case CFG_TYPE_DOUBLE:
        doubleValue_ = value;
        floatValue_ = static_cast<float>(value);
        intValue_ = ClampToInt(std::trunc(value));
        break;
    // A number leaves boolean and string entries untouched.
    default:
        return;
    }
    boolValue_ = true;
}

void CFGParamEntry::StoreBool(bool value)
{
    boolValue_ = value;
    intValue_ = value ? 1 : 0;
    floatValue_ = value ? 1.0f : 0.0f;
    doubleValue_ = value ? 1.0 : 0.0;
}

// The order matters in all the Add methods: Define sets the type_ by which StoreNumber chooses its
// rounding, and SaveDefault copies the values just stored.
void CFGParamEntry::AddInt(MessageSink* logger, const char* key, const char* alternateKey, const char* thirdName,
                           bool required, bool warnIfMissing, bool secondaryOnly, int32_t defaultValue)
{
    Define(logger, key, alternateKey, thirdName, required, warnIfMissing, secondaryOnly, CFG_TYPE_INT);
    StoreNumber(defaultValue);
    SaveDefault();
}

void CFGParamEntry::AddFloat(MessageSink* logger, const char* key, const char* alternateKey, const char* thirdName,
                             bool required, bool warnIfMissing, bool secondaryOnly, float defaultValue)
{
    Define(logger, key, alternateKey, thirdName, required, warnIfMissing, secondaryOnly, CFG_TYPE_FLOAT);
    // The float is widened as it stands: a default of 0.1f becomes about 0.10000000149 in
    // doubleValue_, which is what GetDouble returns.
    StoreNumber(defaultValue);
    floatValue_ = defaultValue;
    SaveDefault();
}

void CFGParamEntry::AddDouble(MessageSink* logger, const char* key, const char* alternateKey, const char* thirdName,
                              bool required, bool warnIfMissing, bool secondaryOnly, double defaultValue)
{
    Define(logger, key, alternateKey, thirdName, required, warnIfMissing, secondaryOnly, CFG_TYPE_DOUBLE);
    StoreNumber(defaultValue);
    SaveDefault();
}

void CFGParamEntry::AddBool(MessageSink* logger, const char* key, const char* alternateKey, const char* thirdName,
                            bool required, bool warnIfMissing, bool secondaryOnly, bool defaultValue)
{
    Define(logger, key, alternateKey, thirdName, required, warnIfMissing, secondaryOnly, CFG_TYPE_BOOL);
    StoreBool(defaultValue);
    SaveDefault();
}

void CFGParamEntry::AddString(MessageSink* logger, const char* key, const char* alternateKey, const char* thirdName,
                              bool required, bool warnIfMissing, bool secondaryOnly, const char* defaultValue)
{
    Define(logger, key, alternateKey, thirdName, required, warnIfMissing, secondaryOnly, CFG_TYPE_STRING);
    stringValue_ = Cut(defaultValue);
    SaveDefault();
}

// For "  // GAIN = 5" the line shrinks to its two blanks and 2 is returned, so the substr in
// ParseLine yields empty text, which matches no key. The scan stops at the key, so a '/' further
// on is not seen here.
size_t CFGParamEntry::SkipToKey(std::string& line)
{
    for (size_t i = 0; i < line.size(); ++i) {
        if (IsAlnum(line[i]))
            return i;
        if (line[i] == '/') {
            line.resize(i);
            return i;
        }
    }
    return line.size();
}

bool CFGParamEntry::MatchKeyInLine(std::string& text) const
{
    if (text.size() < key_.size() && text.size() < alternateKey_.size())
        return false;
    // Lines are held in 64-character fields: a longer one is cut to 63 characters, the last
    // becoming a double quote so that a cut string value still ends in one.
    if (rules_ == CFGLineRules::Controller && text.size() >= kTextSize) {
        text.resize(kTextSize - 1);
        text.back() = '"';
    }
    const std::string_view id = Identifier(text);
    // Shorter identifiers never match, so a key of one or two characters could be neither read
    // from a file nor looked up.
    if (id.size() < 3)
        return false;
    // The whole identifier must be equal, case included: "GAIN2" does not match the key "GAIN".
    // The third name is not compared.
    return id == key_ || id == alternateKey_;
}

// Works on a copy because MatchKeyInLine may shorten its text. ParseLine calls that method
// directly, since the value must come from the line as cut.
bool CFGParamEntry::MatchKey(std::string_view text) const
{
    std::string copy(text);
    return MatchKeyInLine(copy);
}

// Takes the text between the first quote after the '=' and the last quote of the line. On false,
// `text` is untouched and problem_ holds the reason; restoring the default is left to ParseLine.
bool CFGParamEntry::ParseQuoted(const std::string& line, std::string& text)
{
    // The line end has to go, because the trimmed line is quoted in the middle of the problem
    // messages.
    std::string trimmed = line;
    TrimRight(trimmed);
    if (rules_ == CFGLineRules::Topside) {
        const size_t equals = trimmed.find('=');
        const size_t first = equals == std::string::npos ? std::string::npos : trimmed.find('"', equals + 1);
        const size_t last = trimmed.rfind('"');
        // With a single quote both searches find the same position, so equality means the closing
        // quote is absent.
        if (first == std::string::npos || last == first) {
            problem_ = CFGValueProblem::NotQuoted;
            return false;
        }
        // Quotes at positions 6 and 70 enclose 63 characters, which fit; a last quote at 71 makes
        // 64 and is refused.
        if (last - first - 1 >= kTextSize) {
            problem_ = CFGValueProblem::TooLong;
            return false;
        }
        text = trimmed.substr(first + 1, last - first - 1);
        return true;
    }
    size_t quotes = 0;
    for (char c : trimmed)
        quotes += c == '"';
    const size_t equals = trimmed.find('=');
    const size_t first = equals == std::string::npos ? std::string::npos : trimmed.find('"', equals + 1);
    const size_t last = trimmed.rfind('"');
    // A password's line is never quoted back, not even when it is malformed.
    const std::string shown = secret_ ? key_ + " = " + kHiddenValue : trimmed;
    // Without an opening and a closing quote there is no value: the entry keeps its default.
    if (first == std::string::npos || last == first) {
        problem_ = CFGValueProblem::NotQuoted;
        const std::string defaultText = secret_ ? std::string(kHiddenValue)
                                        : type_ == CFG_TYPE_STRING ? "\"" + defaultString_ + "\""
                                                                   : std::string(defaultBool_ ? "yes" : "no");
        problemText_ = "Invalid CFG: " + shown + " (the value needs its two double quotes); the default " + defaultText +
                       " is used";
        return false;
    }
    text = trimmed.substr(first + 1, last - first - 1);
    if (text.size() >= kTextSize)
        text.resize(kTextSize - 1);
    // An extra quote is a remark, not a failure: problem_ stays None and the value is taken. For
    // NAME = "a"b" the count is 3 and the text is a"b.
    if (quotes != 2)
        problemText_ = "Invalid CFG: " + shown + " (more than two double quotes); taken as " +
                       (secret_ ? std::string(kHiddenValue) : "\"" + text + "\"");
    return true;
}

void CFGParamEntry::SaveDefault()
{
    defaultString_ = stringValue_;
    defaultInt_ = intValue_;
    defaultFloat_ = floatValue_;
    defaultDouble_ = doubleValue_;
    defaultBool_ = boolValue_;
}

void CFGParamEntry::RestoreDefault()
{
    stringValue_ = defaultString_;
    intValue_ = defaultInt_;
    floatValue_ = defaultFloat_;
    doubleValue_ = defaultDouble_;
    boolValue_ = defaultBool_;
}

// True means the key matched, even when the value was bad. A later line for the same key replaces
// an earlier one: after "GAIN = 5", the line "GAIN = x" leaves the default, not 5.
bool CFGParamEntry::ParseLine(std::string_view lineView)
{
    if (!inUse_ || lineView.size() < 3)
        return false;
    std::string line(lineView);
    const size_t start = SkipToKey(line);
    std::string rest = line.substr(start);
    if (!MatchKeyInLine(rest))
        return false;
    // Set before the value is parsed, so that an entry with a bad value is not reported as missing
    // too.
    found_ = true;
    problem_ = CFGValueProblem::None;
    problemText_.clear();
    switch (type_) {
    case CFG_TYPE_INT:
    case CFG_TYPE_FLOAT:
    case CFG_TYPE_DOUBLE: {
        double value = 0.0;
        std::string written;
        // A value that is not a number leaves the entry found, with its default.
        if (ParseNumber(rest, value, written)) {
            StoreNumber(value);
        } else {
            // The default must be back before the message is built, because ValueText reads the
            // current value.
            RestoreDefault();
            problem_ = CFGValueProblem::NoNumber;
            problemText_ = key_ + " = " + written + " is not a number; the default " + ValueText() + " is used";
        }
        return true;
    }
    case CFG_TYPE_BOOL: {
        std::string text;
        if (!ParseQuoted(rest, text)) {
            RestoreDefault();
        } else {
            // The search is case-sensitive and accepts the word at any position: "yes, always" is
            // true, while "Yes", "1" and "on" are false.
            const bool yes = text.find("yes") != std::string::npos || text.find("YES") != std::string::npos ||
                             text.find("true") != std::string::npos || text.find("TRUE") != std::string::npos;
            StoreBool(yes);
        }
        return true;
    }
    case CFG_TYPE_STRING: {
        std::string text;
        if (!ParseQuoted(rest, text)) {
            RestoreDefault();
        } else {
            stringValue_ = text;
            // The number getters give 0 for a string entry, whatever its text.
            intValue_ = 0;
            floatValue_ = 0.0f;
            doubleValue_ = 0.0;
        }
        return true;
    }
    }
    // Reached only when type_ is none of the enumerators; the line then counts as not taken.
    found_ = false;
    return false;
}

// The getters check the name but not the type, so GetInt on a DOUBLE entry holding 2.7 gives 2.
// When this returns false, `value` stays as the caller set it.
bool CFGParamEntry::GetInt(std::string_view name, int32_t& value) const
{
    if (!inUse_ || !Usable() || !MatchKey(name))
        return false;
    value = intValue_;
    return true;
}

bool CFGParamEntry::GetFloat(std::string_view name, float& value) const
{
    if (!inUse_ || !Usable() || !MatchKey(name))
        return false;
    value = floatValue_;
    return true;
}

bool CFGParamEntry::GetDouble(std::string_view name, double& value) const
{
    if (!inUse_ || !Usable() || !MatchKey(name))
        return false;
    value = doubleValue_;
    return true;
}

bool CFGParamEntry::GetBool(std::string_view name, bool& value) const
{
    if (!inUse_ || !Usable() || !MatchKey(name))
        return false;
    value = boolValue_;
    return true;
}

bool CFGParamEntry::GetString(std::string_view name, std::string& value) const
{
    if (!inUse_ || !Usable() || !MatchKey(name)) {
        value.clear();
        return false;
    }
    value = stringValue_;
    return true;
}

std::string CFGParamEntry::ValueText() const
{
    // Tested before the type, so a secret entry of any type gives the placeholder.
    if (secret_)
        return kHiddenValue;
    // An int32_t needs at most 11 characters and the ending zero, so this buffer never cuts it.
    char text[kTextSize];
    switch (type_) {
    case CFG_TYPE_INT: std::snprintf(text, sizeof text, "%d", intValue_); break;
    case CFG_TYPE_FLOAT: return numtext::Fixed(static_cast<double>(floatValue_), 3);
    case CFG_TYPE_DOUBLE: return numtext::Fixed(doubleValue_, 5);
    case CFG_TYPE_BOOL: return boolValue_ ? "true" : "false";
    case CFG_TYPE_STRING: return stringValue_;
    default: return "Invalid Type";
    }
    return text;
}

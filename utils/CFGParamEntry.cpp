#include "utils/CFGParamEntry.h"

#include "utils/MessageSink.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace {

bool IsAlnum(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) != 0;
}

std::string Cut(const char* text)
{
    std::string s = text ? text : "";
    if (s.size() >= CFGParamEntry::kTextSize)
        s.resize(CFGParamEntry::kTextSize - 1);
    return s;
}

// The identifier that starts at the first letter or digit: letters, digits and '_'.
std::string_view Identifier(std::string_view text)
{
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
    if (value >= static_cast<double>(std::numeric_limits<int32_t>::max()))
        return std::numeric_limits<int32_t>::max();
    if (value <= static_cast<double>(std::numeric_limits<int32_t>::min()))
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

// The number after the first '=': blanks skipped, then the run of digits and . e E - +.
bool ParseNumber(std::string_view line, double& value)
{
    size_t pos = line.find('=');
    if (pos == std::string_view::npos)
        return false;
    ++pos;
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t'))
        ++pos;
    size_t end = pos;
    while (end < line.size() && (std::isdigit(static_cast<unsigned char>(line[end])) || line[end] == '.' ||
                                 line[end] == 'e' || line[end] == 'E' || line[end] == '-' || line[end] == '+'))
        ++end;
    if (end == pos)
        return false;
    const std::string run(line.substr(pos, end - pos));
    char* stop = nullptr;
    const double parsed = std::strtod(run.c_str(), &stop);
    if (stop == run.c_str() || !std::isfinite(parsed))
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
    stringValue_ = std::string(value.substr(0, kTextSize - 1));
    return value.size() < kTextSize;
}

void CFGParamEntry::Define(MessageSink* logger, const char* key, const char* alternateKey, const char* thirdName,
                           bool required, bool warnIfMissing, bool secondaryOnly, CFGParamType type)
{
    logger_ = logger;
    key_ = Cut(key);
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

void CFGParamEntry::AddInt(MessageSink* logger, const char* key, const char* alternateKey, const char* thirdName,
                           bool required, bool warnIfMissing, bool secondaryOnly, int32_t defaultValue)
{
    Define(logger, key, alternateKey, thirdName, required, warnIfMissing, secondaryOnly, CFG_TYPE_INT);
    StoreNumber(defaultValue);
}

void CFGParamEntry::AddFloat(MessageSink* logger, const char* key, const char* alternateKey, const char* thirdName,
                             bool required, bool warnIfMissing, bool secondaryOnly, float defaultValue)
{
    Define(logger, key, alternateKey, thirdName, required, warnIfMissing, secondaryOnly, CFG_TYPE_FLOAT);
    StoreNumber(defaultValue);
    floatValue_ = defaultValue;
}

void CFGParamEntry::AddDouble(MessageSink* logger, const char* key, const char* alternateKey, const char* thirdName,
                              bool required, bool warnIfMissing, bool secondaryOnly, double defaultValue)
{
    Define(logger, key, alternateKey, thirdName, required, warnIfMissing, secondaryOnly, CFG_TYPE_DOUBLE);
    StoreNumber(defaultValue);
}

void CFGParamEntry::AddBool(MessageSink* logger, const char* key, const char* alternateKey, const char* thirdName,
                            bool required, bool warnIfMissing, bool secondaryOnly, bool defaultValue)
{
    Define(logger, key, alternateKey, thirdName, required, warnIfMissing, secondaryOnly, CFG_TYPE_BOOL);
    StoreBool(defaultValue);
}

void CFGParamEntry::AddString(MessageSink* logger, const char* key, const char* alternateKey, const char* thirdName,
                              bool required, bool warnIfMissing, bool secondaryOnly, const char* defaultValue)
{
    Define(logger, key, alternateKey, thirdName, required, warnIfMissing, secondaryOnly, CFG_TYPE_STRING);
    stringValue_ = Cut(defaultValue);
}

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
    if (id.size() < 3)
        return false;
    return id == key_ || id == alternateKey_;
}

bool CFGParamEntry::MatchKey(std::string_view text) const
{
    std::string copy(text);
    return MatchKeyInLine(copy);
}

bool CFGParamEntry::ParseQuoted(const std::string& line, std::string& text) const
{
    std::string trimmed = line;
    TrimRight(trimmed);
    if (rules_ == CFGLineRules::Topside) {
        const size_t equals = trimmed.find('=');
        const size_t first = equals == std::string::npos ? std::string::npos : trimmed.find('"', equals + 1);
        const size_t last = trimmed.rfind('"');
        if (first == std::string::npos || last == first) {
            problem_ = CFGValueProblem::NotQuoted;
            return false;
        }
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
    if (quotes != 2) {
        if (logger_)
            logger_->LogMessageLevel(kLevelError, "ERROR! Invalid CFG: %s", trimmed.c_str());
        const std::string frame(56, '/');
        std::printf("%s\nERROR! Invalid CFG: %s\n%s\n", frame.c_str(), trimmed.c_str(), frame.c_str());
        std::fflush(stdout);
    }
    const size_t equals = trimmed.find('=');
    if (equals == std::string::npos)
        return false;
    const size_t first = trimmed.find('"', equals + 1);
    const size_t last = trimmed.rfind('"');
    // Without an opening and a closing quote there is no value: the entry keeps what it had.
    if (first == std::string::npos || last == first)
        return false;
    text = trimmed.substr(first + 1, last - first - 1);
    if (text.size() >= kTextSize)
        text.resize(kTextSize - 1);
    return true;
}

bool CFGParamEntry::ParseLine(std::string_view lineView)
{
    if (!inUse_ || lineView.size() < 3)
        return false;
    std::string line(lineView);
    const size_t start = SkipToKey(line);
    std::string rest = line.substr(start);
    if (!MatchKeyInLine(rest))
        return false;
    found_ = true;
    problem_ = CFGValueProblem::None;
    switch (type_) {
    case CFG_TYPE_INT:
    case CFG_TYPE_FLOAT:
    case CFG_TYPE_DOUBLE: {
        double value = 0.0;
        // A value without a number leaves the entry found with its previous value.
        if (ParseNumber(rest, value))
            StoreNumber(value);
        else
            problem_ = CFGValueProblem::NoNumber;
        return true;
    }
    case CFG_TYPE_BOOL: {
        std::string text;
        if (ParseQuoted(rest, text)) {
            const bool yes = text.find("yes") != std::string::npos || text.find("YES") != std::string::npos ||
                             text.find("true") != std::string::npos || text.find("TRUE") != std::string::npos;
            StoreBool(yes);
        }
        return true;
    }
    case CFG_TYPE_STRING: {
        std::string text;
        if (ParseQuoted(rest, text)) {
            stringValue_ = text;
            intValue_ = 0;
            floatValue_ = 0.0f;
            doubleValue_ = 0.0;
        }
        return true;
    }
    }
    found_ = false;
    return false;
}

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
    if (secret_)
        return kHiddenValue;
    char text[kTextSize];
    switch (type_) {
    case CFG_TYPE_INT: std::snprintf(text, sizeof text, "%d", intValue_); break;
    case CFG_TYPE_FLOAT: std::snprintf(text, sizeof text, "%.3f", static_cast<double>(floatValue_)); break;
    case CFG_TYPE_DOUBLE: std::snprintf(text, sizeof text, "%.5f", doubleValue_); break;
    case CFG_TYPE_BOOL: return boolValue_ ? "true" : "false";
    case CFG_TYPE_STRING: return stringValue_;
    default: return "Invalid Type";
    }
    return text;
}

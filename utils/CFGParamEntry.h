#pragma once
// One keyword of a text parameter file: its type, default, flags and parsed value.
//
// Line syntax: KEY = value. Characters before the first letter or digit are ignored, except
// that a '/' there makes the line a comment. Numbers are the run of digits and . e E - + after
// the '=' (anything after it is ignored); integers are rounded to the nearest whole number,
// halves away from zero. Strings and booleans stand between double quotes; a boolean is true
// when its text contains yes, YES, true or TRUE.
#include <cstdint>
#include <string>
#include <string_view>

class MessageSink;

enum CFGParamType : uint32_t {
    CFG_TYPE_INT = 0,
    CFG_TYPE_FLOAT = 1,
    CFG_TYPE_DOUBLE = 2,
    CFG_TYPE_STRING = 3,
    CFG_TYPE_BOOL = 4,
};

// How lines are matched and values taken. The controller's files keep the controller's rules.
// The topside's rules differ: a long line is never cut (a value that does not fit is refused and
// reported, so a folder is never silently shortened); a string value runs from the first double
// quote after the '=' to the last one of the line, so a value holding a quote reads back as it
// was written; problems are left to the parameter set to report with its file name.
enum class CFGLineRules : uint8_t { Controller, Topside };

// What was wrong with the value of the last line an entry took; the entry kept its old value.
enum class CFGValueProblem : uint8_t { None, NoNumber, NotQuoted, TooLong };
const char* CFGValueProblemText(CFGValueProblem problem);

class CFGParamEntry {
public:
    static constexpr size_t kTextSize = 64;  // keys and string values hold at most 63 characters

    CFGParamEntry() = default;

    void AddInt(MessageSink* logger, const char* key, const char* alternateKey, const char* thirdName,
                bool required, bool warnIfMissing, bool secondaryOnly, int32_t defaultValue);
    void AddFloat(MessageSink* logger, const char* key, const char* alternateKey, const char* thirdName,
                  bool required, bool warnIfMissing, bool secondaryOnly, float defaultValue);
    void AddDouble(MessageSink* logger, const char* key, const char* alternateKey, const char* thirdName,
                   bool required, bool warnIfMissing, bool secondaryOnly, double defaultValue);
    void AddBool(MessageSink* logger, const char* key, const char* alternateKey, const char* thirdName,
                 bool required, bool warnIfMissing, bool secondaryOnly, bool defaultValue);
    void AddString(MessageSink* logger, const char* key, const char* alternateKey, const char* thirdName,
                   bool required, bool warnIfMissing, bool secondaryOnly, const char* defaultValue);

    // True when the identifier at the start of `text` equals the key or the alternate key.
    bool MatchKey(std::string_view text) const;
    // Index of the first letter or digit; a '/' before it empties the line (a comment) and
    // its index is returned; the line length when there is neither.
    static size_t SkipToKey(std::string& line);
    // True when the line's key is this entry's; the entry is then found and its value parsed.
    bool ParseLine(std::string_view line);

    bool GetInt(std::string_view name, int32_t& value) const;
    bool GetFloat(std::string_view name, float& value) const;
    bool GetDouble(std::string_view name, double& value) const;
    bool GetBool(std::string_view name, bool& value) const;
    // As the others; the output is emptied when the name does not match.
    bool GetString(std::string_view name, std::string& value) const;

    // The value as text: "%d", "%.3f", "%.5f", "true"/"false", the string; "Invalid Type".
    // A secret entry (a password) never gives its value: kHiddenValue instead.
    std::string ValueText() const;
    static constexpr const char* kHiddenValue = "(hidden)";

    // Values set by the program (an edited setting that is then written back).
    void SetNumber(double value) { StoreNumber(value); }
    void SetBoolValue(bool value) { StoreBool(value); }
    // Cut to 63 characters; false when it had to be cut.
    bool SetStringValue(std::string_view value);

    void SetLineRules(CFGLineRules rules) { rules_ = rules; }
    CFGLineRules LineRules() const { return rules_; }
    // A secret is kept as a setting but never logged, printed or shown.
    void SetSecret(bool secret) { secret_ = secret; }
    bool Secret() const { return secret_; }
    CFGValueProblem LastProblem() const { return problem_; }

    const std::string& Key() const { return key_; }
    const std::string& AlternateKey() const { return alternateKey_; }
    const std::string& ThirdName() const { return thirdName_; }
    const std::string& StringValue() const { return stringValue_; }
    CFGParamType Type() const { return type_; }
    bool InUse() const { return inUse_; }
    bool Found() const { return found_; }
    bool Required() const { return required_; }
    bool WarnIfMissing() const { return warnIfMissing_; }
    bool SecondaryOnly() const { return secondaryOnly_; }
    // Entries such as CFG_PATH count as found from the start, so they are never reported.
    void SetFound(bool found) { found_ = found; }
    void SetLogger(MessageSink* logger) { logger_ = logger; }

private:
    void Define(MessageSink* logger, const char* key, const char* alternateKey, const char* thirdName,
                bool required, bool warnIfMissing, bool secondaryOnly, CFGParamType type);
    void StoreNumber(double value);
    void StoreBool(bool value);
    bool Usable() const { return !(required_ && !inUse_); }
    // MatchKey on a line that may be cut (see the .cpp).
    bool MatchKeyInLine(std::string& text) const;
    bool ParseQuoted(const std::string& line, std::string& text) const;

    MessageSink* logger_ = nullptr;
    std::string key_;
    std::string alternateKey_;
    std::string thirdName_;
    std::string stringValue_;
    bool warnIfMissing_ = false;
    bool required_ = false;
    CFGParamType type_ = CFG_TYPE_INT;
    int32_t intValue_ = 0;
    float floatValue_ = 0.0f;
    double doubleValue_ = 0.0;
    bool boolValue_ = false;
    bool inUse_ = false;
    bool found_ = false;
    bool secondaryOnly_ = false;
    CFGLineRules rules_ = CFGLineRules::Controller;
    bool secret_ = false;
    mutable CFGValueProblem problem_ = CFGValueProblem::None;  // set while a line is parsed
};

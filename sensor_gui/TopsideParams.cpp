/*
 * Keeps the program's settings as tables of named entries, reads them from text files and writes
 * the scan and factory ones back. Each constructor fills its table through SetDefaults, which ends
 * in FinishTable. The scan and factory loads first clear the found flags, then read the lines and
 * ask which keys were not met, so a file that lacks settings is told from a whole one. The scan
 * set carries its values into and out of a FullCFG record, while the factory set writes its own
 * table. Both writers build the full text in memory under the set's lock and hand it to
 * ReplaceWhole.
 */
#include "sensor_gui/TopsideParams.h"

#include "platform/PathMap.h"
#include "utils/AtomicFileWriter.h"
#include "utils/MessageSink.h"
#include "utils/NumberText.h"

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// The lock of a set held for the life of a scope.
class Hold {
public:
    // Waits without a time limit; the destructor releases, so every way out of the scope gives the
    // lock back.
    explicit Hold(Semaphore& lock) : lock_(lock) { lock_.Wait(INFINITE); }
    ~Hold() { lock_.Release(); }
    // A copied Hold would release the lock twice for one wait.
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

private:
    Semaphore& lock_;
};

// A colon in second place marks a program path: "C:\KVD\CFG" passes, "/srv/kvd" does not. The size
// is tested first so that an empty or one-character text is not indexed past its end.
bool IsProgramPath(const std::string& text)
{
    return text.size() >= 2 && text[1] == ':';
}


// A text of the record for a quoted value: line ends would end the line.
std::string OneLine(std::string text)
{
    // Each line-end character becomes one space and the length stays the same, so a CR LF pair
    // turns into two spaces.
    for (char& c : text)
        if (c == '\r' || c == '\n')
            c = ' ';
    return text;
}

}  // namespace

std::filesystem::path TopsidePath(const std::filesystem::path& path)
{
    const std::string text = path.string();
    return IsProgramPath(text) ? platform::MapPath(text) : path;
}

// ---------------------------------------------------------------------------------------------
// TopsideParamSet

std::filesystem::path TopsideParamSet::FilePath() const
{
    // A path given by the caller wins over the CFG_FILE_NAME entry. Both go through TopsidePath,
    // so the result can be opened on the host as it is.
    if (!filePath_.empty())
        return TopsidePath(filePath_);
    std::string name;
    CFGParams::GetString("CFG_FILE_NAME", name);
    return TopsidePath(name);
}

std::filesystem::path TopsideParamSet::KeepRejected() const
{
    const std::filesystem::path path = FilePath();
    std::error_code ec;
    // With the error code a failed query does not throw; it counts as having no file to keep.
    if (!std::filesystem::is_regular_file(path, ec))
        return {};
    // The suffix is added to the whole name and does not replace the extension: default.cfg
    // becomes default.cfg.rejected.
    std::filesystem::path copy = path;
    copy += ".rejected";
    if (!std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing, ec)) {
        Log(logger_, kLevelError, "ERROR: the refused file %s could not be kept as %s: %s", path.c_str(), copy.c_str(),
            ec.message().c_str());
        return {};
    }
    Log(logger_, kLevelError, "The refused file %s is kept as %s", path.c_str(), copy.c_str());
    return copy;
}

bool TopsideParamSet::Read(bool reportErrors)
{
    return ReadFile(FilePath(), reportErrors);
}

bool TopsideParamSet::GetString(std::string_view key, std::string& value) const
{
    for (int i = 0; i < EntryCount(); ++i)
        if (Entry(i).MatchKey(key)) {
            // Read into a local first, so a matching entry that cannot give a string leaves the
            // caller's value untouched. The first match ends the search either way.
            std::string found;
            if (!Entry(i).GetString(key, found))
                return false;
            value = found;
            return true;
        }
    return false;
}

// Gives the position of the first matching entry, or -1. The setters test for -1 before they touch
// Entry(i).
int TopsideParamSet::IndexOf(std::string_view key) const
{
    for (int i = 0; i < EntryCount(); ++i)
        if (Entry(i).MatchKey(key))
            return i;
    return -1;
}

bool TopsideParamSet::SetNumber(std::string_view key, double value)
{
    const int i = IndexOf(key);
    // Strings and booleans are refused here, so int, float and double entries all take their new
    // value through the same double.
    if (i < 0 || Entry(i).Type() == CFG_TYPE_STRING || Entry(i).Type() == CFG_TYPE_BOOL)
        return false;
    MutableEntry(i).SetNumber(value);
    return true;
}

bool TopsideParamSet::SetBool(std::string_view key, bool value)
{
    const int i = IndexOf(key);
    if (i < 0 || Entry(i).Type() != CFG_TYPE_BOOL)
        return false;
    MutableEntry(i).SetBoolValue(value);
    return true;
}

bool TopsideParamSet::SetString(std::string_view key, std::string_view value)
{
    const int i = IndexOf(key);
    // A text of kTextSize characters or more is refused rather than cut, and the old value stands.
    if (i < 0 || Entry(i).Type() != CFG_TYPE_STRING || value.size() >= CFGParamEntry::kTextSize)
        return false;
    MutableEntry(i).SetStringValue(value);
    return true;
}

// Prints keys and never values, so the passwords in the table stay out of the log. An entry whose
// alternate key equals its main key is listed with one name.
void TopsideParamSet::ListParameters() const
{
    if (!logger_)
        return;
    logger_->LogMessage(" ");
    logger_->LogMessage("VALID PARAMETER LIST:");
    for (int i = 0; i < EntryCount(); ++i) {
        const CFGParamEntry& e = Entry(i);
        if (e.Key() != e.AlternateKey())
            logger_->LogMessage("     %s or %s (alternate) %s", e.Key().c_str(), e.AlternateKey().c_str(),
                                e.Required() ? ", required" : ", not required");
        else
            logger_->LogMessage("     %s %s", e.Key().c_str(), e.Required() ? ", required" : ", not required");
    }
    logger_->LogMessage(" ");
}

// Judges by the found flags alone, and `first` itself is included. A flag left from an earlier
// read would hide a missing key, so the loads call ClearFoundAfter with the same index before they
// read.
std::vector<std::string> TopsideParamSet::MissingKeys(int first) const
{
    std::vector<std::string> missing;
    for (int i = first; i < EntryCount(); ++i)
        if (!Entry(i).Found())
            missing.push_back(Entry(i).Key());
    return missing;
}

bool TopsideParamSet::ReadWhole(int first, const char* kind)
{
    // The missing keys are gathered even when the read failed, so that one log line can name them.
    // With GAIN and SCAN_MODE absent it ends in ", missing GAIN, SCAN_MODE"; a failed read with
    // every key met logs the file alone.
    const bool read = Read(true);
    const std::vector<std::string> missing = MissingKeys(first);
    if (read && missing.empty())
        return true;
    if (logger_) {
        std::string keys;
        for (const std::string& key : missing)
            keys += (keys.empty() ? "" : ", ") + key;
        logger_->LogMessageLevel(kLevelError, "Invalid %s CFG file: %s%s%s", kind, FilePath().c_str(),
                                 keys.empty() ? "" : ", missing ", keys.c_str());
    }
    return false;
}

void TopsideParamSet::ReportOpenFailure(const std::filesystem::path& path, bool reportErrors)
{
    if (logger_ && reportErrors)
        logger_->LogMessageLevel(kLevelError, "ERROR: unable to open params file:  %s\n", path.c_str());
}

// Quotes the value the entry keeps, not the text that was refused. For a secret entry even the
// kept value is replaced by "as it was".
void TopsideParamSet::ReportValueProblem(const std::filesystem::path& path, const CFGParamEntry& entry,
                                         bool reportErrors)
{
    if (!logger_ || !reportErrors)
        return;
    // The refused line itself is not quoted: it may hold a password.
    logger_->LogMessageLevel(kLevelError, "ERROR, Invalid CFG: %s: %s: %s; it stays %s", path.c_str(),
                             entry.Key().c_str(), CFGValueProblemText(entry.LastProblem()),
                             entry.Secret() ? "as it was" : entry.ValueText().c_str());
}

// Must run after the last Add call: it walks the entries present, and one added later would miss
// the Topside line rules. The two file entries are marked found because a settings file need not
// carry them.
void TopsideParamSet::FinishTable()
{
    for (int i = 0; i < EntryCount(); ++i) {
        CFGParamEntry& e = MutableEntry(i);
        e.SetLineRules(CFGLineRules::Topside);
        if (e.Key() == "CFG_FILE_NAME" || e.Key() == "CFG_PATH")
            e.SetFound(true);
    }
}

// Starts at `first` itself. The scan set passes 2 and the factory set 1, the number of file
// entries at the head of each table, so the marks FinishTable put on those survive.
void TopsideParamSet::ClearFoundAfter(int first)
{
    for (int i = first; i < EntryCount(); ++i)
        MutableEntry(i).SetFound(false);
}

// An unknown key gives an empty text, since GetString then leaves `value` as it was constructed.
std::string TopsideParamSet::FileText(std::string_view key) const
{
    std::string value;
    GetString(key, value);
    return OneLine(value);
}

// ---------------------------------------------------------------------------------------------
// CFGParams_GUI

CFGParams_GUI::CFGParams_GUI(MessageSink* logger) : TopsideParamSet(logger)
{
    // A virtual call from a constructor reaches this class's own version. The base constructor
    // could not make it, because the derived part does not exist yet while the base is being
    // built.
    SetDefaults();
}

void CFGParams_GUI::SetDefaults()
{
    CFGParams::SetDefaults();
    AddString("CFG_FILE_NAME", nullptr, nullptr, true, false, false, kFileName);
    AddString("CFG_PATH", nullptr, nullptr, true, false, false, "C:\\KVD\\CFG");
    // The operators' passwords are settings with these defaults (existing files rely on the
    // keys); their values never leave the set except to the password check.
    const int password = AddString("TARNWICK_PASSWORD", "BRENNIC_PASSWORD", nullptr, false, false, false, "q7");
    const int factory = AddString("FACTORY_PASSWORD", "TARNWICK_FACTORY_PASSWORD", nullptr, false, false, false, "kx9z");
    AddString("RAW_ARCHIVE_PATH", nullptr, nullptr, false, false, false, "C:\\DATA");
    AddString("KVDSENSOR_TCPIP_ADDRESS", "EC_IP", nullptr, false, false, false, kDefaultSensorAddress);
    AddFloat("PAN_STOW_DEG", "PAN_TILT_STOW_DEG", nullptr, false, false, false, 90.0f);
    AddFloat("TILT_STOW_DEG", nullptr, nullptr, false, false, false, 20.0f);
    AddString("CTD", nullptr, nullptr, false, false, false, "OPERATOR");
    AddInt("PITCH_ROLL_LOG_RATE_SEC", nullptr, nullptr, false, false, false, 5);
    AddFloat("PAN_POS_SOFT_STOP_DEG", nullptr, nullptr, false, false, false, 160.0f);
    AddFloat("PAN_NEG_SOFT_STOP_DEG", nullptr, nullptr, false, false, false, -160.0f);
    AddFloat("TILT_POS_SOFT_STOP_DEG", nullptr, nullptr, false, false, false, 29.0f);
    AddFloat("TILT_NEG_SOFT_STOP_DEG", nullptr, nullptr, false, false, false, -29.0f);
    AddInt("LINE_SCAN", nullptr, nullptr, false, false, false, 0);
    AddInt("FACTORY_MODE", nullptr, nullptr, false, false, false, 0);
    // The indexes come from AddString, so the marking does not depend on where the entries stand
    // in the table. Without the mark, ReportValueProblem would print the password that was kept.
    MutableEntry(password).SetSecret(true);
    MutableEntry(factory).SetSecret(true);
    FinishTable();
}

// The comparison is exact and minds the case, so "extern" ends as OPERATOR with the warning, while
// NONE gives the same source without one. The setting is looked up on each call, so a changed
// value counts from the next call on.
int32_t CFGParams_GUI::GetCTDSource()
{
    std::string text;
    GetString("CTD", text);
    if (text == "EXTERN")
        CtdSource = CTD_SOURCE_EXTERN;
    else if (text == "TARVO_TCP")
        CtdSource = CTD_SOURCE_TARVO_TCP;
    else {
        CtdSource = CTD_SOURCE_OPERATOR;
        if (text != "OPERATOR" && text != "NONE" && logger_)
            logger_->LogMessageLevel(kLevelError, "Warning: Invalid CTD CFG: %s, defaulting to OPERATOR", text.c_str());
    }
    return CtdSource;
}

// ---------------------------------------------------------------------------------------------
// CFGParams_Scan

CFGParams_Scan::CFGParams_Scan(MessageSink* logger) : TopsideParamSet(logger)
{
    SetDefaults();
}

// The order of the Add calls matters: the two file entries come first, and ReadIntoFullCFG skips
// them by passing 2. The keys behind them must agree letter for letter with those it fetches and
// those FileText writes, TRANSER_RAW_DATA included. A key added here but not in FileText would
// make each newly saved scan file fail its next read.
void CFGParams_Scan::SetDefaults()
{
    CFGParams::SetDefaults();
    AddString("CFG_FILE_NAME", nullptr, nullptr, true, false, false, "");
    AddString("CFG_PATH", nullptr, nullptr, true, false, false, "C:\\KVD\\CFG");
    AddInt("GAIN", nullptr, nullptr, false, false, false, 1);
    AddInt("NUM_SAMPLES_LOS", nullptr, nullptr, false, false, false, 1252);
    AddInt("AZ_NUM_STEPS", nullptr, nullptr, false, false, false, 1000);
    AddFloat("AZ_START_DEG", nullptr, nullptr, false, false, false, -15.0f);
    AddFloat("AZ_STOP_DEG", nullptr, nullptr, false, false, false, 15.0f);
    AddInt("EL_NUM_STEPS", nullptr, nullptr, false, false, false, 1000);
    AddFloat("EL_START_DEG", nullptr, nullptr, false, false, false, -15.0f);
    AddFloat("EL_STOP_DEG", nullptr, nullptr, false, false, false, 15.0f);
    AddInt("SCAN_MODE", nullptr, nullptr, false, false, false, 0);
    AddInt("TRANSER_RAW_DATA", nullptr, nullptr, false, false, false, 1);
    AddFloat("CTD_TEMPERATURE_C", "TEMPERATURE_C", nullptr, false, false, false, 0.0f);
    AddFloat("CTD_SALINITY_PSU", "SALINITY_PSU", nullptr, false, false, false, 0.0f);
    AddFloat("CTD_PRESSURE_DBAR", "PRESSURE_DBAR", nullptr, false, false, false, 0.0f);
    AddString("JOB_NAME", nullptr, nullptr, false, false, false, "temp");
    AddString("SUB_FOLDER", nullptr, nullptr, false, false, false, "temp");
    AddString("FILE_TAG", nullptr, nullptr, false, false, false, "");
    AddString("SCAN_NOTE", nullptr, nullptr, false, false, false, "note");
    FinishTable();
}

bool CFGParams_Scan::ReadIntoFullCFG(const std::filesystem::path& path, FullCFG& cfg)
{
    SetFilePath(path);
    // Without this, a second read on the same set would count keys that only the previous file
    // held.
    ClearFoundAfter(2);
    if (!ReadWhole(2, "Scan"))
        return false;
    Hold hold(scanLock_);
    int32_t i = 0;
    float f = 0.0f;
    std::string text;
    // The work is done on a copy that starts as the caller's record. A field not assigned below
    // keeps the caller's value, and `cfg` changes in one assignment at the end.
    FullCFG c = cfg;
    GetInt("GAIN", i);
    c.Digitizer.GainCode = static_cast<uint8_t>(i);
    GetInt("NUM_SAMPLES_LOS", i);
    c.Digitizer.NumSamples = static_cast<uint16_t>(i);
    GetInt("AZ_NUM_STEPS", i);
    c.Scanner.PointsPerLine = static_cast<uint16_t>(i);
    // The record is packed: values go through locals, never a reference into it.
    GetFloat("AZ_START_DEG", f);
    c.Scanner.AzStart = f;
    GetFloat("AZ_STOP_DEG", f);
    c.Scanner.AzStop = f;
    GetInt("EL_NUM_STEPS", i);
    c.Scanner.Lines = static_cast<uint16_t>(i);
    GetFloat("EL_START_DEG", f);
    c.Scanner.ElStart = f;
    GetFloat("EL_STOP_DEG", f);
    c.Scanner.ElStop = f;
    GetInt("SCAN_MODE", i);
    c.Scanner.ScanMode = static_cast<uint8_t>(i);
    GetInt("TRANSER_RAW_DATA", i);
    c.Env.TransferFlag = static_cast<uint8_t>(i);
    double d = 0.0;
    GetDouble("CTD_TEMPERATURE_C", d);
    c.Processing.CtdTemperature = d;
    GetDouble("CTD_SALINITY_PSU", d);
    c.Processing.CtdSalinity = d;
    GetDouble("CTD_PRESSURE_DBAR", d);
    c.Processing.CtdPressure = d;
    GetString("JOB_NAME", text);
    SetCfgText(c.Env.JobName, text);
    GetString("SUB_FOLDER", text);
    SetCfgText(c.Env.SubFolder, text);
    GetString("FILE_TAG", text);
    SetCfgText(c.Env.FileTag, text);
    GetString("SCAN_NOTE", text);
    SetCfgText(c.Env.ScanNote, text);

    // The fields the file does not carry.
    c.Digitizer.Ch1Bandwidth = 2;
    // These values are the same for every scan file and overwrite what the caller's record held,
    // so a scan does not inherit such settings from the one before it.
    c.Digitizer.Ch1FullScale = 2.0f;
    c.Digitizer.Ch1Offset = 0.0f;
    c.Digitizer.ExtFullScale = 2.0f;
    c.Digitizer.ExtOffset = 0.0f;
    c.Digitizer.TriggerLevel = 700.0f;
    c.Digitizer.TriggerDelayNs = 0.0f;
    c.Digitizer.ExtBandwidth = 2;
    c.Digitizer.Reserved32 = 0;
    c.Digitizer.ExtTrigger = 1;
    c.Digitizer.Temperature = 25.0f;
    c.Processing.RefractiveIndex = 1.0;
    c.Processing.Reserved8 = 0.0;
    c.Processing.InterpolationFactor = 4.0;
    c.Processing.Reserved24 = 0.532;
    c.Processing.ProcessingStart = 2.0;
    c.Processing.ProcessingEnd = 20.0;
    c.Scanner.RecordMultiplier = 1;
    c.Scanner.Reserved6 = 0;
    c.Scanner.AzConstVelocityPercent = 35;
    c.Env.ScanNumber = 1;
    // A zero first byte makes the text empty; the bytes behind it keep what the caller's record
    // had.
    c.Env.SerialNumber[0] = 0;  // byte 340 of the record
    c.PanTilt.Pan = 0.0;
    c.PanTilt.Tilt = 0.0;
    cfg = c;
    return true;
}

// Writes every key ReadIntoFullCFG asks for, since a file lacking one is refused. The record is
// not const because cutting the note changes it.
std::string CFGParams_Scan::FileText(FullCFG& cfg)
{
    // The note is cut in the record itself, so what is sent matches what is saved.
    cfg.Env.ScanNote[kScanNoteChars] = '\0';
    std::string t;
    auto line = [&t](const char* text) { t += text; };
    // Counts go out with 0 decimals, angles and CTD values with 3: 1252 becomes "1252" and -15
    // becomes "-15.000". An angle finer than a thousandth of a degree does not come back exactly.
    // Taking a double also prints a one-byte field such as GainCode as a number rather than a
    // character.
    auto number = [&t](const char* label, double value, int decimals) {
        t += label + numtext::Fixed(value, decimals) + "\n";
    };
    // Texts pass through OneLine, so a note typed over two lines still takes one line of the file.
    auto quoted = [&t](const char* label, const std::string& value) {
        t += label;
        t += "\"" + OneLine(value) + "\"\n";
    };
    line("// Brennic GUI Generated CFG file\n");
    line("//\n");
    line("// Scan CFG\n");
    line("//\n");
    number("GAIN             = ", cfg.Digitizer.GainCode, 0);
    number("NUM_SAMPLES_LOS  = ", cfg.Digitizer.NumSamples, 0);
    number("AZ_NUM_STEPS     = ", cfg.Scanner.PointsPerLine, 0);
    number("AZ_START_DEG     = ", cfg.Scanner.AzStart, 3);
    number("AZ_STOP_DEG      = ", cfg.Scanner.AzStop, 3);
    number("EL_NUM_STEPS     = ", cfg.Scanner.Lines, 0);
    number("EL_START_DEG     = ", cfg.Scanner.ElStart, 3);
    number("EL_STOP_DEG      = ", cfg.Scanner.ElStop, 3);
    line("// Stable Platform Raster = 0\n");
    line("// Moving Platform 1D     = 2\n");
    line("// Moving Platform Raster = 3\n");
    number("SCAN_MODE        = ", cfg.Scanner.ScanMode, 0);
    line("// Transfer raw to Laptop = 1, else 0\n");
    number("TRANSER_RAW_DATA = ", cfg.Env.TransferFlag, 0);
    line("//\n");
    line("// Processing CFG\n");
    line("//\n");
    number("CTD_TEMPERATURE_C    = ", cfg.Processing.CtdTemperature, 3);
    number("CTD_SALINITY_PSU     = ", cfg.Processing.CtdSalinity, 3);
    number("CTD_PRESSURE_DBAR    = ", cfg.Processing.CtdPressure, 3);
    line("//\n");
    line("// Job CFG\n");
    line("//\n");
    quoted("JOB_NAME         = ", CfgText(cfg.Env.JobName));
    quoted("SUB_FOLDER       = ", CfgText(cfg.Env.SubFolder));
    quoted("FILE_TAG         = ", CfgText(cfg.Env.FileTag));
    quoted("SCAN_NOTE        = ", CfgText(cfg.Env.ScanNote));
    line("//\n");
    return t;
}

bool CFGParams_Scan::WriteFile(const std::filesystem::path& path, FullCFG& cfg, std::string* why)
{
    // The lock covers the cutting of the note in FileText as well as the write. It belongs to this
    // object, so it does not order writers that use different sets.
    Hold hold(scanLock_);
    return ReplaceWhole(TopsidePath(path), FileText(cfg), why);
}

bool TopsideParamSet::ReplaceWhole(const std::filesystem::path& target, const std::string& text, std::string* why)
{
    // An empty text means success, so emptiness is the test from here on. `why` is assigned in
    // both cases, and a success clears what an earlier failure left there.
    const std::string unsaved = ReplaceFileWhole(target, text);
    if (!unsaved.empty() && logger_)
        logger_->LogMessageLevel(kLevelError, "ERROR, Unable to write CFG file:  %s\n", unsaved.c_str());
    if (why)
        *why = unsaved;
    return unsaved.empty();
}

// ---------------------------------------------------------------------------------------------
// CFGParams_FactoryMode

CFGParams_FactoryMode::CFGParams_FactoryMode(MessageSink* logger) : TopsideParamSet(logger)
{
    SetDefaults();
}

void CFGParams_FactoryMode::SetDefaults()
{
    CFGParams::SetDefaults();
    // There is one file entry and no CFG_PATH, so the settings begin at index 1, the number used
    // by Load and FileText. A second file entry here would have to move both.
    AddString("CFG_FILE_NAME", nullptr, nullptr, true, false, false, kFileName);
    AddInt("GAIN", nullptr, nullptr, false, false, false, 1);
    AddInt("NUM_SAMPLES", nullptr, nullptr, false, false, false, 358);
    AddInt("NUM_SEGMENTS", nullptr, nullptr, false, false, false, 100);
    AddDouble("RANGE_V", nullptr, nullptr, false, false, false, 2.0);
    AddDouble("OFFSET_V", nullptr, nullptr, false, false, false, 0.0);
    AddDouble("TRIGGER_RANGE_V", nullptr, nullptr, false, false, false, 2.0);
    AddDouble("TRIGGER_LEVEL_MV", nullptr, nullptr, false, false, false, 700.0);
    AddDouble("PROCESS_START_M", nullptr, nullptr, false, false, false, 3.0);
    AddDouble("PROCESS_END_M", nullptr, nullptr, false, false, false, 15.0);
    AddBool("DO_STDDEV", nullptr, nullptr, false, false, false, false);
    AddDouble("AZ_INC_DEG", nullptr, nullptr, false, false, false, 1.0);
    AddDouble("EL_INC_DEG", nullptr, nullptr, false, false, false, 1.0);
    FinishTable();
}

bool CFGParams_FactoryMode::Load()
{
    ClearFoundAfter(1);
    // No file yet is Manual Mode's first use, not a fault: its closing writes the file.
    std::error_code ec;
    // Only a definite "not there" counts as first use. When the query itself fails, `ec` is set
    // and ReadWhole goes on to try the file.
    if (!std::filesystem::exists(FilePath(), ec) && !ec) {
        if (logger_)
            logger_->LogMessage("First use of Manual Mode: no Factory Mode CFG file %s yet, the default settings are "
                                "used and written there when Manual Mode closes",
                                FilePath().c_str());
        return false;
    }
    return ReadWhole(1, "Factory Mode");
}

std::string CFGParams_FactoryMode::FileText() const
{
    std::string t = "// Brennic GUI Generated Factory Mode CFG file\n//\n";
    // Walking the table means that a setting added in SetDefaults is written without a change
    // here, and Load then finds its key. Index 0, the file name, is left out.
    for (int i = 1; i < EntryCount(); ++i) {
        const CFGParamEntry& e = Entry(i);
        const char* key = e.Key().c_str();
        char text[160];
        switch (e.Type()) {
        case CFG_TYPE_INT: {
            int32_t v = 0;
            e.GetInt(key, v);
            std::snprintf(text, sizeof text, "%s = %d\n", key, v);
            break;
        }
        case CFG_TYPE_FLOAT: {
            float v = 0.0f;
            e.GetFloat(key, v);
            std::snprintf(text, sizeof text, "%s = %s\n", key, numtext::Fixed(static_cast<double>(v), 4).c_str());
            break;
        }
        case CFG_TYPE_DOUBLE: {
            // Four decimals are kept: the default TRIGGER_LEVEL_MV of 700 is written as 700.0000,
            // while an increment of 0.00001 degrees would be written as zero.
            double v = 0.0;
            e.GetDouble(key, v);
            std::snprintf(text, sizeof text, "%s = %s\n", key, numtext::Fixed(v, 4).c_str());
            break;
        }
        case CFG_TYPE_STRING:
            std::snprintf(text, sizeof text, "%s = \"%s\"\n", key, OneLine(e.StringValue()).c_str());
            break;
        case CFG_TYPE_BOOL: {
            // Booleans are written as quoted words, so DO_STDDEV starts out as "false" and not as
            // 0.
            bool v = false;
            e.GetBool(key, v);
            std::snprintf(text, sizeof text, "%s = \"%s\"\n", key, v ? "true" : "false");
            break;
        }
        }
        t += text;
    }
    t += "//\n";
    return t;
}

bool CFGParams_FactoryMode::WriteFile(std::string* why)
{
    // Held from building the text until the file is replaced, so a save through the same set waits
    // for the one before it.
    Hold hold(factoryLock_);
    return ReplaceWhole(FilePath(), FileText(), why);
}

/*
 * Holds a table of parameter entries, fills it from a text file and answers lookups by name.
 * Entries are first defined through the Add methods, which return an index into the table. Read
 * then builds the path, and ReadFile offers each line it keeps to the entries in table order until
 * one takes it. Validate comes last and decides from the entries not found whether the read
 * succeeded; a malformed value is reported but does not fail it. Lookups scan the table in the
 * same order, and before a read they give the defaults.
 */
#include "utils/CFGParams.h"

#include "platform/PathMap.h"
#include "utils/MessageSink.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

namespace {

// Several components read the same file, some of them more than once: a bad value is told once
// per process, not at every read.
// A file written again is another file: its bad values are told again.
bool FirstReport(const std::string& text, std::filesystem::file_time_type written)
{
    static std::mutex lock;
    static std::set<std::pair<std::string, std::filesystem::file_time_type>> told;
    std::lock_guard guard(lock);
    // insert yields true only for a pair not yet in the set, so the same message about an
    // unchanged file gives false from the second call on. The mutex lets components on different
    // threads share the set.
    return told.insert({text, written}).second;
}

}  // namespace

CFGParams::CFGParams() : CFGParams(nullptr) {}

CFGParams::CFGParams(MessageSink* logger) : logger_(logger)
{
    // The qualified name pins the call to this class's own reset.
    CFGParams::SetDefaults();
}

// Drops the definitions as well as the values, so the Add calls must be made again afterwards. An
// index of -1 means no entry, the same value the Add methods return when the table is full.
void CFGParams::SetDefaults()
{
    entries_.fill(CFGParamEntry{});
    count_ = 0;
    idxCableSet = idxSerialNumber = idxCtd = idxInu = -1;
}

void CFGParams::SetLogger(MessageSink* logger)
{
    logger_ = logger;
    // Only defined entries are updated; those added later receive logger_ from the Add methods.
    for (int i = 0; i < count_; ++i)
        entries_[static_cast<size_t>(i)].SetLogger(logger);
}

// Reserves the slot by advancing count_ before the entry is filled. On a full table nothing
// changes and -1 is returned.
int CFGParams::NextEntry()
{
    if (count_ >= kMaxEntries) {
        Log(logger_, kLevelError, "ERROR: more than %d parameters defined", kMaxEntries);
        return -1;
    }
    return count_++;
}

// As in the other Add methods, a result of -1 means the parameter was not defined, so it must not
// be used as an index.
int CFGParams::AddInt(const char* key, const char* alternateKey, const char* thirdName, bool required,
                      bool warnIfMissing, bool secondaryOnly, int32_t defaultValue)
{
    const int i = NextEntry();
    if (i >= 0)
        MutableEntry(i).AddInt(logger_, key, alternateKey, thirdName, required, warnIfMissing, secondaryOnly, defaultValue);
    return i;
}

int CFGParams::AddFloat(const char* key, const char* alternateKey, const char* thirdName, bool required,
                        bool warnIfMissing, bool secondaryOnly, float defaultValue)
{
    const int i = NextEntry();
    if (i >= 0)
        MutableEntry(i).AddFloat(logger_, key, alternateKey, thirdName, required, warnIfMissing, secondaryOnly, defaultValue);
    return i;
}

int CFGParams::AddDouble(const char* key, const char* alternateKey, const char* thirdName, bool required,
                         bool warnIfMissing, bool secondaryOnly, double defaultValue)
{
    const int i = NextEntry();
    if (i >= 0)
        MutableEntry(i).AddDouble(logger_, key, alternateKey, thirdName, required, warnIfMissing, secondaryOnly, defaultValue);
    return i;
}

int CFGParams::AddBool(const char* key, const char* alternateKey, const char* thirdName, bool required,
                       bool warnIfMissing, bool secondaryOnly, bool defaultValue)
{
    const int i = NextEntry();
    if (i >= 0)
        MutableEntry(i).AddBool(logger_, key, alternateKey, thirdName, required, warnIfMissing, secondaryOnly, defaultValue);
    return i;
}

int CFGParams::AddString(const char* key, const char* alternateKey, const char* thirdName, bool required,
                         bool warnIfMissing, bool secondaryOnly, const char* defaultValue)
{
    const int i = NextEntry();
    if (i >= 0)
        MutableEntry(i).AddString(logger_, key, alternateKey, thirdName, required, warnIfMissing, secondaryOnly, defaultValue);
    return i;
}

// This runs before the file is opened, so on a first read the folder is the CFG_PATH entry's
// default or a value set by the program, not one from the file about to be read.
std::string CFGParams::CfgPath() const
{
    std::string path;
    if (GetString("CFG_PATH", path) && !path.empty())
        return path;
    return kDefaultCfgPath;
}

bool CFGParams::Read(bool reportErrors)
{
    return ReadFile(platform::MapPath(CfgPath() + "\\" + FileName()), reportErrors);
}

bool CFGParams::ReadFile(const std::filesystem::path& path, bool reportErrors)
{
    lock_.Wait(INFINITE);
    // Releases the lock on every way out, exceptions included. It is declared before the file
    // handle, so the file is closed before another reader gets in.
    struct Unlock {
        Semaphore& lock;
        ~Unlock() { lock.Release(); }
    } unlock{lock_};

    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "r"), &std::fclose);
    if (!file) {
        ReportOpenFailure(path, reportErrors);
        return false;
    }

    char piece[kLinePiece];
    bool continuation = false;  // the piece is the rest of a line longer than a piece
    while (std::fgets(piece, sizeof piece, file.get())) {
        const std::string line(piece);
        bool complete = !line.empty() && line.back() == '\n';
        if (!complete) {
            // A line that fills the piece exactly is still whole when its line end comes next.
            const int next = std::fgetc(file.get());
            // The line end is consumed here; left in the stream, it would come back from the next
            // fgets as an empty line. Any other character is pushed back, and one character of
            // push-back is guaranteed.
            if (next == '\n')
                complete = true;
            else if (next != EOF)
                std::ungetc(next, file.get());
        }
        if (continuation) {
            // The tail of an over-long line is not a line of its own: parsing it could apply
            // a setting that stands in a comment or in the middle of a value.
            continuation = !complete;
            continue;
        }
        // A last line without a line end is not complete either, but the fgetc above has then met
        // the end of the file, so it is no over-long line. The first piece of an over-long line is
        // still parsed below.
        if (!complete && !std::feof(file.get())) {
            continuation = true;
            if (logger_ && reportErrors)
                logger_->LogMessageLevel(kLevelWarning, "Warning: CFG line longer than %zu characters, the rest is ignored: %.40s",
                                         kLinePiece - 1, piece);
        }
        // The length counts the line end: "ABC=1" with its line end has 6 characters and passes,
        // the shortest form a number with a three-letter key can take.
        if (line.size() <= 5)
            continue;
        // The first entry to take the line ends the search. If two entries share a key, the later
        // one gets no value from the file and stays not found.
        for (int i = 0; i < count_; ++i) {
            CFGParamEntry& entry = entries_[static_cast<size_t>(i)];
            if (entry.ParseLine(line)) {
                if (entry.LastProblem() != CFGValueProblem::None || !entry.Problem().empty())
                    ReportValueProblem(path, entry, reportErrors);
                break;
            }
        }
    }
    // bFileRead must be set before Validate, which otherwise returns false at once. When a
    // required entry is missing the result is false, but the values already parsed stay in place.
    file.reset();
    bFileRead = true;
    return Validate(reportErrors);
}

void CFGParams::ReportOpenFailure(const std::filesystem::path& path, bool reportErrors)
{
    // Fetched first, because any later library call may change errno.
    const char* reason = std::strerror(errno);
    if (logger_ && reportErrors)
        logger_->LogMessageLevel(kLevelError,
                                 "ERROR: unable to open params file  %s: %s (kvd_scan_client --write-default-config "
                                 "writes the simulated sensor's files)",
                                 path.c_str(), reason);
    else
        std::printf("ERROR: unable to open params file %s: %s (kvd_scan_client --write-default-config writes the "
                    "simulated sensor's files)\n",
                    path.c_str(), reason);
}

void CFGParams::ReportValueProblem(const std::filesystem::path& path, const CFGParamEntry& entry, bool /*reportErrors*/)
{
    // An entry without a message of its own, such as one refused under the topside's rules, gets
    // its text built here. ValueText keeps a secret default out of it.
    const std::string detail = entry.Problem().empty()
                                   ? entry.Key() + ": " + CFGValueProblemText(entry.LastProblem()) + "; the default " +
                                         entry.ValueText() + " is used"
                                   : entry.Problem();
    std::error_code timeError;
    // The overload with an error code does not throw. If the time cannot be read it returns the
    // smallest file time, so the report still goes out, once for that text.
    const auto written = std::filesystem::last_write_time(path, timeError);
    if (!FirstReport(path.string() + ": " + detail, written))
        return;
    if (logger_)
        logger_->LogMessageLevel(kLevelWarning, "Warning: %s: %s", path.c_str(), detail.c_str());
    else
        std::printf("Warning: %s: %s\n", path.c_str(), detail.c_str());
}

bool CFGParams::Validate(bool reportErrors)
{
    if (!bFileRead) {
        if (logger_ && reportErrors)
            logger_->LogMessageLevel(kLevelError, "Failed to read CFG Params File");
        return false;
    }
    bool result = true;
    const bool secondGeneration = IsSecondGeneration();
    for (int i = 0; i < count_; ++i) {
        const CFGParamEntry& e = entries_[static_cast<size_t>(i)];
        // An entry meant only for the second generation may be absent on other systems, even when
        // it is marked required.
        if (!e.InUse() || e.Found() || (e.SecondaryOnly() && !secondGeneration))
            continue;
        if (e.Required()) {
            if (logger_ && reportErrors)
                logger_->LogMessageLevel(kLevelError, "ERROR: Parameter: %s is missing in CFG file, Unable to continue",
                                         e.Key().c_str());
            // The loop goes on after a failure so that every missing required parameter is named
            // in one run. The result is the same whether or not errors are reported.
            result = false;
        } else if (e.WarnIfMissing()) {
            if (logger_ && reportErrors)
                logger_->LogMessageLevel(kLevelError, "Warning: Parameter: %s is missing in CFG file, defaulted to: %s",
                                         e.Key().c_str(), e.ValueText().c_str());
        }
    }
    return result;
}

bool CFGParams::GetString(std::string_view key, std::string& value) const
{
    for (int i = 0; i < count_; ++i)
        if (entries_[static_cast<size_t>(i)].GetString(key, value))
            return true;
    // A failed string lookup always leaves the output empty, also when no entry is defined and the
    // loop never ran.
    value.clear();
    return false;
}

// Unlike GetString, a failed lookup leaves `value` as it was, so a caller can put its own fallback
// there first.
bool CFGParams::GetInt(std::string_view key, int32_t& value) const
{
    for (int i = 0; i < count_; ++i)
        if (entries_[static_cast<size_t>(i)].GetInt(key, value))
            return true;
    return false;
}

bool CFGParams::GetU32(std::string_view key, uint32_t& value) const
{
    int32_t v = 0;
    if (!GetInt(key, v))
        return false;
    // The conversion wraps modulo 2^32: a stored -1 comes out as 4294967295.
    value = static_cast<uint32_t>(v);
    return true;
}

bool CFGParams::GetFloat(std::string_view key, float& value) const
{
    for (int i = 0; i < count_; ++i)
        if (entries_[static_cast<size_t>(i)].GetFloat(key, value))
            return true;
    return false;
}

bool CFGParams::GetDouble(std::string_view key, double& value) const
{
    for (int i = 0; i < count_; ++i)
        if (entries_[static_cast<size_t>(i)].GetDouble(key, value))
            return true;
    return false;
}

// A number or boolean entry answers from its stored boolean form, since the entry's getter matches
// the name without checking the type.
bool CFGParams::GetBool(std::string_view key, bool& value) const
{
    for (int i = 0; i < count_; ++i)
        if (entries_[static_cast<size_t>(i)].GetBool(key, value))
            return true;
    return false;
}

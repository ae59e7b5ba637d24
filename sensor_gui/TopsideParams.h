#pragma once
// Tarnwick's text parameter files, derived from the shared parameter-set machinery:
//   params_tarnwick.cfg  (CFGParams_GUI)          addresses, folders, passwords, pan-tilt limits
//   default.cfg and other scan files (CFGParams_Scan)   the scan form; read into / written from a
//                                                        FullCFG record
//   FactoryMode.CFG      (CFGParams_FactoryMode)  factory manual mode settings
// Differences from the controller's sets: each file is named by the set (CFG_FILE_NAME or the
// caller's path); a line is never cut, a value that does not fit is refused and reported with
// the file, the key and the value kept; a string value may hold double quotes. A malformed
// line gives one clear line in the log, never a crash, and the file is never rewritten unasked.
// Passwords are settings like the others but are never logged, printed or shown.
#include "processing/ConfigBlocks.h"
#include "utils/CFGParams.h"
#include "utils/Semaphore.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

class MessageSink;

// The base of the three sets.
class TopsideParamSet : public CFGParams {
public:
    explicit TopsideParamSet(MessageSink* logger) : CFGParams(logger) {}

    // Reads the set's file (FilePath()) and validates.
    bool Read(bool reportErrors) override;
    // As the shared lookup, but a key no entry has leaves the destination as it was.
    bool GetString(std::string_view key, std::string& value) const;
    using CFGParams::GetBool;
    using CFGParams::GetDouble;
    using CFGParams::GetFloat;
    using CFGParams::GetInt;

    // Changes a value (the factory dialog edits its settings); false for an unknown key or a
    // string longer than 63 characters (then nothing changes).
    bool SetNumber(std::string_view key, double value);
    bool SetBool(std::string_view key, bool value);
    bool SetString(std::string_view key, std::string_view value);

    // Logs the keys the set knows: an empty line, "VALID PARAMETER LIST:", one line per entry.
    void ListParameters() const;

    // The file as the program names it ("C:\KVD\CFG\...") mapped under KVD_ROOT, or the path a
    // caller gave (SetFilePath).
    std::filesystem::path FilePath() const;
    void SetFilePath(std::filesystem::path path) { filePath_ = std::move(path); }
    // A file that was refused is kept beside itself as "<name>.rejected" (an older copy is
    // replaced) before the program writes its defaults over it, and the copy is logged. The
    // copy's path; empty when there is no file or it could not be copied.
    std::filesystem::path KeepRejected() const;

    // Entries after `first` that no line of the last read matched.
    std::vector<std::string> MissingKeys(int first) const;

protected:
    void ReportOpenFailure(const std::filesystem::path& path, bool reportErrors) override;
    void ReportValueProblem(const std::filesystem::path& path, const CFGParamEntry& entry, bool reportErrors) override;

    // After the entries are added: this program's rules on every entry, CFG_FILE_NAME and
    // CFG_PATH counted as found.
    void FinishTable();
    void ClearFoundAfter(int first);
    // Reads the file; true when it was read and held every entry from `first` on. Otherwise
    // "Invalid <kind> CFG file" is logged with the file and the keys it lacked.
    bool ReadWhole(int first, const char* kind);
    // Replaces `target` by `text` whole or not at all (a full disk or a kill leaves the earlier
    // file as it was); a failure is logged and, when `why` is given, said there, naming the file.
    bool ReplaceWhole(const std::filesystem::path& target, const std::string& text, std::string* why);
    int IndexOf(std::string_view key) const;
    // The text of a string entry for writing a file: line ends would break the line.
    std::string FileText(std::string_view key) const;

    std::filesystem::path filePath_;
};

// The CTD sources of CFGParams_GUI::GetCTDSource.
enum CtdSource : int32_t { CTD_SOURCE_EXTERN = 3, CTD_SOURCE_TARVO_TCP = 4, CTD_SOURCE_OPERATOR = 5 };

class CFGParams_GUI final : public TopsideParamSet {
public:
    static constexpr const char* kFileName = "C:\\KVD\\CFG\\params_tarnwick.cfg";
    // The controller's address on the sensor's private network.
    static constexpr const char* kDefaultSensorAddress = "192.168.10.2";

    explicit CFGParams_GUI(MessageSink* logger = nullptr);
    void SetDefaults() override;
    // EXTERN 3, TARVO_TCP 4, OPERATOR and NONE 5; anything else 5 with a warning. Stored in
    // CtdSource.
    int32_t GetCTDSource();
};

class CFGParams_Scan final : public TopsideParamSet {
public:
    static constexpr std::size_t kScanNoteChars = 63;  // what a parameter value holds

    explicit CFGParams_Scan(MessageSink* logger = nullptr);
    void SetDefaults() override;
    // Reads the scan file at `path` (a program path such as "C:\KVD\CFG\default.cfg" or a host
    // path) into `cfg`. Every one of the 17 keys must be there: otherwise the record is left
    // unchanged, "Invalid Scan CFG file" is logged with the file and the missing keys, and the
    // result is false.
    bool ReadIntoFullCFG(const std::filesystem::path& path, FullCFG& cfg);
    // Writes the scan file from `cfg` (the scan note first cut to 63 characters in the record).
    // A failure is logged, and `why` (when given) gets what failed, naming the file.
    bool WriteFile(const std::filesystem::path& path, FullCFG& cfg, std::string* why = nullptr);
    // The file text WriteFile writes.
    static std::string FileText(FullCFG& cfg);

private:
    Semaphore scanLock_;
};

class CFGParams_FactoryMode final : public TopsideParamSet {
public:
    static constexpr const char* kFileName = "C:\\KVD\\CFG\\FactoryMode.CFG";

    explicit CFGParams_FactoryMode(MessageSink* logger = nullptr);
    void SetDefaults() override;
    // Reads the file; valid only when every setting was found ("Invalid Factory Mode CFG
    // file" otherwise; the values read stay). No file at all is the first use: said plainly, not
    // as an error, and false (the defaults stand).
    bool Load();
    // False when the file could not be replaced; `why` then says what failed, naming the file.
    bool WriteFile(std::string* why = nullptr);
    std::string FileText() const;

private:
    Semaphore factoryLock_;
};

// Maps a program path ("C:\KVD\CFG\x.cfg") under KVD_ROOT; a host path stays as it is.
std::filesystem::path TopsidePath(const std::filesystem::path& path);

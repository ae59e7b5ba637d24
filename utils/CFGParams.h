#pragma once
// A parameter set: a table of at most 60 typed entries read from one text file of KEY = value
// lines (syntax in CFGParamEntry.h). Each program's sets derive from it: SetDefaults defines
// the set's entries, Read names its file (in the folder of the set's CFG_PATH entry) and
// Validate adds the set's own checks. Lookups take no lock; they are made after the read by the
// threads of the component that owns the set.
#include "utils/CFGParamEntry.h"
#include "utils/Semaphore.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

class MessageSink;

class CFGParams {
public:
    static constexpr int kMaxEntries = 60;
    static constexpr size_t kLinePiece = 255;  // lines are read in pieces of this many characters
    static constexpr const char* kDefaultCfgPath = "D:\\KVD\\CFG";

    CFGParams();
    explicit CFGParams(MessageSink* logger);
    virtual ~CFGParams() = default;
    CFGParams(const CFGParams&) = delete;
    CFGParams& operator=(const CFGParams&) = delete;

    // Empties the table; derived sets then define their entries.
    virtual void SetDefaults();
    // Reads FileName() in the CFG_PATH folder and validates. False when the file cannot be
    // opened or validation fails.
    virtual bool Read(bool reportErrors);
    // The missing-key check: required entries not found fail it, warn-if-missing ones are
    // logged with their defaults.
    virtual bool Validate(bool reportErrors);

    void SetLogger(MessageSink* logger);

    bool GetString(std::string_view key, std::string& value) const;
    bool GetInt(std::string_view key, int32_t& value) const;
    bool GetU32(std::string_view key, uint32_t& value) const;
    bool GetFloat(std::string_view key, float& value) const;
    bool GetDouble(std::string_view key, double& value) const;
    bool GetBool(std::string_view key, bool& value) const;

    bool FileRead() const { return bFileRead; }
    int EntryCount() const { return count_; }
    const CFGParamEntry& Entry(int index) const { return entries_[static_cast<size_t>(index)]; }

    // Parses one file into the table (lock held, lines offered to the entries in table
    // order) and then calls Validate. The base of every set's Read.
    bool ReadFile(const std::filesystem::path& path, bool reportErrors);

    // Source codes set by the controller's params_ec.cfg check; 3 until then.
    int32_t CtdSource = 3;
    int32_t InuSource = 3;

protected:
    // Reports a file that cannot be opened (the controller's wording unless a set has its own).
    virtual void ReportOpenFailure(const std::filesystem::path& path, bool reportErrors);
    // Called for a line whose key matched but whose value was refused; the entry kept its value.
    virtual void ReportValueProblem(const std::filesystem::path& path, const CFGParamEntry& entry, bool reportErrors) {}

    // The file of this set, in the CFG_PATH folder. The base set is params_ec.cfg.
    virtual const char* FileName() const { return "params_ec.cfg"; }
    // Secondary-only entries are checked only for a second-generation sensor.
    virtual bool IsSecondGeneration() const { return false; }
    // The folder named by the set's CFG_PATH entry (its default when none is defined).
    std::string CfgPath() const;

    // Define entries; each returns the table index, or -1 (logged) when the table is full.
    int AddInt(const char* key, const char* alternateKey, const char* thirdName, bool required, bool warnIfMissing,
               bool secondaryOnly, int32_t defaultValue);
    int AddFloat(const char* key, const char* alternateKey, const char* thirdName, bool required, bool warnIfMissing,
                 bool secondaryOnly, float defaultValue);
    int AddDouble(const char* key, const char* alternateKey, const char* thirdName, bool required,
                  bool warnIfMissing, bool secondaryOnly, double defaultValue);
    int AddBool(const char* key, const char* alternateKey, const char* thirdName, bool required, bool warnIfMissing,
                bool secondaryOnly, bool defaultValue);
    int AddString(const char* key, const char* alternateKey, const char* thirdName, bool required,
                  bool warnIfMissing, bool secondaryOnly, const char* defaultValue);
    CFGParamEntry& MutableEntry(int index) { return entries_[static_cast<size_t>(index)]; }

    MessageSink* logger_ = nullptr;
    Semaphore lock_;
    // Table indices of entries some sets look at after the read (-1: not defined).
    int idxCableSet = -1;
    int idxSerialNumber = -1;
    int idxCtd = -1;
    int idxInu = -1;
    bool bFileRead = false;

private:
    int NextEntry();

    std::array<CFGParamEntry, kMaxEntries> entries_{};
    int count_ = 0;
};

#pragma once
// The script and pattern files of a script job, read and checked without a window (the
// script selection dialog and the job thread's script runner both use it).
//
// Script (CSV, any name, picked in C:\Korvalunith\Scripts): "#" starts a comment line, empty
// lines are skipped, every other line holds up to six fields separated by ",", without quoting
// (blanks belong to the field):
//   pattern name, source folder, target folder[, aggregation folder[, deletion[, multi-scan]]]
// Deletion is on for "ON", "TRUE" or "DELETE", multi-scan for "ON", "TRUE" or "MULTISCAN" (any
// letter case); anything else is off.
//
// Pattern (C:\Korvalunith\Patterns\<name>[.csv]): "#" starts a comment line anywhere, an empty
// line ends the pattern, every other line is one parameter set of exactly 11 columns:
//   LAS, KLR, E57 ("ON" or not), file suffix, min range m, max range m, clutter ("ON"),
//   clutter distance mm, low intensity ("ON"), level, points per pulse
// A line of another column count also ends the pattern; the line count of a pattern is the
// number of parameter sets read before that end, so the last set read is always the last pass.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "processing/RecordingOutputs.h"

struct ScriptLine {
    std::string pattern;
    std::string source;
    std::string target;
    std::string aggregation;  // empty: no aggregation
    bool deleteTemporary = false;
    bool multiScan = false;
    int lineNumber = 0;       // in the file, counting every line
    int fieldCount = 0;       // fields present (at most six are read)
};

// Its first columns are the output formats' switches (OutputSwitches), in the table's order.
struct PatternLine : OutputSwitches {
    std::string fileSuffix;
    double minRange = 0.0;
    double maxRange = 0.0;
    bool clutterOn = false;
    double clutterMm = 0.0;
    bool lowIntensityOn = false;
    int32_t lowIntensityLevel = 0;
    uint8_t pointsPerPulse = 0;
};

// Why the line's temp file deletion would delete results (its aggregation folder is its target
// folder, or lies inside it, or holds it; or a folder the deletion clears - the aggregation
// folder, the pattern's folder in it (and each level of a pattern name that holds folders) or
// any folder below that - is one of the target's folders
// under a second name, a link or a mount, at any level): the aggregated files are written below
// the target folder and the deletion clears the aggregation folder. Folders are compared by
// device and inode. Empty when it would not.
std::string DeletionRemovesResults(const ScriptLine& line);

// Why the line's pattern name cannot name the pattern's temporary folder below the aggregation
// folder (it is an absolute path or steps out with ".."; the aggregated files and the deletion
// would then reach outside it). A name that holds folders ("sub/p1") is taken as it stands by
// every step. Empty when it can, or when the line does not aggregate.
std::string PatternNameLeavesAggregation(const ScriptLine& line);

// Makes the folder exist with every missing level above it; true when it exists afterwards.
// Levels are created by absolute path: the process's current folder is never changed.
bool FindOrCreateFolder(const std::filesystem::path& folder);

class ScriptFiles {
public:
    static std::filesystem::path ScriptFolder();   // C:\Korvalunith\Scripts
    static std::filesystem::path PatternFolder();  // C:\Korvalunith\Patterns
    // The pattern file of a name: ".csv" appended unless the name ends in it (any case).
    static std::filesystem::path PatternPath(const std::string& name);

    // Splits one script line (at most six fields; absent fields empty, deletion and
    // multi-scan switches decided as above).
    static ScriptLine SplitScriptLine(const std::string& text);
    // One parameter set; false unless the line has exactly 11 columns.
    static bool ParsePatternLine(const std::string& text, PatternLine& out);

    void SetScriptPath(const std::filesystem::path& path);
    const std::filesystem::path& ScriptPath() const { return scriptPath_; }

    // Checks every line of the script, creating missing source, target and aggregation
    // folders; the error lines (with their headers) are appended to `errors`. True when every
    // checked line is valid.
    bool ValidateScript(std::vector<std::string>& errors);

    // The next script line, opening the script on the first call; false at the end of the
    // script or when it cannot be opened (OpenFailed tells which).
    bool NextScriptLine(ScriptLine& line);
    bool OpenFailed() const { return openFailed_; }
    void CloseScript();

    void SetPatternFile(const std::string& name);
    const std::filesystem::path& PatternFile() const { return patternPath_; }
    // Parameter sets of the pattern (see above); -1 when the file cannot be opened.
    int CountPatternLines();
    // The next parameter set, opening the pattern on the first call after it was closed.
    bool NextPatternLine(PatternLine& line);
    void ClosePattern();

private:
    std::filesystem::path scriptPath_;
    std::ifstream script_;
    int scriptLine_ = 0;
    bool openFailed_ = false;
    std::filesystem::path patternPath_;
    std::ifstream pattern_;
    bool patternEnded_ = false;
};

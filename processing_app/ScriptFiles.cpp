#include "processing_app/ScriptFiles.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <optional>
#include <utility>

#include "platform/PathMap.h"
#include "processing_app/QuillomatSettings.h"
#include "utils/NumberText.h"

namespace fs = std::filesystem;

namespace {

std::string Upper(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

std::vector<std::string> SplitFields(const std::string& text, std::size_t maxFields)
{
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (fields.size() < maxFields) {
        const std::size_t comma = text.find(',', start);
        if (comma == std::string::npos) {
            fields.push_back(text.substr(start));
            break;
        }
        fields.push_back(text.substr(start, comma - start));
        start = comma + 1;
        if (fields.size() == maxFields)
            break;  // text after the last field's comma is ignored
    }
    return fields;
}

// A line as read: without the line end of a file written on Windows.
bool ReadLine(std::ifstream& in, std::string& line)
{
    if (!std::getline(in, line))
        return false;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return true;
}

bool DeletionOn(const std::string& field)
{
    const std::string f = Upper(field);
    return f == "ON" || f == "TRUE" || f == "DELETE";
}

bool MultiScanOn(const std::string& field)
{
    const std::string f = Upper(field);
    return f == "ON" || f == "TRUE" || f == "MULTISCAN";
}

bool SwitchOn(const std::string& field)
{
    return Upper(field) == "ON";
}

std::string Quoted(const std::string& text)
{
    return "\"" + text + "\"";
}

// `path` cut at its deepest folder that exists: that folder and the levels below it not made yet.
std::pair<fs::path, fs::path> ExistingPart(const fs::path& path)
{
    fs::path existing = path, rest;
    std::error_code ec;
    while (!fs::exists(existing, ec) && existing.has_relative_path()) {
        rest = rest.empty() ? existing.filename() : existing.filename() / rest;
        existing = existing.parent_path();
    }
    return {existing, rest};
}

bool SameFolder(const fs::path& a, const fs::path& b)
{
    std::error_code ec;
    return fs::equivalent(a, b, ec) && !ec;
}

// `inner` is `outer` or lies inside it. Folders are told apart by what they are (device and
// inode), not by their names: a folder mounted on another one (a bind mount), a link or a
// second name of the same folder is that folder. Levels not made yet are compared by name
// below the deepest folder of each that exists.
bool Within(const fs::path& inner, const fs::path& outer)
{
    const fs::path relative = inner.lexically_relative(outer);
    if (!relative.empty() && *relative.begin() != "..")
        return true;
    const auto [innerFolder, innerRest] = ExistingPart(inner);
    const auto [outerFolder, outerRest] = ExistingPart(outer);
    if (outerRest.empty()) {
        // `outer` exists: one of the folders on the way to `inner` is it.
        for (fs::path level = innerFolder;; level = level.parent_path()) {
            if (SameFolder(level, outerFolder))
                return true;
            if (!level.has_relative_path())
                return false;
        }
    }
    // `outer` is not made yet: `inner` can lie in it only through the same existing folder,
    // and by the same names below it.
    if (!SameFolder(innerFolder, outerFolder))
        return false;
    const fs::path below = innerRest.lexically_relative(outerRest);
    return !below.empty() && *below.begin() != "..";
}

// The same folder, or one inside the other, once ".." steps, links and mounts are resolved.
bool Overlap(const fs::path& a, const fs::path& b)
{
    std::error_code ec;
    const fs::path x = fs::weakly_canonical(fs::absolute(a, ec), ec);
    const fs::path y = fs::weakly_canonical(fs::absolute(b, ec), ec);
    return Within(x, y) || Within(y, x);
}

// A folder as the file system knows it: two names of one folder (a link, a bind mount) give one
// identity, whatever their paths say.
struct FolderIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    auto operator<=>(const FolderIdentity&) const = default;
};

std::optional<FolderIdentity> IdentityOf(const fs::path& folder)
{
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::nullopt;
    return FolderIdentity{st.st_dev, st.st_ino};
}

// A target holding more folders than this is not walked to its end: the line is refused rather
// than let a deletion run that could not be shown safe.
constexpr std::size_t kMaxWalkedFolders = 200000;

// `top` and every folder below it, links followed (each folder once, under the first name it was
// reached by). False when the walk was cut at kMaxWalkedFolders.
bool CollectFolders(const fs::path& top, std::map<FolderIdentity, fs::path>& folders)
{
    std::vector<fs::path> waiting{top};
    while (!waiting.empty()) {
        const fs::path folder = std::move(waiting.back());
        waiting.pop_back();
        const std::optional<FolderIdentity> id = IdentityOf(folder);
        if (!id || !folders.emplace(*id, folder).second)
            continue;
        if (folders.size() > kMaxWalkedFolders)
            return false;
        std::error_code ec;
        for (fs::directory_iterator d(folder, ec), end; !ec && d != end; d.increment(ec)) {
            std::error_code kindError;
            if (d->is_directory(kindError))  // a link to a folder is followed: the job writes through it
                waiting.push_back(d->path());
        }
    }
    return true;
}

std::string WithoutCsv(const std::string& name)
{
    return name.size() >= 4 && Upper(name.substr(name.size() - 4)) == ".CSV" ? name.substr(0, name.size() - 4) : name;
}

}  // namespace

std::string DeletionRemovesResults(const ScriptLine& line)
{
    if (!line.deleteTemporary || line.aggregation.empty() || line.target.empty())
        return {};
    const std::string apart =
        "the aggregation folder " + Quoted(line.aggregation) + " and the target folder " + Quoted(line.target) + " must lie apart";
    if (Overlap(line.aggregation, line.target))
        return "    Temp file deletion would delete the aggregated files: " + apart;
    // The deletion clears the aggregation folder, the pattern's folder in it and every folder
    // below that (the recordings' folders the job writes into). Any of them that is a folder of the
    // target under a second name - a link, or a folder mounted there, at any level - would take
    // the target's results with it. Names cannot tell: each folder is compared by what it is.
    std::map<FolderIdentity, fs::path> targetFolders, touched;
    const bool targetWalked = CollectFolders(line.target, targetFolders);
    if (const std::optional<FolderIdentity> root = IdentityOf(line.aggregation))
        touched.emplace(*root, line.aggregation);
    // The levels between the aggregation folder and the pattern's folder, of a pattern name that
    // holds folders: emptied ones are removed.
    const fs::path patternName = fs::path(WithoutCsv(line.pattern)).lexically_normal();
    for (fs::path level = patternName.parent_path(); !level.empty() && !level.is_absolute() && *level.begin() != "..";
         level = level.parent_path())
        if (const std::optional<FolderIdentity> id = IdentityOf(fs::path(line.aggregation) / level))
            touched.emplace(*id, fs::path(line.aggregation) / level);
    const bool touchedWalked =
        line.pattern.empty() || CollectFolders(fs::path(line.aggregation) / WithoutCsv(line.pattern), touched);
    for (const auto& [id, folder] : touched)
        if (const auto same = targetFolders.find(id); same != targetFolders.end())
            return "    Temp file deletion would delete results of the target folder: " + Quoted(folder.string()) +
                   " is its folder " + Quoted(same->second.string()) + " under a second name (a link or a mount)";
    if (!targetWalked || !touchedWalked)
        return "    Temp file deletion cannot be shown to spare the target folder: it or the aggregation folder holds more "
               "than " + std::to_string(kMaxWalkedFolders) + " folders; " + apart;
    return {};
}

std::string PatternNameLeavesAggregation(const ScriptLine& line)
{
    if (line.aggregation.empty() || line.pattern.empty())
        return {};
    const fs::path name(WithoutCsv(line.pattern));
    bool steps = name.is_absolute() || name.has_root_path();
    for (const fs::path& part : name)
        steps = steps || part == "..";
    if (!steps)
        return {};
    return "    Pattern name " + Quoted(line.pattern) +
           " would put the temp aggregation files outside the aggregation folder: with aggregation it names a "
           "pattern file below the pattern folder (no \"..\", no absolute path)";
}

bool FindOrCreateFolder(const fs::path& folder)
{
    if (folder.empty())
        return false;
    std::error_code ec;
    if (fs::is_directory(folder, ec))
        return true;
    fs::create_directories(folder, ec);
    return fs::is_directory(folder, ec);
}

fs::path ScriptFiles::ScriptFolder()
{
    return platform::MapPath("C:\\Korvalunith\\Scripts");
}

fs::path ScriptFiles::PatternFolder()
{
    return platform::MapPath("C:\\Korvalunith\\Patterns");
}

fs::path ScriptFiles::PatternPath(const std::string& name)
{
    const bool hasCsv = name.size() >= 4 && Upper(name.substr(name.size() - 4)) == ".CSV";
    return PatternFolder() / (hasCsv ? name : name + ".csv");
}

ScriptLine ScriptFiles::SplitScriptLine(const std::string& text)
{
    const std::vector<std::string> f = SplitFields(text, 6);
    ScriptLine line;
    line.fieldCount = static_cast<int>(f.size());
    auto field = [&](std::size_t i) { return i < f.size() ? f[i] : std::string(); };
    line.pattern = field(0);
    line.source = field(1);
    line.target = field(2);
    line.aggregation = field(3);
    line.deleteTemporary = DeletionOn(field(4));
    line.multiScan = MultiScanOn(field(5));
    return line;
}

bool ScriptFiles::ParsePatternLine(const std::string& text, PatternLine& out)
{
    const std::vector<std::string> c = SplitFields(text, 12);
    if (c.size() != 11)
        return false;
    // The file's first columns switch the formats in the table's order; the columns are the file's
    // format, so a format added to the table needs its place in the file settled first.
    static_assert(std::size(kRecordingOutputs) == 3, "a pattern file has three output columns");
    std::size_t column = 0;
    for (const RecordingOutput& output : kRecordingOutputs)
        out.On(output.kind) = SwitchOn(c[column++]);
    // The suffix becomes part of output file names: the same characters as the dialog's
    // "File Suffix" box, so a pattern cannot place outputs outside the target folder.
    int caret = 0;
    out.fileSuffix = CleanFileSuffix(c[3], caret);
    out.minRange = numtext::ToDouble(c[4]);
    out.maxRange = numtext::ToDouble(c[5]);
    out.clutterOn = SwitchOn(c[6]);
    out.clutterMm = numtext::ToDouble(c[7]);
    out.lowIntensityOn = SwitchOn(c[8]);
    const double level = numtext::ToDouble(c[9]);
    out.lowIntensityLevel = static_cast<int32_t>(std::clamp(level, -2.0e9, 2.0e9));
    const double points = numtext::ToDouble(c[10]);
    out.pointsPerPulse = static_cast<uint8_t>(static_cast<int32_t>(std::clamp(points, -2.0e9, 2.0e9)) & 0xFF);
    return true;
}

void ScriptFiles::SetScriptPath(const fs::path& path)
{
    CloseScript();
    scriptPath_ = path;
}

bool ScriptFiles::ValidateScript(std::vector<std::string>& errors)
{
    auto header = [&](int number, const std::string& text) {
        errors.emplace_back();
        errors.emplace_back("********** ERROR *********");
        errors.push_back("Script file ==> " + Quoted(scriptPath_.string()));
        char line[64];
        std::snprintf(line, sizeof line, "  Line #%d ==> ", number);
        errors.push_back(line + text);
    };
    std::ifstream in(scriptPath_);
    if (!in) {
        header(0, std::string());
        errors.push_back("  Couldn't open script file " + Quoted(scriptPath_.string()));
        return false;
    }
    bool valid = true;
    int number = 0;
    std::string text;
    while (ReadLine(in, text)) {
        ++number;
        if (text.empty() || text[0] == '#')
            continue;
        const std::vector<std::string> f = SplitFields(text, 6);
        if (f.size() < 3)
            continue;  // not checked (the runner refuses it)
        auto fail = [&](const std::string& message) {
            header(number, text);
            errors.push_back(message);
        };
        bool ok = true;
        if (f[0].empty()) {
            fail("   Missing \"pattern file\" data field");
            ok = false;
        }
        if (f[1].empty()) {
            fail("   Missing \"source folder\" data field");
            ok = false;
        } else if (!FindOrCreateFolder(f[1])) {
            fail("    Couldn't find or create source folder " + Quoted(f[1]));
            ok = false;
        }
        if (f[2].empty()) {
            fail("   Missing \"target folder\" data field");
            ok = false;
        } else if (!FindOrCreateFolder(f[2])) {
            fail("    Couldn't find or create target folder " + Quoted(f[2]));
            ok = false;
        }
        const std::string aggregation = f.size() > 3 ? f[3] : std::string();
        if (ok && !aggregation.empty() && !FindOrCreateFolder(aggregation)) {
            fail("    Couldn't find or create aggregation folder " + Quoted(aggregation));
            ok = false;
        }
        const std::string deletion = f.size() > 4 ? Upper(f[4]) : "OFF";
        const std::string multi = f.size() > 5 ? Upper(f[5]) : "OFF";
        if (ok) {
            static const std::vector<std::string> kDeletion{"", "ON", "OFF", "TRUE", "FALSE", "DELETE"};
            static const std::vector<std::string> kMulti{"", "ON", "OFF", "TRUE", "FALSE", "MULTISCAN"};
            if (std::find(kDeletion.begin(), kDeletion.end(), deletion) == kDeletion.end()) {
                fail("    Invalid temp file deletion enable setting = " + deletion);
                ok = false;
            }
            if (std::find(kMulti.begin(), kMulti.end(), multi) == kMulti.end()) {
                fail("    Invalid multi-scan aggregation enable setting = " + multi);
                ok = false;
            }
        }
        if (ok) {
            const std::string leaves = PatternNameLeavesAggregation(SplitScriptLine(text));
            if (!leaves.empty()) {
                fail(leaves);
                ok = false;
            }
        }
        if (ok) {
            const std::string removesResults = DeletionRemovesResults(SplitScriptLine(text));
            if (!removesResults.empty()) {
                fail(removesResults);
                ok = false;
            }
        }
        if (DeletionOn(deletion) && aggregation.empty())
            fail("    Missing aggregation folder with temp file deletion enabled");
        if (MultiScanOn(multi) && aggregation.empty())
            fail("    Missing aggregation folder with multi-scan file enabled");
        valid = valid && ok;
    }
    return valid;
}

bool ScriptFiles::NextScriptLine(ScriptLine& line)
{
    line = ScriptLine{};
    if (!script_.is_open()) {
        script_.clear();
        script_.open(scriptPath_);
        scriptLine_ = 0;
        openFailed_ = !script_.is_open();
        if (openFailed_)
            return false;
    }
    std::string text;
    while (ReadLine(script_, text)) {
        ++scriptLine_;
        if (text.empty() || text[0] == '#')
            continue;
        line = SplitScriptLine(text);
        line.lineNumber = scriptLine_;
        return true;
    }
    return false;
}

void ScriptFiles::CloseScript()
{
    if (script_.is_open())
        script_.close();
    script_.clear();
    scriptLine_ = 0;
}

void ScriptFiles::SetPatternFile(const std::string& name)
{
    ClosePattern();
    patternPath_ = PatternPath(name);
}

int ScriptFiles::CountPatternLines()
{
    std::ifstream in(patternPath_);
    if (!in)
        return -1;
    int count = 0;
    std::string text;
    PatternLine values;
    while (ReadLine(in, text)) {
        if (!text.empty() && text[0] == '#')
            continue;
        if (text.empty() || !ParsePatternLine(text, values))
            break;
        ++count;
    }
    return count;
}

bool ScriptFiles::NextPatternLine(PatternLine& line)
{
    if (!pattern_.is_open()) {
        if (patternEnded_)
            return false;
        pattern_.clear();
        pattern_.open(patternPath_);
        if (!pattern_.is_open())
            return false;
    }
    std::string text;
    while (ReadLine(pattern_, text)) {
        if (!text.empty() && text[0] == '#')
            continue;
        if (text.empty() || !ParsePatternLine(text, line))
            break;
        return true;
    }
    // Ended: stays ended until the pattern is closed (and so read again from its start).
    pattern_.close();
    patternEnded_ = true;
    return false;
}

void ScriptFiles::ClosePattern()
{
    if (pattern_.is_open())
        pattern_.close();
    pattern_.clear();
    patternEnded_ = false;
}

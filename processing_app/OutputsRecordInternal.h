#pragma once
// What RecordingFiles.cpp, RecordingIdentity.cpp, OutputsRecordReading.cpp and
// OutputsRecordWriting.cpp share of the outputs record's workings: a recording's path and identity
// as a record line notes them, the parse of record lines, what this process knows of a record, and
// reading a record through its index. Only those files include it; the API is RecordingFiles.h.

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "processing_app/OutputsIndex.h"

namespace fs = std::filesystem;

namespace outputs_record {

// The path a record names `recording` by: absolute and normal.
fs::path AbsoluteRecording(const fs::path& recording);

// What a "digest" identity says: "digest <size> <32 hex digits> <change time s>.<9 digits ns>".
struct DigestIdentity {
    uint64_t size = 0;
    std::string hex;
    int64_t changed = 0;  // ns
};

std::optional<DigestIdentity> ParseDigestIdentity(std::string_view text);
bool IsSampledIdentityText(std::string_view text);
bool IsIdentityText(std::string_view text);
std::string DigestOf(const fs::path& recording, const struct stat& st);

struct RecordLine {
    std::string name;   // the output file name, as written
    fs::path maker;
    std::string identity;
};

struct RecordText {
    bool present = false;
    std::string damage;              // why it cannot be read whole; empty when it can
    std::vector<RecordLine> lines;   // in file order, the later line of a name counting
};

bool IsMakerPath(std::string_view text);

// A name or path a record line cannot hold as it stands - a tab would end its field, a line break
// its line - is written escaped: the line begins with '/', which no file name holds and so no
// line of an older version begins with, and both of its fields have each backslash, tab and line
// break written "\\", "\t" and "\n". Any other line is read byte for byte, as it always was.
inline constexpr char kEscapedLine = '/';
bool NeedsEscape(std::string_view text);
std::string Escaped(std::string_view text);
// The text of an escaped field; false when it is no such field (a lone backslash, another escape).
bool Unescape(std::string_view field, std::string& text);
// The lines of an output made by `maker` (its identity on a line of its own; none when empty).
std::string RecordLineText(std::string_view name, std::string_view maker, std::string_view identity);

// Where the parse of a record stands between two pieces of it.
struct ParseState {
    int number = 0;             // lines parsed
    bool lastWasMaker = false;  // the last line named an output's maker (an identity may follow)
};

// Parses the whole lines of `bytes`, a piece of a record following what `state` has parsed:
// `maker(name, path, at)` for each output's line (its name and path as they are, escaped or not;
// `at` where the line begins in `bytes`), `identity(text)` for the identity of the one before.
// Returns the bytes parsed: up to the end of the last whole line. What follows it is no line yet:
// a writer's line being written, or the rest of one a writer killed mid-write left (the next
// writer removes it). `damage` says why a line is no line of a record; parsing stops there.
template <class OnMaker, class OnIdentity>
std::size_t ParseLines(std::string_view bytes, ParseState& state, std::string& damage, OnMaker maker,
                       OnIdentity identity)
{
    std::size_t at = 0;
    for (;;) {
        const std::size_t end = bytes.find('\n', at);
        if (end == std::string_view::npos)
            return at;
        const std::string_view line = bytes.substr(at, end - at);
        const int number = ++state.number;
        if (line.empty()) {
            state.lastWasMaker = false;
        } else if (line[0] == '\t') {
            const std::string_view text = line.substr(1);
            if (!state.lastWasMaker || !IsIdentityText(text)) {
                damage = "line " + std::to_string(number) + " is no identity of the recording named before it";
                return at;
            }
            identity(text);
            state.lastWasMaker = false;
        } else {
            const bool escaped = line[0] == kEscapedLine;
            const std::string_view fields = escaped ? line.substr(1) : line;
            const std::size_t tab = fields.find('\t');
            std::string_view name = tab == std::string_view::npos ? std::string_view() : fields.substr(0, tab);
            std::string_view path = tab == std::string_view::npos ? std::string_view() : fields.substr(tab + 1);
            std::string unescapedName, unescapedPath;
            if (escaped && tab != std::string_view::npos && Unescape(name, unescapedName) &&
                Unescape(path, unescapedPath)) {
                name = unescapedName;
                path = unescapedPath;
            } else if (escaped) {
                name = {};
            }
            if (tab == std::string_view::npos || name.empty() || name.find('/') != std::string_view::npos ||
                name.find('\0') != std::string_view::npos ||
                fields.find('\t', tab == std::string_view::npos ? 0 : tab + 1) != std::string_view::npos) {
                damage = "line " + std::to_string(number) + " is no \"<output><tab><recording>\" line";
                return at;
            }
            if (!IsMakerPath(path)) {
                damage = "line " + std::to_string(number) + " names \"" + std::string(path) +
                         "\", which is no recording's path";
                return at;
            }
            // Its identity begun but not finished: the two lines are written as one, so neither is
            // there yet (the maker line alone would be an older version's, credited by its path).
            if (end + 1 < bytes.size() && bytes[end + 1] == '\t' && bytes.find('\n', end + 1) == std::string_view::npos) {
                --state.number;
                return at;
            }
            maker(name, path, at);
            state.lastWasMaker = true;
        }
        at = end + 1;
    }
}

struct KnownRecord {
    bool read = false;          // a record (or none) was read
    dev_t device = 0;
    ino_t inode = 0;
    uint64_t parsed = 0;        // bytes of whole lines parsed
    uint64_t size = 0;          // the file's size when read (an unfinished line after `parsed`)
    int64_t modified = 0;       // its modification time then (ns)
    int64_t changed = 0;        // its change time then (ns)
    std::string before;         // the last bytes parsed: the same file, not one written over in place
    ParseState state;
    std::string lastName;       // lower case: the output the last maker line named
    std::string damage;
    struct Maker {
        std::string recording, identity;  // as OutputMaker (a path made only when asked for)
        uint64_t offset = 0;              // of its line in the record (OutputsIndex.h)
    };
    std::unordered_map<std::string, Maker> makers;  // lower-case output name -> maker
    std::size_t makerLines = 0;  // lines naming a maker, those a later one of the same output replaced too
};

// Defined in OutputsRecordReading.cpp; Refresh is called with knownLock held.
extern std::mutex knownLock;
KnownRecord& Refresh(const fs::path& folder, int fd);
void Forget(const fs::path& folder);

// A folder's record as its index tells it, for one look.
struct IndexedRecord {
    std::optional<outputs_index::Reader> index;
    int fd = -1;
    bool ownFd = false;
    uint64_t end = 0;  // the record's size: whole lines, all indexed
    IndexedRecord() = default;
    IndexedRecord(const IndexedRecord&) = delete;
    IndexedRecord& operator=(const IndexedRecord&) = delete;
    ~IndexedRecord()
    {
        if (ownFd && fd >= 0)
            ::close(fd);
    }
};

// Defined in OutputsRecordReading.cpp; UpdateIndex is called with the record's lock held.
int OpenRecord(const fs::path& folder, std::string& damage);
RecordText ReadRecord(const fs::path& folder);
bool OpenIndexed(const fs::path& folder, IndexedRecord& indexed, int fd);
void UpdateIndex(const fs::path& folder, int fd, const outputs_index::Reader* base, uint64_t covered,
                 uint64_t makerLines, const std::vector<std::pair<uint64_t, uint64_t>>& entries);

}  // namespace outputs_record

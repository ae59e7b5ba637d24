#include "processing_app/RecordingFiles.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "processing/RawFileReader.h"
#include "processing/RecordingDigest.h"
#include "processing/RecordingOutputs.h"
#include "processing_app/NameCase.h"
#include "processing_app/OutputsIndex.h"

namespace fs = std::filesystem;
using name_case::Lower;

namespace {

std::string Text(const char* field, std::size_t size)
{
    return std::string(field, strnlen(field, size));
}

}  // namespace

bool IsRecordingName(const fs::path& path)
{
    const std::string name = path.filename().string();
    if (name.size() <= 4 || Lower(name.substr(name.size() - 4)) != ".raw")
        return false;
    return Lower(name) != Lower(kTransferFileName);
}

bool IsCompleteRecording(const fs::path& path)
{
    if (!IsRecordingName(path))
        return false;
    RawFileReader reader;
    return reader.Open(path) && reader.HasTrailer();
}

std::string RecordingStem(const fs::path& recording)
{
    std::string name = recording.filename().string();
    if (name.size() > 4 && Lower(name.substr(name.size() - 4)) == ".raw")
        name.resize(name.size() - 4);
    return name;
}

fs::path AggregatedFilePath(const fs::path& target, const std::string& pattern, const std::string& stem)
{
    return target / pattern / (stem + ".e57");
}

std::optional<fs::path> CaseFreeFiles::Find(const fs::path& file)
{
    std::error_code ec;
    if (fs::is_regular_file(file, ec))
        return file;
    const fs::path folder = file.parent_path();
    auto it = folders_.find(folder);
    if (it == folders_.end()) {
        std::map<std::string, std::string> names;
        for (fs::directory_iterator d(folder, ec), end; !ec && d != end; d.increment(ec)) {
            const std::string name = d->path().filename().string();
            names.emplace(Lower(name), name);
        }
        it = folders_.emplace(folder, std::move(names)).first;
    }
    const auto name = it->second.find(Lower(file.filename().string()));
    if (name == it->second.end())
        return std::nullopt;
    return folder / name->second;
}

std::string TargetFolderFault(const fs::path& folder)
{
    std::error_code ec;
    if (fs::exists(folder, ec) && !fs::is_directory(folder, ec))
        return "it is a file, not a folder";
    fs::create_directories(folder, ec);
    if (ec)
        return "it cannot be created (" + ec.message() + ")";
    if (!fs::is_directory(folder, ec))
        return "it is not a folder";
    // A file of a name no output has, made and removed at once: the writers need no more.
    static std::atomic<unsigned> serial{0};
    const fs::path probe =
        folder / (".quillomat-" + std::to_string(::getpid()) + "-" + std::to_string(serial.fetch_add(1)) + ".probe");
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return "no file can be written in it (" + std::string(std::strerror(errno)) + ")";
    ::close(fd);
    ::unlink(probe.c_str());
    return {};
}

std::optional<fs::path> OutputBase(const fs::path& recording, const ProcessingSettings& job)
{
    const fs::path source = Text(job.SourceFolder, sizeof job.SourceFolder);
    const fs::path target = Text(job.TargetFolder, sizeof job.TargetFolder);
    const std::string suffix = Text(job.FileSuffix, sizeof job.FileSuffix);

    const fs::path relative = recording.lexically_normal().lexically_relative(source.lexically_normal());
    if (relative.empty() || *relative.begin() == "..")
        return std::nullopt;
    const std::string name = RecordingStem(recording) + (suffix.empty() ? "" : "_" + suffix);
    return (target / relative).parent_path() / name;
}

std::optional<std::vector<fs::path>> OutputFiles(const fs::path& recording, const ProcessingSettings& job)
{
    const std::optional<fs::path> base = OutputBase(recording, job);
    if (!base)
        return std::nullopt;
    std::vector<fs::path> files;
    for (const OutputEnding& ending : OutputEndings(job)) {
        fs::path file = *base;
        file += ending.ending;
        files.push_back(std::move(file));
    }
    return files;
}

std::string OutputFileKey(const fs::path& output)
{
    const fs::path file = output.lexically_normal();
    return (file.parent_path() / Lower(file.filename().string())).string();
}

OutputsCheck CheckOutputs(const fs::path& recording, const ProcessingSettings& job,
                          const std::optional<fs::path>& aggregatedFile, CaseFreeFiles& files, OutputFileChecks& checks)
{
    OutputsCheck check;
    if (!AnyOutputOn(job)) {
        check.complete = true;
        return check;
    }
    // Each output there: whole, or noted as damaged with why. False when one is missing.
    auto present = [&](const fs::path& wanted) {
        const std::optional<fs::path> file = files.Find(wanted);
        if (!file) {
            if (check.reason.empty())
                check.reason = wanted.filename().string() + " is missing";
            return false;
        }
        // A folder where the file should be: no writer can put the file there until it goes.
        std::error_code kindError;
        if (fs::is_directory(*file, kindError)) {
            check.reason += (check.reason.empty() ? "" : "; ") + file->filename().string() + " is a folder";
            return false;
        }
        const std::string fault = checks.Fault(*file);
        if (fault.empty())
            return true;
        check.damaged.push_back(*file);
        check.reason += (check.reason.empty() ? "" : "; ") + file->filename().string() + " is damaged: " + fault;
        return false;
    };
    // An aggregated recording's own files are temporary; its aggregated file stands for them, and
    // without it the recording has no result, whatever its temporary files are.
    if (aggregatedFile && OutputOn(job, OutputOf(OutputKind::E57))) {
        check.complete = present(*aggregatedFile);
        return check;
    }
    const std::optional<std::vector<fs::path>> outputs = OutputFiles(recording, job);
    if (!outputs) {
        check.reason = "it lies outside the source folder";
        return check;
    }
    check.complete = true;
    // Every output is looked at, so the reason names each damaged one.
    for (const fs::path& file : *outputs)
        check.complete = present(file) && check.complete;
    return check;
}

namespace {

fs::path AbsoluteRecording(const fs::path& recording)
{
    std::error_code ec;
    const fs::path absolute = fs::absolute(recording, ec);
    return (ec ? recording : absolute).lexically_normal();
}

// ---- Identity -------------------------------------------------------------------------------

constexpr std::size_t kEndBytes = 64 * 1024;
constexpr std::size_t kSpreadBlock = 4096;
constexpr int kSpreadBlocks = 16;

struct Fnv64 {
    uint64_t value = 0xcbf29ce484222325ull;
    void Add(const unsigned char* data, std::size_t size)
    {
        for (std::size_t i = 0; i < size; ++i) {
            value ^= data[i];
            value *= 0x100000001b3ull;
        }
    }
    void AddNumber(uint64_t number)
    {
        unsigned char bytes[8];
        for (int i = 0; i < 8; ++i)
            bytes[i] = static_cast<unsigned char>(number >> (8 * i));
        Add(bytes, sizeof bytes);
    }
};

// Reads `size` bytes at `offset` whole into the hash; false on a read error or a short file.
bool HashRange(int fd, uint64_t offset, std::size_t size, Fnv64& hash)
{
    std::vector<unsigned char> buffer(size);
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd, buffer.data() + got, size - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += static_cast<std::size_t>(n);
    }
    hash.AddNumber(offset);
    hash.Add(buffer.data(), size);
    return true;
}

std::string IdentityOfOpenFile(int fd, uint64_t size)
{
    Fnv64 hash;
    hash.AddNumber(size);
    const std::size_t head = static_cast<std::size_t>(std::min<uint64_t>(size, kEndBytes));
    if (!HashRange(fd, 0, head, hash))
        return {};
    if (size > kEndBytes) {
        const uint64_t tailStart = size - std::min<uint64_t>(size - kEndBytes, kEndBytes);
        for (int k = 1; k <= kSpreadBlocks; ++k) {
            const uint64_t at = size / (kSpreadBlocks + 1) * static_cast<uint64_t>(k);
            if (at < kEndBytes || at + kSpreadBlock > tailStart)
                continue;  // lies in the head or the tail, which are hashed whole
            if (!HashRange(fd, at, kSpreadBlock, hash))
                return {};
        }
        if (!HashRange(fd, tailStart, static_cast<std::size_t>(size - tailStart), hash))
            return {};
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash.value));
    return "content " + std::to_string(size) + " " + hex;
}

bool IsAllDigits(std::string_view text, bool hex = false)
{
    if (text.empty())
        return false;
    for (const char c : text) {
        const bool ok = hex ? (std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f'))
                            : std::isdigit(static_cast<unsigned char>(c));
        if (!ok)
            return false;
    }
    return true;
}

// What a "digest" identity says: "digest <size> <32 hex digits> <change time s>.<9 digits ns>".
struct DigestIdentity {
    uint64_t size = 0;
    std::string hex;
    int64_t changed = 0;  // ns
};

std::optional<DigestIdentity> ParseDigestIdentity(std::string_view text)
{
    static const std::string kWord = "digest ";
    if (!text.starts_with(kWord))
        return std::nullopt;
    // Three words, one space apart (no allocation: a record's every line is looked at).
    std::string_view words[3];
    std::size_t count = 0;
    std::string_view rest = text.substr(kWord.size());
    while (!rest.empty()) {
        const std::size_t space = rest.find(' ');
        if (count == 3)
            return std::nullopt;
        words[count++] = rest.substr(0, space);
        rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
        if (space != std::string_view::npos && rest.empty())
            return std::nullopt;
    }
    if (count != 3 || !IsAllDigits(words[0]) || words[0].size() > 19 || words[1].size() != 32 ||
        !IsAllDigits(words[1], true))
        return std::nullopt;
    const std::size_t dot = words[2].find('.');
    if (dot == std::string_view::npos || dot > 18 || !IsAllDigits(words[2].substr(0, dot)) ||
        words[2].size() != dot + 10 || !IsAllDigits(words[2].substr(dot + 1)))
        return std::nullopt;
    DigestIdentity d;
    d.size = std::stoull(std::string(words[0]));
    d.hex = std::string(words[1]);
    d.changed = std::stoll(std::string(words[2].substr(0, dot))) * 1000000000 + std::stoll(std::string(words[2].substr(dot + 1)));
    return d;
}

bool IsSampledIdentityText(std::string_view text)
{
    static const std::string kWord = "content ";
    if (!text.starts_with(kWord))
        return false;
    const std::size_t space = text.find(' ', kWord.size());
    if (space == std::string::npos || space == kWord.size() || text.size() != space + 17)
        return false;
    for (std::size_t i = kWord.size(); i < space; ++i)
        if (!std::isdigit(static_cast<unsigned char>(text[i])))
            return false;
    for (std::size_t i = space + 1; i < text.size(); ++i)
        if (!std::isxdigit(static_cast<unsigned char>(text[i])) || std::isupper(static_cast<unsigned char>(text[i])))
            return false;
    return true;
}

bool IsIdentityText(std::string_view text)
{
    return IsSampledIdentityText(text) || ParseDigestIdentity(text).has_value();
}

// ---- Reading the record ---------------------------------------------------------------------

constexpr std::size_t kMaxRecordBytes = 64u << 20;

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

std::string KindOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return "it is a folder, not a file";
    if (S_ISFIFO(mode))
        return "it is a pipe, not a file";
    if (S_ISLNK(mode))
        return "it is a link, not a file";
    if (S_ISSOCK(mode))
        return "it is a socket, not a file";
    return "it is a device, not a file";
}

// A maker's path as this program writes it: absolute, normal, ending in ".raw" (any case). Told
// from its text (no "//", no "." or ".." part), as lexically_normal would: a record holds a line
// for every output of a survey, and each is looked at whenever a process reads the record whole.
bool IsMakerPath(std::string_view text)
{
    if (text.empty() || text[0] != '/' || text.find('\0') != std::string_view::npos || text.back() == '/')
        return false;
    for (std::size_t at = 1; at <= text.size();) {
        const std::size_t slash = std::min(text.find('/', at), text.size());
        const std::string_view part = text.substr(at, slash - at);
        if (part.empty() || part == "." || part == "..")
            return false;
        at = slash + 1;
    }
    const std::size_t name = text.rfind('/') + 1;
    return text.size() - name > 4 && Lower(std::string(text.substr(text.size() - 4))) == ".raw";
}

// Where the parse of a record stands between two pieces of it.
struct ParseState {
    int number = 0;             // lines parsed
    bool lastWasMaker = false;  // the last line named an output's maker (an identity may follow)
};

// Parses the whole lines of `bytes`, a piece of a record following what `state` has parsed:
// `maker(name, path)` for each output's line, `identity(text)` for the identity of the one before.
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
            const std::size_t tab = line.find('\t');
            const std::string_view name = tab == std::string_view::npos ? std::string_view() : line.substr(0, tab);
            const std::string_view path = tab == std::string_view::npos ? std::string_view() : line.substr(tab + 1);
            if (tab == std::string_view::npos || name.empty() || name.find('/') != std::string_view::npos ||
                name.find('\0') != std::string_view::npos || path.find('\t') != std::string_view::npos) {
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
            maker(name, path);
            state.lastWasMaker = true;
        }
        at = end + 1;
    }
}

// Reads up to `size` bytes at `offset` of `fd`, fewer where the file ends sooner (a writer removed
// an unfinished line meanwhile); false on a read error.
bool ReadAt(int fd, uint64_t offset, std::size_t size, std::string& bytes)
{
    bytes.resize(size);
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd, bytes.data() + got, size - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return true;
}

// Opens the record of `folder` to read, never waiting on it: nothing but a regular file is opened
// (a pipe would hold the reader until a writer came, a device could do anything). -1 with `damage`
// empty when there is none.
int OpenRecord(const fs::path& folder, std::string& damage)
{
    const fs::path file = folder / kOutputMakersFileName;
    struct stat before {};
    if (::lstat(file.c_str(), &before) != 0) {
        if (errno != ENOENT && errno != ENOTDIR)
            damage = std::string("it cannot be looked at (") + std::strerror(errno) + ")";
        return -1;
    }
    if (!S_ISREG(before.st_mode)) {
        damage = KindOf(before.st_mode);
        return -1;
    }
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        damage = std::string("it cannot be read (") + std::strerror(errno) + ")";
    return fd;
}

// The record of `folder`, read whole (its unfinished last line left out).
RecordText ReadRecord(const fs::path& folder)
{
    RecordText record;
    const int fd = OpenRecord(folder, record.damage);
    record.present = fd >= 0 || !record.damage.empty();
    if (fd < 0)
        return record;
    struct stat st {};
    std::string bytes;
    if (::fstat(fd, &st) != 0)
        record.damage = std::string("it cannot be read (") + std::strerror(errno) + ")";
    else if (!S_ISREG(st.st_mode))
        record.damage = KindOf(st.st_mode);
    else if (static_cast<uint64_t>(st.st_size) > kMaxRecordBytes)
        record.damage = "it is larger than any record (" + std::to_string(st.st_size) + " bytes)";
    else if (!ReadAt(fd, 0, static_cast<std::size_t>(st.st_size), bytes))
        record.damage = std::string("it cannot be read (") + std::strerror(errno) + ")";
    ::close(fd);
    if (record.damage.empty()) {
        ParseState state;
        ParseLines(
            bytes, state, record.damage,
            [&](std::string_view name, std::string_view path) {
                record.lines.push_back(RecordLine{std::string(name), fs::path(path), {}});
            },
            [&](std::string_view identity) { record.lines.back().identity = std::string(identity); });
    }
    if (!record.damage.empty())
        record.lines.clear();
    return record;
}

// ---- The record as this process last read it ------------------------------------------------
//
// Records are only ever appended to, or replaced whole under another name (a record made compact,
// an older version's update): a process that read one before reads only what was appended since,
// so looking at a target's record costs the same however many outputs it names.

int64_t Nanoseconds(const struct timespec& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

struct KnownRecord {
    bool read = false;          // a record (or none) was read
    dev_t device = 0;
    ino_t inode = 0;
    uint64_t parsed = 0;        // bytes of whole lines parsed
    uint64_t size = 0;          // the file's size when read (an unfinished line after `parsed`)
    int64_t modified = 0;       // its modification time then (ns)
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

std::mutex knownLock;
std::map<fs::path, KnownRecord>& KnownRecords()
{
    static std::map<fs::path, KnownRecord> known;
    return known;
}

constexpr std::size_t kBeforeBytes = 64;

// Brings what this process knows of `folder`'s record up to the file as it is now, read through
// `fd` (-1: opened here), reading only what was appended since it was last read. The caller holds
// knownLock.
KnownRecord& Refresh(const fs::path& folder, int fd = -1)
{
    KnownRecord& known = KnownRecords()[folder];
    std::string damage;
    const bool own = fd < 0;
    if (own)
        fd = OpenRecord(folder, damage);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) != 0)
        damage = std::string("it cannot be read (") + std::strerror(errno) + ")";
    else if (fd >= 0 && !S_ISREG(st.st_mode))
        damage = KindOf(st.st_mode);
    else if (fd >= 0 && static_cast<uint64_t>(st.st_size) > kMaxRecordBytes)
        damage = "it is larger than any record (" + std::to_string(st.st_size) + " bytes)";
    if (fd < 0 || !damage.empty()) {
        if (own && fd >= 0)
            ::close(fd);
        known = KnownRecord{};
        known.read = true;
        known.damage = std::move(damage);
        return known;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    std::string before;
    const bool same = known.read && known.damage.empty() && known.inode == st.st_ino && known.device == st.st_dev &&
                      size >= known.parsed &&
                      // Written without growing: written over in place, not appended to.
                      !(size == known.size && Nanoseconds(st.st_mtim) != known.modified) &&
                      ReadAt(fd, known.parsed - known.before.size(), known.before.size(), before) &&
                      before == known.before;
    if (!same) {
        known = KnownRecord{};
        known.device = st.st_dev;
        known.inode = st.st_ino;
    }
    known.read = true;
    std::string bytes;
    if (!ReadAt(fd, known.parsed, static_cast<std::size_t>(size - known.parsed), bytes)) {
        known.damage = std::string("it cannot be read (") + std::strerror(errno) + ")";
    } else {
        const std::size_t parsed = ParseLines(
            bytes, known.state, known.damage,
            [&](std::string_view name, std::string_view path) {
                known.lastName = Lower(std::string(name));
                known.makers[known.lastName] = KnownRecord::Maker{
                    std::string(path), {}, known.parsed + static_cast<uint64_t>(name.data() - bytes.data())};
                ++known.makerLines;
            },
            [&](std::string_view identity) { known.makers[known.lastName].identity = std::string(identity); });
        const std::string_view whole = std::string_view(bytes).substr(0, parsed);
        if (whole.size() >= kBeforeBytes)
            known.before = std::string(whole.substr(whole.size() - kBeforeBytes));
        else
            known.before = (known.before + std::string(whole)).substr(
                std::max(known.before.size() + whole.size(), kBeforeBytes) - kBeforeBytes);
        known.parsed += parsed;
        known.size = size;
        known.modified = Nanoseconds(st.st_mtim);
    }
    if (own)
        ::close(fd);
    if (!known.damage.empty())
        known.makers.clear();
    return known;
}

// The record of `folder` is to be read whole again (it was replaced).
void Forget(const fs::path& folder)
{
    std::lock_guard lock(knownLock);
    KnownRecords().erase(folder);
}

// Why the lock of `folder`'s record can never be taken (no regular file lies under its name);
// empty when it can, or is not there.
std::string LockDamage(const fs::path& folder)
{
    const fs::path lock = folder / kOutputMakersLockName;
    struct stat st {};
    if (::lstat(lock.c_str(), &st) != 0)
        return errno == ENOENT || errno == ENOTDIR ? std::string()
                                                   : "its lock " + lock.string() + " cannot be looked at (" +
                                                         std::strerror(errno) + ")";
    if (S_ISREG(st.st_mode))
        return {};
    std::string kind = KindOf(st.st_mode);  // "it is a ..., not a file"
    return "its lock " + lock.string() + " " + kind.substr(3);
}

// ---- The record through its index (OutputsIndex.h) ------------------------------------------
//
// A process that has not read a record looks up the makers it needs through the record's index:
// the index's slots and the lines they point at. One that looks up many (a job's list of a large
// folder) reads the record whole once instead, and then only where it grew (above). The index is
// taken only while the record is as it was indexed: the same file, of the same size and
// modification time, the same bytes at its end. A record written since by anyone but a writer
// that indexed its lines (one killed before it did, an older version, a hand that mended it) is
// read whole, which finds any damage; the next writer makes the index fit again.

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

// The 64 bytes (fewer at the start) before `end` of the record: what the index notes of it.
bool BeforeHash(int fd, uint64_t end, uint64_t& hash)
{
    const uint64_t from = end - std::min<uint64_t>(end, outputs_index::kBeforeBytes);
    std::string bytes;
    if (!ReadAt(fd, from, static_cast<std::size_t>(end - from), bytes) || bytes.size() != end - from)
        return false;
    hash = outputs_index::BytesHash(bytes);
    return true;
}

// The record of `folder` (open as `fd`, -1: opened here) through its index; false when there is no
// index or it does not fit the record (see above).
bool OpenIndexed(const fs::path& folder, IndexedRecord& indexed, int fd = -1)
{
    indexed.index = outputs_index::Reader::Open(folder);
    if (!indexed.index)
        return false;
    if (fd < 0) {
        std::string damage;
        fd = OpenRecord(folder, damage);
        if (fd < 0)
            return false;
        indexed.ownFd = true;
    }
    indexed.fd = fd;
    const outputs_index::Header& head = indexed.index->Head();
    struct stat st {};
    uint64_t before = 0;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_ino) != head.inode ||
        static_cast<uint64_t>(st.st_size) != head.covered || Nanoseconds(st.st_mtim) != head.modified ||
        !BeforeHash(fd, head.covered, before) || before != head.beforeHash)
        return false;
    indexed.end = head.covered;
    return true;
}

// The lines at `offset` of the record: the output's name (lower case), its maker and identity;
// false when no maker line begins there.
bool LineAt(int fd, uint64_t offset, uint64_t end, std::string& name, std::string& recording, std::string& identity)
{
    if (offset >= end)
        return false;
    // From the line end before it (a line begins there) to, at most, 16 KiB on: an output's name,
    // a path and an identity fit well within.
    const uint64_t from = offset > 0 ? offset - 1 : 0;
    std::string bytes;
    if (!ReadAt(fd, from, static_cast<std::size_t>(std::min<uint64_t>(end - from, 16384)), bytes) ||
        (offset > 0 && (bytes.empty() || bytes[0] != '\n')))
        return false;
    std::string_view lines(bytes);
    lines.remove_prefix(offset - from);
    // The maker line and the identity after it, if one follows.
    std::size_t stop = lines.find('\n');
    if (stop == std::string_view::npos)
        return false;
    if (stop + 1 < lines.size() && lines[stop + 1] == '\t')
        stop = lines.find('\n', stop + 1);
    if (stop == std::string_view::npos)
        return false;
    ParseState state;
    std::string damage;
    bool found = false;
    ParseLines(
        lines.substr(0, stop + 1), state, damage,
        [&](std::string_view n, std::string_view path) {
            name = Lower(std::string(n));
            recording = std::string(path);
            identity.clear();
            found = true;
        },
        [&](std::string_view text) { identity = std::string(text); });
    return found && damage.empty();
}

// The maker the record names for `lowerName` through its index; false when the index does not
// hold what the record says (the record is then read whole).
bool IndexedMaker(const IndexedRecord& indexed, const std::string& lowerName, std::optional<KnownRecord::Maker>& maker)
{
    maker.reset();
    std::vector<uint64_t> offsets;
    if (!indexed.index->Candidates(outputs_index::NameHash(lowerName), offsets))
        return false;
    uint64_t latest = 0;
    for (const uint64_t offset : offsets) {
        std::string name, recording, identity;
        if (!LineAt(indexed.fd, offset, indexed.end, name, recording, identity))
            return false;
        if (name == lowerName && (!maker || offset > latest)) {
            maker = KnownRecord::Maker{std::move(recording), std::move(identity), offset};
            latest = offset;
        }
    }
    return true;
}

// Look-ups through the index a process makes in one folder before it reads the record whole.
constexpr int kIndexedLookups = 256;
std::map<fs::path, int>& IndexedLookups()
{
    static std::map<fs::path, int> lookups;
    return lookups;
}

// The index of `folder` brought up to the record: `covered` bytes of whole lines (the record open
// as `fd`), `entries` (name hash, offset) the maker lines past what `base` covers, or every
// output's last line when there is none, and `makerLines` of them all. The caller holds the
// record's lock. Not written, the index is removed, and readers read the record whole.
void UpdateIndex(const fs::path& folder, int fd, const outputs_index::Reader* base, uint64_t covered,
                 uint64_t makerLines, const std::vector<std::pair<uint64_t, uint64_t>>& entries)
{
    struct stat st {};
    outputs_index::Header header;
    if (::fstat(fd, &st) != 0 || !BeforeHash(fd, covered, header.beforeHash)) {
        outputs_index::Remove(folder);
        return;
    }
    header.inode = static_cast<uint64_t>(st.st_ino);
    header.covered = covered;
    header.modified = Nanoseconds(st.st_mtim);
    header.makerLines = makerLines;
    struct Context {
        int fd;
        uint64_t end;
    } context{fd, covered};
    const auto sameName = [](void* c, uint64_t a, uint64_t b) {
        const Context& at = *static_cast<Context*>(c);
        std::string nameA, nameB, recording, identity;
        return LineAt(at.fd, a, at.end, nameA, recording, identity) &&
               LineAt(at.fd, b, at.end, nameB, recording, identity) && nameA == nameB;
    };
    if (!outputs_index::Write(folder, base, header, entries, sameName, &context))
        outputs_index::Remove(folder);
}

// The makers of `folder`'s outputs are looked up through its index: this process has not read
// the record whole, and has not looked up so many that reading it whole costs less.
bool ThroughIndex(const fs::path& folder)
{
    std::lock_guard lock(knownLock);
    const auto known = KnownRecords().find(folder);
    if (known != KnownRecords().end() && known->second.read)
        return false;
    const auto lookups = IndexedLookups().find(folder);
    return lookups == IndexedLookups().end() || lookups->second < kIndexedLookups;
}

// ---- Writing the record ---------------------------------------------------------------------

// The lock of a folder's record (see RecordingFiles.h), held while the object lives.
class RecordLock {
public:
    explicit RecordLock(const fs::path& folder) : path_(folder / kOutputMakersLockName) {}
    ~RecordLock()
    {
        if (fd_ >= 0) {
            // Removed while still held: whoever waits on this file finds it gone and takes the
            // next one, so no two writers ever hold the lock at once.
            ::unlink(path_.c_str());
            ::close(fd_);
        }
    }
    RecordLock(const RecordLock&) = delete;
    RecordLock& operator=(const RecordLock&) = delete;

    std::string Take()
    {
        for (;;) {
            const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (fd < 0)
                return path_.string() + " cannot be made (" + std::strerror(errno) + ")";
            struct stat held {};
            if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
                ::close(fd);
                return path_.string() + " is no file";
            }
            struct flock whole {};
            whole.l_type = F_WRLCK;
            whole.l_whence = SEEK_SET;
            int locked;
            while ((locked = ::fcntl(fd, F_OFD_SETLKW, &whole)) != 0 && errno == EINTR) {
            }
            if (locked != 0 && errno == EINVAL) {
                while ((locked = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
                }
            }
            if (locked != 0) {
                const std::string why = std::strerror(errno);
                ::close(fd);
                return path_.string() + " cannot be locked (" + why + ")";
            }
            // The file locked must still be the one of that name: a holder removes it as it lets go.
            struct stat named {};
            if (::fstat(fd, &held) == 0 && ::lstat(path_.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
                held.st_ino == named.st_ino) {
                fd_ = fd;
                return {};
            }
            ::close(fd);
        }
    }

private:
    fs::path path_;
    int fd_ = -1;
};

bool WriteAll(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string HostName()
{
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
        return "host";
    std::string text = name;
    std::replace(text.begin(), text.end(), '/', '_');
    return text;
}

// Replaces the record of `folder` by `lines`, under a temporary name renamed over it (the caller
// holds the lock). Empty when done.
std::string WriteRecord(const fs::path& folder, const std::vector<RecordLine>& lines)
{
    std::string text;
    std::vector<std::pair<uint64_t, uint64_t>> entries;  // for the index: name hash, offset
    for (const RecordLine& line : lines) {
        entries.emplace_back(outputs_index::NameHash(Lower(line.name)), text.size());
        text += line.name + "\t" + line.maker.string() + "\n";
        if (!line.identity.empty())
            text += "\t" + line.identity + "\n";
    }
    static std::atomic<unsigned> serial{0};
    const fs::path record = folder / kOutputMakersFileName;
    const fs::path temporary = folder / (std::string(kOutputMakersFileName) + "." + HostName() + "." +
                                         std::to_string(::getpid()) + "-" + std::to_string(serial.fetch_add(1)) + ".tmp");
    ::unlink(temporary.c_str());  // a crashed writer's
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return temporary.string() + " cannot be made (" + std::strerror(errno) + ")";
    const bool written = WriteAll(fd, text) && ::fsync(fd) == 0;
    const std::string why = std::strerror(errno);
    ::close(fd);
    if (!written || ::rename(temporary.c_str(), record.c_str()) != 0) {
        const std::string reason = written ? std::strerror(errno) : why;
        ::unlink(temporary.c_str());
        return record.string() + " cannot be written (" + reason + ")";
    }
    // The rename itself made lasting, as far as the file system lets a folder be synced.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    // The index anew, of the record as written (the old one names another file).
    std::string damage;
    if (const int now = OpenRecord(folder, damage); now >= 0) {
        UpdateIndex(folder, now, nullptr, text.size(), lines.size(), entries);
        ::close(now);
    } else {
        outputs_index::Remove(folder);
    }
    return {};
}

// Gives the lines an older version wrote the digest of the recording at their path: those
// without identity, and those whose sampled identity that recording still has (read whole once).
bool AddIdentities(std::vector<RecordLine>& lines)
{
    bool changed = false;
    for (RecordLine& line : lines) {
        if (!line.identity.empty() && !(IsSampledIdentityText(line.identity) && SampledIdentity(line.maker) == line.identity))
            continue;
        std::string identity = RecordingIdentity(line.maker);
        if (identity.empty())
            continue;
        line.identity = std::move(identity);
        changed = true;
    }
    return changed;
}

// Reads, changes and writes the record of `folder` under its lock. `change` returns whether it
// changed anything.
std::string UpdateRecord(const fs::path& folder, const std::function<bool(std::vector<RecordLine>&)>& change)
{
    RecordLock lock(folder);
    if (std::string error = lock.Take(); !error.empty())
        return error;
    RecordText record = ReadRecord(folder);
    if (!record.damage.empty())
        return (folder / kOutputMakersFileName).string() + " is damaged: " + record.damage;
    if (!change(record.lines))
        return {};
    Forget(folder);
    return WriteRecord(folder, record.lines);
}

// Makes the record of `folder` compact: one line per output, at the place of its first line,
// saying what its last line said, and older versions' lines with their recording's identity.
std::string CompactRecord(const fs::path& folder)
{
    return UpdateRecord(folder, [](std::vector<RecordLine>& lines) {
        std::unordered_map<std::string, std::size_t> first;  // lower-case name -> its first line
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const auto [at, added] = first.emplace(Lower(lines[i].name), i);
            if (!added) {
                lines[at->second] = std::move(lines[i]);
                lines[i].name.clear();
            }
        }
        std::erase_if(lines, [](const RecordLine& l) { return l.name.empty(); });
        AddIdentities(lines);
        return true;
    });
}

// Appends to the record of `folder` the lines of `text` (whole lines of outputs and their
// identities), under its lock; a line a writer killed mid-write left unfinished is removed first.
// `lines` is the number of outputs the text names. The record is made compact when more of its
// lines were replaced by later ones than it names outputs: every record written as often as it
// holds lines, so what that costs is shared by as many appends. Empty when done.
std::string AppendToRecord(const fs::path& folder, const std::string& text, std::size_t lines)
{
    const fs::path record = folder / kOutputMakersFileName;
    std::size_t live = 0, written = 0;
    {
        RecordLock lock(folder);
        if (std::string error = lock.Take(); !error.empty())
            return error;
        std::string damage;
        int fd = OpenRecord(folder, damage);
        if (!damage.empty())
            return record.string() + " is damaged: " + damage;
        bool made = false;
        if (fd < 0) {
            fd = ::open(record.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
            made = fd >= 0;
        } else {
            ::close(fd);
            fd = ::open(record.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0)
            return record.string() + " cannot be written (" + std::strerror(errno) + ")";
        uint64_t end = 0;
        IndexedRecord indexed;
        const bool onIndex = OpenIndexed(folder, indexed, fd);
        std::vector<std::pair<uint64_t, uint64_t>> entries;  // what the index lacks: name hash, offset
        if (onIndex) {
            end = indexed.end;
            live = indexed.index->Head().outputs;
            written = indexed.index->Head().makerLines;
        } else {
            std::lock_guard known(knownLock);
            const KnownRecord& now = Refresh(folder, fd);
            damage = now.damage;
            end = now.parsed;
            live = now.makers.size();
            written = now.makerLines;
            for (const auto& [name, maker] : now.makers)
                entries.emplace_back(outputs_index::NameHash(name), maker.offset);
        }
        if (!damage.empty()) {
            ::close(fd);
            return record.string() + " is damaged: " + damage;
        }
        // What follows the last whole line is a line a writer killed mid-write left: no writer but
        // the lock's holder writes.
        struct stat st {};
        bool done = ::fstat(fd, &st) == 0 && (static_cast<uint64_t>(st.st_size) == end ||
                                              ::ftruncate(fd, static_cast<off_t>(end)) == 0);
        std::size_t put = 0;
        while (done && put < text.size()) {
            const ssize_t n = ::pwrite(fd, text.data() + put, text.size() - put, static_cast<off_t>(end + put));
            if (n < 0 && errno == EINTR)
                continue;
            done = n > 0;
            put += n > 0 ? static_cast<std::size_t>(n) : 0;
        }
        done = done && ::fsync(fd) == 0;
        const std::string why = std::strerror(errno);
        if (!done && ::ftruncate(fd, static_cast<off_t>(end)) == 0)
            ::fsync(fd);  // no half line left for the readers to wait on
        if (done) {
            ParseState state;
            std::string unused;
            ParseLines(
                text, state, unused,
                [&](std::string_view name, std::string_view) {
                    entries.emplace_back(outputs_index::NameHash(Lower(std::string(name))),
                                         end + static_cast<uint64_t>(name.data() - text.data()));
                },
                [](std::string_view) {});
            UpdateIndex(folder, fd, onIndex ? &*indexed.index : nullptr, end + text.size(), written + lines, entries);
        }
        ::close(fd);
        if (!done)
            return record.string() + " cannot be written (" + why + ")";
        if (made) {
            // The new file's name made lasting, as far as the file system lets a folder be synced.
            const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dir >= 0) {
                ::fsync(dir);
                ::close(dir);
            }
        }
    }
    if (written + lines > 2 * std::max<std::size_t>(live, 64))
        return CompactRecord(folder);
    return {};
}

std::mutex identityLock;
struct FileStamp {
    dev_t device;
    ino_t inode;
    off_t size;
    int64_t modified;
    int64_t changed;
    auto operator<=>(const FileStamp&) const = default;
};
std::map<FileStamp, std::string>& Identities()
{
    static std::map<FileStamp, std::string> identities;
    return identities;
}
std::map<FileStamp, std::string>& Digests()
{
    static std::map<FileStamp, std::string> digests;
    return digests;
}

FileStamp StampOf(const struct stat& st)
{
    return FileStamp{st.st_dev, st.st_ino, st.st_size, int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec,
                     int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec};
}

std::string ChangeTimeText(const struct stat& st)
{
    char text[40];
    std::snprintf(text, sizeof text, "%lld.%09ld", static_cast<long long>(st.st_ctim.tv_sec),
                  static_cast<long>(st.st_ctim.tv_nsec));
    return text;
}

// The digest of every byte of the file as it is now (`st` its state), read whole unless this
// process read it in this state before.
std::string DigestOf(const fs::path& recording, const struct stat& st)
{
    const FileStamp stamp = StampOf(st);
    {
        std::lock_guard lock(identityLock);
        if (const auto known = Digests().find(stamp); known != Digests().end())
            return known->second;
    }
    std::string digest = RecordingDigest::OfFile(recording);
    struct stat after {};
    // Changed while it was read: the digest is of no one state of it.
    if (digest.empty() || ::stat(recording.c_str(), &after) != 0 || StampOf(after) != stamp)
        return {};
    std::lock_guard lock(identityLock);
    Digests()[stamp] = digest;
    return digest;
}

}  // namespace

std::string RecordingIdentity(const fs::path& recording, const std::string& digest)
{
    struct stat st {};
    if (::stat(recording.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return {};
    const std::string value = digest.empty() ? DigestOf(recording, st) : digest;
    if (value.size() != 32)
        return {};
    return "digest " + std::to_string(st.st_size) + " " + value + " " + ChangeTimeText(st);
}

std::string SampledIdentity(const fs::path& recording)
{
    const int fd = ::open(recording.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return {};
    struct stat st {};
    std::string identity;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        const FileStamp stamp{st.st_dev, st.st_ino, st.st_size,
                              int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec,
                              int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec};
        {
            std::lock_guard lock(identityLock);
            if (const auto known = Identities().find(stamp); known != Identities().end())
                identity = known->second;
        }
        if (identity.empty()) {
            identity = IdentityOfOpenFile(fd, static_cast<uint64_t>(st.st_size));
            if (!identity.empty()) {
                std::lock_guard lock(identityLock);
                Identities()[stamp] = identity;
            }
        }
    }
    ::close(fd);
    return identity;
}

std::string RecordOutputsMade(const fs::path& recording, const std::vector<fs::path>& outputs,
                              const std::string& digest)
{
    const fs::path maker = AbsoluteRecording(recording);
    if (!IsMakerPath(maker.string()) || maker.string().find('\n') != std::string::npos)
        return maker.string() + " cannot be named in a record";
    // Without the processing's digest, a line that names this recording as it still is says it
    // already; only otherwise is it read whole.
    std::string identity;
    if (digest.empty() && !outputs.empty()) {
        OutputMakers makers;
        for (const fs::path& output : outputs) {
            const std::optional<OutputMaker> known = makers.Maker(output);
            if (known && known->recording == maker && ParseDigestIdentity(known->identity) &&
                OutputMakers::Made(maker, *known)) {
                identity = known->identity;
                break;
            }
        }
    }
    if (identity.empty())
        identity = RecordingIdentity(maker, digest);
    std::map<fs::path, std::vector<std::string>> names;  // folder -> its outputs' names
    for (const fs::path& output : outputs) {
        const std::string name = output.filename().string();
        if (name.empty() || name.find_first_of("\t\n") != std::string::npos)
            return name + " cannot be named in a record";
        names[output.parent_path()].push_back(name);
    }
    for (const auto& [folder, made] : names) {
        // One line per output, however its name is written more than once.
        std::vector<std::string> once;
        for (const std::string& name : made) {
            const auto same = std::find_if(once.begin(), once.end(),
                                           [&](const std::string& o) { return Lower(o) == Lower(name); });
            if (same == once.end())
                once.push_back(name);
            else
                *same = name;
        }
        std::string text;
        for (const std::string& name : once) {
            text += name + "\t" + maker.string() + "\n";
            if (!identity.empty())
                text += "\t" + identity + "\n";
        }
        if (const std::string error = AppendToRecord(folder, text, once.size()); !error.empty())
            return error;
    }
    return {};
}

std::string UpgradeOutputMakers(const fs::path& folder)
{
    return UpdateRecord(folder, [](std::vector<RecordLine>& lines) { return AddIdentities(lines); });
}

bool IsDigestIdentity(const std::string& identity)
{
    return ParseDigestIdentity(identity).has_value();
}

std::string OtherMakerText(const fs::path& recording, const OutputMaker& maker)
{
    return "its outputs would overwrite those of " + maker.recording.string() + ", which made them";
}

std::string ChangedSinceText(const fs::path& recording)
{
    return recording.string() + " changed since it made its outputs (its bytes are no longer those they were made "
                                "from): it is processed again and its outputs are replaced";
}

std::string DamagedRecordText(const fs::path& folder, const std::string& damage)
{
    if (damage.starts_with("its lock "))
        return "the record " + (folder / kOutputMakersFileName).string() + " cannot be written: " + damage.substr(4) +
               ", so which recording made the outputs beside it could not be recorded; remove that, and run again";
    return "the record " + (folder / kOutputMakersFileName).string() + " is damaged (" + damage +
           "), so which recording made the outputs beside it cannot be told; remove it, or mend it, and run again";
}

const std::string& OutputMakers::Load(const fs::path& folder)
{
    auto it = damage_.find(folder);
    if (it == damage_.end()) {
        std::string damage;
        IndexedRecord indexed;
        if (!ThroughIndex(folder) || !OpenIndexed(folder, indexed)) {
            std::lock_guard lock(knownLock);
            damage = Refresh(folder).damage;
        }
        // A lock no writer can take: outputs written beside it could never be recorded.
        if (damage.empty())
            damage = LockDamage(folder);
        it = damage_.emplace(folder, std::move(damage)).first;
    }
    return it->second;
}

std::optional<OutputMaker> OutputMakers::Maker(const fs::path& output)
{
    const fs::path folder = output.parent_path();
    if (!Load(folder).empty())
        return std::nullopt;
    const std::string name = Lower(output.filename().string());
    if (ThroughIndex(folder)) {
        IndexedRecord indexed;
        std::optional<KnownRecord::Maker> found;
        if (OpenIndexed(folder, indexed) && IndexedMaker(indexed, name, found)) {
            {
                std::lock_guard lock(knownLock);
                ++IndexedLookups()[folder];
            }
            if (!found)
                return std::nullopt;
            return OutputMaker{fs::path(found->recording), found->identity};
        }
    }
    std::lock_guard lock(knownLock);
    auto read = KnownRecords().find(folder);
    const KnownRecord& known = read != KnownRecords().end() && read->second.read ? read->second : Refresh(folder);
    if (!known.damage.empty())
        damage_[folder] = known.damage;
    const auto maker = known.makers.find(name);
    if (maker == known.makers.end())
        return std::nullopt;
    return OutputMaker{fs::path(maker->second.recording), maker->second.identity};
}

std::string OutputMakers::Damage(const fs::path& folder)
{
    return Load(folder);
}

bool OutputMakers::Made(const fs::path& recording, const OutputMaker& maker)
{
    const bool samePath = AbsoluteRecording(recording) == AbsoluteRecording(maker.recording);
    std::error_code ec;
    const bool sameFile = samePath || (fs::equivalent(recording, maker.recording, ec) && !ec);
    // An older version's lines: by path alone, or by path and the bytes it sampled.
    if (maker.identity.empty())
        return sameFile;
    if (IsSampledIdentityText(maker.identity))
        return sameFile && SampledIdentity(recording) == maker.identity;
    const std::optional<DigestIdentity> made = ParseDigestIdentity(maker.identity);
    struct stat st {};
    if (!made || ::stat(recording.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) != made->size)
        return false;
    // At its recorded path, of its size and unchanged since: the same bytes, without a read.
    const int64_t changed = int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
    if (samePath && changed == made->changed)
        return true;
    return DigestOf(recording, st) == made->hex;
}

bool OutputsExist(const fs::path& recording, const ProcessingSettings& job, const std::optional<fs::path>& aggregatedFile,
                  CaseFreeFiles& files)
{
    OutputFileChecks checks;
    return CheckOutputs(recording, job, aggregatedFile, files, checks).complete;
}

bool OutputMakers::ChangedSince(const fs::path& recording, const OutputMaker& maker)
{
    std::error_code ec;
    const bool sameFile = AbsoluteRecording(recording) == AbsoluteRecording(maker.recording) ||
                          (fs::equivalent(recording, maker.recording, ec) && !ec);
    return sameFile && !Made(recording, maker);
}

// Reading the outputs record of a folder (which recording made each output beside it): the
// record read whole, the record as this process last read it (only what was appended since is
// read again), the record through its index, and OutputMakers, which answers from them.

#include "processing_app/RecordingFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "processing_app/NameCase.h"
#include "processing_app/OutputsIndex.h"
#include "processing_app/OutputsRecordInternal.h"
#include "utils/PositionalRead.h"

namespace fs = std::filesystem;
using name_case::Lower;

namespace outputs_record {

// ---- Reading the record ---------------------------------------------------------------------

bool NeedsEscape(std::string_view text) { return text.find_first_of("\t\n") != std::string_view::npos; }

std::string Escaped(std::string_view text)
{
    std::string escaped;
    escaped.reserve(text.size() + 8);
    for (const char c : text) {
        if (c == '\\')
            escaped += "\\\\";
        else if (c == '\t')
            escaped += "\\t";
        else if (c == '\n')
            escaped += "\\n";
        else
            escaped += c;
    }
    return escaped;
}

bool Unescape(std::string_view field, std::string& text)
{
    text.clear();
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '\\') {
            text += field[i];
            continue;
        }
        if (++i == field.size())
            return false;
        switch (field[i]) {
        case '\\': text += '\\'; break;
        case 't': text += '\t'; break;
        case 'n': text += '\n'; break;
        default: return false;
        }
    }
    return true;
}

std::string RecordLineText(std::string_view name, std::string_view maker, std::string_view identity)
{
    std::string text;
    if (NeedsEscape(name) || NeedsEscape(maker))
        text = kEscapedLine + Escaped(name) + "\t" + Escaped(maker) + "\n";
    else
        text = std::string(name) + "\t" + std::string(maker) + "\n";
    if (!identity.empty())
        text += "\t" + std::string(identity) + "\n";
    return text;
}

constexpr std::size_t kMaxRecordBytes = 64u << 20;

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

// Reads up to `size` bytes at `offset` of `fd`, fewer where the file ends sooner (a writer removed
// an unfinished line meanwhile); false on a read error.
bool ReadAt(int fd, uint64_t offset, std::size_t size, std::string& bytes)
{
    bytes.resize(size);
    const std::optional<std::size_t> got = fileio::ReadUpTo(fd, offset, bytes.data(), size);
    if (!got)
        return false;
    bytes.resize(*got);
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
            [&](std::string_view name, std::string_view path, std::size_t) {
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
                      // Written without growing: written over in place, not appended to (its
                      // modification time may have been put back, its change time cannot be).
                      !(size == known.size && (Nanoseconds(st.st_mtim) != known.modified ||
                                               Nanoseconds(st.st_ctim) != known.changed)) &&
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
            [&](std::string_view name, std::string_view path, std::size_t at) {
                known.lastName = Lower(std::string(name));
                known.makers[known.lastName] = KnownRecord::Maker{std::string(path), {}, known.parsed + at};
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
        known.changed = Nanoseconds(st.st_ctim);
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
        Nanoseconds(st.st_ctim) != head.changed ||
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
        [&](std::string_view n, std::string_view path, std::size_t) {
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
    header.changed = Nanoseconds(st.st_ctim);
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

}  // namespace outputs_record

using namespace outputs_record;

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

bool OutputMakers::ChangedSince(const fs::path& recording, const OutputMaker& maker)
{
    std::error_code ec;
    const bool sameFile = AbsoluteRecording(recording) == AbsoluteRecording(maker.recording) ||
                          (fs::equivalent(recording, maker.recording, ec) && !ec);
    return sameFile && !Made(recording, maker);
}

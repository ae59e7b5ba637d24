// Writing the outputs record of a folder under its lock: appending the lines of the outputs a
// recording made, replacing the record whole (made compact, or upgraded from an older version)
// and keeping its index up to it.

#include "processing_app/RecordingFiles.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "processing_app/NameCase.h"
#include "processing_app/OutputsIndex.h"
#include "processing_app/OutputsRecordInternal.h"
#include "utils/AtomicFileWriter.h"

namespace fs = std::filesystem;
using name_case::Lower;

namespace outputs_record {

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

// Replaces the record of `folder` by `lines`, under a temporary name renamed over it (the caller
// holds the lock). Empty when done.
std::string WriteRecord(const fs::path& folder, const std::vector<RecordLine>& lines)
{
    std::string text;
    std::vector<std::pair<uint64_t, uint64_t>> entries;  // for the index: name hash, offset
    for (const RecordLine& line : lines) {
        entries.emplace_back(outputs_index::NameHash(Lower(line.name)), text.size());
        text += RecordLineText(line.name, line.maker.string(), line.identity);
    }
    // The folder is shared by the survey's nodes, where one process id may write on two of them.
    const fs::path record = folder / kOutputMakersFileName;
    if (std::string unsaved = ReplaceFileWhole(record, text, {.sharedFolder = true, .syncFolder = true});
        !unsaved.empty())
        return unsaved;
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
                [&](std::string_view name, std::string_view, std::size_t at) {
                    entries.emplace_back(outputs_index::NameHash(Lower(std::string(name))), end + at);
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

}  // namespace outputs_record

using namespace outputs_record;

namespace {

// Appends the lines of `outputs` made by `maker` (absolute, normal), of `identity`, to the record
// of each output's folder.
std::string AppendOutputs(const fs::path& maker, const std::vector<fs::path>& outputs, const std::string& identity)
{
    std::map<fs::path, std::vector<std::string>> names;  // folder -> its outputs' names
    for (const fs::path& output : outputs) {
        const std::string name = output.filename().string();
        if (name.empty())
            return output.string() + " cannot be named in a record";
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
        for (const std::string& name : once)
            text += RecordLineText(name, maker.string(), identity);
        if (const std::string error = AppendToRecord(folder, text, once.size()); !error.empty())
            return error;
    }
    return {};
}

int64_t Nanoseconds(const struct timespec& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

}  // namespace

std::string RecordOutputsMade(const fs::path& recording, const std::vector<fs::path>& outputs,
                              const std::string& digest)
{
    const fs::path maker = AbsoluteRecording(recording);
    if (!IsMakerPath(maker.string()))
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
    return AppendOutputs(maker, outputs, identity);
}

bool RecordOutputsFound(const fs::path& recording, const std::vector<fs::path>& outputs)
{
    const fs::path maker = AbsoluteRecording(recording);
    struct stat made {};
    if (outputs.empty() || !IsMakerPath(maker.string()) || ::stat(maker.c_str(), &made) != 0 || !S_ISREG(made.st_mode))
        return false;
    // Each output written after the recording's last change (its change time, which no one can
    // set back): they may be of its bytes as they are. One written before it changed (a job killed
    // between writing its outputs and recording them, the recording rewritten since) is not.
    const int64_t changed = Nanoseconds(made.st_ctim);
    for (const fs::path& output : outputs) {
        struct stat st {};
        if (::stat(output.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || Nanoseconds(st.st_mtim) <= changed)
            return false;
    }
    // Its identity as it is now, read whole; changed meanwhile, it is no longer what was looked at.
    const std::string identity = RecordingIdentity(maker);
    const std::optional<DigestIdentity> taken = ParseDigestIdentity(identity);
    if (!taken || taken->changed != changed || taken->size != static_cast<uint64_t>(made.st_size))
        return false;
    return AppendOutputs(maker, outputs, identity).empty();
}

std::string UpgradeOutputMakers(const fs::path& folder)
{
    return UpdateRecord(folder, [](std::vector<RecordLine>& lines) { return AddIdentities(lines); });
}

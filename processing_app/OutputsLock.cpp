#include "processing_app/OutputsLock.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "processing_app/NameCase.h"
#include "processing_app/RecordingFiles.h"
#include "processing_app/SlurmJobState.h"

namespace fs = std::filesystem;
using name_case::Lower;

namespace {

std::string Reason(int err) { return std::strerror(err); }

std::string Field(const char* field, std::size_t size) { return std::string(field, strnlen(field, size)); }

enum class FileLock { Taken, Busy, Unsupported };

// An open-file-description lock of the whole file: it belongs to the open file, not to the
// process's other descriptors, and goes with the last descriptor of it (the process's end).
FileLock LockFile(int fd, bool wait)
{
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    int result;
    while ((result = ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &whole)) != 0 && errno == EINTR) {
    }
    if (result == 0)
        return FileLock::Taken;
    return errno == EAGAIN || errno == EACCES ? FileLock::Busy : FileLock::Unsupported;
}

void UnlockFile(int fd)
{
    struct flock whole {};
    whole.l_type = F_UNLCK;
    whole.l_whence = SEEK_SET;
    ::fcntl(fd, F_OFD_SETLK, &whole);
}

bool SameFile(int fd, const fs::path& name)
{
    struct stat held {}, named {};
    return ::fstat(fd, &held) == 0 && ::lstat(name.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

// The lock file's text, read without waiting (a pipe put in its place would hold the reader);
// `damage` says why there is none.
std::optional<LockHolder> ReadHolder(int fd, std::string& damage)
{
    char text[2048] = {};
    ssize_t n;
    while ((n = ::pread(fd, text, sizeof text - 1, 0)) < 0 && errno == EINTR) {
    }
    if (n < 0) {
        damage = "it cannot be read: " + Reason(errno);
        return std::nullopt;
    }
    return LockHolder::Parse(std::string_view(text, static_cast<std::size_t>(n)), damage);
}

// One word of the lock's text: printable, no spaces, not empty.
bool IsWord(std::string_view text)
{
    if (text.empty() || text.size() > 255)
        return false;
    for (const char c : text)
        if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7f)
            return false;
    return true;
}

std::string Environment(const char* name)
{
    const char* value = std::getenv(name);
    return value && IsWord(value) ? std::string(value) : std::string();
}

// FNV-1a 64 of `text`, 16 hex digits.
std::string HashText(std::string_view text)
{
    uint64_t value = 0xcbf29ce484222325ull;
    for (const char c : text) {
        value ^= static_cast<unsigned char>(c);
        value *= 0x100000001b3ull;
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(value));
    return hex;
}

// The first bytes of `text`, at most `size`, cut where a UTF-8 character begins.
std::string Head(const std::string& text, std::size_t size)
{
    if (text.size() <= size)
        return text;
    std::size_t end = size;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80)
        --end;
    return text.substr(0, end);
}

bool ProcessAlive(long pid)
{
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace

std::string LockHolder::Text() const
{
    std::string text = "process " + std::to_string(pid) + " on host " + host;
    if (!slurmJob.empty())
        text += " (Slurm job " + slurmJob + (slurmTask.empty() ? "" : ", task " + slurmTask) + ")";
    return text;
}

std::string LockHolder::FileText() const
{
    std::string text = "process " + std::to_string(pid) + " on host " + host + "\n";
    if (!boot.empty())
        text += "boot " + boot + "\n";
    if (!slurmJob.empty())
        text += "slurm job " + slurmJob + (slurmTask.empty() ? "" : " task " + slurmTask) + "\n";
    return text;
}

std::optional<LockHolder> LockHolder::Parse(std::string_view text, std::string& damage)
{
    if (text.empty()) {
        damage = "it is empty";
        return std::nullopt;
    }
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        lines.push_back(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    constexpr std::string_view kProcess = "process ", kOn = " on host ";
    const std::string_view first = lines.front();
    LockHolder h;
    const char* number = first.data() + std::min(first.size(), kProcess.size());
    const auto [after, ec] = std::from_chars(number, first.data() + first.size(), h.pid);
    const std::string_view rest(after, static_cast<std::size_t>(first.data() + first.size() - after));
    if (!first.starts_with(kProcess) || ec != std::errc() || h.pid <= 0 || !rest.starts_with(kOn) ||
        !IsWord(rest.substr(kOn.size()))) {
        damage = "its first line is no \"process <number> on host <name>\"";
        return std::nullopt;
    }
    h.host = std::string(rest.substr(kOn.size()));
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        if (line.starts_with("boot ") && IsWord(line.substr(5))) {
            h.boot = std::string(line.substr(5));
        } else if (line.starts_with("slurm job ")) {
            const std::string_view job = line.substr(10);
            const std::size_t task = job.find(" task ");
            h.slurmJob = std::string(job.substr(0, task));
            if (task != std::string_view::npos)
                h.slurmTask = std::string(job.substr(task + 6));
            if (!IsWord(h.slurmJob) || (task != std::string_view::npos && !IsWord(h.slurmTask))) {
                damage = "line " + std::to_string(i + 1) + " is no \"slurm job <id> task <task>\"";
                return std::nullopt;
            }
        }
    }
    return h;
}

LockHolder LockHolder::ThisJob()
{
    LockHolder h;
    h.pid = static_cast<long>(::getpid());
    h.host = LockHostName();
    h.boot = LockBootId();
    h.slurmJob = Environment("SLURM_JOB_ID");
    if (!h.slurmJob.empty()) {
        h.slurmTask = Environment("SLURM_ARRAY_TASK_ID");
        if (h.slurmTask.empty())
            h.slurmTask = Environment("SLURM_PROCID");
    }
    return h;
}

std::string LockBootId()
{
    static const std::string boot = [] {
        std::ifstream in("/proc/sys/kernel/random/boot_id");
        std::string id;
        std::getline(in, id);
        return IsWord(id) ? id : std::string();
    }();
    return boot;
}

std::string LockHostName()
{
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || !IsWord(name))
        return "unknown";
    return name;
}

fs::path OutputsLock::FileOf(const fs::path& recording, const ProcessingSettings& job)
{
    const fs::path source = Field(job.SourceFolder, sizeof job.SourceFolder);
    const fs::path target = Field(job.TargetFolder, sizeof job.TargetFolder);
    const std::string suffix = Field(job.FileSuffix, sizeof job.FileSuffix);
    const fs::path relative = recording.lexically_normal().lexically_relative(source.lexically_normal());
    if (relative.empty() || *relative.begin() == "..")
        return {};
    const std::string name = Lower(RecordingStem(recording) + (suffix.empty() ? "" : "_" + suffix));
    std::string lock = "." + name + kEnding;
    // A name the outputs' own names fit in may not fit with the lock's dot and ending: its head and
    // a hash of the whole then, so that every job still finds one lock for one set of outputs.
    if (lock.size() > NAME_MAX) {
        const std::string hash = HashText(name);
        lock = "." + Head(name, NAME_MAX - 2 - hash.size() - std::strlen(kEnding)) + "." + hash + kEnding;
    }
    return (target / relative).parent_path() / lock;
}

OutputsLock::~OutputsLock() { Release(); }

std::string OutputsLock::HolderGone(const LockHolder& holder, const LockHolder& self, HolderLock lock,
                                    const std::function<bool(long)>& processAlive,
                                    const std::function<std::optional<bool>(const std::string&)>& slurmJobEnded)
{
    if (holder.host == self.host && lock != HolderLock::Held) {
        // Written before this host's last boot: whatever its process number names now is
        // another process.
        if (!holder.boot.empty() && !self.boot.empty() && holder.boot != self.boot)
            return "this host was started again since";
        if (lock == HolderLock::Free)
            return "that process ended";
        if (!processAlive(holder.pid))
            return "no such process runs";
    }
    // A Slurm job Slurm has ended: its processes went with it, on whatever host (one of this
    // host that still holds its file lock is still there).
    const bool heldHere = holder.host == self.host && lock == HolderLock::Held;
    if (!heldHere && !holder.slurmJob.empty() && slurmJobEnded(holder.slurmJob).value_or(false))
        return "Slurm job " + holder.slurmJob + " has ended";
    return {};
}

std::string OutputsLock::WaitText(const std::string& recording, const Wait& wait)
{
    const std::string clear = "its lock is " + wait.file.string() +
                              ": should that job be gone without letting go, remove that file by hand";
    if (wait.waited.count() == 0)
        return recording + " is being processed by " + wait.holder + "; waiting until it ends (" + clear + ")";
    return recording + ": still waiting after " + std::to_string(wait.waited.count() / 60) + " min for " + wait.holder +
           " to end (" + clear + ")";
}

bool OutputsLock::TryTake(const fs::path& file, std::string& holder, std::string& error)
{
    Release();
    takenOver_.clear();
    static std::atomic<unsigned> serial{0};
    const LockHolder self = LockHolder::ThisJob();
    const std::string text = self.FileText();
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Our own file first, locked and written, so the name never stands for a half-made lock.
        const std::string mine = "." + self.host + "." + std::to_string(self.pid) + "." + std::to_string(serial.fetch_add(1));
        fs::path own = file;
        own += mine;
        // As long a name as the lock's own leaves no room for this job's part: a hash of the lock's
        // name stands for it (only this job ever names its own file, and removes it at once).
        if (own.filename().string().size() > NAME_MAX)
            own = file.parent_path() / ("." + HashText(file.filename().string()) + kEnding + mine);
        const int fd = ::open(own.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) {
            error = "cannot make " + own.string() + ": " + Reason(errno);
            return false;
        }
        const FileLock locked = LockFile(fd, false);
        const bool written = ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
        const int linked = written ? ::link(own.c_str(), file.c_str()) : -1;
        const int linkError = errno;
        // On NFS a link that was made can still be reported failed (its answer lost): the
        // count of the file's names tells.
        struct stat made {};
        const bool named = written && (linked == 0 || (::fstat(fd, &made) == 0 && made.st_nlink == 2));
        ::unlink(own.c_str());
        if (named) {
            (void)locked;  // where the file system keeps no file locks, the name alone holds
            file_ = file;
            fd_ = fd;
            return true;
        }
        ::close(fd);
        if (!written) {
            error = "cannot write " + own.string();
            return false;
        }
        if (linkError != EEXIST) {
            error = "cannot make " + file.string() + ": " + Reason(linkError);
            return false;
        }

        // Held, or left by a job that is gone. Never waited on while opened: a pipe put in its
        // place opens at once and reads nothing.
        const int other = ::open(file.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
        if (other < 0) {
            if (errno == ENOENT)
                continue;  // let go of meanwhile
            error = "the lock " + file.string() + " cannot be opened (" + Reason(errno) +
                    "); remove it by hand if no job is processing these outputs";
            return false;
        }
        std::string damage;
        const std::optional<LockHolder> h = ReadHolder(other, damage);
        const FileLock free = LockFile(other, false);
        if (free != FileLock::Busy && !SameFile(other, file)) {
            ::close(other);  // let go of (and perhaps taken again) meanwhile
            continue;
        }
        if (!h) {
            ::close(other);
            error = "the lock " + file.string() + " is damaged (" + damage +
                    "), so which job holds it cannot be told; remove it by hand if no job is processing these outputs";
            return false;
        }
        const HolderLock seen = free == FileLock::Busy    ? HolderLock::Held
                                : free == FileLock::Taken ? HolderLock::Free
                                                          : HolderLock::NotKept;
        const std::string gone = HolderGone(*h, self, seen, ProcessAlive, SlurmJobEnded);
        if (gone.empty()) {
            ::close(other);
            holder = h->Text();
            return false;
        }
        // Its holder is gone: the name is removed while its file is locked (where it could be),
        // so no other job taking it over at once removes a newer one.
        takenOver_ = "took over the lock " + file.string() + " of " + h->Text() + ", which is gone (" + gone + ")";
        ::unlink(file.c_str());
        ::close(other);
    }
    error = "cannot take " + file.string() + ": it keeps changing hands";
    return false;
}

bool OutputsLock::Take(const fs::path& file, const std::function<void(const Wait&)>& waiting, std::string& error,
                       std::chrono::seconds sayEvery)
{
    std::string holder;
    const auto start = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> said;
    for (;;) {
        holder.clear();
        if (TryTake(file, holder, error))
            return true;
        if (holder.empty())
            return false;
        const auto now = std::chrono::steady_clock::now();
        if (!said || now - *said >= sayEvery) {
            said = now;
            if (waiting)
                waiting(Wait{holder, file, std::chrono::duration_cast<std::chrono::seconds>(now - start)});
        }
        // Looked at again five times a second: a holder of this host that lets go is followed
        // at once, and the wait is said again on time (a wait on the holder's file lock could
        // not end for that).
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

void OutputsLock::Release()
{
    if (fd_ < 0)
        return;
    // Removed while still locked: a job that opened the name just before then finds the file
    // no longer named and looks again.
    if (SameFile(fd_, file_))
        ::unlink(file_.c_str());
    UnlockFile(fd_);
    ::close(fd_);
    fd_ = -1;
    file_.clear();
}

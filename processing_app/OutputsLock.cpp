#include "processing_app/OutputsLock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <thread>

#include "processing_app/RecordingFiles.h"

namespace fs = std::filesystem;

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

struct Holder {
    long pid = 0;
    std::string host;
    bool known = false;
};

std::string HolderText(long pid, const std::string& host)
{
    return "process " + std::to_string(pid) + " on host " + host;
}

// "process <pid> on host <name>" as the holder wrote it.
Holder ReadHolder(int fd)
{
    char text[512] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    Holder h;
    if (n <= 0)
        return h;
    std::string line(text, static_cast<std::size_t>(n));
    if (const std::size_t end = line.find('\n'); end != std::string::npos)
        line.resize(end);
    constexpr std::string_view kProcess = "process ", kOn = " on host ";
    if (!line.starts_with(kProcess))
        return h;
    const char* first = line.data() + kProcess.size();
    const auto [end, ec] = std::from_chars(first, line.data() + line.size(), h.pid);
    const std::string_view rest(end, static_cast<std::size_t>(line.data() + line.size() - end));
    if (ec != std::errc() || h.pid <= 0 || !rest.starts_with(kOn) || rest.size() == kOn.size())
        return h;
    h.host = std::string(rest.substr(kOn.size()));
    h.known = true;
    return h;
}

bool ProcessAlive(long pid)
{
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::string Lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

std::string LockHostName()
{
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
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
    const std::string name = RecordingStem(recording) + (suffix.empty() ? "" : "_" + suffix);
    return (target / relative).parent_path() / ("." + Lower(name) + kEnding);
}

OutputsLock::~OutputsLock() { Release(); }

bool OutputsLock::TryTake(const fs::path& file, std::string& holder, std::string& error)
{
    Release();
    static std::atomic<unsigned> serial{0};
    const std::string host = LockHostName();
    const long pid = static_cast<long>(::getpid());
    const std::string text = HolderText(pid, host) + "\n";
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Our own file first, locked and written, so the name never stands for a half-made lock.
        fs::path own = file;
        own += "." + host + "." + std::to_string(pid) + "." + std::to_string(serial.fetch_add(1));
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

        // Held, or left by a job that died.
        const int other = ::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (other < 0) {
            if (errno == ENOENT)
                continue;  // let go of meanwhile
            error = "cannot open " + file.string() + ": " + Reason(errno);
            return false;
        }
        const Holder h = ReadHolder(other);
        const FileLock free = LockFile(other, false);
        if (free != FileLock::Busy && !SameFile(other, file)) {
            ::close(other);  // let go of (and perhaps taken again) meanwhile
            continue;
        }
        const bool ours = h.known && h.host == host;
        const bool stale = ours && (free == FileLock::Taken || (free == FileLock::Unsupported && !ProcessAlive(h.pid)));
        if (!stale) {
            ::close(other);
            holder = h.known ? HolderText(h.pid, h.host) : "another job (" + file.string() + ")";
            return false;
        }
        // Its holder is gone: the name is removed while its file is locked, so no other job
        // taking it over at once removes a newer one.
        ::unlink(file.c_str());
        ::close(other);
    }
    error = "cannot take " + file.string() + ": it keeps changing hands";
    return false;
}

bool OutputsLock::Take(const fs::path& file, const std::function<void(const std::string&)>& waiting,
                       std::string& error)
{
    std::string holder;
    bool told = false;
    for (;;) {
        holder.clear();
        if (TryTake(file, holder, error))
            return true;
        if (holder.empty())
            return false;
        if (!told && waiting)
            waiting(holder);
        told = true;
        // Wait on the holder's file lock; a holder whose lock this host cannot see (another
        // host without NFS locking) is looked at again every second.
        bool waited = false;
        const int other = ::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (other >= 0) {
            if (LockFile(other, false) == FileLock::Busy)
                waited = LockFile(other, true) == FileLock::Taken;
            ::close(other);
        }
        if (!waited && other >= 0)
            std::this_thread::sleep_for(std::chrono::seconds(1));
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

#include "processing/FolderLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace {

std::string Reason(int err) { return std::strerror(err); }

// "process N" from the lock file's text, or a plain "another job" when it holds none yet.
std::string HolderOf(int fd)
{
    char text[32] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    long pid = 0;
    if (n > 0) {
        const auto [end, ec] = std::from_chars(text, text + n, pid);
        if (ec == std::errc() && pid > 0)
            return "process " + std::string(text, static_cast<size_t>(end - text));
    }
    return "another job";
}

}  // namespace

FolderLock::~FolderLock() { Release(); }

bool FolderLock::Open(const std::filesystem::path& folder, std::string& error)
{
    Release();
    path_ = folder / kFileName;
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd_ < 0) {
        error = "cannot open " + path_.string() + ": " + Reason(errno);
        return false;
    }
    return true;
}

// The holder removes the file when it lets go; a job that locked a file already removed (it
// opened the name just before) holds nothing and must open the name again.
bool FolderLock::LockedFileIsTheNamedOne() const
{
    struct stat held {}, named {};
    return ::fstat(fd_, &held) == 0 && ::stat(path_.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

void FolderLock::WriteOwner()
{
    char text[24];
    const auto [end, ec] = std::to_chars(text, text + sizeof text - 1, static_cast<long>(::getpid()));
    *end = '\n';
    const size_t size = static_cast<size_t>(end - text) + 1;
    // The text only helps a waiting job name the holder: a failure here changes nothing.
    if (::ftruncate(fd_, 0) == 0 && ::pwrite(fd_, text, size, 0) != static_cast<ssize_t>(size))
        return;
}

bool FolderLock::Lock(const std::filesystem::path& folder, bool wait, std::string& holder, std::string& error)
{
    for (;;) {
        if (!Open(folder, error))
            return false;
        int result;
        while ((result = ::flock(fd_, wait ? LOCK_EX : LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
        }
        if (result != 0) {
            if (errno == EWOULDBLOCK)
                holder = HolderOf(fd_);
            else
                error = "cannot lock " + path_.string() + ": " + Reason(errno);
            Release();
            return false;
        }
        if (LockedFileIsTheNamedOne())
            break;
        Release();
    }
    locked_ = true;
    WriteOwner();
    return true;
}

bool FolderLock::TryTake(const std::filesystem::path& folder, std::string& holder, std::string& error)
{
    return Lock(folder, false, holder, error);
}

bool FolderLock::Take(const std::filesystem::path& folder, const std::function<void(const std::string&)>& waiting,
                      std::string& error)
{
    std::string holder;
    if (Lock(folder, false, holder, error))
        return true;
    if (holder.empty())
        return false;
    if (waiting)
        waiting(holder);
    return Lock(folder, true, holder, error);
}

void FolderLock::Release()
{
    if (fd_ < 0)
        return;
    if (locked_) {
        // Removed while still held: a job waiting on this file then finds it gone and opens the
        // name again, so no two jobs ever hold the folder at once.
        ::unlink(path_.c_str());
        ::flock(fd_, LOCK_UN);
    }
    ::close(fd_);
    fd_ = -1;
    locked_ = false;
}

#include "sensor_gui/window/SingleInstanceGuard.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

SingleInstanceGuard::SingleInstanceGuard() : SingleInstanceGuard(DefaultLockPath()) {}

SingleInstanceGuard::SingleInstanceGuard(std::filesystem::path lockFile) : path_(std::move(lockFile))
{
    // O_NOFOLLOW: a link planted under the name cannot redirect the open to another file.
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error_ = "cannot open the lock file " + path_.string() + ": " + std::strerror(errno);
        return;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK)
            anotherRunning_ = true;
        else
            error_ = "cannot lock " + path_.string() + ": " + std::strerror(err);
        return;
    }
    fd_ = fd;
}

SingleInstanceGuard::~SingleInstanceGuard()
{
    if (fd_ >= 0)
        ::close(fd_);  // releases the lock; the file stays for the next start
}

std::filesystem::path SingleInstanceGuard::DefaultLockPath()
{
    const std::string name = "kvd-gui-" + std::to_string(::getuid()) + ".lock";
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime && std::filesystem::is_directory(runtime))
        return std::filesystem::path(runtime) / name;
    std::error_code ec;
    std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
    if (ec)
        temp = "/tmp";
    return temp / name;
}

#include "platform/NamedMutex.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <unistd.h>

namespace platform {
namespace {

// Mutex names may hold any character; the file name keeps only safe ones so a name can never
// point outside the lock folder.
std::string FileNameFor(std::string_view name)
{
    std::string file;
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        file.push_back(std::isalnum(u) || c == '-' || c == '_' || c == '.' ? c : '_');
    }
    if (file.empty() || file[0] == '.')
        file.insert(file.begin(), '_');
    return file + ".lock";
}

}  // namespace

NamedMutex::NamedMutex(std::string_view name)
{
    std::filesystem::path folder;
    if (const char* root = std::getenv("KVD_ROOT"); root && *root)
        folder = std::filesystem::path(root) / "locks";
    else
        folder = std::filesystem::path("/tmp") / ("kvd-locks-" + std::to_string(getuid()));
    path_ = (folder / FileNameFor(name)).string();
}

NamedMutex::NamedMutex(LockFile file) : path_(file.path.string()) {}

NamedMutex::~NamedMutex()
{
    Release();
}

bool NamedMutex::TryAcquire()
{
    if (fd_ >= 0)
        return true;
    heldElsewhere_ = false;
    error_.clear();
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ec);
    // O_NOFOLLOW: a link planted under the name cannot redirect the open to another file.
    const int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error_ = "cannot open the lock file " + path_ + ": " + std::strerror(errno);
        return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        close(fd);
        if (err == EWOULDBLOCK)
            heldElsewhere_ = true;
        else
            error_ = "cannot lock " + path_ + ": " + std::strerror(err);
        return false;
    }
    fd_ = fd;
    return true;
}

void NamedMutex::Release()
{
    if (fd_ < 0)
        return;
    flock(fd_, LOCK_UN);
    close(fd_);
    fd_ = -1;
}

}  // namespace platform

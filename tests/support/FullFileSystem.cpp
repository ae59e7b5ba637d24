/*
 * Gives tests two ways to make saving fail: a small tmpfs filled to its last byte, and a process
 * whose file size limit is zero. The constructor mounts and the destructor unmounts; without the
 * mount, Fill only returns false. SaveWithoutRoom forks, lowers the limit in the child alone and
 * brings the text that save returned back through a pipe.
 */
#include "tests/support/FullFileSystem.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cerrno>
#include <cstring>
#include <vector>

FullFileSystem::FullFileSystem(std::filesystem::path folder) : folder_(std::move(folder))
{
    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);
    if (::mount("kvd-test-full", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=64k,mode=0755") == 0)
        mounted_ = true;
    else
        why_ = std::string("a 64 KiB file system cannot be mounted here: ") + std::strerror(errno);
}

FullFileSystem::~FullFileSystem()
{
    // A lazy unmount succeeds even while a file in the folder is still open, where a plain one
    // would fail with EBUSY.
    if (mounted_)
        ::umount2(folder_.c_str(), MNT_DETACH);
}

bool FullFileSystem::Fill()
{
    if (!mounted_)
        return false;
    const std::filesystem::path filler = folder_ / "filler";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    // Pages while they fit, then single bytes up to the last.
    const std::vector<char> page(4096, 'f');
    for (const std::size_t step : {page.size(), std::size_t{1}})
        while (::write(fd, page.data(), step) == static_cast<ssize_t>(step)) {
        }
    // The loops stop at any failed write, so one more has to fail with ENOSPC before the disk
    // counts as full.
    const bool full = ::write(fd, page.data(), 1) < 0 && errno == ENOSPC;
    ::close(fd);
    return full;
}

std::vector<std::string> UnderShell(const char* shellText, const std::filesystem::path& program,
                                    const std::vector<std::string>& arguments)
{
    // After sh -c and its text, the next word becomes $0 and the rest $@, which the texts hand to
    // exec.
    std::vector<std::string> all{"-c", shellText, program.string()};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return all;
}

std::string SaveWithoutRoom(const std::function<std::string()>& save, bool killed, int& signal)
{
    // Stays -1 when no pipe or child could be made, which tells that case from a normal end (0).
    signal = -1;
    int fds[2];
    if (::pipe(fds) != 0)
        return "no pipe";
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return "no child";
    }
    if (child == 0) {
        ::close(fds[0]);
        // A write past the limit raises SIGXFSZ, which kills by default; when it is ignored, the
        // write fails with EFBIG instead.
        std::signal(SIGXFSZ, killed ? SIG_DFL : SIG_IGN);
        const rlimit none{0, 0};
        ::setrlimit(RLIMIT_FSIZE, &none);
        const std::string said = save();
        // A pipe is no regular file: the limit does not stop it.
        ssize_t n = ::write(fds[1], said.data(), said.size());
        ::_exit(n == static_cast<ssize_t>(said.size()) ? 0 : 1);
    }
    ::close(fds[1]);
    // Read to the end before waiting: a text larger than the pipe's buffer would otherwise block
    // the child in write and the parent in waitpid.
    std::string said;
    char buffer[1024];
    for (;;) {
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n > 0) {
            said.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return said;
}

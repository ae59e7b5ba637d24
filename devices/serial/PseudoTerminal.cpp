/*
 * Opens a pseudo-terminal pair and moves raw bytes through its master end. Open works on local
 * descriptors and stores them only once each step has succeeded, so a failure leaves the object
 * closed with the reason in lastError_. ReadSome and WriteSome give 0 when there is merely no data
 * or no room yet, and -1 on an error.
 */
#include "devices/serial/PseudoTerminal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace devices {

PseudoTerminal::~PseudoTerminal()
{
    Close();
}

bool PseudoTerminal::Open()
{
    Close();
    // O_NONBLOCK makes a write to a full line return instead of stalling the caller; O_NOCTTY
    // keeps the terminal from becoming the process's controlling one.
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master < 0) {
        lastError_ = std::string("posix_openpt: ") + std::strerror(errno);
        return false;
    }
    char name[128] = {};
    if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof(name)) != 0) {
        // The text is made before close(), which may change errno.
        lastError_ = std::string("pseudo-terminal set-up: ") + std::strerror(errno);
        ::close(master);
        return false;
    }
    const int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        lastError_ = std::string("opening ") + name + ": " + std::strerror(errno);
        ::close(master);
        return false;
    }
    termios tio{};
    if (tcgetattr(slave, &tio) != 0) {
        lastError_ = std::string("tcgetattr: ") + std::strerror(errno);
        ::close(slave);
        ::close(master);
        return false;
    }
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    // With both at zero, a read on the slave side returns at once with whatever is there, even
    // nothing.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    cfsetispeed(&tio, B9600);
    cfsetospeed(&tio, B9600);
    if (tcsetattr(slave, TCSANOW, &tio) != 0) {
        lastError_ = std::string("tcsetattr: ") + std::strerror(errno);
        ::close(slave);
        ::close(master);
        return false;
    }
    master_ = master;
    slaveKeeper_ = slave;
    slavePath_ = name;
    lastError_.clear();
    return true;
}

void PseudoTerminal::Close()
{
    // Setting each descriptor to -1 makes a repeated Close harmless, as when the destructor
    // follows an explicit call.
    if (slaveKeeper_ >= 0) {
        ::close(slaveKeeper_);
        slaveKeeper_ = -1;
    }
    if (master_ >= 0) {
        ::close(master_);
        master_ = -1;
    }
    slavePath_.clear();
}

long PseudoTerminal::ReadSome(std::span<uint8_t> buffer, int timeoutMs)
{
    if (master_ < 0 || buffer.empty())
        return -1;
    pollfd pfd{master_, POLLIN, 0};
    // A signal ends the wait early and counts as silence, so 0 can come back before the timeout
    // has passed.
    const int ready = ::poll(&pfd, 1, timeoutMs);
    if (ready < 0)
        return errno == EINTR ? 0 : -1;
    if (ready == 0)
        return 0;
    // A line without its other end (hung up) is an error, not silence: a device thread that
    // polls it again at once would spin, and it runs at a real-time priority.
    if ((pfd.revents & POLLIN) == 0)
        return (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 ? -1 : 0;
    const ssize_t n = ::read(master_, buffer.data(), buffer.size());
    if (n < 0)
        return (errno == EAGAIN || errno == EINTR) ? 0 : -1;
    return static_cast<long>(n);
}

long PseudoTerminal::WriteSome(std::span<const uint8_t> bytes)
{
    if (master_ < 0)
        return -1;
    if (bytes.empty())
        return 0;
    // The count may be smaller than what was offered; the rest is left to the caller.
    const ssize_t n = ::write(master_, bytes.data(), bytes.size());
    if (n < 0)
        return (errno == EAGAIN || errno == EINTR) ? 0 : -1;
    return static_cast<long>(n);
}

}  // namespace devices

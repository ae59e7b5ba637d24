#include "platform/SerialDevice.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace platform {
namespace {

speed_t SpeedFor(uint32_t baud)
{
    switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    default: return B0;
    }
}

uint32_t BaudFor(speed_t speed)
{
    for (uint32_t baud : {1200u, 2400u, 4800u, 9600u, 19200u, 38400u, 57600u, 115200u, 230400u, 460800u, 921600u})
        if (SpeedFor(baud) == speed)
            return baud;
    return 0;
}

using SteadyClock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, for poll(); -1 waits for ever.
int PollMs(bool bounded, SteadyClock::time_point deadline)
{
    if (!bounded)
        return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

}  // namespace

SerialDevice::~SerialDevice()
{
    Close();
}

bool SerialDevice::Open(const std::string& devicePath)
{
    Close();
    const int fd = open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        lastError_ = errno;
        return false;
    }
    // Windows opens COM ports unshared; TIOCEXCL makes a second open fail the same way.
    if (ioctl(fd, TIOCEXCL) != 0 && errno != ENOTTY) {
        lastError_ = errno;
        close(fd);
        return false;
    }
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) {
        lastError_ = errno;
        close(fd);
        return false;
    }
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &tio);
    fd_ = fd;
    lastError_ = 0;
    return true;
}

void SerialDevice::Close()
{
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
}

bool SerialDevice::Configure(const LineSettings& s)
{
    termios tio{};
    if (fd_ < 0 || tcgetattr(fd_, &tio) != 0) {
        lastError_ = fd_ < 0 ? EBADF : errno;
        return false;
    }
    const speed_t speed = SpeedFor(s.baudRate);
    if (speed == B0 || s.dataBits < 5 || s.dataBits > 8 || (s.stopBits != 1 && s.stopBits != 2)) {
        lastError_ = EINVAL;
        return false;
    }
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB);
    static constexpr tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    tio.c_cflag |= sizes[s.dataBits - 5];
    if (s.parity != Parity::None)
        tio.c_cflag |= PARENB | (s.parity == Parity::Odd ? PARODD : 0);
    if (s.stopBits == 2)
        tio.c_cflag |= CSTOPB;
    if (tcsetattr(fd_, TCSANOW, &tio) != 0) {
        lastError_ = errno;
        return false;
    }
    return true;
}

bool SerialDevice::GetSettings(LineSettings& s) const
{
    termios tio{};
    if (fd_ < 0 || tcgetattr(fd_, &tio) != 0)
        return false;
    s.baudRate = BaudFor(cfgetispeed(&tio));
    switch (tio.c_cflag & CSIZE) {
    case CS5: s.dataBits = 5; break;
    case CS6: s.dataBits = 6; break;
    case CS7: s.dataBits = 7; break;
    default: s.dataBits = 8; break;
    }
    s.parity = (tio.c_cflag & PARENB) ? ((tio.c_cflag & PARODD) ? Parity::Odd : Parity::Even) : Parity::None;
    s.stopBits = (tio.c_cflag & CSTOPB) ? 2 : 1;
    return true;
}

bool SerialDevice::Read(std::span<uint8_t> buffer, size_t& count)
{
    count = 0;
    if (fd_ < 0) {
        lastError_ = EBADF;
        return false;
    }
    if (buffer.empty())
        return true;
    const ReadTimeouts t = timeouts_;
    const bool immediate = t.interval == kMaxDword && t.multiplier == 0 && t.constant == 0;
    const bool firstByte = t.interval == kMaxDword && t.multiplier == kMaxDword && t.constant != 0 &&
                           t.constant != kMaxDword;
    const auto start = SteadyClock::now();
    bool totalBounded = false;
    SteadyClock::time_point totalDeadline{};
    if (firstByte) {
        totalBounded = true;
        totalDeadline = start + std::chrono::milliseconds(t.constant);
    } else if (!immediate && (t.multiplier != 0 || t.constant != 0)) {
        totalBounded = true;
        const uint64_t ms = static_cast<uint64_t>(t.multiplier) * buffer.size() + t.constant;
        totalDeadline = start + std::chrono::milliseconds(std::min<uint64_t>(ms, 1ull << 40));
    }
    const bool intervalBounded = t.interval != 0 && t.interval != kMaxDword;
    // Set once poll() reports a hang-up; the read after it tells a dead line from data still
    // queued in front of the hang-up.
    bool hangUp = false;

    for (;;) {
        const ssize_t n = ::read(fd_, buffer.data() + count, buffer.size() - count);
        if (n > 0) {
            count += static_cast<size_t>(n);
            if (count == buffer.size() || immediate || firstByte)
                return true;
            continue;  // take whatever else is already waiting before polling
        }
        // A raw tty with VMIN = VTIME = 0 reads 0 when nothing is waiting, and also for ever
        // once the line is hung up (the master of a pseudo-terminal closed): only poll() tells
        // the two apart.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            // EIO: the other end is gone (a simulator's pseudo-terminal closed, an adapter
            // unplugged). What did arrive is handed on; with nothing, the read call fails.
            lastError_ = errno;
            return count > 0;
        }
        if (n == 0 && hangUp) {
            // Reported like the EIO above, so a dead line is a read error and not silence.
            lastError_ = EIO;
            errno = EIO;
            return count > 0;
        }
        if (immediate) {
            pollfd fd{fd_, POLLIN, 0};
            if (poll(&fd, 1, 0) > 0 && (fd.revents & (POLLHUP | POLLERR)) != 0) {
                hangUp = true;
                continue;
            }
            return true;
        }
        int waitMs = PollMs(totalBounded, totalDeadline);
        if (intervalBounded && count > 0)
            waitMs = waitMs < 0 ? static_cast<int>(t.interval) : std::min(waitMs, static_cast<int>(t.interval));
        if (waitMs == 0)
            return true;
        pollfd fd{fd_, POLLIN, 0};
        const int ready = poll(&fd, 1, waitMs);
        if (ready < 0 && errno != EINTR) {
            lastError_ = errno;
            return false;
        }
        if (ready == 0)
            return true;  // a time-out is a successful read of what has arrived
        if (ready > 0 && (fd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)
            hangUp = true;
    }
}

bool SerialDevice::Write(std::span<const uint8_t> bytes, size_t* written)
{
    size_t done = 0;
    if (written)
        *written = 0;
    if (fd_ < 0) {
        lastError_ = EBADF;
        return false;
    }
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            pollfd fd{fd_, POLLOUT, 0};
            // The Win32 write time-outs are left as the driver has them (none): wait, but not
            // for ever on a device that never drains.
            if (poll(&fd, 1, 10000) <= 0)
                break;
            continue;
        }
        lastError_ = n < 0 ? errno : EIO;
        break;
    }
    if (written)
        *written = done;
    return done == bytes.size();
}

bool SerialDevice::Purge()
{
    if (fd_ < 0)
        return false;
    return tcflush(fd_, TCIOFLUSH) == 0;
}

}  // namespace platform

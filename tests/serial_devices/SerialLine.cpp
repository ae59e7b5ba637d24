/*
 * Opens a terminal by path, puts it in raw mode at 9600 baud, and gives a test writes and
 * time-limited reads on it. Reading rests on the one loop in ReadCount: ReadFor runs it with a
 * count no input can reach, so that time alone ends it, and Ask runs it after sending a command.
 * If the open fails, fd_ stays negative, writes return false and reads return empty at once.
 */
#include "tests/serial_devices/SerialLine.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

SerialLine::SerialLine(const std::string& path)
{
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0)
        return;
    termios tio{};
    tcgetattr(fd_, &tio);
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    // With both at 0 a read returns at once with whatever has arrived, so the waiting is left to
    // poll and the deadline.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    cfsetispeed(&tio, B9600);
    cfsetospeed(&tio, B9600);
    tcsetattr(fd_, TCSANOW, &tio);
}

SerialLine::~SerialLine()
{
    if (fd_ >= 0)
        ::close(fd_);
}

bool SerialLine::Write(std::string_view text)
{
    return fd_ >= 0 && ::write(fd_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

bool SerialLine::WritePaced(std::string_view text, std::chrono::milliseconds pause)
{
    for (char c : text) {
        if (!Write(std::string_view(&c, 1)))
            return false;
        std::this_thread::sleep_for(pause);
    }
    return true;
}

std::string SerialLine::ReadCount(std::size_t count, std::chrono::milliseconds timeout, std::chrono::milliseconds settle)
{
    std::string out;
    if (fd_ < 0)
        return out;
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + timeout;
    bool settling = false;
    while (true) {
        // Reaching the count swaps the deadline for now plus settle, once only, so trailing bytes
        // can't keep extending the read.
        if (!settling && out.size() >= count) {
            settling = true;
            deadline = Clock::now() + settle;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            break;
        pollfd pfd{fd_, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(left)) <= 0)
            continue;
        char buffer[256];
        const ssize_t n = ::read(fd_, buffer, sizeof(buffer));
        if (n > 0)
            out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

std::string SerialLine::ReadFor(std::chrono::milliseconds window)
{
    return ReadCount(static_cast<std::size_t>(-1), window, std::chrono::milliseconds(0));
}

std::string SerialLine::Ask(std::string_view command, std::size_t expected, std::chrono::milliseconds timeout)
{
    Drain();
    if (!Write(command))
        return {};
    return ReadCount(expected, timeout);
}

void SerialLine::Drain()
{
    ReadFor(std::chrono::milliseconds(1));
}

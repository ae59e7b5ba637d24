/*
 * Replaces descriptor 1 with the write end of a pipe and runs a thread that drains the other end,
 * sending the bytes unchanged to the saved output and a time-stamped copy to the log. Start sets
 * the descriptors before it creates the thread, and Stop closes them only after the join, so the
 * thread reads them without a lock.
 */
#include "sensor_controller/ConsoleLog.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace {

bool WriteAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // A write may take only part of the data; the loop goes on with the rest.
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string TimeStamp()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // Keeps the part below one second: 1234567 ms gives 567.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d ", local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(ms));
    return text;
}

}  // namespace

ConsoleLog::~ConsoleLog()
{
    Stop();
}

std::string ConsoleLog::FileNameFor(int month, int day, int year, int hour, int minute, int second)
{
    char name[64];
    // Zero-padded: 3, 7, 2024, 9, 5, 2 gives EC-QX_03072024_090502.log.
    std::snprintf(name, sizeof name, "EC-QX_%02d%02d%04d_%02d%02d%02d.log", month, day, year, hour, minute, second);
    return name;
}

bool ConsoleLog::Start(const std::filesystem::path& file, std::string* error)
{
    auto fail = [&](const std::string& what) {
        if (error)
            *error = what + ": " + std::strerror(errno);
        if (logFd_ >= 0)
            ::close(logFd_);
        logFd_ = -1;
        return false;
    };
    // While a copy is running, a second call keeps the first file and reports success.
    if (copier_.joinable())
        return true;
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    logFd_ = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (logFd_ < 0)
        return fail(file.string());
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return fail("console pipe");
    // Text buffered before the switch goes to the console only, not into the log.
    std::fflush(stdout);
    savedStdout_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    if (savedStdout_ < 0 || ::dup2(fds[1], STDOUT_FILENO) < 0) {
        // The closes below may overwrite errno, which fail() turns into the reason.
        const int saved = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        if (savedStdout_ >= 0)
            ::close(savedStdout_);
        savedStdout_ = -1;
        errno = saved;
        return fail("standard output");
    }
    ::close(fds[1]);
    readEnd_ = fds[0];
    path_ = file;
    copier_ = std::thread([this] { Copy(); });
    return true;
}

void ConsoleLog::Stop()
{
    if (!copier_.joinable())
        return;
    // Standard output is still the pipe here, so buffered text reaches the log too.
    std::fflush(stdout);
    // The pipe's last writer goes: the copier sees the end, after everything written before.
    ::dup2(savedStdout_, STDOUT_FILENO);
    copier_.join();
    ::close(savedStdout_);
    ::close(readEnd_);
    ::close(logFd_);
    savedStdout_ = readEnd_ = logFd_ = -1;
}

void ConsoleLog::Copy()
{
    char buffer[4096];
    // Kept across reads, so a line arriving as "ab" and then "c\n" gets one stamp, taken when its
    // first byte is handled.
    bool lineStart = true;
    std::string out;
    for (;;) {
        const ssize_t n = ::read(readEnd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // A failed write is ignored so that the pipe keeps being drained; once full, it would
        // block whoever prints.
        WriteAll(savedStdout_, buffer, static_cast<std::size_t>(n));
        out.clear();
        for (ssize_t i = 0; i < n; ++i) {
            if (lineStart)
                out += TimeStamp();
            out.push_back(buffer[i]);
            lineStart = buffer[i] == '\n';
        }
        WriteAll(logFd_, out.data(), out.size());
    }
}

#pragma once
// Keeps a copy of the controller's console: whatever goes to standard output still reaches the
// console (or whoever reads it), and each line is also written to a log file with the wall-clock
// time in front of it. The sensor's PC runs unattended; the log is what tells afterwards what
// it said.
#include <filesystem>
#include <string>
#include <thread>

class ConsoleLog {
public:
    ConsoleLog() = default;
    ~ConsoleLog();
    ConsoleLog(const ConsoleLog&) = delete;
    ConsoleLog& operator=(const ConsoleLog&) = delete;

    // Starts copying standard output into `file` (its folder is made when missing). False, with
    // the reason in *error, when the file or the pipe cannot be had; the console is then left
    // as it was.
    bool Start(const std::filesystem::path& file, std::string* error);
    // Flushes standard output, puts it back as it was and writes what is left; also done by the
    // destructor.
    void Stop();

    const std::filesystem::path& Path() const { return path_; }

    // "EC-QX_MMDDYYYY_HHMMSS.log" for the given local time.
    static std::string FileNameFor(int month, int day, int year, int hour, int minute, int second);

private:
    void Copy();

    std::filesystem::path path_;
    int savedStdout_ = -1;
    int readEnd_ = -1;
    int logFd_ = -1;
    std::thread copier_;
};

#pragma once
// One of our programs run as a child process, as its operator starts it: its own environment
// (KVD_ROOT and the settings of the test), standard output and error caught together. Every
// wait is bounded; the destructor kills a child that is still running.
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include <sys/types.h>

class ChildProcess {
public:
    explicit ChildProcess(std::filesystem::path program);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Set before Start. Variables of the test's own environment that start with one of the
    // dropped prefixes are not handed on.
    void SetEnvironment(const std::string& name, const std::string& value);
    void DropEnvironment(const std::string& prefix) { dropped_.push_back(prefix); }
    void SetArguments(std::vector<std::string> arguments) { arguments_ = std::move(arguments); }

    bool Start();
    pid_t Pid() const { return pid_; }

    // True once the output holds the fragment; false after the time-out.
    bool WaitForOutput(const std::string& fragment, std::chrono::milliseconds timeout);
    std::string Output() const;
    void Signal(int signalNumber);
    // The exit code (128 + signal after a signal), or nothing when the child did not end in time.
    std::optional<int> WaitForExit(std::chrono::milliseconds timeout);

private:
    void ReadOutput(int fd);

    std::filesystem::path program_;
    std::vector<std::pair<std::string, std::string>> environment_;
    std::vector<std::string> dropped_;
    std::vector<std::string> arguments_;
    pid_t pid_ = -1;
    bool exited_ = false;
    std::optional<int> exitCode_;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::string output_;
};

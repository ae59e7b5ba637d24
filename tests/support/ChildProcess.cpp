/*
 * Starts a program with posix_spawn, its standard output and error joined in one pipe, and gathers
 * what it writes on a reader thread. Settings go in before Start; after it, WaitForOutput polls
 * the text that the reader appends under mutex_, and WaitForExit or the destructor reaps the
 * child. Once WaitForExit has reaped it, exited_ keeps later calls from signalling or waiting for
 * a pid the system may have given to another process.
 */
#include "tests/support/ChildProcess.h"

#include "tests/support/BoundedWait.h"

#include <cerrno>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

ChildProcess::ChildProcess(std::filesystem::path program) : program_(std::move(program)) {}

ChildProcess::~ChildProcess()
{
    if (pid_ > 0 && !exited_) {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    // Joined after the kill, since the reader returns only at the end of the pipe; destroying a
    // thread that is still joinable would terminate the test.
    if (reader_.joinable())
        reader_.join();
}

void ChildProcess::SetEnvironment(const std::string& name, const std::string& value)
{
    environment_.emplace_back(name, value);
}

bool ChildProcess::Start()
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return false;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        bool drop = false;
        for (const std::string& prefix : dropped_)
            drop = drop || entry.starts_with(prefix);
        // The equals sign keeps a setting named A from dropping AB=1 too. The inherited entry
        // goes, so that the name does not stand in the list twice.
        for (const auto& [name, value] : environment_)
            drop = drop || entry.starts_with(name + "=");
        if (!drop)
            env.push_back(entry);
    }
    for (const auto& [name, value] : environment_)
        env.push_back(name + "=" + value);
    // These pointers lead into the strings of env, so they are taken only once env has stopped
    // growing.
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    std::string program = program_.string();
    std::vector<char*> argv{program.data()};
    for (std::string& argument : arguments_)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end has to go, or the read in ReadOutput would never see the
    // end of the pipe.
    close(pipeFds[1]);
    if (rc != 0) {
        close(pipeFds[0]);
        pid_ = -1;
        return false;
    }
    const int fd = pipeFds[0];
    reader_ = std::thread([this, fd] { ReadOutput(fd); });
    return true;
}

void ChildProcess::ReadOutput(int fd)
{
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            std::lock_guard lock(mutex_);
            output_.append(buffer, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // the child and every copy of its output are gone
        }
    }
    close(fd);
}

bool ChildProcess::WaitForOutput(const std::string& fragment, std::chrono::milliseconds timeout)
{
    return WaitUntil([&] { return Output().find(fragment) != std::string::npos; }, timeout,
                     std::chrono::milliseconds(20));
}

std::string ChildProcess::Output() const
{
    std::lock_guard lock(mutex_);
    return output_;
}

void ChildProcess::Signal(int signalNumber)
{
    if (pid_ > 0 && !exited_)
        kill(pid_, signalNumber);
}

std::optional<int> ChildProcess::WaitForExit(std::chrono::milliseconds timeout)
{
    if (pid_ <= 0)
        return std::nullopt;
    if (exited_)
        return exitCode_;
    int status = 0;
    // With WNOHANG, waitpid gives 0 while the child still runs, so only its own pid ends the
    // polling.
    const bool done = WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeout,
                                std::chrono::milliseconds(20));
    if (!done)
        return std::nullopt;
    exited_ = true;
    if (reader_.joinable())
        reader_.join();
    // An exit with 3 gives 3; an end by SIGKILL, signal 9, gives 128 + 9 = 137.
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return exitCode_;
}

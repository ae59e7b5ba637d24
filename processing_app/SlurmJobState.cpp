/*
 * Asks squeue about one job and reduces its answer to ended, not ended or unknown. SlurmJobEnded
 * checks the id, then looks in a mutex-guarded map of recent answers. Only without a fresh one
 * does it call AskSqueue, which runs squeue as a child through RunSqueue and sorts the printed
 * states. Whatever can't be interpreted becomes an empty optional, so callers must not read it as
 * "ended".
 */
#include "processing_app/SlurmJobState.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <vector>

extern char** environ;

namespace {

// "123", or an array task's "123_4": nothing else reaches squeue's arguments.
bool IsJobId(const std::string& job)
{
    // The leading digit also keeps an id from being taken for a command line option.
    if (job.empty() || job.size() > 40 || !std::isdigit(static_cast<unsigned char>(job[0])))
        return false;
    bool underscore = false;
    for (std::size_t i = 0; i < job.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(job[i]);
        // One underscore, and not as the last character: "123_4" passes, while "123_" and "1_2_3"
        // fail the digit test below.
        if (c == '_' && !underscore && i + 1 < job.size()) {
            underscore = true;
            continue;
        }
        if (!std::isdigit(c))
            return false;
    }
    return true;
}

// squeue's output and exit status; no value when it could not be run or did not answer in time.
std::optional<std::pair<int, std::string>> RunSqueue(const std::string& job)
{
    int out[2];
    // Close-on-exec keeps the pipe's own descriptors out of the child; the copies made by dup2
    // stay open there.
    if (::pipe2(out, O_CLOEXEC) != 0)
        return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // Error output shares the pipe because AskSqueue looks for squeue's error message in the same
    // text.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::string a0 = "squeue", a1 = "-h", a2 = "-j", a3 = job, a4 = "-o", a5 = "%T";
    char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), a5.data(), nullptr};
    pid_t child = -1;
    const int spawned = ::posix_spawnp(&child, "squeue", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        return std::nullopt;
    }
    std::string text;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool ended = false;
    while (!ended) {
        // Recomputed on every pass, so interrupted polls or output arriving in pieces can't
        // stretch the 20 s limit.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            break;
        pollfd p{out[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        char buffer[4096];
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        // End of file arrives only because the parent closed its own write end above. Past 64 KiB
        // the output is still read but dropped, so the child doesn't block on a full pipe.
        if (n <= 0)
            ended = true;
        else if (text.size() < 65536)
            text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    // A child still running at the deadline is killed first, so that the waitpid below, which
    // reaps it, doesn't wait for it to finish by itself.
    if (!ended)
        ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!ended || !WIFEXITED(status))
        return std::nullopt;
    return std::make_pair(WEXITSTATUS(status), text);
}

enum class JobState { Unknown, Live, Ended };

JobState AskSqueue(const std::string& job)
{
    const auto answer = RunSqueue(job);
    if (!answer)
        return JobState::Unknown;
    const auto& [status, text] = *answer;
    // A failed call proves an end only when squeue rejects the id itself; other failures leave the
    // state open.
    if (status != 0)
        return text.find("Invalid job id") != std::string::npos ? JobState::Ended : JobState::Unknown;
    static const char* const kLive[] = {"PENDING",   "RUNNING",  "CONFIGURING", "COMPLETING", "SUSPENDED",
                                        "REQUEUED",  "REQUEUE_FED", "REQUEUE_HOLD", "RESIZING", "SIGNALING",
                                        "STAGE_OUT", "STOPPED",  "RESV_DEL_HOLD", "SPECIAL_EXIT", "POWER_UP_NODE",
                                        "UPDATE_DB"};
    static const char* const kEnded[] = {"COMPLETED", "CANCELLED", "FAILED",    "TIMEOUT",       "NODE_FAIL",
                                         "PREEMPTED", "BOOT_FAIL", "DEADLINE",  "OUT_OF_MEMORY", "REVOKED"};
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
            line.pop_back();
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front())))
            line.erase(line.begin());
        if (line.empty())
            continue;
        // A job id can yield several lines, such as an array's tasks. "COMPLETED" then "RUNNING"
        // gives Live: the first line only lets the loop go on, the second decides.
        bool live = false, over = false;
        for (const char* s : kLive)
            live = live || line == s;
        for (const char* s : kEnded)
            over = over || line == s;
        if (live)
            return JobState::Live;
        if (!over)
            return JobState::Unknown;  // an answer of another kind: nothing is decided on it
    }
    // Every line a final state; or, asked for by its id, a job squeue no longer lists: it has left
    // the queue.
    return JobState::Ended;
}

}  // namespace

std::optional<bool> SlurmJobEnded(const std::string& job)
{
    if (!IsJobId(job))
        return std::nullopt;
    struct Answer {
        std::chrono::steady_clock::time_point at;
        JobState state = JobState::Unknown;
    };
    static std::mutex lock;
    static std::map<std::string, Answer> answers;
    const auto now = std::chrono::steady_clock::now();
    JobState state = JobState::Unknown;
    bool known = false;
    {
        std::lock_guard guard(lock);
        // Unknown answers are kept for 30 s too, so a failing squeue isn't started again on each
        // call.
        if (const auto it = answers.find(job); it != answers.end() && now - it->second.at < std::chrono::seconds(30)) {
            state = it->second.state;
            known = true;
        }
    }
    if (!known) {
        // Runs without the lock, so a slow squeue doesn't hold up lookups by other threads.
        state = AskSqueue(job);
        std::lock_guard guard(lock);
        // The age counts from before the query: an answer that took 20 s is reused for only 10 s
        // more.
        answers[job] = Answer{now, state};
    }
    if (state == JobState::Unknown)
        return std::nullopt;
    return state == JobState::Ended;
}

/*
 * Carries signals from the async handler to an ordinary thread, where the callback can run without
 * the limits of a signal handler. The handler writes the signal number as one byte to a pipe; the
 * watcher thread polls that pipe and a second one used only to stop it, and translates the byte
 * into a console event. Install and remove share one static Watcher, whose mutex guards the
 * callback and the installed state.
 */
#include "platform/ConsoleControl.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace platform {
namespace {

constexpr std::array<int, 3> kSignals{SIGINT, SIGTERM, SIGHUP};

// The handler cannot take the Watcher's mutex, so it finds the pipe through this atomic; -1 means
// there is nowhere to write.
std::atomic<int> g_pipeWrite{-1};

struct Watcher {
    std::mutex mutex;
    std::function<void(int)> callback;
    std::thread thread;
    int pipeRead = -1;
    int pipeWrite = -1;
    int stopRead = -1;
    int stopWrite = -1;
    bool installed = false;
    std::array<struct sigaction, 3> previous{};

    // A program that never removed the handler still ends cleanly: a joinable std::thread
    // would otherwise abort the process at exit.
    ~Watcher()
    {
        if (thread.joinable()) {
            const unsigned char stop = 1;
            [[maybe_unused]] ssize_t n = write(stopWrite, &stop, 1);
            thread.join();
        }
    }
};

Watcher& TheWatcher()
{
    static Watcher watcher;
    return watcher;
}

extern "C" void OnConsoleSignal(int signalNumber)
{
    // The write may change errno, which the interrupted code could be about to read.
    const int savedErrno = errno;
    const int fd = g_pipeWrite.load(std::memory_order_relaxed);
    if (fd >= 0) {
        const unsigned char byte = static_cast<unsigned char>(signalNumber);
        // A full pipe drops the event; the earlier ones are still pending, which is enough.
        [[maybe_unused]] ssize_t n = write(fd, &byte, 1);
    }
    errno = savedErrno;
}

void WatchLoop(Watcher* w)
{
    for (;;) {
        pollfd fds[2] = {{w->pipeRead, POLLIN, 0}, {w->stopRead, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            // SA_RESTART does not cover poll, so a signal delivered to this thread ends up here.
            if (errno == EINTR)
                continue;
            return;
        }
        // Stop is checked first, so signal bytes still queued at that moment are not delivered.
        if (fds[1].revents != 0)
            return;
        if (fds[0].revents & POLLIN) {
            unsigned char byte = 0;
            if (read(w->pipeRead, &byte, 1) == 1) {
                std::function<void(int)> callback;
                {
                    // The callback is copied and then run without the lock, so it may itself call
                    // InstallConsoleHandler. It must not call RemoveConsoleHandler, which joins
                    // this thread.
                    std::lock_guard lock(w->mutex);
                    callback = w->callback;
                }
                const int event = ConsoleEventForSignal(byte);
                if (callback && event >= 0)
                    callback(event);
            }
        }
    }
}

bool MakePipe(int& readEnd, int& writeEnd)
{
    int fds[2];
    // Non-blocking ends keep the signal handler from hanging on a full pipe; close-on-exec keeps
    // them out of programs started with exec.
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    readEnd = fds[0];
    writeEnd = fds[1];
    return true;
}

void ClosePipe(int& readEnd, int& writeEnd)
{
    if (readEnd >= 0)
        close(readEnd);
    if (writeEnd >= 0)
        close(writeEnd);
    readEnd = writeEnd = -1;
}

}  // namespace

int ConsoleEventForSignal(int signalNumber)
{
    switch (signalNumber) {
    case SIGINT: return kCtrlCEvent;
    case SIGHUP: return kCloseEvent;
    case SIGTERM: return kShutdownEvent;
    default: return -1;
    }
}

bool InstallConsoleHandler(std::function<void(int event)> callback)
{
    Watcher& w = TheWatcher();
    std::lock_guard lock(w.mutex);
    w.callback = std::move(callback);
    // The running watcher copies the callback for each event, so replacing it above is enough.
    if (w.installed)
        return true;
    if (!MakePipe(w.pipeRead, w.pipeWrite))
        return false;
    if (!MakePipe(w.stopRead, w.stopWrite)) {
        ClosePipe(w.pipeRead, w.pipeWrite);
        return false;
    }
    // Published before the handlers go in, so the first signal already finds the pipe.
    g_pipeWrite.store(w.pipeWrite);
    struct sigaction action {};
    action.sa_handler = &OnConsoleSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (size_t i = 0; i < kSignals.size(); ++i)
        sigaction(kSignals[i], &action, &w.previous[i]);
    try {
        w.thread = std::thread(WatchLoop, &w);
    } catch (...) {
        // Without a watcher nobody would read the pipe, so the old dispositions return before the
        // descriptors are closed.
        for (size_t i = 0; i < kSignals.size(); ++i)
            sigaction(kSignals[i], &w.previous[i], nullptr);
        g_pipeWrite.store(-1);
        ClosePipe(w.pipeRead, w.pipeWrite);
        ClosePipe(w.stopRead, w.stopWrite);
        return false;
    }
    w.installed = true;
    return true;
}

void RemoveConsoleHandler()
{
    Watcher& w = TheWatcher();
    std::thread thread;
    {
        std::lock_guard lock(w.mutex);
        if (!w.installed)
            return;
        // Undone in reverse: handlers first, then the published descriptor, then the thread; the
        // pipes close only after the join, since the watcher polls them until it ends.
        for (size_t i = 0; i < kSignals.size(); ++i)
            sigaction(kSignals[i], &w.previous[i], nullptr);
        g_pipeWrite.store(-1);
        const unsigned char stop = 1;
        [[maybe_unused]] ssize_t n = write(w.stopWrite, &stop, 1);
        thread = std::move(w.thread);
        w.installed = false;
    }
    // Joined outside the lock: the watcher takes it to copy the callback.
    if (thread.joinable())
        thread.join();
    std::lock_guard lock(w.mutex);
    ClosePipe(w.pipeRead, w.pipeWrite);
    ClosePipe(w.stopRead, w.stopWrite);
    w.callback = nullptr;
}

}  // namespace platform

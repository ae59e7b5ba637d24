#pragma once
// The console control handler. Ctrl+C, closing the terminal and a termination request arrive
// as SIGINT, SIGHUP and SIGTERM. The signal handler itself only writes the event to a pipe
// (async-signal-safe); a watcher thread reads it and calls the registered callback, which may
// then do anything (release a semaphore, print, log).
#include <functional>

namespace platform {

// The Win32 console event codes, which the programs print and compare.
enum ConsoleEvent : int {
    kCtrlCEvent = 0,     // SIGINT
    kCtrlBreakEvent = 1,
    kCloseEvent = 2,     // SIGHUP
    kLogoffEvent = 5,
    kShutdownEvent = 6,  // SIGTERM
};

// Installs the handler for SIGINT, SIGTERM and SIGHUP and starts the watcher thread. A second
// call replaces the callback. False when the pipe, the handlers or the thread could not be made.
bool InstallConsoleHandler(std::function<void(int event)> callback);

// Restores the previous signal dispositions and stops the watcher thread.
void RemoveConsoleHandler();

// Maps a signal number to its console event (-1 for other signals).
int ConsoleEventForSignal(int signalNumber);

}  // namespace platform

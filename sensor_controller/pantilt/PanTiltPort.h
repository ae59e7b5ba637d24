#pragma once
// The pan-tilt COM port as every Sidus driver and the model probe use it: opened exclusively
// through the platform's COM mapping ("COM8:" -> $KVD_COM8), set up from the PANTILT_COMM_CFG
// settings string, written whole or one character at a time, read without waiting.
//
// One lock serialises the line: a stop sent from the command thread never lands in the middle
// of a command the driver thread is writing (the units would take the mix for one garbled
// command). A stop announces itself first, so an exchange that is only waiting for its reply
// gives the line up at once.
#include "platform/SerialDevice.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

class MessageSink;

class PanTiltPort {
public:
    // Message formats of one driver for the set-up failures; each takes the name (open) or the
    // error code (the others). Null: nothing logged for that step.
    struct OpenMessages {
        const char* open = nullptr;
        const char* openError = nullptr;
        const char* getState = nullptr;
        const char* setState = nullptr;
        const char* setup = nullptr;
    };

    // Opens and sets up the port; false after the first failing step, which is logged at level
    // 2 and leaves the port closed. `readConstantMs` is the read's total time-out (0: a read
    // returns at once with whatever has arrived).
    bool Open(const std::string& name, const std::string& settings, uint32_t readConstantMs, MessageSink* logger,
              const OpenMessages& messages);
    void Close();
    bool IsOpen();
    int LastError() const { return lastError_; }

    // The line lock. Exchanges take it for write, wait and read; a stop takes it through
    // LockForStop, which makes waiting exchanges cut their reply wait short.
    std::unique_lock<std::mutex> Lock() { return std::unique_lock<std::mutex>(lock_); }
    std::unique_lock<std::mutex> LockForStop();
    bool StopWaiting() const { return stopWaiting_.load() > 0; }

    // With the lock held. Paced writes put 60 ms after each character (the step controllers
    // lose characters sent faster) and stop at the first character that fails.
    bool Write(std::string_view text, bool paced);
    // One read of at most `maxBytes`; false when the read call failed.
    bool Read(std::string& reply, std::size_t maxBytes);
    // The end of a reply wait of `clockMs` on the platform clock that began at `since` (real
    // time). A unit answers in real time, but on a clock running faster than real time (the
    // simulated head) the wait passes sooner: this waits on, in real time, until a first byte
    // is there or `clockMs` of real time have passed since `since`. On a real-time clock the
    // wait has already taken that long and this returns at once.
    void AwaitReply(std::chrono::steady_clock::time_point since, uint32_t clockMs);
    // Reads and discards until a read brings nothing (or fails), at most `rounds` times.
    void Drain(std::size_t chunk, int rounds = 100);

private:
    std::mutex lock_;
    std::atomic<int> stopWaiting_{0};
    std::mutex deviceLock_;  // open/close against reads of another thread
    platform::SerialDevice device_;
    int lastError_ = 0;
};

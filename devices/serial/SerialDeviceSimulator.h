#pragma once
// Runs one simulated serial device on a pseudo-terminal: a thread reads what the driver
// writes, hands each complete command to the device model and writes the model's answer
// back. It can gate the device on its power line, keeps a transcript of the exchange for
// tests, and injects the faults a real line shows (silence, garbage, late answers, a hung
// unit).
//
// A unit answers in its own time, however busy the host is: the driver's read time-outs
// (500 ms for the optics boards) hold on real hardware whatever the load. The device thread
// therefore wakes on the request's bytes themselves (the pace below is for its timers only),
// answers a complete command before it reads on, and runs at a real-time priority where the
// process may set one, so that no thread of normal priority stands between the request and
// the answer; what it shares with other threads sits behind priority-inheriting mutexes. (The
// kernel hands a pseudo-terminal's bytes across in a worker thread of normal priority: that
// step, each way, is beyond the simulator.)
#include "devices/InheritingMutex.h"
#include "devices/RecordRing.h"
#include "devices/serial/PseudoTerminal.h"
#include "devices/serial/SerialDeviceModel.h"
#include "platform/Clock.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace devices {

enum class SerialFault {
    None,
    NoReply,       // commands are taken but not answered
    GarbageReply,  // the answer is replaced by bytes of the same length that mean nothing
    DelayedReply,  // the answer leaves after the injected delay
    Stall,         // the unit hangs: it reads nothing and answers nothing until cleared
};

struct TranscriptEntry {
    enum class Direction { Received, Sent };
    Direction direction = Direction::Received;
    std::string bytes;
    platform::SteadyTime time{};
};

class SerialDeviceSimulator {
public:
    // `name` is used in messages only ("SS250 pan-tilt").
    SerialDeviceSimulator(std::shared_ptr<SerialDeviceModel> model, std::string name);
    ~SerialDeviceSimulator();
    SerialDeviceSimulator(const SerialDeviceSimulator&) = delete;
    SerialDeviceSimulator& operator=(const SerialDeviceSimulator&) = delete;

    // Opens the pseudo-terminal and starts the device thread. False, with the reason in
    // LastError(), when the pseudo-terminal cannot be made.
    bool Start();
    // Stops and joins the device thread and closes the pseudo-terminal. Idempotent.
    void Stop();
    bool IsRunning() const { return thread_.joinable(); }
    // The device thread runs at the real-time priority (false while it has not started, or
    // where the process may not raise a thread's priority: its answers then wait for the
    // scheduler's turn like any other thread's).
    bool AtDevicePriority() const { return atDevicePriority_.load(); }
    // The device thread's real-time priority (SCHED_FIFO): above every thread of normal
    // priority and kept low among the real-time ones, below the kernel's own.
    static constexpr int kDevicePriority = 10;

    const std::string& Name() const { return name_; }
    const std::string& SlavePath() const { return pty_.SlavePath(); }
    const std::string& LastError() const { return lastError_; }
    SerialDeviceModel& Model() { return *model_; }

    // Power gate. A real unit only answers while its supply line is on; without a source the
    // flag of SetPowered decides (on by default). A source, once set, is asked on every pass
    // of the device loop (it must be cheap and thread-safe).
    void SetPowered(bool powered);
    void SetPowerSource(std::function<bool()> source);
    bool IsPowered() const;

    // Fault injection. `replies` is how many answers the fault affects (-1: until cleared);
    // Stall lasts until cleared whatever the count. `delay` is used by DelayedReply.
    void InjectFault(SerialFault fault, int replies = -1,
                     std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    void ClearFault();

    // Transcript of complete commands received and of bytes sent, oldest first: the newest
    // entries only (RecordRing), so a device can run for days.
    void SetTranscriptCapacity(std::size_t entries);
    std::vector<TranscriptEntry> Transcript() const;
    std::vector<std::string> ReceivedCommands() const;
    std::vector<std::string> SentReplies() const;
    void ClearTranscript();
    // Waits (real time, bounded) until at least `count` commands have come in since the
    // transcript was last cleared (also those the ring has dropped).
    bool WaitForCommands(std::size_t count, std::chrono::milliseconds timeout) const;
    // Bytes taken off the line while the unit was off (lost to it), so a test can wait until
    // what it wrote then has gone.
    uint64_t BytesLostWhileOff() const { return lostWhileOff_.load(); }

    // Points the COM name the driver is configured with ("COM8:") at this device's slave
    // path through the environment variable the platform's COM mapping reads (KVD_COM8).
    bool ExportAsComPort(std::string_view comName) const;
    // "COM8:" -> "KVD_COM8"; empty for a name that is not COMn.
    static std::string ComPortVariable(std::string_view comName);

private:
    struct PendingOutput {
        std::string bytes;
        platform::SteadyTime due{};
    };

    void Run();
    bool PoweredNow();
    bool StalledNow() const;
    void ProcessPendingInput();
    void QueueReply(std::string reply);
    void FlushDueOutput();
    void Record(TranscriptEntry::Direction direction, std::string bytes);

    std::shared_ptr<SerialDeviceModel> model_;
    std::string name_;
    std::string lastError_;
    PseudoTerminal pty_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> atDevicePriority_{false};

    mutable InheritingMutex powerMutex_;
    std::function<bool()> powerSource_;
    std::atomic<bool> poweredFlag_{true};
    bool lastPowered_ = true;  // device thread only
    std::atomic<uint64_t> lostWhileOff_{0};

    mutable InheritingMutex faultMutex_;
    SerialFault fault_ = SerialFault::None;
    int faultReplies_ = 0;
    std::chrono::milliseconds faultDelay_{0};

    // Device thread only.
    std::string pendingInput_;
    std::deque<PendingOutput> output_;

    mutable InheritingMutex transcriptMutex_;
    mutable std::condition_variable_any transcriptChanged_;
    RecordRing<TranscriptEntry> transcript_;
    std::size_t receivedCount_ = 0;
};

}  // namespace devices

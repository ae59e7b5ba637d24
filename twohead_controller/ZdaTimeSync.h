#pragma once
// The head's GPS time synchronisation ("Time Sync Thread"). The vehicle relays its GPS
// receiver's ZDA sentence as a UDP datagram once a second, and the GPS's PPS line drives a DAQ
// counter (devices::PpsCounter) that tells how many microseconds after the PPS edge the
// sentence arrived. From the sentence and that delay the head builds the exact UTC time and
// keeps its clock on it.
//
// The head never sets the machine's clock: it keeps a software clock (HeadClock: the host clock
// plus an offset) that the synchronisation adjusts and that stamps the head's time. The first
// good sentence after the two warm-up sentences sets the offset; later ones correct it when it
// is off by more than MIN_TIME_DIFF_UPDATE_MSEC.
//
// What reaches the clock is checked: the socket listens on the head's own address and takes
// datagrams from the vehicle's address only; a sentence must be framed "$...*hh" with a valid
// checksum and carry a date the calendar has; times are carried through the calendar (a carry
// past midnight reaches the day, month and year).
#include "devices/PpsCounter.h"
#include "devices/UdpLink.h"
#include "devices/ZdaSentence.h"
#include "platform/Clock.h"
#include "twohead_controller/HeadStatus.h"
#include "utils/HiResTimer.h"
#include "utils/Thread.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

class MessageSink;

// Status block fields of the time synchronisation (uint16 counters and delays).
namespace timesyncstatus {
inline constexpr size_t kPpsToZdaMs = 12;       // ms from the PPS edge to the last usable sentence
inline constexpr size_t kZdaWithoutPps = 14;    // sentences with no PPS edge since the previous one
inline constexpr size_t kZdaChecked = 16;       // sentences checked (all after the first two)
inline constexpr size_t kZdaRejected = 18;      // too late after the edge, other date, or the two instants
inline constexpr size_t kZdaChecked2 = 20;      // the same count as kZdaChecked
inline constexpr size_t kZdaUnusable = 22;      // receive attempts that gave no usable sentence
inline constexpr size_t kZdaReceiveAttempts = 24;
}  // namespace timesyncstatus

// The head's software clock: UTC = host clock + offset. The host clock is read as the system
// clock at construction plus the platform clock's steady time since then, divided by
// `timeScale`: a clock run that many times faster for the simulation (KVD_TIME_SCALE) shortens
// the head's waits, not its calendar, so the lines it stamps keep to the wall clock. A test's
// manual clock (scale 1) moves it as it moves. Thread-safe.
class HeadClock {
public:
    explicit HeadClock(double timeScale = 1.0);
    // Microseconds since 1970 of the host clock and of the software clock.
    int64_t HostMicroseconds() const;
    int64_t NowMicroseconds() const;
    int64_t NowMilliseconds() const { return FloorDiv(NowMicroseconds(), 1000); }
    devices::zda::ZdaTime Now() const { return devices::zda::FromUtcMilliseconds(NowMilliseconds()); }
    // From now on the software clock reads `utcMicroseconds`.
    void Set(int64_t utcMicroseconds);
    int64_t OffsetMicroseconds() const { return offsetUs_.load(); }
    uint64_t SetCount() const { return sets_.load(); }
    // Tests: the host clock reads `hostMicroseconds` now.
    void SetHostForTesting(int64_t hostMicroseconds);

    static int64_t FloorDiv(int64_t value, int64_t divisor)
    {
        return value >= 0 ? value / divisor : -((-value + divisor - 1) / divisor);
    }

private:
    const double timeScale_;
    std::atomic<int64_t> hostBaseUs_;
    std::atomic<int64_t> steadyBaseNs_;
    std::atomic<int64_t> offsetUs_{0};
    std::atomic<uint64_t> sets_{0};
};

// The platform clock the head runs on once started: waits, sleeps and stopwatches as the clock
// it wraps, calendar time (every TimeTag the head stamps: scan lines, records) from the head's
// software clock, in UTC. Installed by the head's start-up, removed when it ends.
class HeadTimeClock final : public platform::Clock {
public:
    HeadTimeClock(platform::Clock& inner, const HeadClock& clock) : inner_(inner), clock_(clock) {}
    platform::SteadyTime Now() override { return inner_.Now(); }
    platform::LocalTime LocalNow() override;
    void SleepMs(uint32_t milliseconds) override { inner_.SleepMs(milliseconds); }
    std::chrono::nanoseconds RealWaitFor(uint32_t milliseconds) override { return inner_.RealWaitFor(milliseconds); }

private:
    platform::Clock& inner_;
    const HeadClock& clock_;
};

class ZdaTimeSync {
public:
    static constexpr uint32_t kReceiveTimeoutMs = 2000;
    static constexpr double kSilenceSeconds = 10.0;
    static constexpr double kPpsMissingSeconds = 5.0;
    static constexpr size_t kMaxDatagram = 512;

    struct Settings {
        std::string bindAddress = "127.0.0.1";
        std::string vehicleAddress;  // empty: any sender
    };

    // counter and clock must outlive the object.
    ZdaTimeSync(MessageSink* logger, HeadStatus& status, int32_t udpPort, int32_t zdaToPpsMaxMsec, bool showErrors,
                int32_t minTimeDiffUpdateMsec, devices::PpsCounter& counter, HeadClock& clock, Settings settings);
    ~ZdaTimeSync();
    ZdaTimeSync(const ZdaTimeSync&) = delete;
    ZdaTimeSync& operator=(const ZdaTimeSync&) = delete;

    // Sets up the PPS counter and starts the thread; false (logged) when the counter cannot
    // be set up.
    bool Init();

    // One received datagram as the thread handles it (tests drive it directly, without the
    // thread). Returns true when it held a sentence that was processed.
    bool HandleDatagram(std::string_view datagram);

    uint16_t BoundPort() const { return boundPort_.load(); }
    uint32_t ZdaCount() const { return zdaCount_.load(); }
    bool Synchronised() const { return synchronised_.load(); }
    std::string LastSentence() const;

private:
    static void ThreadEntryPoint(void* self);
    void Run();
    bool OpenSocket();
    void Receive();
    void ProcessSentence(const std::string& sentence);
    void Count(size_t offset);
    void SetByte(size_t offset, uint8_t value);
    void SetWord(size_t offset, uint16_t value);

    MessageSink* logger_;
    HeadStatus& status_;
    int32_t udpPort_;
    int32_t zdaToPpsMaxMsec_;
    bool showErrors_;
    int32_t minTimeDiffUpdateMsec_;
    devices::PpsCounter& counter_;
    HeadClock& clock_;
    Settings settings_;
    Thread thread_{"Time Sync Thread", 6, 0x40000};

    std::mutex socketMutex_;  // guards open/shutdown against the destructor
    devices::UdpSocket socket_;
    std::atomic<bool> bound_{false};
    std::atomic<uint16_t> boundPort_{0};

    std::atomic<uint32_t> zdaCount_{0};
    std::atomic<bool> synchronised_{false};
    mutable std::mutex sentenceMutex_;
    std::string lastSentence_;
    HiResTimer zdaTimer_;  // since the last sentence
    HiResTimer ppsTimer_;  // since the PPS timer was last restarted
    bool refusedSenderLogged_ = false;
    bool bindFailureLogged_ = false;
};

#pragma once
// Tarvo_Test's GPS time relay ("Time Sync Thread"): reads the GPS receiver's ZDA sentences on a
// serial port (57,600 baud, 8N1) and sends each one, without its CR LF, as one 36-byte UDP
// datagram to the time port of each head that has an address.
//
// Framing: a sentence runs from '$' to CR LF; only a 38-byte sentence whose checksum holds is
// relayed, so a shifted block or line noise never reaches a head's clock. Bytes before the
// first line feed are discarded. After the first sentence, every 5 s without one logs
// "Error: Time Sync, NO Serial ZDA present"; the sentence being collected when data returns is
// completed and sent when it is whole, then whole sentences follow.
//
// Every failure of Init closes the serial port again, so a second "Start Time Sync TCP" can
// open it. A link whose send fails is closed, reported lost and set up again.
#include "devices/UdpLink.h"
#include "platform/SerialDevice.h"
#include "utils/HiResTimer.h"
#include "utils/Thread.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace tarvo {

class StatusLog;

class TimeSync {
public:
    static constexpr uint32_t kBaudRate = 57600;
    static constexpr double kSilenceSeconds = 5.0;
    static constexpr uint32_t kLinkRetryMs = 1000;

    explicit TimeSync(StatusLog& log);
    ~TimeSync();  // ends the thread, closes the port and the links
    TimeSync(const TimeSync&) = delete;
    TimeSync& operator=(const TimeSync&) = delete;

    // Opens the serial port (a COM name, mapped through KVD_COMn, or a device path), sets up
    // the links of the heads with a non-empty address and starts the thread. False (logged)
    // when anything fails or the relay already runs.
    bool Init(const std::string& portName, const std::string& addressA, int32_t portA, const std::string& addressB,
              int32_t portB);
    // The last sentence sent (without CR LF).
    std::string GetLastSentence() const;
    uint64_t SentencesSent() const { return sent_.load(); }
    uint64_t SilenceReports() const { return silenceReports_.load(); }
    bool IsRunning() const { return thread_.IsStarted(); }

    // The COM numbers the dialog offers: every KVD_COMn of the environment that names an
    // existing device, in increasing order.
    static std::vector<int> ListComPorts();

private:
    struct Link {
        std::string address;
        uint16_t port = 0;
        devices::UdpSocket socket;
        bool ready = false;
        int number = 1;
    };

    static void ThreadEntryPoint(void* self);
    void Run();
    bool SetUpLink(Link& link);
    void CheckLinks();
    void HandleByte(uint8_t byte);
    void Send(const std::string& text);
    void CloseAll();

    StatusLog& log_;
    Thread thread_{"Time Sync Thread", 0, 0x10000};
    platform::SerialDevice serial_;
    HiResTimer stopwatch_;
    Link linkA_;
    Link linkB_;

    // Thread only.
    bool syncing_ = true;
    bool awaitingFirstSync_ = true;
    std::string frame_;

    mutable std::mutex textMutex_;
    std::string lastSentence_;
    std::atomic<uint64_t> sent_{0};
    std::atomic<uint64_t> silenceReports_{0};
};

}  // namespace tarvo

#pragma once
// The control and text links of one head. The control thread ("Comm Control Thread") polls the
// head's status every 0.5 s and sends what the GUI queued: the GUI configuration (a start first
// fetches the head's calibration block with 2828, then sends 2822; a stop sends only 2822) and
// the laser power code (2835). The text thread ("Read Text Thread") takes the head's text
// packets, acknowledges each (2833) and passes the text to the message log.
//
// Threads: each link belongs to its thread; the supervisor (CommSubsystem) only sets request
// flags and reads state flags (atomics). The lock guards the status copy, the staged
// configuration and the gain value; the pending flags are set after it is released.
#include "protocol/NXPacket.h"
#include "protocol/NXStatusBlock.h"
#include "utils/TCPClient.h"
#include "utils/Thread.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class CalibrationStore;
class MessageSink;

class CommControl {
public:
    static constexpr uint32_t kReceiveTimeoutMs = 10000;
    static constexpr uint32_t kRefusedRetryMs = 100;
    static constexpr uint32_t kConnectRetryMs = 250;
    static constexpr uint32_t kPassMs = 50;
    static constexpr uint32_t kStatusPollMs = 500;
    static constexpr uint32_t kStatusLogMinMs = 9000;

    using StatusBlock = std::array<uint8_t, nxstatus::kBlockSize>;

    CommControl(MessageSink* log, uint16_t controlPort, uint16_t textPort, int head, CalibrationStore* calibration);
    ~CommControl();
    CommControl(const CommControl&) = delete;
    CommControl& operator=(const CommControl&) = delete;

    // Makes both clients for the address and starts the control thread, then the text thread.
    bool Open(const std::string& address);
    void RequestConnect(bool wait);
    // Ignored while a connection attempt is in progress.
    void RequestDisconnect(bool wait);
    // Ends the connection attempts in progress (a head that was disabled): the links stay down
    // until the next RequestConnect.
    void CancelConnect();

    bool ControlConnected() const { return control_.connected.load(); }
    bool TextConnected() const { return text_.connected.load(); }
    bool Connecting() const { return control_.connecting.load() || text_.connecting.load(); }
    // Times the control or the text link was up and then failed; a requested disconnect is no
    // failure (see DataComm::LinkFailures).
    uint32_t LinkFailures() const { return failures_.load(); }
    // The head answered a status poll on the present control link. A frozen head's kernel
    // still completes the connections on its listening sockets: only an answer shows the head
    // itself is there, and only an answer on this link makes the status copy current.
    bool Answered() const { return answered_.load(); }

    void QueueGuiConfig(const NXGuiConfig& config);
    void QueueGain(uint8_t code);
    bool GainPending() const { return gainPending_.load(); }
    bool ConfigPending() const { return configPending_.load(); }
    // Configurations with the emergency-stop byte set that the head acknowledged (2823).
    uint32_t EmergencyStopAcks() const { return emergencyStopAcks_.load(); }
    // Configurations of any kind that the head acknowledged.
    uint32_t ConfigAcks() const { return configAcks_.load(); }
    StatusBlock GetStatus() const;
    // The head's two periodic status lines to the day's log file.
    void LogStatus();
    int Head() const { return head_; }

private:
    struct Link {
        std::unique_ptr<TCPClient> client;
        std::atomic<bool> connected{false};
        std::atomic<bool> connectRequest{false};
        std::atomic<bool> disconnectRequest{false};
        std::atomic<bool> disconnectPending{false};
        std::atomic<bool> connecting{false};
    };

    static void ControlEntry(void* self);
    static void TextEntry(void* self);
    void ControlLoop();
    void TextLoop();
    // Disconnect and connect requests of a link; false when the pass has nothing more to do.
    bool ServeRequests(Link& link, Thread& thread);
    // A failed exchange: the link is down (counted once, unless a disconnect was asked for).
    void MarkDown(Link& link);
    bool Deliberate(const Link& link) const { return link.disconnectRequest.load() || stopping_.load(); }
    void SendGuiConfig();
    void SendGain();
    void PollStatus();
    void MaybeLogStatus();
    void ReadText();
    bool ReadAnswerHeader(uint16_t id, uint32_t dataLength);

    MessageSink* log_;
    uint16_t controlPort_;
    uint16_t textPort_;
    int head_;
    CalibrationStore* calibration_;

    std::atomic<bool> running_{false};
    std::atomic<bool> stopping_{false};      // the links are being destroyed
    std::atomic<bool> abortConnect_{false};  // ends a connection attempt in progress
    Link control_;
    Link text_;
    std::atomic<bool> configPending_{false};
    std::atomic<bool> gainPending_{false};
    std::atomic<uint32_t> failures_{0};
    std::atomic<bool> answered_{false};
    std::atomic<uint32_t> emergencyStopAcks_{0};
    std::atomic<uint32_t> configAcks_{0};
    bool gainFailureLogged_ = false;

    mutable std::mutex lock_;
    StatusBlock status_{};
    std::array<uint8_t, NXGuiConfig::kSize> staged_{};
    uint8_t gain_ = 1;

    NXGuiCFGPacket configPacket_;
    NXSensorStatusREQPacket statusRequest_;
    NXSensorCalREQPacket calibrationRequest_;
    NXGainPacket gainPacket_;
    NXTextACKPacket textAck_;

    platform::SteadyTime lastPoll_{};
    platform::SteadyTime lastStatusLog_{};

    Thread controlThread_{"Comm Control Thread", 0, 0x40000};
    Thread textThread_{"Read Text Thread", 0, 0x40000};
};

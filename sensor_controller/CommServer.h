#pragma once
// The controller's end of its links to the topside GUI ("Communication object"): the status
// and command link, the manual-mode data link and the raw-recording file link. This first
// version accepts the GUI on all three ports, re-accepts after a lost link and sends the status
// packets and texts of the Status Thread; reading the GUI's commands comes with the command
// dispatch.
//
// Ports: 2000, 2001 and 2002 on all local addresses, as the GUI expects. KVD_EC_BASE_PORT moves
// the three ports to base, base + 1, base + 2 and KVD_EC_BIND_ADDRESS binds them to one address
// instead (tests and a simulated sensor beside a real one use them).
#include "platform/Socket.h"
#include "utils/Semaphore.h"
#include "utils/Thread.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

class SensorData;
class StatusReporter;

class CommServer {
public:
    struct LinkSettings {
        std::string bindAddress = "0.0.0.0";
        uint16_t statusPort = 2000;
        uint16_t dataPort = 2001;
        uint16_t filePort = 2002;
    };
    // The defaults, changed by KVD_EC_BASE_PORT and KVD_EC_BIND_ADDRESS.
    static LinkSettings SettingsFromEnvironment();

    explicit CommServer(Semaphore& shutdownSignal);
    ~CommServer();
    CommServer(const CommServer&) = delete;
    CommServer& operator=(const CommServer&) = delete;

    void SetHub(SensorData* data) { data_ = data; }
    void SetStatusObject(StatusReporter* status) { status_ = status; }
    // The sensor title, logged after each connection; at most 255 characters are kept.
    void SetConnectMessage(std::string_view text);
    // Opens the three ports and starts the Connection Thread; false when the status port could
    // not be opened.
    bool Init();
    // All three links up.
    bool IsConnected() const { return connected_.load(); }
    // Reports a lost link once; the Connection Thread then closes and re-accepts all three.
    void SignalLinkLost();

    // Senders of the Status Thread (port 2000); false while the links are down or when the send
    // failed (the link is then reported lost).
    bool SendStatus(const uint8_t* statusBlock109, bool sendTime);
    bool SendText(uint8_t level, std::string_view text);
    bool SendEmergency(const std::array<uint8_t, 9>& faultFlags);

    // Stops and joins the Connection Thread (it logs through the status object, which the
    // teardown deletes first); the links stay as they are, so the last texts still go out.
    void StopConnectionThread();

    // The ports really bound (after Init), for logs and tests.
    LinkSettings BoundSettings() const { return bound_; }

private:
    static void ConnectionThreadEntry(void* self);
    void ConnectionLoop();
    bool AcceptInto(platform::Socket& listener, std::shared_ptr<platform::Socket>& peer);
    void CloseLinks();
    bool SendOnStatusLink(const uint8_t* bytes, std::size_t length);
    void Log(const std::string& text);

    Semaphore& shutdownSignal_;  // released by the shutdown command
    SensorData* data_ = nullptr;
    StatusReporter* status_ = nullptr;
    LinkSettings settings_;
    LinkSettings bound_;
    int gpsSyncClock_ = 0;

    std::unique_ptr<platform::Socket> statusListener_;
    std::unique_ptr<platform::Socket> dataListener_;
    std::unique_ptr<platform::Socket> fileListener_;
    mutable std::mutex peerLock_;  // guards the three peer pointers, not the sends
    std::shared_ptr<platform::Socket> statusPeer_;
    std::shared_ptr<platform::Socket> dataPeer_;
    std::shared_ptr<platform::Socket> filePeer_;
    std::mutex sendLock_;  // one packet at a time on port 2000

    std::atomic<bool> connected_{false};
    std::atomic<bool> restartLinks_{false};
    std::atomic<bool> linkLossReported_{false};
    std::mutex messageLock_;
    std::string connectMessage_;
    Thread connectionThread_{"Connection Thread", 0, 0x10000};
};

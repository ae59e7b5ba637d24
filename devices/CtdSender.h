#pragma once
// The vehicle's end of a sensor head's CTD link: a TCP client that connects to the head's CTD
// port and sends it a CtdPacket about every 500 ms. Used by the vehicle simulators and by the
// tests of the heads' CTD receivers.
//
// Values: whole numbers drawn around a fixed working point (temperature 10-12 degC, salinity
// 30-32 psu, pressure 500-502 dbar; the draw order is pressure, salinity, temperature), or,
// once forced, the forced temperature with salinity and pressure 0. The draws come from a
// generator with a fixed seed, so every run sends the same sequence.
#include "devices/CtdPacket.h"
#include "platform/Socket.h"
#include "utils/Thread.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>

class MessageSink;

class CtdSender {
public:
    static constexpr uint32_t kSendPeriodMs = 500;
    static constexpr uint32_t kConnectRetryMs = 500;

    explicit CtdSender(MessageSink* log = nullptr);
    ~CtdSender();  // stops and joins the thread, closes the link
    CtdSender(const CtdSender&) = delete;
    CtdSender& operator=(const CtdSender&) = delete;

    // Stores the head's address and CTD port and starts the "Write CTD" thread, which
    // connects (retrying every 500 ms until the head accepts) and then sends while enabled.
    // False when already started or the thread cannot be made.
    bool Init(const std::string& address, uint16_t port);
    void Stop();

    void SetSendingEnabled(bool enabled) { sendingEnabled_ = enabled; }
    // From now on the temperature is this value and salinity and pressure are 0.
    void SetForced(float temperature);
    // The last values sent, for a display.
    void GetValues(float& temperature, float& salinity, float& pressure) const;

    bool IsConnected() const { return connected_.load(); }
    uint64_t PacketsSent() const { return packetsSent_.load(); }

    // The next packet the sender would send (draws from the generator when not forced).
    CtdPacket NextPacket();

private:
    static void ThreadEntryPoint(void* self);
    void SendLoop();
    bool Connect();
    void Disconnect();

    MessageSink* log_;
    Thread thread_{"Write CTD"};
    std::string address_;
    uint16_t port_ = 0;

    std::mutex socketMutex_;  // guards the pointer; Stop shuts the socket down to wake a send
    std::shared_ptr<platform::Socket> socket_;
    std::atomic<bool> connected_{false};
    std::atomic<bool> sendingEnabled_{false};
    std::atomic<bool> forced_{false};
    std::atomic<float> forcedTemperature_{0.0f};
    std::atomic<uint64_t> packetsSent_{0};

    std::minstd_rand random_{1};  // sender thread only

    mutable std::mutex valuesMutex_;
    float temperature_ = 0.0f;
    float salinity_ = 0.0f;
    float pressure_ = 0.0f;
};

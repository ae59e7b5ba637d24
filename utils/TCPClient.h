#pragma once
// The GUI end of one TCP link to a controller: the topside's links to the sensor ("STATUS" on
// 2000, "DATA" on 2001, the file link on 2002) and the two-head GUI's links to each head
// (control, text and data; 10-byte NX headers). Each program passes its own retry policy in
// ConnectLimits; every attempt uses a new socket, since a socket whose connect failed cannot be
// used again. Connects with patient retries while the controller is not yet
// listening, reads exactly (headers, payloads), sends whole packets. Failures are a false result
// plus an error code and a line in the program's log; nothing is thrown.
//
// Threads: one thread may receive while another sends; the connection thread connects and
// disconnects while the others are parked. The socket is shared through a pointer taken under a
// lock, so a reader still in a receive when the link is dropped sees that receive fail instead
// of touching a closed descriptor.
#include "platform/Clock.h"
#include "platform/Socket.h"
#include "utils/ByteStream.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

class MessageSink;

class TCPClient final : public ByteStream {
public:
    static constexpr uint32_t kRetryMs = 1500;        // between refused connection attempts
    static constexpr uint32_t kAttemptMs = 5000;      // bound of one connection attempt
    static constexpr std::size_t kFlushBytes = 256;   // what the connect flush reads and drops

    struct ConnectLimits {
        const std::atomic<bool>* stop = nullptr;       // checked between attempts
        std::optional<platform::SteadyTime> deadline;  // none: retry while refused, without limit
        bool flush = true;                             // drop what the peer sent before the accept
        uint32_t retryMs = kRetryMs;                   // pause after a refused attempt
    };

    // `address` is a dotted IPv4 address or a host name (looked up at each connection).
    TCPClient(std::string address, uint16_t port, MessageSink* logger, std::string name = {});
    ~TCPClient() override;
    TCPClient(const TCPClient&) = delete;
    TCPClient& operator=(const TCPClient&) = delete;

    // Connects; on success sets the receive time-out (0: none), TCP_NODELAY and no linger.
    // Refused or timed-out attempts are retried every kRetryMs until the deadline or a stop; any
    // other failure returns false at once.
    bool Connect(uint32_t receiveTimeoutMs, const ConnectLimits& limits);
    bool Connect(uint32_t receiveTimeoutMs) { return Connect(receiveTimeoutMs, ConnectLimits{}); }
    // Ends sending, then closes; a receive in progress on another thread fails at once.
    bool Disconnect();

    bool IsConnected() const { return connected_.load(); }
    uint16_t LastError() const { return lastError_.load(); }
    // Bytes the connect flush of the present connection read and dropped (0 without a flush):
    // they were the peer's, for whoever counts what a peer sent.
    uint64_t FlushedBytes() const { return flushed_.load(); }
    // The socket of the present connection (null when none), for callers that speak a protocol
    // of their own on it; it stays valid while the caller holds the pointer.
    std::shared_ptr<platform::Socket> SharedSocket() const { return Current(); }
    const std::string& Name() const { return name_; }
    const std::string& Address() const { return address_; }
    uint16_t Port() const { return port_; }

    // Exact reads (a header, a payload); false with the error (kSocketPeerClosed when the peer
    // closed). The receive time-out set by Connect bounds each wait.
    bool ReadPacketHdr(std::span<uint8_t, 14> header, uint16_t& error);
    // The two-head lidar's 10-byte NX header.
    bool ReadPacketHdr(std::span<uint8_t, 10> header, uint16_t& error);
    bool ReadPacketData(std::span<uint8_t> payload, uint16_t& error);
    // One packet's wire image, all of it.
    bool SendPacket(std::span<const uint8_t> bytes);

    long ReceiveSome(std::span<uint8_t> out, uint16_t& error) override;
    bool SendAll(std::span<const uint8_t> bytes, uint16_t& error) override;

private:
    std::shared_ptr<platform::Socket> Current() const;

    std::string address_;
    uint16_t port_;
    MessageSink* logger_;
    std::string name_;
    mutable std::mutex mutex_;
    std::shared_ptr<platform::Socket> socket_;
    std::atomic<bool> connected_{false};
    std::atomic<uint16_t> lastError_{0};
    std::atomic<uint64_t> flushed_{0};
};

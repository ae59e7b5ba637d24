#pragma once
// The controller side of one TCP port: listen, accept one peer, and move whole packets.
//
// Packets are handed over as bytes (header followed by payload, contiguous): the packet
// classes live in protocol/ and call SendPacket(packet.GetPacket() bytes) themselves, so this
// helper does not depend on them.
//
// Reads are exact: ReadPacketHdr returns true only with all 14 header bytes, ReadPacketData
// only with all `length` bytes. Error codes are the Windows Sockets ones the callers print:
// 51 when the peer closed, 10060 for a receive time-out, otherwise the socket error.
//
// Threads: one thread opens and closes, one reads, one sends; Close from the opening thread
// wakes a reader or an Open blocked in accept (they then fail).
#include "platform/Clock.h"
#include "platform/Socket.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

class TCPServer {
public:
    static constexpr size_t kHeaderSize = 14;   // PacketHdr
    static constexpr size_t kMaxNameLength = 128;
    static constexpr int kBacklog = 5;
    static constexpr uint16_t kBufferTooSmall = 10040;  // WSAEMSGSIZE

    // Port 0 lets the system pick a free port at the first Open; later Opens reuse it.
    TCPServer(const char* name, uint16_t port);
    ~TCPServer();
    TCPServer(const TCPServer&) = delete;
    TCPServer& operator=(const TCPServer&) = delete;

    // The local address to listen on; default "0.0.0.0" (all local addresses).
    void SetBindAddress(const std::string& address);
    // The only peer address Open accepts (dotted IPv4); empty (the default) accepts any. A
    // client from another address is told on the console and disconnected, and Open fails.
    void SetAllowedPeer(const std::string& address);

    // Creates the listening socket, then blocks until one client connects. The receive
    // time-out (ms, 0 = none) applies to every read on the peer. Returns the connected flag.
    bool Open(uint32_t receiveTimeoutMs);
    // Closes listening and peer sockets, waits `settleMs` (platform clock; 500 ms unless an
    // owner that is going away asks for none), clears connected. True when both sockets were
    // open and closed.
    static constexpr uint32_t kCloseSettleMs = 500;
    bool Close(uint32_t settleMs = kCloseSettleMs);

    // For a server that takes one peer after another on the same listening socket: listens
    // (once; the socket is kept until Close) and waits at most `waitMs` (real time) for a client.
    // A client that connects while the previous peer is being let go waits in the backlog and is
    // the next one taken, instead of being reset with a listening socket made anew. False when
    // no client came in time (`*timedOut` set), or when listening or the accept failed.
    bool AcceptWithin(uint32_t receiveTimeoutMs, uint32_t waitMs, bool* timedOut = nullptr);
    // Waits at most `waitMs` (real time) for a client without taking it, so the owner can look
    // at its other links before it does. True when one is waiting, or when there is no listening
    // socket (the accept that follows reports it).
    bool ClientWaiting(uint32_t waitMs);
    // How many connected clients wait in the listening socket's backlog (0 when unknown).
    std::size_t ClientsWaiting();
    // For an owner that keeps clients waiting itself: the listening socket (made when there is
    // none; null when it cannot be had), a client taken from its backlog without becoming the
    // peer (null when none waits), and such a client made the peer as an accept would have made
    // it (false when it is refused or the listening socket was closed meanwhile).
    std::shared_ptr<platform::Socket> ListeningSocket() { return Listening(); }
    std::shared_ptr<platform::Socket> TakeWaitingClient();
    bool AdoptPeer(std::shared_ptr<platform::Socket> client, uint32_t receiveTimeoutMs);
    // Shuts the peer down (waking its readers and senders) and lets go of it; the listening
    // socket stays, and with it any client waiting in its backlog.
    void ClosePeer();

    // Sends all bytes of one packet; false when not connected or the send failed or was short.
    bool SendPacket(std::span<const uint8_t> packet);
    // Reads exactly 14 header bytes.
    bool ReadPacketHdr(std::span<uint8_t, kHeaderSize> header, uint16_t& errorCode);
    // Reads exactly `length` bytes into the start of `buffer`; a buffer smaller than `length`
    // is refused (kBufferTooSmall) before anything is read.
    bool ReadPacketData(std::span<uint8_t> buffer, uint16_t length, uint16_t& errorCode);
    // Reads exactly buffer.size() bytes, for links whose header is not the 14-byte one. False
    // unless all arrived; *received tells how many did (0 after an idle time-out).
    bool ReadExact(std::span<uint8_t> buffer, uint16_t& errorCode, size_t* received = nullptr);

    bool IsConnected() const { return connected_.load(); }
    // The port being listened on (useful with port 0); 0 while not listening.
    uint16_t ListeningPort() const { return boundPort_.load(); }
    uint16_t GetPort() const { return port_.load(); }
    const char* GetName() const { return name_.c_str(); }
    // The accepted peer (null while none), so the owner can log and check who connected.
    std::shared_ptr<platform::Socket> PeerSocket() const { return Peer(); }

private:
    void SetSocketOptions(platform::Socket& socket);
    std::shared_ptr<platform::Socket> Peer() const;
    // The listening socket, made when there is none; null (reported) when it cannot be had.
    std::shared_ptr<platform::Socket> Listening();
    // Keeps an accepted client as the peer, or refuses it (false) when it is not allowed or the
    // listening socket was closed meanwhile.
    bool TakePeer(const std::shared_ptr<platform::Socket>& listening, std::shared_ptr<platform::Socket> peer);

    // A listening socket that cannot be had (a port in use) is reported once per reason, and
    // tried again at most once a second however often Open is called.
    static constexpr uint32_t kListenRetryMs = 1000;
    uint16_t listenError_ = 0;
    platform::SteadyTime nextListen_{};

    std::string name_;
    // Written by the opening thread when the system picks the port, read by anyone.
    std::atomic<uint16_t> port_;
    std::string bindAddress_ = "0.0.0.0";
    std::string allowedPeer_;
    std::atomic<uint32_t> receiveTimeoutMs_{0};
    std::atomic<uint8_t> connected_{0};
    std::atomic<uint16_t> boundPort_{0};

    mutable std::mutex socketsMutex_;  // guards the two pointers, never held while blocking
    std::shared_ptr<platform::Socket> listening_;
    std::shared_ptr<platform::Socket> peer_;
    std::mutex sendMutex_;  // one packet goes out whole before the next starts
};

// How many connected clients wait in a listening socket's backlog (0 when unknown).
std::size_t ListenBacklog(const platform::Socket* listening);

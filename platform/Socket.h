#pragma once
// Windows Sockets stand-ins: an owned TCP socket with the few calls the programs make, and the
// error codes they print and compare. Linux differences handled here:
// - every send uses MSG_NOSIGNAL, so a send to a vanished peer fails instead of killing the
//   process with SIGPIPE;
// - listening sockets set SO_REUSEADDR, so a server re-binds its port at once after a link
//   loss (the old connection sits in TIME_WAIT for a minute);
// - Shutdown() wakes threads blocked in accept/recv on the socket (close alone does not on
//   Linux); the descriptor itself is closed only by the destructor, so share a Socket through
//   std::shared_ptr and no thread ever uses a number that was closed and given out again.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace platform {

// Error codes as the programs know them from Windows Sockets.
inline constexpr uint16_t kSocketPeerClosed = 51;       // the peer closed during a read
inline constexpr uint16_t kSocketTimedOut = 10060;      // WSAETIMEDOUT: receive time-out
inline constexpr uint16_t kSocketConnReset = 10054;     // WSAECONNRESET
inline constexpr uint16_t kSocketNotSocket = 10038;     // WSAENOTSOCK: closed or never made
inline constexpr uint16_t kSocketShutDown = 10058;      // WSAESHUTDOWN
inline constexpr uint16_t kSocketAddrInUse = 10048;     // WSAEADDRINUSE

// The Windows Sockets code of an errno value (other values are passed on as they are).
uint16_t SocketErrorFromErrno(int error);
// The system's reason for a socket error code (the text strerror gives for its errno), for
// messages; the number alone tells an operator nothing.
std::string SocketErrorText(uint16_t code);

inline constexpr uint16_t kSocketConnRefused = 10061;   // WSAECONNREFUSED
inline constexpr uint16_t kSocketHostNotFound = 11001;  // WSAHOST_NOT_FOUND

// The dotted IPv4 address of a host name or dotted address; false (kSocketHostNotFound) when
// the name does not resolve. A dotted address is taken as it is, without any lookup.
bool ResolveIPv4(const std::string& host, std::string& dotted, uint16_t* error = nullptr);

class Socket;
// The dotted IPv4 address of a connected socket's peer; empty when unknown.
std::string PeerAddressOf(const Socket& socket);

// WSAStartup. Nothing to start on Linux; kept so callers keep their start-up message path.
bool SocketStartup();

class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    bool Valid() const { return fd_ >= 0; }
    int Fd() const { return fd_; }

    // Creates a TCP listening socket on bindAddress ("0.0.0.0" for all local addresses, or a
    // dotted address) and port (0 picks a free port; see LocalPort). Null on failure with the
    // code in *error and the failing step ("socket", "bind", "listen") in *step.
    static std::unique_ptr<Socket> Listen(const std::string& bindAddress, uint16_t port, int backlog,
                                          uint16_t* error = nullptr, const char** step = nullptr);
    // Connects to address:port (for clients and tests). Null on failure.
    static std::unique_ptr<Socket> Connect(const std::string& address, uint16_t port, uint16_t* error = nullptr);
    // The same, but gives up when the connection is not made within `timeoutMs` (an unreachable
    // host otherwise holds a connect for minutes); a refused attempt fails at once. The time-out
    // is kSocketTimedOut.
    static std::unique_ptr<Socket> ConnectWithin(const std::string& address, uint16_t port, uint32_t timeoutMs,
                                                 uint16_t* error = nullptr);

    // Blocks until a client connects; null when the accept failed or Shutdown() was called.
    std::unique_ptr<Socket> Accept(uint16_t* error = nullptr);

    uint16_t LocalPort() const;

    bool SetReceiveTimeout(uint32_t milliseconds);  // 0: wait for ever
    bool SetNoDelay(bool on);
    bool SetNoLinger();  // close returns at once, pending data is still sent

    // Sends every byte (looping over short sends); false with the error code otherwise.
    bool SendAll(std::span<const uint8_t> bytes, uint16_t* error = nullptr);
    // One receive of at most buffer.size() bytes. >0: bytes received; 0: the peer closed
    // (error kSocketPeerClosed); -1: failure or time-out (error set).
    long ReceiveSome(std::span<uint8_t> buffer, uint16_t* error = nullptr);
    // Receives until the buffer is full. False when the peer closed, a time-out or an error
    // came first; *received tells how many bytes did arrive.
    bool ReceiveExact(std::span<uint8_t> buffer, uint16_t* error = nullptr, size_t* received = nullptr);

    // Wakes every thread blocked on this socket; reads and writes fail from then on.
    bool Shutdown();
    // Stops sending (the Windows shutdown(SD_SEND)) so the peer reads the end of the stream.
    bool ShutdownSend();

private:
    int fd_ = -1;
};

}  // namespace platform

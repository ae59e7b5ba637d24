/*
 * Wraps IPv4 TCP sockets and reports failures as Windows Sockets codes. A server goes through
 * Listen and Accept, a client through Connect or ConnectWithin, and both then exchange bytes with
 * SendAll, ReceiveSome and ReceiveExact. The connect calls take dotted addresses only, so a host
 * name has to pass through ResolveIPv4 first. Each new descriptor is given to a Socket at once, so
 * an early return closes it. Error codes travel through an optional out-parameter, which success
 * sets to 0.
 */
#include "platform/Socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace platform {
namespace {

void SetError(uint16_t* error, uint16_t value)
{
    if (error)
        *error = value;
}

// Empty text and "*" also mean all local addresses. Anything else must be dotted IPv4; a host name
// gives false, as nothing is looked up here.
bool ParseAddress(const std::string& text, in_addr& address)
{
    if (text.empty() || text == "0.0.0.0" || text == "*") {
        address.s_addr = htonl(INADDR_ANY);
        return true;
    }
    return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

}  // namespace

uint16_t SocketErrorFromErrno(int error)
{
    switch (error) {
    // A blocking socket whose receive time-out runs out reports EAGAIN, so EAGAIN counts as a
    // time-out here.
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Where both names have the same value, as on Linux, a second label would be a duplicate case
    // and not compile.
    case EWOULDBLOCK:
#endif
    case ETIMEDOUT:
        return kSocketTimedOut;
    case ECONNRESET:
        return kSocketConnReset;
    case EBADF:
    case ENOTSOCK:
        return kSocketNotSocket;
    case EPIPE:
    case ESHUTDOWN:
        return kSocketShutDown;
    case EADDRINUSE:
        return kSocketAddrInUse;
    case ECONNREFUSED:
        return kSocketConnRefused;
    default:
        // An errno without a case keeps its own number, so EINVAL comes out as 22.
        return static_cast<uint16_t>(error);
    }
}

std::string SocketErrorText(uint16_t code)
{
    switch (code) {
    // A peer's orderly close has no errno behind it, so its text is written out here.
    case kSocketPeerClosed:
        return "closed by the peer";
    case kSocketTimedOut:
        return std::strerror(ETIMEDOUT);
    case kSocketConnReset:
        return std::strerror(ECONNRESET);
    case kSocketNotSocket:
        return std::strerror(ENOTSOCK);
    case kSocketShutDown:
        return std::strerror(ESHUTDOWN);
    case kSocketAddrInUse:
        return std::strerror(EADDRINUSE);
    default:
        return std::strerror(code);
    }
}

bool SocketStartup()
{
    return true;
}

Socket::~Socket()
{
    if (fd_ >= 0)
        close(fd_);
}

std::unique_ptr<Socket> Socket::Listen(const std::string& bindAddress, uint16_t port, int backlog, uint16_t* error,
                                       const char** step)
{
    // Reads errno, so it must run straight after the call that failed. The Socket in the enclosing
    // function is destroyed only after this returns, so its close cannot change errno first.
    auto fail = [&](const char* what) -> std::unique_ptr<Socket> {
        SetError(error, SocketErrorFromErrno(errno));
        if (step)
            *step = what;
        return nullptr;
    };
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (!ParseAddress(bindAddress, address.sin_addr)) {
        // Malformed text makes inet_pton return 0 without setting errno, so a value is set for
        // fail to read.
        errno = EINVAL;
        return fail("bind");
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail("socket");
    auto sock = std::make_unique<Socket>(fd);
    const int one = 1;
    // Has to come before bind, the call that looks at this option.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return fail("bind");
    if (listen(fd, backlog) != 0)
        return fail("listen");
    SetError(error, 0);
    return sock;
}

std::unique_ptr<Socket> Socket::Connect(const std::string& addressText, uint16_t port, uint16_t* error)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (inet_pton(AF_INET, addressText.c_str(), &address.sin_addr) != 1) {
        SetError(error, SocketErrorFromErrno(EINVAL));
        return nullptr;
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        SetError(error, SocketErrorFromErrno(errno));
        return nullptr;
    }
    auto sock = std::make_unique<Socket>(fd);
    int rc;
    do {
        rc = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // The code is stored before the return destroys sock, whose close could overwrite errno.
        SetError(error, SocketErrorFromErrno(errno));
        return nullptr;
    }
    SetError(error, 0);
    return sock;
}

std::unique_ptr<Socket> Socket::ConnectWithin(const std::string& addressText, uint16_t port, uint32_t timeoutMs,
                                              uint16_t* error)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (inet_pton(AF_INET, addressText.c_str(), &address.sin_addr) != 1) {
        SetError(error, SocketErrorFromErrno(EINVAL));
        return nullptr;
    }
    // Non-blocking mode makes connect return at once with EINPROGRESS, which leaves the waiting to
    // poll and its time limit.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        SetError(error, SocketErrorFromErrno(errno));
        return nullptr;
    }
    auto sock = std::make_unique<Socket>(fd);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) {
            SetError(error, SocketErrorFromErrno(errno));
            return nullptr;
        }
        pollfd p{fd, POLLOUT, 0};
        int rc;
        do {
            // poll takes a signed int and treats a negative value as no limit, so larger time-outs
            // are capped at 0x7FFFFFFF.
            rc = poll(&p, 1, static_cast<int>(timeoutMs > 0x7FFFFFFFu ? 0x7FFFFFFFu : timeoutMs));
        } while (rc < 0 && errno == EINTR);
        if (rc == 0) {
            SetError(error, kSocketTimedOut);
            return nullptr;
        }
        // Writable only means that the attempt has ended. SO_ERROR tells how: 0 for connected, or
        // the reason, such as ECONNREFUSED, which becomes 10061.
        int soError = 0;
        socklen_t length = sizeof soError;
        if (rc < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &length) != 0 || soError != 0) {
            // errno holds the reason when poll or getsockopt itself failed; otherwise the reason
            // is in soError.
            SetError(error, SocketErrorFromErrno(rc < 0 ? errno : soError != 0 ? soError : errno));
            return nullptr;
        }
    }
    // Back to blocking: the callers read with receive time-outs.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    SetError(error, 0);
    return sock;
}

std::string PeerAddressOf(const Socket& socket)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    // An unconnected socket makes getpeername fail, and a family other than IPv4 could not be read
    // through sockaddr_in; both give an empty string.
    if (!socket.Valid() || ::getpeername(socket.Fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        address.sin_family != AF_INET)
        return {};
    char text[INET_ADDRSTRLEN] = {};
    if (!::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text))
        return {};
    return text;
}

// On failure dotted keeps its old content, because it is assigned only on the two successful
// paths.
bool ResolveIPv4(const std::string& host, std::string& dotted, uint16_t* error)
{
    in_addr numeric{};
    if (inet_pton(AF_INET, host.c_str(), &numeric) == 1) {
        dotted = host;
        SetError(error, 0);
        return true;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (host.empty() || getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) {
        SetError(error, kSocketHostNotFound);
        return false;
    }
    char text[INET_ADDRSTRLEN] = {};
    // The AF_INET hint limits the results to IPv4, which makes this cast valid. Only the first
    // result is used, and its text is copied out before the list is freed.
    const auto* in = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    const bool ok = inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr;
    freeaddrinfo(found);
    if (!ok) {
        SetError(error, kSocketHostNotFound);
        return false;
    }
    dotted = text;
    SetError(error, 0);
    return true;
}

std::unique_ptr<Socket> Socket::Accept(uint16_t* error)
{
    for (;;) {
        const int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            SetError(error, 0);
            return std::make_unique<Socket>(fd);
        }
        // A connection that was reset while waiting in the backlog is not a failure of the
        // listening socket; wait for the next one.
        if (errno == EINTR || errno == ECONNABORTED)
            continue;
        // After Shutdown() on the listening socket, Linux fails the accept with EINVAL, so the
        // loop ends here instead of retrying.
        SetError(error, SocketErrorFromErrno(errno));
        return nullptr;
    }
}

uint16_t Socket::LocalPort() const
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    // After Listen with port 0 this is the port the system picked. A result of 0 means that the
    // query failed or no port is bound yet.
    return ntohs(address.sin_port);
}

bool Socket::SetReceiveTimeout(uint32_t milliseconds)
{
    timeval tv{};
    // The value is split into whole seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
    tv.tv_sec = static_cast<time_t>(milliseconds / 1000);
    tv.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
    return setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

bool Socket::SetNoDelay(bool on)
{
    const int value = on ? 1 : 0;
    return setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) == 0;
}

bool Socket::SetNoLinger()
{
    linger value{};
    value.l_onoff = 0;
    return setsockopt(fd_, SOL_SOCKET, SO_LINGER, &value, sizeof value) == 0;
}

// One send may take only part of the data, so sent marks where the next one starts. On failure
// some bytes may already have gone out, and the caller is not told how many. An empty span
// succeeds without a send.
bool Socket::SendAll(std::span<const uint8_t> bytes, uint16_t* error)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            SetError(error, SocketErrorFromErrno(errno));
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    SetError(error, 0);
    return true;
}

// The buffer must not be empty: recv would return 0 for it, which is reported here as a close by
// the peer.
long Socket::ReceiveSome(std::span<uint8_t> buffer, uint16_t* error)
{
    for (;;) {
        const ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
        if (n > 0) {
            SetError(error, 0);
            return static_cast<long>(n);
        }
        if (n == 0) {
            SetError(error, kSocketPeerClosed);
            return 0;
        }
        if (errno == EINTR)
            continue;
        SetError(error, SocketErrorFromErrno(errno));
        return -1;
    }
}

bool Socket::ReceiveExact(std::span<uint8_t> buffer, uint16_t* error, size_t* received)
{
    size_t got = 0;
    bool ok = true;
    while (got < buffer.size()) {
        // Each pass asks only for the part still empty: with 10 bytes wanted and 4 received, the
        // next call gets the last 6. A receive time-out applies to each pass, not to the whole
        // buffer.
        const long n = ReceiveSome(buffer.subspan(got), error);
        if (n <= 0) {
            ok = false;
            break;
        }
        got += static_cast<size_t>(n);
    }
    if (received)
        *received = got;
    // Covers an empty buffer, for which the loop never runs. After a failure the code set by
    // ReceiveSome is left in place.
    if (ok)
        SetError(error, 0);
    return ok;
}

bool Socket::Shutdown()
{
    return fd_ >= 0 && shutdown(fd_, SHUT_RDWR) == 0;
}

bool Socket::ShutdownSend()
{
    // Only the sending side ends; data from the peer can still be received afterwards.
    return fd_ >= 0 && shutdown(fd_, SHUT_WR) == 0;
}

}  // namespace platform

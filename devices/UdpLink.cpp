/*
 * Wraps one IPv4 UDP socket, whose descriptor fd_ is -1 while closed. Open, which Bind also uses,
 * first drops a socket held before; sending, receiving and setting a time-out fail on a closed
 * one. Failures come back as false or -1, and where the caller passes an error pointer it gets a
 * socket code, translated from errno for system calls that fail.
 */
#include "devices/UdpLink.h"

#include "platform/Socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace devices {

namespace {

// Must run before any other call that can change errno.
uint16_t LastError()
{
    return platform::SocketErrorFromErrno(errno);
}

void SetError(uint16_t* error, uint16_t code)
{
    if (error)
        *error = code;
}

}  // namespace

bool IsDottedIPv4(const std::string& text)
{
    in_addr address{};
    return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

UdpSocket::~UdpSocket()
{
    Close();
}

bool UdpSocket::Open(uint16_t* error)
{
    Close();
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd_ < 0) {
        SetError(error, LastError());
        return false;
    }
    return true;
}

bool UdpSocket::Bind(const std::string& bindAddress, uint16_t port, uint16_t* error, const char** step)
{
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    // Tested before Open, so a bad address leaves a socket that is already open as it was.
    if (inet_pton(AF_INET, bindAddress.c_str(), &local.sin_addr) != 1) {
        SetError(error, platform::kSocketHostNotFound);
        if (step)
            *step = "address";
        return false;
    }
    if (!Open(error)) {
        if (step)
            *step = "socket";
        return false;
    }
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        // errno is read before Close, which may overwrite it.
        SetError(error, LastError());
        if (step)
            *step = "bind";
        Close();
        return false;
    }
    return true;
}

void UdpSocket::Close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

uint16_t UdpSocket::LocalPort() const
{
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return 0;
    return ntohs(local.sin_port);
}

bool UdpSocket::SetReceiveTimeout(uint32_t milliseconds)
{
    timeval tv{};
    tv.tv_sec = milliseconds / 1000;
    // 1500 ms gives 1 s and 500000 us; tv_usec has to stay below a million.
    tv.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
    return fd_ >= 0 && setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

long UdpSocket::ReceiveFrom(std::span<uint8_t> buffer, std::string& from, uint16_t* error)
{
    from.clear();
    if (fd_ < 0) {
        SetError(error, platform::kSocketNotSocket);
        return -1;
    }
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    ssize_t got;
    // A signal restarts the wait, with the full time-out again.
    do {
        got = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&peer), &length);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        // EAGAIN is how a receive reports that the SO_RCVTIMEO time ran out.
        SetError(error, errno == EAGAIN || errno == EWOULDBLOCK ? platform::kSocketTimedOut : LastError());
        return -1;
    }
    char text[INET_ADDRSTRLEN] = {};
    // peer starts zeroed, so a return without a sender address leaves from empty.
    if (peer.sin_family == AF_INET && inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text))
        from = text;
    return static_cast<long>(got);
}

bool UdpSocket::SendTo(const std::string& address, uint16_t port, std::span<const uint8_t> bytes, uint16_t* error)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1) {
        SetError(error, platform::kSocketHostNotFound);
        return false;
    }
    if (fd_ < 0) {
        SetError(error, platform::kSocketNotSocket);
        return false;
    }
    const ssize_t sent =
        ::sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (sent < 0) {
        SetError(error, LastError());
        return false;
    }
    if (static_cast<size_t>(sent) != bytes.size()) {
        SetError(error, platform::kSocketShutDown);
        return false;
    }
    return true;
}

// Leaves fd_ open, so its number cannot be reused while a reader is still coming out of
// ReceiveFrom; Close belongs after that.
void UdpSocket::Shutdown()
{
    if (fd_ >= 0)
        ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace devices

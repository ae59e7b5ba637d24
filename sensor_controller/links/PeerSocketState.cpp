/*
 * Asks the kernel about a connected TCP socket through poll, a peeking recv, ioctl and TCP_INFO,
 * so the byte stream stays whole for its real reader. No state is kept between calls. When the
 * kernel cannot answer, PeerClosed reports closed, while the time and count functions return 0.
 */
#include "sensor_controller/links/PeerSocketState.h"

#include "sensor_controller/links/CommServerInternal.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>

namespace comm_server_internal {

bool PeerClosed(const platform::Socket* socket)
{
    if (!socket || !socket->Valid())
        return true;
    // POLLRDHUP is reported only when asked for; the hang-up and error flags come regardless.
    pollfd state{socket->Fd(), POLLIN | POLLRDHUP, 0};
    int ready;
    do {
        ready = ::poll(&state, 1, 0);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0)
        return true;
    // Must come before the POLLIN test: a peer that sent 10 bytes and then closed raises both
    // flags, and counts as closed.
    if (state.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))
        return true;
    if (!(state.revents & POLLIN))
        return false;
    // Readable without the hang-up flag: data waits, or the end arrived with no flag set.
    uint8_t byte = 0;
    // MSG_PEEK leaves the byte queued, and MSG_DONTWAIT keeps the call from blocking on a blocking
    // socket.
    const ssize_t n = ::recv(socket->Fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0)
        return false;
    if (n == 0)
        return true;
    // These three errors only mean that nothing could be read just now, so the peer still counts
    // as open.
    return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

int64_t SinceLastArrivalMs(const platform::Socket* socket)
{
    if (!socket || !socket->Valid())
        return 0;
    int unread = 0;
    if (::ioctl(socket->Fd(), FIONREAD, &unread) != 0 || unread > 0)
        return 0;
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(socket->Fd(), IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
        return 0;
    return static_cast<int64_t>(info.tcpi_last_data_recv);
}

int64_t LastArrivalAtMs(const platform::Socket* socket)
{
    if (!socket || !socket->Valid())
        return 0;
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(socket->Fd(), IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
        return 0;
    // The kernel gives an age, not a time: at wall clock 10000 with an age of 250, the result is
    // 9750.
    return WallMs() - static_cast<int64_t>(info.tcpi_last_data_recv);
}

int UnreadBytes(const platform::Socket* socket)
{
    int unread = 0;
    if (!socket || !socket->Valid() || ::ioctl(socket->Fd(), FIONREAD, &unread) != 0)
        return 0;
    return unread;
}

std::string PeerAddressOf(const platform::Socket* socket)
{
    return socket ? platform::PeerAddressOf(*socket) : std::string();
}

}  // namespace comm_server_internal

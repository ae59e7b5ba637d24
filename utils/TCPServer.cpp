#include "utils/TCPServer.h"

#include "platform/Clock.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <poll.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

TCPServer::TCPServer(const char* name, uint16_t port)
    : name_(name ? std::string(name).substr(0, kMaxNameLength) : std::string()), port_(port)
{
    platform::SocketStartup();
}

TCPServer::~TCPServer()
{
    // Nobody is left to wait for the sockets to settle.
    Close(0);
}

void TCPServer::SetBindAddress(const std::string& address)
{
    bindAddress_ = address;
}

void TCPServer::SetAllowedPeer(const std::string& address)
{
    allowedPeer_ = address;
}

std::shared_ptr<platform::Socket> TCPServer::Listening()
{
    {
        std::lock_guard lock(socketsMutex_);
        if (listening_)
            return listening_;
    }
    if (listenError_ != 0 && platform::Now() < nextListen_) {
        platform::Sleep(50);  // the caller's loop does not spin while the port stays taken
        return nullptr;
    }
    uint16_t error = 0;
    const char* step = "socket";
    std::shared_ptr<platform::Socket> listening = platform::Socket::Listen(bindAddress_, port_.load(), kBacklog, &error, &step);
    if (!listening) {
        if (error != listenError_) {
            std::printf("Ethernet: cannot listen on %s port %u (%s, %s): %s%s; trying again every %u s\n",
                        bindAddress_.c_str(), static_cast<unsigned>(port_.load()), name_.c_str(), step,
                        platform::SocketErrorText(error).c_str(),
                        error == platform::kSocketAddrInUse ? " (another program holds the port)" : "",
                        static_cast<unsigned>(kListenRetryMs / 1000));
            std::fflush(stdout);
        }
        listenError_ = error == 0 ? platform::kSocketNotSocket : error;
        nextListen_ = platform::Now() + std::chrono::milliseconds(kListenRetryMs);
        return nullptr;
    }
    if (listenError_ != 0) {
        std::printf("Ethernet: listening on %s port %u (%s) now\n", bindAddress_.c_str(),
                    static_cast<unsigned>(listening->LocalPort()), name_.c_str());
        std::fflush(stdout);
        listenError_ = 0;
    }
    if (port_.load() == 0)
        port_ = listening->LocalPort();
    boundPort_ = listening->LocalPort();
    std::lock_guard lock(socketsMutex_);
    listening_ = listening;
    return listening;
}

bool TCPServer::TakePeer(const std::shared_ptr<platform::Socket>& listening, std::shared_ptr<platform::Socket> peer)
{
    if (!allowedPeer_.empty()) {
        const std::string from = platform::PeerAddressOf(*peer);
        if (from != allowedPeer_) {
            std::printf("Ethernet: refused a client from %s on port %u (%s): only %s may connect\n",
                        from.empty() ? "an unknown address" : from.c_str(), static_cast<unsigned>(boundPort_.load()),
                        name_.c_str(), allowedPeer_.c_str());
            std::fflush(stdout);
            // The listening socket goes first: a client that connects the moment the refused
            // one sees its end must be refused too, not left in a backlog nobody accepts.
            {
                std::lock_guard lock(socketsMutex_);
                if (listening_ == listening) {
                    listening_.reset();
                    boundPort_ = 0;
                }
            }
            listening->Shutdown();
            peer->Shutdown();
            return false;
        }
    }
    SetSocketOptions(*peer);
    {
        std::lock_guard lock(socketsMutex_);
        if (listening_ != listening) {
            peer->Shutdown();
            return false;  // closed while accepting
        }
        peer_ = std::move(peer);
    }
    connected_ = 1;
    return true;
}

bool TCPServer::Open(uint32_t receiveTimeoutMs)
{
    connected_ = 0;
    receiveTimeoutMs_ = receiveTimeoutMs;
    const std::shared_ptr<platform::Socket> listening = Listening();
    if (!listening)
        return false;
    // Blocks until a client connects or Close shuts the listening socket down.
    uint16_t error = 0;
    std::shared_ptr<platform::Socket> peer = listening->Accept(&error);
    if (!peer)
        return false;
    return TakePeer(listening, std::move(peer));
}

bool TCPServer::AcceptWithin(uint32_t receiveTimeoutMs, uint32_t waitMs, bool* timedOut)
{
    if (timedOut)
        *timedOut = false;
    connected_ = 0;
    receiveTimeoutMs_ = receiveTimeoutMs;
    const std::shared_ptr<platform::Socket> listening = Listening();
    if (!listening)
        return false;
    pollfd waiting{listening->Fd(), POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&waiting, 1, static_cast<int>(std::min<uint32_t>(waitMs, 0x7FFFFFFF)));
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) {
        if (timedOut)
            *timedOut = true;
        return false;
    }
    // A client is waiting (or the socket was shut down, which the accept then reports).
    uint16_t error = 0;
    std::shared_ptr<platform::Socket> peer = listening->Accept(&error);
    if (!peer)
        return false;
    return TakePeer(listening, std::move(peer));
}

bool TCPServer::ClientWaiting(uint32_t waitMs)
{
    const std::shared_ptr<platform::Socket> listening = Listening();
    if (!listening)
        return true;
    pollfd waiting{listening->Fd(), POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&waiting, 1, static_cast<int>(std::min<uint32_t>(waitMs, 0x7FFFFFFF)));
    } while (ready < 0 && errno == EINTR);
    return ready != 0;
}

std::shared_ptr<platform::Socket> TCPServer::TakeWaitingClient()
{
    const std::shared_ptr<platform::Socket> listening = Listening();
    if (!listening || !listening->Valid())
        return nullptr;
    // Not blocking for this one accept: a client reset between the look and the accept would
    // otherwise hold the caller until somebody else connects.
    const int flags = ::fcntl(listening->Fd(), F_GETFL);
    if (flags < 0 || ::fcntl(listening->Fd(), F_SETFL, flags | O_NONBLOCK) != 0)
        return nullptr;
    int fd;
    do {
        fd = ::accept4(listening->Fd(), nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && (errno == EINTR || errno == ECONNABORTED));
    ::fcntl(listening->Fd(), F_SETFL, flags);
    if (fd < 0)
        return nullptr;
    return std::make_shared<platform::Socket>(fd);
}

bool TCPServer::AdoptPeer(std::shared_ptr<platform::Socket> client, uint32_t receiveTimeoutMs)
{
    connected_ = 0;
    receiveTimeoutMs_ = receiveTimeoutMs;
    std::shared_ptr<platform::Socket> listening;
    {
        std::lock_guard lock(socketsMutex_);
        listening = listening_;
    }
    if (!client || !listening) {
        if (client)
            client->Shutdown();
        return false;
    }
    return TakePeer(listening, std::move(client));
}

std::size_t TCPServer::ClientsWaiting()
{
    return ListenBacklog(Listening().get());
}

std::size_t ListenBacklog(const platform::Socket* listening)
{
    if (!listening || !listening->Valid())
        return 0;
    // On a listening socket the kernel reports its accept queue's length as the unacknowledged
    // count.
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(listening->Fd(), IPPROTO_TCP, TCP_INFO, &info, &length) != 0 || info.tcpi_state != TCP_LISTEN)
        return 0;
    return info.tcpi_unacked;
}

void TCPServer::ClosePeer()
{
    std::shared_ptr<platform::Socket> peer;
    {
        std::lock_guard lock(socketsMutex_);
        peer.swap(peer_);
    }
    // Shutdown wakes whoever still reads or sends on it; the descriptor closes when the last
    // of them lets go, so nobody uses a number that was given out again.
    if (peer)
        peer->Shutdown();
    connected_ = 0;
}

void TCPServer::SetSocketOptions(platform::Socket& socket)
{
    socket.SetReceiveTimeout(receiveTimeoutMs_);
    socket.SetNoDelay(true);
    socket.SetNoLinger();
}

bool TCPServer::Close(uint32_t settleMs)
{
    std::shared_ptr<platform::Socket> listening;
    std::shared_ptr<platform::Socket> peer;
    {
        std::lock_guard lock(socketsMutex_);
        listening.swap(listening_);
        peer.swap(peer_);
    }
    // Shutdown wakes threads blocked on the sockets; the descriptors close when the last
    // user lets go of them, so no thread reads from a number that was given out again.
    if (listening)
        listening->Shutdown();
    if (peer)
        peer->Shutdown();
    const bool both = listening && peer;
    listening.reset();
    peer.reset();
    boundPort_ = 0;
    if (settleMs > 0)
        platform::Sleep(settleMs);
    connected_ = 0;
    return both;
}

std::shared_ptr<platform::Socket> TCPServer::Peer() const
{
    std::lock_guard lock(socketsMutex_);
    return peer_;
}

bool TCPServer::SendPacket(std::span<const uint8_t> packet)
{
    const auto peer = Peer();
    if (!peer)
        return false;
    std::lock_guard lock(sendMutex_);
    return peer->SendAll(packet);
}

bool TCPServer::ReadPacketHdr(std::span<uint8_t, kHeaderSize> header, uint16_t& errorCode)
{
    const auto peer = Peer();
    if (!peer) {
        errorCode = platform::kSocketNotSocket;
        return false;
    }
    return peer->ReceiveExact(header, &errorCode);
}

bool TCPServer::ReadPacketData(std::span<uint8_t> buffer, uint16_t length, uint16_t& errorCode)
{
    if (buffer.size() < length) {
        errorCode = kBufferTooSmall;
        return false;
    }
    const auto peer = Peer();
    if (!peer) {
        errorCode = platform::kSocketNotSocket;
        return false;
    }
    return peer->ReceiveExact(buffer.first(length), &errorCode);
}

bool TCPServer::ReadExact(std::span<uint8_t> buffer, uint16_t& errorCode, size_t* received)
{
    if (received)
        *received = 0;
    const auto peer = Peer();
    if (!peer) {
        errorCode = platform::kSocketNotSocket;
        return false;
    }
    return peer->ReceiveExact(buffer, &errorCode, received);
}

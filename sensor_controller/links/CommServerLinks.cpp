// CommServer's links: accepting and pairing the status, data and file links, restarts, the Link Guard Thread.

#include "sensor_controller/links/CommServer.h"

#include "platform/Clock.h"
#include "protocol/CommandIds.h"
#include "sensor_controller/SensorData.h"
#include "sensor_controller/links/CommServerInternal.h"
#include "sensor_controller/links/CommandTargets.h"
#include "sensor_controller/links/StatusReporter.h"
#include "sensor_controller/scan/AutoMode.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>

using namespace comm_server_internal;

namespace {

constexpr uint32_t kFileReceiveTimeoutMs = 3000;
// Elements are up to about 240 kB behind a 4 MiB send buffer: a GUI that has taken nothing for
// this long has stopped reading.
constexpr uint32_t kFileSendTimeoutMs = 10'000;
constexpr int kStatusSendBufferBytes = 8 * 1024;
// Read at a time from a topside waiting behind the holder: many packets per read.
constexpr std::size_t kWaitingDrainBytes = 16 * 1024;
// How long a restart waits at most (wall clock) for the Status Thread to print what is queued.
constexpr int64_t kTextPrintLimitMs = 3000;

// A send that blocks longer than this fails with a time-out instead of waiting for ever on a
// peer that no longer reads.
void SetSendTimeout(const platform::Socket* socket, uint32_t milliseconds)
{
    if (!socket || !socket->Valid())
        return;
    timeval limit{};
    limit.tv_sec = static_cast<time_t>(milliseconds / 1000);
    limit.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
    ::setsockopt(socket->Fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// True when the peer of a connected socket has closed its end (nothing read, nothing waited for).
// Bytes it sent before closing and nobody read do not make it look open: a topside that queued
// its links behind the one holding the sensor, sent its commands and went, has gone.
bool PeerClosed(const platform::Socket* socket)
{
    if (!socket || !socket->Valid())
        return true;
    pollfd state{socket->Fd(), POLLIN | POLLRDHUP, 0};
    int ready;
    do {
        ready = ::poll(&state, 1, 0);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0)
        return true;
    if (state.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))
        return true;
    if (!(state.revents & POLLIN))
        return false;
    // Readable without the hang-up flag: data waits, or the end arrived with no flag set.
    uint8_t byte = 0;
    const ssize_t n = ::recv(socket->Fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0)
        return false;
    if (n == 0)
        return true;
    return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

// How long ago the last bytes arrived from a connected socket's peer (the kernel's count, in
// milliseconds); 0 while some of them wait unread, as the peer is then not the one that is
// silent, and when unknown.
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

// When the last bytes arrived from a connected socket's peer (wall clock, the kernel's count),
// whether or not they have been read; 0 when unknown.
int64_t LastArrivalAtMs(const platform::Socket* socket)
{
    if (!socket || !socket->Valid())
        return 0;
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(socket->Fd(), IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
        return 0;
    return WallMs() - static_cast<int64_t>(info.tcpi_last_data_recv);
}

int UnreadBytes(const platform::Socket* socket)
{
    int unread = 0;
    if (!socket || !socket->Valid() || ::ioctl(socket->Fd(), FIONREAD, &unread) != 0)
        return 0;
    return unread;
}

// Waits at most `milliseconds` (real time) for a client on a listening socket; true when one
// is waiting (or the socket was shut down, which the accept then reports).
bool WaitForClient(const platform::Socket& listener, uint32_t milliseconds)
{
    if (!listener.Valid())
        return true;
    pollfd waiting{listener.Fd(), POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&waiting, 1, static_cast<int>(milliseconds));
    } while (ready < 0 && errno == EINTR);
    return ready != 0;
}

// The dotted IPv4 address of a connected socket's peer; empty when unknown.
std::string PeerAddressOf(const platform::Socket* socket)
{
    return socket ? platform::PeerAddressOf(*socket) : std::string();
}

}  // namespace
// ---------------------------------------------------------------------------------------------
// Links

bool CommServer::PeerAllowed(const std::string& address) const
{
    if (settings_.allowedTopside.empty())
        return true;
    for (const std::string& allowed : settings_.allowedTopside)
        if (allowed == address)
            return true;
    return false;
}

CommServer::AcceptResult CommServer::OpenStatusLink()
{
    // Reads wake every poll: an idle topside is waited for, a packet stopped half-way is not.
    // The accept itself wakes every poll too, so a stop or a given-up link never waits on a
    // socket that somebody else would have to close.
    // The topsides that waited while another held the sensor go first, in their order.
    uint64_t stale = 0;
    keepAliveAtAccept_ = false;
    lastSignAtAccept_ = 0;
    droppedNotice_.clear();
    {
        std::lock_guard lock(readerLock_);
        begunAtAccept_.clear();
    }
    if (!waiting_.empty()) {
        WaitingTopside next = std::move(waiting_.front());
        waiting_.pop_front();
        stale = next.staleBytes;
        keepAliveAtAccept_ = next.keepAlive;
        lastSignAtAccept_ = next.lastSignMs;
        droppedNotice_ = DroppedNotice(next);
        {
            std::lock_guard lock(readerLock_);
            begunAtAccept_ = std::move(next.begun);
        }
        if (!statusServer_->AdoptPeer(std::move(next.socket), kPollMs))
            return AcceptResult::Failed;
    } else {
        bool idle = false;
        if (!statusServer_->AcceptWithin(kPollMs, kPollMs, &idle))
            return idle ? AcceptResult::Idle : AcceptResult::Failed;
    }
    const std::string peer = PeerAddressOf(statusServer_->PeerSocket().get());
    // A client that gave up while it waited in the backlog (the listening socket is kept across
    // link restarts) is let go at once.
    if (PeerClosed(statusServer_->PeerSocket().get())) {
        LogLevel(kLevelWarning, "Ethernet: status link from %s given up (closed by the peer), waiting for the topside again",
                 peer.c_str());
        statusServer_->ClosePeer();
        OrphanQueuedLinks();
        return AcceptResult::Idle;
    }
    if (!PeerAllowed(peer)) {
        LogLevel(kLevelError, "Ethernet: refused status link from %s (not an allowed topside address)",
                 peer.c_str());
        statusServer_->ClosePeer();
        return AcceptResult::Failed;
    }
    statusPeerHost_ = peer;
    SetSendTimeout(statusServer_->PeerSocket().get(), kSendTimeoutMs);
    // Only small packets use this link: a small send buffer lets a topside that stopped reading
    // show as a send that cannot complete after seconds of status, not after minutes.
    if (auto socket = statusServer_->PeerSocket(); socket && socket->Valid()) {
        const int bytes = kStatusSendBufferBytes;
        ::setsockopt(socket->Fd(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    }
    staleBytesAtAccept_ = stale;
    statusAcceptedAtMs_ = WallMs();
    Log("Ethernet: status link from %s", peer.c_str());
    if (stale > 0)
        LogLevel(kLevelWarning, "Ethernet: the topside at %s queued %llu bytes of commands while another topside held the sensor: they will not act",
                 peer.c_str(), static_cast<unsigned long long>(stale));
    return AcceptResult::Taken;
}

CommServer::AcceptResult CommServer::OpenDataLink()
{
    // A topside that reconnects closes its old links and opens new ones in a moment: the data
    // client waiting now belongs to a status link newer than a held one whose peer has closed,
    // which is given up first. Taken now, the new data link would be paired with the dead status
    // link and the topside lost again at once, with its own status link left in the backlog.
    if (!dataServer_->ClientWaiting(kPollMs))
        return AcceptResult::Idle;
    if (StatusPeerGone())
        return AcceptResult::Idle;
    bool idle = false;
    if (!dataServer_->AcceptWithin(0, 0, &idle))
        return idle ? AcceptResult::Idle : AcceptResult::Failed;
    const std::string peer = PeerAddressOf(dataServer_->PeerSocket().get());
    if (orphanData_ > 0) {
        --orphanData_;
        LogLevel(kLevelWarning, "Ethernet: data link from %s closed: its topside closed its status link", peer.c_str());
        dataServer_->ClosePeer();
        return AcceptResult::Idle;
    }
    if (PeerClosed(dataServer_->PeerSocket().get())) {
        LogLevel(kLevelWarning, "Ethernet: data link from %s given up (closed by the peer)", peer.c_str());
        dataServer_->ClosePeer();
        return AcceptResult::Idle;
    }
    if (peer != statusPeerHost_) {
        LogLevel(kLevelError, "Ethernet: refused data link from %s (the status link is held by %s)", peer.c_str(),
                 statusPeerHost_.c_str());
        dataServer_->ClosePeer();
        return AcceptResult::Failed;
    }
    SetSendTimeout(dataServer_->PeerSocket().get(), kSendTimeoutMs);
    Log("Ethernet: data link from %s", peer.c_str());
    return AcceptResult::Taken;
}

CommServer::AcceptResult CommServer::OpenFileLink()
{
    std::shared_ptr<platform::Socket> listener;
    {
        std::lock_guard lock(fileLock_);
        listener = fileListener_;
    }
    if (!listener) {
        uint16_t error = 0;
        const char* step = "socket";
        listener = platform::Socket::Listen(settings_.bindAddress, filePort_.load(), 1, &error, &step);
        if (!listener) {
            // Said once per outage, not at every retry of the accept loop.
            if (!fileListenFailed_.exchange(true)) {
                std::printf("Ethernet: cannot listen for the file link on %s port %u (%s: %s); retrying\n",
                            settings_.bindAddress.c_str(), unsigned(filePort_.load()), step,
                            platform::SocketErrorText(error).c_str());
                std::fflush(stdout);
            }
            return AcceptResult::Failed;
        }
        fileListenFailed_ = false;
        filePort_ = listener->LocalPort();  // a port 0 setting keeps the one picked first
        std::lock_guard lock(fileLock_);
        fileListener_ = listener;
    }
    if (!WaitForClient(*listener, kPollMs))
        return AcceptResult::Idle;
    if (StatusPeerGone())
        return AcceptResult::Idle;
    std::shared_ptr<platform::Socket> peer = listener->Accept();
    if (!peer)
        return AcceptResult::Failed;
    const std::string address = PeerAddressOf(peer.get());
    if (orphanFile_ > 0) {
        --orphanFile_;
        LogLevel(kLevelWarning, "Ethernet: file link from %s closed: its topside closed its status link", address.c_str());
        peer->Shutdown();
        return AcceptResult::Idle;
    }
    if (PeerClosed(peer.get())) {
        LogLevel(kLevelWarning, "Ethernet: file link from %s given up (closed by the peer)", address.c_str());
        peer->Shutdown();
        return AcceptResult::Idle;
    }
    if (address != statusPeerHost_) {
        LogLevel(kLevelError, "Ethernet: refused file link from %s (the status link is held by %s)",
                 address.c_str(), statusPeerHost_.c_str());
        peer->Shutdown();
        return AcceptResult::Failed;
    }
    peer->SetReceiveTimeout(kFileReceiveTimeoutMs);
    // A GUI that stops reading the file link ends the transfer (and so lets go of the archive's
    // slot) instead of holding the send for ever.
    SetSendTimeout(peer.get(), kFileSendTimeoutMs);
    // The element after each "RD:" must not wait for the GUI's delayed acknowledgement.
    peer->SetNoDelay(true);
    peer->SetNoLinger();
    Log("Ethernet: file link from %s", address.c_str());
    std::lock_guard lock(fileLock_);
    filePeer_ = peer;
    return AcceptResult::Taken;
}

void CommServer::OrphanQueuedLinks()
{
    // A topside connects its status, data and file links in that order, and each backlog is
    // taken in the order it filled, so the links pair by their places in the backlogs. A data or
    // file link more than the status links still waiting belongs to the status link just found
    // closed: it is closed as it comes up, never paired with the status link of the topside
    // queued behind it. Probes on the status port alone leave no link over.
    const std::size_t statusWaiting = StatusLinksWaiting();
    if (!dataLinkUp_ && dataServer_->ClientsWaiting() > statusWaiting + orphanData_)
        ++orphanData_;
    std::shared_ptr<platform::Socket> listener;
    {
        std::lock_guard lock(fileLock_);
        listener = fileListener_;
    }
    if (!fileLinkUp_ && ListenBacklog(listener.get()) > statusWaiting + orphanFile_)
        ++orphanFile_;
}

void CommServer::WakeConnectionThread()
{
    if (wakeFd_ < 0)
        return;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
}

void CommServer::WaitWhileHolding(uint32_t milliseconds)
{
    if (restartLinks_ || connectionThread_.StopRequested())
        return;
    const std::shared_ptr<platform::Socket> listener = statusServer_->ListeningSocket();
    // The wake, the listening socket, then the status links of the topsides waiting behind the
    // holder: what they send is dropped as it comes.
    std::array<pollfd, 2 + kWaitingLimit> wait{};
    std::array<WaitingTopside*, kWaitingLimit> drained{};
    wait[0] = {wakeFd_, POLLIN, 0};
    wait[1] = {-1, POLLIN, 0};
    if (listener && listener->Valid())
        wait[1].fd = listener->Fd();
    std::size_t count = 2;
    for (WaitingTopside& waiting : waiting_) {
        if (count == wait.size())
            break;
        if (!waiting.behindHolder || waiting.ended || !waiting.socket || !waiting.socket->Valid())
            continue;
        drained[count - 2] = &waiting;
        wait[count++] = {waiting.socket->Fd(), POLLIN | POLLRDHUP, 0};
    }
    // A restart request written before the look above is still in the eventfd: no wake is lost.
    int ready;
    do {
        ready = ::poll(wait.data(), count, static_cast<int>(milliseconds));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0)
        return;
    if (wait[0].revents & POLLIN) {
        uint64_t wakes = 0;
        [[maybe_unused]] const ssize_t read = ::read(wakeFd_, &wakes, sizeof wakes);
    }
    for (std::size_t i = 2; i < count; ++i) {
        if (wait[i].revents == 0)
            continue;
        DrainWaitingTopside(*drained[i - 2]);
        // Its end closed (the rest of a packet begun will never come): not watched again.
        if (wait[i].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))
            drained[i - 2]->ended = true;
    }
    if (wait[1].revents & POLLIN)
        QueueWaitingTopside();
}

void CommServer::DrainWaitingTopside(WaitingTopside& waiting)
{
    const platform::Socket* socket = waiting.socket.get();
    if (!socket || !socket->Valid())
        return;
    if (kWaitingDrainBytes > waitingDrain_.size())
        waitingDrain_.resize(kWaitingDrainBytes);
    // Everything that has come is taken, so the socket never fills and the topside's kernel
    // never holds back what it sends; a topside that keeps sending is followed for a bounded
    // number of reads per wake, so the holder's restart and the other topsides are not kept
    // waiting.
    for (int reads = 0; reads < 64; ++reads) {
        const std::size_t kept = waiting.begun.size();
        std::copy(waiting.begun.begin(), waiting.begun.end(), waitingDrain_.begin());
        ssize_t n;
        do {
            n = ::recv(socket->Fd(), waitingDrain_.data() + kept, waitingDrain_.size() - kept, MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            waiting.ended = true;
            return;
        }
        if (n < 0)
            return;
        const std::size_t got = kept + static_cast<std::size_t>(n);
        // When they arrived, not when this wake came round to them.
        const int64_t arrivedAt = LastArrivalAtMs(socket);
        waiting.lastSignMs = std::max(waiting.lastSignMs, arrivedAt > 0 ? arrivedAt : WallMs());
        // Whole packets, and bytes that begin none (slid over as the reader does), are dropped;
        // a packet begun is kept until the rest has come.
        std::size_t used = 0;
        while (got - used >= PacketHdr::kSize) {
            const std::span<const uint8_t> rest(waitingDrain_.data() + used, got - used);
            PacketHdr header;
            const std::optional<uint32_t> payload =
                PacketHdr::Check(rest.first(PacketHdr::kSize), header) == PacketResult::Ok
                    ? PayloadBytesOnWire(header.GetType())
                    : std::nullopt;
            if (!payload || header.GetPayloadLength() != *payload) {
                ++used;
                ++waiting.droppedOtherBytes;
                continue;
            }
            const std::size_t whole = PacketHdr::kSize + *payload;
            if (rest.size() < whole)
                break;
            ECCmdPacket command;
            if (header.GetType() == PACKET_EC_CMD && command.Parse(rest.first(whole)) == PacketResult::Ok) {
                const uint8_t id = command.GetCommand().CommandId;
                // The keep-alive moves nothing: it only arms the dead-man's check, which then
                // ends this topside should it stop once it holds the sensor.
                if (id == ToByte(EcCommand::Command19)) {
                    waiting.keepAlive = true;
                } else {
                    waiting.droppedCommands[id] = true;
                    ++waiting.droppedPackets;
                }
            } else {
                ++waiting.droppedPackets;
            }
            used += whole;
        }
        waiting.begun.assign(waitingDrain_.begin() + static_cast<std::ptrdiff_t>(used),
                             waitingDrain_.begin() + static_cast<std::ptrdiff_t>(got));
        if (got < waitingDrain_.size())
            return;
    }
}

std::vector<std::string> CommServer::DroppedNotice(const WaitingTopside& waiting)
{
    std::vector<std::string> lines;
    if (waiting.droppedPackets == 0 && waiting.droppedOtherBytes == 0)
        return lines;
    char line[160];
    std::snprintf(line, sizeof line,
                  "Ethernet: the topside at %s sent %llu packet(s) while another topside held the sensor: dropped",
                  waiting.address.c_str(), static_cast<unsigned long long>(waiting.droppedPackets));
    lines.emplace_back(line);
    std::string commands;
    for (std::size_t id = 0; id < waiting.droppedCommands.size(); ++id)
        if (waiting.droppedCommands[id])
            commands += " " + std::to_string(id);
    if (!commands.empty())
        lines.push_back("     commands dropped:" + commands);
    if (waiting.droppedOtherBytes > 0) {
        std::snprintf(line, sizeof line, "     and %llu byte(s) that began no packet",
                      static_cast<unsigned long long>(waiting.droppedOtherBytes));
        lines.emplace_back(line);
    }
    return lines;
}

void CommServer::QueueWaitingTopside()
{
    std::shared_ptr<platform::Socket> client = statusServer_->TakeWaitingClient();
    if (!client)
        return;
    // Looked at after the accept, which came after the client connected: a holder's status link
    // still open now was open then, so the client waits behind it. One that has closed may be
    // that very topside reconnecting, which is served from its first byte.
    const bool behind = connected_ && !PeerClosed(statusServer_->PeerSocket().get());
    WaitingTopside waiting;
    waiting.socket = std::move(client);
    waiting.behindHolder = behind;
    waiting.address = PeerAddressOf(waiting.socket.get());
    if (waiting_.size() >= kWaitingLimit) {
        // Topsides that gave up while they waited (port probes among them) make room first.
        for (auto it = waiting_.begin(); it != waiting_.end();) {
            if (it->behindHolder && it->ended) {
                LogLevel(kLevelWarning, "Ethernet: status link from %s given up (closed by the peer while it waited)",
                         it->address.c_str());
                it = waiting_.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (waiting_.size() >= kWaitingLimit) {
        // Left in the backlog it would be taken only once the holder had gone, as a topside that
        // came in to a free sensor, and what it queued meanwhile would act: it is turned away.
        LogLevel(kLevelWarning, "Ethernet: the topside at %s refused: %zu topsides wait already for the sensor",
                 waiting.address.c_str(), waiting_.size());
        waiting.socket->Shutdown();
        return;
    }
    if (behind)
        LogLevel(kLevelWarning, "Ethernet: the topside at %s waits: the topside at %s holds the sensor",
                 waiting.address.c_str(), statusPeerHost_.c_str());
    waiting_.push_back(std::move(waiting));
}

void CommServer::MarkStaleBytes()
{
    for (WaitingTopside& waiting : waiting_) {
        if (!waiting.behindHolder || !waiting.socket || !waiting.socket->Valid())
            continue;
        // What has come since the last wake is dropped too; what is left is a packet begun,
        // which the reader is handed first and drops once it has come whole.
        if (!waiting.ended)
            DrainWaitingTopside(waiting);
        waiting.staleBytes = waiting.begun.size() + static_cast<uint64_t>(UnreadBytes(waiting.socket.get()));
        // Bytes of a packet begun count as a sign of life too.
        if (waiting.lastSignMs > 0 || waiting.staleBytes > 0)
            waiting.lastSignMs = std::max(waiting.lastSignMs, LastArrivalAtMs(waiting.socket.get()));
    }
}

void CommServer::CloseLinks()
{
    // Only the connections go: the listening sockets stay, so a topside that reconnects the
    // moment it dropped waits in their backlog and is taken as soon as the restart is through,
    // instead of being reset with listeners made anew.
    statusServer_->ClosePeer();
    dataServer_->ClosePeer();
    std::shared_ptr<platform::Socket> peer;
    {
        std::lock_guard lock(fileLock_);
        peer.swap(filePeer_);
    }
    if (peer)
        peer->Shutdown();
}

void CommServer::DrainReader()
{
    // The read side alone is shut: what has arrived stays readable, then the reader meets the
    // end of the stream at once instead of at its next poll.
    if (auto peer = statusServer_->PeerSocket(); peer && peer->Valid())
        ::shutdown(peer->Fd(), SHUT_RD);
    std::unique_lock lock(readerLock_);
    const bool released = readerReleased_.wait_for(lock, std::chrono::milliseconds(settings_.readerDrainLimitMs), [this] {
        return !readerHoldsLink_ || connectionThread_.StopRequested();
    });
    // A peer that keeps streaming is not followed further: nothing the reader takes from the old
    // connection after this acts.
    if (!released)
        readerCutOff_ = true;
}

void CommServer::RestartLinks()
{
    {
        // Against the reader taking the connection: from here on it takes no new one.
        std::lock_guard lock(readerLock_);
        connected_ = false;
    }
    statusLinkUp_ = false;
    dataLinkUp_ = false;
    fileLinkUp_ = false;
    // Every command that arrived before the link was lost is obeyed, in its order, before the
    // restart acts (a shutdown command among them; a laser-on among them is then switched off
    // here): the reader takes in what the connection holds before it is closed.
    DrainReader();
    // Everything the topsides waiting behind this one have sent so far never acts: the sensor
    // was not theirs when they sent it.
    MarkStaleBytes();
    // Looked at before the laser goes off: the laser-off alone stops a running scan, which can
    // then end before the look, and its closing texts would reach the next connection.
    AutoMode* autoMode = data_ ? data_->GetAuto() : nullptr;
    const bool scanning = autoMode && autoMode->IsScanActive();
    // A topside that can no longer see the sensor must not leave the laser firing.
    laserRequested_ = false;
    keepAliveSeen_ = false;
    targets_->RequestLaserState(0);
    targets_->SetScanning(0);
    // The topside closing its links after the shutdown command has lost nothing.
    if (shutdownCommanded_)
        Log("Ethernet: links closed after the shutdown command");
    else
        LogLevel(kLevelError, "WARNING: Ethernet Communications lost, Restarting...");
    std::printf("closing sockets\n");
    std::fflush(stdout);
    CloseLinks();
    // The GUI is accepted again at once and served its status, while the stopped scan winds
    // down: until it has, and the Status Thread has printed its closing texts on the console,
    // the texts stay off the link (they belong to the old connection) and the new connection's
    // packets other than its stop commands wait in order (the scan's laser-off cannot overtake a
    // laser-on of the next one); its stop commands act at once.
    announcePending_ = false;  // a greeting owed to the connection that just went
    if (scanning && !windingDown_) {
        windDownStartMs_ = WallMs();
        windDownIdleAtMs_ = 0;
        windingDown_ = true;
    }
}

void CommServer::CheckWindDown()
{
    if (!windingDown_)
        return;
    const int64_t now = WallMs();
    if (windDownIdleAtMs_ == 0) {
        AutoMode* autoMode = data_ ? data_->GetAuto() : nullptr;
        const bool active = autoMode && autoMode->IsScanActive();
        if (active && now - windDownStartMs_ <= static_cast<int64_t>(kScanWindDownMs))
            return;
        if (active)
            LogLevel(kLevelError, "WARNING: the stopped scan is still ending; taking the GUI's commands again");
        windDownIdleAtMs_ = now;
        return;
    }
    // Two passes of the Status Thread for the scan's last texts, then what is still queued.
    const int64_t idleFor = now - windDownIdleAtMs_;
    const auto drainMs = static_cast<int64_t>(settings_.textDrainMs);
    if (idleFor < drainMs)
        return;
    StatusReporter* status = data_ ? data_->GetStatus() : nullptr;
    if (status && !status->PendingTexts().empty() && idleFor < drainMs + kTextPrintLimitMs)
        return;
    windingDown_ = false;
    if (announcePending_.exchange(false) && connected_)
        AnnounceConnection();
}

void CommServer::AnnounceConnection()
{
    Log("Ethernet connection established with Brennic");
    std::string message;
    {
        std::lock_guard lock(messageLock_);
        message = connectMessage_;
    }
    if (!message.empty())
        Log("%s", message.c_str());
}

void CommServer::ConnectionLoop()
{
    Thread& self = connectionThread_;
    auto keepAccepting = [&] { return !self.StopRequested() && !restartLinks_ && !giveUpStatus_; };
    while (!self.StopRequested()) {
        if (restartLinks_.exchange(false)) {
            RestartLinks();
        } else if (giveUpStatus_) {
            LogLevel(kLevelWarning, "Ethernet: status link from %s given up (%s), waiting for the topside again",
                     statusPeerHost_.c_str(),
                     PeerClosed(statusServer_->PeerSocket().get()) ? "closed by the peer"
                                                                   : "no data and file link followed");
            if (PeerClosed(statusServer_->PeerSocket().get()))
                OrphanQueuedLinks();
            statusLinkUp_ = false;
            dataLinkUp_ = false;
            fileLinkUp_ = false;
            CloseLinks();
            std::lock_guard lock(linkStateLock_);
            giveUpStatus_ = false;
        } else {
            bool opened = false;
            // The GUI connects in this order; each accept waits until it does (or until the guard
            // gives the held status link up).
            // An accept that found nobody has already waited its poll; one that failed or
            // refused a client waits a poll before the next.
            auto accept = [&](std::atomic<bool>& up, AcceptResult (CommServer::*open)()) {
                const AcceptResult result = (this->*open)();
                up = result == AcceptResult::Taken;
                opened = opened || up;
                if (result == AcceptResult::Failed && keepAccepting())
                    self.SleepFor(kPollMs);
            };
            while (!statusLinkUp_ && keepAccepting())
                accept(statusLinkUp_, &CommServer::OpenStatusLink);
            while (statusLinkUp_ && !dataLinkUp_ && keepAccepting())
                accept(dataLinkUp_, &CommServer::OpenDataLink);
            while (dataLinkUp_ && !fileLinkUp_ && keepAccepting())
                accept(fileLinkUp_, &CommServer::OpenFileLink);
            bool nowConnected = false;
            if (opened && statusLinkUp_ && dataLinkUp_ && fileLinkUp_ && !restartLinks_) {
                // Against the guard: the links are either declared up or given up, never both.
                std::lock_guard lock(linkStateLock_);
                if (!giveUpStatus_) {
                    // Those still waiting wait behind this topside now.
                    for (WaitingTopside& waiting : waiting_)
                        waiting.behindHolder = true;
                    // The dead-man's check starts again: this topside may be one that never
                    // sends the keep-alive. One that waited behind the previous holder brings
                    // the keep-alive it sent meanwhile, and its silence counts from the last
                    // bytes it sent then: one that froze while it waited is not given the whole
                    // limit again.
                    keepAliveSeen_ = keepAliveAtAccept_;
                    laserRequested_ = false;
                    lastPacketAtMs_ = lastSignAtAccept_ > 0 ? lastSignAtAccept_ : WallMs();
                    ++linkGeneration_;
                    connected_ = true;
                    linkLossReported_ = false;
                    nowConnected = true;
                }
            }
            if (nowConnected) {
                // Said to this topside and on the console, whose copy is the controller's log.
                for (const std::string& line : droppedNotice_) {
                    std::printf("%s\n", line.c_str());
                    TellTopside(kLevelWarning, line);
                }
                std::fflush(stdout);
                droppedNotice_.clear();
                // Said to this topside: while a stopped scan winds down the texts stay off the
                // link, so the greeting waits for the end of the wind-down.
                if (windingDown_) {
                    announcePending_ = true;
                    if (!windingDown_ && announcePending_.exchange(false))
                        AnnounceConnection();
                } else {
                    AnnounceConnection();
                }
            }
            if (giveUpStatus_ || restartLinks_)
                continue;
        }
        if (connected_)
            WaitWhileHolding(kPollMs);
        else
            WaitForRestartRequest(kPollMs);
    }
}

void CommServer::WaitForRestartRequest(uint32_t milliseconds)
{
    std::unique_lock lock(restartWakeLock_);
    restartWake_.wait_for(lock, platform::RealWaitFor(milliseconds),
                          [this] { return restartLinks_.load() || connectionThread_.StopRequested(); });
}

void CommServer::GuardLoop()
{
    Thread& self = guardThread_;
    while (self.SleepFor(kGuardPollMs)) {
        CheckHeldStatusLink();
        CheckTopsideSilence();
        CheckWindDown();
    }
}

void CommServer::CheckTopsideSilence()
{
    if (!connected_ || restartLinks_ || linkLossReported_ || !keepAliveSeen_)
        return;
    const int64_t silentMs = WallMs() - lastPacketAtMs_.load();
    if (silentMs <= static_cast<int64_t>(settings_.topsideSilenceLimitMs))
        return;
    char reason[320];
    if (!laserRequested_ && !targets_->OutputsActive()) {
        // Nothing runs, but a stopped topside would hold the sensor for ever, the next one
        // waiting behind it unserved. Its kernel takes the status it is sent into a receive
        // window that stays open for minutes, so the keep-alive's silence is the sign.
        // Its packets may wait unread behind slow commands (a flood of them): the silence is
        // the topside's only when nothing has arrived from it either, and nothing waits.
        const int64_t quietMs =
            inboxWaiting_ > 0 ? 0 : std::min(silentMs, SinceLastArrivalMs(statusServer_->PeerSocket().get()));
        if (quietMs <= static_cast<int64_t>(settings_.idleSilenceLimitMs))
            return;
        std::snprintf(reason, sizeof reason,
                      "WARNING: the topside at %s has sent nothing for %.1f s (its keep-alive stopped) while nothing "
                      "runs: link lost, the sensor is free for the next topside",
                      statusPeerHost_.c_str(), static_cast<double>(quietMs) / 1000.0);
        SignalLinkLost(reason);
        return;
    }
    std::snprintf(reason, sizeof reason,
                  "WARNING: the topside at %s has sent nothing for %.1f s (its keep-alive stopped) while the laser "
                  "is on, a scan runs or the pan-tilt unit moves: link lost",
                  statusPeerHost_.c_str(), static_cast<double>(silentMs) / 1000.0);
    SignalLinkLost(reason);
}

void CommServer::CheckHeldStatusLink()
{
    std::lock_guard state(linkStateLock_);
    if (!giveUpStatus_) {
        if (!statusLinkUp_ || connected_ || restartLinks_ || !statusServer_)
            return;
        const bool closed = PeerClosed(statusServer_->PeerSocket().get());
        const bool overdue =
            WallMs() - statusAcceptedAtMs_.load() > static_cast<int64_t>(settings_.heldStatusLimitMs);
        if (!closed && !overdue)
            return;
        // The Connection Thread's accepts wake every poll and then see the flag.
        giveUpStatus_ = true;
    }
}

bool CommServer::StatusPeerGone()
{
    if (!PeerClosed(statusServer_->PeerSocket().get()))
        return false;
    std::lock_guard state(linkStateLock_);
    // The Connection Thread's accept loops see the flag and give the link up.
    giveUpStatus_ = true;
    return true;
}

void CommServer::SignalLinkLost(const char* reason)
{
    if (linkLossReported_.exchange(true))
        return;
    // Said once the link counts as lost, so the Status Thread keeps it for the console instead
    // of sending it to the topside that stopped listening.
    if (reason)
        LogLevel(kLevelError, "%s", reason);
    {
        std::lock_guard lock(restartWakeLock_);
        restartLinks_ = true;
    }
    restartWake_.notify_all();
    WakeConnectionThread();
    if (threadsStopped_)
        connected_ = false;
    platform::Sleep(500);
}

bool CommServer::WaitConnected(Thread& thread)
{
    while (!connected_) {
        if (!thread.SleepFor(kPollMs))
            return false;
    }
    return !thread.StopRequested();
}

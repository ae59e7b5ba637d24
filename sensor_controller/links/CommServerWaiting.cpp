// CommServer's topsides that wait while another holds the sensor: watched beside the holder's
// restart, what they send read and dropped as it comes, turned away beyond the limit.

#include "sensor_controller/links/CommServer.h"

#include "protocol/CommandIds.h"
#include "sensor_controller/links/CommServerInternal.h"
#include "sensor_controller/links/PeerSocketState.h"
#include "utils/MessageSink.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>

using namespace comm_server_internal;

namespace {

// Read at a time from a topside waiting behind the holder: many packets per read.
constexpr std::size_t kWaitingDrainBytes = 16 * 1024;

}  // namespace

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

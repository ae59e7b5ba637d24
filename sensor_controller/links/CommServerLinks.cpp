// CommServer's links: accepting and pairing the status, data and file links, restarts, the Link Guard Thread.

#include "sensor_controller/links/CommServer.h"

#include "platform/Clock.h"
#include "protocol/CommandIds.h"
#include "sensor_controller/core/SensorData.h"
#include "sensor_controller/core/StatusReporter.h"
#include "sensor_controller/links/CommServerInternal.h"
#include "sensor_controller/links/CommandTargets.h"
#include "sensor_controller/links/PeerSocketState.h"
#include "sensor_controller/scan/AutoMode.h"
#include "utils/NumberText.h"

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
    // A reader that has not yet taken this connection (it looks for one every poll, and the
    // topside may have been served, have sent its commands and be gone within one) takes it now.
    drainingReader_ = true;
    const bool released = readerReleased_.wait_for(lock, std::chrono::milliseconds(settings_.readerDrainLimitMs), [this] {
        return (!readerHoldsLink_ && readerGeneration_ == linkGeneration_.load()) || connectionThread_.StopRequested();
    });
    drainingReader_ = false;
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
    // What is still queued was said before the old scan's end was through: it stays off the new
    // link however late the Status Thread runs. Kept before the hold ends, so not one of those
    // texts goes out in between.
    if (status)
        status->KeepQueuedForConsole();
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
                    // Its reading is watched from its own first status on: it was sent nothing
                    // while it waited.
                    ResetStatusRead();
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
        CheckStatusRead();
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

void CommServer::ResetStatusRead()
{
    std::lock_guard lock(statusReadLock_);
    statusReadMark_ = 0;
    statusReadMarkAtMs_ = 0;
    unreadSinceMs_ = 0;
}

void CommServer::NoteStatusSent()
{
    std::lock_guard lock(statusReadLock_);
    if (unreadSinceMs_ == 0)
        unreadSinceMs_ = WallMs();
}

void CommServer::NoteStatusReadMark(uint32_t mark)
{
    if (mark == 0)
        return;  // an older topside: its keep-alive says nothing of its reading
    std::lock_guard lock(statusReadLock_);
    // The first mark of a connection counts as a move: what was sent before it may be what it
    // read since.
    if (mark != statusReadMark_) {
        statusReadMark_ = mark;
        unreadSinceMs_ = 0;
    }
    statusReadMarkAtMs_ = WallMs();
}

void CommServer::CheckStatusRead()
{
    if (!connected_ || restartLinks_ || linkLossReported_)
        return;
    int64_t unreadMs = 0;
    {
        std::lock_guard lock(statusReadLock_);
        if (statusReadMark_ == 0 || unreadSinceMs_ == 0)
            return;
        // Decided on a keep-alive read once the limit had passed: one sent later would have shown
        // any read since, so a reader that lags behind the topside never drops it on old news.
        unreadMs = statusReadMarkAtMs_ - unreadSinceMs_;
    }
    if (unreadMs < static_cast<int64_t>(kUnreadStatusLimitMs))
        return;
    char reason[320];
    std::snprintf(reason, sizeof reason,
                  "WARNING: the topside at %s reads nothing of its status link: its keep-alive shows nothing read "
                  "for %s s while the sensor sent to it: link lost, the sensor is free for the next topside",
                  statusPeerHost_.c_str(), numtext::Fixed(static_cast<double>(unreadMs) / 1000.0, 1).c_str());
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

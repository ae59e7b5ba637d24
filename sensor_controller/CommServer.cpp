#include "sensor_controller/CommServer.h"

#include "platform/Clock.h"
#include "platform/PowerControl.h"
#include "protocol/DigitizerCFGPacket.h"
#include "protocol/EnvPacket.h"
#include "protocol/FullCFGPacket.h"
#include "protocol/ManModeAcqPacket.h"
#include "protocol/ScanLogPacket.h"
#include "protocol/ScannerCFGPacket.h"
#include "protocol/StatusPacket.h"
#include "protocol/TextPacket.h"
#include "protocol/TimePacket.h"
#include "protocol/EmergencyShutdownPacket.h"
#include "protocol/CommandIds.h"
#include "sensor_controller/AutoMode.h"
#include "sensor_controller/CommandTargets.h"
#include "sensor_controller/AuxSensor.h"
#include "sensor_controller/ControllerParams.h"
#include "sensor_controller/Electronics.h"
#include "sensor_controller/FileTransfer.h"
#include "sensor_controller/ManualModeControl.h"
#include "sensor_controller/MicroP.h"
#include "sensor_controller/PanTilt.h"
#include "sensor_controller/RawArchive.h"
#include "sensor_controller/Scanner.h"
#include "sensor_controller/SensorData.h"
#include "sensor_controller/SensorProcessing.h"
#include "sensor_controller/StatusReporter.h"
#include "utils/HiResTimer.h"
#include "utils/MessageSink.h"

#include <algorithm>

#include <sys/ioctl.h>
#include "utils/TimeTag.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

namespace {

constexpr uint32_t kPollMs = 250;
constexpr uint32_t kFileReceiveTimeoutMs = 3000;
constexpr uint32_t kFileReadyWaitMs = 250;  // so the Write Data Thread notices a stop
// Elements are up to about 240 kB behind a 4 MiB send buffer: a GUI that has taken nothing for
// this long has stopped reading.
constexpr uint32_t kFileSendTimeoutMs = 10'000;
// How far the reader slides over garbage looking for the next header before it gives the link
// up: more than any packet the GUI sends.
constexpr uint32_t kMaxResyncBytes = 64 * 1024;
constexpr int kStatusSendBufferBytes = 8 * 1024;
// How often the guard looks at a status link held while the other two are awaited.
constexpr uint32_t kGuardPollMs = 50;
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

// Link time-outs are the topside's real time: KVD_TIME_SCALE speeds up the simulated head only.
int64_t WallMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Text fields of the job block arrive from the GUI as fixed arrays: one without its zero would
// be stored as sent and read past its end by every reader of the recording.
template <std::size_t N>
void Terminate(char (&field)[N])
{
    SetCfgText(field, CfgText(field));
}

uint16_t PortFromEnvironment(const char* name, uint16_t fallback, uint16_t offset)
{
    const char* text = std::getenv(name);
    if (!text || !*text)
        return fallback;
    char* end = nullptr;
    const long base = std::strtol(text, &end, 10);
    if (*end != '\0' || base < 1 || base + offset > 65535) {
        std::printf("Ignoring %s=%s: not a port number\n", name, text);
        return fallback;
    }
    return static_cast<uint16_t>(base + offset);
}

// The dotted IPv4 address of a connected socket's peer; empty when unknown.
std::string PeerAddressOf(const platform::Socket* socket)
{
    if (!socket || !socket->Valid())
        return {};
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getpeername(socket->Fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        address.sin_family != AF_INET)
        return {};
    char text[INET_ADDRSTRLEN] = {};
    if (!::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text))
        return {};
    return text;
}

struct PacketNames {
    const char* console;
    const char* log;
};

// The messages of a payload that could not be read, by packet type.
const PacketNames* ReadErrorNames(uint16_t type)
{
    static const PacketNames digitizer{"EC Comm, Packet Data Read Error, PACKET_TYPE_DIGITIZER_CFG:",
                                       "Ethernet Comm Read Error, PACKET_TYPE_DIGITIZER_CFG: %s"};
    static const PacketNames scanner{"EC Comm, Packet Data Read Error, PACKET_TYPE_SCANNER_CFG:",
                                     "Ethernet Comm Read Error, PACKET_TYPE_SCANNER_CFG: %s"};
    static const PacketNames full{"EC Comm, Packet Data Read Error, PACKET_TYPE_FULL_CFG:",
                                  "Ethernet Comm Read Error, PACKET_TYPE_FULL_CFG: %s"};
    static const PacketNames command{"EC Comm, Packet Data Read Error, PACKET_TYPE_EC_COMMAND:",
                                     "Ethernet Comm Read Error, PACKET_TYPE_EC_COMMAND: %s"};
    static const PacketNames time{"EC Comm, Packet Data Read Error, PACKET_TYPE_TIME:",
                                  "Ethernet Comm Read Error, PACKET_TYPE_TIME: %s"};
    static const PacketNames env{"EC Comm, Packet Data Read Error, PACKET_TYPE_ENV:",
                                 "Ethernet Comm Read Error, PACKET_TYPE_ENV: %s"};
    switch (type) {
        case PACKET_DIGITIZER_CFG: return &digitizer;
        case PACKET_SCANNER_CFG: return &scanner;
        case PACKET_FULL_CFG: return &full;
        case PACKET_EC_CMD: return &command;
        case PACKET_TIME: return &time;
        case PACKET_ENV: return &env;
        default: return nullptr;
    }
}

}  // namespace

CommServer::LinkSettings CommServer::SettingsFromEnvironment()
{
    LinkSettings settings;
    settings.statusPort = PortFromEnvironment("KVD_EC_BASE_PORT", 2000, 0);
    settings.dataPort = PortFromEnvironment("KVD_EC_BASE_PORT", 2001, 1);
    settings.filePort = PortFromEnvironment("KVD_EC_BASE_PORT", 2002, 2);
    if (const char* address = std::getenv("KVD_EC_BIND_ADDRESS"); address && *address)
        settings.bindAddress = address;
    if (const char* older = std::getenv("KVD_TOPSIDE_WITHOUT_KEEPALIVE"); older && std::string_view(older) == "1")
        settings.topsideWithoutKeepAlive = true;
    if (const char* allowed = std::getenv("KVD_TOPSIDE_ALLOWED_ADDRESS"); allowed && *allowed) {
        std::string list = allowed;
        std::size_t start = 0;
        while (start <= list.size()) {
            std::size_t end = list.find(',', start);
            if (end == std::string::npos)
                end = list.size();
            std::string item = list.substr(start, end - start);
            item.erase(0, item.find_first_not_of(' '));
            item.erase(item.find_last_not_of(' ') + 1);
            if (!item.empty())
                settings.allowedTopside.push_back(item);
            start = end + 1;
        }
    }
    return settings;
}

CommServer::CommServer(Semaphore& shutdownSignal) : CommServer(shutdownSignal, SettingsFromEnvironment()) {}

CommServer::CommServer(Semaphore& shutdownSignal, LinkSettings settings)
    : shutdownSignal_(shutdownSignal), settings_(std::move(settings)),
      componentTargets_(std::make_unique<ComponentTargets>(data_)), targets_(componentTargets_.get())
{
    fileReady_.Wait(0);  // starts unavailable: the archive releases it per streamed recording
    filePort_ = settings_.filePort;
}

CommServer::~CommServer()
{
    StopConnectionThread();
    // Every thread that used the links is joined: no wait for the sockets to settle is owed
    // to anybody, and the teardown does not pay a second for it.
    if (statusServer_)
        statusServer_->Close(0);
    if (dataServer_)
        dataServer_->Close(0);
    std::shared_ptr<platform::Socket> listener, peer;
    {
        std::lock_guard lock(fileLock_);
        listener.swap(fileListener_);
        peer.swap(filePeer_);
    }
    if (peer) {
        peer->ShutdownSend();
        platform::Sleep(100);
        peer->Shutdown();
    }
    if (listener) {
        listener->Shutdown();
        platform::Sleep(100);
    }
    fileReady_.Close();
}

void CommServer::StopConnectionThread()
{
    if (threadsStopped_.exchange(true))
        return;
    readThread_.RequestStop();
    writeThread_.RequestStop();
    connectionThread_.RequestStop();
    guardThread_.RequestStop();
    panTiltThread_.RequestStop();
    {
        std::lock_guard lock(restartWakeLock_);
    }
    restartWake_.notify_all();
    {
        std::lock_guard lock(panTiltQueueLock_);
        panTiltQueue_.clear();  // nothing waiting is started any more
    }
    panTiltWake_.notify_all();
    if (panTiltProbeCancel_)
        panTiltProbeCancel_();
    // Wake each thread where it blocks without closing the status and data links: the Write
    // Data Thread on its signal or its 3 s receive, the Read Commands Thread in its read (the
    // receive side alone is shut, so the last texts still go out). The Connection Thread's
    // accepts end within a poll by themselves.
    if (statusServer_)
        if (auto peer = statusServer_->PeerSocket())
            ::shutdown(peer->Fd(), SHUT_RD);
    fileReady_.Release();
    guardThread_.Join();
    connectionThread_.Join();
    writeThread_.Join();
    readThread_.Join();
    panTiltThread_.Join();
    readLink_.reset();
    // Nobody restarts the links any more: a later loss shows as "not connected" at once, so the
    // Status Thread prints its texts instead of retrying them.
    if (restartLinks_)
        connected_ = false;
}

void CommServer::ReleasePanTiltDrivers()
{
    if (data_)
        data_->SetPanTiltModels(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    for (auto& model : panTiltModels_)
        model.reset();
}

void CommServer::SetPanTiltProbe(PanTiltProbe probe, PanTiltDriverFactory factory, PanTiltProbeCancel cancel)
{
    panTiltProbe_ = std::move(probe);
    panTiltFactory_ = std::move(factory);
    panTiltProbeCancel_ = std::move(cancel);
}

void CommServer::SetConnectMessage(std::string_view text)
{
    std::lock_guard lock(messageLock_);
    connectMessage_ = std::string(text.substr(0, 255));
}

MessageSink* CommServer::Logger() const
{
    if (status_)
        return status_;
    return data_ ? data_->GetStatus() : nullptr;
}

void CommServer::LogV(int level, const char* format, va_list args)
{
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    MessageSink* log = Logger();
    if (!log)
        return;
    if (level < 0)
        log->LogMessage("%s", text);
    else
        log->LogMessageLevel(static_cast<uint8_t>(level), "%s", text);
}

void CommServer::Log(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    LogV(-1, format, args);
    va_end(args);
}

void CommServer::LogLevel(uint8_t level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    LogV(level, format, args);
    va_end(args);
}

void CommServer::SetCommandTargets(CommandTargets* targets)
{
    targets_ = targets ? targets : componentTargets_.get();
}

CommServer::LinkSettings CommServer::BoundSettings() const
{
    LinkSettings bound = settings_;
    bound.statusPort = statusServer_ ? statusServer_->GetPort() : 0;
    bound.dataPort = dataServer_ ? dataServer_->GetPort() : 0;
    bound.filePort = filePort_.load();
    return bound;
}

bool CommServer::Init()
{
    if (!status_ && data_)
        status_ = data_->GetStatus();
    statusServer_ = std::make_unique<TCPServer>("CommServerStatus", settings_.statusPort);
    dataServer_ = std::make_unique<TCPServer>("CommServerData", settings_.dataPort);
    statusServer_->SetBindAddress(settings_.bindAddress);
    dataServer_->SetBindAddress(settings_.bindAddress);

    gpsSyncClock_ = 0;
    ControllerParams params(status_);
    if (params.Read(false)) {
        int32_t value = 0;
        if (params.GetInt("GPS_SYNC_CLOCK", value))
            gpsSyncClock_ = value;
    }

    // The setting takes away the dead-man's check for such a topside: said at every start, so
    // the price is never paid unknowingly.
    if (settings_.topsideWithoutKeepAlive)
        LogLevel(kLevelWarning, "%s", kWithoutKeepAliveWarning);

    readThread_.Start(&CommServer::ReadThreadEntry, this);
    writeThread_.Start(&CommServer::WriteThreadEntry, this);
    connectionThread_.Start(&CommServer::ConnectionThreadEntry, this);
    guardThread_.Start(&CommServer::GuardThreadEntry, this);
    panTiltThread_.Start(&CommServer::PanTiltThreadEntry, this);
    return true;
}

void CommServer::ReadThreadEntry(void* self) { static_cast<CommServer*>(self)->ReadCommandsLoop(); }
void CommServer::WriteThreadEntry(void* self) { static_cast<CommServer*>(self)->WriteDataLoop(); }
void CommServer::ConnectionThreadEntry(void* self) { static_cast<CommServer*>(self)->ConnectionLoop(); }
void CommServer::GuardThreadEntry(void* self) { static_cast<CommServer*>(self)->GuardLoop(); }
void CommServer::PanTiltThreadEntry(void* self) { static_cast<CommServer*>(self)->PanTiltLoop(); }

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
    bool idle = false;
    if (!statusServer_->AcceptWithin(kPollMs, kPollMs, &idle))
        return idle ? AcceptResult::Idle : AcceptResult::Failed;
    const std::string peer = PeerAddressOf(statusServer_->PeerSocket().get());
    // A client that gave up while it waited in the backlog (the listening socket is kept across
    // link restarts) is let go at once.
    if (PeerClosed(statusServer_->PeerSocket().get())) {
        LogLevel(kLevelWarning, "Ethernet: status link from %s given up (closed by the peer), waiting for the topside again",
                 peer.c_str());
        statusServer_->ClosePeer();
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
    statusAcceptedAtMs_ = WallMs();
    Log("Ethernet: status link from %s", peer.c_str());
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
                    // The dead-man's check starts again: this topside may be one that never
                    // sends the keep-alive.
                    keepAliveSeen_ = false;
                    laserRequested_ = false;
                    lastPacketAtMs_ = WallMs();
                    ++linkGeneration_;
                    connected_ = true;
                    linkLossReported_ = false;
                    nowConnected = true;
                }
            }
            if (nowConnected) {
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
    if (!laserRequested_ && !targets_->OutputsActive())
        return;
    char reason[320];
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

// ---------------------------------------------------------------------------------------------
// Senders

bool CommServer::SendOnStatusLink(std::span<const uint8_t> bytes)
{
    // A link reported lost is about to be closed: what would go out on it now is lost with it,
    // while a refused text waits in the Status Object and is printed once the links are down.
    if (!connected_ || linkLossReported_ || !statusServer_)
        return false;
    if (statusServer_->SendPacket(bytes))
        return true;
    SignalLinkLost();
    return false;
}

bool CommServer::SendStatus(const uint8_t* statusBlock109, bool sendTime)
{
    if (!connected_ || !statusBlock109)
        return false;
    if (sendTime && gpsSyncClock_ == 1) {
        TimePacket time;
        time.SetTime(SystemTimeRecord::FromLocalTime(platform::LocalNow()));
        SendOnStatusLink(time.Bytes());
    }
    StatusPacket packet;
    StatusBlock block;
    std::memcpy(&block, statusBlock109, sizeof block);
    packet.SetStatus(block);
    return SendOnStatusLink(packet.Bytes());
}

bool CommServer::SendText(uint8_t level, std::string_view text)
{
    if (!connected_)
        return false;
    TextPacket packet;
    packet.Fill(level, text);
    return SendOnStatusLink(packet.Bytes());
}

bool CommServer::SendEmergency(const std::array<uint8_t, 9>& faultFlags)
{
    if (!connected_)
        return false;
    EmergencyShutdownPacket packet;
    for (std::size_t i = 0; i < faultFlags.size(); ++i)
        packet.SetFlag(static_cast<EmergencyFault>(i), faultFlags[i]);
    return SendOnStatusLink(packet.Bytes());
}

bool CommServer::SendScanLog(const ScanLogPacket& packet)
{
    if (!connected_)
        return false;
    return SendOnStatusLink(packet.Bytes());
}

bool CommServer::SendManualData(const ManModeAcqPacket& packet)
{
    if (!connected_ || !dataServer_)
        return false;
    if (dataServer_->SendPacket(packet.Bytes()))
        return true;
    SignalLinkLost();
    return false;
}

// ---------------------------------------------------------------------------------------------
// Read Commands Thread

CommServer::ReadResult CommServer::ReadStatusBytes(std::span<uint8_t> buffer, int64_t& packetStartMs)
{
    // The connection the packet began on, held until the packet is through: a link closed by
    // the Connection Thread meanwhile reads as shut down, never as a descriptor given out again.
    if (!readLink_ || !readLink_->Valid())
        return ReadResult::Stopped;
    std::size_t got = 0;
    while (got < buffer.size()) {
        if (readerCutOff_)
            return ReadResult::Stopped;
        uint16_t error = 0;
        std::size_t received = 0;
        const bool ok = readLink_->ReceiveExact(buffer.subspan(got), &error, &received);
        got += received;
        if (got > 0 && packetStartMs == 0)
            packetStartMs = WallMs();
        if (ok)
            break;
        if (error != platform::kSocketTimedOut) {
            // Closed by this side (the stop, or a restart already under way), or by the topside
            // after the shutdown command: the packet cut short is no read error, and a loss, if
            // any, is reported already.
            if (readThread_.StopRequested() || restartLinks_ || linkLossReported_ || !connected_ ||
                (shutdownCommanded_ && packetStartMs != 0))
                return ReadResult::Stopped;
            lastReadError_ = error;
            return ReadResult::Closed;
        }
        if (readThread_.StopRequested() || restartLinks_ || !connected_)
            return ReadResult::Stopped;
        if (packetStartMs != 0 && WallMs() - packetStartMs > static_cast<int64_t>(settings_.packetRemainderLimitMs))
            return ReadResult::Overdue;
        // Between packets: the packets held during a wind-down that has ended run now, not at the
        // topside's next packet.
        if (packetStartMs == 0 && got == 0 && !hold_.Empty() && !HoldingPackets())
            return ReadResult::Idle;
    }
    return ReadResult::Ok;
}

void CommServer::PacketOverdue(std::size_t expectedBytes)
{
    char reason[256];
    std::snprintf(reason, sizeof reason,
                  "WARNING: the topside at %s began a packet (%zu bytes) and sent no more of it for %.1f s: link lost",
                  statusPeerHost_.c_str(), expectedBytes, static_cast<double>(settings_.packetRemainderLimitMs) / 1000.0);
    SignalLinkLost(reason);
}

CommServer::ReadResult CommServer::Resynchronise(std::array<uint8_t, PacketHdr::kSize>& header, int64_t& packetStartMs)
{
    // Slide over the stream one byte at a time until a valid header lines up. The old reader
    // discarded a fixed 1024 bytes, swallowing whatever commands they held (a laser-off among
    // them) and stalling until that many had come. Garbage that stops coming half-way is waited
    // for as the rest of a packet is.
    for (uint32_t skipped = 0; skipped < kMaxResyncBytes; ++skipped) {
        std::memmove(header.data(), header.data() + 1, header.size() - 1);
        std::array<uint8_t, 1> next{};
        packetStartMs = WallMs();
        if (const ReadResult result = ReadStatusBytes(next, packetStartMs); result != ReadResult::Ok)
            return result;
        header.back() = next[0];
        PacketHdr parsed;
        if (PacketHdr::Check(header, parsed) == PacketResult::Ok)
            return ReadResult::Ok;
    }
    return ReadResult::Closed;
}

void CommServer::ReadCommandsLoop()
{
    Thread& self = readThread_;
    if (!WaitConnected(self))
        return;
    while (data_ && !data_->IsReady()) {
        if (!self.SleepFor(kPollMs))
            return;
    }

    std::array<uint8_t, PacketHdr::kSize> header{};
    bool haveHeader = false;  // a header found by resynchronising, not yet handled
    int64_t packetStartMs = 0;
    // A read that ended the link: the lost link is reported (a packet stopped half-way says so).
    auto lost = [&](ReadResult result, std::size_t expected) {
        haveHeader = false;
        packetStartMs = 0;
        // What the connection sent is obeyed before the restart acts, as every command read.
        if (!self.StopRequested()) {
            RunHeldPackets();
            RunReadAhead();
        }
        ahead_.clear();
        EndHold();
        ReleaseReadLink();
        if (self.StopRequested())
            return;
        if (result == ReadResult::Overdue)
            PacketOverdue(expected);
        else if (result == ReadResult::Closed)
            SignalLinkLost();
        // The Connection Thread clears the connected flag within one poll.
        self.SleepFor(kPollMs);
    };
    while (!self.StopRequested()) {
        if (!readLink_) {
            if (!WaitConnected(self))
                break;
            if (!TakeReadLink()) {
                self.SleepFor(kGuardPollMs);
                continue;
            }
        }
        // While a stopped scan winds down the new connection is served its status and read:
        // its stop commands act at once, its other packets wait in order for the end of the
        // wind-down (or for the link to go, when they are obeyed before the restart).
        // A topside that floods the link meanwhile is still read: its stops act at once.
        if (!hold_.Empty() && !HoldingPackets())
            RunHeldPackets();
        // Caught up with the topside: what was read ahead acts before the reader waits.
        if (!ahead_.empty() && !MoreWaiting())
            RunReadAhead();
        if (!haveHeader) {
            packetStartMs = 0;
            if (const ReadResult result = ReadStatusBytes(header, packetStartMs); result != ReadResult::Ok) {
                if (result != ReadResult::Idle)
                    lost(result, header.size());
                continue;
            }
        }
        lastPacketAtMs_ = WallMs();  // the topside is alive, whatever it sent
        haveHeader = false;
        PacketHdr parsed;
        if (PacketHdr::Check(header, parsed) != PacketResult::Ok) {
            std::printf("Ethernet Comm read error - invalid hdr\n");
            std::fflush(stdout);
            LogLevel(kLevelError, "Ethernet Comm read error - invalid packet header.");
            if (const ReadResult result = Resynchronise(header, packetStartMs); result == ReadResult::Ok)
                haveHeader = true;
            else
                lost(result, header.size());
            continue;
        }
        // Every handler is quick (the slow pan-tilt work runs on its own thread), so the next
        // packet, a laser-off among them, is read at once.
        HandlePacket(parsed, header, packetStartMs);
        lastPacketAtMs_ = WallMs();
        packetStartMs = 0;
    }
    ReleaseReadLink();
}

bool CommServer::TakeReadLink()
{
    std::lock_guard lock(readerLock_);
    if (!connected_ || restartLinks_)
        return false;
    auto link = statusServer_->PeerSocket();
    if (!link)
        return false;
    readLink_ = std::move(link);
    readerHoldsLink_ = true;
    readerCutOff_ = false;
    return true;
}

void CommServer::ReleaseReadLink()
{
    {
        std::lock_guard lock(readerLock_);
        readLink_.reset();
        readerHoldsLink_ = false;
    }
    readerReleased_.notify_all();
}

void CommServer::HandlePacket(const PacketHdr& header, std::span<const uint8_t, PacketHdr::kSize> headerBytes,
                              int64_t packetStartMs)
{
    const uint16_t type = header.GetType();
    const PacketNames* names = ReadErrorNames(type);
    if (!names) {
        LogLevel(kLevelError, "Ethernet Comm Error, Unknown packet header ID:%d", type);
        // Nothing is skipped on the header's word: whatever follows is met as the next header,
        // and the reader slides over bytes that are none to the next valid one.
        return;
    }
    const uint32_t expected = *PayloadBytesOnWire(type);
    // Said with its reason: the length that does not fit, or the system's text of the socket error.
    auto readError = [&](const std::string& reason) {
        std::printf("%s %s\n", names->console, reason.c_str());
        std::fflush(stdout);
        LogLevel(kLevelError, names->log, reason.c_str());
    };
    // The payload buffers have fixed sizes: a length other than the type's is refused, and
    // nothing is consumed on its word. Skipping the announced bytes would swallow the packets
    // that follow (a laser-off among them); instead what follows is met as the next header and
    // the reader resynchronises on the next valid one.
    if (header.GetPayloadLength() != expected) {
        readError("payload of " + std::to_string(header.GetPayloadLength()) + " bytes where this type has " +
                  std::to_string(expected));
        return;
    }
    std::array<uint8_t, PacketHdr::kSize + 380> wire{};
    std::memcpy(wire.data(), headerBytes.data(), PacketHdr::kSize);
    const ReadResult read = ReadStatusBytes(std::span<uint8_t>(wire).subspan(PacketHdr::kSize, expected), packetStartMs);
    if (read == ReadResult::Overdue) {
        readError("the rest of the payload did not arrive");
        PacketOverdue(PacketHdr::kSize + expected);
        return;
    }
    if (read != ReadResult::Ok) {
        // The next header read meets the closed link and reports it.
        if (read == ReadResult::Closed)
            readError(platform::SocketErrorText(lastReadError_));
        return;
    }
    const std::span<const uint8_t> bytes(wire.data(), PacketHdr::kSize + expected);
    // What was held during a wind-down that has ended goes first, in its order.
    if (!hold_.Empty() && !HoldingPackets())
        RunHeldPackets();
    ECCmdPacket command;
    const bool stop = type == PACKET_EC_CMD && command.Parse(bytes) == PacketResult::Ok &&
                      IsStopCommand(command.GetCommand().CommandId);
    if (HoldingPackets()) {
        const WindDownHold::Outcome outcome = hold_.Take(bytes);
        if (!outcome.notice.empty())
            TellTopside(outcome.verdict == WindDownHold::Verdict::Dropped ? kLevelWarning : kLevelInfo, outcome.notice);
        if (outcome.countermanded)
            Log("Ethernet: %zu waiting command(s) dropped: command %d undoes them", outcome.countermanded,
                static_cast<int>(command.GetCommand().CommandId));
        if (outcome.verdict != WindDownHold::Verdict::Stop)
            return;
    }
    // A stop overtakes the packets read ahead of it: it acts now, and drops those it undoes
    // (a laser on or scan start before a laser off, a move before a pan-tilt stop), which would
    // otherwise act after it. The shutdown keeps its place.
    const uint8_t id = stop ? command.GetCommand().CommandId : 0;
    const bool overtakes = stop && id != ToByte(EcCommand::Shutdown);
    if (overtakes) {
        std::size_t dropped = 0;
        for (auto it = ahead_.begin(); it != ahead_.end();) {
            ECCmdPacket waiting;
            if (waiting.Parse(*it) == PacketResult::Ok && WindDownHold::Countermands(id, waiting.GetCommand().CommandId)) {
                it = ahead_.erase(it);
                ++dropped;
            } else {
                ++it;
            }
        }
        if (dropped)
            Log("Ethernet: %zu waiting command(s) dropped: command %d undoes them", dropped, static_cast<int>(id));
    } else if (ahead_.size() < kReadAheadPackets && MoreWaiting()) {
        ahead_.emplace_back(bytes.begin(), bytes.end());
        return;
    } else {
        RunReadAhead();
    }
    // What a stop says is its answer to this topside, and keeps its room in a full ring.
    std::optional<StatusReporter::TopsideAnswer> answer;
    if (stop)
        answer.emplace(true);
    ActOnPacket(type, bytes);
}

bool CommServer::MoreWaiting() const
{
    // Only a whole packet waiting counts: a packet cut short behind this one (the topside closing
    // after its shutdown command, a frozen peer) must not keep this one from acting.
    if (!readLink_ || !readLink_->Valid())
        return false;
    int waiting = 0;
    if (::ioctl(readLink_->Fd(), FIONREAD, &waiting) != 0 || waiting < static_cast<int>(PacketHdr::kSize))
        return false;
    std::array<uint8_t, PacketHdr::kSize> next{};
    if (::recv(readLink_->Fd(), next.data(), next.size(), MSG_PEEK | MSG_DONTWAIT) != static_cast<ssize_t>(next.size()))
        return false;
    PacketHdr header;
    if (PacketHdr::Check(next, header) != PacketResult::Ok)
        return false;
    const std::optional<uint32_t> payload = PayloadBytesOnWire(header.GetType());
    return payload && header.GetPayloadLength() == *payload &&
           static_cast<std::size_t>(waiting) >= PacketHdr::kSize + *payload;
}

void CommServer::RunReadAhead()
{
    while (!ahead_.empty()) {
        const std::vector<uint8_t> bytes = std::move(ahead_.front());
        ahead_.pop_front();
        // The restart stopped waiting for the reader: nothing of the old connection acts now.
        if (readerCutOff_) {
            ahead_.clear();
            break;
        }
        PacketHdr header;
        if (PacketHdr::Check(std::span<const uint8_t>(bytes.data(), PacketHdr::kSize), header) == PacketResult::Ok)
            ActOnPacket(header.GetType(), bytes);
    }
}

void CommServer::TellTopside(uint8_t level, const std::string& text)
{
    StatusReporter::TopsideAnswer answer(level == kLevelWarning);
    LogLevel(level, "%s", text.c_str());
}

void CommServer::EndHold()
{
    if (const std::size_t dropped = hold_.Clear())
        Log("Ethernet: %zu command(s) sent while the stopped scan ended were dropped", dropped);
}

void CommServer::RunHeldPackets()
{
    while (!hold_.Empty()) {
        const std::vector<uint8_t> bytes = hold_.PopFront();
        // The restart stopped waiting for the reader: nothing of the old connection acts now.
        if (readerCutOff_)
            break;
        PacketHdr header;
        if (PacketHdr::Check(std::span<const uint8_t>(bytes.data(), PacketHdr::kSize), header) == PacketResult::Ok)
            ActOnPacket(header.GetType(), bytes);
    }
    EndHold();
}

void CommServer::ActOnPacket(uint16_t type, std::span<const uint8_t> bytes)
{
    const PacketNames* names = ReadErrorNames(type);
    if (!names)
        return;
    auto refused = [&](PacketResult result) {
        LogLevel(kLevelError, names->log, "packet refused");
        LogLevel(kLevelError, "     packet refused: %s", PacketResultText(result));
    };

    // Settings the sensor cannot acquire are refused as they arrive, with the limit they break,
    // not left to fail line after line once a scan runs; the blocks in force stay.
    auto acquirable = [&](const ScannerCFG& scanner, const DigitizerCFG& digitizer) {
        const std::string limit = AutoMode::CheckAcquisition(scanner, digitizer);
        if (limit.empty())
            return true;
        std::printf("Scan configuration refused: %s\n", limit.c_str());
        std::fflush(stdout);
        LogLevel(kLevelError, "Scan configuration refused: %s", limit.c_str());
        return false;
    };
    Electronics* electronics = data_ ? data_->GetElectronics() : nullptr;
    Scanner* scanner = data_ ? data_->GetScanner() : nullptr;

    switch (type) {
        case PACKET_DIGITIZER_CFG: {
            DigitizerCFGPacket packet;
            if (const PacketResult r = packet.Parse(bytes); r != PacketResult::Ok)
                return refused(r);
            const DigitizerCFG cfg = packet.GetCFG();
            if (scanner && !acquirable(scanner->GetConfig(), cfg))
                return;
            targets_->SetDigitizerCFG(cfg);
            break;
        }
        case PACKET_SCANNER_CFG: {
            ScannerCFGPacket packet;
            if (const PacketResult r = packet.Parse(bytes); r != PacketResult::Ok)
                return refused(r);
            const ScannerCFG cfg = packet.GetCFG();
            if (electronics && !acquirable(cfg, electronics->GetCFG()))
                return;
            targets_->SetScannerCFG(cfg);
            break;
        }
        case PACKET_FULL_CFG: {
            FullCFGPacket packet;
            if (const PacketResult r = packet.Parse(bytes); r != PacketResult::Ok)
                return refused(r);
            const FullCFG cfg = packet.GetCFG();
            if (!acquirable(cfg.Scanner, cfg.Digitizer))
                return;
            if (data_)
                data_->ApplyFullCFG(cfg);
            break;
        }
        case PACKET_EC_CMD: {
            ECCmdPacket packet;
            if (const PacketResult r = packet.Parse(bytes); r != PacketResult::Ok)
                return refused(r);
            DispatchECCommand(packet);
            break;
        }
        case PACKET_TIME:
            ApplyTime(bytes);
            break;
        case PACKET_ENV: {
            EnvPacket packet;
            if (const PacketResult r = packet.Parse(bytes); r != PacketResult::Ok)
                return refused(r);
            EnvCFG env = packet.GetEnv();
            Terminate(env.SubFolder);
            Terminate(env.JobName);
            Terminate(env.FileTag);
            Terminate(env.ScanNote);
            Terminate(env.SerialNumber);
            if (data_)
                data_->SetEnv(env);
            break;
        }
        default:
            break;
    }
}

void CommServer::ApplyTime(std::span<const uint8_t> packetBytes)
{
    TimePacket packet;
    if (packet.Parse(packetBytes) != PacketResult::Ok)
        return;
    // With GPS_SYNC_CLOCK 1 or 2 the clock follows another source; the packet is ignored.
    if (gpsSyncClock_ != 0)
        return;
    const platform::LocalTime newTm = packet.GetTime().ToLocalTime();
    if (!platform::IsValidLocalTime(newTm)) {
        LogLevel(kLevelError, "EC Time NOT updated: invalid time %04d-%02d-%02d %02d:%02d:%02d", newTm.year,
                 newTm.month, newTm.day, newTm.hour, newTm.minute, newTm.second);
        return;
    }
    // Set three times, as the clock driver on the sensor PC sometimes drops the first one.
    bool set = false;
    for (int i = 0; i < 3; ++i)
        set = platform::SetLocalTime(newTm) || set;
    if (!set) {
        // Only a deployment on the sensor's own PC may set the clock; say so instead of claiming it.
        LogLevel(kLevelWarning, "EC Time NOT updated: %s (GUI time %02d %02d %d %02d:%02d::%02d)",
                 platform::ClockSetAllowed() ? "the system refused to set the clock"
                                             : "setting the clock is disabled on this controller",
                 newTm.month, newTm.day, newTm.year, newTm.hour, newTm.minute, newTm.second);
        return;
    }
    LogLevel(kLevelInfo, "EC Time Updated: %02d %02d %d %02d:%02d::%02d", newTm.month, newTm.day, newTm.year,
             newTm.hour, newTm.minute, newTm.second);
    std::printf("time set: %d/%d/%d : %d:%d:%d\n", newTm.month, newTm.day, newTm.year, newTm.hour, newTm.minute,
                newTm.second);
    std::fflush(stdout);
    targets_->LaserLogTimeStamp();
}

void CommServer::DispatchECCommand(const ECCmdPacket& packet)
{
    const ECCmd cmd = packet.GetCommand();
    CommandTargets& to = *targets_;

    if (!IsKnownCommand(cmd.CommandId)) {
        LogLevel(kLevelError, "Ethernet ERROR: Received Invalid Sensor Command: %d", cmd.CommandId);
        return;
    }
    switch (static_cast<EcCommand>(cmd.CommandId)) {
        case EcCommand::StartScan:
            if (TopsideMayStartOutputs("Scan start"))
                to.SetScanning(1);
            break;
        case EcCommand::StopScan:
            // Said before the scan's own end, to the topside and in the controller's log, so the
            // log tells an operator's stop from one by a lost link. A scan already stopped (one
            // winding down after a lost link) is not stopped by the operator.
            if (AutoMode* autoMode = data_ ? data_->GetAuto() : nullptr; autoMode && autoMode->IsScanRequested()) {
                std::printf("Scan stopped by the operator\n");
                std::fflush(stdout);
                Log("Scan stopped by the operator");
            }
            to.SetScanning(0);
            break;
        case EcCommand::ManualModeOn:
        case EcCommand::ManualModeOff:
            to.SetManualMode(cmd.CommandId == ToByte(EcCommand::ManualModeOn) ? 1 : 0);
            break;
        case EcCommand::ContinuousOn:
        case EcCommand::ContinuousOff:
            to.SetContinuous(cmd.CommandId == ToByte(EcCommand::ContinuousOn) ? 1 : 0);
            break;
        case EcCommand::LaserOn:
            if (!TopsideMayStartOutputs("Laser on"))
                break;
            laserRequested_ = true;
            // The receiver gain of the digitizer block in force goes to the board with the laser.
            to.RequestGain(to.DigitizerGainCode());
            to.RequestLaserState(1);
            break;
        case EcCommand::LaserOff:
            laserRequested_ = false;
            to.RequestLaserState(0);
            break;
        case EcCommand::ManualAzimuth:
            to.QueueAzimuth(cmd.FloatArg);
            break;
        case EcCommand::ManualElevation:
            to.QueueElevation(cmd.FloatArg);
            break;
        case EcCommand::ManualAction:
            to.QueueNothing();
            break;
        case EcCommand::Shutdown:
            shutdownCommanded_ = true;
            shutdownSignal_.Release();
            break;
        case EcCommand::ManualAveraging:
            to.SetAveraging(cmd.ByteArg);
            break;
        case EcCommand::MicroPBytes:
            std::memcpy(chSolenoidBytes_.data(), cmd.RawBlock, chSolenoidBytes_.size());
            to.RequestSolenoids(cmd.RawBlock[0], cmd.RawBlock[1]);
            break;
        case EcCommand::PanTiltPower:
        case EcCommand::PanTiltMove:
        case EcCommand::PanTiltHome:
        case EcCommand::PanTiltEStop:
        case EcCommand::PanTiltStop:
        case EcCommand::PanTiltZero:
            QueuePanTiltCommand(cmd);
            break;
        case EcCommand::Command19:
            // Tarnwick's keep-alive: it changes nothing but arms the dead-man's check.
            keepAliveSeen_ = true;
            break;
        case EcCommand::AuxPower:
            to.RequestAuxPower(cmd.SecondByteArg != 0);
            break;
        case EcCommand::VibrationTest:
            to.QueueVibration();
            break;
        case EcCommand::TriggerTest:
            to.QueueTriggerTest(cmd.MoveFlag);
            break;
        case EcCommand::StabilityTest:
            to.QueueStabilityTest(cmd.MoveFlag);
            break;
    }
}

bool CommServer::TopsideMayStartOutputs(const char* what)
{
    if (keepAliveSeen_ || settings_.topsideWithoutKeepAlive)
        return true;
    // Two lines, each within a text packet: the refusal and what would allow it.
    char refusal[128];
    std::snprintf(refusal, sizeof refusal, "%s refused: this topside has not armed its keep-alive (command 19)", what);
    const char* remedy = "     for an older topside start EC-QX with KVD_TOPSIDE_WITHOUT_KEEPALIVE=1";
    // Said to the topside and on the console, whose copy is the controller's log.
    std::printf("%s\n%s\n", refusal, remedy);
    std::fflush(stdout);
    LogLevel(kLevelError, "%s", refusal);
    LogLevel(kLevelError, "%s", remedy);
    return false;
}

void CommServer::QueuePanTiltCommand(const ECCmd& cmd)
{
    {
        std::lock_guard lock(panTiltQueueLock_);
        if (IsStopCommand(cmd.CommandId)) {
            // A stop goes before the pan-tilt commands still waiting, and the moves it undoes go.
            std::erase_if(panTiltQueue_,
                          [&](const ECCmd& waiting) { return WindDownHold::Countermands(cmd.CommandId, waiting.CommandId); });
            const auto firstNonStop = std::find_if(panTiltQueue_.begin(), panTiltQueue_.end(),
                                                   [](const ECCmd& waiting) { return !IsStopCommand(waiting.CommandId); });
            panTiltQueue_.insert(firstNonStop, cmd);
        } else {
            panTiltQueue_.push_back(cmd);
        }
    }
    panTiltWake_.notify_all();
}

std::size_t CommServer::PanTiltCommandsWaiting()
{
    std::lock_guard lock(panTiltQueueLock_);
    return panTiltQueue_.size();
}

void CommServer::PanTiltLoop()
{
    Thread& self = panTiltThread_;
    while (!self.StopRequested()) {
        ECCmd cmd{};
        {
            std::unique_lock lock(panTiltQueueLock_);
            panTiltWake_.wait_for(lock, platform::RealWaitFor(kPollMs),
                                  [&] { return !panTiltQueue_.empty() || self.StopRequested(); });
            if (panTiltQueue_.empty() || self.StopRequested())
                continue;
            cmd = panTiltQueue_.front();
            panTiltQueue_.pop_front();
        }
        RunPanTiltCommand(cmd);
    }
}

void CommServer::RunPanTiltCommand(const ECCmd& cmd)
{
    auto panTilt = [this]() { return data_ ? data_->GetPanTilt() : nullptr; };
    switch (static_cast<EcCommand>(cmd.CommandId)) {
        case EcCommand::PanTiltPower:
            if (cmd.OnOff != 0) {
                if (SelectPanTiltModel())
                    if (PanTilt* unit = panTilt()) unit->PowerOn();
            } else if (PanTilt* unit = panTilt()) {
                unit->PowerOff();
            }
            break;
        case EcCommand::PanTiltMove:
            if (PanTilt* unit = panTilt()) unit->MoveTo(cmd.Pan, cmd.Tilt, cmd.MoveFlag);
            break;
        case EcCommand::PanTiltHome:
            if (PanTilt* unit = panTilt()) unit->Home();
            break;
        case EcCommand::PanTiltEStop:
            if (PanTilt* unit = panTilt()) {
                StatusReporter::TopsideAnswer answer(true);
                unit->ToggleEStop();
            }
            break;
        case EcCommand::PanTiltStop:
            if (PanTilt* unit = panTilt()) {
                StatusReporter::TopsideAnswer answer(true);
                unit->Stop();
            }
            break;
        case EcCommand::PanTiltZero:
            if (PanTilt* unit = panTilt()) unit->ZeroHere();
            break;
        default:
            break;
    }
}

bool CommServer::SelectPanTiltModel()
{
    if (!panTiltProbe_)
        return true;
    // A unit already powered is not probed again and its driver stays the current one: it still
    // runs the unit, so a later power-off must reach it (not the stand-in, which would only show
    // the unit off while it stays powered).
    if (data_ && data_->IsPanTiltPowered()) {
        PanTilt* current = data_->GetPanTilt();
        for (const auto& driver : panTiltModels_) {
            if (driver && driver.get() == current) {
                Log("Pan Tilt Unit Already Powered on");
                return false;
            }
        }
    }
    int panType = panTiltProbe_(data_);
    if (panType < kSidus250 || panType >= kNoModel)
        panType = kNoModel;
    // Pan-tilt type reported in the status block, by model: pan-and-tilt 1/2, pan-only 3/4.
    static constexpr std::array<uint8_t, 6> kReportedType = {1, 2, 3, 4, 1, 3};
    if (panType == kNoModel) {
        if (data_) {
            data_->SetPanTiltType(0);
            data_->SetPanTiltModels(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        }
        return false;
    }
    auto& slot = panTiltModels_[static_cast<std::size_t>(panType)];
    if (!slot && panTiltFactory_) {
        slot = panTiltFactory_(panType);
    }
    if (data_) {
        data_->SetPanTiltType(kReportedType[static_cast<std::size_t>(panType)]);
        auto only = [&](int model) { return model == panType ? slot.get() : nullptr; };
        data_->SetPanTiltModels(only(kSidus250), only(kSidus260), only(kSidus350), only(kSidus360),
                                only(kSidus250MKII), only(kSidus350MKII));
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Write Data Thread

void CommServer::WriteDataLoop()
{
    Thread& self = writeThread_;
    if (!WaitConnected(self))
        return;
    std::printf("Data Connected to the Control GUI\n");
    std::fflush(stdout);

    while (!self.StopRequested()) {
        // Bounded wait, so a stop is noticed; a release while a transfer runs is kept.
        if (!fileReady_.Wait(kFileReadyWaitMs))
            continue;
        if (!WaitConnected(self))
            return;
        RawArchive* archive = data_ ? data_->GetArchive() : nullptr;
        std::shared_ptr<platform::Socket> peer;
        {
            std::lock_guard lock(fileLock_);
            peer = filePeer_;
        }
        if (!archive || !peer)
            continue;
        transferActive_ = true;
        const uint32_t generation = linkGeneration_.load();
        FileTransfer transfer(*archive, Logger());
        const FileTransfer::Outcome outcome =
            transfer.Run(*peer, [this, &self] { return !self.StopRequested() && !restartLinks_ && connected_; });
        transferActive_ = false;
        if (outcome == FileTransfer::Outcome::NotReady)
            continue;  // the recording's header is not built yet; its own signal follows
        // A transfer that failed on links already replaced says nothing about the new ones.
        if (outcome == FileTransfer::Outcome::LinkFailed && !self.StopRequested() &&
            generation == linkGeneration_.load())
            SignalLinkLost();
    }
}

bool CommServer::WaitForPreviousTransfer()
{
    HiResTimer waitTimer;
    waitTimer.Start();
    bool warned = false;
    for (;;) {
        if (!transferActive_)
            return true;
        const double elapsed = waitTimer.GetElapsedSeconds();
        if (elapsed > 60.0 && !warned) {
            warned = true;
            LogLevel(kLevelError, "Warning, Comm waiting for previous data transfer to complete.");
        }
        if (elapsed > 180.0) {
            LogLevel(kLevelError, "Comm ERROR waiting for data transfer to complete.");
            return !transferActive_;
        }
        platform::Sleep(kPollMs);
    }
}

// CommServer's construction, its link settings, its logging, the listeners' start and its threads' entry points.

#include "sensor_controller/links/CommServer.h"

#include "platform/Clock.h"
#include "sensor_controller/core/ControllerParams.h"
#include "sensor_controller/core/PanTilt.h"
#include "sensor_controller/core/SensorData.h"
#include "sensor_controller/core/StatusReporter.h"
#include "sensor_controller/links/CommandTargets.h"
#include "utils/MessageSink.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

// The three link ports share one base variable. The offset is added only to a value read from the
// environment; the fallback comes back as given, since it already has its place in the row. With
// offset 2, a base of 3000 gives 3002, and an unset or empty variable gives 2002.
uint16_t PortFromEnvironment(const char* name, uint16_t fallback, uint16_t offset)
{
    const char* text = std::getenv(name);
    if (!text || !*text)
        return fallback;
    char* end = nullptr;
    const long base = std::strtol(text, &end, 10);
    // Text after the digits, as in "3000x", refuses the whole value. The sum is bounded here so
    // that the cast below cannot wrap: with offset 2 the highest accepted base is 65533, as 65534
    // would become 65536, which 16 bits hold as 0.
    if (*end != '\0' || base < 1 || base + offset > 65535) {
        std::printf("Ignoring %s=%s: not a port number\n", name, text);
        return fallback;
    }
    return static_cast<uint16_t>(base + offset);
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
    // Exactly "1" turns this on; other values, "true" among them, leave it as it was.
    if (const char* older = std::getenv("KVD_TOPSIDE_WITHOUT_KEEPALIVE"); older && std::string_view(older) == "1")
        settings.topsideWithoutKeepAlive = true;
    if (const char* allowed = std::getenv("KVD_TOPSIDE_ALLOWED_ADDRESS"); allowed && *allowed) {
        std::string list = allowed;
        std::size_t start = 0;
        // "a, b" has size 4: the first pass takes "a" and moves start to 2, the second takes " b"
        // up to the end and moves start to 5, which ends the loop. A trailing comma leaves start
        // equal to the size, hence one more pass with an empty item, which is dropped below.
        while (start <= list.size()) {
            std::size_t end = list.find(',', start);
            if (end == std::string::npos)
                end = list.size();
            std::string item = list.substr(start, end - start);
            // An item of blanks alone finds no other character, so this erases all of it; the next
            // line then gets npos + 1, which is 0, and erases from the start of an empty string.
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
    // Non-blocking, so a read with no wake-up pending returns at once. A failed call leaves -1,
    // which the destructor checks before closing.
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

// The threads are joined before any socket is closed, so none of them can be using a link while it
// goes away. An earlier call of StopConnectionThread does no harm, as the second one returns at
// once.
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
        // Both sockets are moved out under the lock and shut down after it is released, so the
        // pauses below keep nobody waiting for fileLock_, and whoever takes it next finds the
        // members empty.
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
    waiting_.clear();
    if (wakeFd_ >= 0)
        ::close(wakeFd_);
}

// Works in three steps: request every stop, wake each thread from whatever it blocks on, then
// join. Requests come first so that a woken thread finds its request instead of going back to
// wait. Only the first call does the work; a later one returns without waiting for the joins.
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
        // Taken and released with nothing inside: a thread that tests its stop request under this
        // lock has either yet to test it, and sees the stop, or is already waiting and gets the
        // notify. Without it the notify could fall between the test and the wait and be lost.
        std::lock_guard lock(restartWakeLock_);
    }
    restartWake_.notify_all();
    WakeConnectionThread();
    {
        std::lock_guard lock(panTiltQueueLock_);
        panTiltQueue_.clear();  // nothing waiting is started any more
    }
    panTiltWake_.notify_all();
    // Called before the join below, which would otherwise have to wait for a running probe to end
    // by itself.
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
    // Dropped only after the joins, when none of the five threads can still be reading from it.
    readLink_.reset();
    // Nobody restarts the links any more: a later loss shows as "not connected" at once, so the
    // Status Thread prints its texts instead of retrying them.
    if (restartLinks_)
        connected_ = false;
}

// The data object's pointers are cleared before the drivers are destroyed, so a later GetPanTilt
// gets the default object and not a dangling pointer. Those pointers are read without a lock, so
// call this only when no other thread still uses a driver.
void CommServer::ReleasePanTiltDrivers()
{
    if (data_)
        data_->SetPanTiltModels(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    for (auto& model : panTiltModels_)
        model.reset();
}

// Plain assignments without a lock: call it before Init starts the threads.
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

// Before Init has filled status_, the data object's reporter is looked up on each call. With
// neither present the result is null and LogV drops the message.
MessageSink* CommServer::Logger() const
{
    if (status_)
        return status_;
    return data_ ? data_->GetStatus() : nullptr;
}

// A negative level selects the plain logger, which splits long texts; the other one cuts them at
// 123 characters. At most 511 characters survive the buffer here, whichever is used.
void CommServer::LogV(int level, const char* format, va_list args)
{
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    MessageSink* log = Logger();
    if (!log)
        return;
    // Handed on as an argument of "%s", so a percent sign in the finished text is not read as a
    // conversion a second time.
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

// Null goes back to the server's own targets, so targets_ is never left null. A passed object is
// not owned and must outlive its use here.
void CommServer::SetCommandTargets(CommandTargets* targets)
{
    targets_ = targets ? targets : componentTargets_.get();
}

// The configured settings with the ports now in use put in. The status and data ports are 0 until
// Init has created their servers.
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

    // Stays 0 when the parameters cannot be read or lack the entry. The status reporter reads the
    // same entry for itself in its own Init.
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

    // Started last, so the servers, their bind address and the clock setting are in place before
    // any of these threads runs.
    readThread_.Start(&CommServer::ReadThreadEntry, this);
    writeThread_.Start(&CommServer::WriteThreadEntry, this);
    connectionThread_.Start(&CommServer::ConnectionThreadEntry, this);
    guardThread_.Start(&CommServer::GuardThreadEntry, this);
    panTiltThread_.Start(&CommServer::PanTiltThreadEntry, this);
    return true;
}

// The thread object takes a plain function and a pointer, so each entry turns the pointer back
// into the server. The destructor's joins keep that pointer valid for as long as a thread runs.
void CommServer::ReadThreadEntry(void* self) { static_cast<CommServer*>(self)->ReadCommandsLoop(); }
void CommServer::WriteThreadEntry(void* self) { static_cast<CommServer*>(self)->WriteDataLoop(); }
void CommServer::ConnectionThreadEntry(void* self) { static_cast<CommServer*>(self)->ConnectionLoop(); }
void CommServer::GuardThreadEntry(void* self) { static_cast<CommServer*>(self)->GuardLoop(); }
void CommServer::PanTiltThreadEntry(void* self) { static_cast<CommServer*>(self)->PanTiltLoop(); }

namespace {

class CommStatusLink final : public StatusLink {
public:
    explicit CommStatusLink(CommServer& comm) : comm_(comm) {}
    bool IsConnected() const override { return comm_.IsConnected(); }
    bool SendStatus(const uint8_t* block, bool sendTime) override { return comm_.SendStatus(block, sendTime); }
    bool SendText(uint8_t level, std::string_view text) override { return comm_.SendText(level, text); }
    bool SendEmergency(const std::array<uint8_t, 9>& flags) override { return comm_.SendEmergency(flags); }
    bool SendScanLog(const ScanLogPacket& packet) override { return comm_.SendScanLog(packet); }
    // This and LinkGeneration have defaults in the base class. Left out, the Status Thread would
    // see texts as never held and the generation as always 0, and so would miss a reconnection
    // between two tries of a text.
    bool TextsHeld() const override { return comm_.TextsHeld(); }
    uint32_t LinkGeneration() const override { return comm_.LinkGeneration(); }

private:
    CommServer& comm_;
};

}  // namespace

// The caller owns the result, which keeps a reference to `comm` and must not outlive it.
// StatusReporter::SetLink does not take ownership, so the caller has to keep the object alive
// while the reporter sends on it.
std::unique_ptr<StatusLink> MakeCommStatusLink(CommServer& comm)
{
    return std::make_unique<CommStatusLink>(comm);
}

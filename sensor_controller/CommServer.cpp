#include "sensor_controller/CommServer.h"

#include "platform/Clock.h"
#include "sensor_controller/StatusReporter.h"
#include "sensor_controller/ControllerParams.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kPollMs = 250;

// Packet framing of the status link: a 14-byte header (sync word, type, version 1, header size
// 14, payload length, two reserved words) directly followed by the payload.
constexpr uint16_t kSync = 0x3DF0;
constexpr uint16_t kTypeText = 0x0D02;
constexpr uint16_t kTypeStatus = 0x0D05;
constexpr uint16_t kTypeTime = 0x0D15;
constexpr uint16_t kTypeEmergency = 0x0D1A;
constexpr size_t kHeaderSize = 14;
constexpr size_t kTextFieldSize = 124;

void PutU16(std::vector<uint8_t>& bytes, size_t offset, uint16_t value)
{
    bytes[offset] = static_cast<uint8_t>(value & 0xFF);
    bytes[offset + 1] = static_cast<uint8_t>(value >> 8);
}

std::vector<uint8_t> Frame(uint16_t type, uint16_t payloadLengthField, size_t payloadSize)
{
    std::vector<uint8_t> bytes(kHeaderSize + payloadSize, 0);
    PutU16(bytes, 0, kSync);
    PutU16(bytes, 2, type);
    PutU16(bytes, 4, 1);
    PutU16(bytes, 6, kHeaderSize);
    PutU16(bytes, 8, payloadLengthField);
    return bytes;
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

}  // namespace

CommServer::LinkSettings CommServer::SettingsFromEnvironment()
{
    LinkSettings settings;
    settings.statusPort = PortFromEnvironment("KVD_EC_BASE_PORT", 2000, 0);
    settings.dataPort = PortFromEnvironment("KVD_EC_BASE_PORT", 2001, 1);
    settings.filePort = PortFromEnvironment("KVD_EC_BASE_PORT", 2002, 2);
    if (const char* address = std::getenv("KVD_EC_BIND_ADDRESS"); address && *address)
        settings.bindAddress = address;
    return settings;
}

CommServer::CommServer(Semaphore& shutdownSignal)
    : shutdownSignal_(shutdownSignal), settings_(SettingsFromEnvironment())
{
}

void CommServer::StopConnectionThread()
{
    // Wake the Connection Thread wherever it waits (accept or poll) and join it.
    connectionThread_.RequestStop();
    for (auto* listener : {statusListener_.get(), dataListener_.get(), fileListener_.get()})
        if (listener)
            listener->Shutdown();
    connectionThread_.Join();
}

CommServer::~CommServer()
{
    StopConnectionThread();
    {
        std::lock_guard lock(peerLock_);
        for (auto* peer : {statusPeer_.get(), dataPeer_.get(), filePeer_.get()})
            if (peer)
                peer->Shutdown();
    }
}

void CommServer::SetConnectMessage(std::string_view text)
{
    std::lock_guard lock(messageLock_);
    connectMessage_ = std::string(text.substr(0, 255));
}

void CommServer::Log(const std::string& text)
{
    if (status_)
        status_->LogMessage("%s", text.c_str());
}

bool CommServer::Init()
{
    gpsSyncClock_ = 0;
    ControllerParams params(status_);
    if (params.Read(false)) {
        int value = 0;
        if (params.GetInt("GPS_SYNC_CLOCK", value))
            gpsSyncClock_ = value;
    }

    uint16_t error = 0;
    const char* step = "";
    auto open = [&](uint16_t port, const char* name) {
        auto listener = platform::Socket::Listen(settings_.bindAddress, port, 5, &error, &step);
        if (!listener)
            std::printf("%s: %s error %u on port %u\n", name, step, error, port);
        return listener;
    };
    statusListener_ = open(settings_.statusPort, "CommServerStatus");
    dataListener_ = open(settings_.dataPort, "CommServerData");
    fileListener_ = open(settings_.filePort, "CommServerFile");
    std::fflush(stdout);
    if (!statusListener_)
        return false;
    bound_ = settings_;
    bound_.statusPort = statusListener_->LocalPort();
    if (dataListener_)
        bound_.dataPort = dataListener_->LocalPort();
    if (fileListener_)
        bound_.filePort = fileListener_->LocalPort();
    if (dataListener_ && fileListener_)
        connectionThread_.Start(&CommServer::ConnectionThreadEntry, this);
    return true;
}

void CommServer::ConnectionThreadEntry(void* self)
{
    static_cast<CommServer*>(self)->ConnectionLoop();
}

bool CommServer::AcceptInto(platform::Socket& listener, std::shared_ptr<platform::Socket>& peer)
{
    std::unique_ptr<platform::Socket> accepted = listener.Accept();
    if (!accepted)
        return false;
    accepted->SetNoDelay(true);
    accepted->SetNoLinger();
    std::lock_guard lock(peerLock_);
    peer = std::move(accepted);
    return true;
}

void CommServer::CloseLinks()
{
    std::lock_guard lock(peerLock_);
    for (auto* peer : {&statusPeer_, &dataPeer_, &filePeer_}) {
        if (*peer)
            (*peer)->Shutdown();
        peer->reset();
    }
}

void CommServer::ConnectionLoop()
{
    while (!connectionThread_.StopRequested()) {
        if (restartLinks_.exchange(false)) {
            connected_ = false;
            if (status_)
                status_->LogMessageLevel(kLevelError, "WARNING: Ethernet Communications lost, Restarting...");
            std::printf("closing sockets\n");
            std::fflush(stdout);
            CloseLinks();
        } else {
            bool opened = false;
            // The GUI connects in this order; each accept waits until it does.
            auto ensure = [&](platform::Socket& listener, std::shared_ptr<platform::Socket>& peer) {
                {
                    std::lock_guard lock(peerLock_);
                    if (peer)
                        return true;
                }
                if (!AcceptInto(listener, peer))
                    return false;
                opened = true;
                return true;
            };
            if (!ensure(*statusListener_, statusPeer_) || !ensure(*dataListener_, dataPeer_) ||
                !ensure(*fileListener_, filePeer_)) {
                if (connectionThread_.StopRequested())
                    break;
                connectionThread_.SleepFor(kPollMs);
                continue;
            }
            if (opened) {
                connected_ = true;
                linkLossReported_ = false;
                Log("Ethernet connection established with Brennic");
                std::string message;
                {
                    std::lock_guard lock(messageLock_);
                    message = connectMessage_;
                }
                if (!message.empty())
                    Log(message);
            }
        }
        connectionThread_.SleepFor(kPollMs);
    }
}

void CommServer::SignalLinkLost()
{
    if (linkLossReported_.exchange(true))
        return;
    restartLinks_ = true;
    platform::Sleep(500);
}

bool CommServer::SendOnStatusLink(const uint8_t* bytes, std::size_t length)
{
    std::shared_ptr<platform::Socket> peer;
    {
        std::lock_guard lock(peerLock_);
        peer = statusPeer_;
    }
    if (!connected_ || !peer)
        return false;
    bool sent;
    {
        std::lock_guard lock(sendLock_);
        sent = peer->SendAll({bytes, length});
    }
    if (!sent)
        SignalLinkLost();
    return sent;
}

bool CommServer::SendStatus(const uint8_t* statusBlock109, bool sendTime)
{
    if (!connected_ || !statusBlock109)
        return false;
    if (sendTime && gpsSyncClock_ == 1) {
        std::vector<uint8_t> time = Frame(kTypeTime, 16, 16);
        const platform::LocalTime now = platform::LocalNow();
        const int fields[8] = {now.year, now.month, now.dayOfWeek, now.day,
                               now.hour, now.minute, now.second, now.millisecond};
        for (int i = 0; i < 8; ++i)
            PutU16(time, kHeaderSize + 2 * i, static_cast<uint16_t>(fields[i]));
        SendOnStatusLink(time.data(), time.size());
    }
    std::vector<uint8_t> packet = Frame(kTypeStatus, 109, 109);
    std::memcpy(packet.data() + kHeaderSize, statusBlock109, 109);
    return SendOnStatusLink(packet.data(), packet.size());
}

bool CommServer::SendText(uint8_t level, std::string_view text)
{
    if (!connected_)
        return false;
    const std::string_view cut = text.substr(0, kTextFieldSize - 1);
    std::vector<uint8_t> packet = Frame(kTypeText, static_cast<uint16_t>(cut.size()), 2 + kTextFieldSize);
    packet[kHeaderSize] = level;
    packet[kHeaderSize + 1] = static_cast<uint8_t>(kTextFieldSize);
    std::memcpy(packet.data() + kHeaderSize + 2, cut.data(), cut.size());
    return SendOnStatusLink(packet.data(), packet.size());
}

bool CommServer::SendEmergency(const std::array<uint8_t, 9>& faultFlags)
{
    if (!connected_)
        return false;
    std::vector<uint8_t> packet = Frame(kTypeEmergency, 9, 9);
    std::memcpy(packet.data() + kHeaderSize, faultFlags.data(), faultFlags.size());
    return SendOnStatusLink(packet.data(), packet.size());
}

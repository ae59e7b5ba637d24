// Tarnwick's link to the sensor: making and keeping the three links, and what they share.
#include "sensor_gui/SensorComm.h"

#include "platform/Clock.h"
#include "platform/Socket.h"
#include "protocol/CommandIds.h"
#include "protocol/ECCmdPacket.h"
#include "protocol/StatusPacket.h"
#include "sensor_gui/TopsideParams.h"
#include "utils/MessageSink.h"
#include "utils/NumberText.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

std::string Format(const char* format, va_list args)
{
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    return text;
}

}  // namespace

SensorComm::SensorComm(MessageSink* logger, StatusStore& store, const CFGParams_GUI& params,
                       SensorCommListener* listener)
    : SensorComm(logger, store, params, listener, Options{})
{
}

SensorComm::SensorComm(MessageSink* logger, StatusStore& store, const CFGParams_GUI& params,
                       SensorCommListener* listener, Options options)
    : logger_(logger), store_(store), listener_(listener), options_(options)
{
    address_ = CFGParams_GUI::kDefaultSensorAddress;
    params.GetString("KVDSENSOR_TCPIP_ADDRESS", address_);
    status_ = std::make_unique<TCPClient>(address_, options_.basePort, logger_, "STATUS");
    data_ = std::make_unique<TCPClient>(address_, static_cast<uint16_t>(options_.basePort + 1), logger_, "DATA");
    file_ = std::make_unique<TCPClient>(address_, static_cast<uint16_t>(options_.basePort + 2), logger_, "FILE");
    std::string archive = "C:\\DATA";
    params.GetString("RAW_ARCHIVE_PATH", archive);
    archiveFolder_ = TopsidePath(archive);
    xfer_ = std::make_unique<XferFile>(archiveFolder_, logger_);
    xfer_->SetProgress([this](int percent) { Progress(percent); });
    // What a transfer cut off by the end of the last run left.
    xfer_->Discard();
}

SensorComm::~SensorComm()
{
    Stop();
}

void SensorComm::Log(uint8_t level, const char* format, ...)
{
    if (!logger_)
        return;
    va_list args;
    va_start(args, format);
    const std::string text = Format(format, args);
    va_end(args);
    logger_->LogMessageLevel(level, "%s", text.c_str());
}

bool SensorComm::Start()
{
    stop_ = false;
    return statusThread_.Start(&StatusEntry, this) && writerThread_.Start(&WriterEntry, this) &&
           dataThread_.Start(&DataEntry, this) && fileThread_.Start(&FileEntry, this) &&
           connectionThread_.Start(&ConnectionEntry, this);
}

void SensorComm::Stop()
{
    stop_ = true;
    for (Thread* t : {&statusThread_, &writerThread_, &dataThread_, &fileThread_, &connectionThread_})
        t->RequestStop();
    queue_.Close();
    // Dropping the links wakes readers blocked in a receive. The connection thread goes first,
    // and the links are dropped again after it, so none it was just making stays open.
    auto drop = [this] {
        status_->Disconnect();
        data_->Disconnect();
        file_->Disconnect();
    };
    drop();
    connectionThread_.Join();
    drop();
    for (Thread* t : {&statusThread_, &writerThread_, &dataThread_, &fileThread_})
        t->Join();
    connected_ = false;
    linksOpen_ = false;
}

bool SensorComm::Pause(uint32_t ms)
{
    constexpr uint32_t kStep = 50;
    for (uint32_t waited = 0; waited < ms; waited += kStep) {
        if (stop_)
            return false;
        platform::Sleep(std::min(kStep, ms - waited));
    }
    return !stop_;
}

std::string SensorComm::ConnectErrorText(uint16_t error)
{
    switch (error) {
    case platform::kSocketConnRefused: return "connection refused: nothing listens on that port";
    case platform::kSocketTimedOut: return "timed out: no answer from that address";
    case platform::kSocketHostNotFound: return "host not found";
    case 0: return "no connection";
    case kNoFirstPacket: return "the links were accepted but the sensor sent nothing";
    case kClosedAtOnce: return "the sensor accepted the links and closed them at once";
    case kClosedBeforeFirstPacket: return "the sensor accepted the links and closed them before its first packet";
    default: return platform::SocketErrorText(error);
    }
}

uint16_t SensorComm::LastConnectError() const
{
    if (!statusUp_) {
        if (const uint16_t error = status_->LastError())
            return error;
    }
    return lastConnectError_.load();
}

bool SensorComm::WaitConnected(bool untilConfirmed)
{
    while ((untilConfirmed ? !connected_.load() : !linksOpen_.load()) || linkLost_) {
        if (!Pause(untilConfirmed ? kPassMs : kOpenPollMs))
            return false;
    }
    return !stop_;
}

EmergencyShutdownPacket SensorComm::GetEmergencyPacket() const
{
    std::lock_guard lock(emergencyLock_);
    return emergency_;
}

StatusBlock SensorComm::ClearedStatus(StatusBlock status)
{
    status.ScanState = 0;
    status.LaserOn = 0;
    status.PanTiltStatus = 0;
    status.OpticsState = 0;
    status.AuxPowerState = 0;
    status.Initialised = 0;
    status.ScanProgress = 0;
    return status;
}

StatusBlock SensorComm::ConvertStatusV01(std::span<const uint8_t, 98> payload)
{
    std::array<uint8_t, sizeof(StatusBlock)> bytes{};
    const uint16_t version = StatusBlock::kVersionWord;
    std::memcpy(bytes.data(), &version, 2);
    std::memcpy(bytes.data() + 2, payload.data(), payload.size());
    // Bytes 100-108 (two floats and the pan-tilt kind) stay zero.
    StatusBlock block;
    std::memcpy(&block, bytes.data(), sizeof block);
    return block;
}

// ---------------------------------------------------------------------------------------------
// Connection thread

void SensorComm::ConnectionLoop()
{
    bool announced = false;
    while (!stop_) {
        if (restartRequested_) {
            Restart();
            announced = false;
        } else if (!connected_) {
            if (!announced) {
                Log(kKindInfo, "Attempting Ethernet Communications with sensor...");
                announced = true;
            }
            if (!ConnectOnce() && !stop_) {
                // Whatever part of the attempt failed, all three links start again from the
                // status link: the controller accepts them only in that order.
                DropLinks();
                Pause(options_.retryMs);
                continue;
            }
        }
        Pause(kPassMs);
    }
}

// Reads and counts what a link that the peer closed still holds (the links are dropped next).
uint64_t SensorComm::WaitingBytes(TCPClient& link)
{
    const std::shared_ptr<platform::Socket> socket = link.SharedSocket();
    if (!socket)
        return 0;
    socket->SetReceiveTimeout(1);
    std::array<uint8_t, 4096> junk{};
    uint64_t count = 0;
    for (int reads = 0; reads < 64; ++reads) {
        const long n = socket->ReceiveSome(junk);
        if (n <= 0)
            break;
        count += static_cast<uint64_t>(n);
    }
    return count;
}

bool SensorComm::ConnectOnce()
{
    TCPClient::ConnectLimits limits;
    limits.stop = &stop_;
    limits.retryMs = options_.retryMs;
    // Counted from the attempt's first link on: what the peer sends before the others connect
    // is its too.
    peerBytes_ = 0;
    // Keeps trying while the controller does not listen at all.
    if (!status_->Connect(kStatusReceiveTimeoutMs, limits))
        return false;
    // What the connect flush dropped was the peer's too.
    peerBytes_ += status_->FlushedBytes();
    statusUp_ = true;
    // The controller accepts the data and file links right after the status link; one that does
    // not follow within an attempt's time means it is not taking this connection.
    auto follow = [&](TCPClient& link, uint32_t receiveTimeoutMs, bool flush, std::atomic<bool>& up) {
        TCPClient::ConnectLimits next = limits;
        next.flush = flush;
        next.deadline = platform::Now() + std::chrono::milliseconds(TCPClient::kAttemptMs);
        up = link.Connect(receiveTimeoutMs, next);
        if (up)
            peerBytes_ += link.FlushedBytes();
        if (!up)
            lastConnectError_ = link.LastError();
        if (!up && !stop_)
            Log(kKindError, "Ethernet: the sensor did not take the %s link on %s:%u (%s); starting again from the "
                            "status link", link.Name().c_str(), address_.c_str(), link.Port(),
                ConnectErrorText(link.LastError()).c_str());
        return up.load();
    };
    if (!follow(*data_, 0, true, dataUp_))
        return false;
    // The file link carries nothing before a request: nothing to flush.
    if (!follow(*file_, kFileReceiveTimeoutMs, false, fileUp_))
        return false;

    // Accepted sockets prove nothing of a controller that is hung (the system accepts for it):
    // the connection stands once its first packet has come in on the status link.
    firstPacket_ = false;
    linkLost_ = false;
    const platform::SteadyTime opened = platform::Now();
    linksOpen_ = true;
    const platform::SteadyTime deadline = opened + std::chrono::milliseconds(kFirstPacketMs);
    while (!firstPacket_ && !linkLost_ && !stop_ && platform::Now() < deadline)
        platform::Sleep(20);
    const platform::SteadyTime ended = platform::Now();
    if (stop_)
        return false;
    if (!firstPacket_) {
        // Quietly parked again: this was no established connection, so nothing was lost. A link
        // that closed before the time was up is a peer that hung up, not a silent one; what it
        // sent and how long it held the links tell a peer that refuses at once from one that
        // tried and gave up.
        const bool closed = linkLost_.exchange(true);
        restartRequested_ = false;
        // Nobody reads the data and file links before the first packet: what waits there is
        // the peer's too.
        if (closed)
            peerBytes_ += WaitingBytes(*data_) + WaitingBytes(*file_);
        const uint64_t sent = peerBytes_.load();
        const auto held = std::chrono::duration_cast<std::chrono::milliseconds>(ended - opened);
        // "At once" only for a peer that hung up without a byte before the topside could look;
        // bytes sent, or links held a while, are told as they were.
        const bool atOnce = sent == 0 && held < std::chrono::milliseconds(kClosedAtOnceMs);
        lastConnectError_ = !closed ? kNoFirstPacket : atOnce ? kClosedAtOnce : kClosedBeforeFirstPacket;
        if (closed) {
            const std::string when =
                atOnce ? std::string("at once")
                : held < std::chrono::seconds(1)
                    ? "after " + std::to_string(held.count()) + " ms"
                    : "after " + numtext::Fixed(std::chrono::duration<double>(ended - opened).count(), 1) + " s";
            const std::string what = sent == 0 ? std::string("before sending anything")
                                               : "having sent " + std::to_string(sent) +
                                                     (sent == 1 ? " byte" : " bytes") + " but no whole packet";
            Log(kKindError, "Ethernet: the sensor at %s:%u closed the links %s, %s; starting again", address_.c_str(),
                status_->Port(), when.c_str(), what.c_str());
        } else
            Log(kKindError, "Ethernet: the sensor at %s:%u accepted the links but sent nothing within %u s; "
                            "starting again", address_.c_str(), status_->Port(), unsigned(kFirstPacketMs / 1000));
        return false;
    }
    // The writer is still parked (not connected): the keep-alive is the first request the
    // controller reads on this connection, whatever waits in the queue.
    if (!SendKeepAliveFirst()) {
        linkLost_ = true;
        restartRequested_ = false;
        Log(kKindError, "Ethernet: the keep-alive could not be sent to %s:%u; starting again", address_.c_str(),
            status_->Port());
        return false;
    }
    if (listener_) {
        listener_->OnLinkState(true);
        listener_->OnTransferProgress(0);
    }
    lastConnectError_ = 0;
    if (restarts_ > 0)
        DropSwitchOnsAfterLoss();
    connected_ = true;
    Log(kKindInfo, "Ethernet connection established with QX Sensor.");
    return true;
}

bool SensorComm::SendKeepAliveFirst()
{
    ECCmdPacket keepAlive(ToByte(EcCommand::Command19));
    ECCmd c = keepAlive.GetCommand();
    c.CommandId = ToByte(EcCommand::Command19);
    c.Reserved15 = 0;
    ECCmdPacket::SetStatusReadMark(c, statusPacketsRead_.load(std::memory_order_relaxed));
    keepAlive.SetCommand(c);
    return Send(keepAlive);
}

void SensorComm::DropLinks()
{
    linksOpen_ = false;
    connected_ = false;
    statusUp_ = dataUp_ = fileUp_ = false;
    status_->Disconnect();
    data_->Disconnect();
    file_->Disconnect();
}

void SensorComm::Restart()
{
    restartRequested_ = false;
    ++restarts_;
    DropLinks();
    // The status is cleared before anyone hears of the loss: whoever acts on it finds the
    // sensor's last state no longer told as known (its laser on, a scan running).
    store_.SetUnknownStatus(ClearedStatus(store_.GetStatus()));
    if (listener_)
        listener_->OnLinkState(false);
    Log(kKindError, "WARNING: Ethernet Communications lost, Restarting...");
    if (listener_)
        listener_->OnTransferProgress(0);
    if (listener_) {
        listener_->OnStatus();
        listener_->OnStatusCleared();
    }
}

void SensorComm::SignalLinkLost()
{
    bool expected = false;
    if (linkLost_.compare_exchange_strong(expected, true)) {
        restartRequested_ = true;
        Pause(kLossPauseMs);
    }
}

bool SensorComm::ResyncOrLose(ByteStream& client, HeaderBytes& header)
{
    uint16_t error = 0;
    if (RealignHeader(client, header, error, kResyncBytes) == ResyncResult::Found)
        return true;
    SignalLinkLost();
    return false;
}

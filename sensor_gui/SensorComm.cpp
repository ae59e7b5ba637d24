#include "sensor_gui/SensorComm.h"

#include "platform/Clock.h"
#include "platform/PowerControl.h"
#include "platform/Socket.h"
#include "protocol/CommandIds.h"
#include "protocol/DigitizerCFGPacket.h"
#include "protocol/ECCmdPacket.h"
#include "protocol/EnvPacket.h"
#include "protocol/FullCFGPacket.h"
#include "protocol/ScannerCFGPacket.h"
#include "protocol/StatusPacket.h"
#include "protocol/StatusPacketV01.h"
#include "protocol/TextPacket.h"
#include "protocol/TimePacket.h"
#include "protocol/TimePacketHiPrec.h"
#include "sensor_gui/ScanLog.h"
#include "sensor_gui/TopsideParams.h"
#include "utils/MessageSink.h"
#include "utils/NumberText.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

namespace {

// Message kinds of the status log as the link uses them. The controller's texts carry their own
// kind byte, which is passed on (at most the log's highest kind).
constexpr uint8_t kKindInfo = kLevelInfo;
constexpr uint8_t kKindError = kLevelError;
constexpr uint8_t kHighestKind = 6;

// The status link as its reader reads it, counting the bytes that come in: a peer that closes
// the links before its first packet is told apart by what it did send.
class CountedStream final : public ByteStream {
public:
    CountedStream(ByteStream& inner, std::atomic<uint64_t>& count) : inner_(inner), count_(count) {}
    long ReceiveSome(std::span<uint8_t> out, uint16_t& error) override
    {
        const long n = inner_.ReceiveSome(out, error);
        if (n > 0)
            count_ += static_cast<uint64_t>(n);
        return n;
    }
    bool SendAll(std::span<const uint8_t> bytes, uint16_t& error) override { return inner_.SendAll(bytes, error); }

private:
    ByteStream& inner_;
    std::atomic<uint64_t>& count_;
};

// The action the requests put on this thread belong to (SensorComm::ActionScope).
thread_local uint64_t t_action = 0;
thread_local int t_actionDepth = 0;
std::atomic<uint64_t> g_lastAction{0};

std::string Format(const char* format, va_list args)
{
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    return text;
}

}  // namespace

// The packet objects of the command writer, made once and used only by its thread; fields a
// request does not set keep what the last request wrote (a pan-tilt home after a move still
// carries the move's angles).
class SensorComm::Writer {
public:
    Writer()
    {
        for (uint8_t id : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 11, 13, 14, 15, 19, 20, 21, 22, 23})
            commands_.emplace(id, ECCmdPacket(id));
    }
    ECCmdPacket& Command(EcCommand id) { return commands_.at(ToByte(id)); }

    DigitizerCFGPacket digitizer;
    ScannerCFGPacket scanner;
    FullCFGPacket full;
    EnvPacket env;
    TimePacket time;

private:
    std::map<uint8_t, ECCmdPacket> commands_;
};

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

// ---------------------------------------------------------------------------------------------
// Status reader

void SensorComm::ReadStatusLoop()
{
    bool aligned = true;
    bool clockSynced = false;
    StatusPacketV01 v01;
    StatusPacket status;
    TextPacket text;
    TimePacket time;
    TimePacketHiPrec hiPrec;
    ScanLogPacket scanLog;
    EmergencyShutdownPacket emergency;
    std::array<uint8_t, kResyncBytes> drain{};
    HeaderBytes header{};
    CountedStream link(*status_, peerBytes_);
    // Runs as soon as the links are open: the first packet is what makes the connection stand.
    while (WaitConnected(false)) {
        const platform::SteadyTime started = platform::Now();
        uint16_t error = 0;
        const ReadStatus read = ReadExact(link, header, error);
        if (stop_)
            break;
        if (read != ReadStatus::Ok) {
            if (!firstPacket_) {
                // Before the controller's first packet the connection thread, which waits for
                // it, tells what happened: a close is marked for it here at once (no restart is
                // asked and no loss pause taken, so the next links are read as soon as they
                // open and a peer's hold is measured as it was); a silence is its deadline's.
                if (read != ReadStatus::TimedOut)
                    linkLost_ = true;
                continue;
            }
            // A closed or broken link is lost at once; a silent one after the receive time-out
            // (a read that only timed out quickly is tried again).
            if (read != ReadStatus::TimedOut || platform::Now() - started > std::chrono::seconds(5))
                SignalLinkLost();
            continue;
        }
        if (HeaderSync(header) != PacketHdr::kSync || !aligned) {
            if (!ResyncOrLose(link, header))
                continue;
            aligned = true;
        }
        firstPacket_ = true;
        // The payload goes into the packet object of its type; its header is kept with it.
        auto payload = [&](Packet& packet, uint32_t bytes) {
            std::memcpy(packet.GetPacket(), header.data(), header.size());
            return ReadExact(link, std::span<uint8_t>(packet.GetPayload(), bytes), error);
        };
        // A payload that did not arrive whole: the receive failed, the peer closed, or the link
        // stayed silent for the whole receive time-out. A search for the next header would meet
        // the same, so the link counts as lost; the next header after a restart is looked for.
        auto onFailure = [&](ReadStatus, const char* message) {
            if (message)
                Log(kKindError, message, platform::SocketErrorText(error).c_str());
            aligned = false;
            SignalLinkLost();
        };
        const uint16_t type = HeaderType(header);
        switch (type) {
        case PACKET_STATUS_V01: {
            const ReadStatus r = payload(v01, StatusPacketV01::kPayloadSize);
            if (r != ReadStatus::Ok) {
                onFailure(r, "Ethernet Comm error, PACKET_TYPE_STATUS v1 Read Error (%s), resyncing ...");
                break;
            }
            uint16_t expected = 0;
            statusVersion_.compare_exchange_strong(expected, 1);
            store_.SetStatus(ConvertStatusV01(std::span<const uint8_t, 98>(v01.GetPayload(), 98)));
            if (listener_)
                listener_->OnStatus();
            break;
        }
        case PACKET_STATUS: {
            const ReadStatus r = payload(status, StatusPacket::kPayloadSize);
            if (r != ReadStatus::Ok) {
                onFailure(r, "Ethernet Comm error, PACKET_TYPE_STATUS v2 Read Error (%s), resyncing ...");
                break;
            }
            uint16_t expected = 0;
            statusVersion_.compare_exchange_strong(expected, StatusBlock::kVersionWord);
            store_.SetStatus(status.GetStatus());
            if (listener_)
                listener_->OnStatus();
            break;
        }
        case PACKET_TEXT: {
            const ReadStatus r = payload(text, TextPacket::kPayloadSize);
            if (r != ReadStatus::Ok) {
                onFailure(r, "Ethernet Comm error, PACKET_TYPE_TEXT Read Error (%s)");
                break;
            }
            uint8_t* body = text.GetPayload();
            body[2 + TextPacket::kMaxText] = 0;  // at most 123 characters, whatever the peer sent
            const std::string message(reinterpret_cast<const char*>(body + 2));
            // The peer's text is data, never a format.
            if (logger_)
                logger_->LogTextOfKind(std::min<uint8_t>(body[0], kHighestKind), message);
            break;
        }
        case PACKET_TIME: {
            const ReadStatus r = payload(time, TimePacket::kPayloadSize);
            if (r == ReadStatus::Ok)
                HandleTime(time.GetPayload());
            else if (r != ReadStatus::TimedOut)
                SignalLinkLost();
            break;
        }
        case PACKET_TIME_HI_PREC: {
            const ReadStatus r = payload(hiPrec, TimePacketHiPrec::kPayloadSize);
            if (r != ReadStatus::Ok) {
                onFailure(r, nullptr);
                break;
            }
            HandleHiPrecTime(hiPrec.GetPayload(), clockSynced);
            break;
        }
        case PACKET_SCAN_LOG: {
            const ReadStatus r = payload(scanLog, ScanLogPacket::kPayloadSize);
            if (r != ReadStatus::Ok) {
                onFailure(r, "Ethernet Comm error, PACKET_TYPE_SCANLOG Read Error (%s)");
                break;
            }
            if (ScanLog* log = scanLog_.load(); log && !log->WriteScanLine(scanLog.GetScanLog()) && listener_)
                listener_->OnAlert("ERROR: the scan log line of the last recording could not be written (" +
                                   log->LastScanLogFile().string() + "); see the message window");
            if (listener_)
                listener_->OnScanLog(scanLog);
            break;
        }
        case PACKET_EMERGENCY_SHUTDOWN: {
            const ReadStatus r = payload(emergency, EmergencyShutdownPacket::kPayloadSize);
            if (r != ReadStatus::Ok) {
                onFailure(r, "Ethernet Comm error, PACKET_TYPE_EMERG_SHUTDOWN Read Error (%s)");
                break;
            }
            {
                std::lock_guard lock(emergencyLock_);
                emergency_ = emergency;
            }
            if (listener_)
                listener_->OnEmergency();
            break;
        }
        default: {
            Log(kKindError, "Ethernet Comm error, Unknown Packet id: %d", type);
            const std::size_t skip = std::min<std::size_t>(HeaderPayloadLength(header), drain.size());
            const ReadStatus r = ReadExact(link, std::span<uint8_t>(drain).first(skip), error);
            if (r == ReadStatus::Closed || r == ReadStatus::Failed)
                SignalLinkLost();
            aligned = false;
            break;
        }
        }
    }
}

void SensorComm::HandleTime(const uint8_t* payload)
{
    SystemTimeRecord record;
    std::memcpy(&record, payload, sizeof record);
    const platform::LocalTime t = record.ToLocalTime();
    // This PC's clock is set only where setting it is enabled (the guarded platform call); a
    // peer on the network does not change it otherwise.
    if (platform::ClockSetAllowed() && platform::SetLocalTime(t)) {
        const platform::LocalTime now = platform::LocalNow();
        Log(kKindInfo, "GUI Time Updated via GPS: %02d %02d %d %02d:%02d::%02d", now.month, now.day, now.year,
            now.hour, now.minute, now.second);
    } else {
        Log(kKindInfo, "Sensor GPS time %02d %02d %d %02d:%02d::%02d received; this PC's clock is not set from it",
            t.month, t.day, t.year, t.hour, t.minute, t.second);
    }
}

void SensorComm::HandleHiPrecTime(const uint8_t* payload, bool& clockSynced)
{
    SystemTimeRecord sensor;
    std::memcpy(&sensor, payload + 8, sizeof sensor);
    const platform::LocalTime pc = platform::LocalNow();
    const long difference = (static_cast<long>(sensor.Minute) * 60000 + sensor.Second * 1000L + sensor.Milliseconds) -
                            (static_cast<long>(pc.minute) * 60000 + pc.second * 1000L + pc.millisecond);
    Log(kKindError, " Comm, EC to GUI time difference :%ld msec", difference);
    if (difference == 0)
        clockSynced = true;
    else if (!clockSynced)
        RequestTimeSync();
}

// ---------------------------------------------------------------------------------------------
// Data reader

void SensorComm::ReadDataLoop()
{
    bool aligned = true;
    ManModeAcqPacket manual(0);
    HeaderBytes header{};
    std::array<uint8_t, kResyncBytes> drain{};
    while (WaitConnected()) {
        uint16_t error = 0;
        if (ReadExact(*data_, header, error) != ReadStatus::Ok) {
            if (!stop_)
                SignalLinkLost();
            continue;
        }
        if (HeaderSync(header) != PacketHdr::kSync || !aligned) {
            if (!ResyncOrLose(*data_, header))
                continue;
            aligned = true;
        }
        if (HeaderType(header) != PACKET_MAN_MODE_ACQ) {
            aligned = false;
            Log(kKindError, "Ethernet Comm data error, received invalid data packet");
            continue;
        }
        const uint16_t length = HeaderPayloadLength(header);
        if (length > kManualPayload) {
            // The length comes from the peer: never read more than the packet holds.
            Log(kKindError, "Ethernet Comm data error, manual data packet of %u bytes (at most %u)", length,
                kManualPayload);
            const std::size_t skip = std::min<std::size_t>(length, drain.size());
            if (ReadExact(*data_, std::span<uint8_t>(drain).first(skip), error) != ReadStatus::Ok)
                SignalLinkLost();
            aligned = false;
            continue;
        }
        std::memcpy(manual.GetPacket(), header.data(), header.size());
        std::memset(manual.GetPayload(), 0, kManualPayload);
        if (ReadExact(*data_, std::span<uint8_t>(manual.GetPayload(), length), error) != ReadStatus::Ok) {
            SignalLinkLost();
            continue;
        }
        store_.SetManualData(manual);
        if (listener_)
            listener_->OnManualData();
    }
}

// ---------------------------------------------------------------------------------------------
// Command writer and requests

bool SensorComm::Send(const Packet& packet)
{
    return status_->SendPacket(packet.Bytes());
}

void SensorComm::WriteCommandsLoop()
{
    Writer writer;
    while (WaitConnected()) {
        // Requests wait in the queue while the link is down and go out in order once it is up.
        // One made just after a loss can still reach a writer that has waited here since before
        // it: it must not go out on the dead link, nor be lost, but wait for the reconnect.
        const uint64_t connection = restarts_.load();
        if (!StillConnected(connection))
            continue;  // lost again already
        std::optional<CmdRequest> request = queue_.Take(std::chrono::milliseconds(kPassMs));
        if (!request)
            continue;
        if (!StillConnected(connection)) {
            HoldBack(*request, connection);
            continue;
        }
        // Taken just before the emergency stop latched the queue: it stays here.
        if (queue_.EmergencyStopLatched() && !PassesEmergencyStop(*request)) {
            MarkUnsent({*request});
            std::lock_guard<std::mutex> hold(sentLock_);
            doneSeq_ = std::max(doneSeq_, request->sequence);
            continue;
        }
        const SendOutcome outcome = SendRequest(*request, writer);
        if (outcome == SendOutcome::LinkDown) {
            HoldBack(*request, connection);
            // The link broke before a reader found it: the writer reports the loss.
            if (StillConnected(connection))
                SignalLinkLost();
            continue;
        }
        std::lock_guard<std::mutex> hold(sentLock_);
        doneSeq_ = request->sequence;
        if (outcome != SendOutcome::Sent) {
            failedSeqs_.push_back(doneSeq_);
            if (failedSeqs_.size() > kFailuresKept) {
                failedSeqs_.pop_front();
                failuresForgotten_ = true;
            }
        }
    }
}

bool SensorComm::StillConnected(uint64_t connection) const
{
    return connected_.load() && !linkLost_.load() && restarts_.load() == connection && !stop_.load();
}

void SensorComm::HoldBack(const CmdRequest& request, uint64_t connection)
{
    {
        std::lock_guard<std::mutex> hold(dropLock_);
        const uint64_t restarts = restarts_.load();
        const bool afterDrop = restarts != connection && droppedAt_ == restarts;
        if (!afterDrop || !SwitchesOn(request)) {
            if (!queue_.PutBack(request))
                MarkUnsent({request});  // closed (the program is ending) or the emergency stop latched
            return;
        }
    }
    // What goes with the dropped switch-on and still waits goes with it.
    std::vector<CmdRequest> dropped{request};
    if (request.action != 0) {
        std::vector<CmdRequest> companions = queue_.DropAction(request.action);
        dropped.insert(dropped.end(), companions.begin(), companions.end());
    }
    ReportDropped(dropped);
}

SensorComm::SendOutcome SensorComm::SendRequest(const CmdRequest& r, Writer& w)
{
    auto command = [&](EcCommand id) -> ECCmdPacket& { return w.Command(id); };
    auto edit = [&](ECCmdPacket& packet, auto change) {
        ECCmd c = packet.GetCommand();
        change(c);
        packet.SetCommand(c);
        return std::ref(packet);
    };
    const Packet* packet = nullptr;
    switch (r.kind) {
    case CmdKind::ManualAzimuth:
        packet = &edit(command(EcCommand::ManualAzimuth), [&](ECCmd& c) { c.FloatArg = r.angle; }).get();
        break;
    case CmdKind::ManualElevation:
        packet = &edit(command(EcCommand::ManualElevation), [&](ECCmd& c) { c.FloatArg = r.angle; }).get();
        break;
    case CmdKind::ManualMode: packet = &command(r.on ? EcCommand::ManualModeOn : EcCommand::ManualModeOff); break;
    case CmdKind::ContinuousAcq: packet = &command(r.on ? EcCommand::ContinuousOn : EcCommand::ContinuousOff); break;
    case CmdKind::AutoScan: packet = &command(r.on ? EcCommand::StartScan : EcCommand::StopScan); break;
    case CmdKind::Laser: packet = &command(r.on ? EcCommand::LaserOn : EcCommand::LaserOff); break;
    case CmdKind::DigitizerCfg: packet = &w.digitizer; break;
    case CmdKind::ScannerCfg: packet = &w.scanner; break;
    case CmdKind::FullCfg:
        w.full.SetCFG(r.fullCfg);
        packet = &w.full;
        break;
    case CmdKind::ManualAction: packet = &command(EcCommand::ManualAction); break;
    case CmdKind::TimeSync:
        w.time.SetTime(SystemTimeRecord::FromLocalTime(platform::LocalNow()));
        packet = &w.time;
        break;
    case CmdKind::Env:
        w.env.SetEnv(r.env);
        packet = &w.env;
        break;
    case CmdKind::Shutdown: packet = &command(EcCommand::Shutdown); break;
    case CmdKind::SensorFlag:
        packet = &edit(command(EcCommand::ManualAveraging), [&](ECCmd& c) { c.ByteArg = r.on ? 1 : 0; }).get();
        break;
    case CmdKind::MicroPBytes:
        packet = &edit(command(EcCommand::MicroPBytes), [&](ECCmd& c) { std::memcpy(c.RawBlock, r.bytes.data(), 8); }).get();
        break;
    case CmdKind::PanTilt:
        packet = &edit(command(EcCommand::PanTiltPower), [&](ECCmd& c) {
                      c.CommandId = r.panTiltCommand;
                      if (r.panTiltCommand == ToByte(EcCommand::PanTiltPower))
                          c.OnOff = r.value;
                      if (r.panTiltCommand == ToByte(EcCommand::PanTiltMove)) {
                          c.Pan = r.pan;
                          c.Tilt = r.tilt;
                          c.MoveFlag = r.moveFlag;
                      }
                  }).get();
        break;
    case CmdKind::Command19:
        packet = &edit(command(EcCommand::Command19), [&](ECCmd& c) {
                      c.CommandId = ToByte(EcCommand::Command19);
                      c.Reserved15 = r.value;
                  }).get();
        break;
    case CmdKind::AuxPower:
        packet = &edit(command(EcCommand::AuxPower), [&](ECCmd& c) {
                      c.CommandId = ToByte(EcCommand::AuxPower);
                      c.SecondByteArg = r.value;
                  }).get();
        break;
    case CmdKind::Command21: packet = &command(EcCommand::VibrationTest); break;
    case CmdKind::Command22:
        packet = &edit(command(EcCommand::TriggerTest), [&](ECCmd& c) { c.MoveFlag = r.value; }).get();
        break;
    case CmdKind::Command23:
        packet = &edit(command(EcCommand::StabilityTest), [&](ECCmd& c) { c.MoveFlag = r.value; }).get();
        break;
    case CmdKind::Invalid: break;
    }
    if (!packet) {
        Log(kKindError, "Ethernet Comm error, Invalid Command: %d", static_cast<int>(r.kind));
        return SendOutcome::Invalid;
    }
    return Send(*packet) ? SendOutcome::Sent : SendOutcome::LinkDown;
}

void SensorComm::BeginAction()
{
    if (t_actionDepth++ == 0)
        t_action = ++g_lastAction;
}

void SensorComm::EndAction()
{
    if (t_actionDepth > 0 && --t_actionDepth == 0)
        t_action = 0;
}

void SensorComm::LatchEmergencyStop()
{
    const std::vector<CmdRequest> taken = queue_.LatchEmergencyStop();
    MarkUnsent(taken);
    std::string names;
    for (const CmdRequest& r : taken)
        names += (names.empty() ? "" : ", ") + RequestName(r);
    Log(kKindError, "EMERGENCY STOP: only the stops are sent from now on%s%s", names.empty() ? "" : "; not sent: ",
        names.c_str());
}

bool SensorComm::Put(const CmdRequest& request)
{
    std::vector<CmdRequest> replaced;
    CmdRequest numbered = request;
    if (numbered.action == 0)
        numbered.action = t_action;
    {
        // The sequence number follows the queue's order, so "sent through n" means every
        // request put up to the n-th; a request taken out unsent counts as not sent.
        std::lock_guard<std::mutex> hold(putLock_);
        numbered.sequence = putSeq_ + 1;
        if (queue_.Put(numbered, &replaced)) {
            ++putSeq_;
            if (!replaced.empty()) {
                MarkUnsent(replaced);
                Log(kKindError, "Ethernet Comm: command queue full, %s waiting request replaced by %s",
                    RequestName(replaced.front()).c_str(), RequestName(request).c_str());
            }
            return true;
        }
    }
    if (queue_.EmergencyStopLatched() && !PassesEmergencyStop(request)) {
        Log(kKindError, "Emergency stop: %s not sent", RequestName(request).c_str());
        return false;
    }
    if (queue_.DroppedAction(numbered.action) && !MakesSafe(request)) {
        Log(kKindError, "WARNING: %s not sent: the request it goes with was not sent after the link loss",
            RequestName(request).c_str());
        return false;
    }
    Log(kKindError, "Ethernet Comm error, command queue full (%zu waiting), %s dropped", CommandQueue::kCapacity,
        RequestName(request).c_str());
    return false;
}

void SensorComm::MarkUnsent(const std::vector<CmdRequest>& requests)
{
    std::lock_guard<std::mutex> hold(sentLock_);
    for (const CmdRequest& r : requests) {
        failedSeqs_.push_back(r.sequence);
        if (failedSeqs_.size() > kFailuresKept) {
            failedSeqs_.pop_front();
            failuresForgotten_ = true;
        }
    }
}

void SensorComm::DropSwitchOnsAfterLoss()
{
    std::vector<CmdRequest> dropped;
    {
        std::lock_guard<std::mutex> hold(dropLock_);
        dropped = queue_.DropSwitchOns();
        droppedAt_ = restarts_.load();
    }
    if (!dropped.empty())
        ReportDropped(dropped);
}

void SensorComm::ReportDropped(const std::vector<CmdRequest>& dropped)
{
    MarkUnsent(dropped);
    if (listener_)
        listener_->OnRequestsDropped(dropped);
    // One line: the names in order, a run of the same request counted ("laser on x19").
    std::string names;
    for (std::size_t i = 0; i < dropped.size();) {
        const std::string name = RequestName(dropped[i]);
        std::size_t run = 1;
        while (i + run < dropped.size() && RequestName(dropped[i + run]) == name)
            ++run;
        names += (names.empty() ? "" : ", ") + name + (run > 1 ? " x" + std::to_string(run) : "");
        i += run;
    }
    Log(kKindError, "WARNING: requests made while the link was down not sent: %s", names.c_str());
}

SensorComm::ScanStopAtEnd SensorComm::StopScanBeforeClosing(bool scanRequested, uint32_t boundMs)
{
    const bool known = store_.StatusCurrent(std::chrono::milliseconds(kStatusReceiveTimeoutMs));
    if (!scanRequested && !(known && store_.GetStatus().ScanState != 0))
        return ScanStopAtEnd::NoScan;
    SetTransferCancel();
    if (!RequestAutoScan(0))
        return ScanStopAtEnd::NotSent;
    const uint64_t sequence = RequestsPut();
    if (WaitSentThrough(sequence, sequence, boundMs) != SendConfirm::Sent) {
        Log(kKindError, "The scan stop could not be sent before the links closed");
        return ScanStopAtEnd::NotSent;
    }
    // The controller's status shows the scan ended once it has run its stop: the links close
    // after that, or after the bound.
    const platform::SteadyTime deadline = platform::Now() + std::chrono::milliseconds(boundMs);
    const platform::SteadyTime sentAt = platform::Now();
    for (;;) {
        const bool fresh = store_.StatusCurrent(std::chrono::milliseconds(kStatusReceiveTimeoutMs));
        if (fresh && store_.StatusAt() > sentAt && store_.GetStatus().ScanState == 0) {
            Log(kKindInfo, "Scan stopped before the links closed");
            return ScanStopAtEnd::Stopped;
        }
        if (!connected_ || platform::Now() >= deadline)
            break;
        platform::Sleep(20);
    }
    Log(kKindError, "The scan stop was sent; the sensor did not show the scan ended before the links closed");
    return ScanStopAtEnd::SentNotEnded;
}

uint64_t SensorComm::RequestsPut() const
{
    std::lock_guard<std::mutex> hold(putLock_);
    return putSeq_;
}

SensorComm::SendConfirm SensorComm::WaitSentThrough(uint64_t first, uint64_t last, uint32_t timeoutMs)
{
    const platform::SteadyTime deadline = platform::Now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(sentLock_);
            for (uint64_t failed : failedSeqs_)
                if (failed >= first && failed <= last)
                    return SendConfirm::NotSent;
            if (doneSeq_ >= last) {
                // Failures older than the ones kept may have been among ours: not confirmed.
                const bool unknown = failuresForgotten_ && (failedSeqs_.empty() || failedSeqs_.front() > first);
                return unknown ? SendConfirm::NotSent : SendConfirm::Sent;
            }
        }
        if (platform::Now() >= deadline)
            return SendConfirm::TimedOut;
        platform::Sleep(10);
    }
}

namespace {

CmdRequest Request(CmdKind kind)
{
    CmdRequest r;
    r.kind = kind;
    return r;
}

CmdRequest Flag(CmdKind kind, uint8_t value)
{
    CmdRequest r = Request(kind);
    r.on = value > 0;
    return r;
}

CmdRequest Value(CmdKind kind, uint8_t value)
{
    CmdRequest r = Request(kind);
    r.value = value;
    return r;
}

CmdRequest PanTilt(EcCommand id)
{
    CmdRequest r = Request(CmdKind::PanTilt);
    r.panTiltCommand = ToByte(id);
    return r;
}

}  // namespace

bool SensorComm::RequestManualAzimuth(float degrees)
{
    CmdRequest r = Request(CmdKind::ManualAzimuth);
    r.angle = degrees;
    return Put(r);
}

bool SensorComm::RequestManualElevation(float degrees)
{
    CmdRequest r = Request(CmdKind::ManualElevation);
    r.angle = degrees;
    return Put(r);
}

bool SensorComm::RequestManualMode(uint8_t on) { return Put(Flag(CmdKind::ManualMode, on)); }
bool SensorComm::RequestContinuousAcq(uint8_t on) { return Put(Flag(CmdKind::ContinuousAcq, on)); }
bool SensorComm::RequestAutoScan(uint8_t start) { return Put(Flag(CmdKind::AutoScan, start)); }
bool SensorComm::RequestLaser(uint8_t on) { return Put(Flag(CmdKind::Laser, on)); }

bool SensorComm::RequestFullCFG(const FullCFG& cfg)
{
    CmdRequest r = Request(CmdKind::FullCfg);
    r.fullCfg = cfg;
    return Put(r);
}

bool SensorComm::RequestManualAction() { return Put(Request(CmdKind::ManualAction)); }
bool SensorComm::RequestTimeSync() { return Put(Request(CmdKind::TimeSync)); }

bool SensorComm::RequestEnv(const EnvCFG& env)
{
    CmdRequest r = Request(CmdKind::Env);
    r.env = env;
    return Put(r);
}

bool SensorComm::RequestShutdown() { return Put(Request(CmdKind::Shutdown)); }
bool SensorComm::RequestSensorFlag(uint8_t flag) { return Put(Flag(CmdKind::SensorFlag, flag)); }

bool SensorComm::RequestMicroPBytes(const std::array<uint8_t, 8>& bytes)
{
    CmdRequest r = Request(CmdKind::MicroPBytes);
    r.bytes = bytes;
    return Put(r);
}

bool SensorComm::RequestPanTiltPower(uint8_t value)
{
    CmdRequest r = PanTilt(EcCommand::PanTiltPower);
    r.value = value;
    return Put(r);
}

bool SensorComm::RequestPanTiltMove(uint8_t home, float pan, float tilt, uint8_t moveFlag)
{
    if (home != 0)
        return Put(PanTilt(EcCommand::PanTiltHome));
    CmdRequest r = PanTilt(EcCommand::PanTiltMove);
    r.pan = pan;
    r.tilt = tilt;
    r.moveFlag = moveFlag;
    return Put(r);
}

bool SensorComm::RequestPanTiltEStop() { return Put(PanTilt(EcCommand::PanTiltEStop)); }
bool SensorComm::RequestPanTiltStop() { return Put(PanTilt(EcCommand::PanTiltStop)); }
bool SensorComm::RequestPanTiltZero() { return Put(PanTilt(EcCommand::PanTiltZero)); }
bool SensorComm::RequestCommand19(uint8_t value) { return Put(Value(CmdKind::Command19, value)); }

bool SensorComm::RequestKeepAlive()
{
    if (!connected_ || queue_.Size() != 0)
        return false;
    return Put(Value(CmdKind::Command19, 0));
}
bool SensorComm::RequestAuxPower(uint8_t value) { return Put(Value(CmdKind::AuxPower, value)); }
bool SensorComm::RequestCommand21() { return Put(Request(CmdKind::Command21)); }
bool SensorComm::RequestCommand22(uint8_t value) { return Put(Value(CmdKind::Command22, value)); }
bool SensorComm::RequestCommand23(uint8_t value) { return Put(Value(CmdKind::Command23, value)); }

// SensorComm's readers: the status link's packets ("Read Status Packets Thread") and the data
// link's manual-mode lines ("Read Data Packets Thread").
#include "sensor_gui/SensorComm.h"

#include "platform/Clock.h"
#include "platform/PowerControl.h"
#include "platform/Socket.h"
#include "protocol/StatusPacket.h"
#include "protocol/StatusPacketV01.h"
#include "protocol/TextPacket.h"
#include "protocol/TimePacket.h"
#include "protocol/TimePacketHiPrec.h"
#include "sensor_gui/ScanLog.h"
#include "utils/MessageSink.h"

#include <algorithm>
#include <cstring>

namespace {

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

}  // namespace

// ---------------------------------------------------------------------------------------------
// Status reader

// The status reader's link, its packet objects (one of each type) and its state, kept from one
// packet to the next.
struct SensorComm::StatusReader {
    StatusReader(ByteStream& status, std::atomic<uint64_t>& peerBytes) : link(status, peerBytes) {}

    // The payload goes into the packet object of its type; its header is kept with it.
    ReadStatus Payload(Packet& packet, uint32_t bytes)
    {
        std::memcpy(packet.GetPacket(), header.data(), header.size());
        return ReadExact(link, std::span<uint8_t>(packet.GetPayload(), bytes), error);
    }

    CountedStream link;
    HeaderBytes header{};
    uint16_t error = 0;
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
};

void SensorComm::ReadStatusLoop()
{
    StatusReader reader(*status_, peerBytes_);
    // Runs as soon as the links are open: the first packet is what makes the connection stand.
    while (WaitConnected(false)) {
        const platform::SteadyTime started = platform::Now();
        reader.error = 0;
        const ReadStatus read = ReadExact(reader.link, reader.header, reader.error);
        if (stop_)
            break;
        if (read != ReadStatus::Ok) {
            HeaderNotRead(read, started);
            continue;
        }
        if (HeaderSync(reader.header) != PacketHdr::kSync || !reader.aligned) {
            if (!ResyncOrLose(reader.link, reader.header))
                continue;
            reader.aligned = true;
        }
        firstPacket_ = true;
        ReadStatusPayload(reader);
        statusPacketsRead_.fetch_add(1, std::memory_order_relaxed);
    }
}

void SensorComm::HeaderNotRead(ReadStatus read, platform::SteadyTime started)
{
    if (!firstPacket_) {
        // Before the controller's first packet the connection thread, which waits for
        // it, tells what happened: a close is marked for it here at once (no restart is
        // asked and no loss pause taken, so the next links are read as soon as they
        // open and a peer's hold is measured as it was); a silence is its deadline's.
        if (read != ReadStatus::TimedOut)
            linkLost_ = true;
        return;
    }
    // A closed or broken link is lost at once; a silent one after the receive time-out
    // (a read that only timed out quickly is tried again).
    if (read != ReadStatus::TimedOut || platform::Now() - started > std::chrono::seconds(5))
        SignalLinkLost();
}

void SensorComm::ReadStatusPayload(StatusReader& r)
{
    const uint16_t type = HeaderType(r.header);
    switch (type) {
    case PACKET_STATUS_V01:
        if (PayloadWhole(r, r.v01, StatusPacketV01::kPayloadSize,
                         "Ethernet Comm error, PACKET_TYPE_STATUS v1 Read Error (%s), resyncing ..."))
            TakeStatus(1, ConvertStatusV01(std::span<const uint8_t, 98>(r.v01.GetPayload(), 98)));
        break;
    case PACKET_STATUS:
        if (PayloadWhole(r, r.status, StatusPacket::kPayloadSize,
                         "Ethernet Comm error, PACKET_TYPE_STATUS v2 Read Error (%s), resyncing ..."))
            TakeStatus(StatusBlock::kVersionWord, r.status.GetStatus());
        break;
    case PACKET_TEXT:
        if (PayloadWhole(r, r.text, TextPacket::kPayloadSize, "Ethernet Comm error, PACKET_TYPE_TEXT Read Error (%s)"))
            HandleSensorText(r.text);
        break;
    case PACKET_TIME: {
        const ReadStatus read = r.Payload(r.time, TimePacket::kPayloadSize);
        if (read == ReadStatus::Ok)
            HandleTime(r.time.GetPayload());
        else if (read != ReadStatus::TimedOut)
            SignalLinkLost();
        break;
    }
    case PACKET_TIME_HI_PREC:
        if (PayloadWhole(r, r.hiPrec, TimePacketHiPrec::kPayloadSize, nullptr))
            HandleHiPrecTime(r.hiPrec.GetPayload(), r.clockSynced);
        break;
    case PACKET_SCAN_LOG:
        if (PayloadWhole(r, r.scanLog, ScanLogPacket::kPayloadSize,
                         "Ethernet Comm error, PACKET_TYPE_SCANLOG Read Error (%s)"))
            HandleScanLog(r.scanLog);
        break;
    case PACKET_EMERGENCY_SHUTDOWN:
        if (PayloadWhole(r, r.emergency, EmergencyShutdownPacket::kPayloadSize,
                         "Ethernet Comm error, PACKET_TYPE_EMERG_SHUTDOWN Read Error (%s)"))
            HandleEmergency(r.emergency);
        break;
    default: {
        Log(kKindError, "Ethernet Comm error, Unknown Packet id: %d", type);
        const std::size_t skip = std::min<std::size_t>(HeaderPayloadLength(r.header), r.drain.size());
        const ReadStatus read = ReadExact(r.link, std::span<uint8_t>(r.drain).first(skip), r.error);
        if (read == ReadStatus::Closed || read == ReadStatus::Failed)
            SignalLinkLost();
        r.aligned = false;
        break;
    }
    }
}

bool SensorComm::PayloadWhole(StatusReader& reader, Packet& packet, uint32_t bytes, const char* failure)
{
    if (reader.Payload(packet, bytes) == ReadStatus::Ok)
        return true;
    // A payload that did not arrive whole: the receive failed, the peer closed, or the link
    // stayed silent for the whole receive time-out. A search for the next header would meet
    // the same, so the link counts as lost; the next header after a restart is looked for.
    if (failure)
        Log(kKindError, failure, platform::SocketErrorText(reader.error).c_str());
    reader.aligned = false;
    SignalLinkLost();
    return false;
}

void SensorComm::TakeStatus(uint16_t version, const StatusBlock& block)
{
    uint16_t expected = 0;
    statusVersion_.compare_exchange_strong(expected, version);
    store_.SetStatus(block);
    if (listener_)
        listener_->OnStatus();
}

void SensorComm::HandleSensorText(TextPacket& text)
{
    uint8_t* body = text.GetPayload();
    body[2 + TextPacket::kMaxText] = 0;  // at most 123 characters, whatever the peer sent
    const std::string message(reinterpret_cast<const char*>(body + 2));
    // The peer's text is data, never a format.
    if (logger_)
        logger_->LogTextOfKind(std::min<uint8_t>(body[0], kHighestKind), message);
    if (listener_)
        listener_->OnSensorText(message);
}

void SensorComm::HandleScanLog(const ScanLogPacket& scanLog)
{
    if (ScanLog* log = scanLog_.load(); log && !log->WriteScanLine(scanLog.GetScanLog()) && listener_)
        listener_->OnAlert("ERROR: the scan log line of the last recording could not be written (" +
                           log->LastScanLogFile().string() + "); see the message window");
    if (listener_)
        listener_->OnScanLog(scanLog);
}

void SensorComm::HandleEmergency(const EmergencyShutdownPacket& emergency)
{
    {
        std::lock_guard lock(emergencyLock_);
        emergency_ = emergency;
    }
    if (listener_)
        listener_->OnEmergency();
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

/*
 * Receives one head's packets on its own thread and passes their scan lines to an archive and a
 * sink. Callers steer that thread through atomic flags, which Loop tests between packets, and
 * disconnect the client to break a read that is still waiting. ReceivePacket checks and
 * acknowledges a packet before ProcessLines unpacks it. Open has to come before a connect request
 * can be served, and after a link failure the thread idles until it is asked to connect again.
 */
#include "twohead_gui/DataComm.h"

#include "twohead_gui/HeadLineSink.h"
#include "twohead_gui/RaaArchive.h"
#include "utils/MessageSink.h"

#include <array>
#include <cstdarg>
#include <cstdio>

namespace {

constexpr uint8_t kLevelLink = 3;

}  // namespace

// The pointers are stored, not owned, so their targets must outlive this object; archive, sink and
// debugMessages may be null.
DataComm::DataComm(MessageSink* log, int head, uint16_t port, RaaArchive* archive, HeadLineSink* sink,
                   const std::atomic<bool>* debugMessages)
    : log_(log), head_(head), port_(port), archive_(archive), sink_(sink), debug_(debugMessages)
{
}

DataComm::~DataComm()
{
    // Set first, so the read broken below is taken as deliberate and not counted as a failure. The
    // join must finish before the members are destroyed, because the thread uses the client, the
    // buffer and the record.
    stopping_ = true;
    abortConnect_ = true;
    running_ = false;
    thread_.RequestStop();
    if (client_)
        client_->Disconnect();  // wakes a receive in progress
    thread_.Join();
}

bool DataComm::Open(const std::string& address)
{
    if (thread_.IsStarted())
        return false;
    // Loop uses client_ without a null check and ends when running_ is false, so both are set
    // before the thread starts.
    client_ = std::make_unique<TCPClient>(address, port_, log_, "Data Comm");
    running_ = true;
    return thread_.Start(&DataComm::Entry, this);
}

void DataComm::RequestConnect(bool wait)
{
    // Cleared before the request is raised; otherwise ConnectNow could see the abort left by an
    // earlier disconnect and give up at once.
    abortConnect_ = false;
    connectRequest_ = true;
    platform::Sleep(250);
    while (wait && running_.load() && !connected_.load())
        platform::Sleep(250);
}

void DataComm::RequestDisconnect(bool wait)
{
    // Raised before the request, because Loop clears it after serving one. In the other order it
    // could be set after that clear, and a waiting caller would keep waiting.
    disconnectPending_ = true;
    disconnectRequest_ = true;
    abortConnect_ = true;
    // Wakes the data thread when it waits in a read (up to the 10 s receive time-out).
    if (client_)
        client_->Disconnect();
    platform::Sleep(250);
    while (wait && running_.load() && thread_.IsStarted() && disconnectPending_.load())
        platform::Sleep(250);
}

void DataComm::SetMode(int mode)
{
    live_ = mode == 0;
}

void DataComm::Entry(void* self)
{
    static_cast<DataComm*>(self)->Loop();
}

void DataComm::ConnectNow()
{
    connectRequest_ = false;
    TCPClient::ConnectLimits limits;
    limits.stop = &abortConnect_;
    limits.flush = false;  // the head may already have sent its first packet
    limits.retryMs = kRefusedRetryMs;
    bool up = false;
    while (running_.load() && !abortConnect_.load() && !(up = client_->Connect(kReceiveTimeoutMs, limits)))
        thread_.SleepFor(kConnectRetryMs);
    connected_ = up && running_.load();
}

DataComm::PacketResult DataComm::LinkDown()
{
    // The exchange counts one lost link once, and a link that was not up not at all.
    if (connected_.exchange(false) && !Deliberate())
        ++failures_;
    return PacketResult::LinkDown;
}

void DataComm::Loop()
{
    while (running_.load() && !thread_.StopRequested()) {
        // Disconnect is served before connect, so when both are waiting the old link is closed
        // before the new one is made.
        if (disconnectRequest_.load()) {
            connected_ = false;
            disconnectRequest_ = false;
            client_->Disconnect();
            disconnectPending_ = false;
        }
        if (connectRequest_.load())
            ConnectNow();
        if (!running_.load())
            break;
        if (!connected_.load()) {
            thread_.SleepFor(kIdleMs);
            continue;
        }
        if (ReceivePacket(*client_) == PacketResult::Idle)
            continue;
        thread_.SleepFor(kPacketPauseMs);
    }
}

void DataComm::Debug(const char* format, ...)
{
    if (!debug_ || !debug_->load() || !log_)
        return;
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    log_->LogMessageLevel(kLevelLink, "%s", text);
}

DataComm::PacketResult DataComm::ReceivePacket(ByteStream& stream)
{
    std::array<uint8_t, NXPacketHeader::kSize> headerBytes{};
    uint16_t error = 0;
    size_t received = 0;
    const ReadStatus status = ReadExact(stream, headerBytes, error, std::nullopt, &received);
    // An idle head sends nothing: a quiet time-out keeps the link. Half a header does not.
    if (status == ReadStatus::TimedOut && received == 0)
        return PacketResult::Idle;
    // A head that closed its end between packets (it shut down, or took its links back to
    // accept the GUI again) ended the link; it did not fail.
    if (status == ReadStatus::Closed && received == 0) {
        if (!Deliberate())
            Log(log_, kLevelLink, "Head %d closed its data link.", head_);
        return LinkDown();
    }
    if (status != ReadStatus::Ok) {
        if (!Deliberate())
            Log(log_, kLevelLink, "ERROR: Read Packet Hdr Error, socket Error: %d", error);
        return LinkDown();
    }
    const NXPacketHeader header = NXPacketHeader::Read(headerBytes);
    // Either head's ID is accepted. After an unknown one the start of the next packet cannot be
    // located, so the link is given up.
    if (header.id != NX_LASER_DATA_HEAD1 && header.id != NX_LASER_DATA_HEAD2) {
        Log(log_, kLevelLink, "ERROR: Received Invalid Packet ID: %d", header.id);
        return LinkDown();
    }
    // The length is the head's number: bounded before anything is allocated or read.
    if (header.dataLength < NXLaserDataHeader::kSize || header.dataLength > (NXLaserDataHeader::kSize + NXLaserDataHeader::kMaxLineBytes)) {
        Log(log_, kLevelLink, "ERROR: Laser data packet refused, Head %d: data length %u", head_, header.dataLength);
        return LinkDown();
    }
    // The buffer only grows and may hold older bytes past this packet; the span below keeps them
    // out.
    if (buffer_.size() < header.dataLength)
        buffer_.resize(header.dataLength);
    const std::span<uint8_t> data(buffer_.data(), header.dataLength);
    if (ReadExact(stream, data, error) != ReadStatus::Ok) {
        if (!Deliberate())
            Log(log_, kLevelLink, "ERROR: Reading packet data, size %d, socket error: %d",
                static_cast<int>(header.dataLength), error);
        return LinkDown();
    }
    const NXLaserDataHeader dataHeader =
        NXLaserDataHeader::Read(std::span<const uint8_t, NXLaserDataHeader::kSize>(data.data(), NXLaserDataHeader::kSize));
    // Every size in the data header is the head's: a packet that does not fit the record or its
    // own length is refused before a line is read, and the link is treated as lost.
    if (!dataHeader.Fits(header.dataLength)) {
        Log(log_, kLevelLink,
            "ERROR: Laser data packet refused, Head %d: %d points per LOS, %d points per scan line, %d scan lines, "
            "data length %u",
            head_, dataHeader.pointsPerLos, dataHeader.pointsPerScanLine, dataHeader.lines, header.dataLength);
        return LinkDown();
    }
    // Sent before the mode test and the unpacking, so the head waits for neither. A failed send is
    // only logged, and in live mode the lines are still used.
    if (!stream.SendAll(ack_.Bytes(), error))
        Log(log_, kLevelLink, "ERROR: Sending Packet Acknowledge");
    if (!live_.load())
        return PacketResult::Dropped;
    ProcessLines(data, dataHeader);
    return PacketResult::Lines;
}

void DataComm::ProcessLines(std::span<const uint8_t> data, const NXLaserDataHeader& h)
{
    const auto los = static_cast<uint16_t>(h.LinesOfSight());
    if (h.pointsPerScanLine != lastPointsPerScanLine_ || h.pointsPerLos != lastPointsPerLos_) {
        Debug("Lidar %d data configuration -->%d points per LOS, %d LOS per scan line, %d scan lines per packet, %d "
              "bytes per packet",
              head_, h.pointsPerLos, los, h.lines, static_cast<int>(data.size()));
        // Updated even with debug messages off, so switching them on later reports nothing until
        // the configuration changes.
        lastPointsPerScanLine_ = h.pointsPerScanLine;
        lastPointsPerLos_ = h.pointsPerLos;
    }
    record_.SetDimensions(los, h.pointsPerLos, h.elevationFixedDeg, h.azScalePositive, h.azScaleNegative,
                          h.refractiveIndex);
    record_.SetLineValues({h.gain, h.digTempC, h.ctdTemperatureC, h.ctdSalinityPsu, h.ctdPressureDbar, h.minRange,
                           h.maxRange});
    const uint32_t size = record_.PackedSize();
    for (uint32_t k = 0; k < h.lines; ++k) {
        const size_t offset = NXLaserDataHeader::kSize + size_t{k} * size;
        record_.Unpack(data.subspan(offset, size));
        if (archive_)
            archive_->ArchiveLine(head_, record_);
        // The last argument is true only for the packet's final line: with 4 lines, at k = 3.
        if (sink_)
            sink_->OnScanLine(head_, record_, k + 1 == h.lines);
    }
}

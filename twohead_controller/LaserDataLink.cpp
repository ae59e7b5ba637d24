#include "twohead_controller/LaserDataLink.h"

#include "platform/Clock.h"
#include "platform/Socket.h"
#include "protocol/NXPacket.h"
#include "protocol/NXStatusBlock.h"
#include "twohead_controller/HeadStatus.h"
#include "twohead_controller/RecordPool.h"
#include "utils/MessageSink.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <thread>

namespace {

constexpr uint16_t kHead1DataPort = 2001;
constexpr size_t kRangeTimeOffset = 4;  // the range record's TimeTag

bool Elapsed(platform::SteadyTime since, uint32_t ms)
{
    return platform::Now() - since >= std::chrono::milliseconds(ms);
}

}  // namespace

LaserDataLink::LaserDataLink(MessageSink* logger, uint16_t dataPort, const LinkSettings& settings)
    : logger_(logger),
      data_("Data Comm", dataPort, settings, kRetryMs),
      packetId_(dataPort == kHead1DataPort ? NX_LASER_DATA_HEAD1 : NX_LASER_DATA_HEAD2)
{
}

LaserDataLink::~LaserDataLink()
{
    Stop();
}

void LaserDataLink::SetHead(uint32_t head)
{
    packetId_ = head == 1 ? NX_LASER_DATA_HEAD1 : NX_LASER_DATA_HEAD2;
}

bool LaserDataLink::Start()
{
    try {
        for (SendBuffer& buffer : buffers_)
            buffer.bytes.assign(kBufferBytes, 0);
    } catch (const std::bad_alloc&) {
        Log(logger_, 2, "ERROR: Initializing the Comm Laser Data Subsystem.");
        return false;
    }
    run_ = true;
    exited_ = false;
    if (!thread_.Start(&LaserDataLink::Entry, this)) {
        exited_ = true;
        Log(logger_, 2, "ERROR: Initializing the Comm Laser Data Subsystem.");
        return false;
    }
    return true;
}

void LaserDataLink::Stop()
{
    run_ = false;
    thread_.RequestStop();
    while (!exited_.load()) {
        data_.Wake();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    thread_.Join();
    data_.Wake();
}

void LaserDataLink::Attach(RecordPool* pool, HeadStatus* status)
{
    pool_ = pool;
    status_ = status;
}

bool LaserDataLink::Prepare(const GuiConfig& config, const HeadParameters& params)
{
    std::lock_guard lock(prepareLock_);
    preparedConfig_ = config;
    preparedParams_ = params;
    pendingGeneration_ = ++prepareGeneration_;
    return true;
}

bool LaserDataLink::StopSending(uint32_t waitMs)
{
    drainRequest_ = true;
    auto lastProgress = platform::Now();
    uint64_t progress = linesPacked_.load() + linesSent_.load();
    // A link that is down has nothing to send, and its thread may be waiting for the GUI to come
    // back (an accept), so it would not take the request up before then.
    while (drainRequest_.load() && !exited_.load() && data_.Connected()) {
        const uint64_t now = linesPacked_.load() + linesSent_.load();
        if (now != progress) {
            progress = now;
            lastProgress = platform::Now();
        } else if (Elapsed(lastProgress, waitMs)) {
            break;
        }
        platform::Sleep(5);
    }
    const bool drained = !drainRequest_.load() || !data_.Connected();
    drainRequest_ = false;
    sending_ = false;
    return drained;
}

void LaserDataLink::Entry(void* self)
{
    auto* link = static_cast<LaserDataLink*>(self);
    link->Loop();
    link->exited_ = true;
}

bool LaserDataLink::ApplyPrepare()
{
    if (pendingGeneration_.load() == appliedGeneration_)
        return false;
    GuiConfig config;
    {
        std::lock_guard lock(prepareLock_);
        if (prepareGeneration_ == appliedGeneration_)
            return false;
        appliedGeneration_ = prepareGeneration_;
        config = preparedConfig_;
        params_ = preparedParams_;
    }
    const uint32_t los = config.LinesOfSight();
    const uint32_t points = config.Points();
    // A configuration beyond the scan-line record packs nothing (the start was refused anyway).
    const bool fits = los >= 1 && los <= ScanLineRecord::kMaxLinesOfSight && points >= 1 &&
                      points <= ScanLineRecord::kMaxPoints;
    layout_ = fits ? ScanLineLayout::For(static_cast<uint16_t>(los), static_cast<uint8_t>(points)) : ScanLineLayout{};
    RecordPool* pool = pool_.load();
    ringCount_ = pool ? pool->Counters().rangeCount : 0;
    sendIndex_ = 0;
    for (SendBuffer& buffer : buffers_) {
        buffer.state = kBufferFree;
        buffer.byteCount = 0;
        buffer.lines = 0;
        buffer.header = NXLaserDataHeader{};
        buffer.header.pointsPerScanLine = static_cast<uint16_t>(los * points);
        buffer.header.pointsPerLos = static_cast<uint8_t>(points);
    }
    filling_ = 0;
    toSend_ = 1;
    return true;
}

void LaserDataLink::Loop()
{
    while (run_.load() && !thread_.StopRequested()) {
        data_.ServeRequests(thread_);
        ApplyPrepare();
        // Whatever the GUI sends while it owes nothing is read as it comes and dropped: an
        // acknowledgement too many must neither answer the next packet nor stand on the link as a
        // sign of life for ever.
        if (data_.Connected() && !awaitingAck_)
            ReportUnasked(data_.DropUnasked());
        // A GUI that closed its end is noticed on every pass, scanning or not: the lines may not
        // come for a while, and until the next packet would find it out the scan (and its laser)
        // would go on for nobody. Nothing is owed by the GUI here, so whatever it has to say is
        // its close.
        if (data_.Connected() && !awaitingAck_ && data_.PeerGone())
            data_.MarkLost();
        if (!data_.Connected())
            DropFilling();  // the GUI that was to get them is gone, and the scan stops with it
        bool worked = false;
        if (data_.Connected() && (sending_.load() || drainRequest_.load()))
            worked = Work();
        if (drainRequest_.load()) {
            if (data_.Connected()) {
                while (data_.Connected() && Work()) {
                }
                FlushFilling();
            }
            drainRequest_ = false;
            continue;
        }
        // A stop without the drain still sends what was packed.
        if (!sending_.load() && data_.Connected() && buffers_[filling_].lines > 0)
            worked = FlushFilling() || worked;
        if (!worked)
            thread_.SleepFor(kLoopMs);
    }
}

void LaserDataLink::DropFilling()
{
    SendBuffer& filling = buffers_[filling_];
    filling.lines = 0;
    filling.byteCount = 0;
    awaitingAck_ = false;
}

bool LaserDataLink::Work()
{
    ApplyPrepare();
    RecordPool* pool = pool_.load();
    if (!pool || ringCount_ == 0 || layout_.points == 0)
        return false;
    bool worked = false;
    while (data_.Connected() && !thread_.StopRequested()) {
        // The processed lines from the send index on, taken under one lock of the ring (once
        // processed, a record's contents are stable), at most what the packet being filled still
        // holds; none left there, one line that closes it.
        const uint32_t room = std::max<uint32_t>(Room(), 1);
        const size_t want = std::min<size_t>({room, lineRun_.size(), ringCount_ - sendIndex_});
        const size_t count = pool->ProcessedRun(static_cast<uint16_t>(sendIndex_), std::span(lineRun_).first(want));
        if (count == 0)
            break;
        // A line seen processed after a prepare belongs to the prepared scan: apply it first.
        if (ApplyPrepare())
            continue;
        size_t taken = 0;
        for (; taken < count; ++taken) {
            const records::RangeRecord& record = lineRun_[taken];
            if (record.LinesOfSight() != layout_.linesOfSight || record.Points() != layout_.points) {
                // Laid out for another scan than the one prepared: its arrays are not this size.
                Log(logger_, 2, "ERROR: Laser data, range record %u does not match the scan configuration",
                    static_cast<uint32_t>(sendIndex_ + taken));
                continue;
            }
            // The next line's bytes are asked for while this one is copied: its six arrays are
            // short streams that the hardware would otherwise start fetching one miss at a time.
            if (taken + 1 < count) {
                const records::RangeRecord& next = lineRun_[taken + 1];
                for (size_t at = 0; at < next.Size(); at += 64)
                    __builtin_prefetch(next.Bytes() + at);
            }
            if (!Pack(record))
                break;
        }
        // The packed lines go back to the processing together, before any send can wait.
        if (taken > 0) {
            pool->FreeRanges(static_cast<uint16_t>(sendIndex_), taken);
            sendIndex_ = static_cast<uint32_t>((sendIndex_ + taken) % ringCount_);
            worked = true;
        }
        if (taken < count) {
            // The other buffer still waits to be sent: send it, then pack again.
            if (buffers_[toSend_].state != kBufferFull || !SendFull())
                break;
            continue;
        }
        if (buffers_[toSend_].state == kBufferFull)
            SendFull();
    }
    const SendBuffer& filling = buffers_[filling_];
    if (filling.lines > 0 && Elapsed(firstLineAt_, flushMs_.load()))
        worked = FlushFilling() || worked;
    // Nothing more to pack for now: the packet in flight is acknowledged before the thread
    // rests, so every packet sent is answered before the next leaves.
    if (awaitingAck_)
        AwaitAck();
    return worked;
}

uint32_t LaserDataLink::Room() const
{
    const uint32_t used = buffers_[filling_].byteCount;
    // A packet takes the lines whose total stays below the limit.
    return used + layout_.size < kPacketLimit ? (kPacketLimit - 1 - used) / layout_.size : 0;
}

bool LaserDataLink::Pack(const records::RangeRecord& record)
{
    if (buffers_[filling_].byteCount + layout_.size >= kPacketLimit && !Swap())
        return false;
    PackLine(record, buffers_[filling_]);
    return true;
}

bool LaserDataLink::Swap()
{
    const int other = 1 - filling_;
    if (buffers_[other].state == kBufferFull) {
        if (Elapsed(lastWarning_, kWarningMs)) {
            Log(logger_, 2, "ERROR: Ethernet Communications, waiting for record availability for send operation");
            lastWarning_ = platform::Now();
        }
        return false;
    }
    SendBuffer& closing = buffers_[filling_];
    closing.header.lines = static_cast<uint16_t>(closing.lines);
    closing.header.byteCount = closing.byteCount;
    closing.state = kBufferFull;
    toSend_ = filling_;
    filling_ = other;
    SendBuffer& next = buffers_[filling_];
    next.state = kBufferFree;
    next.byteCount = 0;
    next.lines = 0;
    next.header.lines = 0;
    next.header.byteCount = 0;
    next.header.pointsPerScanLine = closing.header.pointsPerScanLine;
    next.header.pointsPerLos = closing.header.pointsPerLos;
    return true;
}

void LaserDataLink::PackLine(const records::RangeRecord& range, SendBuffer& buffer)
{
    const size_t n = layout_.linesOfSight;
    const size_t np = n * layout_.points;
    uint8_t* out = buffer.bytes.data() + kHeaderBytes + buffer.byteCount;
    const uint8_t* record = range.Bytes();
    // The time tag's bytes as they stand (a TimeTag object would read the clock first).
    std::memcpy(out, record + kRangeTimeOffset, ScanLineLayout::kTimeTagSize);
    // The range record keeps each array whole and in the packed block's order of values.
    std::memcpy(out + layout_.rawAz, record + range.ArrayOffset(1), 4 * n);
    std::memcpy(out + layout_.rawRange, record + range.ArrayOffset(3), 4 * np);
    std::memcpy(out + layout_.intensity, record + range.ArrayOffset(0), 2 * np);
    // f64 seconds, sent as f32: a block at a time through aligned locals, so the rounding runs
    // over whole vectors and the bytes move as blocks (neither array is aligned in place).
    const uint8_t* offsets = record + range.ArrayOffset(2);
    uint8_t* sentOffsets = out + layout_.timeOffset;
    constexpr size_t kBlock = 64;
    for (size_t first = 0; first < n; first += kBlock) {
        const size_t count = std::min(kBlock, n - first);
        alignas(64) double seconds[kBlock];
        alignas(64) float sent[kBlock];
        std::memcpy(seconds, offsets + 8 * first, 8 * count);
        std::fill(seconds + count, seconds + kBlock, 0.0);
        for (size_t i = 0; i < kBlock; ++i)
            sent[i] = static_cast<float>(seconds[i]);
        std::memcpy(sentOffsets + 4 * first, sent, 4 * count);
    }
    std::memcpy(out + layout_.fwhm, record + range.ArrayOffset(4), np);

    NXLaserDataHeader& h = buffer.header;
    h.gain = range.Gain();
    h.refractiveIndex = range.Value(records::RangeRecord::kRefractiveIndex);
    h.digTempC = range.Value(records::RangeRecord::kDigitizerTemperature);
    h.ctdTemperatureC = range.Value(records::RangeRecord::kCtdTemperature);
    h.ctdSalinityPsu = range.Value(records::RangeRecord::kCtdSalinity);
    h.ctdPressureDbar = range.Value(records::RangeRecord::kCtdPressure);
    h.minRange = range.Value(records::RangeRecord::kMinimumRange);
    h.maxRange = range.Value(records::RangeRecord::kMaximumRange);
    if (buffer.lines == 0)
        firstLineAt_ = platform::Now();
    buffer.byteCount += layout_.size;
    buffer.lines += 1;
    linesPacked_.fetch_add(1, std::memory_order_relaxed);
}

bool LaserDataLink::FlushFilling()
{
    if (buffers_[filling_].lines == 0)
        return false;
    if (buffers_[1 - filling_].state == kBufferFull && !SendFull())
        return false;
    if (!Swap())
        return false;
    if (SendFull() && awaitingAck_)
        AwaitAck();
    return true;
}

bool LaserDataLink::SendFull()
{
    // One packet at a time: the one in flight is acknowledged before the next goes.
    if (awaitingAck_ && !AwaitAck())
        return false;
    SendBuffer& buffer = buffers_[toSend_];
    if (buffer.state != kBufferFull)
        return true;
    const uint32_t lines = buffer.lines;
    NXLaserDataHeader& h = buffer.header;
    h.lines = static_cast<uint16_t>(lines);
    h.byteCount = buffer.byteCount;
    h.elevationFixedDeg = params_.elAngleFixedDeg;
    // Where the GUI reads them: 13 the scale of raw values above 0, 17 the other side.
    h.azScalePositive = params_.azInputScalePositive;
    h.azScaleNegative = params_.azInputScaleNegative;
    if (HeadStatus* status = status_.load())
        h.refractiveIndex = status->Read<float>(nxstatus::kRefractiveIndex);

    NXPacketHeader nx;
    nx.id = packetId_.load();
    nx.dataLength = NXLaserDataHeader::kSize + buffer.byteCount;
    nx.Write(std::span<uint8_t, NXPacketHeader::kSize>(buffer.bytes.data(), NXPacketHeader::kSize));
    h.Write(std::span<uint8_t, NXLaserDataHeader::kSize>(buffer.bytes.data() + NXPacketHeader::kSize,
                                                          NXLaserDataHeader::kSize));
    // Sent (the socket holds its own copy) or dropped with the link: free either way.
    buffer.state = kBufferFree;

    const auto peer = data_.Server().PeerSocket();
    // A GUI that left while the packet was being filled is not written to.
    if (data_.PeerGone()) {
        data_.MarkLost();
        return false;
    }
    uint16_t error = 0;
    // Owed from the moment the packet starts out: a GUI that reads nothing may not take it whole.
    data_.OweAnswer();
    if (!peer || !peer->SendAll(std::span<const uint8_t>(buffer.bytes.data(), kHeaderBytes + buffer.byteCount), &error)) {
        ReportLost("B", error);
        return false;
    }
    // The acknowledgement is read when the next packet is due or the thread runs out of lines,
    // so the next lines are packed while this packet travels.
    awaitingAck_ = true;
    linesInFlight_ = lines;
    return true;
}

bool LaserDataLink::AwaitAck()
{
    awaitingAck_ = false;
    std::array<uint8_t, NXPacketHeader::kSize> ack{};
    uint16_t error = 0;
    const bool read = data_.Server().ReadExact(ack, error);
    data_.AnswerRead();
    if (read)
        data_.Heard();
    if (!read || NXPacketHeader::Read(ack).id != NX_ACK) {
        ReportLost("A", error);
        return false;
    }
    packetsSent_ += 1;
    linesSent_ += linesInFlight_;
    return true;
}

void LaserDataLink::ReportUnasked(size_t bytes)
{
    if (bytes == 0)
        return;
    std::printf("Data link: %zu bytes the GUI sent unasked, dropped\n", bytes);
    std::fflush(stdout);
}

void LaserDataLink::ReportLost(const char* which, uint16_t error)
{
    // Looked at before the link counts as lost: a GUI that closed its end, or a link the
    // supervisor took back, ends the link without any fault of it.
    const bool ended = data_.Disconnecting() || !data_.Connected() || error == platform::kSocketPeerClosed ||
                       error == platform::kSocketConnReset || data_.PeerGone();
    data_.MarkLost();
    // The program's own shutdown closes the socket under a send or a read: that is no fault
    // of the link either.
    if (thread_.StopRequested() || !run_.load())
        return;
    if (ended)
        std::printf("   Data link closed with a packet %s\n", *which == 'B' ? "being sent" : "unacknowledged");
    else
        std::printf("   ERROR %s: %d\n", which, error);
    std::fflush(stdout);
}

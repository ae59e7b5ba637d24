#pragma once
// The head's data link ("Laser Data Comms Thread"): accepts the GUI on the data port on the
// supervisor's requests, and while the head scans packs every processed range record into a
// laser-data packet and sends the packets one at a time, each acknowledged (2563) before the
// next goes.
//
// Packet: the 10-byte NX header (id 2819 for data port 2001, else 2821; data length 54 + byte
// count), the 54-byte data header (protocol/NXLaserDataHeader.h), then the scan lines, each the
// packed block of ScanLineLayout ((7P + 8)N + 14 bytes). A packet holds the largest number of
// lines whose total stays below 400,000 bytes. Two send buffers of 64 + 800,000 bytes
// alternate: one is filled while the other is sent.
//
// No line is lost or held back: a packet also leaves when its first line has waited the time
// limit (250 ms: at low line rates the GUI sees lines within a quarter second), when sending
// stops (the partly filled packet goes out), and Prepare starts both buffers empty, so the first
// packet of a scan never carries counts of the last one.
//
// A send failure, a missing acknowledgement within the link's 10 s receive time-out, or an
// acknowledgement with another id marks the link lost: the buffer being sent is dropped and the
// supervisor (Comms) accepts all three links again. A link the GUI closed or the supervisor
// took back is told on the console as closed, not as an error. What the GUI sends while no
// acknowledgement is owed (one too many) is read on every pass of the thread and dropped, so it
// neither answers a later packet nor stands on the link as a sign of life.
//
// The processed lines are taken from the range ring a run at a time under one lock (at most what
// the packet being filled still holds), packed, and given back free together before any send can
// wait, so the engines and the link do not take turns at the ring's lock line by line.
//
// Threads: the link's own thread owns both buffers and the socket. The laser head calls Attach
// (start-up), Prepare (scan prepare; the thread applies it before it packs the scan's first
// line), SetSending and StopSending; Comms sets the accept and disconnect requests.
#include "protocol/NXLaserDataHeader.h"
#include "protocol/ScanLineRecord.h"
#include "twohead_controller/GuiConfig.h"
#include "twohead_controller/HeadParameters.h"
#include "platform/Clock.h"
#include "twohead_controller/LinkEnd.h"
#include "twohead_controller/RecordPool.h"
#include "utils/Thread.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

class HeadStatus;
class MessageSink;

class LaserDataLink {
public:
    static constexpr uint32_t kLoopMs = 5;
    static constexpr uint32_t kRetryMs = 250;
    static constexpr uint32_t kPacketLimit = 400000;  // lines of one packet stay below it
    static constexpr uint32_t kHeaderBytes = 64;      // NX header and data header
    static constexpr uint32_t kBufferBytes = kHeaderBytes + NXLaserDataHeader::kMaxLineBytes;
    static constexpr uint32_t kFlushMs = 250;
    static constexpr uint32_t kWarningMs = 250;

    LaserDataLink(MessageSink* logger, uint16_t dataPort, const LinkSettings& settings);
    ~LaserDataLink();
    LaserDataLink(const LaserDataLink&) = delete;
    LaserDataLink& operator=(const LaserDataLink&) = delete;

    // Allocates both send buffers and starts the thread. False (logged) when either fails.
    bool Start();
    void Stop();

    // Where the processed lines come from and where the index at send time is read.
    void Attach(RecordPool* pool, HeadStatus* status);
    // Scan prepare: the scan's N and P, the parameter record, the range ring; both buffers
    // empty. Always true.
    bool Prepare(const GuiConfig& config, const HeadParameters& params);
    // Set after a successful prepare, cleared at a stop; clearing it sends the partly filled
    // packet.
    void SetSending(bool on) { sending_ = on; }
    bool Sending() const { return sending_.load(); }
    // A stop that leaves nothing behind: packs every processed line still in the ring, sends
    // the partly filled packet, then clears sending. Waits as long as lines are being packed
    // or acknowledged, and gives up after waitMs (platform clock) without either; true when
    // everything went (or the link is down, where nothing can go: then it returns at once).
    bool StopSending(uint32_t waitMs = 15000);
    // The time limit after which a partly filled packet goes out (tests; default kFlushMs).
    void SetFlushLimitMs(uint32_t ms) { flushMs_ = ms; }

    // Packets of head 1 carry id 2819, of head 2 id 2821; without a head number the data port
    // decides (2001 is head 1's).
    void SetHead(uint32_t head);

    LinkEnd& Data() { return data_; }
    bool IsConnected() const { return data_.Connected(); }
    uint16_t PacketId() const { return packetId_.load(); }

    // Totals since start: packets and lines acknowledged by the GUI.
    uint64_t PacketsSent() const { return packetsSent_.load(); }
    uint64_t LinesSent() const { return linesSent_.load(); }

private:
    struct SendBuffer {
        std::vector<uint8_t> bytes;
        uint8_t state = 0;  // 0 filling or free, 2 full and waiting to be sent
        uint32_t byteCount = 0;
        uint32_t lines = 0;
        NXLaserDataHeader header;
    };
    static constexpr uint8_t kBufferFree = 0;
    static constexpr uint8_t kBufferFull = 2;

    static void Entry(void* self);
    void Loop();
    // Takes a pending prepare over; true when there was one.
    bool ApplyPrepare();
    void DropFilling();
    // One pass over the processed records; true when anything was packed or sent.
    bool Work();
    // How many more lines the packet being filled takes.
    uint32_t Room() const;
    bool Pack(const records::RangeRecord& record);
    bool Swap();
    // Sends the full buffer, if any, after the acknowledgement of the one before.
    bool SendFull();
    bool AwaitAck();
    // A failed send ("B") or acknowledgement ("A"): the link is lost; told on the console.
    void ReportLost(const char* which, uint16_t error);
    // Bytes the GUI sent while it owed nothing, dropped: told on the console.
    void ReportUnasked(size_t bytes);
    bool FlushFilling();
    void PackLine(const records::RangeRecord& range, SendBuffer& buffer);

    MessageSink* logger_;
    LinkEnd data_;
    std::atomic<uint16_t> packetId_;
    std::atomic<bool> run_{false};
    std::atomic<bool> exited_{true};
    std::atomic<bool> sending_{false};
    std::atomic<bool> drainRequest_{false};
    std::atomic<uint32_t> flushMs_{kFlushMs};
    std::atomic<uint64_t> packetsSent_{0};
    std::atomic<uint64_t> linesSent_{0};
    std::atomic<uint64_t> linesPacked_{0};  // the drain's progress

    std::atomic<RecordPool*> pool_{nullptr};
    std::atomic<HeadStatus*> status_{nullptr};

    // Prepare's values, handed to the thread under the lock.
    std::mutex prepareLock_;
    uint64_t prepareGeneration_ = 0;
    std::atomic<uint64_t> pendingGeneration_{0};  // a look without the lock
    GuiConfig preparedConfig_;
    HeadParameters preparedParams_{};

    // The thread's own state.
    uint64_t appliedGeneration_ = 0;
    HeadParameters params_{};
    ScanLineLayout layout_;
    uint32_t ringCount_ = 0;
    uint32_t sendIndex_ = 0;
    std::array<SendBuffer, 2> buffers_;
    int filling_ = 0;
    int toSend_ = 1;
    bool awaitingAck_ = false;
    uint32_t linesInFlight_ = 0;
    platform::SteadyTime firstLineAt_{};
    platform::SteadyTime lastWarning_{};
    std::vector<float> timeOffsets_;
    // The run of processed lines being packed.
    std::array<records::RangeRecord, 256> lineRun_{};

    Thread thread_{"Laser Data Comms Thread", 4, 0x40000};
};

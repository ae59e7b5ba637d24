#pragma once
// The GUI's receiver of one head's laser data ("Data Thread"). Reads each laser-data packet,
// checks its sizes, acknowledges it at once (2563), then unpacks every scan line into the head's
// ScanLineRecord, which converts it, and hands the line to the archive and to the head's line
// sink. The head's supervisor (CommSubsystem) asks it to connect and disconnect.
//
// Threads: the data thread alone uses the client, the buffer and the record. The link flags are
// atomics set by the supervisor; mode and replay dimensions are taken under a small lock.
#include "protocol/NXPacket.h"
#include "protocol/ScanLineRecord.h"
#include "protocol/NXLaserDataHeader.h"
#include "utils/ByteStream.h"
#include "utils/TCPClient.h"
#include "utils/Thread.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

class HeadLineSink;
class MessageSink;
class RaaArchive;

class DataComm {
public:
    static constexpr uint32_t kReceiveTimeoutMs = 10000;
    static constexpr uint32_t kRefusedRetryMs = 100;   // a head not yet listening
    static constexpr uint32_t kConnectRetryMs = 250;   // other connect failures
    static constexpr uint32_t kPacketPauseMs = 100;    // after each packet
    static constexpr uint32_t kIdleMs = 100;           // while not connected

    enum class PacketResult : uint8_t { Lines, Idle, Dropped, LinkDown };

    DataComm(MessageSink* log, int head, uint16_t port, RaaArchive* archive, HeadLineSink* sink,
             const std::atomic<bool>* debugMessages = nullptr);
    ~DataComm();
    DataComm(const DataComm&) = delete;
    DataComm& operator=(const DataComm&) = delete;

    // Makes the client "Data Comm" for the address and starts the thread.
    bool Open(const std::string& address);
    void RequestConnect(bool wait);
    // Also ends a connection attempt in progress: a head that is not there is not waited for.
    void RequestDisconnect(bool wait);
    bool IsConnected() const { return connected_.load(); }
    // Times the link was up and then failed (a read, a bad packet, the head closing it); a
    // requested disconnect is no failure. The supervisor compares it across its connect
    // procedure, so a link that fails before it looks is not taken for one still coming up.
    uint32_t LinkFailures() const { return failures_.load(); }

    // Mode 0 is live; in any other mode packets are still acknowledged and then dropped.
    void SetMode(int mode);
    bool Live() const { return live_.load(); }

    // One packet from `stream`: header, data, acknowledgement, lines. The data thread's step,
    // public so the tests and the benchmark can feed it without a head.
    PacketResult ReceivePacket(ByteStream& stream);
    // The lines of a packet whose data (data header and lines) are in `data` and checked.
    void ProcessLines(std::span<const uint8_t> data, const NXLaserDataHeader& header);

    int Head() const { return head_; }
    uint16_t Port() const { return port_; }
    const ScanLineRecord& Record() const { return record_; }

private:
    static void Entry(void* self);
    void Loop();
    void ConnectNow();
    PacketResult LinkDown();
    // A disconnect was asked for or the link is being destroyed: its failures are expected.
    bool Deliberate() const { return disconnectRequest_.load() || stopping_.load(); }
    void Debug(const char* format, ...) __attribute__((format(printf, 2, 3)));

    MessageSink* log_;
    int head_;
    uint16_t port_;
    RaaArchive* archive_;
    HeadLineSink* sink_;
    const std::atomic<bool>* debug_;

    std::unique_ptr<TCPClient> client_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stopping_{false};      // the link is being destroyed
    std::atomic<bool> abortConnect_{false};  // ends a connection attempt in progress
    std::atomic<uint32_t> failures_{0};
    std::atomic<bool> connectRequest_{false};
    std::atomic<bool> connected_{false};
    std::atomic<bool> disconnectRequest_{false};
    std::atomic<bool> disconnectPending_{false};
    std::atomic<bool> live_{true};

    std::vector<uint8_t> buffer_;
    NXACKPacket ack_;
    ScanLineRecord record_;
    uint16_t lastPointsPerScanLine_ = 0;
    uint8_t lastPointsPerLos_ = 0;
    Thread thread_{"Data Thread", 0, 0x40000};
};

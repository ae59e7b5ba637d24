#pragma once
// The head's CTD receiver ("CTD Thread"). The vehicle connects to the head's CTD port as a TCP
// client and streams 27-byte CtdPackets; for each packet the receiver computes the refractive
// index of the water at the laser's 0.532 um and writes temperature, salinity, pressure and
// index into the status block, from which every scan start takes them.
//
// Guards against a sender that is wrong rather than absent:
// - the port listens on the head's own address only and takes only the configured vehicle
//   address (empty: any peer);
// - the stream resynchronises on the sync word after a stray or missing byte, instead of
//   misreading every later packet;
// - values that are not finite, outside what a CTD reports, or that give an index outside
//   1.30 to 1.40 are refused: the block keeps the last good values, only CTD good drops.
//
// Timing (head time, the platform clock): CTD good clears after 5 s without a packet; after
// 2 minutes without a good packet a warning is logged, and again every 2 minutes. A connection
// that brings no good packet within 10 s of being accepted is dropped with a message (the
// vehicle sends every second): a client that only holds the port must not keep the vehicle out.
#include "devices/CtdStreamReader.h"
#include "devices/CtdVehicleLink.h"
#include "twohead_controller/HeadStatus.h"
#include "utils/HiResTimer.h"
#include "utils/Thread.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class MessageSink;
namespace platform {
class Socket;
}

// The head's reading of its CTD stream, apart from the socket and the thread (the receiver's
// thread uses it; so does the benchmark): packets through the stream reader, one at a time or
// all a receive brought, the value checks, the index, and the status block write. While further whole packets already
// wait in the read-ahead, the block is not written: the last of them writes it, or a read that
// finds the read-ahead empty. The block only ever shows the latest values (and CTD good as the
// latest packet or loss of step left it), and a burst costs one lock instead of one per packet.
// Not thread-safe; the counters may be read from any thread.
class CtdStreamIntake {
public:
    enum class Result { Packet, Refused, TimedOut, Failed };

    CtdStreamIntake(MessageSink* logger, HeadStatus& status) : logger_(logger), status_(status) {}
    Result ReadNext(const devices::CtdStreamReader::Receive& receive, uint16_t& error);
    // Receives when less than a packet is held, then reads through everything held: Packet
    // when at least one packet was taken, Refused when none; TimedOut and Failed as ReadNext.
    // What ReadNext would do call after call, without a call per packet.
    Result ReadBurst(const devices::CtdStreamReader::Receive& receive, uint16_t& error);
    // A new connection: what was held of the old stream is dropped.
    void Reset();
    // Bytes held in the read-ahead: at least a packet's worth means the next ReadNext will not
    // receive.
    std::size_t Buffered() const { return reader_.Buffered(); }

    uint64_t PacketsAccepted() const { return packetsAccepted_.load(std::memory_order_acquire); }
    uint64_t SyncErrors() const { return syncErrors_.load(std::memory_order_relaxed); }
    uint64_t ValueErrors() const { return valueErrors_.load(std::memory_order_relaxed); }

private:
    struct Values {
        float temperature, salinity, pressure, index;
    };
    struct Pending {
        double t, s, p;
    };
    // Writes the pending values (CTD good 1) and then a pending drop of CTD good; one hold of
    // the lock.
    void Flush();
    // CTD good drops, now or, while whole packets wait, when the read-ahead is read through.
    void Drop();
    bool SyncReportDue();
    // What a frame (or a failed read) the reader decided on does to the values and the reports.
    Result Take(devices::CtdStreamReader::Outcome outcome, const uint8_t* frame, uint16_t error);
    static void Count(std::atomic<uint64_t>& counter);

    MessageSink* logger_;
    HeadStatus& status_;
    devices::CtdStreamReader reader_;
    std::optional<Pending> pending_;
    bool pendingDrop_ = false;
    bool inSyncError_ = false;
    bool inValueError_ = false;
    static constexpr double kSyncReportSeconds = 10.0;
    bool syncReported_ = false;
    bool reportThisLoss_ = false;
    uint64_t syncUnreported_ = 0;
    HiResTimer syncReportTimer_;
    bool syncDueKnown_ = false;  // syncDue_ holds for what is left of the current read-ahead
    bool syncDue_ = false;
    // Accepted packets are counted once their values are in the status block, so a reader that
    // sees the count also sees what the packets brought.
    uint64_t acceptedUnshown_ = 0;
    std::atomic<uint64_t> packetsAccepted_{0};
    std::atomic<uint64_t> syncErrors_{0};
    std::atomic<uint64_t> valueErrors_{0};
};

// The vehicle's address from KVD_NX_VEHICLE_ADDRESS (a dotted IPv4 address), 127.0.0.1 when
// unset. A value that is not an address is refused (the reason in *error) and the default kept.
std::string VehicleAddressFromEnvironment(std::string* error = nullptr);

class CtdReceiver {
public:
    static constexpr double kWavelength = 0.532;  // micrometres
    static constexpr uint32_t kReceiveTimeoutMs = 5000;
    static constexpr double kSilenceWarningSeconds = 120.0;
    static constexpr double kFirstPacketSeconds = 10.0;

    struct Settings {
        std::string bindAddress = "127.0.0.1";
        std::string vehicleAddress;  // empty: any peer
    };

    CtdReceiver(MessageSink* logger, HeadStatus& status, int32_t tcpPort, Settings settings);
    ~CtdReceiver();  // stops the thread (waking its accept or read)
    CtdReceiver(const CtdReceiver&) = delete;
    CtdReceiver& operator=(const CtdReceiver&) = delete;

    // CTD good := 0 and starts the thread, which listens on the port (0 picks a free one, see
    // ListeningPort; a port in use is tried again every 250 ms) and waits for the vehicle.
    // False when the port number is not one or the thread cannot be made.
    bool Init();

    uint16_t ListeningPort() const { return listeningPort_.load(); }
    bool IsConnected() const { return connected_.load(); }
    uint64_t PacketsAccepted() const { return intake_.PacketsAccepted(); }
    uint64_t SyncErrors() const { return intake_.SyncErrors(); }
    uint64_t ValueErrors() const { return intake_.ValueErrors(); }
    uint64_t SilenceWarnings() const { return silenceWarnings_.load(); }

    // Refractive index of sea water at 0.532 um (T degrees C, S psu, P dbar).
    static double RefractiveIndex(double temperature, double salinity, double pressure);

private:
    enum class ReadResult { Packet, Refused, TimedOut, Failed, Stopped };

    static void ThreadEntryPoint(void* self);
    void Run();
    bool OpenPort();
    bool WaitForVehicle();
    ReadResult ReadPacket();
    void SetCtdGood(uint8_t good);
    void CloseConnection();

    MessageSink* logger_;
    HeadStatus& status_;
    int32_t tcpPort_;
    Settings settings_;
    Thread thread_{"CTD Thread", 1, 0x40000};
    std::atomic<uint16_t> listeningPort_{0};

    devices::CtdVehicleLink link_;
    std::atomic<bool> connected_{false};

    // Thread only.
    CtdStreamIntake intake_{logger_, status_};
    HiResTimer silence_;
    HiResTimer sinceAccepted_;
    bool heardFromPeer_ = false;
    uint32_t quietReads_ = 0;  // receive time-outs since the accept
    std::string peerAddress_;
    std::atomic<uint64_t> silenceWarnings_{0};
};

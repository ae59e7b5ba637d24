#pragma once
// The CTD receiver ("CTD Ethernet Object"): the vehicle connects to the CTD port and streams
// 27-byte CtdPackets (temperature, salinity, pressure). Each valid packet updates the CTD
// fields of the status block (so the next scans record the water properties) and is appended
// with its arrival time to a CTD log file under the raw archive folder:
// <RAW_ARCHIVE_PATH>\CTD\CTD_MMDDYYYY_HHMMSS.bin, 40-byte CtdFileRecords, at most 600 a file.
//
// Settings (environment, like the controller's other links):
// - KVD_EC_CTD_PORT: the CTD port, default 2003.
// - KVD_EC_BIND_ADDRESS: the local address to listen on, default all local addresses.
// - KVD_EC_CTD_VEHICLE_ADDRESS: when set (a dotted IPv4 address), only a peer with this
//   address may feed CTD values; others are refused and logged. Default: any peer.
//
// The link is a byte stream without framing beyond the sync word: a packet that does not start
// with 0x3D03 (a sender out of step, a short packet) makes the receiver search the following
// bytes for the next sync word instead of dropping the connection.
#include "devices/CtdPacket.h"
#include "devices/CtdStreamReader.h"
#include "devices/CtdVehicleLink.h"
#include "sensor_controller/sensors/ArchiveRecordLog.h"
#include "utils/Thread.h"
#include "utils/TimeTag.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <span>
#include <string>

class SensorData;
class MessageSink;
namespace platform {
class Socket;
}

#pragma pack(push, 1)
// One record of a CTD log file (the files have no header).
struct CtdFileRecord {
    ArrivalStamp Stamp;    // marker 0x3D0F
    uint8_t Values[24];    // temperature, salinity, pressure (f64) as the packet carried them
};
#pragma pack(pop)
static_assert(sizeof(CtdFileRecord) == 40);

class CTDEthernet {
public:
    static constexpr uint16_t kDefaultPort = 2003;
    static constexpr uint16_t kRecordMarker = 0x3D0F;
    static constexpr uint32_t kMaxRecordsPerFile = 600;
    static constexpr const char* kDefaultArchivePath = "D:\\DATA";

    CTDEthernet();
    ~CTDEthernet();  // stops the thread (waking its accept or read) and closes the file
    CTDEthernet(const CTDEthernet&) = delete;
    CTDEthernet& operator=(const CTDEthernet&) = delete;

    void SetHub(SensorData* data);
    // The logger is fetched from the central data object by SetHub; tests may plug in another.
    void SetLogger(MessageSink* logger)
    {
        logger_ = logger;
        log_.SetLogger(logger);
    }
    // Reads the archive folder from params_ec.cfg, makes its CTD folder, listens on the CTD
    // port and starts the "Read CTD Thread". False when the port cannot be listened on.
    bool Initialize();

    // Settings taken from the environment at construction; tests may change them before
    // Initialize (port 0 picks a free port, see ListeningPort).
    void SetPort(uint16_t port) { port_ = port; }
    void SetBindAddress(const std::string& address) { bindAddress_ = address; }
    void SetVehicleAddress(const std::string& address) { vehicleAddress_ = address; }
    uint16_t ListeningPort() const { return listeningPort_.load(); }

    bool IsConnected() const { return connected_.load(); }
    uint64_t PacketsAccepted() const { return packetsAccepted_.load(); }
    uint64_t SyncErrors() const { return syncErrors_.load(); }
    // Packets refused for NaN or infinite values.
    uint64_t ValueErrors() const { return valueErrors_.load(); }
    std::string CurrentFileName() const { return log_.CurrentFileName(); }

    // The record of one packet that arrived at `arrival`.
    static CtdFileRecord MakeRecord(const TimeTag& arrival, const CtdPacket& packet);

private:
    enum class ReadResult { Packet, BadPacket, SocketError, Stopped };

    static void ThreadEntryPoint(void* self);
    void ReadLoop();
    bool WaitForVehicle();
    ReadResult ReadCTDPacket();
    void CloseConnection();
    bool WriteCTDPacket();

    Thread thread_{"Read CTD Thread"};
    SensorData* data_ = nullptr;
    MessageSink* logger_ = nullptr;

    uint16_t port_ = kDefaultPort;
    std::string bindAddress_ = "0.0.0.0";
    std::string vehicleAddress_;
    std::atomic<uint16_t> listeningPort_{0};

    devices::CtdVehicleLink link_;
    std::atomic<bool> connected_{false};

    // Receive-thread state.
    ArchiveRecordLog log_;
    TimeTag arrivalTime_;
    CtdPacket packet_;
    devices::CtdStreamReader reader_;
    bool inSyncError_ = false;
    bool inValueError_ = false;

    std::atomic<uint64_t> packetsAccepted_{0};
    std::atomic<uint64_t> syncErrors_{0};
    std::atomic<uint64_t> valueErrors_{0};
};

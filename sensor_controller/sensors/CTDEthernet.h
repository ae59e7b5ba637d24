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
    uint16_t Marker;       // 0x3D0F
    uint16_t Year;         // full year
    uint8_t Month;         // 1-12
    uint8_t Day;
    uint16_t DayOfYear;
    uint16_t Hour;
    uint8_t Minute;
    uint8_t Second;
    uint32_t Nanoseconds;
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
    void SetLogger(MessageSink* logger) { logger_ = logger; }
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
    std::string CurrentFileName() const;

    // Helpers the INU receiver shares. CreateFolder makes one folder level (its parent must
    // exist) and logs it; true when it exists afterwards. UniqueFileName gives `path` when no
    // such file exists, else the first free "<stem>_N<ext>", so a log opened within the same
    // second as the previous one does not replace it.
    static bool CreateFolder(const std::string& windowsPath, MessageSink* logger);
    static std::string UniqueFileName(const std::string& path);
    // The record of one packet that arrived at `arrival`.
    static CtdFileRecord MakeRecord(const TimeTag& arrival, const CtdPacket& packet);

private:
    enum class ReadResult { Packet, BadPacket, SocketError, Stopped };

    static void ThreadEntryPoint(void* self);
    void ReadLoop();
    bool WaitForVehicle();
    ReadResult ReadCTDPacket();
    long ReceiveSome(std::span<uint8_t> buffer, uint16_t& errorCode);
    void CloseConnection();
    bool OpenCTDHeader();
    bool CloseCTDHeader();
    bool WriteCTDPacket();

    Thread thread_{"Read CTD Thread"};
    SensorData* data_ = nullptr;
    MessageSink* logger_ = nullptr;

    uint16_t port_ = kDefaultPort;
    std::string bindAddress_ = "0.0.0.0";
    std::string vehicleAddress_;
    std::atomic<uint16_t> listeningPort_{0};

    // Guards the two socket pointers only (never held while blocking); the destructor shuts
    // the sockets down to wake the thread.
    std::mutex socketMutex_;
    std::shared_ptr<platform::Socket> listening_;
    std::shared_ptr<platform::Socket> peer_;
    std::atomic<bool> connected_{false};

    // Receive-thread state.
    std::FILE* file_ = nullptr;
    std::string fileName_;
    mutable std::mutex fileNameMutex_;
    TimeTag arrivalTime_;
    uint32_t recordsInFile_ = 0;
    CtdPacket packet_;
    devices::CtdStreamReader reader_;
    bool inSyncError_ = false;
    bool inValueError_ = false;
    std::string archivePath_ = kDefaultArchivePath;

    std::atomic<uint64_t> packetsAccepted_{0};
    std::atomic<uint64_t> syncErrors_{0};
    std::atomic<uint64_t> valueErrors_{0};
};

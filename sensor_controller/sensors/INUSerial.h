#pragma once
// The inertial unit receiver ("INU Serial Object"): records the message stream of the Kearfott
// inertial navigation unit on its serial port. It finds the messages in the byte stream
// (0xAA, id, length byte n, n + 1 further bytes), checks them, appends every id-1 message with
// its arrival time to <RAW_ARCHIVE_PATH>\INU\INU_MMDDYYYY_HHMMSS.bin (76-byte InuFileRecords, at
// most 3000 a file) and reports the receive rate. The contents are the unit's business: nothing
// is interpreted or handed to the central data object.
//
// The port is named by INU_COMM_PORT in params_ec.cfg (default "COM9:"); the unit runs at
// 115200 baud, 8 data bits, odd parity, 1 stop bit.
#include "sensor_controller/sensors/ArchiveRecordLog.h"
#include "utils/HiResTimer.h"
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
class SerialPort;

#pragma pack(push, 1)
// One record of an INU log file (the files have no header).
struct InuFileRecord {
    ArrivalStamp Stamp;    // marker 0xE32F; the arrival of the message's sync byte
    float Value;           // 85.4861 per byte of the message's first read (always one byte)
    uint8_t Message[56];   // message bytes 0 to 55
};
#pragma pack(pop)
static_assert(sizeof(InuFileRecord) == 76);

class INUSerial {
public:
    static constexpr uint8_t kSyncByte = 0xAA;
    static constexpr uint8_t kRecordedId = 1;
    static constexpr std::size_t kRecordedBytes = 56;
    static constexpr std::size_t kCheckByteIndex = 55;
    static constexpr std::size_t kMaxMessage = 259;  // 3 + 255 + 1
    static constexpr uint16_t kRecordMarker = 0xE32F;
    static constexpr uint32_t kMaxRecordsPerFile = 3000;
    static constexpr float kRecordValuePerByte = 85.4861f;
    static constexpr uint32_t kSkipBeforePurge = 200;
    static constexpr double kFirstReportSeconds = 5.0;
    static constexpr double kReportSeconds = 30.0;
    static constexpr const char* kPortKey = "INU_COMM_PORT";
    static constexpr const char* kDefaultPort = "COM9:";

    INUSerial();
    ~INUSerial();  // stops and joins the thread, closes the file and the port
    INUSerial(const INUSerial&) = delete;
    INUSerial& operator=(const INUSerial&) = delete;

    void SetHub(SensorData* data);
    // The logger is fetched from the central data object by SetHub; tests may plug in another.
    void SetLogger(MessageSink* logger)
    {
        logger_ = logger;
        log_.SetLogger(logger);
    }
    // Reads params_ec.cfg, makes the INU folder, opens the port and starts "Recv INU Thread".
    // False when the parameter file cannot be read or the port cannot be opened.
    bool Initialize();

    uint32_t GoodMessages() const { return goodMessages_.load(); }
    uint64_t RecordsWritten() const { return recordsWritten_.load(); }
    std::string CurrentFileName() const { return log_.CurrentFileName(); }

    // XOR of message bytes 1 to 54, which byte 55 of an id-1 message must equal.
    static uint8_t CheckByte(std::span<const uint8_t, kRecordedBytes> message);
    static InuFileRecord MakeRecord(const TimeTag& arrival, float value,
                                    std::span<const uint8_t, kRecordedBytes> message);

private:
    enum class ReadStatus { Complete, Failed, Stopped };

    static void ThreadEntryPoint(void* self);
    void ReadLoop();
    bool ReadINUPacket();
    void FindSync();
    ReadStatus ReadExact(std::size_t offset, uint32_t n);
    void RecoverPort();
    void ReportRate();
    void WriteINUPacket(const TimeTag& time, float value, std::span<const uint8_t, kRecordedBytes> message);

    Thread thread_{"Recv INU Thread"};
    SensorData* data_ = nullptr;
    MessageSink* logger_ = nullptr;
    std::unique_ptr<SerialPort> port_;
    std::string portName_ = kDefaultPort;

    // Receive-thread state.
    ArchiveRecordLog log_;
    TimeTag arrivalTime_;
    std::array<uint8_t, kMaxMessage + 1> buffer_{};  // + 1: the read helper's terminator
    uint32_t position_ = 0;
    bool syncHeld_ = false;
    HiResTimer rateTimer_;
    bool firstReport_ = true;
    uint32_t goodAtLastReport_ = 0;
    uint32_t errors_ = 0;
    bool portFailing_ = false;

    std::atomic<uint32_t> goodMessages_{0};
    std::atomic<uint64_t> recordsWritten_{0};
};

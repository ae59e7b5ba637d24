#include "sensor_controller/sensors/INUSerial.h"

#include "platform/Clock.h"
#include "platform/PathMap.h"
#include "sensor_controller/core/ControllerParams.h"
#include "sensor_controller/core/SensorData.h"
#include "sensor_controller/core/StatusReporter.h"
#include "utils/MessageSink.h"
#include "utils/SerialPort.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

// How long one wait for bytes lasts before the thread looks at its stop flag again (ms).
constexpr uint32_t kPollMs = 250;
// Pause between attempts to get a failing port back (ms).
constexpr uint32_t kRecoverMs = 1000;

// The controller settings plus the key that names the unit's port. The controller set has no
// key of its own for it (the unit would otherwise look for the auxiliary sensor's port key,
// which that set does not hold, and could never start).
class InuParams final : public ControllerParams {
public:
    explicit InuParams(MessageSink* logger) : ControllerParams(logger) { InuParams::SetDefaults(); }

    void SetDefaults() override
    {
        ControllerParams::SetDefaults();
        portEntry_ = AddString(INUSerial::kPortKey, "", "", false, false, false, INUSerial::kDefaultPort);
    }
    bool PortKeyFound() const { return portEntry_ >= 0 && Entry(portEntry_).Found(); }

private:
    int portEntry_ = -1;
};

}  // namespace

const ArchiveRecordLog::Texts kInuLogTexts = {
    {kLevelError, "OpenINUHeader ERROR: %s not available, error: %d\n"},
    "Saving INU data to File: %s\n",
    {kLevelError, "OpenINUHeader ERROR closing file, invalid handle\n"},
    "WriteINUPacket ERROR: Invalid File Handle\n",
};

INUSerial::INUSerial() : log_("INU", kInuLogTexts, false) {}

INUSerial::~INUSerial()
{
    // Reads wait at most kPollMs before looking at the stop flag.
    thread_.RequestStop();
    thread_.Join();
    port_.reset();
}

void INUSerial::SetHub(SensorData* data)
{
    data_ = data;
    SetLogger(data ? data->GetStatus() : nullptr);
}

uint8_t INUSerial::CheckByte(std::span<const uint8_t, kRecordedBytes> message)
{
    uint8_t check = 0;
    for (std::size_t i = 1; i < kCheckByteIndex; ++i)
        check ^= message[i];
    return check;
}

InuFileRecord INUSerial::MakeRecord(const TimeTag& arrival, float value, std::span<const uint8_t, kRecordedBytes> message)
{
    InuFileRecord record{};
    record.Stamp = MakeArrivalStamp(kRecordMarker, arrival);
    record.Value = value;
    std::memcpy(record.Message, message.data(), kRecordedBytes);
    return record;
}

bool INUSerial::Initialize()
{
    InuParams params(logger_);
    params.Read(false);
    bool result = false;
    std::string archive;
    if (params.FileRead() && params.GetString("RAW_ARCHIVE_PATH", archive) && !archive.empty()) {
        log_.SetArchivePath(archive);
        std::string portName;
        if (params.GetString(kPortKey, portName) && !portName.empty()) {
            portName_ = portName;
            if (!params.PortKeyFound() && logger_)
                logger_->LogMessage("     %s not set in params_ec.cfg, using %s", kPortKey, portName_.c_str());
            if (logger_)
                logger_->LogMessage("Initializing INU Receive Object: %s ...\n", portName_.c_str());
            log_.CreateFolder();
            port_ = std::make_unique<SerialPort>(logger_, portName_.c_str());
            result = port_->Open();
        }
    }
    if (result)
        result = thread_.Start(&INUSerial::ThreadEntryPoint, this);
    if (logger_)
        logger_->LogMessage(result ? "     INU Initialization Successful\n" : "     INU Initialization FAILED\n");
    return result;
}

void INUSerial::ThreadEntryPoint(void* self)
{
    static_cast<INUSerial*>(self)->ReadLoop();
}

void INUSerial::ReadLoop()
{
    log_.Open();
    rateTimer_.Start();
    firstReport_ = true;
    goodMessages_ = 0;
    goodAtLastReport_ = 0;
    while (!thread_.StopRequested()) {
        ReadINUPacket();
        if (log_.RecordsInFile() >= kMaxRecordsPerFile) {
            log_.Close();
            log_.Open();
        }
    }
    if (log_.IsOpen())
        log_.Close();
}

INUSerial::ReadStatus INUSerial::ReadExact(std::size_t offset, uint32_t n)
{
    uint32_t got = 0;
    while (got < n) {
        if (thread_.StopRequested())
            return ReadStatus::Stopped;
        uint32_t count = 0;
        const auto start = std::chrono::steady_clock::now();
        const bool complete =
            port_->ReadBytes(std::span<uint8_t>(buffer_).subspan(offset + got), n - got, count, kPollMs);
        got += count;
        if (complete)
            break;
        // A read that gives up before its time-out is a failing port, not a silent unit.
        const auto spent = std::chrono::steady_clock::now() - start;
        if (spent < std::chrono::milliseconds(kPollMs)) {
            RecoverPort();
            return thread_.StopRequested() ? ReadStatus::Stopped : ReadStatus::Failed;
        }
    }
    if (portFailing_) {
        portFailing_ = false;
        if (logger_)
            logger_->LogMessage("INU Serial port %s receiving again", portName_.c_str());
    }
    return ReadStatus::Complete;
}

void INUSerial::RecoverPort()
{
    // A port that fails its reads (adapter unplugged, device gone) is closed and opened again
    // once a second, quietly after the first report.
    if (!portFailing_ && logger_)
        logger_->LogMessageLevel(kLevelError, "INU Serial read error %d on %s, reopening the port", errno,
                                 portName_.c_str());
    portFailing_ = true;
    port_->Close();
    if (!thread_.SleepFor(kRecoverMs))
        return;
    auto quiet = std::make_unique<SerialPort>(nullptr, portName_.c_str());
    if (quiet->Open())
        port_ = std::move(quiet);
}

bool INUSerial::ReadINUPacket()
{
    position_ = 0;
    if (!syncHeld_) {
        const ReadStatus status = ReadExact(0, 1);
        if (status == ReadStatus::Stopped)
            return false;
        if (status == ReadStatus::Failed) {
            FindSync();
            return false;
        }
        arrivalTime_.SetNow();
    }
    // The first read delivers exactly the one sync byte, held or just read.
    const float value = kRecordValuePerByte * 1.0f + 0.0f;
    syncHeld_ = false;

    if (buffer_[0] == kSyncByte) {
        position_ = 1;
        ReadStatus status = ReadExact(1, 2);
        if (status == ReadStatus::Complete) {
            position_ = 3;
            const uint32_t rest = static_cast<uint32_t>(buffer_[2]) + 1;
            status = ReadExact(3, rest);
            if (status == ReadStatus::Complete) {
                position_ += rest;
                ReportRate();
                if (buffer_[1] == kRecordedId) {
                    ++goodMessages_;
                    std::array<uint8_t, kRecordedBytes> message{};
                    // A message shorter than the recorded 56 bytes is recorded with zeros
                    // behind it (not with the previous message's bytes) and counted as an error.
                    std::memcpy(message.data(), buffer_.data(), std::min<std::size_t>(position_, kRecordedBytes));
                    if (position_ < kRecordedBytes || CheckByte(message) != message[kCheckByteIndex])
                        ++errors_;
                    WriteINUPacket(arrivalTime_, value, message);
                }
                return true;
            }
        }
        if (status == ReadStatus::Stopped)
            return false;
    }
    FindSync();
    return false;
}

void INUSerial::FindSync()
{
    ++errors_;
    uint32_t skipped = 0;
    while (!thread_.StopRequested()) {
        const ReadStatus status = ReadExact(0, 1);
        if (status == ReadStatus::Stopped)
            return;
        if (status == ReadStatus::Failed)
            continue;  // RecoverPort has paused; keep looking once the port is back
        if (buffer_[0] == kSyncByte) {
            arrivalTime_.SetNow();
            position_ = 1;
            syncHeld_ = true;
            return;
        }
        if (++skipped > kSkipBeforePurge)
            port_->Purge();
    }
}

void INUSerial::ReportRate()
{
    const double seconds = rateTimer_.GetElapsedSeconds();
    const double interval = firstReport_ ? kFirstReportSeconds : kReportSeconds;
    if (seconds <= interval)
        return;
    rateTimer_.Start();
    firstReport_ = false;
    const uint32_t good = goodMessages_.load();
    const double rate = static_cast<double>(good - goodAtLastReport_) / seconds;
    if (logger_)
        logger_->LogMessage("INU Serial Packet Receive Rate: %.1f, %d errors", rate, static_cast<int>(errors_));
    goodAtLastReport_ = good;
    errors_ = 0;
}

void INUSerial::WriteINUPacket(const TimeTag& time, float value, std::span<const uint8_t, kRecordedBytes> message)
{
    const InuFileRecord record = MakeRecord(time, value, message);
    if (log_.Write(std::span(reinterpret_cast<const uint8_t*>(&record), sizeof record)))
        ++recordsWritten_;
}

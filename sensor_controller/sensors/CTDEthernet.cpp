/*
 * Receives CTD packets over a TCP connection that the vehicle opens, hands their values to the
 * central data object and logs each accepted packet. Initialize opens the listening socket and
 * starts one thread, which waits for the vehicle, then reads, checks and writes packet after
 * packet, going back to waiting when the connection is lost. The log file is independent of the
 * connection and is changed when full. Settings come from the environment and the parameter file,
 * with defaults for both.
 */
#include "sensor_controller/sensors/CTDEthernet.h"

#include "platform/Clock.h"
#include "platform/PathMap.h"
#include "platform/Socket.h"
#include "sensor_controller/core/ControllerParams.h"
#include "sensor_controller/core/SensorData.h"
#include "sensor_controller/core/StatusReporter.h"
#include "utils/MessageSink.h"
#include "utils/NumberText.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

uint16_t PortFromEnvironment(uint16_t fallback)
{
    const char* text = std::getenv("KVD_EC_CTD_PORT");
    if (!text || !*text)
        return fallback;
    char* end = nullptr;
    const long port = std::strtol(text, &end, 10);
    // The whole text must be a number, so "5000x" is refused because the conversion stops at the
    // x. A number too large for long is clamped by strtol and fails the upper limit.
    if (*end != '\0' || port < 1 || port > 65535) {
        std::printf("Ignoring KVD_EC_CTD_PORT=%s: not a port number\n", text);
        return fallback;
    }
    return static_cast<uint16_t>(port);
}

std::string EnvironmentText(const char* name)
{
    const char* text = std::getenv(name);
    return text ? std::string(text) : std::string();
}

}  // namespace

// The first text must take a name and then an error number, in the order the log passes them. The
// plain level sends a message through LogMessage without a level.
const ArchiveRecordLog::Texts kCtdLogTexts = {
    {ArchiveRecordLog::kPlain, "OpenCTDHeader ERROR: %s not available!, error: %d\n"},
    "Saving CTD data to File: %s\n",
    {ArchiveRecordLog::kPlain, "CloseCTDHeader ERROR closing file, invalid handle\n"},
    "WriteCTDPacket ERROR: Invalid File Handle\n",
};

CTDEthernet::CTDEthernet()
    : port_(PortFromEnvironment(kDefaultPort)),
      vehicleAddress_(EnvironmentText("KVD_EC_CTD_VEHICLE_ADDRESS")),
      // Readers (and the tests) see every record as soon as it is written.
      log_("CTD", kCtdLogTexts, true)
{
    log_.SetArchivePath(kDefaultArchivePath);
    if (const std::string bind = EnvironmentText("KVD_EC_BIND_ADDRESS"); !bind.empty())
        bindAddress_ = bind;
}

CTDEthernet::~CTDEthernet()
{
    // The stop is requested before the link is shut down, so a receive that fails because of the
    // shutdown is taken as a stop and not as a lost connection. The join keeps the members alive
    // until the thread has ended.
    thread_.RequestStop();
    link_.ShutDown();
    thread_.Join();
}

void CTDEthernet::SetHub(SensorData* data)
{
    data_ = data;
    SetLogger(data ? data->GetStatus() : nullptr);
}

bool CTDEthernet::Initialize()
{
    if (logger_)
        logger_->LogMessage("Initializing CTD Receive Object");

    ControllerParams params(logger_);
    params.Read(false);
    std::string archive;
    if (params.FileRead() && params.GetString("RAW_ARCHIVE_PATH", archive) && !archive.empty())
        log_.SetArchivePath(archive);
    // Without the parameter file the default archive folder is used, not an unset path.
    log_.CreateFolder();

    uint16_t error = 0;
    std::shared_ptr<platform::Socket> listening = platform::Socket::Listen(bindAddress_, port_, 1, &error);
    if (listening) {
        listeningPort_ = listening->LocalPort();
        // The link gets its socket before the thread starts, because waiting for the vehicle is
        // the first thing the thread does.
        link_.Listen(listening, thread_);
        if (thread_.Start(&CTDEthernet::ThreadEntryPoint, this)) {
            if (logger_)
                logger_->LogMessage("     CTD Initialization Successful\n");
            return true;
        }
    } else if (logger_) {
        logger_->LogMessage("     CTD port %u: cannot listen, socket error %u", port_, error);
    }
    if (logger_)
        logger_->LogMessage("     CTD Initialization FAILED\n");
    return false;
}

CtdFileRecord CTDEthernet::MakeRecord(const TimeTag& arrival, const CtdPacket& packet)
{
    CtdFileRecord record{};
    record.Stamp = MakeArrivalStamp(kRecordMarker, arrival);
    // The value bytes are copied from the packet as they stand, without conversion, behind the
    // arrival stamp.
    std::memcpy(record.Values, packet.Bytes().data() + CtdPacket::kValuesOffset, CtdPacket::kValuesSize);
    return record;
}

void CTDEthernet::ThreadEntryPoint(void* self)
{
    static_cast<CTDEthernet*>(self)->ReadLoop();
}

void CTDEthernet::ReadLoop()
{
    if (!WaitForVehicle())
        return;
    if (logger_)
        logger_->LogMessage("CTD Ethernet connection established with Tarnwick");
    // Opened only once a vehicle has connected, so a run without one leaves no empty file.
    log_.Open();

    while (!thread_.StopRequested()) {
        if (!connected_) {
            if (logger_)
                logger_->LogMessage("Restarting CTD Ethernet connection ...");
            if (!WaitForVehicle())
                break;
            if (logger_)
                logger_->LogMessage("CTD Ethernet connection established with Tarnwick");
        }
        const ReadResult result = ReadCTDPacket();
        if (result == ReadResult::Stopped)
            break;
        // A file holds a period of records, whatever connections brought them: a lost connection
        // or a bad packet keeps it (the stream resynchronises on the next sync word); only a full
        // file, or one that can no longer be written, is replaced.
        bool newFile = false;
        // The count is tested right after the write, so a file is closed as soon as it holds its
        // last record. With no file open the write returns false, and opening is tried again with
        // each accepted packet.
        if (result == ReadResult::Packet)
            newFile = WriteCTDPacket() == false || log_.RecordsInFile() >= kMaxRecordsPerFile;
        if (newFile) {
            log_.Close();
            log_.Open();
        }
    }
    if (log_.IsOpen())
        log_.Close();
}

bool CTDEthernet::WaitForVehicle()
{
    const devices::CtdVehicleLink::AcceptRules rules{vehicleAddress_, kLevelWarning, 100, {}};
    if (!link_.WaitForVehicle(thread_, rules, logger_))
        return false;
    // Drops bytes left from the previous connection, which would otherwise be joined to the new
    // stream. Clearing the error flag lets the first loss of step on this connection be reported.
    reader_.Reset();
    inSyncError_ = false;
    connected_ = true;
    return true;
}

void CTDEthernet::CloseConnection()
{
    link_.Close();
    connected_ = false;
}

CTDEthernet::ReadResult CTDEthernet::ReadCTDPacket()
{
    CtdPacket candidate;
    uint16_t errorCode = 0;
    const auto outcome = reader_.Next([this](std::span<uint8_t> buffer, uint16_t& error) { return link_.Receive(buffer, error); },
                                      candidate, errorCode);
    // Tested before the outcome, so that a read ended by the destructor causes neither an error
    // message nor a reconnect.
    if (thread_.StopRequested())
        return ReadResult::Stopped;
    if (outcome == devices::CtdStreamReader::Outcome::ReadFailed) {
        if (logger_)
            logger_->LogMessage("Comm CTD: read socket error: %d, restarting ...", errorCode);
        // Clears the connected flag, which makes the read loop wait for the vehicle again before
        // its next read.
        CloseConnection();
        reader_.Reset();
        return ReadResult::SocketError;
    }
    if (outcome == devices::CtdStreamReader::Outcome::BadSync) {
        ++syncErrors_;
        // Reported once per loss of step, not once per skip while the search goes on.
        if (!inSyncError_) {
            std::printf("EC CTD Comm: read error - invalid hdr\n");
            if (logger_)
                logger_->LogMessage("Comm CTD: read error - invalid hdr");
            inSyncError_ = true;
        }
        return ReadResult::BadPacket;
    }
    // Taken as soon as a packet is complete, before the checks and console output can delay it;
    // WriteCTDPacket stamps the record with this time.
    arrivalTime_.SetNow();
    if (inSyncError_) {
        inSyncError_ = false;
        if (logger_)
            logger_->LogMessage("Comm CTD: resynchronised");
    }
    if (!devices::CtdValuesFinite(candidate)) {
        // NaN or infinity would reach the status block and every recording's processing block.
        ++valueErrors_;
        // Logged for the first refused packet of a run only, while the counter takes in each one.
        // A packet with finite values ends the run.
        if (!inValueError_ && logger_)
            logger_->LogMessageLevel(kLevelWarning, "Comm CTD: packet refused, its values are not finite numbers");
        inValueError_ = true;
        return ReadResult::BadPacket;
    }
    inValueError_ = false;
    // Replaced only after the checks, so the member keeps the last accepted packet when a later
    // one is refused.
    packet_ = candidate;
    // The console is kept as a log file: its numbers are written as in the C locale, whatever
    // the machine's.
    std::printf("TCP Packet: %s %s %s\n", numtext::Fixed(packet_.GetPressure(), 6).c_str(),
                numtext::Fixed(packet_.GetSalinity(), 6).c_str(), numtext::Fixed(packet_.GetTemperature(), 6).c_str());
    if (data_)
        data_->SetCTD(static_cast<float>(packet_.GetTemperature()), static_cast<float>(packet_.GetPressure()),
                      static_cast<float>(packet_.GetSalinity()));
    ++packetsAccepted_;
    return ReadResult::Packet;
}

bool CTDEthernet::WriteCTDPacket()
{
    const CtdFileRecord record = MakeRecord(arrivalTime_, packet_);
    // The record goes to disk as it lies in memory, so a change to the layout of CtdFileRecord
    // changes the file format.
    return log_.Write(std::span(reinterpret_cast<const uint8_t*>(&record), sizeof record));
}

#include "sensor_controller/sensors/CTDEthernet.h"

#include "platform/Clock.h"
#include "platform/PathMap.h"
#include "platform/Socket.h"
#include "sensor_controller/core/ControllerParams.h"
#include "sensor_controller/core/SensorData.h"
#include "sensor_controller/core/StatusReporter.h"
#include "utils/MessageSink.h"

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

std::string LogFileName(const std::string& archivePath, const char* folder)
{
    const platform::LocalTime now = platform::LocalNow();
    char name[256];
    std::snprintf(name, sizeof name, "%s\\%s\\%s_%02d%02d%02d_%02d%02d%02d.bin", archivePath.c_str(), folder, folder,
                  now.month, now.day, now.year, now.hour, now.minute, now.second);
    return name;
}

}  // namespace

CTDEthernet::CTDEthernet()
    : port_(PortFromEnvironment(kDefaultPort)),
      vehicleAddress_(EnvironmentText("KVD_EC_CTD_VEHICLE_ADDRESS"))
{
    if (const std::string bind = EnvironmentText("KVD_EC_BIND_ADDRESS"); !bind.empty())
        bindAddress_ = bind;
}

CTDEthernet::~CTDEthernet()
{
    thread_.RequestStop();
    {
        std::lock_guard lock(socketMutex_);
        if (listening_)
            listening_->Shutdown();
        if (peer_)
            peer_->Shutdown();
    }
    thread_.Join();
    if (file_) {
        std::fclose(file_);
        file_ = nullptr;
    }
}

void CTDEthernet::SetHub(SensorData* data)
{
    data_ = data;
    logger_ = data ? data->GetStatus() : nullptr;
}

std::string CTDEthernet::CurrentFileName() const
{
    std::lock_guard lock(fileNameMutex_);
    return fileName_;
}

bool CTDEthernet::Initialize()
{
    if (logger_)
        logger_->LogMessage("Initializing CTD Receive Object");

    ControllerParams params(logger_);
    params.Read(false);
    std::string archive;
    if (params.FileRead() && params.GetString("RAW_ARCHIVE_PATH", archive) && !archive.empty())
        archivePath_ = archive;
    // Without the parameter file the default archive folder is used, not an unset path.
    CreateFolder(archivePath_ + "\\CTD", logger_);

    uint16_t error = 0;
    std::shared_ptr<platform::Socket> listening = platform::Socket::Listen(bindAddress_, port_, 1, &error);
    if (listening) {
        listeningPort_ = listening->LocalPort();
        {
            std::lock_guard lock(socketMutex_);
            listening_ = listening;
        }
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

bool CTDEthernet::CreateFolder(const std::string& windowsPath, MessageSink* logger)
{
    const std::filesystem::path path = platform::MapPath(windowsPath);
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec))
        return true;
    const bool made = std::filesystem::create_directory(path, ec) && !ec;
    if (logger) {
        if (made)
            logger->LogMessage("Archive: Creating raw data folder: %s", path.c_str());
        else
            logger->LogMessage("Archive ERROR: Creating raw data folder: %s", path.c_str());
    }
    return made;
}

std::string CTDEthernet::UniqueFileName(const std::string& path)
{
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
        return path;
    const std::filesystem::path original(path);
    const std::string stem = original.stem().string();
    const std::string extension = original.extension().string();
    for (int n = 1; n < 10000; ++n) {
        std::filesystem::path candidate = original;
        candidate.replace_filename(stem + "_" + std::to_string(n) + extension);
        if (!std::filesystem::exists(candidate, ec))
            return candidate.string();
    }
    return path;
}

CtdFileRecord CTDEthernet::MakeRecord(const TimeTag& arrival, const CtdPacket& packet)
{
    CtdFileRecord record{};
    record.Marker = kRecordMarker;
    record.Year = arrival.GetYear();
    record.Month = arrival.GetMonth();
    record.Day = arrival.GetDay();
    record.DayOfYear = arrival.GetDayOfYear();
    record.Hour = arrival.GetHour();
    record.Minute = arrival.GetMinute();
    record.Second = arrival.GetSecond();
    record.Nanoseconds = arrival.GetNanoseconds();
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
    OpenCTDHeader();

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
        if (result == ReadResult::Packet)
            newFile = WriteCTDPacket() == false || recordsInFile_ >= kMaxRecordsPerFile;
        if (newFile) {
            CloseCTDHeader();
            OpenCTDHeader();
            recordsInFile_ = 0;
        }
    }
    if (file_)
        CloseCTDHeader();
}

bool CTDEthernet::WaitForVehicle()
{
    while (!thread_.StopRequested()) {
        std::shared_ptr<platform::Socket> listening;
        {
            std::lock_guard lock(socketMutex_);
            listening = listening_;
        }
        if (!listening)
            return false;
        uint16_t error = 0;
        std::shared_ptr<platform::Socket> peer = listening->Accept(&error);
        if (!peer) {
            // Shut down by the destructor, or a transient accept failure (no descriptors).
            thread_.SleepFor(100);
            continue;
        }
        if (std::string from; !devices::PeerIsAllowed(*peer, vehicleAddress_, &from)) {
            Log(logger_, kLevelWarning, "CTD: refused connection from %s: not the vehicle address %s",
                from.empty() ? "?" : from.c_str(), vehicleAddress_.c_str());
            peer->Shutdown();
            continue;
        }
        peer->SetReceiveTimeout(0);
        peer->SetNoDelay(true);
        peer->SetNoLinger();
        {
            std::lock_guard lock(socketMutex_);
            // The destructor asks for the stop before it shuts the sockets it can see.
            if (thread_.StopRequested())
                return false;
            peer_ = peer;
        }
        reader_.Reset();
        inSyncError_ = false;
        connected_ = true;
        return true;
    }
    return false;
}

void CTDEthernet::CloseConnection()
{
    std::shared_ptr<platform::Socket> peer;
    {
        std::lock_guard lock(socketMutex_);
        peer.swap(peer_);
    }
    if (peer)
        peer->Shutdown();
    connected_ = false;
}

long CTDEthernet::ReceiveSome(std::span<uint8_t> buffer, uint16_t& errorCode)
{
    std::shared_ptr<platform::Socket> peer;
    {
        std::lock_guard lock(socketMutex_);
        peer = peer_;
    }
    if (!peer) {
        errorCode = platform::kSocketNotSocket;
        return -1;
    }
    return peer->ReceiveSome(buffer, &errorCode);
}

CTDEthernet::ReadResult CTDEthernet::ReadCTDPacket()
{
    CtdPacket candidate;
    uint16_t errorCode = 0;
    const auto outcome = reader_.Next([this](std::span<uint8_t> buffer, uint16_t& error) { return ReceiveSome(buffer, error); },
                                      candidate, errorCode);
    if (thread_.StopRequested())
        return ReadResult::Stopped;
    if (outcome == devices::CtdStreamReader::Outcome::ReadFailed) {
        if (logger_)
            logger_->LogMessage("Comm CTD: read socket error: %d, restarting ...", errorCode);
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
    arrivalTime_.SetNow();
    if (inSyncError_) {
        inSyncError_ = false;
        if (logger_)
            logger_->LogMessage("Comm CTD: resynchronised");
    }
    if (!devices::CtdValuesFinite(candidate)) {
        // NaN or infinity would reach the status block and every recording's processing block.
        ++valueErrors_;
        if (!inValueError_ && logger_)
            logger_->LogMessageLevel(kLevelWarning, "Comm CTD: packet refused, its values are not finite numbers");
        inValueError_ = true;
        return ReadResult::BadPacket;
    }
    inValueError_ = false;
    packet_ = candidate;
    std::printf("TCP Packet: %f %f %f\n", packet_.GetPressure(), packet_.GetSalinity(), packet_.GetTemperature());
    if (data_)
        data_->SetCTD(static_cast<float>(packet_.GetTemperature()), static_cast<float>(packet_.GetPressure()),
                      static_cast<float>(packet_.GetSalinity()));
    ++packetsAccepted_;
    return ReadResult::Packet;
}

bool CTDEthernet::OpenCTDHeader()
{
    const std::string name = UniqueFileName(platform::MapPath(LogFileName(archivePath_, "CTD")).string());
    file_ = std::fopen(name.c_str(), "wb");
    if (!file_) {
        if (logger_)
            logger_->LogMessage("OpenCTDHeader ERROR: %s not available!, error: %d\n", name.c_str(), errno);
        return false;
    }
    {
        std::lock_guard lock(fileNameMutex_);
        fileName_ = name;
    }
    if (logger_)
        logger_->LogMessage("Saving CTD data to File: %s\n", name.c_str());
    recordsInFile_ = 0;
    return true;
}

bool CTDEthernet::CloseCTDHeader()
{
    if (!file_) {
        if (logger_)
            logger_->LogMessage("CloseCTDHeader ERROR closing file, invalid handle\n");
        return false;
    }
    std::fclose(file_);
    file_ = nullptr;
    recordsInFile_ = 0;
    return true;
}

bool CTDEthernet::WriteCTDPacket()
{
    if (!file_) {
        if (logger_)
            logger_->LogMessage("WriteCTDPacket ERROR: Invalid File Handle\n");
        return false;
    }
    const CtdFileRecord record = MakeRecord(arrivalTime_, packet_);
    std::fwrite(&record, sizeof record, 1, file_);
    // Readers (and the tests) see every record as soon as it is written.
    std::fflush(file_);
    ++recordsInFile_;
    return true;
}

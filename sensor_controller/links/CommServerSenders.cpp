// What CommServer sends: the status link's status, texts and data, and the Write Data Thread's files.

#include "sensor_controller/links/CommServer.h"

#include "platform/Clock.h"
#include "protocol/EmergencyShutdownPacket.h"
#include "protocol/ManModeAcqPacket.h"
#include "protocol/ScanLogPacket.h"
#include "protocol/StatusPacket.h"
#include "protocol/TextPacket.h"
#include "protocol/TimePacket.h"
#include "sensor_controller/archive/RawArchive.h"
#include "sensor_controller/core/SensorData.h"
#include "sensor_controller/links/CommServerInternal.h"
#include "sensor_controller/links/FileTransfer.h"
#include "utils/HiResTimer.h"
#include "utils/MessageSink.h"

#include <cstdio>
#include <cstring>

using namespace comm_server_internal;

namespace {

constexpr uint32_t kFileReadyWaitMs = 250;  // so the Write Data Thread notices a stop

}  // namespace
// ---------------------------------------------------------------------------------------------
// Senders

bool CommServer::SendOnStatusLink(std::span<const uint8_t> bytes)
{
    // A link reported lost is about to be closed: what would go out on it now is lost with it,
    // while a refused text waits in the Status Object and is printed once the links are down.
    if (!connected_ || linkLossReported_ || !statusServer_)
        return false;
    if (statusServer_->SendPacket(bytes)) {
        NoteStatusSent();
        return true;
    }
    SignalLinkLost();
    return false;
}

bool CommServer::SendStatus(const uint8_t* statusBlock109, bool sendTime)
{
    if (!connected_ || !statusBlock109)
        return false;
    if (sendTime && gpsSyncClock_ == 1) {
        TimePacket time;
        time.SetTime(SystemTimeRecord::FromLocalTime(platform::LocalNow()));
        SendOnStatusLink(time.Bytes());
    }
    StatusPacket packet;
    StatusBlock block;
    std::memcpy(&block, statusBlock109, sizeof block);
    packet.SetStatus(block);
    return SendOnStatusLink(packet.Bytes());
}

bool CommServer::SendText(uint8_t level, std::string_view text)
{
    if (!connected_)
        return false;
    TextPacket packet;
    packet.Fill(level, text);
    return SendOnStatusLink(packet.Bytes());
}

bool CommServer::SendEmergency(const std::array<uint8_t, 9>& faultFlags)
{
    if (!connected_)
        return false;
    EmergencyShutdownPacket packet;
    for (std::size_t i = 0; i < faultFlags.size(); ++i)
        packet.SetFlag(static_cast<EmergencyFault>(i), faultFlags[i]);
    return SendOnStatusLink(packet.Bytes());
}

bool CommServer::SendScanLog(const ScanLogPacket& packet)
{
    if (!connected_)
        return false;
    return SendOnStatusLink(packet.Bytes());
}

bool CommServer::SendManualData(const ManModeAcqPacket& packet)
{
    if (!connected_ || !dataServer_)
        return false;
    if (dataServer_->SendPacket(packet.Bytes()))
        return true;
    SignalLinkLost();
    return false;
}

// ---------------------------------------------------------------------------------------------
// Write Data Thread

void CommServer::WriteDataLoop()
{
    Thread& self = writeThread_;
    if (!WaitConnected(self))
        return;
    std::printf("Data Connected to the Control GUI\n");
    std::fflush(stdout);

    while (!self.StopRequested()) {
        // Bounded wait, so a stop is noticed; a release while a transfer runs is kept.
        if (!fileReady_.Wait(kFileReadyWaitMs))
            continue;
        if (!WaitConnected(self))
            return;
        RawArchive* archive = data_ ? data_->GetArchive() : nullptr;
        std::shared_ptr<platform::Socket> peer;
        {
            std::lock_guard lock(fileLock_);
            peer = filePeer_;
        }
        if (!archive || !peer)
            continue;
        transferActive_ = true;
        const uint32_t generation = linkGeneration_.load();
        FileTransfer transfer(*archive, Logger());
        const FileTransfer::Outcome outcome =
            transfer.Run(*peer, [this, &self] { return !self.StopRequested() && !restartLinks_ && connected_; });
        transferActive_ = false;
        if (outcome == FileTransfer::Outcome::NotReady)
            continue;  // the recording's header is not built yet; its own signal follows
        // A transfer that failed on links already replaced says nothing about the new ones.
        if (outcome == FileTransfer::Outcome::LinkFailed && !self.StopRequested() &&
            generation == linkGeneration_.load())
            SignalLinkLost();
    }
}

bool CommServer::WaitForPreviousTransfer()
{
    HiResTimer waitTimer;
    waitTimer.Start();
    bool warned = false;
    for (;;) {
        if (!transferActive_)
            return true;
        const double elapsed = waitTimer.GetElapsedSeconds();
        if (elapsed > 60.0 && !warned) {
            warned = true;
            LogLevel(kLevelError, "Warning, Comm waiting for previous data transfer to complete.");
        }
        if (elapsed > 180.0) {
            LogLevel(kLevelError, "Comm ERROR waiting for data transfer to complete.");
            return !transferActive_;
        }
        platform::Sleep(kPollMs);
    }
}

// How CommServer acts on each packet from the topside: configurations, time, environment, EC commands.

#include "sensor_controller/links/CommServer.h"

#include "platform/Clock.h"
#include "platform/PowerControl.h"
#include "protocol/CommandIds.h"
#include "protocol/DigitizerCFGPacket.h"
#include "protocol/EnvPacket.h"
#include "protocol/FullCFGPacket.h"
#include "protocol/ScannerCFGPacket.h"
#include "protocol/TextPacket.h"
#include "protocol/TimePacket.h"
#include "sensor_controller/core/PanTilt.h"
#include "sensor_controller/core/SensorData.h"
#include "sensor_controller/links/CommServerInternal.h"
#include "sensor_controller/links/CommandTargets.h"
#include "sensor_controller/optics/MicroP.h"
#include "sensor_controller/scan/AutoMode.h"
#include "sensor_controller/scan/Electronics.h"
#include "sensor_controller/scan/Scanner.h"
#include "utils/MessageSink.h"

#include <cstdio>
#include <cstring>

using namespace comm_server_internal;

namespace {

// Text fields of the job block arrive from the GUI as fixed arrays: one without its zero would
// be stored as sent and read past its end by every reader of the recording.
template <std::size_t N>
void Terminate(char (&field)[N])
{
    SetCfgText(field, CfgText(field));
}

}  // namespace
void CommServer::ActOnPacket(uint16_t type, std::span<const uint8_t> bytes)
{
    const PacketNames* names = ReadErrorNames(type);
    if (!names)
        return;
    auto refused = [&](PacketResult result) {
        LogLevel(kLevelError, names->log, "packet refused");
        LogLevel(kLevelError, "     packet refused: %s", PacketResultText(result));
    };

    // Settings the sensor cannot acquire are refused as they arrive, with the limit they break,
    // not left to fail line after line once a scan runs; the blocks in force stay, but nothing is
    // started on them until a configuration is accepted (ConfigurationAccepted).
    auto acquirable = [&](const std::string& limit) {
        if (limit.empty())
            return true;
        std::printf("Scan configuration refused: %s\n", limit.c_str());
        std::fflush(stdout);
        // A text packet holds 123 characters: a longer refusal says the limit's reason (after
        // its colon) on an indented line of its own, instead of being cut.
        const std::string line = "Scan configuration refused: " + limit;
        const std::size_t colon = limit.find(": ");
        if (line.size() <= TextPacket::kMaxText || colon == std::string::npos) {
            LogLevel(kLevelError, "%s", line.c_str());
        } else {
            LogLevel(kLevelError, "Scan configuration refused: %s", limit.substr(0, colon).c_str());
            LogLevel(kLevelError, "     %s", limit.substr(colon + 2).c_str());
        }
        SetConfigurationRefusal(limit);
        return false;
    };
    Electronics* electronics = data_ ? data_->GetElectronics() : nullptr;
    Scanner* scanner = data_ ? data_->GetScanner() : nullptr;

    switch (type) {
        case PACKET_DIGITIZER_CFG: {
            DigitizerCFGPacket packet;
            if (const PacketResult r = packet.Parse(bytes); r != PacketResult::Ok)
                return refused(r);
            // A block sent alone is checked with the other block in force once one is: the
            // sensor starts with neither.
            const DigitizerCFG cfg = packet.GetCFG();
            std::string limit = AutoMode::CheckDigitizerReads(cfg);
            if (limit.empty() && scanner && scanner->GetConfig().PointsPerLine > 0)
                limit = AutoMode::CheckAcquisition(scanner->GetConfig(), cfg);
            if (!acquirable(limit))
                return;
            targets_->SetDigitizerCFG(cfg);
            SetConfigurationRefusal({});
            break;
        }
        case PACKET_SCANNER_CFG: {
            ScannerCFGPacket packet;
            if (const PacketResult r = packet.Parse(bytes); r != PacketResult::Ok)
                return refused(r);
            const ScannerCFG cfg = packet.GetCFG();
            std::string limit = AutoMode::CheckLine(cfg);
            if (limit.empty() && electronics && electronics->GetCFG().NumWaveforms > 0)
                limit = AutoMode::CheckAcquisition(cfg, electronics->GetCFG());
            if (!acquirable(limit))
                return;
            targets_->SetScannerCFG(cfg);
            SetConfigurationRefusal({});
            break;
        }
        case PACKET_FULL_CFG: {
            FullCFGPacket packet;
            if (const PacketResult r = packet.Parse(bytes); r != PacketResult::Ok)
                return refused(r);
            const FullCFG cfg = packet.GetCFG();
            if (!acquirable(AutoMode::CheckAcquisition(cfg.Scanner, cfg.Digitizer)))
                return;
            if (data_)
                data_->ApplyFullCFG(cfg);
            SetConfigurationRefusal({});
            break;
        }
        case PACKET_EC_CMD: {
            ECCmdPacket packet;
            if (const PacketResult r = packet.Parse(bytes); r != PacketResult::Ok)
                return refused(r);
            DispatchECCommand(packet);
            break;
        }
        case PACKET_TIME:
            ApplyTime(bytes);
            break;
        case PACKET_ENV: {
            EnvPacket packet;
            if (const PacketResult r = packet.Parse(bytes); r != PacketResult::Ok)
                return refused(r);
            EnvCFG env = packet.GetEnv();
            Terminate(env.SubFolder);
            Terminate(env.JobName);
            Terminate(env.FileTag);
            Terminate(env.ScanNote);
            Terminate(env.SerialNumber);
            if (data_)
                data_->SetEnv(env);
            break;
        }
        default:
            break;
    }
}

void CommServer::ApplyTime(std::span<const uint8_t> packetBytes)
{
    TimePacket packet;
    if (packet.Parse(packetBytes) != PacketResult::Ok)
        return;
    // With GPS_SYNC_CLOCK 1 or 2 the clock follows another source; the packet is ignored.
    if (gpsSyncClock_ != 0)
        return;
    const platform::LocalTime newTm = packet.GetTime().ToLocalTime();
    if (!platform::IsValidLocalTime(newTm)) {
        LogLevel(kLevelError, "EC Time NOT updated: invalid time %04d-%02d-%02d %02d:%02d:%02d", newTm.year,
                 newTm.month, newTm.day, newTm.hour, newTm.minute, newTm.second);
        return;
    }
    // Set three times, as the clock driver on the sensor PC sometimes drops the first one.
    bool set = false;
    for (int i = 0; i < 3; ++i)
        set = platform::SetLocalTime(newTm) || set;
    if (!set) {
        // Only a deployment on the sensor's own PC may set the clock; say so instead of claiming it.
        LogLevel(kLevelWarning, "EC Time NOT updated: %s (GUI time %02d %02d %d %02d:%02d::%02d)",
                 platform::ClockSetAllowed() ? "the system refused to set the clock"
                                             : "setting the clock is disabled on this controller",
                 newTm.month, newTm.day, newTm.year, newTm.hour, newTm.minute, newTm.second);
        return;
    }
    LogLevel(kLevelInfo, "EC Time Updated: %02d %02d %d %02d:%02d::%02d", newTm.month, newTm.day, newTm.year,
             newTm.hour, newTm.minute, newTm.second);
    std::printf("time set: %d/%d/%d : %d:%d:%d\n", newTm.month, newTm.day, newTm.year, newTm.hour, newTm.minute,
                newTm.second);
    std::fflush(stdout);
    targets_->LaserLogTimeStamp();
}

void CommServer::DispatchECCommand(const ECCmdPacket& packet)
{
    const ECCmd cmd = packet.GetCommand();
    CommandTargets& to = *targets_;

    if (!IsKnownCommand(cmd.CommandId)) {
        LogLevel(kLevelError, "Ethernet ERROR: Received Invalid Sensor Command: %d", cmd.CommandId);
        return;
    }
    switch (static_cast<EcCommand>(cmd.CommandId)) {
        case EcCommand::StartScan:
            if (TopsideMayStartOutputs("Scan start") && ConfigurationAccepted("Scan start"))
                to.SetScanning(1);
            break;
        case EcCommand::StopScan:
            // Said before the scan's own end, to the topside and in the controller's log, so the
            // log tells an operator's stop from one by a lost link. A scan already stopped (one
            // winding down after a lost link) is not stopped by the operator.
            if (AutoMode* autoMode = data_ ? data_->GetAuto() : nullptr; autoMode && autoMode->IsScanRequested()) {
                std::printf("Scan stopped by the operator\n");
                std::fflush(stdout);
                Log("Scan stopped by the operator");
            }
            to.SetScanning(0);
            break;
        case EcCommand::ManualModeOn:
        case EcCommand::ManualModeOff:
            to.SetManualMode(cmd.CommandId == ToByte(EcCommand::ManualModeOn) ? 1 : 0);
            break;
        case EcCommand::ContinuousOn:
        case EcCommand::ContinuousOff:
            // An acquisition already running on the blocks in force is not what was asked for.
            if (cmd.CommandId == ToByte(EcCommand::ContinuousOn) && !ConfigurationAccepted("Manual acquisition")) {
                to.SetContinuous(0);
                break;
            }
            to.SetContinuous(cmd.CommandId == ToByte(EcCommand::ContinuousOn) ? 1 : 0);
            break;
        case EcCommand::LaserOn:
            if (!TopsideMayStartOutputs("Laser on"))
                break;
            if (!ConfigurationAccepted("Laser on")) {
                // A laser already on lases at the gain of the blocks in force, not the one asked.
                laserRequested_ = false;
                to.RequestLaserState(0);
                break;
            }
            laserRequested_ = true;
            // The receiver gain of the digitizer block in force goes to the board with the laser.
            to.RequestGain(to.DigitizerGainCode());
            to.RequestLaserState(1);
            break;
        case EcCommand::LaserOff:
            laserRequested_ = false;
            to.RequestLaserState(0);
            break;
        case EcCommand::ManualAzimuth:
            to.QueueAzimuth(cmd.FloatArg);
            break;
        case EcCommand::ManualElevation:
            to.QueueElevation(cmd.FloatArg);
            break;
        case EcCommand::ManualAction:
            to.QueueNothing();
            break;
        case EcCommand::Shutdown:
            // Said as it acts, so the log tells the operator's shutdown from a console event.
            std::printf("Shutdown commanded by the topside\n");
            std::fflush(stdout);
            Log("Shutdown commanded by the topside");
            shutdownCommanded_ = true;
            shutdownSignal_.Release();
            break;
        case EcCommand::ManualAveraging:
            to.SetAveraging(cmd.ByteArg);
            break;
        case EcCommand::MicroPBytes:
            std::memcpy(chSolenoidBytes_.data(), cmd.RawBlock, chSolenoidBytes_.size());
            to.RequestSolenoids(cmd.RawBlock[0], cmd.RawBlock[1]);
            break;
        case EcCommand::PanTiltEStop:
            PanTiltEmergencyStop();
            break;
        case EcCommand::PanTiltMove:
        case EcCommand::PanTiltHome:
            // Refused as it is read, so it can never act after the stop is released.
            if (panTiltEStop_) {
                LogLevel(kLevelError, "%s",
                         cmd.CommandId == ToByte(EcCommand::PanTiltHome)
                             ? "Home refused: the emergency stop is set. Reset the E_STOP and home again."
                             : "Pan Tilt move refused: the emergency stop is set. Reset the E_STOP and move again.");
                break;
            }
            QueuePanTiltCommand(cmd);
            break;
        case EcCommand::PanTiltPower:
            // Refused as it is read, as a move is: it would clear a stop that, one at a time,
            // the unit powered before it would have kept.
            if (cmd.OnOff != 0 && panTiltEStop_ && eStopOverruledPowerOn_) {
                LogLevel(kLevelError, "%s",
                         "Pan Tilt power on refused: the emergency stop is set. Reset the E_STOP and power on again.");
                break;
            }
            QueuePanTiltCommand(cmd);
            break;
        case EcCommand::PanTiltStop:
        case EcCommand::PanTiltZero:
            QueuePanTiltCommand(cmd);
            break;
        case EcCommand::Command19:
            // Tarnwick's keep-alive: it changes nothing but arms the dead-man's check.
            keepAliveSeen_ = true;
            break;
        case EcCommand::AuxPower:
            to.RequestAuxPower(cmd.SecondByteArg != 0);
            break;
        case EcCommand::VibrationTest:
            if (ConfigurationAccepted("Vibration test"))
                to.QueueVibration();
            break;
        case EcCommand::TriggerTest:
            if (cmd.MoveFlag == 0 || ConfigurationAccepted("Trigger test"))
                to.QueueTriggerTest(cmd.MoveFlag);
            break;
        case EcCommand::StabilityTest:
            to.QueueStabilityTest(cmd.MoveFlag);
            break;
    }
}

bool CommServer::TopsideMayStartOutputs(const char* what)
{
    if (keepAliveSeen_ || settings_.topsideWithoutKeepAlive)
        return true;
    // Two lines, each within a text packet: the refusal and what would allow it.
    char refusal[128];
    std::snprintf(refusal, sizeof refusal, "%s refused: this topside has not armed its keep-alive (command 19)", what);
    const char* remedy = "     for an older topside start EC-QX with KVD_TOPSIDE_WITHOUT_KEEPALIVE=1";
    // Said to the topside and on the console, whose copy is the controller's log.
    std::printf("%s\n%s\n", refusal, remedy);
    std::fflush(stdout);
    LogLevel(kLevelError, "%s", refusal);
    LogLevel(kLevelError, "%s", remedy);
    return false;
}

void CommServer::SetConfigurationRefusal(const std::string& limit)
{
    std::lock_guard lock(refusalLock_);
    configRefusal_ = limit;
}

bool CommServer::ConfigurationAccepted(const char* what)
{
    std::string limit;
    {
        std::lock_guard lock(refusalLock_);
        limit = configRefusal_;
    }
    if (limit.empty())
        return true;
    // Two lines, each within a text packet: what is refused, and the refusal it follows.
    char refusal[128];
    std::snprintf(refusal, sizeof refusal, "%s refused: the scan configuration sent last was refused", what);
    const std::string reason = "     " + limit;
    std::printf("%s\n%s\n", refusal, reason.c_str());
    std::fflush(stdout);
    LogLevel(kLevelError, "%s", refusal);
    LogLevel(kLevelError, "%s", reason.c_str());
    return false;
}

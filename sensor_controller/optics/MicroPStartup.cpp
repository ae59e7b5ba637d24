// MicroP's start-up: the laser log, the board's and the laser's initialisation and the firmware version.

#include "sensor_controller/optics/MicroP.h"

#include "platform/PathMap.h"
#include "protocol/OpticsBoardLaser.h"
#include "sensor_controller/core/SensorData.h"
#include "utils/MessageSink.h"
#include "utils/TimeTag.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>

namespace {

// Picks a log file for the laser, then brings the optics board from power-up to a running request
// thread. Initialize reads the factory settings, opens the port and powers the devices. It then
// drains the laser's start-up text, sends the laser's setup table and asks for the firmware
// version. These steps call the handlers directly, before the thread is started, and they share
// reply_ as the buffer for the board's answers. Progress and errors go to the laser log, which
// falls back to the console when its file can't be opened.
constexpr const char* kLaserLogPattern = "D://KVD//LOG//LaserLog_%04d.txt";
constexpr const char* kLaserLogLast = "D://KVD//LOG//LaserLog_ffff.txt";

}  // namespace

// ---------------------------------------------------------------------------------------------
// Laser log

void MicroP::OpenLaserLog()
{
    // Takes the first free number: with 0000 to 0002 present, the log becomes LaserLog_0003.txt.
    // Once all 1000 numbers are in use, the ffff file is shared, and later runs append to it.
    laserLogPath_.clear();
    char name[128];
    for (int n = 0; n <= 999; ++n) {
        std::snprintf(name, sizeof name, kLaserLogPattern, n);
        const auto path = platform::MapPath(name);
        std::error_code ec;
        // The error_code overload doesn't throw; a path that can't be examined counts as free.
        if (!std::filesystem::exists(path, ec)) {
            laserLogPath_ = path.string();
            break;
        }
    }
    if (laserLogPath_.empty())
        laserLogPath_ = platform::MapPath(kLaserLogLast).string();
    // A new sensor disk has no log folder yet.
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(laserLogPath_).parent_path(), ec);
    LaserLog("Laser Log File: Timestamp to be provided later, after GUI connection");
}

bool MicroP::LaserLog(const char* text)
{
    // Opened in append mode and closed again on each call, so a line is handed to the file before
    // the call returns and earlier lines are kept.
    std::ofstream out(laserLogPath_, std::ios::app);
    if (!out) {
        std::cout << "LaserLog: " << text << std::endl;
        return false;
    }
    out << text << '\n';
    return static_cast<bool>(out);
}

void MicroP::LaserLogTimeStamp()
{
    TimeTag now;
    char text[64];
    // Month, day, year, then time: 5 March 2024 at 14:07:09 gives 03052024_140709. The newline
    // here adds to LaserLog's own, leaving a blank line after the stamp.
    std::snprintf(text, sizeof text, "DATE TIME:%02d%02d%04d_%02d%02d%02d\n", now.GetMonth(), now.GetDay(),
                  now.GetYear(), now.GetHour(), now.GetMinute(), now.GetSecond());
    LaserLog(text);
}

// ---------------------------------------------------------------------------------------------
// Start-up

bool MicroP::Initialize()
{
    LaserLog("Initializing MicroP Electronics...");
    if (logger_)
        logger_->LogMessage("Initializing the Optics Electronics ...");
    if (data_)
        data_->SetLaserOn(0);

    auto fail = [this] {
        LaserLog("ERROR: Optics Electronics Initialization Failed");
        Log(logger_, kLevelError, "ERROR: Optics Electronics Initialization Failed!");
        return false;
    };

    factory_.SetLogger(logger_);
    factory_.Read(false);
    std::string cfg;
    // The chain stops at the first missing key, so the settings after it keep their earlier
    // values.
    const bool haveAll = factory_.FileRead() && factory_.GetString("OCB_COMM_PORT", portName_) &&
                         factory_.GetString("OCB_COMM_CFG", cfg) && factory_.GetDouble("ROLL_SLOPE_CAL", rollSlope_) &&
                         factory_.GetDouble("ROLL_OFFSET_CAL", rollOffset_) &&
                         factory_.GetDouble("PITCH_SLOPE_CAL", pitchSlope_) &&
                         factory_.GetDouble("PITCH_OFFSET_CAL", pitchOffset_) &&
                         factory_.GetDouble("LASER_START_TIME_SEC", laserStartTime_);
    if (!haveAll)
        return fail();
    // Written as a negated range test so that a NaN, which fails both comparisons, is replaced
    // too. WaitLaserStart holds a scan back for this many seconds after the emission command is
    // accepted.
    if (!(laserStartTime_ >= kMinLaserStartSec && laserStartTime_ <= kMaxLaserStartSec)) {
        Log(logger_, kLevelError, "WARNING: LASER_START_TIME_SEC = %g in factory_ec.cfg is outside %g to %g s; 3.0 s used",
            laserStartTime_, kMinLaserStartSec, kMaxLaserStartSec);
        laserStartTime_ = 3.0;
    }
    if (!OpenPort())
        return fail();

    portOpen_.store(true);
    // Cleared before the first command, so the check further down reflects this start-up alone.
    boardAnswered_.store(false);
    // A start-up cancelled by a console event ends at the next step, quietly: the board was
    // not asked enough to say anything about it.
    auto cancelled = [this] {
        portOpen_.store(false);
        LaserLog("Optics Electronics start-up cancelled");
        return false;
    };
    // The result isn't tested here; a silent board is caught by the boardAnswered_ check below.
    DoSetDevicePower(kStartupPowerPattern);
    Pause(4000);  // the laser runs its own start-up after its power comes on
    if (Aborting())
        return cancelled();
    VerifyLaserStartup();
    if (Aborting())
        return cancelled();
    if (!boardAnswered_.load()) {
        // Not one good frame came back: there is no board to run (the rest of the sequence
        // would only wait out its retries against silence).
        portOpen_.store(false);
        Log(logger_, kLevelError, "ERROR: Optics Electronics board does not answer on %s", portName_.c_str());
        return fail();
    }
    // The laser is commanded off before its setup. If no laser on was tried since the last
    // confirmed off, DoLaserState skips the wind-down and the echo check.
    DoLaserState(0);
    InitLaser();
    DoSetGain(1);
    GetFirmwareVersion();
    if (Aborting())
        return cancelled();
    if (data_)
        data_->SetOpticsFirmware(firmwareMajor_.load(), firmwareMinor_.load());

    requestSignal_.Wait(0);  // taken, so the first release wakes the thread
    if (!thread_.Start(&MicroP::ThreadEntry, this)) {
        Log(logger_, kLevelError, "ERROR: unable to start the QX2 MicroP Thread");
        return fail();
    }
    RequestAutoLaserOff(1);
    if (data_)
        data_->SetMicroPState(33);

    char message[1024];
    // Major version 4 prints as D and any other as C: 4 and 7 give D.07, while the fallback of 3
    // and 0 gives C.00.
    std::snprintf(message, sizeof message, "Optics Electronics Initializing Complete, firmware: %s.%02d",
                  firmwareMajor_.load() == 4 ? "D" : "C", firmwareMinor_.load());
    LaserLog(message);
    if (logger_)
        logger_->LogMessage("%s", message);
    return true;
}

void MicroP::VerifyLaserStartup()
{
    LaserLog("VerifyLaserStartup...");
    // The laser's start-up text comes in pieces; read until the board has nothing more.
    constexpr int kMaxReads = 64;
    // Each pass asks for one more piece and allows 200 ms for it. An empty or failed read ends the
    // loop, and the limit of 64 stops a laser that keeps talking from holding up start-up.
    for (int i = 0; i < kMaxReads && !Aborting(); ++i) {
        SendCommand(kCmdLaserOutput);
        if (!Pause(200))
            break;
        uint32_t length = 0;
        if (!ReadMicroPFrame(length, reply_.data()) || length == 0)
            break;
        reply_[length] = 0;
        LaserLog(ReplyText().c_str());
    }
    LaserLog("VerifyLaserStartup Complete");
}

void MicroP::InitLaser()
{
    LaserLog("InitLaser...");
    for (const opticsboard::LaserSetup& setup : opticsboard::kLaserSetup) {
        int result = kNoExchange;
        // Each setting gets up to three tries; one that still fails is logged and the next is sent
        // anyway.
        for (int attempt = 0; attempt < 3 && !Aborting(); ++attempt) {
            result = LaserCommand(setup.text, setup.reply, true);
            if (result == kOk)
                break;
        }
        if (result != kOk && !Aborting()) {
            // The table's error text is itself the format string, so each entry must suit a single
            // int argument.
            Log(logger_, kLevelError, setup.error, result);
            Log(logger_, kLevelError, "      laser reply: %s", ReplyText().c_str());
        }
    }
    LaserLog("InitLaser Complete");
    laserInitialised_.store(true);
}

void MicroP::GetFirmwareVersion()
{
    // Cleared first, so a length left by an earlier reply can't pass the two-byte test.
    replyLength_ = 0;
    const int result = CommandReply(kCmdFirmware);
    if (result == kOk && replyLength_ == 2) {
        firmwareMajor_.store(reply_[0]);
        firmwareMinor_.store(reply_[1]);
    } else {
        // Without a valid answer the board is treated as older than version 4, so pitch and roll
        // averages come from status snapshots instead of the board's averaging commands.
        firmwareMajor_.store(3);
        firmwareMinor_.store(0);
    }
}

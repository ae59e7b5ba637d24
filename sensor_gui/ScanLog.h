#pragma once
// The topside's two CSV records: the scan log, one line per recording (job, geometry, gain,
// environment and attitude), in C:\KVD\LOG\<job>.csv, and the pitch/roll log, a line at a set
// period in C:\KVD\PITCHROLL_LOG\status_MMDDYYYY.csv.
//
// The scan log is written from the status reader (the controller's scan-log packets) and from
// the file reception (recordings archived here); its lock serialises them. The pitch/roll log
// runs on the GUI thread's 1000 ms timer.
//
// Job names come from the network: they are bounded to their 24-byte fields and made safe as
// file names before they name a log file, and text fields never add CSV columns.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

#include "platform/Clock.h"
#include "protocol/ScanLogPacket.h"
#include "protocol/StatusBlock.h"

class MessageSink;

class ScanLog {
public:
    static constexpr int kMaxAlternateNames = 101;

    explicit ScanLog(MessageSink* logger);

    bool CreateLogFolders();
    bool WriteScanLine(const ScanLogRecord& record);
    // Reads the header of a recording archived here and logs it; false when unreadable.
    bool LogArchivedFile(const std::filesystem::path& path);
    void SetPitchRollRate(int seconds);
    int PitchRollRate() const { return pitchRollSeconds_; }
    void LogPitchRoll(const StatusBlock& status, bool panTiltStill);

    const std::filesystem::path& LastScanLogFile() const { return lastFile_; }
    // The log file a job's lines go to (before any alternate name).
    static std::filesystem::path ScanLogPathFor(const char (&jobName)[24]);
    static std::string FormatScanLine(const ScanLogRecord& record);
    static const char* Header();

private:
    MessageSink* logger_;
    std::mutex lock_;
    int alternateCounter_ = 0;
    std::filesystem::path lastFile_;
    int pitchRollSeconds_ = 60;
    platform::SteadyTime pitchRollClock_;
};

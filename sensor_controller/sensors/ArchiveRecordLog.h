#pragma once
// The log files the controller's navigation and water feeds keep beside the raw recordings:
// <RAW_ARCHIVE_PATH>\<FOLDER>\<FOLDER>_MMDDYYYY_HHMMSS.bin, fixed-size records and no header,
// a new file after a set number of records. Each record opens with the 16-byte ArrivalStamp
// (its kind's marker and the arrival time); what follows is the feed's own. The CTD and INU
// receivers differ only in their folder, their messages and whether each record is flushed.
// Used by the receiving thread only; CurrentFileName may be read from any thread.
#include "utils/TimeTag.h"

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <span>
#include <string>

class MessageSink;

#pragma pack(push, 1)
struct ArrivalStamp {
    uint16_t Marker;       // the record kind's marker
    uint16_t Year;         // full year
    uint8_t Month;         // 1-12
    uint8_t Day;
    uint16_t DayOfYear;
    uint16_t Hour;
    uint8_t Minute;
    uint8_t Second;
    uint32_t Nanoseconds;
};
#pragma pack(pop)
static_assert(sizeof(ArrivalStamp) == 16);

ArrivalStamp MakeArrivalStamp(uint16_t marker, const TimeTag& arrival);

class ArchiveRecordLog {
public:
    // A message's level, or kPlain for a message without one.
    static constexpr int kPlain = -1;
    struct Message {
        int level;
        const char* text;
    };
    // The feed's own texts: openError takes the file name (%s) and errno (%d), saving the file
    // name; closeError and writeError take nothing.
    struct Texts {
        Message openError;
        const char* saving;
        Message closeError;
        const char* writeError;
    };

    // `folder` is both the folder under the archive and the files' name prefix ("CTD").
    ArchiveRecordLog(const char* folder, const Texts& texts, bool flushEachRecord);
    ~ArchiveRecordLog();
    ArchiveRecordLog(const ArchiveRecordLog&) = delete;
    ArchiveRecordLog& operator=(const ArchiveRecordLog&) = delete;

    void SetLogger(MessageSink* logger) { logger_ = logger; }
    void SetArchivePath(const std::string& windowsPath) { archivePath_ = windowsPath; }
    const std::string& ArchivePath() const { return archivePath_; }
    // Makes the archive's folder of this feed (one level; the archive folder must exist).
    bool CreateFolder() const;

    // A new file named for the local time now (the first free name, see UniqueFileName).
    bool Open();
    bool Close();
    bool IsOpen() const { return file_ != nullptr; }
    // One record; false when no file is open.
    bool Write(std::span<const uint8_t> record);
    uint32_t RecordsInFile() const { return recordsInFile_; }
    std::string CurrentFileName() const;

    // Makes one folder level (its parent must exist) and logs it; true when it exists afterwards.
    static bool CreateFolder(const std::string& windowsPath, MessageSink* logger);
    // `path` when no such file exists, else the first free "<stem>_N<ext>", so a log opened
    // within the same second as the previous one does not replace it.
    static std::string UniqueFileName(const std::string& path);

private:
    void Say(const Message& message, const std::string& name, int error) const;

    const char* folder_;
    Texts texts_;
    bool flushEachRecord_;
    MessageSink* logger_ = nullptr;
    std::string archivePath_ = "D:\\DATA";
    std::FILE* file_ = nullptr;
    uint32_t recordsInFile_ = 0;
    std::string fileName_;
    mutable std::mutex fileNameMutex_;
};

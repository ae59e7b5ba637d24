/*
 * Keeps one binary log file open at a time and appends a feed's records to it as raw bytes. The
 * caller sets the logger and archive path, makes the folder, then goes round Open, Write and
 * Close. Files are not changed over here: Write only counts, and the caller decides from the count
 * when to start a new one. The file and its count belong to the writing thread, while the file
 * name is shared under a lock.
 */
#include "sensor_controller/sensors/ArchiveRecordLog.h"

#include "platform/Clock.h"
#include "platform/PathMap.h"
#include "utils/MessageSink.h"

#include <cerrno>
#include <filesystem>

ArrivalStamp MakeArrivalStamp(uint16_t marker, const TimeTag& arrival)
{
    ArrivalStamp stamp{};
    stamp.Marker = marker;
    stamp.Year = arrival.GetYear();
    stamp.Month = arrival.GetMonth();
    stamp.Day = arrival.GetDay();
    stamp.DayOfYear = arrival.GetDayOfYear();
    stamp.Hour = arrival.GetHour();
    stamp.Minute = arrival.GetMinute();
    stamp.Second = arrival.GetSecond();
    stamp.Nanoseconds = arrival.GetNanoseconds();
    return stamp;
}

ArchiveRecordLog::ArchiveRecordLog(const char* folder, const Texts& texts, bool flushEachRecord)
    : folder_(folder), texts_(texts), flushEachRecord_(flushEachRecord)
{
}

ArchiveRecordLog::~ArchiveRecordLog()
{
    // Closed directly, since Close would log an error when no file is open.
    if (file_)
        std::fclose(file_);
}

std::string ArchiveRecordLog::CurrentFileName() const
{
    std::lock_guard lock(fileNameMutex_);
    return fileName_;
}

// The text serves as a format string, so it must take the name first and the error number second.
void ArchiveRecordLog::Say(const Message& message, const std::string& name, int error) const
{
    if (!logger_)
        return;
    if (message.level == kPlain)
        logger_->LogMessage(message.text, name.c_str(), error);
    else
        Log(logger_, static_cast<uint8_t>(message.level), message.text, name.c_str(), error);
}

bool ArchiveRecordLog::CreateFolder() const
{
    return CreateFolder(archivePath_ + "\\" + folder_, logger_);
}

// A file still open is not closed here, so Close has to come first. The name is stored only after
// the file opens, so a failed open leaves the previous name in place.
bool ArchiveRecordLog::Open()
{
    const platform::LocalTime now = platform::LocalNow();
    char name[256];
    std::snprintf(name, sizeof name, "%s\\%s\\%s_%02d%02d%02d_%02d%02d%02d.bin", archivePath_.c_str(), folder_, folder_,
                  now.month, now.day, now.year, now.hour, now.minute, now.second);
    const std::string path = UniqueFileName(platform::MapPath(name).string());
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_) {
        Say(texts_.openError, path, errno);
        return false;
    }
    {
        std::lock_guard lock(fileNameMutex_);
        fileName_ = path;
    }
    if (logger_)
        logger_->LogMessage(texts_.saving, path.c_str());
    recordsInFile_ = 0;
    return true;
}

bool ArchiveRecordLog::Close()
{
    if (!file_) {
        if (!logger_)
            return false;
        if (texts_.closeError.level == kPlain)
            logger_->LogMessage("%s", texts_.closeError.text);
        else
            Log(logger_, static_cast<uint8_t>(texts_.closeError.level), "%s", texts_.closeError.text);
        return false;
    }
    std::fclose(file_);
    file_ = nullptr;
    recordsInFile_ = 0;
    return true;
}

bool ArchiveRecordLog::Write(std::span<const uint8_t> record)
{
    if (!file_) {
        if (logger_)
            logger_->LogMessage("%s", texts_.writeError);
        return false;
    }
    std::fwrite(record.data(), record.size(), 1, file_);
    // Hands the record to the system at once, so others reading the file need not wait for the
    // stdio buffer to fill.
    if (flushEachRecord_)
        std::fflush(file_);
    ++recordsInFile_;
    return true;
}

bool ArchiveRecordLog::CreateFolder(const std::string& windowsPath, MessageSink* logger)
{
    const std::filesystem::path path = platform::MapPath(windowsPath);
    std::error_code ec;
    // A folder already there counts as success and is not logged.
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

std::string ArchiveRecordLog::UniqueFileName(const std::string& path)
{
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
        return path;
    const std::filesystem::path original(path);
    const std::string stem = original.stem().string();
    const std::string extension = original.extension().string();
    // With CTD_a.bin and CTD_a_1.bin taken, the second turn joins "CTD_a", "_2" and ".bin" and
    // returns CTD_a_2.bin. When all 9999 numbers are taken, the original path comes back.
    for (int n = 1; n < 10000; ++n) {
        std::filesystem::path candidate = original;
        candidate.replace_filename(stem + "_" + std::to_string(n) + extension);
        if (!std::filesystem::exists(candidate, ec))
            return candidate.string();
    }
    return path;
}

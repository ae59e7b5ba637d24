#pragma once
// Fenwel's record log: a text file with a header, one block per recorded check laid out like
// the target field, and a closing line when the log is replaced or the program ends. Every
// line is flushed as it is written, so the file on disk is complete after each record.
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/Clock.h"
#include "target_check/TargetCheck.h"

namespace fenwel {

// YYYYMMDD_HHMMSS_mmm of a local time; the short form is its first 15 characters.
std::string LogTimeStamp(const platform::LocalTime& time);
inline std::string ShortLogTimeStamp(const platform::LocalTime& time) { return LogTimeStamp(time).substr(0, 15); }

// What one record prints: the texts of the sensor id and notes fields as they are at the
// moment of writing, the readings and what was calculated from them.
struct RecordContent {
    std::string sensorId;
    std::string notes;
    TargetReadings readings;
    TargetCheckResult result;
};

// One record block, from its leading empty line to its last target line.
std::string FormatRecord(const RecordContent& content, const std::string& stamp);

class RecordLog {
public:
    ~RecordLog();

    // Finishes the open log (even when it is the same file), then creates `path` afresh with its
    // header. False, with Error() set, when the file cannot be created; no log is open then.
    bool Start(const std::filesystem::path& path, const std::string& stamp);
    // Appends one record to the open log; false when none is open or the write failed.
    bool WriteRecord(const RecordContent& content, const std::string& stamp);
    // Writes the closing line and closes the log; nothing when none is open.
    void Finish(const std::string& stamp);

    bool IsOpen() const { return out_.is_open(); }
    int Count() const { return count_; }
    const std::filesystem::path& Path() const { return path_; }
    const std::string& Error() const { return error_; }
    // The status line after a record: the count right-aligned in three, four blanks, the path.
    std::string StatusText() const;

private:
    std::ofstream out_;
    std::filesystem::path path_;
    int count_ = 0;
    std::string error_;
};

}  // namespace fenwel

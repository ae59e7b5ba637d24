#pragma once
// The processing log: a daily text file C:\KVD\LOG\ProcessingLog_MMDDYYYY.txt (mapped under
// KVD_ROOT) with one line when a recording's processing starts and one when it ends. The date
// in the name is that of the moment of writing, so a recording processed across midnight has
// its end line in the next day's file.
//
// Lines (append mode):
//   "Processing Started, <path>, MM-DD-YYYY hh:mm:ss"
//   "           Ended,   <path>, MM-DD-YYYY hh:mm:ss"
// A file that cannot be opened or written loses its line without a message, as the log is a
// record for the operator and never stops the processing; the operations say whether it held.
//
// Used by the processing controller's thread only (and the viewers' own controllers).
#include <filesystem>
#include <string>
#include <string_view>

#include "utils/TimeTag.h"

class MessageSink;

class ProcessingLog {
public:
    // Makes the log folder exist, every level of it.
    explicit ProcessingLog(MessageSink* sink = nullptr);

    bool LogStart(std::string_view recordingPath);
    // The start line stamped `at` (the hand-over), written later: after the end line of the
    // recording whose outputs were still being written then.
    bool LogStart(std::string_view recordingPath, const TimeTag& at);
    bool LogEnd();

    // The day's file for the date of `stamp`.
    static std::filesystem::path LogFilePath(const TimeTag& stamp);
    static std::filesystem::path LogFolder();

private:
    bool AppendLine(const char* lead);

    TimeTag m_clock;
    std::string m_path;  // the recording of the start line, repeated in the end line
};

/*
 * Appends start and end lines to a text file per day. LogStart stores the path and time in m_path
 * and m_clock, and AppendLine takes both the line's text and the file's name from them, so LogEnd
 * has to follow the LogStart of the same recording.
 */
#include "processing/ProcessingLog.h"

#include <cstdio>
#include <memory>

#include "platform/PathMap.h"
#include "processing/OutputPaths.h"

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

ProcessingLog::ProcessingLog(MessageSink* sink)
{
    CreateFolderTree(LogFolder(), sink);
}

std::filesystem::path ProcessingLog::LogFolder()
{
    return platform::MapPath("C:\\KVD\\LOG");
}

std::filesystem::path ProcessingLog::LogFilePath(const TimeTag& stamp)
{
    char name[64];
    std::snprintf(name, sizeof name, "ProcessingLog_%02d%02d%04d.txt", stamp.GetMonth(), stamp.GetDay(),
                  stamp.GetYear());
    return LogFolder() / name;
}

bool ProcessingLog::LogStart(std::string_view recordingPath)
{
    m_clock.SetNow();
    m_path.assign(recordingPath);
    return AppendLine("Processing Started, ");
}

bool ProcessingLog::LogStart(std::string_view recordingPath, const TimeTag& at)
{
    // The given stamp also picks the file, so a line written after midnight still goes to the
    // stamp's day.
    m_clock = at;
    m_path.assign(recordingPath);
    return AppendLine("Processing Started, ");
}

bool ProcessingLog::LogEnd()
{
    m_clock.SetNow();
    return AppendLine("           Ended,   ");
}

bool ProcessingLog::AppendLine(const char* lead)
{
    // Opened anew for each line; mode "a" creates a missing file and keeps earlier lines.
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(LogFilePath(m_clock).c_str(), "a"));
    if (!file)
        return false;
    const int written = std::fprintf(file.get(), "%s%s, %02d-%02d-%04d %02d:%02d:%02d\n", lead, m_path.c_str(),
                                     m_clock.GetMonth(), m_clock.GetDay(), m_clock.GetYear(), m_clock.GetHour(),
                                     m_clock.GetMinute(), m_clock.GetSecond());
    const bool flushed = std::fflush(file.get()) == 0;
    // Releasing the pointer lets the result of fclose count; if an earlier check fails, FileCloser
    // closes the file instead.
    return written > 0 && flushed && std::fclose(file.release()) == 0;
}

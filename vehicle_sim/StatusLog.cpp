/*
 * Formats status messages, cuts them to a common length and puts each in two places under one
 * lock: a ring that a reader drains through TakeMessage, and a log file named after the local
 * date. A message refused by a full ring is counted as dropped but still goes to the file.
 */
#include "vehicle_sim/StatusLog.h"

#include "platform/Clock.h"
#include "platform/PathMap.h"

#include <cstdarg>
#include <cstdio>
#include <filesystem>

namespace tarvo {

namespace {

std::string Format(const char* format, va_list args)
{
    std::array<char, StatusLog::kSlotChars> text{};
    std::vsnprintf(text.data(), text.size(), format, args);
    return text.data();
}

}  // namespace

void StatusLog::Log(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string text = Format(format, args);
    va_end(args);
    Add(kPlain, text);
}

void StatusLog::LogTyped(uint8_t type, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string text = Format(format, args);
    va_end(args);
    Add(type, text);
}

void StatusLog::Add(uint8_t type, std::string_view text)
{
    text = text.substr(0, kSlotChars - 1);
    std::lock_guard lock(lock_);
    if (!ring_.Push(text, type))
        ++dropped_;
    // Written under the lock, so file lines keep the order in which messages entered the ring;
    // HasMessage and TakeMessage wait meanwhile.
    AppendFile(text);
}

bool StatusLog::HasMessage()
{
    std::lock_guard lock(lock_);
    return ring_.HasMessage();
}

bool StatusLog::TakeMessage(std::span<char> text, uint8_t& type)
{
    std::lock_guard lock(lock_);
    return ring_.Pop(text, type);
}

uint32_t StatusLog::TypeColor(uint8_t type)
{
    switch (type) {
    case kWarning:
        return kWarningColor;
    case kError:
        return kErrorColor;
    default:
        return 0x000000;
    }
}

std::string StatusLog::FileNameFor(int year, int month, int day)
{
    char name[64];
    // Month comes first: 7 March 2024 gives 03-07-2024_VAREN_LOG.txt, so each day has its own
    // file.
    std::snprintf(name, sizeof name, "C:\\KVD\\LOG\\%02d-%02d-%04d_VAREN_LOG.txt", month, day, year);
    return platform::MapPath(name).string();
}

std::string StatusLog::LineFor(int year, int month, int day, int hour, int minute, int second, std::string_view text)
{
    char line[1024];
    // The precision bounds the copy because a view need not be terminated. The buffer limits
    // prefix and text together; the line end is added afterwards and so survives a cut.
    std::snprintf(line, sizeof line, "%02d%02d%04d::%02d%02d%02d: %.*s", month, day, year, hour, minute, second,
                  static_cast<int>(text.size()), text.data());
    std::string result = line;
    // One line per message: a message that ends in its own line end keeps just that one.
    if (result.empty() || (result.back() != '\n' && result.back() != '\r'))
        result += '\n';
    return result;
}

void StatusLog::AppendFile(std::string_view text)
{
    // One clock reading serves both the line and the file name, so a message at midnight cannot
    // land in the wrong day's file.
    const platform::LocalTime now = platform::LocalNow();
    const std::string line = LineFor(now.year, now.month, now.day, now.hour, now.minute, now.second, text);
    // The program does not make the folder: without it the window still shows every message.
    std::FILE* file = std::fopen(FileNameFor(now.year, now.month, now.day).c_str(), "a");
    if (!file)
        return;
    std::fputs(line.c_str(), file);
    std::fclose(file);
}

}  // namespace tarvo

/*
 * Turns messages from several threads into prefixed lines that wait in a ring for the window and
 * are appended to a daily file. The logging and posting calls take lock_ and end in AddMessage,
 * which splits the text; AddSlot then writes each piece to the file and pushes it into the ring,
 * from which NextMessage takes it. The lock also covers the shared buffers format_, slot_ and
 * line_. It is not recursive, so nothing called while it is held may log through this object.
 */
#include "guikit/StatusLog.h"

#include "platform/Clock.h"
#include "platform/PathMap.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <filesystem>

StatusLog::StatusLog() = default;

StatusLog::~StatusLog()
{
    enabled_.store(false);
}

void StatusLog::Log(const char* format, ...)
{
    if (!enabled_.load())
        return;
    // Taken before formatting, because format_ is shared by every caller.
    std::lock_guard<std::mutex> hold(lock_);
    va_list args;
    va_start(args, format);
    const int written = std::vsnprintf(format_.data(), format_.size(), format, args);
    va_end(args);
    if (written < 0)
        return;
    // vsnprintf returns the length the whole text would have had, not what it stored: a text of
    // 3000 characters gives 3000, and the view must stop at 2047.
    AddMessage(kKindGui, std::string_view(format_.data(), std::min<size_t>(static_cast<size_t>(written), format_.size() - 1)));
}

void StatusLog::LogKind(uint8_t kind, const char* format, ...)
{
    // Unlike Log, this does not look at enabled_, so a message with an explicit kind is taken
    // either way.
    std::lock_guard<std::mutex> hold(lock_);
    va_list args;
    va_start(args, format);
    const int written = std::vsnprintf(format_.data(), format_.size(), format, args);
    va_end(args);
    if (written < 0)
        return;
    AddMessage(kind, std::string_view(format_.data(), std::min<size_t>(static_cast<size_t>(written), format_.size() - 1)));
}

void StatusLog::PostText(std::string_view text)
{
    if (!enabled_.load())
        return;
    std::lock_guard<std::mutex> hold(lock_);
    AddMessage(kKindGui, text.substr(0, kFormatChars - 1));
}

void StatusLog::PostTextLevel(uint8_t level, std::string_view text)
{
    PostTextOfKind(level >= kLevelError ? kKindError : level == kLevelWarning ? kKindWarning : kKindGui, text);
}

void StatusLog::PostTextOfKind(uint8_t kind, std::string_view text)
{
    std::lock_guard<std::mutex> hold(lock_);
    AddMessage(kind, text.substr(0, kFormatChars - 1));
}

bool StatusLog::HasMessage()
{
    std::lock_guard<std::mutex> hold(lock_);
    return ring_.HasMessage();
}

bool StatusLog::NextMessage(std::span<char> dest, uint8_t& kind)
{
    std::lock_guard<std::mutex> hold(lock_);
    return ring_.Pop(dest, kind);
}

uint32_t StatusLog::KindColor(uint8_t kind)
{
    switch (kind) {
    case 1: return kWarningColor;
    case 2: return kErrorColor;
    case 3: return 0x969696;  // grey
    case 4: return kWarningColor;
    case 5: return kErrorColor;
    default: return 0;
    }
}

uint32_t StatusLog::LineColor(uint8_t kind, std::string_view line)
{
    // Whatever kind a line was logged with, what it says decides: an error reads as one.
    if (line.find("ERROR") != std::string_view::npos)
        return kErrorColor;
    const uint32_t color = KindColor(kind);
    // Decided before the warning texts are looked for, so that a line of an error kind that
    // mentions "WARNING" stays in the error colour.
    if (color == kErrorColor)
        return color;
    if (line.find("WARNING") != std::string_view::npos || line.find(": Warning") != std::string_view::npos)
        return kWarningColor;
    return color;
}

void StatusLog::AddMessage(uint8_t kind, std::string_view text)
{
    // A message takes a window line of kTextChars; a longer one goes on in further lines
    // (indented by five blanks, broken at a blank where there is one) instead of being cut,
    // up to kMaxLinesPerMessage lines. Line feeds become blanks, with one empty line after the
    // message to show that it was broken.
    int lineFeeds = 0;
    // Looks at no more than 4 * 112 = 448 characters; line feeds beyond them are not counted.
    std::string flat(text.substr(0, kMaxLinesPerMessage * kTextChars));
    for (char& c : flat) {
        lineFeeds += c == '\n';
        if (c == '\n')
            c = ' ';
    }
    std::string_view rest(flat);
    // The first pass runs even for an empty text, which therefore still gives one line holding
    // just the prefix.
    for (size_t line = 0; line < kMaxLinesPerMessage && (line == 0 || !rest.empty()); ++line) {
        const char* indent = line == 0 ? "" : "     ";
        const size_t room = kTextChars - (line == 0 ? 0 : 5);
        size_t length = std::min(rest.size(), room);
        if (length < rest.size()) {
            // Breaks at the last blank only if it lies in the second half: with room for 112, a
            // blank at index 80 ends the line after 81 characters, while one at index 56 or before
            // is passed over and the line is cut at 112.
            const size_t blank = rest.substr(0, length).find_last_of(' ');
            if (blank != std::string_view::npos && blank > room / 2)
                length = blank + 1;
        }
        // The longer prefix takes 11 characters, so 11 + 112, or 11 + 5 + 107 in a further line,
        // makes 123 and just fits slot_ with its terminator.
        const int slotLength = std::snprintf(slot_.data(), slot_.size(), kind <= 2 ? "QX Sensor: %s%.*s" : "Brennic: %s%.*s",
                                             indent, static_cast<int>(length), rest.data());
        if (slotLength < 0)
            return;
        // A full ring ends the message here; the lines already added stay.
        if (!AddSlot(kind, std::string_view(slot_.data(), std::min<size_t>(static_cast<size_t>(slotLength), slot_.size() - 1))))
            return;
        rest.remove_prefix(length);
    }
    if (lineFeeds > 0)
        AddSlot(kind, std::string_view());
}

bool StatusLog::AddSlot(uint8_t kind, std::string_view slotText)
{
    // Tested before the file is written, so that file and ring take the same lines; the held lock
    // keeps the free slot free until Push.
    if (ring_.Full())
        return false;  // 200 unread: the message is lost, and not written to the file either
    AppendDailyFile(slotText);
    ring_.Push(slotText, kind);
    return true;
}

void StatusLog::AppendDailyFile(std::string_view text)
{
    // One reading of the clock serves both the time stamp and the file name, so a line logged
    // around midnight lands in the file of its own date.
    const platform::LocalTime now = platform::LocalNow();
    text = text.substr(0, kFileTextChars);
    std::snprintf(line_.data(), line_.size(), "%02d%02d%04d::%02d%02d%02d: %.*s", now.month, now.day, now.year,
                  now.hour, now.minute, now.second, static_cast<int>(text.size()), text.data());
    char name[64];
    std::snprintf(name, sizeof name, "C:\\KVD\\LOG\\%02d-%02d-%04d_BRENNIC_LOG.txt", now.month, now.day, now.year);
    const std::filesystem::path path = platform::MapPath(name);
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);  // a fresh KVD_ROOT has no LOG folder yet
    // Opened and closed for each line, so no text waits in a stdio buffer between messages and a
    // new day needs no switching of files.
    std::FILE* file = std::fopen(path.c_str(), "a");
    if (!file)
        return;  // an unopenable file is skipped silently
    std::fputs(line_.data(), file);
    std::fputc('\n', file);
    std::fclose(file);
}

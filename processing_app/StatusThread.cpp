#include "processing_app/StatusThread.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

void StatusThread::Log(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    FormatAndAdd(0, false, format, args);
    va_end(args);
}

void StatusThread::LogContinue(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    FormatAndAdd(0, true, format, args);
    va_end(args);
}

void StatusThread::LogLevel(uint32_t level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    FormatAndAdd(level, false, format, args);
    va_end(args);
}

void StatusThread::PostText(std::string_view text)
{
    std::lock_guard<std::mutex> hold(lock_);
    Add(0, false, text);
}

void StatusThread::PostTextLevel(uint8_t level, std::string_view text)
{
    std::function<void(const std::string&)> box;
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (!FirstForRecording(level, text))
            return;
        if (!ToBox(level, text)) {
            Add(level, false, text);
            return;
        }
        box = box_;
    }
    // Outside the lock: the box may wait for the operator while others go on logging.
    box(std::string(text));
}

void StatusThread::ForRecording(const std::string& recording)
{
    std::lock_guard<std::mutex> hold(lock_);
    recording_ = recording;
}

void StatusThread::ForgetRecordings()
{
    std::lock_guard<std::mutex> hold(lock_);
    said_.clear();
    recording_.clear();
}

void StatusThread::SetBoxHandler(std::function<void(const std::string&)> box)
{
    std::lock_guard<std::mutex> hold(lock_);
    box_ = std::move(box);
}

bool StatusThread::FirstForRecording(uint32_t level, std::string_view text)
{
    if (level == 0 || level > 2 || recording_.empty())
        return true;
    // A bound on what a job remembers: a job of thousands of failing recordings says some
    // message twice rather than hold them all.
    constexpr size_t kRemembered = 20000;
    if (said_.size() >= kRemembered)
        said_.clear();
    std::string key = recording_;
    key += '\n';
    key += text;
    return said_.insert(std::move(key)).second;
}

bool StatusThread::ToBox(uint32_t level, std::string_view text)
{
    return box_ && level == 2 && text.starts_with(kFolderErrorStart);
}

std::string_view StatusThread::CutUtf8(std::string_view text, size_t bytes)
{
    if (text.size() <= bytes)
        return text;
    size_t end = bytes;
    // Back over the continuation bytes (10xxxxxx) of the character the cut falls into, and
    // over its lead byte.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

void StatusThread::FormatAndAdd(uint32_t level, bool continues, const char* format, va_list args)
{
    std::lock_guard<std::mutex> hold(lock_);
    const int written = std::vsnprintf(format_.data(), format_.size(), format, args);
    if (written < 0)
        return;
    Add(level, continues, CutUtf8(std::string_view(format_.data(), size_t(written)), format_.size() - 1));
}

void StatusThread::Add(uint32_t level, bool continues, std::string_view text)
{
    if (ring_.Full())
        return;
    // One message is one window line: its line feeds become blanks, and an empty line after
    // it shows that it was broken.
    // The prefix of level 3 counts: the whole slot text ends at a whole character.
    constexpr std::string_view kPrefix = "Tarnwick: ";
    const size_t length = CutUtf8(text, kSlotChars - 1 - (level >= 3 ? kPrefix.size() : 0)).size();
    std::array<char, kSlotChars> cut{};
    bool hadLineFeed = false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n')
            hadLineFeed = true;
        if (i < length)
            cut[i] = text[i] == '\n' ? ' ' : text[i];
    }
    const int slotLength = std::snprintf(slot_.data(), slot_.size(), level >= 3 ? "Tarnwick: %.*s" : "%.*s",
                                         static_cast<int>(length), cut.data());
    if (slotLength < 0)
        return;
    const uint8_t storedLevel = static_cast<uint8_t>(std::min<uint32_t>(level, 255));
    ring_.Push(std::string_view(slot_.data(), std::min<size_t>(size_t(slotLength), slot_.size() - 1)), storedLevel,
               continues ? kContinues : 0);
    // The empty line waits for a free slot like any message: writing it into a slot the pump
    // has not shown yet would overwrite a waiting message.
    if (hadLineFeed)
        ring_.Push(std::string_view(), storedLevel, 0);
}

bool StatusThread::NextMessage(std::span<char> dest, uint8_t& level, bool& continues)
{
    std::lock_guard<std::mutex> hold(lock_);
    uint8_t flags = 0;
    if (!ring_.Pop(dest, level, flags))
        return false;
    continues = (flags & kContinues) != 0;
    return true;
}

size_t StatusThread::Pending()
{
    std::lock_guard<std::mutex> hold(lock_);
    return ring_.Pending();
}

uint32_t StatusThread::LevelColor(uint32_t level)
{
    switch (level) {
    case 1: return 0x0060A0;  // dark amber: readable on white, unlike yellow
    case 2: return 0x0000FF;  // red
    default: return 0x000000;
    }
}

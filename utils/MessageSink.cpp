/*
 * Formats printf-style messages into whole strings and hands them to a sink's virtual Post
 * functions. The variadic functions share FormatV; ConsoleSink prints at once, while HeldMessages
 * stores each text with the way it came, so that HandOn can repeat the matching call. No lock is
 * taken, so threads sharing a HeldMessages need their own.
 */
#include "utils/MessageSink.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

std::string FormatV(const char* format, va_list args)
{
    va_list copy;
    // The measuring pass uses up its argument list, so it gets a copy and args stays fresh for the
    // writing pass.
    va_copy(copy, args);
    const int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // A formatting error and an empty result both give an empty string, which the callers still
    // post.
    if (needed <= 0)
        return {};
    std::string text(static_cast<size_t>(needed), '\0');
    // The extra one is for the terminator, which lands on the string's own.
    std::vsnprintf(text.data(), text.size() + 1, format, args);
    return text;
}

}  // namespace

void MessageSink::LogMessage(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string text = FormatV(format, args);
    va_end(args);
    PostText(text);
}

void MessageSink::LogMessageLevel(uint8_t level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string text = FormatV(format, args);
    va_end(args);
    PostTextLevel(level, text);
}

void Log(MessageSink* sink, uint8_t level, const char* format, ...)
{
    if (!sink)
        return;
    va_list args;
    va_start(args, format);
    const std::string text = FormatV(format, args);
    va_end(args);
    sink->PostTextLevel(level, text);
}

void ConsoleSink::PostText(std::string_view text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
    // A text that already ends its line gets no second newline; an empty one prints a blank line.
    if (text.empty() || text.back() != '\n')
        std::fputc('\n', stdout);
    std::fflush(stdout);
}

void ConsoleSink::PostTextLevel(uint8_t /*level*/, std::string_view text)
{
    PostText(text);
}

void HeldMessages::PostText(std::string_view text) { held_.push_back({Way::Plain, 0, std::string(text)}); }

void HeldMessages::PostTextLevel(uint8_t level, std::string_view text)
{
    held_.push_back({Way::Level, level, std::string(text)});
}

void HeldMessages::PostTextOfKind(uint8_t kind, std::string_view text)
{
    held_.push_back({Way::Kind, kind, std::string(text)});
}

// The sink must not be this object: it would append to held_ while the loop walks it.
void HeldMessages::HandOn(MessageSink& sink)
{
    for (const Held& message : held_) {
        switch (message.way) {
        // The text goes in as an argument, because a percent sign in it would otherwise be read as
        // a format.
        case Way::Plain: sink.LogMessage("%s", message.text.c_str()); break;
        case Way::Level: sink.LogMessageLevel(message.value, "%s", message.text.c_str()); break;
        case Way::Kind: sink.LogTextOfKind(message.value, message.text); break;
        }
    }
    held_.clear();
}

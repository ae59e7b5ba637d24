#include "utils/MessageSink.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

std::string FormatV(const char* format, va_list args)
{
    va_list copy;
    va_copy(copy, args);
    const int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (needed <= 0)
        return {};
    std::string text(static_cast<size_t>(needed), '\0');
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

void ConsoleSink::PostText(std::string_view text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
    if (text.empty() || text.back() != '\n')
        std::fputc('\n', stdout);
    std::fflush(stdout);
}

void ConsoleSink::PostTextLevel(uint8_t /*level*/, std::string_view text)
{
    PostText(text);
}

void HeldMessages::PostText(std::string_view text) { held_.push_back({false, 0, std::string(text)}); }

void HeldMessages::PostTextLevel(uint8_t level, std::string_view text)
{
    held_.push_back({true, level, std::string(text)});
}

void HeldMessages::HandOn(MessageSink& sink)
{
    for (const Held& message : held_) {
        if (message.hasLevel)
            sink.LogMessageLevel(message.level, "%s", message.text.c_str());
        else
            sink.LogMessage("%s", message.text.c_str());
    }
    held_.clear();
}

#include "twohead_gui/window/StatusLog.h"

#include "platform/Clock.h"
#include "platform/PathMap.h"
#include "twohead_gui/GuiMessageLevels.h"

#include <algorithm>
#include <cstdio>

namespace ysolde {

StatusLog::StatusLog(std::string prefix) : guikit::MessageRing(kSlotCount, kSlotChars), prefix_(std::move(prefix)) {}

void StatusLog::Log(std::string_view text, uint8_t level)
{
    std::lock_guard hold(lock_);
    Store(level < guilevel::kGui ? "Sensor: " : "GUI: ", text, level);
}

void StatusLog::LogHeadText(std::string_view text, int head)
{
    std::lock_guard hold(lock_);
    Store(head == 1 ? "Head 1: " : "Head 2: ", text, guilevel::HeadText(head));
}

void StatusLog::LogToFile(std::string_view text)
{
    std::lock_guard hold(lock_);
    WriteLine(text);
}

bool StatusLog::HasMessages()
{
    std::lock_guard hold(lock_);
    return HasMessage();
}

bool StatusLog::NextMessage(std::span<char> dest, uint8_t& level)
{
    std::lock_guard hold(lock_);
    return Pop(dest, level);
}

uint32_t StatusLog::GetLevelColor(uint8_t level)
{
    switch (level) {
    case guilevel::kWarning: return 0x0080FF;     // RGB(255, 128, 0)
    case guilevel::kError: return 0x0000FF;       // RGB(255, 0, 0)
    case guilevel::kHead1Text: return 0xF54464;   // RGB(100, 68, 245)
    case guilevel::kHead2Text: return 0x4FA023;   // RGB(35, 160, 79)
    default: return 0;
    }
}

std::string StatusLog::GetLogFileName()
{
    std::lock_guard hold(lock_);
    return filePath_.string();
}

void StatusLog::PostText(std::string_view text)
{
    Log(text, guilevel::kGui);
}

void StatusLog::PostTextLevel(uint8_t level, std::string_view text)
{
    if (level == guilevel::kHead1Text || level == guilevel::kHead2Text)
        LogHeadText(text, level == guilevel::kHead1Text ? 1 : 2);
    else if (level == guilevel::kFileOnly)
        LogToFile(text);
    else
        Log(text, level);
}

void StatusLog::Store(std::string_view prefix, std::string_view text, uint8_t level)
{
    // The slot text: prefix and text cut to the slot, every line feed shown as a blank.
    const size_t room = kSlotChars - 1;
    size_t length = std::min(prefix.size(), room);
    std::copy_n(prefix.data(), length, slot_.data());
    for (size_t i = 0; i < text.size() && length < room; ++i)
        slot_[length++] = text[i] == '\n' ? ' ' : text[i];
    const std::string_view slotText(slot_.data(), length);
    WriteLine(slotText);
    // A full ring (the window 200 messages behind) leaves the message out of the window only.
    if (!Full())
        Push(slotText, level);
}

void StatusLog::WriteLine(std::string_view text)
{
    const platform::LocalTime now = platform::LocalNow();
    text = text.substr(0, kFileTextChars);
    const int n = std::snprintf(line_.data(), line_.size(), "%04d%02d%02d::%02d%02d%02d: %.*s\n", now.year, now.month,
                                now.day, now.hour, now.minute, now.second, static_cast<int>(text.size()), text.data());
    if (n < 0)
        return;
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "_%04d_%02d_%02d.txt", now.year, now.month, now.day);
    const std::string name = prefix_ + suffix;
    if (name != fileName_) {
        // A new day (or the first line) maps the name once; later lines reuse the path.
        fileName_ = name;
        filePath_ = platform::MapPath(name);
        folderMade_ = false;
    }
    if (!folderMade_) {
        std::error_code ec;
        std::filesystem::create_directories(filePath_.parent_path(), ec);  // a fresh KVD_ROOT has no LOG folder
        folderMade_ = !ec;
    }
    // Opened, appended and closed per line, so the file is whole whenever the program stops.
    std::FILE* file = std::fopen(filePath_.c_str(), "a");
    if (!file) {
        folderMade_ = false;  // the folder may have gone; made again with the next line
        return;
    }
    std::fwrite(line_.data(), 1, std::min<size_t>(static_cast<size_t>(n), line_.size() - 1), file);
    std::fclose(file);
}

}  // namespace ysolde

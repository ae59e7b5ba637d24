#pragma once
// Ysolde's message store. Every part of the program reports here, from any thread: a message
// goes into a ring of 200 slots that the message window drains four times a second, and at the
// same moment, as a time-stamped line, into the day's log file
// C:\KVD\LOG\Nerix_LOG_YYYY_MM_DD.txt (under KVD_ROOT). Lines that are never shown (the heads'
// periodic status lines) go to the file only.
//
// Levels: below 3 texts from a sensor ("Sensor: "), 3 GUI messages, 4 warnings, 5 errors (all
// "GUI: "), 6 and 7 the text packets of head 1 and head 2 ("Head 1: ", "Head 2: ").
//
// When the window has fallen 200 messages behind, a new message is left out of the window
// only: the file gets every message, so nothing is lost from the log exactly when the program
// is busiest.
#include "guikit/MessageRing.h"
#include "utils/MessageSink.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

namespace ysolde {

class StatusLog final : public MessageSink, private guikit::MessageRing {
public:
    static constexpr size_t kSlotCount = 200;
    static constexpr size_t kSlotChars = 255;      // with the terminator: 254 characters a slot
    static constexpr size_t kFileTextChars = 255;  // a longer text is cut in the file line
    static constexpr const char* kDefaultPrefix = "C:\\KVD\\LOG\\Nerix_LOG";

    // `prefix` is the Windows-style name before "_YYYY_MM_DD.txt", mapped under KVD_ROOT.
    explicit StatusLog(std::string prefix = kDefaultPrefix);
    StatusLog(const StatusLog&) = delete;
    StatusLog& operator=(const StatusLog&) = delete;

    // The general entry: "Sensor: " below level 3, "GUI: " from 3 on.
    void Log(std::string_view text, uint8_t level);
    // A head's text packet: "Head %d: ", level 6 for head 1, 7 for head 2.
    void LogHeadText(std::string_view text, int head);
    // The day's file only.
    void LogToFile(std::string_view text);

    bool HasMessages();
    // The oldest waiting message (cut to dest, always terminated) and its level; frees its
    // slot. False when nothing waits.
    bool NextMessage(std::span<char> dest, uint8_t& level);

    // Window colours (0x00BBGGRR): 4 orange, 5 red, 6 violet blue, 7 green, others black.
    static uint32_t GetLevelColor(uint8_t level);
    // The file last written (the mapped path); empty before the first line.
    std::string GetLogFileName();

protected:
    // Messages of the shared code and of the head links. Levels 6 and 7 are head texts, the
    // file-only level goes to the file; a plain message is a GUI message.
    void PostText(std::string_view text) override;
    void PostTextLevel(uint8_t level, std::string_view text) override;

private:
    void Store(std::string_view prefix, std::string_view text, uint8_t level);  // lock held
    void WriteLine(std::string_view text);                                      // lock held

    std::string prefix_;
    std::mutex lock_;
    std::array<char, 1024> line_{};
    std::array<char, kSlotChars> slot_{};
    std::string fileName_;
    std::filesystem::path filePath_;
    bool folderMade_ = false;
};

}  // namespace ysolde

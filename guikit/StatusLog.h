#pragma once
// The topside GUI's message logger: every component reports here, from any thread. A message
// goes, formatted and coloured by its kind, into a ring of 200 slots that the main dialog's
// timer moves into the message window, and at the same moment as a time-stamped line into
// the day's log file C:\KVD\LOG\MM-DD-YYYY_BRENNIC_LOG.txt.
//
// Kinds: 0 to 2 the controller's own texts ("QX Sensor: "), 3 the GUI's messages, 4 warnings,
// 5 errors (all "Brennic: "), 6 message-box texts (the window skips them; the file keeps them).
// A text longer than a window line goes on in further lines, each also a line of the file.
// When 200 messages wait unread, a new one is lost: it reaches neither window nor file.
#include "guikit/MessageRing.h"
#include "utils/MessageSink.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

class StatusLog final : public MessageSink {
public:
    static constexpr size_t kSlotCount = 200;
    static constexpr size_t kSlotChars = 124;     // with the terminator
    static constexpr size_t kFormatChars = 2048;  // formatted text at most 2047 characters
    static constexpr size_t kTextChars = 112;     // a message's text per window line
    static constexpr size_t kMaxLinesPerMessage = 4;  // further text of a message is cut
    static constexpr size_t kFileTextChars = 255;
    static constexpr uint8_t kKindGui = 3;
    static constexpr uint8_t kKindWarning = 4;
    static constexpr uint8_t kKindError = 5;
    static constexpr uint8_t kKindMessageBox = 6;

    StatusLog();
    ~StatusLog() override;
    StatusLog(const StatusLog&) = delete;
    StatusLog& operator=(const StatusLog&) = delete;

    // printf-style; Log adds the text as kind 3 while the logger is enabled.
    void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void LogKind(uint8_t kind, const char* format, ...) __attribute__((format(printf, 3, 4)));

    bool HasMessage();
    // Copies the oldest waiting message (at most kSlotChars with the terminator) and its kind
    // and frees its slot; false when nothing waits.
    bool NextMessage(std::span<char> dest, uint8_t& kind);
    // Colours on the window's white: errors red, warnings dark orange (yellow or orange on
    // white cannot be read).
    static constexpr uint32_t kErrorColor = 0x0000FF;
    static constexpr uint32_t kWarningColor = 0x0050A0;
    // Text colour of a kind in the message window (0x00BBGGRR).
    static uint32_t KindColor(uint8_t kind);
    // Colour of one window line: an error text in the error colour and a warning in the
    // warning colour whatever its kind, else its kind's colour.
    static uint32_t LineColor(uint8_t kind, std::string_view line);

protected:
    // Shared code's messages: plain ones as kind 3, levels 0/1/2 as kinds 3/4/5.
    void PostText(std::string_view text) override;
    void PostTextLevel(uint8_t level, std::string_view text) override;
    // The controller's texts keep their kind (0 to 2: "QX Sensor: " in the controller's colours).
    void PostTextOfKind(uint8_t kind, std::string_view text) override;

private:
    void AddMessage(uint8_t kind, std::string_view text);  // lock held
    bool AddSlot(uint8_t kind, std::string_view slotText);  // lock held
    void AppendDailyFile(std::string_view text);           // lock held

    std::atomic<bool> enabled_{true};
    std::mutex lock_;
    guikit::MessageRing ring_{kSlotCount, kSlotChars};
    std::array<char, kFormatChars> format_{};
    std::array<char, kSlotChars> slot_{};
    std::array<char, 1024> line_{};
};

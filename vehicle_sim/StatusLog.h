#pragma once
// Tarvo_Test's message store: every message of the program (the dialog, the two CTD senders,
// the time relay) goes, from any thread, into a ring of 2,000 slots of 256 characters that the
// dialog's timer moves into its message window, and at the same moment as a time-stamped line
// into the day's log file C:\KVD\LOG\MM-DD-YYYY_VAREN_LOG.txt:
//   MMDDYYYY::HHMMSS: <message>
// Types: 0 plain, 1 warning, 2 error. A message is cut to 255 characters.
//
// When 2,000 messages wait for the window, a new one is not shown, but it is still written to
// the file: the file is the record of a run, and an overloaded window is exactly when errors
// must not vanish from it.
#include "utils/TextRing.h"
#include "utils/MessageSink.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

namespace tarvo {

class StatusLog final : public MessageSink {
public:
    static constexpr size_t kSlotCount = 2000;
    static constexpr size_t kSlotChars = 256;  // with the terminator
    static constexpr uint8_t kPlain = 0;
    static constexpr uint8_t kWarning = 1;
    static constexpr uint8_t kError = 2;
    static constexpr uint32_t kWarningColor = 0x00EBEB;  // 0x00BBGGRR: dark yellow
    static constexpr uint32_t kErrorColor = 0x0000FF;    // red

    StatusLog() = default;
    StatusLog(const StatusLog&) = delete;
    StatusLog& operator=(const StatusLog&) = delete;

    void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void LogTyped(uint8_t type, const char* format, ...) __attribute__((format(printf, 3, 4)));

    bool HasMessage();
    // The oldest waiting message and its type; its slot is freed. False when none waits.
    bool TakeMessage(std::span<char> text, uint8_t& type);
    // Messages the window never got because the ring was full (they are in the file).
    uint64_t DroppedFromWindow() const { return dropped_.load(); }

    static uint32_t TypeColor(uint8_t type);
    // The day's log file (mapped path) for a local date.
    static std::string FileNameFor(int year, int month, int day);
    // "MMDDYYYY::HHMMSS: text" of a message at the given local time.
    static std::string LineFor(int year, int month, int day, int hour, int minute, int second, std::string_view text);

protected:
    // Components' messages: plain ones as type 0, levels 0/1/2 as types 0/1/2.
    void PostText(std::string_view text) override { Add(kPlain, text); }
    void PostTextLevel(uint8_t level, std::string_view text) override { Add(level > kError ? kError : level, text); }

private:
    void Add(uint8_t type, std::string_view text);
    void AppendFile(std::string_view text);  // lock held

    std::mutex lock_;
    TextRing ring_{kSlotCount, kSlotChars};
    std::atomic<uint64_t> dropped_{0};
};

}  // namespace tarvo

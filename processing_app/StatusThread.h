#pragma once
// The processing program's one logger. Every part of the program (dialog, job thread,
// controller, engines, waveform processor) writes into it from its own thread; messages wait
// in a fixed ring of 1,000 slots and the pump (StatusThreadPump, on the window's thread) moves
// them ten times a second into the main dialog's message window.
//
// A message can continue the window's last line instead of starting a new one: the pipeline
// writes "Processing File %s ..." and then continues it with " Low intensity filter ..." and
// " Processing Complete!".
//
// Levels: 0 black, 1 yellow, 2 red; 3 and above black with "Tarnwick: " before the text.
// A full ring drops new messages until the pump frees slots. Nothing is allocated per message.
#include <array>
#include <cstdint>
#include <mutex>
#include <span>
#include <string_view>

#include "guikit/MessageRing.h"
#include "utils/MessageSink.h"

class StatusThread final : public MessageSink {
public:
    static constexpr size_t kSlotCount = 1000;
    static constexpr size_t kSlotChars = 256;     // with the terminator: texts of at most 255
    static constexpr size_t kFormatChars = 2048;  // a formatted message is cut to 2047 characters
    static constexpr uint8_t kContinues = 1;      // ring flag: continues the window's last line

    StatusThread() = default;
    StatusThread(const StatusThread&) = delete;
    StatusThread& operator=(const StatusThread&) = delete;

    void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void LogContinue(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void LogLevel(uint32_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));

    // The pump's side: the oldest waiting message, its level and whether it continues the last
    // line; false when nothing waits.
    bool NextMessage(std::span<char> dest, uint8_t& level, bool& continues);
    size_t Pending();

    static uint32_t LevelColor(uint32_t level);

protected:
    void PostText(std::string_view text) override;
    void PostTextLevel(uint8_t level, std::string_view text) override;

private:
    void Add(uint32_t level, bool continues, std::string_view text);  // lock held
    void FormatAndAdd(uint32_t level, bool continues, const char* format, va_list args);

    std::mutex lock_;
    guikit::MessageRing ring_{kSlotCount, kSlotChars};
    std::array<char, kFormatChars> format_{};
    std::array<char, kSlotChars> slot_{};
};

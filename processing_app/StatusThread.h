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
// Levels: 0 black, 1 dark amber (a warning must stay readable on the window's white), 2 red;
// 3 and above black with "Tarnwick: " before the text. A full ring drops new messages until the
// pump frees slots. Texts are UTF-8: one cut to the slot's 255 bytes ends at a whole character.
//
// While the job thread processes a recording (ForRecording), a warning or error that the
// pipeline reports through the message sink (controller, engines, writers) is said once for
// that recording: the engines each report the same refusal, a full disk fails every write the
// same way, and a recording tried again would repeat all of it. The job thread's own messages
// (Log, LogLevel) say what they say once themselves. Hand-overs of a new job start afresh
// (ForgetRecordings). Only those messages are remembered, so the usual message allocates
// nothing.
//
// A failed folder creation ("Error Creating Folder: <path>") is the operator's to see at once:
// with a box handler set it goes to a message box instead of the window (once per recording
// as well). It arrives as an ordinary error from the path builders, which know no window.
#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "utils/TextRing.h"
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
    // The longest start of `text` of at most `bytes` bytes that ends at a whole UTF-8 character.
    static std::string_view CutUtf8(std::string_view text, size_t bytes);

    // Warnings and errors from now on belong to this recording (empty: to none, all are said).
    void ForRecording(const std::string& recording);
    // Every recording's messages may be said again (a new job).
    void ForgetRecordings();
    // Where "Error Creating Folder: ..." goes instead of the window (null: the window).
    void SetBoxHandler(std::function<void(const std::string&)> box);
    static constexpr std::string_view kFolderErrorStart = "Error Creating Folder: ";

protected:
    void PostText(std::string_view text) override;
    void PostTextLevel(uint8_t level, std::string_view text) override;

private:
    void Add(uint32_t level, bool continues, std::string_view text);  // lock held
    void FormatAndAdd(uint32_t level, bool continues, const char* format, va_list args);
    // False when the message was said for the recording already, or went to the box (lock held).
    bool FirstForRecording(uint32_t level, std::string_view text);
    bool ToBox(uint32_t level, std::string_view text);  // lock held

    std::mutex lock_;
    TextRing ring_{kSlotCount, kSlotChars};
    std::array<char, kFormatChars> format_{};
    std::array<char, kSlotChars> slot_{};
    std::string recording_;                   // under lock_
    std::unordered_set<std::string> said_;    // "<recording>\n<text>", under lock_
    std::function<void(const std::string&)> box_;
};

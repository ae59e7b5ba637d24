#pragma once
// The head's log: every part of NX_EC logs into this ring of 512 messages with a level; the text
// link drains it to the GUI and prints it on the console while the text link is down. The head
// keeps no log file.
//
// Store rules: a message is formatted whole, cut to 243 characters, and every line end becomes a
// blank; when a line end was replaced an empty message of the same level follows. One slot
// always stays empty, so 511 unread messages fill the ring and the next one is dropped.
// Levels: 0 progress, 2 errors and warnings.
#include "utils/MessageSink.h"
#include "utils/Semaphore.h"
#include "utils/TextRing.h"
#include "utils/TimeTag.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

class MessageRing final : public MessageSink {
public:
    static constexpr size_t kSlots = 512;
    static constexpr size_t kSlotChars = 255;
    static constexpr size_t kMaxText = 243;
    static constexpr size_t kMaxRead = 254;

    MessageRing();

    // Stores a plain text at level 0.
    void Log(std::string_view text) { Store(0, text); }
    // printf-style, at a level.
    void Log(uint8_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));

    // True when a message waits.
    bool HasUnread();
    // The oldest message (at most 254 characters) and its level; its slot is freed. False when
    // none waits.
    bool Read(std::string& text, uint8_t& level);
    size_t Unread();
    // Messages refused because the ring was full.
    uint64_t Dropped() const { return dropped_.load(); }
    const TimeTag& Created() const { return created_; }

protected:
    void PostText(std::string_view text) override { Store(0, text); }
    void PostTextLevel(uint8_t level, std::string_view text) override { Store(level, text); }

private:
    void Store(uint8_t level, std::string_view text);
    bool Push(uint8_t level, std::string_view text);  // lock held

    Semaphore lock_;
    TextRing ring_{kSlots, kSlotChars};
    std::atomic<uint64_t> dropped_{0};
    TimeTag created_;
};

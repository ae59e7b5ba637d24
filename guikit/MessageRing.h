#pragma once
// The fixed ring behind the GUI message loggers: slots of bounded text with a kind, written by
// any thread (under the owner's lock) and drained by the window's timer. Allocated once.
//
// Emptiness is decided by the slot at the read index, not by comparing the two indices: with
// every slot waiting the write index has come round to the read index, and an index test
// would call the full ring empty, never drain it, and drop every later message for good.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace guikit {

class MessageRing {
public:
    // slotChars counts the terminator: a slot holds at most slotChars - 1 characters.
    MessageRing(size_t slotCount, size_t slotChars);

    size_t SlotCount() const { return kinds_.size(); }
    size_t SlotChars() const { return slotChars_; }

    // True when the slot at the write index still holds an unread message.
    bool Full() const { return !consumed_[write_]; }
    // True when the slot at the read index holds an unread message.
    bool HasMessage() const { return !consumed_[read_]; }
    size_t Pending() const { return pending_; }

    // Stores the text (cut to the slot) with its kind and the owner's flags byte; false, and
    // nothing stored, when full.
    bool Push(std::string_view text, uint8_t kind, uint8_t flags = 0);
    // Copies the oldest message into dest (cut to dest, always terminated when dest is not
    // empty), frees its slot and advances; false when nothing waits.
    bool Pop(std::span<char> dest, uint8_t& kind);
    bool Pop(std::span<char> dest, uint8_t& kind, uint8_t& flags);

private:
    size_t slotChars_;
    std::vector<char> text_;        // slotCount x slotChars
    std::vector<uint8_t> consumed_;  // 1 = slot free
    std::vector<uint8_t> kinds_;
    std::vector<uint8_t> flags_;
    size_t read_ = 0;
    size_t write_ = 0;
    size_t pending_ = 0;
};

}  // namespace guikit

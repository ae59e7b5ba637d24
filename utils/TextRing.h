#pragma once
// The fixed ring behind every message logger: slots of bounded text with a kind (a level) and a
// flags byte, written by any thread under the owner's lock and drained by one reader. Allocated
// once; a full ring refuses the newest text, it never overwrites one the reader may be sending.
// The loggers that build on it (the GUIs' message stores, the controllers' status reporter and
// message ring) add their own lock, cutting and dropping rules.
//
// Emptiness is decided by the slot at the read index, not by comparing the two indices: with
// every slot waiting the write index has come round to the read index, and an index test
// would call the full ring empty, never drain it, and drop every later message for good.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

class TextRing {
public:
    // slotChars counts the terminator: a slot holds at most slotChars - 1 characters.
    TextRing(size_t slotCount, size_t slotChars);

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
    // The oldest message, left in place (a reader that sends it pops it once it went out);
    // false when nothing waits.
    bool Peek(std::string_view& text, uint8_t& kind) const;
    // The index-th waiting message, oldest first (index < Pending()).
    std::string_view PendingText(size_t index, uint8_t& kind) const;
    // Copies the oldest message into dest (cut to dest, always terminated when dest is not
    // empty), frees its slot and advances; false when nothing waits.
    bool Pop(std::span<char> dest, uint8_t& kind);
    bool Pop(std::span<char> dest, uint8_t& kind, uint8_t& flags);
    // Frees the oldest slot without copying it; false when nothing waits.
    bool Drop();

private:
    std::string_view SlotText(size_t slot) const;

    size_t slotChars_;
    std::vector<char> text_;         // slotCount x slotChars
    std::vector<uint8_t> consumed_;  // 1 = slot free
    std::vector<uint8_t> kinds_;
    std::vector<uint8_t> flags_;
    size_t read_ = 0;
    size_t write_ = 0;
    size_t pending_ = 0;
};

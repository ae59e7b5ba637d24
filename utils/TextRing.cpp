/*
 * Moves messages through a fixed set of equal text slots. Push fills the slot at the write index
 * and marks it unread; Pop and Drop free the one at the read index, and both indices wrap at the
 * slot count. Nothing here locks, so the owner must serialise the calls. The views given by Peek
 * and PendingText point into the ring and hold only until their slot is filled again.
 */
#include "utils/TextRing.h"

#include <algorithm>
#include <cstring>

// Zero counts are raised to one, so the modulo never divides by zero and each slot has room for
// its terminator.
TextRing::TextRing(size_t slotCount, size_t slotChars)
    : slotChars_(std::max<size_t>(slotChars, 1)),
      text_(std::max<size_t>(slotCount, 1) * slotChars_, '\0'),
      consumed_(std::max<size_t>(slotCount, 1), 1),
      kinds_(std::max<size_t>(slotCount, 1), 0),
      flags_(std::max<size_t>(slotCount, 1), 0)
{
}

bool TextRing::Push(std::string_view text, uint8_t kind, uint8_t flags)
{
    if (Full())
        return false;
    char* slot = &text_[write_ * slotChars_];
    const size_t length = std::min(text.size(), slotChars_ - 1);
    if (length > 0)  // an empty view may carry a null pointer
        std::memcpy(slot, text.data(), length);
    slot[length] = '\0';
    kinds_[write_] = kind;
    flags_[write_] = flags;
    consumed_[write_] = 0;
    write_ = (write_ + 1) % kinds_.size();
    ++pending_;
    return true;
}

std::string_view TextRing::SlotText(size_t slot) const
{
    const char* text = &text_[slot * slotChars_];
    return std::string_view(text, std::strlen(text));
}

bool TextRing::Peek(std::string_view& text, uint8_t& kind) const
{
    if (!HasMessage())
        return false;
    text = SlotText(read_);
    kind = kinds_[read_];
    return true;
}

std::string_view TextRing::PendingText(size_t index, uint8_t& kind) const
{
    const size_t slot = (read_ + index) % kinds_.size();
    kind = kinds_[slot];
    return SlotText(slot);
}

bool TextRing::Pop(std::span<char> dest, uint8_t& kind)
{
    uint8_t flags = 0;
    return Pop(dest, kind, flags);
}

bool TextRing::Pop(std::span<char> dest, uint8_t& kind, uint8_t& flags)
{
    if (!HasMessage())
        return false;
    if (!dest.empty()) {
        const std::string_view text = SlotText(read_);
        // One byte is kept for the terminator: a 5-character text popped into 4 bytes arrives as
        // 3, and the rest goes with the slot.
        const size_t length = std::min(text.size(), dest.size() - 1);
        std::memcpy(dest.data(), text.data(), length);
        dest[length] = '\0';
    }
    kind = kinds_[read_];
    flags = flags_[read_];
    return Drop();
}

bool TextRing::Drop()
{
    if (!HasMessage())
        return false;
    consumed_[read_] = 1;
    read_ = (read_ + 1) % kinds_.size();
    --pending_;
    return true;
}

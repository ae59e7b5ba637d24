/*
 * Keeps short text messages in one block of equal-sized slots, first in, first out. Push fills the
 * slot at write_ and Pop empties the one at read_; both indices wrap at the slot count, and
 * pending_ goes up and down with them.
 */
#include "guikit/MessageRing.h"

#include <algorithm>
#include <cstring>

namespace guikit {

// Both sizes are raised to at least 1, so slotChars_ - 1 in Push cannot wrap below zero and the
// modulo never divides by zero.
MessageRing::MessageRing(size_t slotCount, size_t slotChars)
    : slotChars_(std::max<size_t>(slotChars, 1)),
      text_(std::max<size_t>(slotCount, 1) * slotChars_, '\0'),
      consumed_(std::max<size_t>(slotCount, 1), 1),
      kinds_(std::max<size_t>(slotCount, 1), 0),
      flags_(std::max<size_t>(slotCount, 1), 0)
{
}

bool MessageRing::Push(std::string_view text, uint8_t kind, uint8_t flags)
{
    if (Full())
        return false;
    char* slot = &text_[write_ * slotChars_];
    // One char is kept for the terminator: with 64-char slots, a 100-byte text is cut to 63 bytes.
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

bool MessageRing::Pop(std::span<char> dest, uint8_t& kind)
{
    uint8_t flags = 0;
    return Pop(dest, kind, flags);
}

bool MessageRing::Pop(std::span<char> dest, uint8_t& kind, uint8_t& flags)
{
    if (!HasMessage())
        return false;
    const char* slot = &text_[read_ * slotChars_];
    // With an empty dest the text is dropped, but the message still counts as read.
    if (!dest.empty()) {
        const size_t length = std::min(std::strlen(slot), dest.size() - 1);
        std::memcpy(dest.data(), slot, length);
        dest[length] = '\0';
    }
    kind = kinds_[read_];
    flags = flags_[read_];
    consumed_[read_] = 1;
    read_ = (read_ + 1) % kinds_.size();
    --pending_;
    return true;
}

}  // namespace guikit

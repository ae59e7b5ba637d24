/*
 * Keeps log messages in one ring behind a lock. Both logging and posting end in Store, which cuts
 * and cleans the text before it pushes; readers take the same lock for one short call each.
 */
#include "twohead_controller/MessageRing.h"

#include <cstdarg>
#include <cstdio>

MessageRing::MessageRing() = default;

void MessageRing::Log(uint8_t level, const char* format, ...)
{
    char text[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    Store(level, text);
}

bool MessageRing::Push(uint8_t level, std::string_view text)
{
    // Refuses at 511 pending of 512 slots, since 511 + 1 reaches the slot count, and counts the
    // loss.
    if (ring_.Pending() + 1 >= ring_.SlotCount() || !ring_.Push(text, level)) {
        dropped_.fetch_add(1);
        return false;
    }
    return true;
}

void MessageRing::Store(uint8_t level, std::string_view input)
{
    std::string text(input.substr(0, kMaxText));
    bool replaced = false;
    for (char& c : text)
        if (c == '\n') {
            c = ' ';
            replaced = true;
        }
    // One hold covers both pushes, so no other message gets between a text and its empty follower.
    // With 510 pending the text still fits and the follower is dropped.
    lock_.Wait(INFINITE);
    if (Push(level, text) && replaced)
        Push(level, {});
    lock_.Release();
}

bool MessageRing::HasUnread()
{
    lock_.Wait(INFINITE);
    const bool has = ring_.HasMessage();
    lock_.Release();
    return has;
}

size_t MessageRing::Unread()
{
    lock_.Wait(INFINITE);
    const size_t count = ring_.Pending();
    lock_.Release();
    return count;
}

bool MessageRing::Read(std::string& text, uint8_t& level)
{
    char buffer[kMaxRead + 1];
    lock_.Wait(INFINITE);
    const bool got = ring_.Pop(buffer, level);
    lock_.Release();
    if (got)
        text = buffer;
    return got;
}

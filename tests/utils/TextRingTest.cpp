/*
 * Checks a ring of fixed-size text slots, each message carrying a kind byte. Peek reads the oldest
 * message and leaves it, Drop frees it, and Pop copies it out and frees it; a full ring refuses a
 * Push and overwrites nothing.
 */
#include "utils/TextRing.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

TEST(TextRing, PeekLeavesTheMessageAndDropFreesIt)
{
    // Three slots of 8 bytes, one of them for the terminator.
    TextRing ring(3, 8);
    std::string_view text;
    uint8_t kind = 0;
    EXPECT_FALSE(ring.Peek(text, kind));
    EXPECT_FALSE(ring.Drop());
    ASSERT_TRUE(ring.Push("first", 2));
    ASSERT_TRUE(ring.Push("second!!!", 0));  // cut to 7 characters
    ASSERT_TRUE(ring.Peek(text, kind));
    EXPECT_EQ(text, "first");
    EXPECT_EQ(kind, 2);
    ASSERT_TRUE(ring.Peek(text, kind));  // still there
    EXPECT_EQ(ring.Pending(), 2u);
    // Index 0 is the oldest message, so 1 is the second.
    EXPECT_EQ(ring.PendingText(1, kind), "second!");
    EXPECT_EQ(kind, 0);
    ASSERT_TRUE(ring.Drop());
    ASSERT_TRUE(ring.Peek(text, kind));
    EXPECT_EQ(text, "second!");
    EXPECT_EQ(ring.Pending(), 1u);
}

TEST(TextRing, EverySlotUsableAndRefusedWhenFull)
{
    TextRing ring(2, 4);
    EXPECT_TRUE(ring.Push("a", 1));
    EXPECT_TRUE(ring.Push("b", 1));
    EXPECT_TRUE(ring.Full());
    EXPECT_FALSE(ring.Push("c", 1));
    std::array<char, 4> out{};
    uint8_t kind = 0;
    ASSERT_TRUE(ring.Pop(out, kind));
    EXPECT_STREQ(out.data(), "a");
    // Popping "a" freed the first of the two slots; "c" goes there and still comes out after "b".
    EXPECT_TRUE(ring.Push("c", 1));  // wraps round
    ASSERT_TRUE(ring.Pop(out, kind));
    EXPECT_STREQ(out.data(), "b");
    ASSERT_TRUE(ring.Pop(out, kind));
    EXPECT_STREQ(out.data(), "c");
    EXPECT_FALSE(ring.HasMessage());
}

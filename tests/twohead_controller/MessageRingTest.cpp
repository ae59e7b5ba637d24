/*
 * Pins down what the ring stores for a logged text, which level it keeps and what happens when it
 * is full. The tests log into a fresh ring and read it back on the same thread, so the results
 * depend on order alone, not on timing.
 */
#include "twohead_controller/MessageRing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Reads until Read returns false, so the ring is left empty and the messages come back oldest
// first.
std::vector<std::pair<uint8_t, std::string>> Drain(MessageRing& ring)
{
    std::vector<std::pair<uint8_t, std::string>> out;
    std::string text;
    uint8_t level = 0;
    while (ring.Read(text, level))
        out.emplace_back(level, text);
    return out;
}

}  // namespace

TEST(MessageRing, StoreRules)
{
    struct Case {
        const char* name;
        std::string input;
        std::vector<std::string> stored;
    };
    const std::vector<Case> cases = {
        {"plain", "hello", {"hello"}},
        {"300 characters are cut to 243", std::string(300, 'x'), {std::string(243, 'x')}},
        {"a line end becomes a blank and an empty message follows", "a\nb", {"a b", ""}},
        {"several line ends, one empty message", "a\nb\nc\n", {"a b c ", ""}},
        {"a line end behind the cut is not seen", std::string(243, 'y') + "\n", {std::string(243, 'y')}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MessageRing ring;
        ring.Log(2, "%s", c.input.c_str());
        const auto drained = Drain(ring);
        // Must stop the test on a mismatch: the loop below indexes c.stored by the drained count.
        ASSERT_EQ(drained.size(), c.stored.size());
        for (size_t i = 0; i < drained.size(); ++i) {
            // The empty message that follows a line end carries the level of its text too.
            EXPECT_EQ(drained[i].first, 2);
            EXPECT_EQ(drained[i].second, c.stored[i]);
        }
    }
}

TEST(MessageRing, PlainLogIsLevelZeroAndSinkCallsArrive)
{
    MessageRing ring;
    ring.Log("progress");
    MessageSink& sink = ring;
    sink.LogMessageLevel(2, "error %d", 7);
    const auto drained = Drain(ring);
    ASSERT_EQ(drained.size(), 2u);
    EXPECT_EQ(drained[0], (std::pair<uint8_t, std::string>{0, "progress"}));
    EXPECT_EQ(drained[1], (std::pair<uint8_t, std::string>{2, "error 7"}));
}

TEST(MessageRing, With511UnreadTheNextIsDropped)
{
    MessageRing ring;
    for (int i = 0; i < 511; ++i)
        ring.Log(0, "m%d", i);
    EXPECT_EQ(ring.Unread(), 511u);
    ring.Log("dropped");
    EXPECT_EQ(ring.Unread(), 511u);
    EXPECT_EQ(ring.Dropped(), 1u);
    std::string text;
    uint8_t level = 0;
    // One read frees one place: 511 - 1 + 1 is 511 again, now from "m1" to "taken again". The
    // refused text is the newest one, so "m0" is still first here.
    ASSERT_TRUE(ring.Read(text, level));
    EXPECT_EQ(text, "m0");
    ring.Log("taken again");
    const auto drained = Drain(ring);
    ASSERT_EQ(drained.size(), 511u);
    EXPECT_EQ(drained.front().second, "m1");
    EXPECT_EQ(drained.back().second, "taken again");
    EXPECT_FALSE(ring.HasUnread());
}

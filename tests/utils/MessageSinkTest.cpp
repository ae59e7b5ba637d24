/*
 * Checks how messages are formatted and passed to a sink, directly or through a holder that keeps
 * them for later. A recording sink shows the finished texts and levels. A second sink notes by
 * which of three routes each message arrived, since the holder must replay it by the same one.
 */
#include "tests/support/RecordingSink.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "utils/MessageSink.h"

TEST(MessageSink, FormatsPlainAndLevelMessages)
{
    RecordingSink sink;
    sink.LogMessage("     %s: %d", "step", 3);
    sink.LogMessageLevel(kLevelError, "ERROR: %s", std::string(300, 'x').c_str());

    const auto entries = sink.Entries();
    ASSERT_EQ(entries.size(), 2u);
    // The recording sink notes -1 for a message logged without a level.
    EXPECT_EQ(entries[0].level, -1);
    EXPECT_EQ(entries[0].text, "     step: 3");
    EXPECT_EQ(entries[1].level, kLevelError);
    // Long texts are handed on whole; a sink with a size limit splits or cuts them itself.
    EXPECT_EQ(entries[1].text.size(), 7u + 300u);
}

TEST(MessageSink, LogGoesToTheSinkByLevelAndANullSinkDropsIt)
{
    RecordingSink sink;
    Log(&sink, kLevelWarning, "Warning: %s at %d", "gate", 7);
    Log(nullptr, kLevelError, "ERROR: %s", "nowhere");
    const auto entries = sink.Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, kLevelWarning);
    EXPECT_EQ(entries[0].text, "Warning: gate at 7");
}

namespace {

// Tells apart how each message arrived: plain, by level or with a kind of its own.
class WaySink final : public MessageSink {
public:
    std::vector<std::string> seen;

protected:
    void PostText(std::string_view text) override { seen.push_back("plain " + std::string(text)); }
    void PostTextLevel(uint8_t level, std::string_view text) override
    {
        seen.push_back("level " + std::to_string(level) + " " + std::string(text));
    }
    void PostTextOfKind(uint8_t kind, std::string_view text) override
    {
        seen.push_back("kind " + std::to_string(kind) + " " + std::string(text));
    }
};

}  // namespace

TEST(HeldMessages, HandsOnEveryMessageInOrderTheWayItCame)
{
    HeldMessages held;
    held.LogMessage("plain %d", 1);
    // The held text is already "100% done". Handing it on must not format it again, or the percent
    // sign would be read as a conversion.
    held.LogMessageLevel(kLevelWarning, "100%% %s", "done");
    held.LogTextOfKind(1, "from the controller");
    EXPECT_FALSE(held.Empty());
    WaySink sink;
    held.HandOn(sink);
    EXPECT_EQ(sink.seen, (std::vector<std::string>{"plain plain 1", "level 1 100% done", "kind 1 from the controller"}));
    EXPECT_TRUE(held.Empty());
    held.HandOn(sink);
    EXPECT_EQ(sink.seen.size(), 3u) << "nothing is handed on twice";
}

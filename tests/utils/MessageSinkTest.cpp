#include "tests/support/RecordingSink.h"

#include <gtest/gtest.h>

#include <string>

TEST(MessageSink, FormatsPlainAndLevelMessages)
{
    RecordingSink sink;
    sink.LogMessage("     %s: %d", "step", 3);
    sink.LogMessageLevel(kLevelError, "ERROR: %s", std::string(300, 'x').c_str());

    const auto entries = sink.Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].level, -1);
    EXPECT_EQ(entries[0].text, "     step: 3");
    EXPECT_EQ(entries[1].level, kLevelError);
    // Long texts are handed on whole; a sink with a size limit splits or cuts them itself.
    EXPECT_EQ(entries[1].text.size(), 7u + 300u);
}

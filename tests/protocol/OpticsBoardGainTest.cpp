// The gain-against-solenoid rule both optics controllers apply to each status poll.
#include "protocol/OpticsBoardLaser.h"

#include "tests/support/RecordingSink.h"

#include <gtest/gtest.h>

namespace {

TEST(OpticsGainSolenoids, MismatchTable)
{
    struct Case {
        uint8_t gain, s1, s2;
        bool mismatch;
    };
    // Every gain band's edges, with each solenoid state; non-zero readings other than 1 count
    // as "in", as the board reports them.
    const Case cases[] = {
        {255, 0, 0, false}, {12, 0, 0, false}, {9, 0, 0, false}, {9, 1, 0, true},  {9, 0, 1, true},  {9, 1, 1, true},
        {8, 0, 1, false},   {8, 0, 0, true},   {8, 1, 1, true},  {6, 0, 1, false}, {5, 0, 7, false}, {5, 1, 1, true},
        {5, 0, 0, true},    {4, 1, 0, false},  {4, 1, 1, false}, {4, 0, 1, true},  {1, 1, 1, false}, {1, 0, 0, true},
        {0, 2, 0, false},   {0, 0, 0, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(opticsboard::GainSolenoidMismatch(c.gain, c.s1, c.s2), c.mismatch)
            << int(c.gain) << " " << int(c.s1) << " " << int(c.s2);
}

TEST(OpticsGainSolenoids, SixteenthMismatchSaysTheFaultAndStartsAgain)
{
    RecordingSink sink;
    opticsboard::GainSolenoidWatch watch;
    // Polls that agree in between neither say the fault nor clear the count.
    for (int poll = 0; poll < 15; ++poll) {
        EXPECT_FALSE(watch.Check(9, 1, 0, &sink)) << poll;
        EXPECT_FALSE(watch.Check(9, 0, 0, &sink)) << poll;
    }
    EXPECT_EQ(watch.Mismatches(), 15);
    EXPECT_FALSE(sink.Contains("Gain / Solenoid"));
    EXPECT_TRUE(watch.Check(1, 0, 0, &sink));
    EXPECT_EQ(watch.Mismatches(), 0);
    ASSERT_EQ(sink.Entries().size(), 1u);
    EXPECT_EQ(sink.Entries()[0].text, "ERROR: Gain / Solenoid Fault");
    EXPECT_EQ(sink.Entries()[0].level, kLevelError);
    // No logger: the count still runs and starts again.
    for (int poll = 0; poll < 15; ++poll)
        EXPECT_FALSE(watch.Check(4, 0, 0, nullptr));
    EXPECT_TRUE(watch.Check(4, 0, 0, nullptr));
}

}  // namespace

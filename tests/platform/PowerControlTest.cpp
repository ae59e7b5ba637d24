/*
 * Checks that power-off and clock-setting requests are logged and counted without being carried
 * out. The fixture first makes sure neither is enabled and clears the record; each test then makes
 * its calls and compares the captured output, and where it matters the record, with what was
 * asked.
 */
#include "platform/PowerControl.h"

#include <gtest/gtest.h>

#include <cstdlib>

// These tests never set KVD_ALLOW_POWER_CONTROL or KVD_ALLOW_CLOCK_SET: the calls are only
// logged and recorded. They refuse to run at all if a caller's environment has them set.
class PowerControlTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp also keeps the test body from running, so no real call is made.
        if (platform::PowerControlAllowed() || platform::ClockSetAllowed())
            GTEST_SKIP() << "power or clock control is enabled in this environment";
        // The record outlives a single test, and the tests below expect a count of exactly 1.
        platform::ResetPowerControlCallsForTesting();
    }
};

TEST_F(PowerControlTest, PowerOffIsRecordedNotPerformed)
{
    testing::internal::CaptureStdout();
    // False means that the machine was not switched off, although the request was recorded.
    EXPECT_FALSE(platform::PowerOff());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("POWER OFF (simulated"), std::string::npos);
    EXPECT_EQ(platform::PowerControlCalls().powerOffCalls, 1u);
}

TEST_F(PowerControlTest, SetLocalTimeIsRecordedNotPerformed)
{
    const platform::LocalTime t{2023, 6, 4, 15, 10, 20, 30, 400};
    testing::internal::CaptureStdout();
    EXPECT_FALSE(platform::SetLocalTime(t));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("SET CLOCK to 2023-06-15 10:20:30.400 (simulated"), std::string::npos);
    const auto record = platform::PowerControlCalls();
    EXPECT_EQ(record.setLocalTimeCalls, 1u);
    // Must stop the test here when empty, because the next lines dereference the optional.
    ASSERT_TRUE(record.lastLocalTime.has_value());
    EXPECT_EQ(record.lastLocalTime->day, 15);
    EXPECT_EQ(record.lastLocalTime->millisecond, 400);
}

TEST_F(PowerControlTest, InvalidTimesAreRefused)
{
    // One field is out of range in each entry: the day, the month, the hour, then the year.
    const platform::LocalTime bad[] = {
        {2023, 2, 0, 29, 0, 0, 0, 0},   // not a leap year
        {2023, 13, 0, 1, 0, 0, 0, 0},
        {2023, 1, 0, 1, 24, 0, 0, 0},
        {1969, 12, 0, 31, 0, 0, 0, 0},
    };
    testing::internal::CaptureStdout();
    for (const auto& t : bad) {
        EXPECT_FALSE(platform::IsValidLocalTime(t));
        EXPECT_FALSE(platform::SetLocalTime(t));
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("SET CLOCK refused"), std::string::npos);
    // 2024 is a leap year, so the 29th is accepted, up to the last millisecond of the day.
    EXPECT_TRUE(platform::IsValidLocalTime({2024, 2, 4, 29, 23, 59, 59, 999}));
}

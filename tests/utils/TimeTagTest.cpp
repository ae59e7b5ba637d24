/*
 * Checks a packed 14-byte time tag that holds the date twice, as month and day and as day of year,
 * next to the time of day and nanoseconds. The setters write single fields, while SetDate,
 * ComputeDayOfYear and ComputeMonthDay bring the two forms of the date into step. Subtraction,
 * addition and comparison work from the day of year, so a tag whose fields were set one by one
 * needs the matching compute call first. Most tests are tables of inputs with the fields expected.
 */
#include "utils/TimeTag.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "platform/Clock.h"

namespace {

// Takes the calendar year and a month from 1 to 12. The nanoseconds are set last because SetTime
// also writes that field, from its milliseconds and microseconds, and would wipe out the value.
TimeTag MakeTag(uint16_t year, uint8_t month, uint8_t day, uint8_t h, uint8_t m, uint8_t s, uint32_t ns) {
    TimeTag tag;
    tag.SetDate(year, month, day);
    tag.SetTime(h, m, s, 0, 0);
    tag.SetNanoseconds(ns);
    return tag;
}

// Copies the raw object so that its layout can be compared. The array has exactly the 14 bytes a
// tag occupies.
std::array<uint8_t, 14> BytesOf(const TimeTag& tag) {
    std::array<uint8_t, 14> bytes{};
    std::memcpy(bytes.data(), &tag, sizeof(tag));
    return bytes;
}

// Clock that stands still at a given local time, which makes the current time a known value.
class FixedClock : public platform::Clock {
public:
    explicit FixedClock(platform::LocalTime t) : time_(t) {}
    platform::SteadyTime Now() override { return {}; }
    platform::LocalTime LocalNow() override { return time_; }
    void SleepMs(uint32_t) override {}

private:
    platform::LocalTime time_;
};

TEST(TimeTagTest, GoldenBytesOfSetDateAndTime) {
    TimeTag tag = MakeTag(2016, 3, 7, 14, 5, 9, 0);
    tag.SetTime(14, 5, 9, 123, 456);
    // Pins the layout of the whole tag: a changed field order, field width or byte order fails
    // here even where the getters still agree.
    const std::array<uint8_t, 14> expected = {0x74, 0x00, 0x02, 0x07, 0x43, 0x00, 0x0E, 0x00,
                                              0x05, 0x09, 0x00, 0xCA, 0x5B, 0x07};  // 123,456,000 ns
    EXPECT_EQ(BytesOf(tag), expected);
    EXPECT_EQ(tag.GetMilliseconds(), 123u);
}

TEST(TimeTagTest, SetNowTakesTheLocalClock) {
    platform::LocalTime t;
    t.year = 2016; t.month = 3; t.day = 1; t.hour = 23; t.minute = 59; t.second = 58; t.millisecond = 999;
    FixedClock clock(t);
    // Installed only while the tag is constructed and removed before the checks, so the platform
    // is not left with a pointer to a local object.
    platform::SetClockForTesting(&clock);
    TimeTag tag;  // constructed with the time of the clock
    platform::SetClockForTesting(nullptr);
    // The year field counts from 1900 (2016 - 1900 = 116) and the month field from 0, so March is
    // 2. The day of year counts from 1: 31 + 29 + 1 = 61.
    EXPECT_EQ(tag.GetYearField(), 116);
    EXPECT_EQ(tag.GetMonthField(), 2);
    EXPECT_EQ(tag.GetDay(), 1);
    EXPECT_EQ(tag.GetDayOfYear(), 61);
    EXPECT_EQ(tag.GetHour(), 23);
    EXPECT_EQ(tag.GetMinute(), 59);
    EXPECT_EQ(tag.GetSecond(), 58);
    // The clock gives 999 ms, which the tag keeps as 999 × 1,000,000 ns.
    EXPECT_EQ(tag.GetNanoseconds(), 999000000u);
    EXPECT_TRUE(tag.IsValid());
}

// A calendar date and the fields SetDate should derive from it, with the year counted from 1900,
// the month from 0 and the day of year from 1.
struct DateCase {
    uint16_t year;
    uint8_t month;
    uint8_t day;
    uint16_t yearField;
    uint8_t monthField;
    uint16_t dayOfYear;
};

TEST(TimeTagTest, SetDateComputesDayOfYear) {
    // The rows cover the century rule: 2000 is a leap year and ends on day 366, while 1900 ends on
    // 365. In 2100 the first of March is day 31 + 28 + 1 = 60, against 61 in 2016.
    const DateCase cases[] = {
        {2016, 3, 1, 116, 2, 61},   {2015, 3, 1, 115, 2, 60},   {2000, 12, 31, 100, 11, 366},
        {1900, 12, 31, 0, 11, 365}, {2024, 1, 1, 124, 0, 1},    {2100, 3, 1, 200, 2, 60},
    };
    for (const DateCase& c : cases) {
        TimeTag tag = MakeTag(c.year, c.month, c.day, 0, 0, 0, 0);
        // Labels a failure with the date as one number, such as 20160301.
        SCOPED_TRACE(c.year * 10000 + c.month * 100 + c.day);
        EXPECT_EQ(tag.GetYearField(), c.yearField);
        EXPECT_EQ(tag.GetMonthField(), c.monthField);
        EXPECT_EQ(tag.GetDayOfYear(), c.dayOfYear);
        EXPECT_EQ(tag.GetYear(), c.year);
        EXPECT_EQ(tag.GetMonth(), c.month);
    }
}

TEST(TimeTagTest, YearFieldOfAFullYearIsReadAsIs) {
    TimeTag tag = MakeTag(2016, 1, 1, 0, 0, 0, 0);
    EXPECT_EQ(tag.GetYear(), 2016);
    // The field can hold 116 or 2016 for the same year: GetYear adds 1900 to the first and returns
    // the second unchanged, and the leap-year test accepts the full form as well.
    tag.SetYearField(2016);
    EXPECT_EQ(tag.GetYear(), 2016);
    EXPECT_TRUE(tag.IsLeapYear());
}

TEST(TimeTagTest, ComputeMonthDayInLeapAndCommonYears) {
    struct Case { uint16_t year; uint16_t doy; uint8_t monthField; uint8_t day; };
    // Day 60 is the turning point: in 2016 it leaves 60 - 31 = 29, the 29th of February, and in
    // 2015 it leaves 60 - 31 - 28 = 1, the first of March.
    const Case cases[] = {{2016, 60, 1, 29}, {2015, 60, 2, 1}, {2016, 366, 11, 31}, {2015, 1, 0, 1}, {2015, 365, 11, 31}};
    for (const Case& c : cases) {
        TimeTag tag = MakeTag(c.year, 1, 1, 0, 0, 0, 0);
        // Changes only the day of year; month and day stay at 1 January until ComputeMonthDay
        // derives them.
        tag.SetDayOfYear(c.doy);
        tag.ComputeMonthDay();
        SCOPED_TRACE(c.doy);
        EXPECT_EQ(tag.GetMonthField(), c.monthField);
        EXPECT_EQ(tag.GetDay(), c.day);
    }
}

TEST(TimeTagTest, SetSecondsOfDayWraps) {
    struct Case { uint32_t s; uint16_t h; uint8_t m; uint8_t sec; };
    // Whole days are dropped: 90000 - 86400 = 3600 s gives 01:00:00. 3661 s is 3600 + 60 + 1, one
    // of each unit.
    const Case cases[] = {{86399, 23, 59, 59}, {90000, 1, 0, 0}, {0, 0, 0, 0}, {3661, 1, 1, 1}};
    for (const Case& c : cases) {
        TimeTag tag = MakeTag(2015, 1, 1, 0, 0, 0, 0);
        tag.SetSecondsOfDay(c.s);
        EXPECT_EQ(tag.GetHour(), c.h);
        EXPECT_EQ(tag.GetMinute(), c.m);
        EXPECT_EQ(tag.GetSecond(), c.sec);
    }
}

TEST(TimeTagTest, IsValidLimits) {
    // The lambdas capture nothing, so each converts to the plain function pointer.
    struct Case { const char* name; void (*mutate)(TimeTag&); bool valid; };
    // Each field is held against its own range and not against the others. 31 February therefore
    // passes, as a day up to 31 is accepted in any month and the day of year is not compared with
    // it.
    const Case cases[] = {
        {"plain", [](TimeTag&) {}, true},
        {"ns 999999999", [](TimeTag& t) { t.SetNanoseconds(999999999); }, true},
        {"ns 1e9", [](TimeTag& t) { t.SetNanoseconds(1000000000); }, false},
        {"month 12", [](TimeTag& t) { t.SetMonthField(12); }, false},
        {"31 February", [](TimeTag& t) { t.SetMonthField(1); t.SetDayField(31); }, true},
        {"day 0", [](TimeTag& t) { t.SetDayField(0); }, false},
        {"day 32", [](TimeTag& t) { t.SetDayField(32); }, false},
        {"doy 0", [](TimeTag& t) { t.SetDayOfYear(0); }, false},
        {"doy 367", [](TimeTag& t) { t.SetDayOfYear(367); }, false},
        {"hour 24", [](TimeTag& t) { t.SetHourField(24); }, false},
        {"minute 60", [](TimeTag& t) { t.SetMinuteField(60); }, false},
        {"second 60", [](TimeTag& t) { t.SetSecondField(60); }, false},
        {"year 3000", [](TimeTag& t) { t.SetYearField(3000); }, true},
        {"year 3001", [](TimeTag& t) { t.SetYearField(3001); }, false},
    };
    for (const Case& c : cases) {
        // Starts from a valid tag every time, so a false result comes from the one change of that
        // row.
        TimeTag tag = MakeTag(2016, 6, 15, 12, 30, 30, 0);
        c.mutate(tag);
        EXPECT_EQ(tag.IsValid(), c.valid) << c.name;
    }
}

TEST(TimeTagTest, GetDaysCountsFrom1900) {
    TimeTag a = MakeTag(1900, 1, 1, 0, 0, 0, 0);
    // The count is 2.0 on the first of January 1900, so it is not the number of days elapsed since
    // then. The time of day is the fraction: noon adds 0.5.
    EXPECT_DOUBLE_EQ(a.GetDays(), 2.0);
    TimeTag b = MakeTag(2000, 1, 1, 0, 0, 0, 0);
    EXPECT_DOUBLE_EQ(b.GetDays(), 36527.0);
    TimeTag c = MakeTag(2000, 1, 1, 12, 0, 0, 0);
    EXPECT_DOUBLE_EQ(c.GetDays(), 36527.5);
    TimeTag full = MakeTag(2000, 1, 1, 0, 0, 0, 0);
    full.SetYearField(2000);  // full-year form gives the same count
    EXPECT_DOUBLE_EQ(full.GetDays(), 36527.0);
}

// Two tags and the fields expected in a - b. The difference is itself a tag: its year field counts
// whole years and its day of year is the number of days plus one, so equal tags give day 1 and not
// 0.
struct SubCase {
    const char* name;
    TimeTag a;
    TimeTag b;
    uint16_t yearField;
    uint16_t doy;
    uint16_t h;
    uint8_t m;
    uint8_t s;
    uint32_t ns;
};

TEST(TimeTagTest, SubtractTable) {
    // In the first row 10:00:00.5 minus 09:59:59.75 leaves 0.75 s after borrowing through seconds,
    // minutes and hours. In the June row day 152 of 2017 minus day 153 of 2016 is -1; borrowing
    // the 366 days of 2016 gives 365, stored as day 366 with year 0.
    const SubCase cases[] = {
        {"same day, borrow ns", MakeTag(2016, 5, 5, 10, 0, 0, 500000000), MakeTag(2016, 5, 5, 9, 59, 59, 750000000),
         0, 1, 0, 0, 0, 750000000},
        {"equal tags", MakeTag(2016, 5, 5, 10, 0, 0, 0), MakeTag(2016, 5, 5, 10, 0, 0, 0), 0, 1, 0, 0, 0, 0},
        {"over midnight", MakeTag(2016, 5, 6, 0, 0, 10, 0), MakeTag(2016, 5, 5, 23, 59, 50, 0), 0, 1, 0, 0, 20, 0},
        {"two days", MakeTag(2016, 5, 7, 1, 0, 0, 0), MakeTag(2016, 5, 5, 0, 0, 0, 0), 0, 3, 1, 0, 0, 0},
        // Over a new year the borrowed days are those of the year before the minuend: one day
        // after a leap year's end is one day, not zero.
        {"over new year after leap", MakeTag(2017, 1, 1, 0, 0, 0, 0), MakeTag(2016, 12, 31, 0, 0, 0, 0), 0, 2, 0, 0, 0, 0},
        {"over new year into leap", MakeTag(2016, 1, 1, 0, 0, 0, 0), MakeTag(2015, 12, 31, 12, 0, 0, 0), 0, 1, 12, 0, 0, 0},
        {"365 days over a leap February", MakeTag(2017, 6, 1, 0, 0, 0, 0), MakeTag(2016, 6, 1, 0, 0, 0, 0), 0, 366, 0, 0, 0, 0},
        {"one whole year", MakeTag(2019, 6, 1, 0, 0, 0, 0), MakeTag(2018, 6, 1, 0, 0, 0, 0), 1, 1, 0, 0, 0, 0},
    };
    for (const SubCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A byte copy taken before the subtraction, so that a borrow written back into the left
        // operand would be noticed.
        const TimeTag before = c.a;
        const TimeTag d = c.a - c.b;
        EXPECT_TRUE(std::memcmp(&before, &c.a, sizeof(TimeTag)) == 0);  // operator- leaves this unchanged
        EXPECT_EQ(d.GetYearField(), c.yearField);
        EXPECT_EQ(d.GetDayOfYear(), c.doy);
        EXPECT_EQ(d.GetHour(), c.h);
        EXPECT_EQ(d.GetMinute(), c.m);
        EXPECT_EQ(d.GetSecond(), c.s);
        EXPECT_EQ(d.GetNanoseconds(), c.ns);
    }
}

TEST(TimeTagTest, AddTable) {
    // A start tag, a span and the fields expected in the sum. The day of year of the span counts
    // from 1 like that of a difference, so 1 adds no day and 3 adds two.
    struct Case {
        const char* name;
        TimeTag a;
        uint16_t spanDoy;
        uint32_t spanSeconds;
        uint32_t spanNs;
        uint16_t yearField;
        uint8_t monthField;
        uint8_t day;
        uint16_t h;
        uint8_t m;
        uint8_t s;
        uint32_t ns;
    };
    // Carries run upwards from the nanoseconds: 59.6 s + 0.5 s is 60.1 s, which turns 10:00 into
    // 10:01:00.1. Past the year's end the day of year starts again and month and day follow: 30
    // December 2015 plus two days is 1 January 2016.
    const Case cases[] = {
        {"ns carry", MakeTag(2016, 5, 5, 10, 0, 59, 600000000), 1, 0, 500000000, 116, 4, 5, 10, 1, 0, 100000000},
        {"carry into second 60 then minute", MakeTag(2016, 5, 5, 10, 0, 59, 999999999), 1, 0, 1, 116, 4, 5, 10, 1, 0, 0},
        {"over midnight", MakeTag(2016, 5, 5, 23, 59, 0, 0), 1, 120, 0, 116, 4, 6, 0, 1, 0, 0},
        {"plus days", MakeTag(2016, 2, 28, 0, 0, 0, 0), 2, 0, 0, 116, 1, 29, 0, 0, 0, 0},
        {"over new year (leap)", MakeTag(2016, 12, 31, 12, 0, 0, 0), 1, 43200, 0, 117, 0, 1, 0, 0, 0, 0},
        {"over new year (common)", MakeTag(2015, 12, 30, 0, 0, 0, 0), 3, 0, 0, 116, 0, 1, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TimeTag span = MakeTag(1900, 1, 1, 0, 0, 0, c.spanNs);
        span.SetYearField(77);  // not used by the addition
        // Month and day of the span stay at 1 January and no longer match this value; the addition
        // goes by the day of year alone.
        span.SetDayOfYear(c.spanDoy);
        span.SetSecondsOfDay(c.spanSeconds);
        const TimeTag sum = c.a + span;
        EXPECT_EQ(sum.GetYearField(), c.yearField);
        EXPECT_EQ(sum.GetMonthField(), c.monthField);
        EXPECT_EQ(sum.GetDay(), c.day);
        EXPECT_EQ(sum.GetHour(), c.h);
        EXPECT_EQ(sum.GetMinute(), c.m);
        EXPECT_EQ(sum.GetSecond(), c.s);
        EXPECT_EQ(sum.GetNanoseconds(), c.ns);
    }
}

TEST(TimeTagTest, SubtractThenAddGivesTheMinuendBack) {
    const TimeTag a = MakeTag(2016, 8, 20, 17, 45, 12, 250000000);
    // The nanoseconds are larger than those of a, so the subtraction has to borrow and the
    // addition to carry. The two tags lie 233 - 62 = 171 days apart, which keeps the year field of
    // the difference at 0; the addition would ignore any other value.
    const TimeTag b = MakeTag(2016, 3, 2, 5, 10, 40, 900000000);
    TimeTag back = b + (a - b);
    EXPECT_TRUE(back == a);
}

TEST(TimeTagTest, ComparisonTable) {
    struct Case { const char* name; TimeTag a; TimeTag b; bool less; bool equal; };
    TimeTag fullYear = MakeTag(2016, 1, 1, 0, 0, 0, 0);
    // The comparison takes the year field as it stands, so 116 is less than 2016 although both
    // mean the same year. Tags have to use the same form before they are ordered.
    fullYear.SetYearField(2016);
    TimeTag otherMonthSameDoy = MakeTag(2016, 3, 1, 0, 0, 0, 0);
    // Both tags keep day of year 61, which is what the comparison looks at after the year,
    // followed by the time of day and the nanoseconds.
    otherMonthSameDoy.SetMonthField(5);  // month and day are not compared separately
    const Case cases[] = {
        {"year field 116 vs 2016", MakeTag(2016, 1, 1, 0, 0, 0, 0), fullYear, true, false},
        {"day of year", MakeTag(2016, 1, 1, 23, 0, 0, 0), MakeTag(2016, 1, 2, 0, 0, 0, 0), true, false},
        {"seconds", MakeTag(2016, 1, 1, 0, 0, 1, 0), MakeTag(2016, 1, 1, 0, 0, 2, 0), true, false},
        {"nanoseconds", MakeTag(2016, 1, 1, 0, 0, 1, 1), MakeTag(2016, 1, 1, 0, 0, 1, 2), true, false},
        {"equal", MakeTag(2016, 1, 1, 0, 0, 1, 5), MakeTag(2016, 1, 1, 0, 0, 1, 5), false, true},
        {"month field ignored", MakeTag(2016, 3, 1, 0, 0, 0, 0), otherMonthSameDoy, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The operators are checked against each other in both directions, so that one of them
        // cannot drift from the rest.
        EXPECT_EQ(c.a < c.b, c.less);
        EXPECT_EQ(c.b > c.a, c.less);
        EXPECT_EQ(c.a == c.b, c.equal);
        EXPECT_EQ(c.a != c.b, !c.equal);
        EXPECT_EQ(c.a <= c.b, c.less || c.equal);
        EXPECT_FALSE(c.b < c.a && c.a < c.b);
    }
}

TEST(TimeTagTest, CorruptMonthFieldStaysInsideTheMonthTable) {
    TimeTag tag = MakeTag(2016, 1, 1, 0, 0, 0, 0);
    tag.SetMonthField(200);
    tag.SetDayField(5);
    tag.ComputeDayOfYear();  // must not read past the 12-entry table (ASan)
    // A month field beyond the table counts as all twelve months, 366 days in 2016, and the day is
    // added on top. The result of 371 is itself out of range, as is the month field, so IsValid
    // rejects the tag.
    EXPECT_EQ(tag.GetDayOfYear(), 366 + 5);
    EXPECT_FALSE(tag.IsValid());
}

}  // namespace

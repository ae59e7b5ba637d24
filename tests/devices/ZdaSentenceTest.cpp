/*
 * Exercises building a ZDA sentence from a time, checking its checksum, parsing text into a time,
 * and shifting a time by milliseconds. Expected sentences and times are written out as literals,
 * so Build and Parse are each judged alone and not against each other. Times are brace-initialised
 * in the order year, month, day, hour, minute, second, millisecond.
 */
#include "devices/ZdaSentence.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zda = devices::zda;

namespace {

TEST(ZdaSentence, BuildsThe38ByteSentenceWithItsChecksum)
{
    const std::string sentence = zda::Build({2026, 12, 14, 12, 34, 56, 0});
    EXPECT_EQ(sentence.size(), zda::kSentenceBytes);
    // Checksum worked by hand: XOR of "GPZDA,123456.00,14,12,2026,00,00".
    EXPECT_EQ(sentence, "$GPZDA,123456.00,14,12,2026,00,00*61\r\n");
    // '$' and the 32 body characters fill indices 0 to 32, '*' is at 33 and the checksum digits at
    // 34 and 35, so the line end starts at 36.
    EXPECT_EQ(sentence.substr(36), "\r\n");
    EXPECT_TRUE(zda::ChecksumValid(sentence));
    EXPECT_TRUE(zda::ChecksumValid(sentence.substr(0, zda::kDatagramBytes)));
    EXPECT_EQ(zda::Checksum("GPZDA,123456.00,14,12,2026,00,00"), zda::HexDigit(sentence[34]) * 16 + zda::HexDigit(sentence[35]));
}

TEST(ZdaSentence, ChecksumRefusesDamagedOrShiftedText)
{
    const std::string good = zda::Build({2026, 12, 14, 12, 34, 56, 0}).substr(0, 36);
    std::string flipped = good;
    // Index 10 holds the '4' of 123456. '4' XOR '9' is 0x0D, so the body no longer sums to the 61
    // it carries.
    flipped[10] = '9';
    const std::string shifted = good.substr(5) + "\r\n$GPZD";  // a 38-byte block out of step
    const std::vector<std::pair<std::string, bool>> cases = {
        {good, true},
        {flipped, false},
        {shifted, false},
        {good.substr(1), false},              // no '$'
        {good.substr(0, 35), false},          // one checksum digit lost
        {"$*00", true},                       // empty body: checksum 0
        {"$GPZDA*zz", false},
        {"", false},
    };
    for (const auto& [text, valid] : cases)
        EXPECT_EQ(zda::ChecksumValid(text), valid) << text;
}

TEST(ZdaSentence, ParsesTimeFractionAndDate)
{
    struct Case {
        std::string text;
        bool valid;
        zda::ZdaTime expected;
    };
    // Parse does not judge the checksum: the third row ends in *00 and must still parse, though
    // its body sums to hex 54. A fraction counts by its digits, so .9 is 900 ms and .151 is 151
    // ms.
    const std::vector<Case> cases = {
        {"$GPZDA,123456.00,14,12,2026,00,00*61", true, {2026, 12, 14, 12, 34, 56, 0}},
        {"$GPZDA,123456.50,14,12,2026,00,00*64", true, {2026, 12, 14, 12, 34, 56, 500}},
        {"$GPZDA,000000.151,01,01,2027,00,00*00", true, {2027, 1, 1, 0, 0, 0, 151}},
        {"$GPZDA,235959.9,29,02,2028,00,00*00", true, {2028, 2, 29, 23, 59, 59, 900}},
        {"$GPZDA,123456.00,29,02,2027,00,00*00", false, {}},  // 2027 is no leap year
        {"$GPZDA,123456.00,14,13,2026,00,00*00", false, {}},  // month 13
        {"$GPZDA,246000.00,14,12,2026,00,00*00", false, {}},  // hour 24
        {"$GPZDA,123456,14,12,2026,00,00*00", false, {}},     // no '.'
        {"$GPZDA,123456.00,14,12,26,00,00*00", false, {}},    // two-digit year
        {"$GPZDA,123456.00,14,12", false, {}},                // cut short
        {"$GPZDA,1234a6.00,14,12,2026,00,00*00", false, {}},
        {"$GPGGA,123456.00,14,12,2026,00,00*00", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = zda::Parse(c.text);
        // A wrong verdict ends the test here, since the field checks below need a value to look
        // at.
        ASSERT_EQ(parsed.has_value(), c.valid);
        if (!parsed)
            continue;
        EXPECT_EQ(parsed->year, c.expected.year);
        EXPECT_EQ(parsed->month, c.expected.month);
        EXPECT_EQ(parsed->day, c.expected.day);
        EXPECT_EQ(parsed->hour, c.expected.hour);
        EXPECT_EQ(parsed->minute, c.expected.minute);
        EXPECT_EQ(parsed->second, c.expected.second);
        EXPECT_EQ(parsed->millisecond, c.expected.millisecond);
    }
}

TEST(ZdaSentence, CarriesThroughTheCalendar)
{
    struct Case {
        zda::ZdaTime start;
        int64_t addMs;
        zda::ZdaTime expected;
    };
    const std::vector<Case> cases = {
        {{2026, 12, 14, 12, 34, 56, 0}, 151, {2026, 12, 14, 12, 34, 56, 151}},
        {{2026, 12, 14, 12, 34, 59, 990}, 20, {2026, 12, 14, 12, 35, 0, 10}},
        {{2026, 12, 31, 23, 59, 59, 950}, 100, {2027, 1, 1, 0, 0, 0, 50}},
        {{2028, 2, 28, 23, 59, 59, 999}, 1, {2028, 2, 29, 0, 0, 0, 0}},
        {{2027, 2, 28, 23, 59, 59, 999}, 1, {2027, 3, 1, 0, 0, 0, 0}},
        {{1970, 1, 1, 0, 0, 0, 0}, 0, {1970, 1, 1, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        // The shift is made on the millisecond count, so every carry falls to the conversion back:
        // 59.990 s plus 20 ms must return as 12:35:00.010.
        const zda::ZdaTime t = zda::FromUtcMilliseconds(zda::ToUtcMilliseconds(c.start) + c.addMs);
        // The outer parentheses keep the macro from splitting its arguments at the commas inside
        // the braces.
        EXPECT_EQ((std::vector<int>{t.year, t.month, t.day, t.hour, t.minute, t.second, t.millisecond}),
                  (std::vector<int>{c.expected.year, c.expected.month, c.expected.day, c.expected.hour,
                                    c.expected.minute, c.expected.second, c.expected.millisecond}));
    }
    EXPECT_EQ(zda::ToUtcMilliseconds({1970, 1, 2, 0, 0, 0, 0}), 86400000);
    // 10957 days up to 2000, then 31 and 29 more in that leap year, make 11017 days of 86400000
    // ms.
    EXPECT_EQ(zda::ToUtcMilliseconds({2000, 3, 1, 0, 0, 0, 0}), 951868800000);
}

}  // namespace

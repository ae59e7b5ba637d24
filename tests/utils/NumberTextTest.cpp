// The locale-free number texts of files and packets: reading as strtod does in the C locale,
// writing as printf does in the C locale, and both unchanged under a comma-decimal locale.
#include "utils/NumberText.h"

#include "tests/support/CommaLocale.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

struct ReadCase {
    const char* text;
    std::size_t read;  // characters taken; 0 = no number
    double value;
};

const ReadCase kReads[] = {
    {"10.5", 4, 10.5},
    {"  -3.25 deg", 7, -3.25},
    {"+7", 2, 7.0},
    {"1e3,", 3, 1000.0},
    {"2.5E-2", 6, 0.025},
    {".5", 2, 0.5},
    {"5.", 2, 5.0},
    {"1.2.3", 3, 1.2},
    {"12abc", 2, 12.0},
    {"1e", 1, 1.0},       // an exponent without digits is not taken
    {"10,5", 2, 10.0},    // a decimal comma is never a decimal point in a file
    {"-", 0, 0.0},
    {".", 0, 0.0},
    {"+-1", 0, 0.0},
    {"", 0, 0.0},
    {"abc", 0, 0.0},
    {"1e999", 5, HUGE_VAL},
    {"-1e999", 6, -HUGE_VAL},
    {"1e-999", 6, 0.0},
    {"0.000001e-400", 13, 0.0},
};

void ExpectReads()
{
    for (const ReadCase& c : kReads) {
        SCOPED_TRACE(c.text);
        double value = -99.0;
        EXPECT_EQ(numtext::ReadDouble(c.text, value), c.read);
        EXPECT_EQ(value, c.read ? c.value : -99.0);
        EXPECT_EQ(numtext::ToDouble(c.text), c.read ? c.value : 0.0);
        float f = -99.0f;
        EXPECT_EQ(numtext::ReadFloat(c.text, f), c.read);
    }
}

struct WriteCase {
    double value;
    int digits;
    const char* fixed;    // "%.<digits>f"
    const char* general;  // "%.<digits>g"
};

const WriteCase kWrites[] = {
    {10.5, 3, "10.500", "10.5"},
    {-0.0004, 3, "-0.000", "-0.0004"},
    {2000.0, 0, "2000", "2e+03"},
    {0.125, 2, "0.12", "0.12"},  // ties to even on the exact binary value, as printf
    {0.375, 2, "0.38", "0.38"},
    {1.0 / 3.0, 6, "0.333333", "0.333333"},
    {123456789.0, 1, "123456789.0", "1e+08"},
    {1e-7, 4, "0.0000", "1e-07"},
    {-45.0, 5, "-45.00000", "-45"},
};

void ExpectWrites()
{
    for (const WriteCase& c : kWrites) {
        SCOPED_TRACE(c.fixed);
        EXPECT_EQ(numtext::Fixed(c.value, c.digits), c.fixed);
        EXPECT_EQ(numtext::General(c.value, c.digits), c.general);
    }
    EXPECT_EQ(numtext::General(0.5), "0.5");
    EXPECT_EQ(numtext::General(1234567.0), "1.23457e+06");
}

TEST(NumberText, ReadsAsTheCLocaleReads)
{
    ExpectReads();
}

TEST(NumberText, WritesAsPrintfWritesInTheCLocale)
{
    ExpectWrites();
    // The same texts printf gives in the C locale, over a spread of values.
    for (double v : {0.0, 1.0, -1.5, 3.14159265358979, 1e10, -2.5e-5, 999.9995, 0.0005}) {
        for (int digits : {0, 1, 3, 5, 9}) {
            char text[128];
            std::snprintf(text, sizeof text, "%.*f", digits, v);
            EXPECT_EQ(numtext::Fixed(v, digits), text);
            std::snprintf(text, sizeof text, "%.*g", digits, v);
            EXPECT_EQ(numtext::General(v, digits), text);
        }
    }
}

TEST(NumberText, WholeTextParsing)
{
    double v = 0.0;
    EXPECT_TRUE(numtext::ParseDouble("-12.25", v));
    EXPECT_EQ(v, -12.25);
    for (const char* bad : {"", " 1", "1 ", "1.2.3", "1,5", "12abc", "-"}) {
        SCOPED_TRACE(bad);
        v = 7.0;
        EXPECT_FALSE(numtext::ParseDouble(bad, v));
        EXPECT_EQ(v, 7.0);
    }
    float f = 0.0f;
    EXPECT_TRUE(numtext::ParseFloat("0.1", f));
    EXPECT_EQ(f, 0.1f);
}

TEST(NumberText, UnchangedUnderACommaDecimalLocale)
{
    if (const std::string why = commalocale::Use(); !why.empty())
        GTEST_SKIP() << "no comma-decimal locale: " << why;
    // The locale bites the C library's own conversions...
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", 10.5);
    EXPECT_STREQ(text, "10,5");
    EXPECT_EQ(std::strtod("10.5", nullptr), 10.0);
    // ...and leaves these alone.
    ExpectReads();
    ExpectWrites();
    commalocale::Restore();
}

}  // namespace

/*
 * Does calendar arithmetic on the packed tag with the day of year as the working field. Sums and
 * differences carry from nanoseconds through seconds and days to the year, then ComputeMonthDay
 * rebuilds month and day. Comparisons also use the day of year and not month or day, so after
 * setting those by field, call ComputeDayOfYear first. A span is a tag too, in which day of year 1
 * means zero days.
 */
#include "utils/TimeTag.h"

#include "platform/Clock.h"

namespace {

constexpr uint8_t kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
constexpr int64_t kNanosPerSecond = 1000000000;
constexpr int64_t kSecondsPerDay = 86400;

int MonthLength(int month, bool leap) { return kMonthDays[month] + ((month == 1 && leap) ? 1 : 0); }

}  // namespace

void TimeTag::SetNow() {
    const platform::LocalTime now = platform::LocalNow();
    SetTime(static_cast<uint8_t>(now.hour), static_cast<uint8_t>(now.minute), static_cast<uint8_t>(now.second),
            static_cast<uint16_t>(now.millisecond), 0);
    SetDate(static_cast<uint16_t>(now.year), static_cast<uint8_t>(now.month), static_cast<uint8_t>(now.day));
}

void TimeTag::SetDate(uint16_t fullYear, uint8_t month1to12, uint8_t day) {
    year_ = static_cast<uint16_t>(fullYear - 1900);
    month_ = static_cast<uint8_t>(month1to12 - 1);
    day_ = day;
    ComputeDayOfYear();
}

void TimeTag::SetTime(uint8_t hour, uint8_t minute, uint8_t second, uint16_t milliseconds, uint16_t microseconds) {
    hour_ = hour;
    minute_ = minute;
    second_ = second;
    nanoseconds_ = static_cast<uint32_t>(milliseconds) * 1000000u + static_cast<uint32_t>(microseconds) * 1000u;
}

// The year limit admits both stored forms, the offset from 1900 and the full year.
bool TimeTag::IsValid() const {
    return year_ <= 3000 && month_ <= 11 && day_ >= 1 && day_ <= 31 && dayOfYear_ >= 1 && dayOfYear_ <= 366 &&
           hour_ <= 23 && minute_ <= 59 && second_ <= 59 && nanoseconds_ < kNanosPerSecond;
}

bool TimeTag::IsLeapYear() const {
    const unsigned year = GetYear();
    if (year % 4 != 0) return false;
    if (year % 100 != 0) return true;
    return year % 400 == 0;
}

// Adds the lengths of the months before this one to the day: 1 March is 31 + 29 + 1 = 61 in a leap
// year and 60 otherwise.
void TimeTag::ComputeDayOfYear() {
    const bool leap = IsLeapYear();
    // A month field out of range (only a corrupt tag has one) counts the whole year before it,
    // rather than reading past the month table.
    const int months = month_ < 12 ? month_ : 12;
    int doy = day_;
    for (int m = 0; m < months; ++m) doy += MonthLength(m, leap);
    dayOfYear_ = static_cast<uint16_t>(doy);
}

// Takes off month lengths until the rest fits: day 60 leaves 29 after January, which is 29
// February in a leap year and 1 March otherwise. A day past the end of the year stops at month 12,
// which IsValid rejects.
void TimeTag::ComputeMonthDay() {
    const bool leap = IsLeapYear();
    int remaining = dayOfYear_;
    int month = 0;
    while (month < 12) {
        const int length = MonthLength(month, leap);
        if (remaining <= length) break;
        remaining -= length;
        ++month;
    }
    month_ = static_cast<uint8_t>(month);
    day_ = static_cast<uint8_t>(remaining);
}

uint32_t TimeTag::GetSecondsOfDay() const {
    return (static_cast<uint32_t>(hour_) * 60u + minute_) * 60u + second_;
}

// Whole days are discarded, so a caller that needs them must carry them first: 90061 seconds
// become 01:01:01.
void TimeTag::SetSecondsOfDay(uint32_t seconds) {
    hour_ = static_cast<uint16_t>((seconds / 3600u) % 24u);
    minute_ = static_cast<uint8_t>((seconds / 60u) % 60u);
    second_ = static_cast<uint8_t>(seconds % 60u);
}

double TimeTag::GetDays() {
    const double fraction = (nanoseconds_ * 1e-9 + GetSecondsOfDay()) / 86400.0;
    // Brings both stored forms to years since 1900: 124 stays 124, and 2024 becomes 124.
    const int64_t y = year_ < 1000 ? year_ : static_cast<int64_t>(year_) - 1900;
    const int64_t whole = y * 365 + y / 4 + 1;
    ComputeDayOfYear();
    return static_cast<double>(whole + dayOfYear_) + fraction;
}

TimeTag TimeTag::operator-(const TimeTag& other) const {
    TimeTag difference = *this;
    difference -= other;
    return difference;
}

TimeTag TimeTag::operator+(const TimeTag& other) const {
    TimeTag sum = *this;
    sum += other;
    return sum;
}

// The other tag must not be the later one, as the unsigned year cannot hold a negative span. From
// 1 March 2024 00:00, taking 28 February 12:00 gives 61 - 59 + 1 = 3 days and -12 hours; borrowing
// a day leaves day 2 and 12:00, a span of one and a half days.
TimeTag& TimeTag::operator-=(const TimeTag& other) {
    int64_t s = static_cast<int64_t>(GetSecondsOfDay()) - other.GetSecondsOfDay();
    int64_t ns = nanoseconds_;
    if (ns < other.nanoseconds_) {
        s -= 1;
        ns += kNanosPerSecond;
    }
    nanoseconds_ = static_cast<uint32_t>(ns - other.nanoseconds_);
    int64_t d = static_cast<int64_t>(dayOfYear_) - other.dayOfYear_ + 1;
    if (s < 0) {
        d -= 1;
        s += kSecondsPerDay;
    }
    SetSecondsOfDay(static_cast<uint32_t>(s));
    uint16_t y = static_cast<uint16_t>(GetYear() - other.GetYear());
    if (d < 1) {
        y = static_cast<uint16_t>(y - 1);
        // Borrow the length of the year before the minuend's: the borrowed days lie in that
        // year. (Borrowing the minuend's own length miscounts every span over a new year next
        // to a leap year by one day.)
        TimeTag previousYear = *this;
        previousYear.year_ = static_cast<uint16_t>(GetYear() - 1901);
        // For 1 January 2025 less 31 December 2024, d is 1 - 366 + 1 = -364; adding the 366 days
        // of 2024 gives 2, a span of one day.
        d += previousYear.IsLeapYear() ? 366 : 365;
    }
    dayOfYear_ = static_cast<uint16_t>(d);
    // Must run before the year difference is stored: month and day are split with the February of
    // the minuend's year.
    ComputeMonthDay();
    year_ = y;
    return *this;
}

TimeTag& TimeTag::operator+=(const TimeTag& other) {
    int64_t ns = static_cast<int64_t>(nanoseconds_) + other.nanoseconds_;
    int64_t carrySecond = 0;
    if (ns >= kNanosPerSecond) {
        carrySecond = 1;
        ns -= kNanosPerSecond;
    }
    nanoseconds_ = static_cast<uint32_t>(ns);
    // The carried second is counted even when it makes the second field 60.
    int64_t s = static_cast<int64_t>(GetSecondsOfDay()) + carrySecond + other.GetSecondsOfDay();
    int64_t doy = dayOfYear_;
    if (s >= kSecondsPerDay) {
        doy += 1;
        s -= kSecondsPerDay;
    }
    SetSecondsOfDay(static_cast<uint32_t>(s));
    // A span's days count from 1, hence the - 1. Adding two hours to 31 December 2023 23:00
    // carries to day 366 at 01:00; a span day of 1 leaves it at 366, which becomes day 1 of 2024.
    doy = doy + other.dayOfYear_ - 1;
    // The length of the year being left, so it is read before year_ moves on; ComputeMonthDay then
    // needs the new year.
    const int64_t n = IsLeapYear() ? 366 : 365;
    if (doy > n) {
        year_ = static_cast<uint16_t>(year_ + 1);
        doy -= n;
    }
    dayOfYear_ = static_cast<uint16_t>(doy);
    ComputeMonthDay();
    return *this;
}

bool TimeTag::operator<(const TimeTag& other) const {
    if (year_ != other.year_) return year_ < other.year_;
    if (dayOfYear_ != other.dayOfYear_) return dayOfYear_ < other.dayOfYear_;
    const uint32_t a = GetSecondsOfDay();
    const uint32_t b = other.GetSecondsOfDay();
    if (a != b) return a < b;
    return nanoseconds_ < other.nanoseconds_;
}

bool TimeTag::operator>(const TimeTag& other) const { return other < *this; }

bool TimeTag::operator<=(const TimeTag& other) const { return *this < other || *this == other; }

bool TimeTag::operator==(const TimeTag& other) const {
    return year_ == other.year_ && dayOfYear_ == other.dayOfYear_ && GetSecondsOfDay() == other.GetSecondsOfDay() &&
           nanoseconds_ == other.nanoseconds_;
}

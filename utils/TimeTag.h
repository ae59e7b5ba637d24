#pragma once
// The packed 14-byte calendar date and time that heads raw recordings and their line records,
// follows the "TS:" token of the file transfer and stamps log and data files. Its bytes are part
// of those formats: copy it whole with memcpy (sizeof == 14), never field by field.
//
// Layout (little-endian): u16 year - 1900, u8 month 0-11, u8 day 1-31, u16 day of year 1-366,
// u16 hour, u8 minute, u8 second, u32 nanoseconds.
#include <cstdint>

#pragma pack(push, 1)
class TimeTag {
public:
    // Made with the local time of the clock, as every stamp is.
    TimeTag() { SetNow(); }

    void SetNow();
    void SetDate(uint16_t fullYear, uint8_t month1to12, uint8_t day);
    void SetTime(uint8_t hour, uint8_t minute, uint8_t second, uint16_t milliseconds, uint16_t microseconds);

    bool IsValid() const;
    bool IsLeapYear() const;

    // A stored year of 1000 or more is read as a full year (older writers stored it so).
    uint16_t GetYear() const { return year_ >= 1000 ? year_ : static_cast<uint16_t>(year_ + 1900); }
    uint8_t GetMonth() const { return static_cast<uint8_t>(month_ + 1); }
    uint8_t GetDay() const { return day_; }
    uint16_t GetHour() const { return hour_; }
    uint8_t GetMinute() const { return minute_; }
    uint8_t GetSecond() const { return second_; }
    uint32_t GetNanoseconds() const { return nanoseconds_; }
    uint32_t GetMilliseconds() const { return nanoseconds_ / 1000000u; }

    void ComputeDayOfYear();
    void ComputeMonthDay();
    uint32_t GetSecondsOfDay() const;
    void SetSecondsOfDay(uint32_t seconds);
    // Days since the turn of 1900 (counted as a leap year) with the time of day as fraction;
    // refreshes the day of year from month and day on the way.
    double GetDays();

    TimeTag operator-(const TimeTag& other) const;
    TimeTag operator+(const TimeTag& other) const;
    TimeTag& operator-=(const TimeTag& other);
    TimeTag& operator+=(const TimeTag& other);

    bool operator<(const TimeTag& other) const;
    bool operator>(const TimeTag& other) const;
    bool operator<=(const TimeTag& other) const;
    bool operator==(const TimeTag& other) const;
    bool operator!=(const TimeTag& other) const { return !(*this == other); }

    // The stored fields as they travel, for readers of files and tests of edge values.
    uint16_t GetYearField() const { return year_; }
    uint8_t GetMonthField() const { return month_; }
    uint16_t GetDayOfYear() const { return dayOfYear_; }
    void SetYearField(uint16_t value) { year_ = value; }
    void SetMonthField(uint8_t value) { month_ = value; }
    void SetDayField(uint8_t value) { day_ = value; }
    void SetDayOfYear(uint16_t value) { dayOfYear_ = value; }
    void SetHourField(uint16_t value) { hour_ = value; }
    void SetMinuteField(uint8_t value) { minute_ = value; }
    void SetSecondField(uint8_t value) { second_ = value; }
    void SetNanoseconds(uint32_t value) { nanoseconds_ = value; }

private:
    uint16_t year_ = 0;
    uint8_t month_ = 0;
    uint8_t day_ = 1;
    uint16_t dayOfYear_ = 1;
    uint16_t hour_ = 0;
    uint8_t minute_ = 0;
    uint8_t second_ = 0;
    uint32_t nanoseconds_ = 0;
};
#pragma pack(pop)
static_assert(sizeof(TimeTag) == 14);

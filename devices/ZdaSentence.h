#pragma once
// The NMEA 0183 ZDA sentence a GPS receiver sends once a second, a set delay after its PPS edge:
//   $GPZDA,hhmmss.ss,dd,mm,yyyy,zh,zm*cs<CR><LF>   (38 bytes)
// cs is the exclusive-or of every character between '$' and '*', as two upper-case hex digits.
// The vehicle relays the first 36 characters (from '$' through the checksum) as one UDP
// datagram to each head. The GPS simulator, the relay and the heads all frame and check it
// with these helpers, so a shifted or damaged sentence never reaches a clock.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace devices::zda {

inline constexpr std::size_t kSentenceBytes = 38;  // with CR LF
inline constexpr std::size_t kDatagramBytes = 36;  // without CR LF

// Exclusive-or of the characters between '$' and '*' (neither included).
inline uint8_t Checksum(std::string_view body)
{
    uint8_t sum = 0;
    for (char c : body)
        sum ^= static_cast<uint8_t>(c);
    return sum;
}

inline int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// True when `text` is "$...*hh" (optionally followed by CR LF and nothing else) and hh is the
// checksum of what stands between '$' and '*'.
inline bool ChecksumValid(std::string_view text)
{
    if (text.size() >= 2 && text.substr(text.size() - 2) == "\r\n")
        text.remove_suffix(2);
    if (text.size() < 4 || text.front() != '$')
        return false;
    const std::size_t star = text.size() - 3;
    if (text[star] != '*')
        return false;
    const int high = HexDigit(text[star + 1]);
    const int low = HexDigit(text[star + 2]);
    if (high < 0 || low < 0)
        return false;
    return Checksum(text.substr(1, star - 1)) == static_cast<uint8_t>(high * 16 + low);
}

struct ZdaTime {
    int year = 0, month = 0, day = 0;
    int hour = 0, minute = 0, second = 0;
    int millisecond = 0;  // the fraction of the second
};

// The whole sentence with CR LF; hundredths of a second from the milliseconds (truncated).
inline std::string Build(const ZdaTime& t, const char* talker = "GP")
{
    char body[64];
    std::snprintf(body, sizeof body, "%sZDA,%02d%02d%02d.%02d,%02d,%02d,%04d,00,00", talker, t.hour, t.minute,
                  t.second, t.millisecond / 10, t.day, t.month, t.year);
    char text[80];
    std::snprintf(text, sizeof text, "$%s*%02X\r\n", body, Checksum(body));
    return text;
}

inline bool IsLeapYear(int year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

inline int DaysInMonth(int year, int month)
{
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12)
        return 0;
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// A date the calendar has and a time of day, in the years a GPS of this system reports.
inline bool Plausible(const ZdaTime& t)
{
    return t.year >= 2000 && t.year <= 2099 && t.month >= 1 && t.month <= 12 && t.day >= 1 &&
           t.day <= DaysInMonth(t.year, t.month) && t.hour >= 0 && t.hour <= 23 && t.minute >= 0 &&
           t.minute <= 59 && t.second >= 0 && t.second <= 59 && t.millisecond >= 0 && t.millisecond <= 999;
}

// Reads an unsigned decimal number of exactly `digits` characters at text[pos].
inline bool ReadDigits(std::string_view text, std::size_t pos, std::size_t digits, int& value)
{
    if (pos + digits > text.size())
        return false;
    value = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    return true;
}

// Parses "...ZDA,hhmmss.f,dd,mm,yyyy..." (the fraction of any number of digits, read as a
// decimal fraction and truncated to milliseconds). Nothing when a field is missing, not a
// number, or the result is not a plausible date and time. The checksum is checked apart.
inline std::optional<ZdaTime> Parse(std::string_view text)
{
    const std::size_t zda = text.find("ZDA,");
    if (zda == std::string_view::npos)
        return std::nullopt;
    ZdaTime t;
    std::size_t pos = zda + 4;
    if (!ReadDigits(text, pos, 2, t.hour) || !ReadDigits(text, pos + 2, 2, t.minute) ||
        !ReadDigits(text, pos + 4, 2, t.second) || pos + 6 >= text.size() || text[pos + 6] != '.')
        return std::nullopt;
    pos += 7;
    int scale = 100;
    t.millisecond = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        t.millisecond += (text[pos] - '0') * scale;
        scale /= 10;
        ++pos;
    }
    if (pos >= text.size() || text[pos] != ',')
        return std::nullopt;
    auto field = [&](std::size_t width, int& value) {
        ++pos;  // the comma
        if (!ReadDigits(text, pos, width, value))
            return false;
        pos += width;
        return pos < text.size() && (text[pos] == ',' || text[pos] == '*');
    };
    if (!field(2, t.day) || !field(2, t.month) || !field(4, t.year))
        return std::nullopt;
    if (!Plausible(t))
        return std::nullopt;
    return t;
}

// Milliseconds since 1970-01-01 00:00:00 UTC of a date and time (proleptic Gregorian calendar;
// the fields must be plausible).
inline int64_t DaysFromCivil(int year, int month, int day)
{
    year -= month <= 2;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yoe = year - era * 400;
    const int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

inline int64_t ToUtcMilliseconds(const ZdaTime& t)
{
    return ((DaysFromCivil(t.year, t.month, t.day) * 24 + t.hour) * 60 + t.minute) * 60000LL + t.second * 1000LL +
           t.millisecond;
}

inline ZdaTime FromUtcMilliseconds(int64_t ms)
{
    int64_t days = ms >= 0 ? ms / 86400000 : (ms - 86399999) / 86400000;
    int64_t rest = ms - days * 86400000;
    // civil_from_days
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t doe = days - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    ZdaTime t;
    t.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    t.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    t.year = static_cast<int>(yoe + era * 400 + (t.month <= 2));
    t.hour = static_cast<int>(rest / 3600000);
    rest %= 3600000;
    t.minute = static_cast<int>(rest / 60000);
    rest %= 60000;
    t.second = static_cast<int>(rest / 1000);
    t.millisecond = static_cast<int>(rest % 1000);
    return t;
}

}  // namespace devices::zda

/*
 * Converts the archive header between its struct and its 923 bytes, and holds the rules that
 * writer and reader must share: record ids, time conventions, roll-over and file names. The
 * functions keep no state, so threads may call them at the same time on separate data.
 */
#include "twohead_gui/RaaFormat.h"

#include <cstdio>
#include <cstring>

namespace raa {

namespace {

// Copies with memcpy because fields such as the counts at 19 and 21 lie at odd addresses. Bytes go
// out in the machine's own order, so the little-endian layout needs a little-endian machine.
template <typename T>
void Put(std::span<uint8_t> bytes, size_t offset, T value)
{
    std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

template <typename T>
T Get(std::span<const uint8_t> bytes, size_t offset)
{
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

int32_t SecondOfDay(const TimeTag& t)
{
    return static_cast<int32_t>(t.GetHour()) * 3600 + t.GetMinute() * 60 + t.GetSecond();
}

}  // namespace

void Header::Write(std::span<uint8_t, kHeaderSize> bytes) const
{
    Put<uint16_t>(bytes, 0, kFileId);
    Put<uint16_t>(bytes, 2, kPacketId);
    Put<uint16_t>(bytes, 4, kVersion);
    Put<uint16_t>(bytes, 6, kSubversion);
    Put<float>(bytes, 8, azimuthStart);
    Put<float>(bytes, 12, azimuthEnd);
    Put<uint16_t>(bytes, 16, linesOfSight);
    Put<uint8_t>(bytes, 18, pointsPerLos);
    Put<uint16_t>(bytes, kHead1CountOffset, head1Lines);
    Put<uint16_t>(bytes, kHead2CountOffset, head2Lines);
    std::memcpy(bytes.data() + 23, head1Calibration.data(), kCalibrationSize);
    std::memcpy(bytes.data() + 23 + kCalibrationSize, head2Calibration.data(), kCalibrationSize);
}

// Fills the struct even when the ids are wrong; callers must ask Valid before using the
// dimensions. Version and subversion are not compared.
Header Header::Read(std::span<const uint8_t, kHeaderSize> bytes)
{
    Header h;
    h.idsValid = Get<uint16_t>(bytes, 0) == kFileId && Get<uint16_t>(bytes, 2) == kPacketId;
    h.azimuthStart = Get<float>(bytes, 8);
    h.azimuthEnd = Get<float>(bytes, 12);
    h.linesOfSight = Get<uint16_t>(bytes, 16);
    h.pointsPerLos = Get<uint8_t>(bytes, 18);
    h.head1Lines = Get<uint16_t>(bytes, kHead1CountOffset);
    h.head2Lines = Get<uint16_t>(bytes, kHead2CountOffset);
    std::memcpy(h.head1Calibration.data(), bytes.data() + 23, kCalibrationSize);
    std::memcpy(h.head2Calibration.data(), bytes.data() + 23 + kCalibrationSize, kCalibrationSize);
    return h;
}

bool Header::Valid() const
{
    return idsValid && linesOfSight >= 1 && linesOfSight <= kMaxLinesOfSight && pointsPerLos >= 1 &&
           pointsPerLos <= kMaxPointsPerLos;
}

std::optional<int> HeadOfRecordId(uint16_t id)
{
    if (id == kRecordIdHead1)
        return 1;
    if (id == kRecordIdHead2)
        return 2;
    return std::nullopt;
}

TimeTag ToFileTime(const TimeTag& wire)
{
    TimeTag file = wire;
    file.SetYearField(wire.GetYear());
    file.SetMonthField(wire.GetMonth());
    return file;
}

// Full year 2024 and month 3 become 124 and 2. A year below 1900 or a month of 0 is left alone,
// since subtracting would wrap the unsigned field.
TimeTag ToWireTime(const TimeTag& file)
{
    TimeTag wire = file;
    const uint16_t year = file.GetYearField();
    wire.SetYearField(year >= 1900 ? static_cast<uint16_t>(year - 1900) : year);
    const uint8_t month = file.GetMonthField();
    wire.SetMonthField(month >= 1 ? static_cast<uint8_t>(month - 1) : month);
    return wire;
}

// From 23:59:50 to 00:00:10 on the next day: 10 + 86400 - 86390 = 20 seconds.
int32_t SecondsSince(const TimeTag& start, const TimeTag& now)
{
    int32_t s = SecondOfDay(now);
    if (now.GetDay() != start.GetDay())
        s += 86400;
    return s - SecondOfDay(start);
}

bool FileLengthReached(const TimeTag& start, const TimeTag& now, uint32_t fileLengthSeconds)
{
    const int32_t elapsed = SecondsSince(start, now);
    return elapsed >= 0 && elapsed > static_cast<int32_t>(fileLengthSeconds) - 1;
}

// A line of 5 March 2024, 07:08:09, with tag "a" gives 20240305_070809_a.raa.
std::string FileName(const TimeTag& wire, const std::string& tag)
{
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02d_%02d%02d%02d", wire.GetYear(), wire.GetMonth(), wire.GetDay(),
                  wire.GetHour(), wire.GetMinute(), wire.GetSecond());
    std::string name = stamp;
    if (!tag.empty())
        name += "_" + tag;
    return name + ".raa";
}

}  // namespace raa

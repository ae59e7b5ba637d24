#pragma once
// Archives for Mirrolet's tests, written as Ysolde writes them from the simulated heads' lines,
// and the CSV expected of them, computed here from the layout and the formulas alone: the
// archive is read back with the archive tests' second reader, text is made with printf, points
// in double precision. Rows are compared field by field: the text fields exactly, the six
// coordinates within 1e-5 of the computed value.
#include "tests/twohead_gui/RaaTestFiles.h"
#include "twohead_gui/RaaArchive.h"
#include "twohead_gui/RaaFormat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <sstream>
#include <string>
#include <vector>

namespace mirroletfiles {

struct Rotations {
    double azA = 0, elA = 0, azB = 0, elB = 0;
};

class ArchiveBuilder {
public:
    ArchiveBuilder(uint16_t los, uint8_t points, uint16_t head1Lines = 0, uint16_t head2Lines = 0)
        : los_(los), points_(points), bytes_(raa::kHeaderSize)
    {
        raa::Header h;
        h.azimuthStart = -7.5f;
        h.azimuthEnd = 7.5f;
        h.linesOfSight = los;
        h.pointsPerLos = points;
        h.head1Lines = head1Lines;
        h.head2Lines = head2Lines;
        h.head1Calibration.fill(0x11);
        h.head2Calibration.fill(0x22);
        h.Write(std::span<uint8_t, raa::kHeaderSize>(bytes_.data(), raa::kHeaderSize));
    }

    // One line of `head` as its data link fills the record, archived as Ysolde archives it;
    // `los` other than the header's makes a record of that many lines of sight.
    ArchiveBuilder& Line(int head, const TimeTag& wire, uint16_t los = 0)
    {
        ScanLineRecord record;
        FillLine(record, los ? los : los_, points_, wire);
        AppendRaaRecord(bytes_, head, record);
        return *this;
    }

    // `count` lines alternating between the heads, a millisecond apart.
    ArchiveBuilder& Lines(int count)
    {
        for (int i = 0; i < count; ++i)
            Line(1 + i % 2, WireTime(2026, 3, 14, 9, 26, static_cast<uint8_t>(i / 1000 % 60), static_cast<uint16_t>(i % 1000)));
        return *this;
    }

    std::vector<uint8_t>& Bytes() { return bytes_; }

    std::filesystem::path Save(const std::filesystem::path& path) const
    {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes_.data()), static_cast<std::streamsize>(bytes_.size()));
        return path;
    }

private:
    uint16_t los_;
    uint8_t points_;
    std::vector<uint8_t> bytes_;
};

inline std::string ReadText(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One expected line: the text as it must stand, or for a row its first eight fields as they must
// stand and the six coordinates.
struct ExpectedLine {
    std::string text;
    bool row = false;
    double points[6] = {};
};

inline std::string Printf(const char* format, auto... values)
{
    char buffer[600];
    std::snprintf(buffer, sizeof buffer, format, values...);
    return buffer;
}

inline void AddLines(std::vector<ExpectedLine>& out, const std::string& text)
{
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back({line});
}

// The point of a return in the head's frame and in the common frame, from the formulas.
inline void Points(const SecondReader::Los& l, double range, bool headA, const Rotations& rot, double* out)
{
    const double d = 3.14159265359 / 180.0;
    const double ta = std::tan(l.az * d), te = std::tan(l.el * d);
    const double n = std::sqrt(1.0 + ta * ta + te * te);
    const double x = range * ta / n + l.azOffset, y = range / n, z = range * te / n + l.elOffset;
    const double az = (headA ? rot.azA : rot.azB) * d, el = (headA ? rot.elA : rot.elB) * d;
    const double x1 = x * std::cos(az) - y * std::sin(az);
    const double y1 = y * std::cos(az) + x * std::sin(az);
    const double y2 = y1 * std::cos(el) + z * std::sin(el);
    const double z2 = z * std::cos(el) - y1 * std::sin(el);
    out[0] = x;
    out[1] = y;
    out[2] = z;
    out[3] = headA ? x1 - 0.012224 : -x1 + 0.012224;
    out[4] = y2 - 0.062005;
    out[5] = headA ? z2 + 0.120282 : -z2 - 0.120282;
}

inline std::vector<ExpectedLine> ExpectedCsv(const std::filesystem::path& raaPath, const Rotations& rot = {})
{
    const SecondReader r(raaPath);
    std::vector<ExpectedLine> lines;
    AddLines(lines, Printf("sep=,\nID,0X%x\nPacket,0X%x\nVersion,%d\nSubvesion,%d\n\n", r.fileId, r.packetId,
                           r.version, r.subversion));
    AddLines(lines, Printf("AZ Start deg,%1.2f\nAZ End deg,%1.2f\nPulses per Scanline,%d\nPulses per LOS,%d\nHead A "
                           "Scanline Cnt,%d\nHead B ScanlineCnt,%d\n",
                           r.azStart, r.azEnd, r.los, r.points, r.head1Lines, r.head2Lines));
    lines.push_back({""});
    for (const auto& rec : r.records) {
        const bool headA = rec.id == 0x3D53;
        lines.push_back({headA ? "Head A" : "Head B"});
        lines.push_back({Printf("%02d%02d%04d.%02d%02d%02d::%06d", rec.month, rec.day, rec.year, rec.hour, rec.minute,
                                rec.second, rec.nanoseconds / 1000)});
        lines.push_back({Printf("Pulse Count Scanline,%d", rec.los)});
        lines.push_back({"AZ deg, EL deg, AZ offset m, EL offset m, time offset s, Range m, Intensity, PulseWidth cnt, "
                         "X local, Y local, Z local, X global, Y global, Z global"});
        for (uint32_t i = 0; i < rec.los; ++i) {
            const bool held = i < r.los;  // beyond the header's count: zeros throughout
            const SecondReader::Los zero{0, 0, 0, 0, 0, std::vector<float>(r.points), std::vector<uint16_t>(r.points),
                                         std::vector<uint8_t>(r.points)};
            const SecondReader::Los& l = held ? rec.lines[i] : zero;
            for (int p = 0; p < r.points; ++p) {
                ExpectedLine e;
                e.row = true;
                e.text = p == 0 ? Printf("%1.5f, %1.5f, %1.5f, %1.5f, %1.6f,", l.az, l.el, l.azOffset, l.elOffset,
                                         l.timeOffset)
                                : Printf("%c, %c, %c, %c, %c, ", ' ', ' ', ' ', ' ', ' ');
                e.text += Printf("%1.5f, %d, %d", l.ranges[p], l.intensities[p], l.widths[p]);
                if (held)
                    Points(l, l.ranges[p], headA, rot, e.points);
                lines.push_back(std::move(e));
            }
        }
        lines.push_back({""});
    }
    return lines;
}

// The expected lines of the head lines and the first `blocks` record blocks (a stopped
// conversion): every group and block ends with an empty line.
inline std::vector<ExpectedLine> FirstBlocks(std::vector<ExpectedLine> lines, size_t blocks)
{
    size_t empty = 0;
    for (size_t i = 0; i < lines.size(); ++i)
        if (!lines[i].row && lines[i].text.empty() && ++empty == 2 + blocks) {
            lines.resize(i + 1);
            break;
        }
    return lines;
}

// Compares a CSV with the expected lines.
inline void ExpectCsv(const std::string& csv, const std::vector<ExpectedLine>& expected)
{
    std::vector<std::string> actual;
    size_t start = 0;
    while (start < csv.size()) {
        const size_t end = csv.find('\n', start);
        ASSERT_NE(end, std::string::npos) << "the CSV ends inside a line";
        actual.push_back(csv.substr(start, end - start));
        start = end + 1;
    }
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i) {
        const ExpectedLine& e = expected[i];
        if (!e.row) {
            ASSERT_EQ(actual[i], e.text) << "line " << i + 1;
            continue;
        }
        ASSERT_EQ(actual[i].substr(0, e.text.size()), e.text) << "line " << i + 1;
        const std::string rest = actual[i].substr(e.text.size());
        const char* p = rest.data();
        const char* end = rest.data() + rest.size();
        for (int k = 0; k < 6; ++k) {
            ASSERT_TRUE(end - p > 2 && p[0] == ',' && p[1] == ' ') << "line " << i + 1 << ": " << actual[i];
            p += 2;
            double value = 0;
            const auto r = std::from_chars(p, end, value);
            ASSERT_EQ(r.ec, std::errc()) << "line " << i + 1;
            // Printed with five decimals: exactly that many, and within 1e-5 of the computation.
            const char* point = std::find(p, r.ptr, '.');
            ASSERT_EQ(r.ptr - point, 6) << "line " << i + 1;
            EXPECT_NEAR(value, e.points[k], 1e-5) << "line " << i + 1 << " column " << 9 + k;
            p = r.ptr;
        }
        EXPECT_EQ(p, end) << "line " << i + 1;
    }
}

}  // namespace mirroletfiles

/*
 * Turns an archive of scan-line records into CSV text, one record at a time. ConvertRaa makes the
 * folder, checks the header, opens the reader and only then the CSV, so a refused archive leaves
 * an existing CSV as it was. For each record it fetches the head's current rotation and has
 * AppendRecordBlock build the block in a reused string, which is then written out. LocalPoint and
 * HeadToGlobal supply the coordinates, and Fixed and Integer format the numbers.
 */
#include "data_tools/RaaToCsv.h"

#include "twohead_gui/RaaFormat.h"
#include "twohead_gui/RaaReplay.h"
#include "utils/MessageSink.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

namespace mirrolet {

namespace {

constexpr size_t kRotationTextLength = 9;
constexpr const char* kColumnLine =
    "AZ deg, EL deg, AZ offset m, EL offset m, time offset s, Range m, Intensity, PulseWidth cnt, X local, Y local, "
    "Z local, X global, Y global, Z global\n";
// Five blanks for the LOS columns of the second and later returns of a LOS.
constexpr std::string_view kBlankLosColumns = " ,  ,  ,  ,  , ";

void Fixed(std::string& out, double value, int decimals)
{
    char buffer[400];  // the largest float in fixed notation with 6 decimals fits many times over
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    out.append(buffer, result.ptr);
}

// Pads with leading zeros up to `width` but never cuts: 7 with width 2 gives "07", 12345 with
// width 4 stays "12345". Negative values are not padded, and base 16 gives lowercase digits
// without a prefix.
void Integer(std::string& out, long long value, int width = 0, int base = 10)
{
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, base);
    const auto digits = static_cast<int>(result.ptr - buffer);
    if (value >= 0 && digits < width)
        out.append(static_cast<size_t>(width - digits), '0');
    out.append(buffer, result.ptr);
}

struct FileCloser {
    // The result of fclose is lost here, which does for files that were only read; ConvertRaa
    // releases the CSV and closes it itself to see that result.
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

template <typename T>
T Get(const uint8_t* bytes)
{
    // Copied bytewise because the header buffer gives no alignment for T; the value is taken in
    // the machine's own byte order.
    T value;
    std::memcpy(&value, bytes, sizeof(T));
    return value;
}

ConversionResult Failure(std::string message)
{
    ConversionResult r;
    r.message = std::move(message);
    return r;
}

}  // namespace

float RotationFromText(std::string_view text)
{
    // The cut comes before the parsing, so white space and the sign use up characters too: "
    // -12.3456789" is cut to " -12.3456" and gives -12.3456.
    text = text.substr(0, std::min(text.size(), kRotationTextLength));
    size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])))
        ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    // from_chars takes no sign of its own here, and no "inf" or "nan": only digits or a point.
    if (at >= text.size() || !(std::isdigit(static_cast<unsigned char>(text[at])) || text[at] == '.'))
        return 0.0f;
    double value = 0.0;
    const auto result = std::from_chars(text.data() + at, text.data() + text.size(), value, std::chars_format::general);
    // Text after the number is ignored, so "5abc" gives 5. A lone "." passes the test above but
    // fails here and gives 0.
    if (result.ec != std::errc() || !std::isfinite(value))
        return 0.0f;
    const auto f = static_cast<float>(negative ? -value : value);
    // Checked again after narrowing: 1e39 is finite as a double but not as a float, and gives 0.
    return std::isfinite(f) ? f : 0.0f;
}

void RotationBoxes::SetText(int box, std::string text)
{
    if (box < 0 || box >= kBoxes)
        return;
    std::lock_guard lock(mutex_);
    texts_[static_cast<size_t>(box)] = std::move(text);
}

Rotation RotationBoxes::ForHead(int head) const
{
    // Boxes 0 and 1 belong to head 1; any other head number reads boxes 2 and 3.
    const size_t first = head == 1 ? 0 : 2;
    std::lock_guard lock(mutex_);
    return {RotationFromText(texts_[first]), RotationFromText(texts_[first + 1])};
}

std::filesystem::path CsvPathFor(const std::filesystem::path& raa)
{
    std::filesystem::path name = raa.filename();
    name.replace_extension(".csv");
    // "/data/a.raa" becomes "/data/csv/a.csv"; a bare "a.raa" has an empty parent and becomes the
    // relative "csv/a.csv".
    return raa.parent_path() / "csv" / name;
}

Point LocalPoint(float azimuthDeg, float elevationDeg, float azimuthOffset, float elevationOffset, float range)
{
    const auto ta = static_cast<float>(std::tan(double{azimuthDeg} * kDegToRad));
    const auto te = static_cast<float>(std::tan(double{elevationDeg} * kDegToRad));
    // The direction is (ta, 1, te), and dividing by its length n makes the point lie exactly
    // `range` from the offset origin. At azimuth 45, elevation 0 and range 10, ta is 1 and n is
    // 1.41421, so X and Y are both about 7.071 before the offsets.
    const float n = std::sqrt(1.0f + ta * ta + te * te);
    return {range * ta / n + azimuthOffset, range / n, range * te / n + elevationOffset};
}

HeadToGlobal::HeadToGlobal(int head, Rotation rotation) : headB_(head != 1)
{
    // The sines and cosines are worked out once here, since one object serves all returns of a
    // record.
    const auto az = static_cast<float>(double{rotation.azimuthDeg} * kDegToRad);
    const auto el = static_cast<float>(double{rotation.elevationDeg} * kDegToRad);
    cosAz_ = std::cos(az);
    sinAz_ = std::sin(az);
    cosEl_ = std::cos(el);
    sinEl_ = std::sin(el);
}

Point HeadToGlobal::operator()(Point p) const
{
    // The azimuth turn must come first, as the elevation turn works on its y1; swapping them gives
    // other points when both angles are nonzero. A positive azimuth swings +Y towards -X, and a
    // positive elevation swings +Y towards -Z.
    const float x1 = p.x * cosAz_ - p.y * sinAz_;
    const float y1 = p.y * cosAz_ + p.x * sinAz_;
    const float y2 = y1 * cosEl_ + p.z * sinEl_;
    const float z2 = p.z * cosEl_ - y1 * sinEl_;
    // With no rotation, the local point (0, 10, 0) becomes (-0.012224, 9.937995, 0.120282) for
    // head A and (0.012224, 9.937995, -0.120282) for head B.
    if (headB_)
        return {-x1 + kHeadOffsetX, y2 - kHeadOffsetY, -z2 - kHeadOffsetZ};
    return {x1 - kHeadOffsetX, y2 - kHeadOffsetY, z2 + kHeadOffsetZ};
}

void AppendHeadLines(std::string& out, const HeadValues& v)
{
    // The "sep=," line tells Excel which separator to use, whatever the user's regional settings;
    // it has to be the first line of the file.
    out += "sep=,\nID,0X";
    Integer(out, v.id, 0, 16);
    out += "\nPacket,0X";
    Integer(out, v.packetId, 0, 16);
    out += "\nVersion,";
    Integer(out, v.version);
    out += "\nSubvesion,";
    Integer(out, v.subversion);
    out += "\n\nAZ Start deg,";
    Fixed(out, v.azimuthStart, 2);
    out += "\nAZ End deg,";
    Fixed(out, v.azimuthEnd, 2);
    out += "\nPulses per Scanline,";
    Integer(out, v.linesOfSight);
    out += "\nPulses per LOS,";
    Integer(out, v.pointsPerLos);
    out += "\nHead A Scanline Cnt,";
    Integer(out, v.head1Lines);
    out += "\nHead B ScanlineCnt,";
    Integer(out, v.head2Lines);
    out += "\n\n";
}

void AppendRecordBlock(std::string& out, int head, const TimeTag& t, uint32_t losCount, const ScanLineRecord& record,
                       Rotation rotation)
{
    out += head == 1 ? "Head A\n" : "Head B\n";
    // The time tag reads month, day, year, a point, then hour, minute and second: 1 March 2026,
    // 09:05:07 is "03012026.090507". The zero padding keeps the fields apart, as nothing else
    // separates them.
    Integer(out, t.GetMonthField(), 2);
    Integer(out, t.GetDay(), 2);
    Integer(out, t.GetYearField(), 4);
    out += '.';
    Integer(out, t.GetHour(), 2);
    Integer(out, t.GetMinute(), 2);
    Integer(out, t.GetSecond(), 2);
    out += "::";
    // Whole microseconds, truncated: 123456789 ns prints as 123456, and 5000 ns as 000005.
    Integer(out, t.GetNanoseconds() / 1000, 6);
    out += "\nPulse Count Scanline,";
    Integer(out, losCount);
    out += '\n';
    out += kColumnLine;

    // `held` is how many LOS the record object can answer for, and it bounds every access by index
    // below; losCount may be larger.
    uint16_t held = 0;
    uint8_t points = 0;
    record.GetDimensions(held, points);
    const HeadToGlobal toGlobal(head, rotation);
    for (uint32_t i = 0; i < losCount; ++i) {
        // A LOS the record could not hold (beyond the header's count) prints as zeros.
        const bool inRecord = i < held;
        const float az = inRecord ? record.CrossTrackAz(i) : 0.0f;
        const float el = inRecord ? record.ForwardTrackEl(i) : 0.0f;
        const float azOffset = inRecord ? record.CrossTrackAzOffset(i) : 0.0f;
        const float elOffset = inRecord ? record.ForwardTrackElOffset(i) : 0.0f;
        for (uint32_t p = 0; p < points; ++p) {
            if (p == 0) {
                Fixed(out, az, 5);
                out += ", ";
                Fixed(out, el, 5);
                out += ", ";
                Fixed(out, azOffset, 5);
                out += ", ";
                Fixed(out, elOffset, 5);
                out += ", ";
                Fixed(out, inRecord ? record.TimeOffset(i) : 0.0f, 6);
                out += ',';
            } else {
                // The text holds five commas, as many as the first return's branch writes, so the
                // range lands in the sixth column on every row.
                out += kBlankLosColumns;
            }
            const float range = inRecord ? record.Range(i, p) : 0.0f;
            Fixed(out, range, 5);
            out += ", ";
            Integer(out, inRecord ? record.Intensity(i, p) : 0);
            out += ", ";
            Integer(out, inRecord ? record.Fwhm(i, p) : 0);
            Point local;
            Point global;
            // Both points stay at their zero defaults for a LOS not held. Running them through
            // toGlobal would print the head's offset instead of zeros.
            if (inRecord) {
                local = LocalPoint(az, el, azOffset, elOffset, range);
                global = toGlobal(local);
            }
            for (const float value : {local.x, local.y, local.z, global.x, global.y, global.z}) {
                out += ", ";
                Fixed(out, value, 5);
            }
            out += '\n';
        }
    }
    out += '\n';
}

ConversionResult ConvertRaa(const std::filesystem::path& raaPath, const std::filesystem::path& csvPath,
                            const RotationBoxes& rotations, const std::function<bool()>& stop, Progress* progress)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    if (const fs::path folder = csvPath.parent_path(); !folder.empty()) {
        fs::create_directories(folder, ec);
        if (ec == std::errc::permission_denied)
            return Failure(kErrorAccessDenied);
        if (ec || !fs::is_directory(folder, ec))
            return Failure("ERROR - Cannot create directory " + folder.string() +
                           (ec ? ": " + ec.message() : ": a file of that name is in the way"));
    }
    const uintmax_t size = fs::file_size(raaPath, ec);
    if (progress) {
        // A size that cannot be read is no failure here: it is stored as 0, which Percent shows as
        // 0, and the open below decides whether the archive is usable.
        progress->inputSize = ec ? 0 : size;
        progress->bytesRead = 0;
        progress->records = 0;
    }

    // The header's values as stored, and the check of its dimensions before anything is made.
    HeadValues head;
    {
        // This handle serves only the header check and is closed at the end of the block, before
        // the reader opens the archive for itself.
        const File in(std::fopen(raaPath.c_str(), "rb"));
        if (!in)
            return Failure(kErrorCannotOpen);
        std::array<uint8_t, raa::kHeaderSize> bytes{};
        if (std::fread(bytes.data(), 1, bytes.size(), in.get()) != bytes.size())
            return Failure("ERROR - NOT AN RAA FILE: shorter than the " + std::to_string(raa::kHeaderSize) +
                           "-byte header");
        const raa::Header h = raa::Header::Read(bytes);
        head = {Get<uint16_t>(bytes.data()), Get<uint16_t>(bytes.data() + 2), Get<uint16_t>(bytes.data() + 4),
                Get<uint16_t>(bytes.data() + 6), h.azimuthStart, h.azimuthEnd, h.linesOfSight, h.pointsPerLos,
                h.head1Lines, h.head2Lines};
        // Tested before the dimensions, so that a file of another kind is named as such and not
        // refused over meaningless counts.
        if (!h.idsValid)
            return Failure("ERROR - NOT AN RAA FILE: the header does not start with the archive's ids");
        if (!h.Valid())
            return Failure("ERROR - RAA HEADER REFUSED: " + std::to_string(h.pointsPerLos) + " returns per LOS and " +
                           std::to_string(h.linesOfSight) + " LOS per scan line (1 to " +
                           std::to_string(raa::kMaxPointsPerLos) + " and 1 to " +
                           std::to_string(raa::kMaxLinesOfSight) + " can be converted)");
    }
    // The reader says where it found no record and where it went on: each such skip is
    // reported, so a CSV with records missing never passes for the whole archive.
    struct SkipLines final : MessageSink {
        std::vector<std::string> lines;
        // The text is copied because a view need not outlive the call; the level of the other
        // overload is dropped, so both kinds of message are kept alike.
        void PostText(std::string_view text) override { lines.emplace_back(text); }
        void PostTextLevel(uint8_t, std::string_view text) override { lines.emplace_back(text); }
    } skips;
    // The reader holds a pointer to `skips`, which is declared first and so outlives it.
    RaaReplay reader(&skips, nullptr);
    if (reader.Open(raaPath.string()) != RaaReplay::OpenResult::Ok)
        return Failure(kErrorCannotOpen);

    // "wb" empties an existing CSV, so this comes after every check of the archive.
    File csv(std::fopen(csvPath.c_str(), "wb"));
    if (!csv)
        return Failure(kErrorCannotCreateCsv);

    std::string text;
    // The buffer is cleared, not replaced, for each record, so its memory is used again.
    text.reserve(1 << 20);
    AppendHeadLines(text, head);
    bool written = std::fwrite(text.data(), 1, text.size(), csv.get()) == text.size();
    ConversionResult result;
    const size_t losBytes = raa::kLosFixedSize + 7u * head.pointsPerLos;
    // Taken after Open, so whatever the reader has counted by then is not charged to the first
    // record.
    uint64_t consumed = reader.BytesRead();
    while (written) {
        // Asked only between records, so a block once begun is written in full before a stop takes
        // effect.
        if (stop && stop()) {
            result.stopped = true;
            break;
        }
        const std::optional<int> headOfRecord = reader.ReadRaaRecord();
        if (!headOfRecord)
            break;
        // The reader counts exactly the bytes of the record it delivered: its own LOS count
        // follows from them, also where the record object had to drop LOS beyond the header's.
        const uint64_t recordBytes = reader.BytesRead() - consumed;
        consumed = reader.BytesRead();
        // What is left after the record's fixed part is a run of equally sized LOS: with 3 returns
        // each takes kLosFixedSize + 21 bytes. The subtraction is unsigned and relies on a
        // delivered record counting at least its fixed part.
        const auto losCount = static_cast<uint32_t>((recordBytes - raa::kRecordFixedSize) / losBytes);
        const ScanLineRecord& record = reader.Record();
        text.clear();
        AppendRecordBlock(text, *headOfRecord, raa::ToFileTime(record.GetTimeTag()), losCount, record,
                          rotations.ForHead(*headOfRecord));
        // A short write ends the loop through its condition and is reported after the close.
        written = std::fwrite(text.data(), 1, text.size(), csv.get()) == text.size();
        if (progress) {
            progress->bytesRead = static_cast<uint64_t>(reader.Position());
            ++progress->records;
        }
    }
    if (progress)
        progress->bytesRead = static_cast<uint64_t>(reader.Position());
    // A full disk can show only at the close: the CSV counts as written when that succeeded.
    written = std::fclose(csv.release()) == 0 && written;
    // Failure builds a new result, so the stop flag and the skipped stretches are not passed on;
    // the partly written CSV stays on the disk.
    if (!written)
        return Failure("ERROR - WRITING THE CSV FILE FAILED: " + csvPath.string());
    // Reached after a stop as well: ok then means that the blocks written so far are complete, and
    // the caller must look at `stopped`.
    result.ok = true;
    result.message = kTextComplete;
    for (std::string& line : skips.lines) {
        // "Replay: no record at ..." as the replay logs it; the converter's own words here.
        constexpr std::string_view kPrefix = "Replay: ";
        // With a start position of 0, rfind only tests whether the line begins with the prefix; a
        // line without it is kept whole.
        if (line.rfind(kPrefix, 0) == 0)
            line.erase(0, kPrefix.size());
        result.skipped.push_back("Skipped a damaged record: " + line);
    }
    // Skipped stretches leave ok set and only lengthen the message: two of them add " (2 damaged
    // stretches skipped; see below)".
    if (!result.skipped.empty())
        result.message += " (" + std::to_string(result.skipped.size()) +
                          (result.skipped.size() == 1 ? " damaged stretch" : " damaged stretches") +
                          " skipped; see below)";
    return result;
}

}  // namespace mirrolet

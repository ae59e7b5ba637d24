/*
 * Reads single records of a scanner recording straight into the caller's buffers, for raster,
 * bowtie and single-line (stare) layouts. SetCapacity comes before Open, which compares the file's
 * dimensions with the limits and refuses a file beyond them. Each line read then takes the line
 * lock, checks the layout and the buffer sizes, and has the record split over a list of spans or
 * hands it to the base class. The lock also covers the member arrays that receive the angles and
 * other values the caller did not ask for.
 */
#include "ruve/PlaybackFile.h"

#include "utils/MessageSink.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace ruve {

namespace {

constexpr uint64_t kRecordHead = 18;  // two marker words and the time tag

}  // namespace

// Gives the first limit that is exceeded, as text for the error message, or an empty string when
// the recording fits. A dimension equal to its limit passes.
std::string ReadCapacity::Check(const ScannerCFG& scanner, const RawLineLayout& layout) const
{
    // Widened before multiplying: 70,000 waveforms of 70,000 samples are 4,900,000,000, which in
    // 32 bits would wrap to 605,032,704 and could slip under the limit.
    const uint64_t samples = uint64_t{layout.Waveforms} * layout.Samples;
    if (layout.Waveforms > maxWaveforms)
        return std::to_string(layout.Waveforms) + " waveforms a line exceed the " + std::to_string(maxWaveforms) +
               " this program reads";
    if (scanner.PointsPerLine > maxPoints)
        return std::to_string(scanner.PointsPerLine) + " points a line exceed the " + std::to_string(maxPoints) +
               " this program reads";
    if (samples > maxSamplesPerLine)
        return std::to_string(samples) + " samples a line exceed the " + std::to_string(maxSamplesPerLine) +
               " this program reads";
    if (scanner.Lines > maxLines)
        return std::to_string(scanner.Lines) + " lines exceed the " + std::to_string(maxLines) + " this program reads";
    return {};
}

// Takes the smaller value field by field, so the result can mix limits from both and equal
// neither.
ReadCapacity ReadCapacity::Narrower(const ReadCapacity& a, const ReadCapacity& b)
{
    ReadCapacity c;
    c.maxWaveforms = std::min(a.maxWaveforms, b.maxWaveforms);
    c.maxPoints = std::min(a.maxPoints, b.maxPoints);
    c.maxSamplesPerLine = std::min(a.maxSamplesPerLine, b.maxSamplesPerLine);
    c.maxLines = std::min(a.maxLines, b.maxLines);
    return c;
}

PlaybackFile::PlaybackFile(MessageSink* messages) : ::PlaybackFile(messages) {}

void PlaybackFile::SetCapacity(const ReadCapacity& capacity)
{
    // Starts from the default limits and not from the current ones, so a later call replaces an
    // earlier one. A caller can lower the waveform, point and line limits but not raise them above
    // the defaults.
    capacity_ = ReadCapacity::Narrower(ReadCapacity{}, capacity);
    // The samples go straight into the caller's buffer (checked at every read), so their limit
    // is the caller's own: the builder holds 3,072,000 a line.
    capacity_.maxSamplesPerLine = capacity.maxSamplesPerLine;
}

bool PlaybackFile::Open(const std::filesystem::path& path, const std::filesystem::path& name)
{
    if (!::PlaybackFile::Open(path, name)) {
        // The reader's own message proposes a conversion; beside it, the file and what it is not.
        if (Error().find("convert to version 3.0") != std::string::npos)
            Log(Sink(), kLevelError, "%s", NotARecordingLine(name.empty() ? path : name, path).c_str());
        return false;
    }
    minorVersion_ = Reader().Header().MinorVersion;
    layoutFlag_ = kLayoutVersion3;
    // Checked only after the base class has opened the file, because the dimensions come from its
    // header. On refusal the file is closed before the error is reported, so a failed Open does
    // not leave it open.
    if (std::string reason = capacity_.Check(Scanner(), Layout()); !reason.empty()) {
        Close();
        return Fail("ERROR opening playback file: " + (name.empty() ? path : name).string() + " (" + reason + ")");
    }
    return true;
}

bool PlaybackFile::CheckRaster(uint32_t line)
{
    // CheckOpen runs first, and the layout is looked at only if it succeeds. The second argument
    // is what separates this from CheckBowtie: false asks for a raster recording, true for a
    // bowtie one.
    return CheckOpen() && CheckLineOfLayout(line, false, "bowtie reads");
}

bool PlaybackFile::CheckBowtie(uint32_t line)
{
    return CheckOpen() && CheckLineOfLayout(line, true, "bowtie reads");
}

// The count is in samples, not bytes. A larger buffer is accepted, and the callers here fill only
// its first part.
bool PlaybackFile::CheckSamples(std::span<int16_t> samples, uint64_t count)
{
    if (samples.size() < count)
        return Fail("ERROR, playback file: a sample buffer smaller than the recording's waveforms");
    return true;
}

bool PlaybackFile::ReadLine(uint32_t line, std::span<int16_t> samples, std::span<double> timeOffsets,
                            std::span<float> values, float& lineAngle)
{
    std::lock_guard guard(LineLock());
    if (!CheckRaster(line))
        return false;
    const RawLineLayout& layout = Layout();
    const std::size_t n = layout.Points;
    const std::size_t w = layout.Waveforms;
    const std::size_t sw = w * layout.Samples;  // bounded by the capacity Open checked
    // These checks must come before the spans are cut below: first(w) on a shorter span is
    // undefined behaviour.
    if (timeOffsets.size() < w || values.size() < w)
        return Fail("ERROR, playback file: line buffers smaller than the recording's lines");
    if (!CheckSamples(samples, sw))
        return false;
    // Straight from the file into the outputs, in one read; the marker words and the time tag
    // are dropped (a foreign first word is tolerated).
    uint8_t head[kRecordHead];
    // The spans follow the order of the fields in the record, so a swapped pair would put bytes
    // into the wrong output. With 2 points, 2 waveforms and 3 samples each they cover 18 + 4 + 8 +
    // 16 + 8 + 12 = 66 bytes.
    const std::span<uint8_t> parts[] = {head,
                                        Bytes(lineAngle),
                                        Bytes(std::span(angles_).first(n)),
                                        Bytes(timeOffsets.first(w)),
                                        Bytes(values.first(w)),
                                        Bytes(samples.first(sw))};
    if (!Reader().ReadRecordInto(line, parts))
        return Fail("ERROR, playback file: " + Reader().Error());
    // The whole record was read: its bytes are those the layer is built from.
    if (RecordingDigest* digest = Digest())
        digest->NoteRecord(line, parts);
    return true;
}

bool PlaybackFile::ReadLineFloats(uint32_t line, std::span<float> angles, float& lineAngle)
{
    std::lock_guard guard(LineLock());
    if (!CheckRaster(line))
        return false;
    const std::size_t n = Layout().Points;
    if (angles.size() < n)
        return Fail("ERROR, playback file: an angle buffer smaller than the recording's lines");
    uint8_t head[kRecordHead];
    // The list ends after the angles, so only the start of the record is asked for: 18 + 4 + 4 x
    // 1000 = 4,022 bytes for a line of 1,000 points, without its samples.
    const std::span<uint8_t> parts[] = {head, Bytes(lineAngle), Bytes(angles.first(n))};
    if (!Reader().ReadRecordInto(line, parts))
        return Fail("ERROR, playback file: " + Reader().Error());
    return true;
}

bool PlaybackFile::ReadLineFloatArrays(uint32_t line, std::span<float> first, std::span<float> second)
{
    std::lock_guard guard(LineLock());
    if (!CheckBowtie(line))
        return false;
    const std::size_t m = Layout().Waveforms;
    if (first.size() < m || second.size() < m)
        return Fail("ERROR, playback file: angle buffers smaller than the recording's lines");
    uint8_t head[kRecordHead];
    // A bowtie record has no line angle: two angle arrays follow the head directly, each with one
    // value per waveform, where a raster line has one per point.
    const std::span<uint8_t> parts[] = {head, Bytes(first.first(m)), Bytes(second.first(m))};
    if (!Reader().ReadRecordInto(line, parts))
        return Fail("ERROR, playback file: " + Reader().Error());
    return true;
}

bool PlaybackFile::ReadBowtieLine(uint32_t line, std::span<int16_t> samples, std::span<double> timeOffsets,
                                  std::span<float> values, TimeTag& time)
{
    std::lock_guard guard(LineLock());
    if (!CheckBowtie(line))
        return false;
    const RawLineLayout& layout = Layout();
    const std::size_t m = layout.Waveforms;
    const std::size_t sm = m * layout.Samples;
    if (timeOffsets.size() < m || values.size() < m)
        return Fail("ERROR, playback file: line buffers smaller than the recording's lines");
    if (!CheckSamples(samples, sm))
        return false;
    // The caller gets no angles from this read; they land in the member arrays, which is why the
    // lock is held until the record is read.
    return ReadBowTieRecord(line, angles_, secondAngles_, timeOffsets, values, samples, time);
}

bool PlaybackFile::ReadWaveform(uint32_t waveform, uint32_t line, std::span<int16_t> samples, double& timeOffset,
                                float& value, float& lineAngle)
{
    std::lock_guard guard(LineLock());
    if (!CheckRaster(line))
        return false;
    // The second angle array is empty because a raster record has only one. The bowtie counterpart
    // passes both arrays, and null in place of the line angle.
    return ReadOneWaveform(line, waveform, samples, {angles_, {}, timeOffsets_, values_}, timeOffset, value,
                           &lineAngle);
}

bool PlaybackFile::ReadBowtieWaveform(uint32_t waveform, uint32_t line, std::span<int16_t> samples,
                                      double& timeOffset, float& value)
{
    std::lock_guard guard(LineLock());
    if (!CheckBowtie(line))
        return false;
    return ReadOneWaveform(line, waveform, samples, {angles_, secondAngles_, timeOffsets_, values_}, timeOffset, value,
                           nullptr);
}

uint64_t PlaybackFile::StareLinesInFile() const
{
    // In a stare recording each record is one point, so a line takes PointsPerLine of them. The
    // division drops an unfinished last line: 2,050 records at 100 points give 20 lines. A closed
    // file or zero points gives 0 and avoids dividing by zero.
    const uint64_t points = IsOpen() ? Scanner().PointsPerLine : 0u;
    return points == 0 ? 0 : LinesInFile() / points;
}

bool PlaybackFile::ReadStareRecord(uint32_t line, uint32_t point, float& lineAngle, float& scannerAngle,
                                   std::span<double> timeOffsets, std::span<float> values, std::span<int16_t> samples)
{
    std::lock_guard guard(LineLock());
    if (!CheckOpen())
        return false;
    if (Layout().ScanMode != SCAN_MODE_SINGLE_LINE)
        return Fail("ERROR, playback file: the recording is of scan mode " + std::to_string(Layout().ScanMode) +
                    ", not 1");
    const uint64_t points = Scanner().PointsPerLine;
    // Point j of line i is record i x P + j; a j of P or more would be the next line's.
    if (point >= points)
        return Fail("ERROR, playback file: stare point " + std::to_string(point) + " of a line of " +
                    std::to_string(points) + " points");
    const uint64_t record = uint64_t{line} * points + point;
    if (record >= LinesInFile())
        return Fail("ERROR, playback file: stare point " + std::to_string(point) + " of line " + std::to_string(line) +
                    " lies beyond the " + std::to_string(LinesInFile()) + " whole records of the file");
    const RawLineLayout& layout = Layout();
    const std::size_t w = layout.Waveforms;
    const std::size_t sw = w * layout.Samples;
    if (timeOffsets.size() < w || values.size() < w)
        return Fail("ERROR, playback file: line buffers smaller than the recording's lines");
    if (!CheckSamples(samples, sw))
        return false;
    uint8_t head[kRecordHead];
    // One scanner angle stands where a raster line has its array of angles, since the record
    // covers a single point.
    const std::span<uint8_t> parts[] = {head,
                                        Bytes(lineAngle),
                                        Bytes(scannerAngle),
                                        Bytes(timeOffsets.first(w)),
                                        Bytes(values.first(w)),
                                        Bytes(samples.first(sw))};
    if (!Reader().ReadRecordInto(record, parts))
        return Fail("ERROR, playback file: " + Reader().Error());
    return true;
}

bool PlaybackFile::ReadTrailer(float& startTemperature, float& endTemperature)
{
    // Read into a local first, so the outputs keep their values when the trailer cannot be read.
    RawTrailer trailer;
    if (!::PlaybackFile::ReadTrailer(trailer))
        return false;
    startTemperature = trailer.StartTemperature;
    endTemperature = trailer.EndTemperature;
    return true;
}

}  // namespace ruve

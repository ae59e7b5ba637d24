/*
 * Opens a raw recording and copies its lines, single waveforms and trailer into buffers the caller
 * provides. Open fills header_ and sets open_; ReadLine, ReadLines and ReadTrailer take lock_,
 * test open_ and then read through reader_. Fail records and logs an error and supplies the false
 * that is returned. ReadOneWaveform and ReadBowTieRecord neither lock nor test open_, so their
 * caller must have done both. When digest_ is set, ReadLine and ReadLines pass it what they have
 * read.
 */
#include "processing/PlaybackFile.h"

#include "utils/MessageSink.h"

#include <cmath>
#include <fstream>
#include <cstring>

namespace {

// Days from 1 January 1970 to 1 January of `year` on the proleptic Gregorian calendar.
int64_t DaysToNewYear(int64_t year) {
    // Whole 400-year cycles keep the division exact for years before 1970 too.
    const int64_t y = year - 1;
    // Integer division truncates towards zero, so one is taken off when a remainder is left and
    // the signs differ: -1 by 4 gives -1, not 0.
    const auto floorDiv = [](int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); };
    // Counts the leap days in the years 1 to year - 1. For 2000 that is 499 - 19 + 4 = 484, which
    // is 7 more than the 477 up to 1969, so the result is 30 * 365 + 7 = 10957.
    const int64_t leapDays = floorDiv(y, 4) - floorDiv(y, 100) + floorDiv(y, 400);
    constexpr int64_t kLeapDaysTo1969 = 1969 / 4 - 1969 / 100 + 1969 / 400;
    return (year - 1970) * 365 + (leapDays - kLeapDaysTo1969);
}

}  // namespace

PlaybackFile::PlaybackFile(MessageSink* sink) : sink_(sink) {}

bool PlaybackFile::Fail(std::string text) {
    error_ = std::move(text);
    // The text goes through "%s" because it can hold a path, whose percent signs would otherwise
    // be read as formats.
    Log(sink_, kLevelError, "%s", error_.c_str());
    return false;
}

bool PlaybackFile::CheckOpen() {
    if (open_) return true;
    return Fail("ERROR, no file open for playback!");
}

bool PlaybackFile::CheckLineOfLayout(uint64_t line, bool bowTie, std::string_view bowTieReads) {
    const RawLineLayout& layout = reader_.Layout();
    if (layout.IsBowTie() && !bowTie)
        return Fail("ERROR, playback file: lines of scan mode 4 are read only by the " + std::string(bowTieReads));
    if (!layout.IsBowTie() && bowTie)
        return Fail("ERROR, playback file: the recording is of scan mode " + std::to_string(layout.ScanMode) +
                    ", not 4");
    if (line >= LinesInFile())
        return Fail("ERROR, playback file: line " + std::to_string(line) + " lies beyond the " +
                    std::to_string(LinesInFile()) + " whole lines of the file");
    return true;
}

bool PlaybackFile::CheckWaveform(uint32_t waveform, uint64_t waveforms, std::span<const int16_t> samples) {
    if (waveform >= waveforms)
        return Fail("ERROR, playback file: waveform " + std::to_string(waveform) + " of a line of " +
                    std::to_string(waveforms) + " waveforms");
    if (samples.size() < reader_.Layout().Samples)
        return Fail("ERROR, playback file: a sample buffer smaller than the recording's waveforms");
    return true;
}

// Fetches one waveform with two reads, so the samples of the line's other waveforms are not read.
// The arrays before the samples are filled for the whole line, and the waveform's time offset and
// value are picked from them.
bool PlaybackFile::ReadOneWaveform(uint64_t line, uint32_t waveform, std::span<int16_t> samples,
                                   const LineArrays& arrays, double& timeOffset, float& value, float* lineAngle) {
    const RawLineLayout& layout = reader_.Layout();
    const bool bowTie = layout.IsBowTie();
    const std::size_t n = layout.Points;
    const std::size_t w = layout.Waveforms;
    if (!CheckWaveform(waveform, w, samples))
        return false;
    // In scan mode 4 `first` and `second` both hold one entry a waveform; otherwise `first` holds
    // one a point, `second` is unused and lineAngle must not be null.
    if (arrays.first.size() < (bowTie ? w : n) || (bowTie && arrays.second.size() < w) ||
        arrays.timeOffsets.size() < w || arrays.values.size() < w || (!bowTie && !lineAngle))
        return Fail("ERROR, playback file: line buffers smaller than the recording's lines");
    // The head (two marker words and the time tag), then the line's arrays in file order: one
    // read of everything before the samples, then the one waveform's samples.
    constexpr uint64_t kHead = 18;
    uint8_t head[kHead];
    std::span<uint8_t> parts[5] = {head};
    if (bowTie) {
        parts[1] = Bytes(arrays.first.first(w));
        parts[2] = Bytes(arrays.second.first(w));
    } else {
        parts[1] = Bytes(*lineAngle);
        parts[2] = Bytes(arrays.first.first(n));
    }
    parts[3] = Bytes(arrays.timeOffsets.first(w));
    parts[4] = Bytes(arrays.values.first(w));
    if (!reader_.ReadRecordInto(line, parts))
        return Fail("ERROR, playback file: " + reader_.Error());
    timeOffset = arrays.timeOffsets[waveform];
    value = arrays.values[waveform];
    // Bytes before the samples: in scan mode 4 a waveform has two floats, a double and a float, 20
    // in all; otherwise there are 4 for the line angle, 4 a point and 12 a waveform. With 50
    // points and 100 waveforms the latter is 18 + 4 + 200 + 1200 = 1422.
    const uint64_t samplesAt = bowTie ? kHead + 20 * uint64_t{w} : kHead + 4 + 4 * uint64_t{n} + 12 * uint64_t{w};
    const uint64_t waveformBytes = uint64_t{layout.Samples} * sizeof(int16_t);
    if (!reader_.ReadRecordPart(line, samplesAt + waveform * waveformBytes, Bytes(samples.first(layout.Samples))))
        return Fail("ERROR, playback file: " + reader_.Error());
    return true;
}

bool PlaybackFile::ReadBowTieRecord(uint64_t line, std::span<float> first, std::span<float> second,
                                  std::span<double> timeOffsets, std::span<float> values, std::span<int16_t> samples,
                                  TimeTag& time) {
    const RawLineLayout& layout = reader_.Layout();
    const std::size_t m = layout.Waveforms;
    const std::size_t sm = m * layout.Samples;  // bounded by the limits Open checked
    if (first.size() < m || second.size() < m || timeOffsets.size() < m || values.size() < m || samples.size() < sm)
        return Fail("ERROR, playback file: line buffers smaller than the recording's lines");
    uint8_t markers[4];
    // The parts stand in the record's order and are cut to exact lengths; a wrong length would
    // shift everything after it.
    const std::span<uint8_t> parts[] = {markers,
                                        Bytes(time),
                                        Bytes(first.first(m)),
                                        Bytes(second.first(m)),
                                        Bytes(timeOffsets.first(m)),
                                        Bytes(values.first(m)),
                                        Bytes(samples.first(sm))};
    if (!reader_.ReadRecordInto(line, parts))
        return Fail("ERROR, playback file: " + reader_.Error());
    return true;
}

std::string NotARecordingLine(const std::filesystem::path& shown, const std::filesystem::path& read) {
    char start[4] = {};
    std::ifstream in(read, std::ios::binary);
    // LAS files start with the signature "LASF". A file that cannot be opened or is shorter than
    // four bytes fails the read and gets the general text.
    const bool las = in.read(start, sizeof start) && std::memcmp(start, "LASF", sizeof start) == 0;
    return shown.string() + (las ? " is a LAS point file, not a raw recording (version 3.0)"
                                 : " is not a raw recording of version 3.0");
}

bool PlaybackFile::Open(const std::filesystem::path& path, const std::filesystem::path& name) {
    std::lock_guard guard(lock_);
    // Cleared first, so that a failed Open leaves the object closed instead of still serving the
    // recording opened before.
    open_ = false;
    error_.clear();
    if (!reader_.Open(path)) {
        const std::string shown = (name.empty() ? path : name).string();
        std::error_code ec;
        if (!std::filesystem::is_regular_file(path, ec))
            return Fail("ERROR opening playback file: " + shown);
        // The reader's message is searched for the word "version", so rewording it there changes
        // which text the operator sees.
        if (reader_.Error().find("version") != std::string::npos)
            return Fail("ERROR: Loading file - convert to version 3.0 before use");
        return Fail("ERROR opening playback file: " + shown + " (" + reader_.Error() + ")");
    }
    const RawFileHeader& raw = reader_.Header();
    // These copies take the size of the member in header_, so both structs must lay out a section
    // alike.
    std::memcpy(&header_.StartTime, &raw.Time, sizeof header_.StartTime);
    std::memcpy(&header_.Scanner, &raw.Scanner, sizeof header_.Scanner);
    std::memcpy(&header_.Digitizer, &raw.Digitizer, sizeof header_.Digitizer);
    std::memcpy(&header_.Processing, &raw.Processing, sizeof header_.Processing);
    std::memcpy(&header_.Env, &raw.Env, sizeof header_.Env);
    std::memcpy(&header_.Calibration, &raw.Calibration, sizeof header_.Calibration);
    std::memcpy(&header_.PanTilt, &raw.PanTiltPosition, sizeof header_.PanTilt);
    std::memcpy(&header_.PitchRoll, &raw.PitchRoll, sizeof header_.PitchRoll);
    RawFileReader::NoCtdMeansAir(header_.Processing);
    open_ = true;
    return true;
}

void PlaybackFile::Close() {
    std::lock_guard guard(lock_);
    reader_.Close();
    open_ = false;
}

bool PlaybackFile::ReadLine(int32_t index, std::span<int16_t> samples, std::span<double> timeOffsets,
                            std::span<float> values, std::span<float> angles, float& lineAngle, TimeTag& time) {
    std::lock_guard guard(lock_);
    if (!CheckOpen()) return false;
    const RawLineLayout& layout = reader_.Layout();
    if (layout.IsBowTie())
        return Fail("ERROR, playback file: lines of scan mode 4 are not read by the processing");
    const uint64_t w = layout.Waveforms;
    const uint64_t n = layout.Points;
    const uint64_t sw = w * layout.Samples;
    if (samples.size() < sw || timeOffsets.size() < w || values.size() < w || angles.size() < n)
        return Fail("ERROR, playback file: line buffers smaller than the recording's lines");
    // Tested before the cast below, which would turn -1 into a huge line number.
    if (index < 0) return Fail("ERROR, playback file: line " + std::to_string(index) + " does not exist");
    // One read by position straight into the caller's arrays: the line's bytes are copied once,
    // by the kernel, and never through a line buffer of the reader's own. The parts follow the
    // record's order, so the arrays receive what SplitLine would give them from the same bytes;
    // the two marker words are read and dropped.
    uint8_t markers[4];
    const std::span<uint8_t> parts[] = {markers,
                                        Bytes(time),
                                        Bytes(lineAngle),
                                        Bytes(angles.first(n)),
                                        Bytes(timeOffsets.first(w)),
                                        Bytes(values.first(w)),
                                        Bytes(samples.first(sw))};
    if (!reader_.ReadRecordInto(static_cast<uint64_t>(index), parts))
        return Fail("ERROR, playback file: " + reader_.Error());
    // Noted only after a successful read; the parts include the marker words, so the digest is
    // given the whole record.
    if (digest_)
        digest_->NoteRecord(static_cast<uint64_t>(index), parts);
    return true;
}

// Splits a record that is already in memory, using the layout passed in and no member state. On
// false no output has been touched.
bool PlaybackFile::SplitLine(const RawLineLayout& layout, std::span<const uint8_t> record, std::span<int16_t> samples,
                             std::span<double> timeOffsets, std::span<float> values, std::span<float> angles,
                             float& lineAngle, TimeTag& time) {
    const uint64_t w = layout.Waveforms;
    const uint64_t n = layout.Points;
    const uint64_t sw = w * layout.Samples;
    if (layout.IsBowTie() || record.size() < layout.RecordSize() || samples.size() < sw || timeOffsets.size() < w ||
        values.size() < w || angles.size() < n)
        return false;
    const uint8_t* cursor = record.data() + 4;  // the two marker words are not handed on
    // memcpy is used because the fields need not be aligned: the line angle starts at byte 18 of
    // the record and the angles at byte 22.
    auto take = [&cursor](void* out, std::size_t bytes) {
        std::memcpy(out, cursor, bytes);
        cursor += bytes;
    };
    take(&time, sizeof time);
    take(&lineAngle, sizeof lineAngle);
    take(angles.data(), n * sizeof(float));
    take(timeOffsets.data(), w * sizeof(double));
    take(values.data(), w * sizeof(float));
    take(samples.data(), sw * sizeof(int16_t));
    return true;
}

bool PlaybackFile::ReadLines(int32_t first, uint32_t count, std::span<uint8_t> out) {
    std::lock_guard guard(lock_);
    if (!CheckOpen()) return false;
    if (first < 0) return Fail("ERROR, playback file: line " + std::to_string(first) + " does not exist");
    if (!reader_.ReadRecordBytes(static_cast<uint64_t>(first), count, out))
        return Fail("ERROR, playback file: " + reader_.Error());
    if (digest_)
        digest_->NoteRecords(static_cast<uint64_t>(first), out.first(static_cast<std::size_t>(count * RecordSize())));
    return true;
}

// Fails only when no file is open; an unusable trailer still gives true, with the header's
// temperature in place of both readings.
bool PlaybackFile::ReadTrailer(RawTrailer& trailer) {
    std::lock_guard guard(lock_);
    if (!CheckOpen()) return false;
    RawTrailer tail{};
    const bool read = reader_.ReadTail(tail);
    // NaN is neither below nor above the range, yet no more plausible than 60 degrees.
    auto plausible = [](float t) { return t >= kMinTrailerTemperature && t <= kMaxTrailerTemperature; };
    // One bad reading replaces both, so start and end come from the same source: 15 and NaN both
    // become the header's temperature.
    if (!read || tail.EndMarker != RawTrailer::kEndMarker || !plausible(tail.StartTemperature) ||
        !plausible(tail.EndTemperature)) {
        const float stand = header_.Digitizer.Temperature;
        tail.StartTemperature = stand;
        tail.EndTemperature = stand;
    }
    trailer = tail;
    return true;
}

// Midnight on 1 January 2013 gives 4749 + 1 days, or 410400000 seconds; because the day of year
// counts from 1, midnight on 1 January 2000 is 86400, not 0.
double PlaybackFile::StartSeconds(const TimeTag& time) {
    // Whole days from the start of 2000 to the new year of the acquisition, on the real
    // calendar, plus the day of year counted from 1: for 2013 to 2024 this is the value the
    // recordings have always been given, and it stays right for every later year.
    const int64_t days = DaysToNewYear(time.GetYear()) - DaysToNewYear(2000) + time.GetDayOfYear();
    const int64_t whole = days * 86400 + static_cast<int64_t>(time.GetHour()) * 3600 +
                          static_cast<int64_t>(time.GetMinute()) * 60 + time.GetSecond();
    // Whole seconds are summed as integers and the fraction is added last. Near 4.1e8 a double
    // steps by about 6e-8, so the result resolves roughly 60 nanoseconds.
    return static_cast<double>(time.GetNanoseconds()) / 1e9 + static_cast<double>(whole);
}

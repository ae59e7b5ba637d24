#pragma once
// ruve's reader of raw recordings: the processing reader (open, version check, header copy,
// trailer) with the reads the point-cloud builder and the processing graphs dialog make:
// - raster lines (every scan mode but 4): line angle, P scanner angles, W time offsets,
//   W per-waveform values, W x S samples; one waveform of such a line;
// - stop-and-stare points (mode 1): each line holds P stare records of W waveforms at one
//   angle; point j of line i is record i x P + j;
// - moving-bowtie lines (mode 4): 4P waveforms a line with two angle arrays and no line angle;
//   one waveform of such a line;
// - the trailer's two temperatures, or the digitizer block's when they are implausible.
//
// Capacities: the reader's line arrays hold 3000 entries and its users' sample buffers 300,000
// samples a line, so Open refuses, with one message naming the limit, a recording whose
// header announces more waveforms a line (4P in mode 4), more points a line or more samples a
// line record. A caller with smaller tables of its own (the builder's results, bowtie points,
// line starts) narrows the capacity before Open. Every read checks the line (and point or
// waveform) against what the file holds: a read outside the recording fails with a message and
// never takes another line's record.
//
// Messages go to the sink passed in; every read without an open file says "ERROR, no file open
// for playback!" and returns false. One reader per thread: the object's arrays are filled by
// the reads (they take the object's lock around each read).
#include "processing/PlaybackFile.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

class MessageSink;

namespace ruve {

// What the reader's users can hold of one recording; Check names the first value beyond it.
struct ReadCapacity {
    static constexpr uint32_t kMaxLineWaveforms = 3000;
    static constexpr uint64_t kMaxLineSamples = 300'000;

    uint32_t maxWaveforms = kMaxLineWaveforms;     // waveforms a line record (4P in mode 4)
    uint32_t maxPoints = kMaxLineWaveforms;        // P, points a line
    uint64_t maxSamplesPerLine = kMaxLineSamples;  // samples of one line record
    uint32_t maxLines = UINT32_MAX;                // L, lines of the scan

    // Empty when the recording fits, otherwise why not.
    std::string Check(const ScannerCFG& scanner, const RawLineLayout& layout) const;
    // The smaller of each value.
    static ReadCapacity Narrower(const ReadCapacity& a, const ReadCapacity& b);
};

class PlaybackFile final : public ::PlaybackFile {
public:
    static constexpr double kSamplePeriod = 2.5e-10;  // seconds, the digitizer's sample interval
    static constexpr uint32_t kLayoutNone = 0;
    static constexpr uint32_t kLayoutVersion3 = 1;

    explicit PlaybackFile(MessageSink* messages = nullptr);

    // Narrows the capacity the next Open checks (never beyond the reader's own arrays); the
    // samples a line are the caller's buffer, so their limit is taken as given.
    void SetCapacity(const ReadCapacity& capacity);
    const ReadCapacity& Capacity() const { return capacity_; }

    // Closes any open file and opens the recording (read from `path`, named `name` in messages
    // when given: a file held open, ::PlaybackFile::Open); false (with the message sent) when it
    // cannot be opened, is not of version 3 ("ERROR: Loading file - convert to version 3.0
    // before use") or does not fit the capacity. The file is closed after every refusal.
    bool Open(const std::filesystem::path& path, const std::filesystem::path& name = {});

    uint16_t MinorVersion() const { return minorVersion_; }
    // 0 before the first open, 1 once a version-3 recording was opened.
    uint32_t LayoutFlag() const { return layoutFlag_; }
    // Header values a build and the dialog take: P, W, S, L, scan mode.
    uint32_t PointsPerLine() const { return Scanner().PointsPerLine; }
    uint32_t WaveformsPerLine() const { return Digitizer().NumWaveforms; }
    uint32_t SamplesPerWaveform() const { return Digitizer().NumSamples; }
    uint32_t Lines() const { return Scanner().Lines; }
    // Waveforms of one line record: W, W in mode 1 (one stare point), 4P in mode 4.
    uint32_t RecordWaveforms() const { return Layout().Waveforms; }

    // Bytes of one line record by scan mode: 1: 26 + 12W + 2SW; 4: 18 + 80P + 8SP; others
    // 22 + 4P + 12W + 2SW (mode 3 records one waveform a point: W = P).
    static uint64_t LineRecordSize(const ScannerCFG& scanner, const DigitizerCFG& digitizer)
    {
        return RecordSizeFor(scanner, digitizer);
    }
    uint64_t LineRecordSize() const { return RecordSize(); }

    // Line i of a raster recording (not mode 4): the P scanner angles go to the reader's array
    // (ScannerAngles), the W time offsets, W values and W x S samples to the caller's arrays.
    bool ReadLine(uint32_t line, std::span<int16_t> samples, std::span<double> timeOffsets, std::span<float> values,
                  float& lineAngle);
    // The line angle and the P scanner angles of line i (not mode 4).
    bool ReadLineFloats(uint32_t line, std::span<float> angles, float& lineAngle);
    // The two per-waveform angle arrays (4P each) of bowtie line i.
    bool ReadLineFloatArrays(uint32_t line, std::span<float> first, std::span<float> second);
    // Bowtie line i: the two angle arrays go to the reader's arrays (FirstAngles,
    // SecondAngles), the 4P time offsets, 4P values and 4P x S samples to the caller's.
    bool ReadBowtieLine(uint32_t line, std::span<int16_t> samples, std::span<double> timeOffsets,
                        std::span<float> values, TimeTag& time);
    // Waveform k of raster line i: the line's time offsets and values go to the reader's
    // arrays, entry k of each and the line angle to the outputs, its S samples to `samples`.
    bool ReadWaveform(uint32_t waveform, uint32_t line, std::span<int16_t> samples, double& timeOffset, float& value,
                      float& lineAngle);
    // Waveform k of bowtie line i (k < 4P), as ReadWaveform.
    bool ReadBowtieWaveform(uint32_t waveform, uint32_t line, std::span<int16_t> samples, double& timeOffset,
                            float& value);
    // Stare point j (j < P) of line i of a mode-1 recording: its line angle, scanner angle, W
    // time offsets, W values and W x S samples. A point beyond the line is refused, never read
    // from the next line.
    bool ReadStareRecord(uint32_t line, uint32_t point, float& lineAngle, float& scannerAngle,
                         std::span<double> timeOffsets, std::span<float> values, std::span<int16_t> samples);
    // Stare lines the file holds whole (records / P).
    uint64_t StareLinesInFile() const;

    // The trailer's start and end temperatures; the digitizer block's temperature for both when
    // the marker is not 0F 0F or either lies outside 0 to 55 degrees C.
    bool ReadTrailer(float& startTemperature, float& endTemperature);
    using ::PlaybackFile::ReadTrailer;

    // The arrays the last reads filled (sized to the open recording; empty while none is).
    std::span<const float> ScannerAngles() const { return {angles_.data(), IsOpen() ? Layout().Points : 0u}; }
    std::span<const float> FirstAngles() const { return {angles_.data(), IsOpen() ? RecordWaveforms() : 0u}; }
    std::span<const float> SecondAngles() const { return {secondAngles_.data(), IsOpen() ? RecordWaveforms() : 0u}; }
    std::span<const double> TimeOffsets() const { return {timeOffsets_.data(), IsOpen() ? RecordWaveforms() : 0u}; }
    std::span<const float> WaveformValues() const { return {values_.data(), IsOpen() ? RecordWaveforms() : 0u}; }

private:
    bool CheckRaster(uint32_t line);
    bool CheckBowtie(uint32_t line);
    bool CheckSamples(std::span<int16_t> samples, uint64_t count);

    ReadCapacity capacity_;
    uint16_t minorVersion_ = 0;
    uint32_t layoutFlag_ = kLayoutNone;
    std::array<float, ReadCapacity::kMaxLineWaveforms> angles_{};
    std::array<float, ReadCapacity::kMaxLineWaveforms> secondAngles_{};
    std::array<double, ReadCapacity::kMaxLineWaveforms> timeOffsets_{};
    std::array<float, ReadCapacity::kMaxLineWaveforms> values_{};
};

}  // namespace ruve

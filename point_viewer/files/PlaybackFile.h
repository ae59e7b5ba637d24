#pragma once
// The viewer's reader of raw recordings: the processing pipeline's PlaybackFile (open, header,
// trailer, whole-line reads) with the viewer's reads added: several whole lines as one block,
// a line record held in memory split into its parts, one waveform of a line, and a line's
// per-line floats. The processing engines read lines with it, the scan diagnostics single
// waveforms and per-line floats.
//
// The viewer's per-line arrays hold 1500 entries and its engines' sample buffer 2,685,000
// samples, so Open refuses, with one message, a recording whose header announces more per-point
// values or waveforms than 1500 (4n waveforms in scan mode 4), more than 2,685,000 samples per
// line, or a line record longer than MaxLineRecordSize. Offsets are 64-bit in every read,
// scan mode 4 included (its records pass 4 GB as the others do). Mode-3 recordings hold one waveform per
// point whatever the digitizer block says (RawLineLayout).
//
// Messages ("ERROR, no file open for playback!" and the open failures) go to the sink the
// viewer passes in, which shows them. ReadLineRecord and ReadLineRecords hold the object's lock
// around the seek and the read; so do the single-waveform, per-line float and scan-mode-4
// reads, which also fill the object's arrays (one object per thread: each engine and the diagnostics dialog
// open a recording of their own).
#include "processing/PlaybackFile.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

class MessageSink;

namespace pollenar {

class PlaybackFile final : public ::PlaybackFile {
public:
    static constexpr uint32_t kMaxLineEntries = 1500;          // per-point values, waveforms
    static constexpr uint64_t kMaxSamplesPerLine = 2'685'000;  // the engines' sample buffer
    // 22 + 4 x 1500 + 12 x 1500 + 2 x 1900 x 1500: 1500 per-line floats, 1500 waveforms of
    // 1900 samples.
    static constexpr uint64_t kMaxLineRecordSize = 5'724'022;
    static constexpr double kSamplePeriod = 2.5e-10;           // seconds
    static constexpr uint32_t kKindNone = 0;
    static constexpr uint32_t kKindRecording = 1;              // a version-3 recording is open

    // Open, Close, the trailer and the header read-outs are the pipeline reader's.
    explicit PlaybackFile(MessageSink* messages = nullptr);

    // Bytes of one line record of the open recording, by scan mode: mode 1 26 + 12W + 2SW,
    // mode 4 18 + 8n(S + 10), mode 3 22 + 16n + 2Sn (W = n), others 22 + 4n + 12W + 2SW.
    uint64_t LineRecordSize() const { return RecordSize(); }
    static uint64_t LineRecordSizeFor(const ScannerCFG& scanner, const DigitizerCFG& digitizer)
    {
        return RecordSizeFor(scanner, digitizer);
    }
    // The largest line record the viewer reads; the engines allocate five of them for their
    // line buffer.
    static constexpr uint64_t MaxLineRecordSize() { return kMaxLineRecordSize; }
    // File position of the first line record (behind the header).
    uint32_t LineRecordOffset() const { return static_cast<uint32_t>(DataStart()); }
    // File position behind the last whole line record.
    uint64_t TrailerPosition() const { return LineOffset(LinesInFile()); }
    uint16_t MinorVersion() const { return IsOpen() ? uint16_t{Reader().Header().MinorVersion} : uint16_t{0}; }
    uint32_t FileKind() const { return IsOpen() ? kKindRecording : kKindNone; }
    double SamplePeriod() const { return kSamplePeriod; }

    // Line i split into the outputs (samples S x W, time offsets W, per-waveform values W,
    // per-line floats n), in the layout of scan modes 0, 1, 2 and 3.
    bool ReadLineRecord(uint32_t line, std::span<int16_t> samples, std::span<double> timeOffsets,
                        std::span<float> values, std::span<float> lineFloats, float& lineAngle, TimeTag& time);
    // `count` whole line records from line `first` on, in one read, into the start of `buffer`;
    // true only when every byte came.
    bool ReadLineRecords(uint32_t first, uint32_t count, std::span<uint8_t> buffer);
    // One line record held in memory split into the outputs, as ReadLineRecord does.
    bool SplitLineRecord(std::span<const uint8_t> record, std::span<int16_t> samples, std::span<double> timeOffsets,
                         std::span<float> values, std::span<float> lineFloats, float& lineAngle, TimeTag& time);
    // Waveform w of line i: the line's per-line floats, time offsets and per-waveform values go
    // to the object's arrays, the waveform's own time offset, value and the line angle to the
    // outputs, its S samples to `samples`.
    bool ReadWaveform(uint32_t waveform, uint32_t line, std::span<int16_t> samples, double& timeOffset, float& value,
                      float& lineAngle);
    // The line angle and the n per-line floats of line i (record offset 18 on).
    bool ReadLineFloats(uint32_t line, std::span<float> lineFloats, float& lineAngle);

    // Scan mode 4 (m = 4n waveforms a line, two per-line float arrays of m, no line angle).
    // These refuse recordings of other modes, and the reads above refuse mode-4 recordings,
    // with one message: the two layouts cannot be read for each other.
    //
    // Waveform w of line i: the line's two per-line float arrays, its m time offsets and m
    // per-waveform values go to the object's arrays, the waveform's own time offset and value
    // to the outputs, its S samples to `samples`.
    bool ReadWaveformMode4(uint32_t waveform, uint32_t line, std::span<int16_t> samples, double& timeOffset,
                           float& value);
    // Line i split into the outputs (samples S x m, time offsets m, per-waveform values m); its
    // two per-line float arrays go to the object's arrays.
    bool ReadLineRecordMode4(uint32_t line, std::span<int16_t> samples, std::span<double> timeOffsets,
                             std::span<float> values, TimeTag& time);
    // The two per-line float arrays (m each) of line i (record offset 18 on).
    bool ReadLineFloatArrays(uint32_t line, std::span<float> first, std::span<float> second);

    // The arrays the last ReadWaveform filled (n, W and W entries of the open recording; m, m
    // and m in scan mode 4, whose second per-line float array is SecondLineFloats). Empty while
    // no recording is open.
    std::span<const float> LineFloats() const
    {
        return {m_lineFloats.data(), !IsOpen() ? 0u : Layout().IsBowTie() ? Layout().Waveforms : Layout().Points};
    }
    std::span<const float> SecondLineFloats() const
    {
        return {m_secondLineFloats.data(), IsOpen() && Layout().IsBowTie() ? Layout().Waveforms : 0u};
    }
    std::span<const double> TimeOffsets() const { return {m_timeOffsets.data(), IsOpen() ? Layout().Waveforms : 0u}; }
    std::span<const float> WaveformValues() const
    {
        return {m_waveformValues.data(), IsOpen() ? Layout().Waveforms : 0u};
    }

private:
    bool CheckLine(uint32_t line, bool bowTie = false);

    std::array<float, kMaxLineEntries> m_lineFloats{};
    std::array<float, kMaxLineEntries> m_secondLineFloats{};  // scan mode 4 only
    std::array<double, kMaxLineEntries> m_timeOffsets{};
    std::array<float, kMaxLineEntries> m_waveformValues{};
    std::vector<uint8_t> m_head;  // the per-line floats of a line, read in one piece
};

}  // namespace pollenar

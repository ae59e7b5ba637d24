#pragma once
// The processing program's reader of raw recordings: opens a recording, checks its version,
// keeps a copy of its header and hands out line records by index, one line split into the
// caller's arrays or several lines as one block of bytes; reads the trailer and turns the
// recording's start time into seconds.
//
// It sits on RawFileReader, the one reader of the format: the line count every size and offset
// is checked against is the number of whole records the file holds, so a truncated, foreign or
// hostile recording gives one clear error and never a read beyond the file or the caller's
// buffers. The header's own number of lines is the ScannerCFG field at block offset 4
// (LineCount()); callers hand out lines up to the smaller of the two.
//
// Each engine owns one reader and the controller one more; several readers may have the same
// recording open, each with its own file handle. The lock serialises Open, ReadLine, ReadLines
// and ReadTrailer of one reader; GetStartSeconds and the header read-outs read the copy without
// it, after Open.
#include "processing/ConfigBlocks.h"
#include "processing/RawFileReader.h"
#include "processing/RawFormat.h"
#include "processing/RecordingDigest.h"
#include "utils/TimeTag.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class MessageSink;

// The line said beside the reader's version message, for a file that is no raw recording of
// version 3.0 (random bytes, a point file, an older recording): the file `shown` named and what it
// is not; a LAS point file (`read` begins "LASF") is named as one.
std::string NotARecordingLine(const std::filesystem::path& shown, const std::filesystem::path& read);

#pragma pack(push, 1)
// The header copy, in the order the point files write it back block by block: the first 524
// bytes (scanner to pitch/roll), then the start time.
struct PlaybackHeader {
    ScannerCFG Scanner;
    DigitizerCFG Digitizer;
    ProcessingCFG Processing;   // after the refractive-index rule (Open)
    EnvCFG Env;
    CalibrationCFG Calibration;
    PanTiltCFG PanTilt;
    PitchRollBlock PitchRoll;
    TimeTag StartTime;
};
#pragma pack(pop)
static_assert(sizeof(PlaybackHeader) == 538);
static_assert(offsetof(PlaybackHeader, StartTime) == 524);

class PlaybackFile {
public:
    // Trailer temperatures outside this range (degrees C) are not plausible.
    static constexpr float kMinTrailerTemperature = 0.0f;
    static constexpr float kMaxTrailerTemperature = 55.0f;

    explicit PlaybackFile(MessageSink* sink = nullptr);
    virtual ~PlaybackFile() = default;  // programs derive their variants (the viewers')
    PlaybackFile(const PlaybackFile&) = delete;
    PlaybackFile& operator=(const PlaybackFile&) = delete;

    void SetMessageSink(MessageSink* sink) { sink_ = sink; }

    // True when a version-3 recording is open and its header has been read. `name`, when given,
    // is the recording's name in messages while its bytes are read from `path` (a viewer's file
    // held open since its load, HeldRecording::ReadPath).
    bool Open(const std::filesystem::path& path, const std::filesystem::path& name = {});
    // The user of the reader closes it when done with a recording (an engine at the end of
    // each pass).
    void Close();
    bool IsOpen() const { return open_; }
    // The reason of the last failure, as logged.
    const std::string& Error() const { return error_; }

    // Line `index` split into the caller's arrays, in file order. Each array must hold its
    // count: samples S x W, time offsets and per-waveform values W, angles n. The per-waveform
    // value is the record's 4-byte word after the time offsets, handed on bit for bit.
    bool ReadLine(int32_t index, std::span<int16_t> samples, std::span<double> timeOffsets,
                  std::span<float> values, std::span<float> angles, float& lineAngle, TimeTag& time);
    // One line record held in memory (at least RecordSize() bytes) split as ReadLine splits it;
    // false, nothing written, when the record or an array is too small or the layout is the
    // bow-tie's.
    static bool SplitLine(const RawLineLayout& layout, std::span<const uint8_t> record, std::span<int16_t> samples,
                          std::span<double> timeOffsets, std::span<float> values, std::span<float> angles,
                          float& lineAngle, TimeTag& time);
    // `count` whole line records from line `first` on, into the start of `out`.
    bool ReadLines(int32_t first, uint32_t count, std::span<uint8_t> out);
    // The trailer; an absent or implausible one (marker not 0F 0F, a temperature outside 0 to
    // 55 degrees C) gets the digitizer block's temperature for both temperatures.
    bool ReadTrailer(RawTrailer& trailer);

    // Seconds of the start time counted from the start of 2000 with the day of year counted
    // from 1 (so one day more than the seconds elapsed), on the real calendar.
    void GetStartSeconds(double& seconds) const { seconds = StartSeconds(header_.StartTime); }
    static double StartSeconds(const TimeTag& time);

    const PlaybackHeader& Header() const { return header_; }
    const ScannerCFG& Scanner() const { return header_.Scanner; }
    const DigitizerCFG& Digitizer() const { return header_.Digitizer; }
    const ProcessingCFG& Processing() const { return header_.Processing; }
    const CalibrationCFG& Calibration() const { return header_.Calibration; }
    uint8_t ScanMode() const { return header_.Scanner.ScanMode; }
    // The header's number of lines (ScannerCFG block offset 4).
    uint16_t LineCount() const { return header_.Scanner.Lines; }
    // Whole line records the file holds.
    uint64_t LinesInFile() const { return reader_.RecordCount(); }
    const RawLineLayout& Layout() const { return reader_.Layout(); }
    uint64_t RecordSize() const { return reader_.Layout().RecordSize(); }
    // Size of one line record of a recording with these blocks, by scan mode: mode 1
    // 26 + 12W + 2SW, mode 4 8n(S + 10) + 18, otherwise 22 + 4n + 12W + 2SW; 64-bit, as 2SW
    // of two 16-bit header values can pass 2^32.
    static uint64_t RecordSizeFor(const ScannerCFG& scanner, const DigitizerCFG& digitizer) {
        return RawLineLayout::FromBlocks(scanner, digitizer).RecordSize();
    }
    // File position just behind the header (542).
    uint64_t DataStart() const { return sizeof(RawFileHeader); }
    // File position of line i: data start + i x record size, in 64 bits.
    uint64_t LineOffset(uint64_t index) const { return DataStart() + index * RecordSize(); }
    // Length of the file in bytes.
    uint64_t FileLength() const { return reader_.FileLength(); }
    // Where the line records read from now on are digested (none: not digested); the digest
    // must outlive the reads.
    void SetDigest(RecordingDigest* digest) { digest_ = digest; }

protected:
    // A program's variant of the reader (the viewers') reads parts of lines through these, and
    // sets the line-size limits of its fixed arrays before Open.
    bool Fail(std::string text);
    bool CheckOpen();
    RawFileReader& Reader() { return reader_; }
    const RawFileReader& Reader() const { return reader_; }
    std::mutex& LineLock() { return lock_; }
    // Where a variant notes the line records it reads whole (null: nowhere).
    RecordingDigest* Digest() const { return digest_; }
    MessageSink* Sink() const { return sink_; }

    // The bytes of `values` (or of one value), for a read straight into them.
    template <typename T>
    static std::span<uint8_t> Bytes(std::span<T> values) {
        const std::span<std::byte> bytes = std::as_writable_bytes(values);
        return {reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()};
    }
    template <typename T>
    static std::span<uint8_t> Bytes(T& value) {
        return Bytes(std::span<T>(&value, 1));
    }

    // The reads of the viewers' variants, each for one layout. Of an open recording: the bow-tie
    // layout's reads (`bowTie`) take only scan mode 4 and the others every mode but 4, whose
    // refusal names the reads that take it (`bowTieReads`); the line must be whole in the file.
    bool CheckLineOfLayout(uint64_t line, bool bowTie, std::string_view bowTieReads);
    // Where a one-waveform read puts the line's arrays beside the samples, each at least as long
    // as the line's: the per-line values (n; in the bow tie the first read-back, m), the bow
    // tie's second read-back (m), the time offsets and the per-waveform values (W, or m).
    struct LineArrays {
        std::span<float> first;
        std::span<float> second;
        std::span<double> timeOffsets;
        std::span<float> values;
    };
    // Waveform `waveform` of line `line` (checked with CheckLineOfLayout) in either layout: its
    // samples (room for one waveform), time offset and value, and the line's arrays; the line
    // angle only in the general layout (`lineAngle` may then not be null).
    bool ReadOneWaveform(uint64_t line, uint32_t waveform, std::span<int16_t> samples, const LineArrays& arrays,
                         double& timeOffset, float& value, float* lineAngle);
    // A whole bow-tie line (checked with CheckLineOfLayout) straight into the arrays, m values
    // each and m x S samples; the marker words are dropped.
    bool ReadBowTieRecord(uint64_t line, std::span<float> first, std::span<float> second,
                        std::span<double> timeOffsets, std::span<float> values, std::span<int16_t> samples,
                        TimeTag& time);

private:
    bool CheckWaveform(uint32_t waveform, uint64_t waveforms, std::span<const int16_t> samples);

    MessageSink* sink_ = nullptr;
    PlaybackHeader header_{};
    bool open_ = false;
    std::string error_;
    std::mutex lock_;
    RawFileReader reader_;
    RecordingDigest* digest_ = nullptr;
};

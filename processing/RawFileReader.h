#pragma once
// Reads a raw recording. The record count comes from the file length, not from the header's
// lines field: a cancelled scan leaves fewer records and no trailer, and a mode-0 scan of an
// odd line count may hold one record more than its header says.
//
// Every size a header announces is checked against the file before it is used: a record is
// read only when it lies wholly inside the file, so a truncated, foreign or hostile file is
// refused with one reason in Error() and never makes the reader allocate or read beyond it.
// Offsets are 64-bit (a recording of 1,500 lines of 1,500 waveforms passes 4 GiB).
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "processing/RawFormat.h"
#include "processing/RawLineRecord.h"

// Largest line sizes a reader with fixed per-line arrays accepts; a header beyond them is
// refused at Open. The defaults accept every recording the file length allows.
struct RawReadLimits {
    uint32_t MaxPoints = UINT32_MAX;            // per-point values n of a line
    uint32_t MaxWaveforms = UINT32_MAX;         // W (4n in the bow-tie layout)
    uint64_t MaxSamplesPerLine = UINT64_MAX;    // W x S
    uint64_t MaxRecordSize = UINT64_MAX;        // bytes of one line record

    // Empty when the layout fits, otherwise the reason.
    std::string Check(const RawLineLayout& layout) const;
};

class RawFileReader {
public:
    // A recording made without a CTD value (its CTD temperature below -99.0) is processed as in
    // air, refractive index 1.0; exactly -99.0 is a real, if odd, reading and keeps its index.
    static constexpr double kNoCtdTemperature = -99.0;
    static void NoCtdMeansAir(ProcessingCFG& processing)
    {
        if (processing.CtdTemperature < kNoCtdTemperature)
            processing.RefractiveIndex = 1.0;
    }

    RawFileReader() = default;
    RawFileReader(const RawFileReader&) = delete;
    RawFileReader& operator=(const RawFileReader&) = delete;

    // Reads and checks the header (version 3) and works out records and trailer; the reason of
    // a refusal is in Error().
    bool Open(const std::filesystem::path& path);
    // Limits the next Open checks the header's line sizes against.
    void SetLimits(const RawReadLimits& limits) { limits_ = limits; }
    void Close();
    bool IsOpen() const { return file_ != nullptr; }
    const std::string& Error() const { return error_; }

    const RawFileHeader& Header() const { return header_; }
    const RawLineLayout& Layout() const { return layout_; }
    uint64_t RecordCount() const { return records_; }
    uint64_t FileLength() const { return length_; }
    bool HasTrailer() const { return hasTrailer_; }
    const RawTrailer& Trailer() const { return trailer_; }

    bool ReadRecord(uint64_t index, RawLineRecord& record);
    // The bytes of `count` whole records from record `first` on, into the start of `out`; false
    // (reason in Error()) when a record lies beyond the file or `out` is too small.
    bool ReadRecordBytes(uint64_t first, uint64_t count, std::span<uint8_t> out);
    // out.size() bytes of record `index` from byte `offset` of the record on; false (reason in
    // Error()) when they do not lie wholly inside that record.
    bool ReadRecordPart(uint64_t index, uint64_t offset, std::span<uint8_t> out);
    // The first bytes of record `index`, in one read straight into the caller's buffers: `parts`
    // in order take consecutive bytes from the record's start. False (reason in Error()) when
    // they add up to more than one record or the record lies beyond the file.
    bool ReadRecordInto(uint64_t index, std::span<const std::span<uint8_t>> parts);
    // The last 10 bytes of the file as a trailer, whatever they hold (a cancelled scan ends in
    // record bytes); the caller judges them.
    bool ReadTail(RawTrailer& tail);

private:
    bool ReadAt(uint64_t offset, void* data, std::size_t size);

    struct FileCloser {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    std::unique_ptr<std::FILE, FileCloser> file_;
    RawFileHeader header_;
    RawLineLayout layout_;
    RawReadLimits limits_;
    RawTrailer trailer_;
    uint64_t records_ = 0;
    uint64_t length_ = 0;
    bool hasTrailer_ = false;
    std::string error_;
    std::vector<uint8_t> buffer_;
};

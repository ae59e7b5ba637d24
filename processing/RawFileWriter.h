#pragma once
// Writes a raw recording: header, line records, the pitch/roll rewrite at offset 518, the
// mode-2 line-count rewrite at offset 22, and the trailer. Every write is checked: a full disk
// is reported, not lost silently. Header, records and trailer are written sequentially, so a
// recording can also go to a pipe (only the two rewrites need a seekable file).
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include "processing/RawFormat.h"
#include "processing/RawLineRecord.h"

class RawFileWriter {
public:
    RawFileWriter() = default;
    ~RawFileWriter();
    RawFileWriter(const RawFileWriter&) = delete;
    RawFileWriter& operator=(const RawFileWriter&) = delete;

    // Creates (or truncates) the file and writes the header; the record layout follows from it.
    bool Open(const std::filesystem::path& path, const RawFileHeader& header);
    bool IsOpen() const { return file_ != nullptr; }
    const RawLineLayout& Layout() const { return layout_; }
    uint64_t RecordsWritten() const { return records_; }

    // False when the record's arrays do not match the layout or the write fails.
    bool WriteRecord(const RawLineRecord& record);
    // Already serialised record bytes (the streamed form): exactly one record size.
    bool WriteRecordBytes(std::span<const uint8_t> bytes);
    bool RewritePitchRoll(const PitchRollBlock& pitchRoll);
    bool RewriteLineCount(uint16_t lines);
    bool WriteTrailer(const RawTrailer& trailer);
    // Flushes and closes; false when anything written could not reach the disk.
    bool Close();

private:
    bool WriteAt(uint64_t offset, const void* data, std::size_t size);
    bool Append(const void* data, std::size_t size);

    struct FileCloser {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    std::unique_ptr<std::FILE, FileCloser> file_;
    RawLineLayout layout_;
    uint64_t records_ = 0;
    uint64_t end_ = 0;  // bytes written: where the stream stands between rewrites
    bool trailerWritten_ = false;
    std::vector<uint8_t> buffer_;
};

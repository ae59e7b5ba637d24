#pragma once
// Reads a raw recording. The record count comes from the file length, not from the header's
// lines field: a cancelled scan leaves fewer records and no trailer, and a mode-0 scan of an
// odd line count may hold one record more than its header says.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "processing/RawFormat.h"
#include "processing/RawLineRecord.h"

class RawFileReader {
public:
    RawFileReader() = default;
    RawFileReader(const RawFileReader&) = delete;
    RawFileReader& operator=(const RawFileReader&) = delete;

    // Reads and checks the header (version 3) and works out records and trailer; the reason of
    // a refusal is in Error().
    bool Open(const std::filesystem::path& path);
    const std::string& Error() const { return error_; }

    const RawFileHeader& Header() const { return header_; }
    const RawLineLayout& Layout() const { return layout_; }
    uint64_t RecordCount() const { return records_; }
    bool HasTrailer() const { return hasTrailer_; }
    const RawTrailer& Trailer() const { return trailer_; }

    bool ReadRecord(uint64_t index, RawLineRecord& record);

private:
    struct FileCloser {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    std::unique_ptr<std::FILE, FileCloser> file_;
    RawFileHeader header_;
    RawLineLayout layout_;
    RawTrailer trailer_;
    uint64_t records_ = 0;
    bool hasTrailer_ = false;
    std::string error_;
    std::vector<uint8_t> buffer_;
};

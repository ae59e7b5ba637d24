#pragma once
// Reads the paged physical layer: fetches batches of pages in one system call, checks the
// CRC-32C of every page it hands out bytes from, and serves logical byte ranges.
#include <cstdint>
#include <string>
#include <vector>

#include "e57/E57Format.h"

namespace e57 {

class PagedReader {
public:
    // Opens the file and checks signature, version, page size and length against the file.
    explicit PagedReader(const std::string& fileName);
    ~PagedReader();
    PagedReader(const PagedReader&) = delete;
    PagedReader& operator=(const PagedReader&) = delete;

    const format::FileHeader& header() const { return header_; }
    uint64_t logicalLength() const { return logicalLength_; }
    // Throws E57_ERROR_BAD_CHECKSUM for a damaged page, E57_ERROR_READ_FAILED past the end.
    void read(uint64_t logicalOffset, void* dest, size_t size);

private:
    void loadBatch(uint64_t firstPage);

    std::string fileName_;
    int fd_ = -1;
    format::FileHeader header_{};
    uint64_t pageCount_ = 0;
    uint64_t logicalLength_ = 0;
    std::vector<unsigned char> batch_;
    uint64_t batchFirstPage_ = 0;
    uint64_t batchPages_ = 0;
};

}  // namespace e57

#pragma once
// Writes the paged physical layer: logical bytes go into 1020-byte page payloads, each page
// gets its CRC-32C, and whole batches of pages go to the file in one system call.
#include <cstdint>
#include <string>
#include <vector>

#include "utils/EarlyWriteback.h"

namespace e57 {

class PagedWriter {
public:
    explicit PagedWriter(const std::string& fileName);  // creates/truncates; throws on failure
    ~PagedWriter();
    PagedWriter(const PagedWriter&) = delete;
    PagedWriter& operator=(const PagedWriter&) = delete;

    void append(const void* data, size_t size);
    void appendZeros(size_t size);
    // Rewrites bytes already appended (section headers, the file header), fixing the checksums.
    void patch(uint64_t logicalOffset, const void* data, size_t size);
    uint64_t logicalSize() const { return logicalSize_; }
    // Pads the last page, writes everything out and closes. Returns the physical length.
    uint64_t finish();
    // Closes and removes the incomplete file.
    void discard();

private:
    void flushBatch();
    void sealCurrentPage();
    void patchFlushedPage(uint64_t page, uint64_t offsetInPage, const unsigned char* data, size_t size);

    std::string fileName_;
    int fd_ = -1;
    // Physical bytes of pages not yet written: the first batchBytes_ of a buffer allocated
    // once. A new page is not cleared first: every byte of its payload is written (appended, or
    // the last page's padding zeroed by finish) before its checksum is taken.
    std::vector<unsigned char> batch_;
    size_t batchBytes_ = 0;
    uint64_t batchFirstPage_ = 0;       // page number of batch_[0]
    uint64_t logicalSize_ = 0;
    // The pages written go on to the disk a megabyte at a time while the writing goes on.
    EarlyWriteback writeback_{1u << 20};
};

}  // namespace e57

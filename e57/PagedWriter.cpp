/*
 * Turns a stream of appended bytes into checksummed pages and writes them to a new file in
 * batches. append fills the open page at the end of the batch, a full page is sealed with its
 * checksum, and a full batch is flushed. patch changes earlier bytes either in the batch or, for
 * pages already written, by reading the page back from the file. The caller ends with finish,
 * which pads and writes the rest, or with discard, which deletes the file; append, patch and
 * finish throw once it is closed.
 */
#include "e57/PagedWriter.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "e57/Crc32c.h"
#include "e57/E57Exception.h"
#include "e57/E57Format.h"

namespace e57 {
namespace {

using format::kPagePayload;
using format::kPageSize;

// 256 pages = 256 KiB per write: few system calls, still cache-friendly.
constexpr size_t kBatchPages = 256;

// Stores the checksum most significant byte first, the order in which PagedReader puts it together
// again. It covers the payload alone, so it must be redone after any change there.
void StoreCrc(unsigned char* page) {
    const uint32_t crc = Crc32c(page, kPagePayload);
    page[kPagePayload + 0] = static_cast<unsigned char>(crc >> 24);
    page[kPagePayload + 1] = static_cast<unsigned char>(crc >> 16);
    page[kPagePayload + 2] = static_cast<unsigned char>(crc >> 8);
    page[kPagePayload + 3] = static_cast<unsigned char>(crc);
}

void WriteAll(int fd, const unsigned char* p, size_t n, uint64_t offset, const std::string& name) {
    while (n > 0) {
        const ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(offset));
        if (w < 0) {
            if (errno == EINTR) continue;
            E57_THROW(E57_ERROR_WRITE_FAILED, "fileName=" + name + " " + std::strerror(errno));
        }
        // Without this a write that makes no progress would loop forever.
        if (w == 0) E57_THROW(E57_ERROR_WRITE_FAILED, "fileName=" + name + " wrote nothing");
        p += w;
        n -= static_cast<size_t>(w);
        offset += static_cast<uint64_t>(w);
    }
}

// End of file is an error here, unlike in PagedReader's ReadUpTo, because the pages read back were
// written earlier.
void ReadAll(int fd, unsigned char* p, size_t n, uint64_t offset, const std::string& name) {
    while (n > 0) {
        const ssize_t r = ::pread(fd, p, n, static_cast<off_t>(offset));
        if (r < 0) {
            if (errno == EINTR) continue;
            E57_THROW(E57_ERROR_READ_FAILED, "fileName=" + name + " " + std::strerror(errno));
        }
        if (r == 0) E57_THROW(E57_ERROR_READ_FAILED, "fileName=" + name + " unexpected end of file");
        p += r;
        n -= static_cast<size_t>(r);
        offset += static_cast<uint64_t>(r);
    }
}

}  // namespace

PagedWriter::PagedWriter(const std::string& fileName) : fileName_(fileName) {
    // Read access is needed by patchFlushedPage. An existing file of this name loses its content
    // here, before anything is appended.
    fd_ = ::open(fileName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) E57_THROW(E57_ERROR_OPEN_FAILED, "fileName=" + fileName + " " + std::strerror(errno));
    batch_.resize(kBatchPages * kPageSize);
}

// Closing here does not flush: without finish, the pages still in the batch are lost and the
// incomplete file stays on disk.
PagedWriter::~PagedWriter() {
    if (fd_ >= 0) ::close(fd_);
}

// Call this just when logicalSize_ has reached a page boundary; the page sealed is the last one in
// the batch.
void PagedWriter::sealCurrentPage() {
    StoreCrc(batch_.data() + batchBytes_ - kPageSize);
    if (batchBytes_ >= kBatchPages * kPageSize) flushBatch();
}

void PagedWriter::flushBatch() {
    // Only whole, sealed pages are written; a partly filled last page stays in the batch.
    const size_t sealedPages = static_cast<size_t>(logicalSize_ / kPagePayload - batchFirstPage_);
    if (sealedPages == 0) return;
    const size_t bytes = sealedPages * kPageSize;
    // The counters below move after the write has succeeded, so a failed write leaves the pages in
    // the batch and a later flush writes them again at the same offset.
    WriteAll(fd_, batch_.data(), bytes, batchFirstPage_ * kPageSize, fileName_);
    std::memmove(batch_.data(), batch_.data() + bytes, batchBytes_ - bytes);
    batchBytes_ -= bytes;
    batchFirstPage_ += sealedPages;
    writeback_.Written(fd_, batchFirstPage_ * kPageSize);
}

// A null data pointer appends zeros, which appendZeros relies on. With 1000 bytes present,
// appending 50 puts 20 in page 0, seals it, and starts page 1 with the other 30.
void PagedWriter::append(const void* data, size_t size) {
    if (fd_ < 0) E57_THROW(E57_ERROR_INTERNAL, "write after close");
    const auto* p = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const uint64_t inPage = logicalSize_ % kPagePayload;
        if (inPage == 0) {  // start a new page
            // The batch outgrows its buffer only when a write of it failed and the caller goes on.
            if (batchBytes_ + kPageSize > batch_.size()) batch_.resize(batchBytes_ + kPageSize);
            batchBytes_ += kPageSize;
        }
        const size_t n = static_cast<size_t>(std::min<uint64_t>(size, kPagePayload - inPage));
        // batchBytes_ already counts the open page in full, so that page starts one page size
        // before the end.
        unsigned char* dst = batch_.data() + batchBytes_ - kPageSize + inPage;
        if (p) {
            std::memcpy(dst, p, n);
            p += n;
        } else {
            std::memset(dst, 0, n);
        }
        // The size must grow before the sealing, since flushBatch works out from it how many pages
        // are complete.
        logicalSize_ += n;
        size -= n;
        if (logicalSize_ % kPagePayload == 0) sealCurrentPage();
    }
}

void PagedWriter::appendZeros(size_t size) { append(nullptr, size); }

// Reads the full page even for a small change, because the new checksum needs the whole payload.
void PagedWriter::patchFlushedPage(uint64_t page, uint64_t offsetInPage, const unsigned char* data, size_t size) {
    unsigned char buf[kPageSize];
    ReadAll(fd_, buf, kPageSize, page * kPageSize, fileName_);
    std::memcpy(buf + offsetInPage, data, size);
    StoreCrc(buf);
    WriteAll(fd_, buf, kPageSize, page * kPageSize, fileName_);
}

// Overwrites in place and never extends the data. A patch of 48 bytes at offset 1000 is split into
// 20 bytes in page 0 and 28 in page 1, and each page may be in the batch or in the file.
void PagedWriter::patch(uint64_t logicalOffset, const void* data, size_t size) {
    if (fd_ < 0) E57_THROW(E57_ERROR_INTERNAL, "patch after close");
    if (logicalOffset + size > logicalSize_) E57_THROW(E57_ERROR_INTERNAL, "patch beyond written data");
    const auto* p = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const uint64_t page = logicalOffset / kPagePayload;
        const uint64_t inPage = logicalOffset % kPagePayload;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(size, kPagePayload - inPage));
        if (page >= batchFirstPage_) {
            unsigned char* pageStart = batch_.data() + (page - batchFirstPage_) * kPageSize;
            std::memcpy(pageStart + inPage, p, n);
            // A sealed page in the batch needs its checksum again; the open page gets it when sealed.
            if ((page + 1) * kPagePayload <= logicalSize_) StoreCrc(pageStart);
        } else {
            patchFlushedPage(page, inPage, p, n);
        }
        p += n;
        logicalOffset += n;
        size -= n;
    }
}

uint64_t PagedWriter::finish() {
    if (fd_ < 0) E57_THROW(E57_ERROR_INTERNAL, "finish after close");
    if (const uint64_t inPage = logicalSize_ % kPagePayload; inPage != 0) {
        // The padding of the last page is zeros, part of its payload and of its checksum.
        unsigned char* page = batch_.data() + batchBytes_ - kPageSize;
        std::memset(page + inPage, 0, static_cast<size_t>(kPagePayload - inPage));
        StoreCrc(page);
    }
    // Rounds up: 2500 logical bytes take 3 pages, the last with 460 bytes of data and 560 of
    // padding, and 3072 is returned.
    const uint64_t pages = (logicalSize_ + kPagePayload - 1) / kPagePayload;
    WriteAll(fd_, batch_.data(), batchBytes_, batchFirstPage_ * kPageSize, fileName_);
    batchBytes_ = 0;
    batchFirstPage_ = pages;
    const int rc = ::close(fd_);
    // Cleared before the check, so that the destructor does not close the descriptor a second time
    // when close reports an error.
    fd_ = -1;
    if (rc != 0) E57_THROW(E57_ERROR_CLOSE_FAILED, "fileName=" + fileName_ + " " + std::strerror(errno));
    return pages * kPageSize;
}

// The file is removed by name even if it is already closed, so a call after finish deletes the
// finished file.
void PagedWriter::discard() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    ::unlink(fileName_.c_str());
}

}  // namespace e57

/*
 * Opens an existing file, checks its header and first page, and then serves byte ranges addressed
 * as if the page checksums were not there. A logical offset divided by the payload size gives a
 * page and a position in it, and the page is taken from a batch held in memory. When the page lies
 * outside that batch, loadBatch fetches a run of pages starting there and checks them before read
 * copies from them. The batch is state that read changes, so threads sharing one object need a
 * lock around it.
 */
#include "e57/PagedReader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "e57/Crc32c.h"
#include "e57/E57Exception.h"

namespace e57 {
namespace {

using format::kPagePayload;
using format::kPageSize;

// Pages per fetch, 256 KiB at 1024 bytes each. The type is uint64_t because std::min in loadBatch
// needs both arguments to be of one type.
constexpr uint64_t kBatchPages = 256;

// Repeats pread until n bytes have arrived, since one call may deliver fewer. End of file is no
// error here: the count comes back short and the caller decides what that means.
size_t ReadUpTo(int fd, unsigned char* p, size_t n, uint64_t offset, const std::string& name) {
    size_t done = 0;
    while (done < n) {
        const ssize_t r = ::pread(fd, p + done, n - done, static_cast<off_t>(offset + done));
        if (r < 0) {
            if (errno == EINTR) continue;
            E57_THROW(E57_ERROR_READ_FAILED, "fileName=" + name + " " + std::strerror(errno));
        }
        if (r == 0) break;
        done += static_cast<size_t>(r);
    }
    return done;
}

}  // namespace

PagedReader::PagedReader(const std::string& fileName) : fileName_(fileName) {
    fd_ = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) E57_THROW(E57_ERROR_OPEN_FAILED, "fileName=" + fileName + " " + std::strerror(errno));
    // The destructor does not run when a constructor throws, so the catch block has to close the
    // descriptor.
    try {
        struct stat st {};
        if (::fstat(fd_, &st) != 0) {
            E57_THROW(E57_ERROR_OPEN_FAILED, "fileName=" + fileName + " " + std::strerror(errno));
        }
        if (!S_ISREG(st.st_mode)) E57_THROW(E57_ERROR_OPEN_FAILED, "fileName=" + fileName + " is not a regular file");
        const uint64_t actual = static_cast<uint64_t>(st.st_size);
        unsigned char first[sizeof(format::FileHeader)];
        const size_t got = ReadUpTo(fd_, first, sizeof first, 0, fileName);
        // A file shorter than the header, even an empty one, is reported as a bad signature and
        // not as a bad length.
        if (got < sizeof first || std::memcmp(first, "ASTM-E57", 8) != 0) {
            E57_THROW(E57_ERROR_BAD_FILE_SIGNATURE, "fileName=" + fileName);
        }
        std::memcpy(&header_, first, sizeof header_);
        // Page 0 holds the header: its checksum must hold before any header field is trusted.
        if (actual < kPageSize) {
            E57_THROW(E57_ERROR_BAD_FILE_LENGTH, "fileName=" + fileName + " is truncated: " + std::to_string(actual) +
                                                     " bytes, less than one page");
        }
        {
            unsigned char page0[kPageSize];
            if (ReadUpTo(fd_, page0, kPageSize, 0, fileName) != kPageSize) {
                E57_THROW(E57_ERROR_READ_FAILED, "fileName=" + fileName + " first page unreadable");
            }
            // The checksum is stored most significant byte first: 12 34 56 78 reads as 0x12345678.
            // Widening before the shift keeps a high byte out of the sign bit of an int.
            const uint32_t stored = (uint32_t{page0[kPagePayload]} << 24) | (uint32_t{page0[kPagePayload + 1]} << 16) |
                                    (uint32_t{page0[kPagePayload + 2]} << 8) | uint32_t{page0[kPagePayload + 3]};
            if (Crc32c(page0, kPagePayload) != stored) {
                E57_THROW(E57_ERROR_BAD_CHECKSUM, "fileName=" + fileName + " page 0 at physical offset 0");
            }
        }
        if (header_.majorVersion != 1) {
            E57_THROW(E57_ERROR_UNKNOWN_FILE_VERSION,
                      "fileName=" + fileName + " majorVersion=" + std::to_string(header_.majorVersion));
        }
        if (header_.pageSize != kPageSize) {
            E57_THROW(E57_ERROR_BAD_FILE_LENGTH,
                      "fileName=" + fileName + " pageSize=" + std::to_string(header_.pageSize) + " (only 1024 is supported)");
        }
        // Zero needs its own test because 0 % 1024 is 0 as well.
        if (header_.filePhysicalLength == 0 || header_.filePhysicalLength % kPageSize != 0) {
            E57_THROW(E57_ERROR_BAD_FILE_LENGTH, "fileName=" + fileName + " filePhysicalLength=" +
                                                     std::to_string(header_.filePhysicalLength) + " is not whole pages");
        }
        if (actual < header_.filePhysicalLength) {
            E57_THROW(E57_ERROR_BAD_FILE_LENGTH, "fileName=" + fileName + " is truncated: header says " +
                                                     std::to_string(header_.filePhysicalLength) + " bytes, file has " +
                                                     std::to_string(actual));
        }
        // Bytes beyond the stated length are no part of the file: two writers or an append
        // have been at it, and what the pages say can no longer be trusted.
        if (actual > header_.filePhysicalLength) {
            E57_THROW(E57_ERROR_BAD_FILE_LENGTH, "fileName=" + fileName + " is longer than its header says: header says " +
                                                     std::to_string(header_.filePhysicalLength) + " bytes, file has " +
                                                     std::to_string(actual));
        }
        // A file of 3072 bytes has 3 pages and 3060 logical bytes, counting any padding in the
        // last page.
        pageCount_ = header_.filePhysicalLength / kPageSize;
        logicalLength_ = pageCount_ * kPagePayload;
    } catch (...) {
        ::close(fd_);
        fd_ = -1;
        throw;
    }
}

PagedReader::~PagedReader() {
    if (fd_ >= 0) ::close(fd_);
}

void PagedReader::loadBatch(uint64_t firstPage) {
    // firstPage must be below pageCount_ or the subtraction wraps; the range check in read ensures
    // that. With 300 pages and firstPage 200, the batch is 100 pages.
    const uint64_t pages = std::min(kBatchPages, pageCount_ - firstPage);
    batch_.resize(static_cast<size_t>(pages * kPageSize));
    // The old pages are about to be overwritten. Marking the batch empty first means that after a
    // failed read or checksum the next call loads again and does not serve half-replaced data.
    batchPages_ = 0;
    const size_t got = ReadUpTo(fd_, batch_.data(), batch_.size(), firstPage * kPageSize, fileName_);
    if (got != batch_.size()) {
        E57_THROW(E57_ERROR_READ_FAILED, "fileName=" + fileName_ + " ends inside page " + std::to_string(firstPage + got / kPageSize));
    }
    // The whole batch is checked before it becomes usable, so a damaged page further on in the
    // batch also fails a read that did not ask for it.
    for (uint64_t i = 0; i < pages; ++i) {
        const unsigned char* page = batch_.data() + i * kPageSize;
        const uint32_t stored = (uint32_t{page[kPagePayload]} << 24) | (uint32_t{page[kPagePayload + 1]} << 16) |
                                (uint32_t{page[kPagePayload + 2]} << 8) | uint32_t{page[kPagePayload + 3]};
        if (Crc32c(page, kPagePayload) != stored) {
            E57_THROW(E57_ERROR_BAD_CHECKSUM,
                      "fileName=" + fileName_ + " page " + std::to_string(firstPage + i) + " at physical offset " +
                          std::to_string((firstPage + i) * kPageSize));
        }
    }
    batchFirstPage_ = firstPage;
    batchPages_ = pages;
}

void PagedReader::read(uint64_t logicalOffset, void* dest, size_t size) {
    if (fd_ < 0) E57_THROW(E57_ERROR_INTERNAL, "read after close");
    // Comparing against the remaining length avoids the overflow that offset + size could have. A
    // read of 0 bytes exactly at the end passes and does nothing.
    if (logicalOffset > logicalLength_ || size > logicalLength_ - logicalOffset) {
        E57_THROW(E57_ERROR_READ_FAILED, "fileName=" + fileName_ + " read of " + std::to_string(size) +
                                             " bytes at logical offset " + std::to_string(logicalOffset) +
                                             " beyond the end of the file");
    }
    auto* out = static_cast<unsigned char*>(dest);
    while (size > 0) {
        const uint64_t page = logicalOffset / kPagePayload;
        const uint64_t inPage = logicalOffset % kPagePayload;
        if (batchPages_ == 0 || page < batchFirstPage_ || page >= batchFirstPage_ + batchPages_) loadBatch(page);
        // Logical offset 5000 is page 4, position 920; in a batch starting at page 0 its byte is
        // at 4 * 1024 + 920 = 5016.
        const unsigned char* src = batch_.data() + (page - batchFirstPage_) * kPageSize + inPage;
        // Copy straight across all pages of the batch this range covers.
        size_t n = static_cast<size_t>(std::min<uint64_t>(size, kPagePayload - inPage));
        // One copy ends with the page's payload at the latest, because the four checksum bytes
        // before the next payload must not reach the caller. If a later batch fails, dest already
        // holds the earlier bytes.
        std::memcpy(out, src, n);
        out += n;
        logicalOffset += n;
        size -= n;
    }
}

}  // namespace e57

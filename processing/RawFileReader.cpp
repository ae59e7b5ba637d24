/*
 * Opens a recording, checks its header and works out how many whole line records it holds, then
 * reads them by index. Open must succeed first: it sets the layout, record count and length that
 * the read methods check their arguments against. Records can be fetched parsed, as raw bytes, in
 * part, or scattered over several buffers. Each read finds its place from the index, so they may
 * come in any order.
 */
#include "processing/RawFileReader.h"

#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <limits>
#include <vector>

// A value equal to its limit passes; when several are exceeded, only the first in the order below
// is reported.
std::string RawReadLimits::Check(const RawLineLayout& layout) const {
    // Widening before the multiplication keeps the product of two 32-bit counts from wrapping.
    const uint64_t samples = uint64_t{layout.Waveforms} * layout.Samples;
    if (layout.Points > MaxPoints)
        return std::to_string(layout.Points) + " points per line exceed the " + std::to_string(MaxPoints) + " this program reads";
    if (layout.Waveforms > MaxWaveforms)
        return std::to_string(layout.Waveforms) + " waveforms per line exceed the " + std::to_string(MaxWaveforms) +
               " this program reads";
    if (samples > MaxSamplesPerLine)
        return std::to_string(samples) + " samples per line exceed the " + std::to_string(MaxSamplesPerLine) +
               " this program reads";
    if (layout.RecordSize() > MaxRecordSize)
        return "line records of " + std::to_string(layout.RecordSize()) + " bytes exceed the " +
               std::to_string(MaxRecordSize) + " this program reads";
    return {};
}

bool RawFileReader::Open(const std::filesystem::path& path) {
    Close();
    error_.clear();
    std::error_code ec;
    const uint64_t length = std::filesystem::file_size(path, ec);
    if (ec) {
        error_ = "cannot read the size of " + path.string();
        return false;
    }
    file_.reset(std::fopen(path.c_str(), "rb"));
    if (!file_) {
        error_ = "cannot open " + path.string();
        return false;
    }
    length_ = length;
    // The length test comes first, so a short file is refused without a read.
    if (length < sizeof(RawFileHeader) || std::fread(&header_, 1, sizeof(header_), file_.get()) != sizeof(header_)) {
        error_ = "file shorter than the 542-byte raw header";
        Close();
        return false;
    }
    if (header_.MajorVersion != RawFileHeader::kMajorVersion) {
        error_ = "unsupported raw format version " + std::to_string(header_.MajorVersion);
        Close();
        return false;
    }
    layout_ = RawLineLayout::FromHeader(header_);
    // Runs before any buffer is sized from the header's numbers.
    if (std::string reason = limits_.Check(layout_); !reason.empty()) {
        error_ = std::move(reason);
        Close();
        return false;
    }
    const uint64_t recordSize = layout_.RecordSize();  // at least 18: never zero
    const uint64_t body = length - sizeof(RawFileHeader);
    // A complete file ends in the trailer's 0F 0F behind whole records; otherwise the records
    // run to the end (a cancelled scan) and a partial last record is not counted.
    if (body >= sizeof(RawTrailer) && (body - sizeof(RawTrailer)) % recordSize == 0) {
        // Read into a local, so trailer_ changes only when the marker is right.
        RawTrailer trailer;
        if (ReadAt(length - sizeof(RawTrailer), &trailer, sizeof(trailer)) &&
            trailer.EndMarker == RawTrailer::kEndMarker) {
            trailer_ = trailer;
            hasTrailer_ = true;
            records_ = (body - sizeof(RawTrailer)) / recordSize;
            return true;
        }
    }
    // With records of 1000 bytes, a body of 5400 counts as 5. A body of 5010 without the end
    // marker also gives 5, since the 10 odd bytes are less than the smallest record; only
    // hasTrailer_ differs.
    records_ = body / recordSize;
    return true;
}

// Leaves error_ alone, so Open can set its reason before or after calling this. The header, layout
// and trailer also keep their last values and describe a file only while one is open.
void RawFileReader::Close() {
    file_.reset();
    records_ = 0;
    length_ = 0;
    hasTrailer_ = false;
}

// Seeks before each read, so callers depend on no earlier position. A short read counts as
// failure, and the caller sets the reason in error_.
bool RawFileReader::ReadAt(uint64_t offset, void* data, std::size_t size) {
    if (!file_ || offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return false;
    if (fseeko(file_.get(), static_cast<off_t>(offset), SEEK_SET) != 0) return false;
    return std::fread(data, 1, size, file_.get()) == size;
}

// Reads into buffer_, which is reused from line to line, then unpacks it. On failure the caller's
// record keeps its earlier contents, because Parse checks the bytes before changing anything.
bool RawFileReader::ReadRecord(uint64_t index, RawLineRecord& record) {
    // The record lies inside the file, so its size is bounded by the file's; one that does not
    // is refused (with its reason) before the buffer is sized.
    if (file_ && index < records_) buffer_.resize(layout_.RecordSize());
    if (!ReadRecordBytes(index, 1, buffer_)) return false;
    // The buffer is exactly one record long here, so wrong markers are the only failure left.
    if (!record.Parse(layout_, buffer_)) {
        // Every failure says why: a reader's caller prints the reason.
        error_ = "line " + std::to_string(index) + " does not begin with the line record markers";
        return false;
    }
    return true;
}

bool RawFileReader::ReadRecordBytes(uint64_t first, uint64_t count, std::span<uint8_t> out) {
    if (!file_) {
        error_ = "no recording open";
        return false;
    }
    const uint64_t size = layout_.RecordSize();
    // Subtracting after the first test avoids the wrap that first + count could have. With 10
    // records and first 8, a count of 2 passes and 3 is refused.
    if (first > records_ || count > records_ - first) {
        error_ = "lines " + std::to_string(first) + " to " + std::to_string(first + count - 1) +
                 " lie beyond the " + std::to_string(records_) + " whole lines of the file";
        return false;
    }
    // count <= records_ and count x size <= the file length: no overflow.
    const uint64_t bytes = count * size;
    if (bytes > out.size()) {
        error_ = "buffer of " + std::to_string(out.size()) + " bytes for " + std::to_string(bytes) + " bytes of lines";
        return false;
    }
    // With records of 1000 bytes, record 3 starts at 542 + 3000 = 3542.
    if (!ReadAt(sizeof(RawFileHeader) + first * size, out.data(), static_cast<std::size_t>(bytes))) {
        error_ = "reading lines from " + std::to_string(first) + " failed";
        return false;
    }
    return true;
}

// Gives access to one section of a line without reading the whole record. The bytes are not parsed
// and the markers not checked.
bool RawFileReader::ReadRecordPart(uint64_t index, uint64_t offset, std::span<uint8_t> out) {
    if (!file_) {
        error_ = "no recording open";
        return false;
    }
    const uint64_t size = layout_.RecordSize();
    if (index >= records_) {
        error_ = "line " + std::to_string(index) + " lies beyond the " + std::to_string(records_) +
                 " whole lines of the file";
        return false;
    }
    // Same order as in ReadRecordBytes: the subtraction cannot go below zero. In a record of 1000
    // bytes, offset 990 allows 10 bytes but not 11.
    if (offset > size || out.size() > size - offset) {
        error_ = "bytes " + std::to_string(offset) + " to " + std::to_string(offset + out.size()) +
                 " lie beyond the line record of " + std::to_string(size) + " bytes";
        return false;
    }
    if (!ReadAt(sizeof(RawFileHeader) + index * size + offset, out.data(), out.size())) {
        error_ = "reading line " + std::to_string(index) + " failed";
        return false;
    }
    return true;
}

bool RawFileReader::ReadRecordInto(uint64_t index, std::span<const std::span<uint8_t>> parts) {
    if (!file_) {
        error_ = "no recording open";
        return false;
    }
    const uint64_t size = layout_.RecordSize();
    if (index >= records_) {
        error_ = "line " + std::to_string(index) + " lies beyond the " + std::to_string(records_) +
                 " whole lines of the file";
        return false;
    }
    uint64_t total = 0;
    std::vector<iovec> vectors;
    vectors.reserve(parts.size());
    for (const std::span<uint8_t> part : parts) {
        total += part.size();
        // Empty parts are dropped, so a request made only of them skips the loop and succeeds;
        // preadv would return 0 for it, which below means failure. The entries are copies, so the
        // caller's spans stay unchanged when the loop advances them.
        if (!part.empty()) vectors.push_back(iovec{part.data(), part.size()});
    }
    if (total > size) {
        error_ = std::to_string(total) + " bytes asked of a line record of " + std::to_string(size) + " bytes";
        return false;
    }
    // One scattered read by position: no copy through a line buffer. Every other read of this
    // reader seeks first, so the stream's own position does not matter.
    const int fd = fileno(file_.get());
    uint64_t offset = sizeof(RawFileHeader) + index * size;
    std::size_t first = 0;
    while (first < vectors.size()) {
        // One call takes at most IOV_MAX buffers; a longer list goes through in several rounds.
        const int count = static_cast<int>(std::min<std::size_t>(vectors.size() - first, IOV_MAX));
        const ssize_t got = preadv(fd, vectors.data() + first, count, static_cast<off_t>(offset));
        // A signal interrupted the call before any bytes arrived, so the same request is repeated.
        if (got < 0 && errno == EINTR) continue;
        // Zero means the end of the file, which can happen if it was shortened after Open measured
        // it.
        if (got <= 0) {
            error_ = "reading line " + std::to_string(index) + " failed";
            return false;
        }
        offset += static_cast<uint64_t>(got);
        // Skips the filled buffers and moves into a partly filled one. For parts of 100 and 200
        // bytes and 150 received, the first is done, and the second continues 50 bytes in with 150
        // to go.
        auto left = static_cast<std::size_t>(got);
        while (first < vectors.size() && left >= vectors[first].iov_len) left -= vectors[first++].iov_len;
        if (left > 0) {
            vectors[first].iov_base = static_cast<uint8_t*>(vectors[first].iov_base) + left;
            vectors[first].iov_len -= left;
        }
    }
    return true;
}

// Works whether or not Open accepted a trailer, and leaves trailer_ and error_ unchanged.
bool RawFileReader::ReadTail(RawTrailer& tail) {
    if (!file_ || length_ < sizeof(RawTrailer)) return false;
    return ReadAt(length_ - sizeof(RawTrailer), &tail, sizeof(tail));
}

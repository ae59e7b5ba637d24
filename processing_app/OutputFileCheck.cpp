/*
 * Decides whether an output file is whole and says in words what is wrong with it. OutputFileFault
 * rules out folders, missing and empty files, then picks the LAS, KLR or E57 check by the file's
 * ending; each check tests that enough bytes are there before it reads a structure, and an empty
 * string means no fault. OutputFileChecks puts a memory in front of it, keyed by path and valid
 * while the file's size and modification time stay the same.
 */
#include "processing_app/OutputFileCheck.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "e57/Crc32c.h"
#include "e57/E57Format.h"
#include "processing/KlrFormat.h"
#include "processing/LasFile.h"
#include "processing/RecordingOutputs.h"

namespace fs = std::filesystem;

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

std::string Bytes(uint64_t n)
{
    return std::to_string(n) + (n == 1 ? " byte" : " bytes");
}

// The file's length set against the one its header declares.
std::string LengthFault(uint64_t declared, uint64_t actual, const std::string& how)
{
    if (actual < declared)
        return "cut short: " + how + " " + Bytes(declared) + ", the file has " + std::to_string(actual);
    if (actual > declared)
        return "longer than its header says: " + how + " " + Bytes(declared) + ", the file has " +
               std::to_string(actual);
    return {};
}

// A short read counts as failure, so callers never look at a partly filled buffer.
bool ReadAt(std::FILE* f, uint64_t offset, void* to, std::size_t size)
{
    return ::fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0 && std::fread(to, 1, size, f) == size;
}

// Copied byte by byte because fields lie at odd offsets, such as the record length at 105, where a
// direct pointer read could be misaligned. The value is taken in the host's byte order.
template <typename T>
T Field(const uint8_t* bytes, std::size_t offset)
{
    T value;
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
}

std::string LasFault(std::FILE* f, uint64_t size)
{
    uint8_t h[kLasHeaderSize];
    if (size < sizeof h)
        return "cut short inside its header: " + Bytes(size);
    if (!ReadAt(f, 0, h, sizeof h))
        return "unreadable";
    if (std::memcmp(h, "LASF", 4) != 0)
        return "not a LAS file";
    const auto headerSize = Field<uint16_t>(h, 94);
    const auto offset = Field<uint32_t>(h, 96);
    const auto recordLength = Field<uint16_t>(h, 105);
    const auto records = Field<uint32_t>(h, kLasHeaderCountOffset);
    // These are lower limits: a longer header or record is accepted, and the length sum below uses
    // the file's own figures.
    if (headerSize < kLasHeaderSize || offset < headerSize || recordLength < kLasRecordSize)
        return "a damaged header (header size " + std::to_string(headerSize) + ", point offset " +
               std::to_string(offset) + ", record length " + std::to_string(recordLength) + ")";
    // Multiplied in 64 bits, as large files pass 4 GiB: 300,000,000 records of 20 bytes are
    // 6,000,000,000 bytes.
    const uint64_t declared = offset + uint64_t{records} * recordLength;
    return LengthFault(declared, size,
                       "its header's " + std::to_string(offset) + " + " + std::to_string(records) + " records of " +
                           std::to_string(recordLength) + " are");
}

// Reads forward through a file in large windows: the KLR walk visits one small header per line,
// and a seek for each cost a system call and a fresh 4 KiB read per line.
class WindowReader {
public:
    // Borrows the descriptor of f, which must stay open as long as the reader is used. pread
    // leaves the file position of f untouched.
    explicit WindowReader(std::FILE* f) : fd_(::fileno(f)), window_(kWindow) {}

    // Serves a request from the window when it lies wholly inside; otherwise the window is
    // refilled to start at the requested offset. Walking forward thus reloads once per window,
    // while going backward would reload each time.
    bool ReadAt(uint64_t offset, void* to, std::size_t size)
    {
        if (offset < start_ || offset + size > start_ + filled_) {
            // A request larger than the window could not be met even after a refill.
            if (size > window_.size())
                return false;
            std::size_t got = 0;
            while (got < window_.size()) {
                const ssize_t n = ::pread(fd_, window_.data() + got, window_.size() - got,
                                          static_cast<off_t>(offset + got));
                // A signal interrupted the read before any data came; it is tried again rather
                // than taken for the end of the file.
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    break;
                got += static_cast<std::size_t>(n);
            }
            // Near the end of the file the window is only partly filled. That is normal, and it
            // fails only if the request itself reaches beyond what was read.
            start_ = offset;
            filled_ = got;
            if (size > filled_)
                return false;
        }
        std::memcpy(to, window_.data() + (offset - start_), size);
        return true;
    }

private:
    static constexpr std::size_t kWindow = 256 * 1024;
    int fd_;
    std::vector<uint8_t> window_;
    uint64_t start_ = 0;
    std::size_t filled_ = 0;
};

// Hops from line header to line header, skipping the points by their declared count, so point
// values are not checked. Markers, block ends and the sum of the counts must all agree with the
// file's length and header.
std::string KlrFault(std::FILE* f, uint64_t size)
{
    KlrFileHeader header;
    if (size < sizeof header)
        return "cut short inside its header: " + Bytes(size);
    WindowReader reader(f);
    if (!reader.ReadAt(0, &header, sizeof header))
        return "unreadable";
    if (header.FormatWord != kKlrFormatWord || header.FormatVersion != kKlrFormatVersion)
        return "not a KLR file";
    const uint32_t declared = header.Tail.PointCount;
    uint64_t at = sizeof header, points = 0, lines = 0;
    while (at < size) {
        KlrLineHeader line;
        // at is below size here, so the subtraction cannot wrap round.
        if (size - at < sizeof line)
            return "cut short inside the block of line " + std::to_string(lines) + " at byte " + std::to_string(at);
        if (!reader.ReadAt(at, &line, sizeof line))
            return "unreadable";
        if (line.Marker != kKlrLineMarker)
            return "no line block at byte " + std::to_string(at) + " (line " + std::to_string(lines) + ")";
        // Widened to 64 bits before multiplying, so a damaged point count cannot wrap to a small
        // step. Even a line of 0 points moves on by its header, so the walk ends.
        at += sizeof line + uint64_t{line.Points} * sizeof(KlrPoint);
        points += line.Points;
        ++lines;
        // lines has already been raised for this block, hence the - 1 to name it, counting from 0.
        if (at > size)
            return "cut short inside line " + std::to_string(lines - 1) + ": its " + std::to_string(line.Points) +
                   " points end at byte " + std::to_string(at) + ", the file has " + std::to_string(size);
    }
    if (points != declared)
        return "its " + std::to_string(lines) + " lines hold " + std::to_string(points) + " points, its header says " +
               std::to_string(declared);
    return {};
}

// The checksum follows the page's payload with its highest byte first, so it is put together by
// shifts whatever the host's byte order.
uint32_t StoredCrc(const uint8_t* page)
{
    const uint8_t* c = page + e57::format::kPagePayload;
    return (uint32_t{c[0]} << 24) | (uint32_t{c[1]} << 16) | (uint32_t{c[2]} << 8) | uint32_t{c[3]};
}

// Goes from cheap to costly: signature, page 0, header fields, file length and place of the XML
// section, and only then the checksum of every page.
std::string E57Fault(std::FILE* f, uint64_t size)
{
    using namespace e57::format;
    if (size < kPageSize)
        return "cut short: " + Bytes(size) + ", less than one page";
    // Room for 256 pages, so the page walk reads many pages with one call.
    std::vector<uint8_t> block(256 * kPageSize);
    if (!ReadAt(f, 0, block.data(), kPageSize))
        return "unreadable";
    if (std::memcmp(block.data(), "ASTM-E57", 8) != 0)
        return "not an E57 file";
    // The header lies in page 0: its checksum must hold before any of its fields is believed.
    if (e57::Crc32c(block.data(), kPagePayload) != StoredCrc(block.data()))
        return "a damaged page 0 (its checksum does not hold)";
    FileHeader header;
    std::memcpy(&header, block.data(), sizeof header);
    if (header.majorVersion != 1 || header.pageSize != kPageSize || header.filePhysicalLength == 0 ||
        header.filePhysicalLength % kPageSize != 0)
        return "a damaged header";
    if (std::string fault = LengthFault(header.filePhysicalLength, size, "its header says"); !fault.empty())
        return fault;
    // The offset counts checksum bytes and the length does not, so the end is worked out in
    // payload bytes and turned back. With 1,024-byte pages of 1,020 payload bytes, offset 2,058 is
    // page 2, byte 10, so logical 2,050; 2,000 bytes more give 4,050, which is physical 4,062.
    const uint64_t xmlEnd = LogicalToPhysical(header.xmlPhysicalOffset / kPageSize * kPagePayload +
                                              header.xmlPhysicalOffset % kPageSize + header.xmlLogicalLength);
    // An offset that points into a page's checksum bytes cannot be the start of data.
    if (header.xmlPhysicalOffset % kPageSize >= kPagePayload || xmlEnd > size)
        return "its XML section lies outside the file";
    // No remainder is lost: size equals the declared length by now, and that is a multiple of the
    // page size.
    const uint64_t pages = size / kPageSize;
    for (uint64_t first = 0; first < pages; first += block.size() / kPageSize) {
        // The last block may hold fewer pages; reading a full one there would fail at the end of
        // the file.
        const uint64_t n = std::min<uint64_t>(block.size() / kPageSize, pages - first);
        if (!ReadAt(f, first * kPageSize, block.data(), n * kPageSize))
            return "unreadable from page " + std::to_string(first);
        for (uint64_t i = 0; i < n; ++i) {
            const uint8_t* page = block.data() + i * kPageSize;
            if (e57::Crc32c(page, kPagePayload) != StoredCrc(page))
                return "a damaged page " + std::to_string(first + i) + " of " + std::to_string(pages) +
                       " (its checksum does not hold)";
        }
    }
    return {};
}

}  // namespace

std::string OutputFileFault(const fs::path& file)
{
    std::error_code ec;
    if (fs::is_directory(file, ec))
        return "a folder";
    const uintmax_t size = fs::file_size(file, ec);
    if (ec)
        return "missing";
    if (size == 0)
        return "empty";
    const RecordingOutput* output = OutputOfFile(file);
    // No known format has this ending, so there is nothing to check beyond the file being there
    // and not empty.
    if (!output)
        return {};
    File f(std::fopen(file.c_str(), "rb"));
    if (!f)
        return "unreadable";
    switch (output->kind) {
    case OutputKind::Las: return LasFault(f.get(), size);
    case OutputKind::Klr: return KlrFault(f.get(), size);
    case OutputKind::E57: return E57Fault(f.get(), size);
    }
    return {};
}

std::string OutputFileChecks::Fault(const fs::path& file)
{
    return LookAt(file).fault;
}

// Takes the stamp first, answers from seen_ when it matches, and otherwise runs the full check and
// stores the verdict, faults included. Fault uses the same path, so both share one memory.
OutputFileChecks::Look OutputFileChecks::LookAt(const fs::path& file)
{
    // The file's status, through a link as the readers open it.
    auto stampOf = [&file](Stamp& stamp, bool& folder) {
        // False for anything but a regular file; folder is set only when the status could be read,
        // so a missing file leaves it false.
        struct stat st{};
        if (::stat(file.c_str(), &st) != 0)
            return false;
        folder = S_ISDIR(st.st_mode);
        stamp = Stamp{static_cast<uintmax_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec),
                      static_cast<int64_t>(st.st_mtim.tv_nsec)};
        return S_ISREG(st.st_mode);
    };
    Stamp before;
    bool folder = false;
    if (!stampOf(before, folder)) {
        // Dropped so that a file which comes back later, even with the same size and time, is read
        // again.
        seen_.erase(file);
        return folder ? Look{true, "a folder"} : Look{false, OutputFileFault(file)};
    }
    const auto it = seen_.find(file);
    if (it != seen_.end() && it->second.stamp == before)
        return {false, it->second.fault};
    std::string fault = OutputFileFault(file);
    // Looked at again after the check: a file still changing is not remembered.
    Stamp after;
    // Had the file been written to during the check, the verdict might fit neither state, so it is
    // returned but the next look checks again.
    if (stampOf(after, folder) && after == before)
        seen_[file] = Verdict{before, fault};
    return {false, fault};
}

/*
 * Builds one digest from separately digested pieces, so records can be digested in the order the
 * reads happen and still combine in file order. Begin lays out one slot per record, NoteRecord and
 * NoteRecords fill slots from bytes already in memory, and Finish walks the file's layout, taking
 * filled slots as they are and reading the rest from disk. The slots and sizes are shared between
 * threads under lock_. Finish closes the round, so a new Begin is needed before anything more is
 * noted.
 */
#include "processing/RecordingDigest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "processing/RawFileReader.h"
#include "utils/ContentDigest.h"

namespace fs = std::filesystem;

namespace {

// Reads `size` bytes at `offset` through `buffer` into the digest; false on a read error or a
// short file.
bool DigestRange(int fd, uint64_t offset, uint64_t size, std::vector<uint8_t>& buffer, ContentDigest& digest)
{
    constexpr uint64_t kChunk = 1u << 20;
    // At most 1 MiB is read at a time. A zero size leaves the buffer empty, skips the loop and
    // succeeds.
    buffer.resize(static_cast<std::size_t>(std::min(size, kChunk)));
    while (size > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(size, buffer.size()));
        const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset));
        // An interrupted read moved nothing, so the same offset is tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        // pread may return less than asked, so offset and size move by what arrived, not by
        // `want`.
        digest.Add(buffer.data(), static_cast<std::size_t>(n));
        offset += static_cast<uint64_t>(n);
        size -= static_cast<uint64_t>(n);
    }
    return true;
}

std::string Hex(const std::array<std::uint8_t, 16>& value)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t b : value) {
        // The high half comes first and leading zeros stay: 0x0a gives "0a", so 16 bytes make 32
        // digits.
        text += kDigits[b >> 4];
        text += kDigits[b & 15];
    }
    return text;
}

}  // namespace

void RecordingDigest::Begin(uint64_t length, uint64_t headerSize, uint64_t records, uint64_t recordSize)
{
    std::lock_guard guard(lock_);
    length_ = length;
    headerSize_ = headerSize;
    records_ = records;
    recordSize_ = recordSize;
    pieces_.assign(static_cast<std::size_t>(records), Piece{});
    noted_.assign(static_cast<std::size_t>(records), 0);
    begun_ = true;
}

void RecordingDigest::NoteRecord(uint64_t index, std::span<const std::span<uint8_t>> parts)
{
    uint64_t size = 0;
    for (const auto& part : parts)
        size += part.size();
    {
        std::lock_guard guard(lock_);
        // A record already noted keeps its first digest.
        if (!begun_ || index >= records_ || size != recordSize_ || noted_[static_cast<std::size_t>(index)])
            return;
    }
    // The bytes are digested without the lock, so threads reading different records do not wait
    // for each other here.
    ContentDigest digest;
    for (const auto& part : parts)
        digest.Add(part.data(), part.size());
    const Piece piece = digest.Value();
    std::lock_guard guard(lock_);
    // Digest and flag change under one lock, so Finish cannot meet a flag without its digest.
    pieces_[static_cast<std::size_t>(index)] = piece;
    noted_[static_cast<std::size_t>(index)] = 1;
}

void RecordingDigest::NoteRecords(uint64_t first, std::span<const uint8_t> bytes)
{
    uint64_t size;
    {
        // The lock must be free again before NoteRecord takes it, since std::mutex is not
        // recursive.
        std::lock_guard guard(lock_);
        size = recordSize_;
    }
    if (size == 0)
        return;
    // Only whole records are noted: with 100-byte records, 250 bytes from record 7 note 7 and 8
    // and leave the last 50 bytes out.
    for (uint64_t at = 0; at + size <= bytes.size(); at += size) {
        std::span<uint8_t> record(const_cast<uint8_t*>(bytes.data() + at), static_cast<std::size_t>(size));
        const std::span<uint8_t> parts[] = {record};
        NoteRecord(first + at / size, parts);
    }
}

uint64_t RecordingDigest::Noted() const
{
    std::lock_guard guard(lock_);
    return static_cast<uint64_t>(std::count(noted_.begin(), noted_.end(), 1));
}

std::string RecordingDigest::Finish(const fs::path& path)
{
    std::lock_guard guard(lock_);
    if (!begun_)
        return {};
    // O_NONBLOCK keeps the open from hanging on a pipe without a writer; the regular-file test
    // below then refuses it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return {};
    struct stat st {};
    std::vector<uint8_t> buffer;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == length_ &&
              headerSize_ + records_ * recordSize_ <= length_;
    ContentDigest whole;
    whole.AddText("kvd raw recording digest 1");
    whole.AddValue(length_);
    whole.AddValue(records_);
    auto piece = [&](uint64_t offset, uint64_t size) {
        // Each piece enters as its own 16-byte digest, just as a noted record does, so the result
        // does not depend on who read it.
        ContentDigest d;
        ok = ok && DigestRange(fd, offset, size, buffer, d);
        const Piece value = d.Value();
        whole.Add(value.data(), value.size());
    };
    if (ok)
        piece(0, headerSize_);
    for (uint64_t i = 0; ok && i < records_; ++i) {
        if (noted_[static_cast<std::size_t>(i)]) {
            whole.Add(pieces_[static_cast<std::size_t>(i)].data(), 16);
        } else {
            piece(headerSize_ + i * recordSize_, recordSize_);
        }
    }
    // The tail may be empty and still adds a digest, so the sequence is header, records, tail in
    // each case.
    if (ok)
        piece(headerSize_ + records_ * recordSize_, length_ - headerSize_ - records_ * recordSize_);
    ::close(fd);
    begun_ = false;
    return ok ? Hex(whole.Value()) : std::string();
}

std::string RecordingDigest::OfFile(const fs::path& path)
{
    RecordingDigest digest;
    {
        RawFileReader reader;
        std::error_code ec;
        const uint64_t length = fs::file_size(path, ec);
        if (ec)
            return {};
        if (reader.Open(path) && reader.FileLength() == length)
            digest.Begin(length, sizeof(RawFileHeader), reader.RecordCount(), reader.Layout().RecordSize());
        else
            digest.Begin(length, length, 0, 0);  // no recording: the whole file is one piece
    }
    // No record was noted, so Finish reads each piece from the file.
    return digest.Finish(path);
}

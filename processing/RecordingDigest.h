#pragma once
// A digest of every byte of a raw recording, taken while the engines read it: each line record
// is digested by whichever engine reads it, in any order, and the header, the tail (trailer)
// and any record no engine read are read at the end. The same value comes from one read of the
// whole file (OfFile), so a recording met later can be told the same, byte for byte, as the one
// processed.
//
// The value: ContentDigest (128 bits) over a label, the file's length and record count, and the
// digests of its pieces in file order - the header, each line record, the bytes behind the last
// whole record - as 32 lower-case hex digits. A file that is no readable recording is one piece.
#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <vector>

class RecordingDigest {
public:
    // Starts over for a recording of `records` whole line records of `recordSize` bytes behind
    // a header of `headerSize` bytes, `length` bytes in all.
    void Begin(uint64_t length, uint64_t headerSize, uint64_t records, uint64_t recordSize);
    // Record `index` as read: its bytes in consecutive parts from the record's start. Parts that
    // are not the whole record are passed over (the record is read again at the end). Safe from
    // any thread.
    void NoteRecord(uint64_t index, std::span<const std::span<uint8_t>> parts);
    void NoteRecords(uint64_t first, std::span<const uint8_t> bytes);
    // The digest, reading from `path` the pieces not noted; empty when the file cannot be read
    // or is no longer the length begun with.
    std::string Finish(const std::filesystem::path& path);
    // Records noted since Begin (for tests: what the engines' reads gave).
    uint64_t Noted() const;

    // The digest of the file read whole; empty when it cannot be read.
    static std::string OfFile(const std::filesystem::path& path);

private:
    using Piece = std::array<std::uint8_t, 16>;
    mutable std::mutex lock_;
    uint64_t length_ = 0, headerSize_ = 0, records_ = 0, recordSize_ = 0;
    std::vector<Piece> pieces_;
    std::vector<std::uint8_t> noted_;
    bool begun_ = false;
};

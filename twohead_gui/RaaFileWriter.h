#pragma once
// The file under an open .raa archive. Records are built straight into a 256 KiB buffer that goes
// to the file in one write when full, so a record is copied once on its way to the file (the
// stream's own buffering is off). Nothing is lost at a close: the last buffer is written, the
// line counts are patched in, and only then is the file closed.
//
// The writer knows where each header and record ends, so it knows which of them the file holds
// whole. When a write fails (a full disk), the close cuts the file back to the end of its last
// whole record and the counts it patches in are those of the records the file holds.
//
// One caller at a time (the archive's lock).
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <vector>

class RaaFileWriter {
public:
    static constexpr size_t kBufferBytes = 1 << 18;
    // What a committed block is: the file's header, or a record of head 1 or head 2.
    enum class Block : int8_t { Header = -1, Head1 = 0, Head2 = 1 };

    RaaFileWriter() : buffer_(kBufferBytes) {}
    ~RaaFileWriter() { Close(); }
    RaaFileWriter(const RaaFileWriter&) = delete;
    RaaFileWriter& operator=(const RaaFileWriter&) = delete;

    // Creates the file; the errno when it could not. A file that exists is never opened, and so
    // never emptied: EEXIST.
    int Open(const std::filesystem::path& path);
    bool IsOpen() const { return file_ != nullptr; }

    // Room for `bytes` more at the end of the data; null when a write failed (Error()).
    uint8_t* Reserve(size_t bytes);
    void Commit(size_t bytes, Block block);
    bool Append(std::span<const uint8_t> bytes, Block block);
    // errno of the first failed write, 0 while all went well.
    int Error() const { return error_; }

    // Writes everything; after a failed write cuts the file back to its last whole record; with
    // `writeCounts` patches in the counts of the records the file holds (when it holds its whole
    // header); closes. The errno of the first failure, 0 when everything committed is in the file.
    int Close(bool writeCounts = false);

    // Records of head 1 (0) or head 2 (1) committed since the file was opened; and of those,
    // the ones the file holds whole. After a close: what the closed file holds.
    uint64_t Committed(int head) const { return committed_[head == 0 ? 0 : 1]; }
    uint64_t Held(int head) const { return held_[head == 0 ? 0 : 1]; }
    // Bytes cut off the end of the file at the close (part of a record a full disk took).
    uint64_t CutBytes() const { return cut_; }

private:
    struct Mark {
        uint64_t end;  // offset in the file just past the block
        Block block;
    };
    bool Flush();
    void WriteCounts();

    std::FILE* file_ = nullptr;
    std::vector<uint8_t> buffer_;
    size_t used_ = 0;
    int error_ = 0;
    uint64_t written_ = 0;  // bytes that reached the file
    uint64_t whole_ = 0;    // end of the last whole block in the file
    uint64_t committed_[2] = {0, 0};
    uint64_t held_[2] = {0, 0};
    uint64_t cut_ = 0;
    bool headerWhole_ = false;
    std::vector<Mark> pending_;  // blocks in the buffer, in file order
};

#pragma once
// The file under an open .raa archive. Records are built straight into a 256 KiB buffer that goes
// to the file in one write when full, so a record is copied once on its way to the file (the
// stream's own buffering is off). Nothing is lost at a close: the last buffer is written, the
// line counts are patched in, and only then is the file closed.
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
    void Commit(size_t bytes) { used_ += bytes; }
    bool Append(std::span<const uint8_t> bytes);
    // errno of the first failed write, 0 while all went well.
    int Error() const { return error_; }

    // Writes everything, then `patch` at `offset` (when not empty), and closes. The errno of the
    // first failure, 0 when the file is whole.
    int Close(size_t offset = 0, std::span<const uint8_t> patch = {});

private:
    bool Flush();

    std::FILE* file_ = nullptr;
    std::vector<uint8_t> buffer_;
    size_t used_ = 0;
    int error_ = 0;
};

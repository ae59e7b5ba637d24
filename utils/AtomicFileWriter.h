#pragma once
// A file that appears under its name only when it is complete: every program's outputs, settings,
// configurations, layer and pattern files and records are written through it. The bytes go to
// "<name>.<process id>.part" beside it (two programs writing one folder never share a temporary); Commit() flushes them to the disk and renames the file into place.
// A crash, a full disk or a failed write therefore never leaves a file under the final name that
// looks finished: the job thread takes an existing output as done, so a truncated one would
// never be redone. An uncommitted file is removed when the object goes.
//
// Every write is checked; after the first failure the file stays failed and Commit() refuses.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <memory>

// The temporary name of `finalPath` for this process: "<finalPath>.<process id>.part", or, where
// that would pass the file system's limit of a name, "<folder>/<stand-in>.<process id>.part".
std::filesystem::path TemporaryPathOf(const std::filesystem::path& finalPath);
// What stands for a file name too long to bear a temporary ending: "." and 16 hex digits of
// FNV-1a 64 of the name in lower case (ASCII), so that whoever looks for the parts of an output,
// its name spelt in any case, finds them.
std::string LongNameStandIn(const std::string& name);

// Replaces the file at `path` by `bytes` whole or not at all: written beside it, synced and renamed
// over it, so a full disk, a failed write or a kill at any moment leaves the earlier file as it
// was. Empty when the file is in place; otherwise what failed, naming the file.
std::string ReplaceFileWhole(const std::filesystem::path& path, std::span<const uint8_t> bytes);
inline std::string ReplaceFileWhole(const std::filesystem::path& path, std::string_view bytes)
{
    return ReplaceFileWhole(path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

class AtomicFileWriter {
public:
    AtomicFileWriter() = default;
    ~AtomicFileWriter();
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

    // Creates (or empties) the temporary file of `finalPath`.
    bool Open(const std::filesystem::path& finalPath);
    bool Write(std::span<const uint8_t> bytes);
    bool Write(const void* data, size_t size)
    {
        return Write(std::span<const uint8_t>(static_cast<const uint8_t*>(data), size));
    }
    // The most one Reserve() hands out.
    static constexpr size_t kMaxReserve = 64 * 1024;
    // Room for `size` bytes (at most kMaxReserve) at the end of the file, to be filled before the
    // next call (encoders write their records straight into the buffer). Null when the file has
    // failed.
    uint8_t* Reserve(size_t size);
    // Writes the bytes at `offset` from the start (a header completed at the end, a count
    // corrected); the write position of later appends is not moved.
    bool WriteAt(uint64_t offset, std::span<const uint8_t> bytes);
    // Flush, sync, close and rename to the final name. False (and the temporary removed) when
    // anything failed on the way.
    bool Commit();
    // Drops the temporary file; the final name is untouched.
    void Abandon();

    bool IsOpen() const { return fd_ >= 0; }
    bool Failed() const { return failed_; }
    const std::string& Error() const { return error_; }
    const std::filesystem::path& FinalPath() const { return finalPath_; }
    const std::filesystem::path& TemporaryPath() const { return tempPath_; }

private:
    // Every buffered byte to the file.
    bool Flush();
    // The buffered bytes up to the last chunk boundary of the file they reach; the rest (less
    // than a chunk) moves to the front of the buffer.
    bool FlushWholeChunks();
    // `size` bytes to the end of the file, with the early start of the disk's work.
    bool WriteOut(const uint8_t* data, size_t size);
    bool Fail(const char* what);

    int fd_ = -1;
    bool failed_ = false;
    std::string error_;
    std::filesystem::path finalPath_;
    std::filesystem::path tempPath_;
    std::unique_ptr<uint8_t[]> buffer_;
    size_t used_ = 0;
    uint64_t written_ = 0;        // bytes handed to the file so far
    uint64_t writebackFrom_ = 0;  // start of the stretch not yet sent to the disk
};

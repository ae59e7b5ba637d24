#pragma once
// A file that appears under its name only when it is complete: every program's outputs, settings,
// configurations, layer and pattern files and records are written through it. The bytes go to
// "<name>.<process id>.part" beside it (two programs writing one folder never share a temporary;
// in a folder several nodes share, "<name>.<host>.<process id>-<serial>.tmp"); Commit() flushes
// them to the disk and renames the file into place.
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

#include "utils/EarlyWriteback.h"

// How a file is replaced beyond the usual way.
struct ReplaceOptions {
    // The folder is shared by several nodes (a survey's target folder), where two processes of one
    // id may write the same file at once: the temporary is "<name>.<host>.<process id>-<serial>.tmp"
    // (SharedTemporaryPathOf), made only where no file of that name is (O_EXCL) and never through
    // a symbolic link, with permissions 0644 whatever the process's umask grants.
    bool sharedFolder = false;
    // After the rename the folder is synced too, so the new name itself survives a power cut.
    bool syncFolder = false;
};

// The temporary name of `finalPath` for this process: "<finalPath>.<process id>.part", or, where
// that would pass the file system's limit of a name, "<folder>/<stand-in>.<process id>.part".
std::filesystem::path TemporaryPathOf(const std::filesystem::path& finalPath);
// A temporary name of `finalPath` no other process on any node takes, this process's next:
// "<finalPath>.<host>.<process id>-<serial>.tmp", or, where that would pass the file system's limit
// of a name, "<folder>/<stand-in>.<host>.<process id>-<serial>.tmp". A '/' in the host name
// becomes '_'.
std::filesystem::path SharedTemporaryPathOf(const std::filesystem::path& finalPath);
// What stands for a file name too long to bear a temporary ending: "." and 16 hex digits of
// FNV-1a 64 of the name in lower case (ASCII), so that whoever looks for the parts of an output,
// its name spelt in any case, finds them.
std::string LongNameStandIn(const std::string& name);

// Replaces the file at `path` by `bytes` whole or not at all: written beside it, synced and renamed
// over it, so a full disk, a failed write or a kill at any moment leaves the earlier file as it
// was. Empty when the file is in place; otherwise what failed, naming the file.
std::string ReplaceFileWhole(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                             ReplaceOptions options = {});
inline std::string ReplaceFileWhole(const std::filesystem::path& path, std::string_view bytes,
                                    ReplaceOptions options = {})
{
    return ReplaceFileWhole(path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
                            options);
}

// The last step of the same for a file another writer built complete under `temporary` (a
// library that writes by name, as the E57 layer does, into TemporaryPathOf(path)): synced and
// renamed over `path`. Empty when the file is in place; otherwise what failed, naming the file,
// and the temporary is gone.
std::string PublishWhole(const std::filesystem::path& temporary, const std::filesystem::path& path,
                         ReplaceOptions options = {});

class AtomicFileWriter {
public:
    AtomicFileWriter() = default;
    ~AtomicFileWriter();
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

    // Creates (or empties) the temporary file of `finalPath`.
    bool Open(const std::filesystem::path& finalPath, ReplaceOptions options = {});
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
    ReplaceOptions options_;
    bool failed_ = false;
    std::string error_;
    std::filesystem::path finalPath_;
    std::filesystem::path tempPath_;
    std::unique_ptr<uint8_t[]> buffer_;
    size_t used_ = 0;
    uint64_t written_ = 0;        // bytes handed to the file so far
    // The disk starts on each stretch of 4 MB while the rest is still being made.
    EarlyWriteback writeback_{4u << 20};
};

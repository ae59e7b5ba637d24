#include "utils/AtomicFileWriter.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Bytes go to the file in whole chunks that start and end on multiples of this size in the file.
// Few system calls, and aligned so the kernel can keep the file in large pages: a write ending
// inside a page makes the next one start there, and the page cache then falls back to single
// pages, slower to fill, to drop when the file is replaced and to read back. (Writes of a quarter
// megabyte took about two thirds of the time of 64 KiB ones, which took less than writes ending
// on record boundaries; a megabyte no longer stays in the processor's cache.)
constexpr size_t kChunk = 256 * 1024;
// A chunk and the largest room one Reserve() asks for: whole chunks go out, the part-filled one
// moves to the front. Reused from the heap without new page faults for every file.
constexpr size_t kBufferSize = kChunk + AtomicFileWriter::kMaxReserve;

bool WriteAll(int fd, const uint8_t* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// This node's name as it may stand in a file name.
std::string HostName()
{
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
        return "host";
    std::string text = name;
    std::replace(text.begin(), text.end(), '/', '_');
    return text;
}

// `ending` put to the name of `finalPath`, or to its stand-in where the name would grow too long.
std::filesystem::path WithEnding(const std::filesystem::path& finalPath, const std::string& ending)
{
    const std::string name = finalPath.filename().string();
    if (name.size() + ending.size() > NAME_MAX)
        return finalPath.parent_path() / (LongNameStandIn(name) + ending);
    std::filesystem::path temporary = finalPath;
    temporary += ending;
    return temporary;
}

// The new name made lasting, as far as the file system lets a folder be synced: where it cannot
// be, the rename has still happened and the file is whole under one name or the other.
void SyncFolderOf(const std::filesystem::path& file)
{
    const std::filesystem::path parent = file.parent_path();
    const int dir = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return;
    ::fsync(dir);
    ::close(dir);
}

// What failed on `temporary`, with the system's reason.
std::string Failure(const char* what, const std::filesystem::path& temporary, int err)
{
    return std::string(what) + " " + temporary.string() + ": " + std::strerror(err);
}

}  // namespace

std::string LongNameStandIn(const std::string& name)
{
    uint64_t hash = 0xcbf29ce484222325ull;
    for (const char c : name) {
        hash ^= static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        hash *= 0x100000001b3ull;
    }
    char text[18];
    std::snprintf(text, sizeof text, ".%016llx", static_cast<unsigned long long>(hash));
    return text;
}

std::filesystem::path TemporaryPathOf(const std::filesystem::path& finalPath)
{
    return WithEnding(finalPath, "." + std::to_string(::getpid()) + ".part");
}

std::filesystem::path SharedTemporaryPathOf(const std::filesystem::path& finalPath)
{
    static std::atomic<unsigned> serial{0};
    return WithEnding(finalPath, "." + HostName() + "." + std::to_string(::getpid()) + "-" +
                                     std::to_string(serial.fetch_add(1)) + ".tmp");
}

std::string ReplaceFileWhole(const std::filesystem::path& path, std::span<const uint8_t> bytes, ReplaceOptions options)
{
    AtomicFileWriter file;
    if (file.Open(path, options) && file.Write(bytes) && file.Commit())
        return {};
    return path.string() + " not saved: " + file.Error();
}

std::string PublishWhole(const std::filesystem::path& temporary, const std::filesystem::path& path,
                         ReplaceOptions options)
{
    // The data reach the disk before the name does, so a power cut cannot leave an empty or
    // partial file under the final name.
    const int fd = ::open(temporary.c_str(), O_RDONLY | O_CLOEXEC);
    std::string failed;
    if (fd < 0) {
        failed = Failure("cannot open", temporary, errno);
    } else {
        const bool synced = ::fsync(fd) == 0;
        const int err = errno;
        if (::close(fd) != 0 && synced)
            failed = Failure("cannot close", temporary, errno);
        else if (!synced)
            failed = Failure("cannot sync", temporary, err);
    }
    if (failed.empty() && std::rename(temporary.c_str(), path.c_str()) != 0)
        failed = Failure("cannot rename", temporary, errno);
    if (!failed.empty()) {
        std::remove(temporary.c_str());
        return path.string() + " not saved: " + failed;
    }
    if (options.syncFolder)
        SyncFolderOf(path);
    return {};
}

AtomicFileWriter::~AtomicFileWriter() { Abandon(); }

bool AtomicFileWriter::Open(const std::filesystem::path& finalPath, ReplaceOptions options)
{
    Abandon();
    options_ = options;
    finalPath_ = finalPath;
    tempPath_ = options.sharedFolder ? SharedTemporaryPathOf(finalPath) : TemporaryPathOf(finalPath);
    failed_ = false;
    error_.clear();
    used_ = 0;
    written_ = 0;
    writeback_.Restart();
    if (options.sharedFolder) {
        // The name is this live process's own on this node: a file under it is a crashed
        // writer's of the same id. Made afresh, never through a link another user put there.
        ::unlink(tempPath_.c_str());
        fd_ = ::open(tempPath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    } else {
        fd_ = ::open(tempPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    }
    if (fd_ < 0)
        return Fail("cannot create");
    if (!buffer_)
        buffer_.reset(new uint8_t[kBufferSize]);
    return true;
}

bool AtomicFileWriter::Write(std::span<const uint8_t> bytes)
{
    if (fd_ < 0 || failed_)
        return false;
    const uint8_t* from = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        // Whole chunks of a long span go straight from the caller's memory when the buffer is
        // empty at a chunk boundary of the file.
        if (used_ == 0 && written_ % kChunk == 0 && left >= kChunk) {
            const size_t whole = left / kChunk * kChunk;
            if (!WriteOut(from, whole))
                return false;
            from += whole;
            left -= whole;
            continue;
        }
        const size_t n = std::min(left, kBufferSize - used_);
        std::memcpy(buffer_.get() + used_, from, n);
        used_ += n;
        from += n;
        left -= n;
        if (used_ == kBufferSize && !FlushWholeChunks())
            return false;
    }
    return true;
}

uint8_t* AtomicFileWriter::Reserve(size_t size)
{
    if (fd_ < 0 || failed_ || size > kMaxReserve)
        return nullptr;
    // After the whole chunks are out less than one is left, so the room always fits.
    if (used_ + size > kBufferSize && !FlushWholeChunks())
        return nullptr;
    uint8_t* at = buffer_.get() + used_;
    used_ += size;
    return at;
}

bool AtomicFileWriter::WriteAt(uint64_t offset, std::span<const uint8_t> bytes)
{
    if (fd_ < 0 || failed_)
        return false;
    const uint64_t end = offset + bytes.size();
    // Beyond the bytes made so far: everything out first, then the write extends the file.
    const bool beyondEnd = end > written_ + used_;
    if (beyondEnd && !Flush())
        return false;
    // The part the file already holds is written in place; the part still in the buffer is
    // corrected there, so the chunks keep their boundaries.
    const size_t inFile = beyondEnd          ? bytes.size()
                          : offset >= written_ ? 0
                                               : static_cast<size_t>(std::min<uint64_t>(bytes.size(), written_ - offset));
    size_t done = 0;
    while (done < inFile) {
        const ssize_t n = ::pwrite(fd_, bytes.data() + done, inFile - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return Fail("cannot write");
        done += static_cast<size_t>(n);
    }
    if (inFile < bytes.size())
        std::memcpy(buffer_.get() + (offset + inFile - written_), bytes.data() + inFile, bytes.size() - inFile);
    return true;
}

bool AtomicFileWriter::WriteOut(const uint8_t* data, size_t size)
{
    const bool ok = WriteAll(fd_, data, size);
    written_ += size;
    if (!ok)
        return Fail("cannot write");
    writeback_.Written(fd_, written_);
    return true;
}

bool AtomicFileWriter::FlushWholeChunks()
{
    const uint64_t boundary = (written_ + used_) / kChunk * kChunk;
    if (boundary <= written_)
        return true;
    const auto out = static_cast<size_t>(boundary - written_);
    if (!WriteOut(buffer_.get(), out)) {
        used_ = 0;
        return false;
    }
    used_ -= out;
    std::memmove(buffer_.get(), buffer_.get() + out, used_);
    return true;
}

bool AtomicFileWriter::Flush()
{
    if (used_ == 0)
        return true;
    const size_t size = used_;
    used_ = 0;
    return WriteOut(buffer_.get(), size);
}

bool AtomicFileWriter::Commit()
{
    if (fd_ < 0 || failed_) {
        Abandon();
        return false;
    }
    // The data reach the disk before the name does, so a power cut cannot leave an empty or
    // partial file under the final name.
    if (!Flush() || ::fsync(fd_) != 0) {
        if (!failed_)
            Fail("cannot sync");
        Abandon();
        return false;
    }
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
        Fail("cannot close");
        std::remove(tempPath_.c_str());
        return false;
    }
    if (std::rename(tempPath_.c_str(), finalPath_.c_str()) != 0) {
        Fail("cannot rename");
        std::remove(tempPath_.c_str());
        return false;
    }
    if (options_.syncFolder)
        SyncFolderOf(finalPath_);
    return true;
}

void AtomicFileWriter::Abandon()
{
    if (fd_ < 0)
        return;
    ::close(fd_);
    fd_ = -1;
    std::remove(tempPath_.c_str());
    used_ = 0;
}

bool AtomicFileWriter::Fail(const char* what)
{
    const int err = errno;
    failed_ = true;
    error_ = Failure(what, tempPath_, err);
    return false;
}

#include "processing/AtomicFileWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Large enough that the per-call cost of write(2) disappears behind the copying, small enough to
// stay in the cache and be reused from the heap without new page faults for every file.
constexpr size_t kBufferSize = 64 * 1024;
// The disk starts on each stretch of this many bytes while the rest is still being made, so the
// sync before the rename has little left to wait for.
constexpr uint64_t kWritebackStretch = 4u << 20;
// The first page is left to the final sync: file headers are completed last (WriteAt), and a
// page already on its way to the disk would hold up that write until it got there.
constexpr uint64_t kHeadPage = 4096;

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

}  // namespace

std::filesystem::path TemporaryPathOf(const std::filesystem::path& finalPath)
{
    std::filesystem::path temporary = finalPath;
    temporary += "." + std::to_string(::getpid()) + ".part";
    return temporary;
}

AtomicFileWriter::~AtomicFileWriter() { Abandon(); }

bool AtomicFileWriter::Open(const std::filesystem::path& finalPath)
{
    Abandon();
    finalPath_ = finalPath;
    tempPath_ = TemporaryPathOf(finalPath);
    failed_ = false;
    error_.clear();
    used_ = 0;
    written_ = 0;
    writebackFrom_ = kHeadPage;
    fd_ = ::open(tempPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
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
    if (used_ + bytes.size() > kBufferSize) {
        if (!Flush())
            return false;
        if (bytes.size() >= kBufferSize) {
            if (!WriteAll(fd_, bytes.data(), bytes.size()))
                return Fail("cannot write");
            written_ += bytes.size();
            return true;
        }
    }
    std::memcpy(buffer_.get() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
    return true;
}

uint8_t* AtomicFileWriter::Reserve(size_t size)
{
    if (fd_ < 0 || failed_ || size > kBufferSize)
        return nullptr;
    if (used_ + size > kBufferSize && !Flush())
        return nullptr;
    uint8_t* at = buffer_.get() + used_;
    used_ += size;
    return at;
}

bool AtomicFileWriter::WriteAt(uint64_t offset, std::span<const uint8_t> bytes)
{
    if (fd_ < 0 || failed_ || !Flush())
        return false;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return Fail("cannot write");
        done += static_cast<size_t>(n);
    }
    return true;
}

bool AtomicFileWriter::Flush()
{
    if (used_ == 0)
        return true;
    const bool ok = WriteAll(fd_, buffer_.get(), used_);
    written_ += used_;
    used_ = 0;
    if (!ok)
        return Fail("cannot write");
    if (written_ > writebackFrom_ && written_ - writebackFrom_ >= kWritebackStretch) {
        ::sync_file_range(fd_, static_cast<off_t>(writebackFrom_), static_cast<off_t>(written_ - writebackFrom_),
                          SYNC_FILE_RANGE_WRITE);
        writebackFrom_ = written_;
    }
    return true;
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
    error_ = std::string(what) + " " + tempPath_.string() + ": " + std::strerror(err);
    return false;
}

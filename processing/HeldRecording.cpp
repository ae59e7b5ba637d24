#include "processing/HeldRecording.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <utility>

#include "processing/RecordingDigest.h"

namespace {

// Up to `bytes.size()` bytes from the start of `fd`; how many were read.
std::size_t ReadStart(int fd, std::span<uint8_t> bytes)
{
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

}  // namespace

HeldRecording::~HeldRecording()
{
    Close();
}

HeldRecording::HeldRecording(HeldRecording&& other) noexcept
{
    *this = std::move(other);
}

HeldRecording& HeldRecording::operator=(HeldRecording&& other) noexcept
{
    if (this != &other) {
        Close();
        m_fd = std::exchange(other.m_fd, -1);
        m_notices = std::exchange(other.m_notices, -1);
        m_readEnded = other.m_readEnded;
        m_writtenBeforeRead = other.m_writtenBeforeRead;
        m_writtenAfterRead = other.m_writtenAfterRead;
        m_path = std::move(other.m_path);
        m_device = other.m_device;
        m_inode = other.m_inode;
        m_size = other.m_size;
        m_writtenSeconds = other.m_writtenSeconds;
        m_writtenNanoseconds = other.m_writtenNanoseconds;
        m_changedSeconds = other.m_changedSeconds;
        m_changedNanoseconds = other.m_changedNanoseconds;
        m_header = other.m_header;
        m_headerBytes = other.m_headerBytes;
    }
    return *this;
}

bool HeldRecording::Open(const std::filesystem::path& path)
{
    Close();
    m_path = path;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    m_fd = fd;
    m_device = static_cast<uint64_t>(st.st_dev);
    m_inode = static_cast<uint64_t>(st.st_ino);
    m_size = static_cast<uint64_t>(st.st_size);
    m_writtenSeconds = st.st_mtim.tv_sec;
    m_writtenNanoseconds = st.st_mtim.tv_nsec;
    m_changedSeconds = st.st_ctim.tv_sec;
    m_changedNanoseconds = st.st_ctim.tv_nsec;
    m_headerBytes = ReadStart(fd, m_header);
    m_readEnded = false;
    m_writtenBeforeRead = false;
    m_writtenAfterRead = false;
    // The held file closed after being opened for writing, from now on, whatever its name
    // becomes: every write (a cut and a write back too) is made through such an opening. A
    // touch gives none; nor does a time set alone, which the file system's modify notice also
    // reports. Without the notices a write before the read goes untold.
    m_notices = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_notices >= 0 && ::inotify_add_watch(m_notices, ReadPath().c_str(), IN_CLOSE_WRITE) < 0) {
        ::close(m_notices);
        m_notices = -1;
    }
    return true;
}

void HeldRecording::Close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    if (m_notices >= 0)
        ::close(m_notices);
    m_notices = -1;
}

void HeldRecording::TakeNotices() const
{
    if (m_notices < 0)
        return;
    // Any notice is a write (an overflowing queue too); the events themselves need no reading.
    alignas(struct inotify_event) char events[4096];
    for (;;) {
        const ssize_t n = ::read(m_notices, events, sizeof events);
        if (n > 0) {
            (m_readEnded ? m_writtenAfterRead : m_writtenBeforeRead) = true;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
}

void HeldRecording::BeginRead() const
{
    TakeNotices();
    m_writtenBeforeRead = m_writtenBeforeRead || m_writtenAfterRead;
    m_writtenAfterRead = false;
    m_readEnded = false;
}

void HeldRecording::EndRead() const
{
    TakeNotices();
    m_readEnded = true;
}

std::filesystem::path HeldRecording::ReadPath() const
{
    // Without the process's file table to open it by (no /proc), the name is all there is.
    static const bool haveFdNames = std::filesystem::is_directory("/proc/self/fd");
    if (m_fd < 0 || !haveFdNames)
        return m_path;
    return std::filesystem::path("/proc/self/fd") / std::to_string(m_fd);
}

bool HeldRecording::HoldsTheBytesRead(const std::filesystem::path& path, const std::string& readDigest) const
{
    if (readDigest.empty())
        return false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::array<uint8_t, sizeof(RawFileHeader)> header{};
    const std::size_t got = ReadStart(fd, header);
    ::close(fd);
    return got == m_headerBytes && std::equal(header.begin(), header.begin() + got, m_header.begin()) &&
           RecordingDigest::OfFile(path) == readDigest;
}

HeldRecording::Change HeldRecording::Compare(const std::string& readDigest) const
{
    Change change;
    change.sizeThen = m_size;
    change.sizeNow = m_size;
    if (m_fd < 0)
        return change;
    struct stat held{};
    if (::fstat(m_fd, &held) == 0)
        change.sizeNow = static_cast<uint64_t>(held.st_size);
    struct stat named{};
    if (::stat(m_path.c_str(), &named) != 0) {
        change.kind = Kind::Deleted;
    } else if (static_cast<uint64_t>(named.st_dev) != m_device || static_cast<uint64_t>(named.st_ino) != m_inode) {
        if (!HoldsTheBytesRead(m_path, readDigest))
            change.kind = Kind::Replaced;
    } else if (change.sizeNow < m_size) {
        change.kind = Kind::Cut;
    } else if (change.sizeNow > m_size) {
        change.kind = Kind::Grown;
    } else {
        // A write within the file system's time step moves no time: its notice still tells it.
        TakeNotices();
        const bool timesMoved = held.st_mtim.tv_sec != m_writtenSeconds || held.st_mtim.tv_nsec != m_writtenNanoseconds ||
                                held.st_ctim.tv_sec != m_changedSeconds || held.st_ctim.tv_nsec != m_changedNanoseconds;
        if (timesMoved || m_writtenBeforeRead || m_writtenAfterRead) {
            if (!HoldsTheBytesRead(ReadPath(), readDigest))
                change.kind = Kind::Rewritten;
            else if (m_writtenBeforeRead)
                change.kind = Kind::WrittenBeforeRead;  // the bytes read are those written since the load
        }
    }
    return change;
}

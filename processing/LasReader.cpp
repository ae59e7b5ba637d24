#include "processing/LasReader.h"

#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <type_traits>

namespace {

constexpr std::size_t kLegacyHeaderSize = 227;
constexpr std::size_t kLas14HeaderSize = 375;
// Records converted in one step.
constexpr std::size_t kReadBlock = 4096;
// Bytes one system call brings in ahead of the records asked for: readers ask for a block of
// about a thousand records at a time, and a call costs as much as copying tens of kilobytes.
// Small enough to stay in the processor's cache while the records are unpacked.
constexpr std::size_t kReadAhead = 1 << 18;

// The shortest record of each point format this reader takes.
constexpr std::array<uint16_t, 6> kMinRecordLength = {20, 28, 26, 34, 57, 63};

template <typename T>
T At(const uint8_t* bytes, std::size_t offset)
{
    T value;
    std::memcpy(&value, bytes + offset, sizeof(T));
    return value;
}

}  // namespace

LasReader::LasReader() = default;
LasReader::~LasReader() = default;

bool LasReader::Fail(std::string message)
{
    error_ = path_.string() + ": " + std::move(message);
    file_.reset();
    return false;
}

bool LasReader::Open(const std::filesystem::path& path)
{
    file_.reset();
    path_ = path;
    header_ = {};
    readable_ = read_ = 0;
    aheadAt_ = aheadSize_ = 0;
    finished_ = false;
    error_.clear();

    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec)
        return Fail("cannot be read (" + ec.message() + ")");
    file_.reset(std::fopen(path.c_str(), "rb"));
    if (!file_)
        return Fail(std::string("cannot be opened (") + std::strerror(errno) + ")");
    std::array<uint8_t, kLas14HeaderSize> h{};
    const std::size_t got = std::fread(h.data(), 1, h.size(), file_.get());
    if (got < kLegacyHeaderSize || std::memcmp(h.data(), "LASF", 4) != 0)
        return Fail("is not a LAS file");

    LasHeaderInfo& info = header_;
    info.versionMajor = h[24];
    info.versionMinor = h[25];
    info.headerSize = At<uint16_t>(h.data(), 94);
    info.pointOffset = At<uint32_t>(h.data(), 96);
    info.pointFormat = h[104];
    info.recordLength = At<uint16_t>(h.data(), 105);
    info.pointCount = At<uint32_t>(h.data(), 107);
    for (int i = 0; i < 3; ++i) {
        info.scale[i] = At<double>(h.data(), 131 + 8 * i);
        info.offset[i] = At<double>(h.data(), 155 + 8 * i);
        info.max[i] = At<double>(h.data(), 179 + 16 * i);
        info.min[i] = At<double>(h.data(), 187 + 16 * i);
    }
    // LAS 1.4 keeps a 64-bit count and may leave the legacy one at 0.
    if (info.versionMajor == 1 && info.versionMinor >= 4 && info.headerSize >= kLas14HeaderSize &&
        got >= kLas14HeaderSize && info.pointCount == 0)
        info.pointCount = At<uint64_t>(h.data(), 247);

    if (info.versionMajor != 1 || info.versionMinor > 4)
        return Fail("is LAS version " + std::to_string(info.versionMajor) + "." + std::to_string(info.versionMinor) +
                    ", which cannot be read");
    if (info.headerSize < kLegacyHeaderSize || info.pointOffset < info.headerSize || info.pointOffset > size)
        return Fail("has a damaged header (header size " + std::to_string(info.headerSize) + ", points at byte " +
                    std::to_string(info.pointOffset) + " of " + std::to_string(size) + ")");
    if (info.pointFormat >= kMinRecordLength.size())
        return Fail("holds point format " + std::to_string(info.pointFormat) + ", which cannot be read");
    if (info.recordLength < kMinRecordLength[info.pointFormat])
        return Fail("has records of " + std::to_string(info.recordLength) + " bytes, too short for point format " +
                    std::to_string(info.pointFormat));
    for (int i = 0; i < 3; ++i)
        if (!std::isfinite(info.scale[i]) || info.scale[i] == 0.0 || !std::isfinite(info.offset[i]))
            return Fail("has a scale or offset that is no number");

    const uint64_t whole = (size - info.pointOffset) / info.recordLength;
    readable_ = std::min<uint64_t>(whole, info.pointCount);
    finished_ = info.pointCount == 0;
    return true;
}

bool LasReader::Seek(uint64_t index)
{
    if (!file_ || index > readable_)
        return false;
    read_ = index;
    finished_ = header_.pointCount == 0;
    return true;
}

const uint8_t* LasReader::Window(uint64_t at, std::size_t bytes)
{
    if (at >= aheadAt_ && at + bytes <= aheadAt_ + aheadSize_)
        return ahead_.get() + (at - aheadAt_);
    if (bytes > kReadAhead)
        return nullptr;
    if (!ahead_)
        ahead_.reset(new uint8_t[kReadAhead]);  // filled by the reads, never read unfilled
    // Never ahead beyond the whole records: a cut tail is not read. Whole records only, so the
    // window ends where the next one starts and no byte is read twice.
    const uint64_t end = header_.pointOffset + readable_ * header_.recordLength;
    const uint64_t wholeAhead = kReadAhead / header_.recordLength * header_.recordLength;
    std::size_t size = static_cast<std::size_t>(std::max<uint64_t>(bytes, std::min<uint64_t>(wholeAhead, end - at)));
    aheadSize_ = 0;
    const int fd = ::fileno(file_.get());
    uint8_t* to = ahead_.get();
    uint64_t from = at;
    while (size > 0) {
        const ssize_t got = ::pread(fd, to, size, static_cast<off_t>(from));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return nullptr;
        to += got;
        from += static_cast<uint64_t>(got);
        size -= static_cast<std::size_t>(got);
    }
    aheadAt_ = at;
    aheadSize_ = from - at;
    return ahead_.get();
}

std::size_t LasReader::RecordsInWindow(uint64_t at) const
{
    if (at < aheadAt_ || at >= aheadAt_ + aheadSize_)
        return 0;
    return static_cast<std::size_t>((aheadAt_ + aheadSize_ - at) / header_.recordLength);
}

void LasReader::NoteEnd()
{
    if (file_ && read_ == readable_) {
        if (readable_ < header_.pointCount) {
            Fail("is cut after " + std::to_string(readable_) + " of its " + std::to_string(header_.pointCount) +
                 " points (byte " + std::to_string(header_.pointOffset + readable_ * header_.recordLength) + ")");
        } else {
            finished_ = true;
        }
    }
}

std::span<const uint8_t> LasReader::ViewRecords(std::size_t count)
{
    if (!file_ || read_ >= readable_)
        return {};
    const std::size_t len = header_.recordLength;
    std::size_t n = static_cast<std::size_t>(std::min<uint64_t>({count, readable_ - read_, kReadAhead / len}));
    // What the window still holds is handed out first, even when it is less than asked: blocks
    // that do not divide the window would otherwise have its tail read in once more.
    const uint64_t from = header_.pointOffset + read_ * len;
    if (const std::size_t held = RecordsInWindow(from); held != 0)
        n = std::min(n, held);
    const uint8_t* at = Window(from, n * len);
    if (!at) {
        Fail("cannot be read at point " + std::to_string(read_));
        return {};
    }
    read_ += n;
    NoteEnd();
    return {at, n * len};
}

template <typename Record, typename Convert>
std::size_t LasReader::ReadSpan(std::span<Record> out, Convert convert)
{
    if (!file_)
        return 0;
    const std::size_t len = header_.recordLength;
    std::size_t n = 0;
    while (n < out.size() && read_ < readable_) {
        std::size_t count = static_cast<std::size_t>(
            std::min<uint64_t>({out.size() - n, readable_ - read_, kReadBlock, kReadAhead / len}));
        // The window's own records first (see ViewRecords); the loop takes the rest after.
        const uint64_t from = header_.pointOffset + read_ * len;
        if (const std::size_t held = RecordsInWindow(from); held != 0)
            count = std::min(count, held);
        const uint8_t* r = Window(from, count * len);
        if (!r) {
            Fail("cannot be read at point " + std::to_string(read_));
            break;
        }
        // Records of exactly the caller's layout are one copy; others are converted one by one.
        bool direct = false;
        if constexpr (std::is_same_v<Record, LasRecord>)
            direct = len == sizeof(LasRecord);
        if (direct) {
            std::memcpy(static_cast<void*>(out.data() + n), r, count * len);
        } else {
            for (std::size_t i = 0; i < count; ++i, r += len)
                convert(r, out[n + i]);
        }
        n += count;
        read_ += count;
    }
    NoteEnd();
    return n;
}

std::size_t LasReader::Read(std::span<LasPoint> out)
{
    return ReadSpan(out, [this](const uint8_t* r, LasPoint& p) {
        p.x = At<int32_t>(r, 0) * header_.scale[0] + header_.offset[0];
        p.y = At<int32_t>(r, 4) * header_.scale[1] + header_.offset[1];
        p.z = At<int32_t>(r, 8) * header_.scale[2] + header_.offset[2];
        p.intensity = At<uint16_t>(r, 12);
        p.returnByte = r[14];
        p.classification = r[15];
        p.scanAngleRank = static_cast<int8_t>(r[16]);
        p.userData = r[17];
        p.pointSourceId = At<uint16_t>(r, 18);
    });
}

std::size_t LasReader::ReadRecords(std::span<LasRecord> out)
{
    return ReadSpan(out, [](const uint8_t* r, LasRecord& p) { std::memcpy(&p, r, sizeof p); });
}

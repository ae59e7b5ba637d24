#include "processing/LasReader.h"

#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <type_traits>

namespace {

constexpr std::size_t kLegacyHeaderSize = 227;
constexpr std::size_t kLas14HeaderSize = 375;
// Records read from the file in one call.
constexpr std::size_t kReadBlock = 4096;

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
    if (std::fseek(file_.get(), static_cast<long>(info.pointOffset), SEEK_SET) != 0)
        return Fail("cannot be read");
    finished_ = info.pointCount == 0;
    return true;
}

bool LasReader::Seek(uint64_t index)
{
    if (!file_ || index > readable_)
        return false;
    const uint64_t at = header_.pointOffset + index * header_.recordLength;
    if (::fseeko(file_.get(), static_cast<off_t>(at), SEEK_SET) != 0)
        return Fail("cannot be read at point " + std::to_string(index));
    read_ = index;
    finished_ = header_.pointCount == 0;
    return true;
}

template <typename Record, typename Convert>
std::size_t LasReader::ReadSpan(std::span<Record> out, Convert convert)
{
    if (!file_)
        return 0;
    const std::size_t len = header_.recordLength;
    std::size_t n = 0;
    while (n < out.size() && read_ < readable_) {
        const std::size_t count = static_cast<std::size_t>(std::min<uint64_t>({out.size() - n, readable_ - read_, kReadBlock}));
        // Records of exactly the caller's layout go straight into the caller's span.
        bool direct = false;
        if constexpr (std::is_same_v<Record, LasRecord>)
            direct = len == sizeof(LasRecord);
        if (!direct)
            buffer_.resize(count * len);
        uint8_t* into = direct ? reinterpret_cast<uint8_t*>(out.data() + n) : buffer_.data();
        if (std::fread(into, len, count, file_.get()) != count) {
            Fail("cannot be read at point " + std::to_string(read_));
            break;
        }
        if (!direct) {
            const uint8_t* r = buffer_.data();
            for (std::size_t i = 0; i < count; ++i, r += len)
                convert(r, out[n + i]);
        }
        n += count;
        read_ += count;
    }
    if (file_ && read_ == readable_) {
        if (readable_ < header_.pointCount) {
            Fail("is cut after " + std::to_string(readable_) + " of its " + std::to_string(header_.pointCount) +
                 " points (byte " + std::to_string(header_.pointOffset + readable_ * len) + ")");
        } else {
            finished_ = true;
        }
    }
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

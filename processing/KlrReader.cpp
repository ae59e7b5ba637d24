#include "processing/KlrReader.h"

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstring>

#include "utils/MathConstants.h"

namespace {

// Points read from the file in one call.
constexpr std::size_t kReadBlock = 8192;
// The stream's buffer: one system call brings this many bytes (a call costs as much as copying
// tens of kilobytes, and the file is read front to back); small enough to stay in the
// processor's cache while the points are unpacked.
constexpr std::size_t kStreamBuffer = 1 << 18;

// The fraction and the angle code back to metres and degrees. Multiplying in double precision
// by the reciprocal and rounding once to single precision gives, for every 16-bit value, the
// very float the single-precision divisions (fraction / 65535, code / 1489) give, without a
// division per point.
constexpr double kMetresPerFraction = 1.0 / 65535.0;
constexpr double kDegreesPerAngleCode = 1.0 / 1489.0;

inline void Unpack(const KlrPoint& packed, uint16_t line, float lineAngle, KlrRecord& r)
{
    r.line = line;
    r.lineAngle = lineAngle;
    r.range = static_cast<float>(packed.WholeMetres) +
              static_cast<float>(static_cast<double>(packed.Fraction) * kMetresPerFraction);
    r.mirrorAz = static_cast<float>(static_cast<double>(packed.AngleCode) * kDegreesPerAngleCode);
    r.intensity = packed.Intensity;
}

}  // namespace

KlrRecord UnpackKlrPoint(const KlrPoint& packed, const KlrLineHeader& line)
{
    KlrRecord r;
    Unpack(packed, line.LineNumber, line.LineAngle, r);
    return r;
}

KlrReader::KlrReader() = default;
KlrReader::~KlrReader() = default;

bool KlrReader::Fail(std::string message)
{
    error_ = path_.string() + ": " + std::move(message);
    stopped_ = true;
    finished_ = false;
    return false;
}

bool KlrReader::Open(const std::filesystem::path& path)
{
    file_.reset();
    path_ = path;
    fileSize_ = offset_ = recordsRead_ = pointsClaimed_ = 0;
    lineLeft_ = lineReadable_ = 0;
    finished_ = false;
    stopped_ = true;
    error_.clear();

    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec)
        return Fail("cannot be read (" + ec.message() + ")");
    file_.reset(std::fopen(path.c_str(), "rb"));
    if (!file_)
        return Fail(std::string("cannot be opened (") + std::strerror(errno) + ")");
    if (!streamBuffer_)
        streamBuffer_.reset(new char[kStreamBuffer]);  // the stream fills it before it reads it
    std::setvbuf(file_.get(), streamBuffer_.get(), _IOFBF, kStreamBuffer);
    buffer_.resize(kReadBlock);
    fileSize_ = size;
    if (fileSize_ < sizeof(KlrFileHeader))
        return Fail("is not a KLR file: " + std::to_string(fileSize_) + " bytes, shorter than its " +
                    std::to_string(sizeof(KlrFileHeader)) + "-byte header");
    if (std::fread(&header_, sizeof(header_), 1, file_.get()) != 1)
        return Fail("cannot be read");
    offset_ = sizeof(header_);
    if (header_.FormatWord != kKlrFormatWord || header_.FormatVersion != kKlrFormatVersion)
        return Fail("is not a KLR file (format " + std::to_string(header_.FormatWord) + ", version " +
                    std::to_string(header_.FormatVersion) + ")");
    const double scale = header_.Tail.IntensityScale;
    if (!std::isfinite(scale) || scale <= 0.0)
        return Fail("is not a KLR file (its intensity scale is no number)");

    std::memcpy(reinterpret_cast<uint8_t*>(&raw_) + 4, header_.RawHeaderBytes, sizeof(header_.RawHeaderBytes));
    raw_.MajorVersion = RawFileHeader::kMajorVersion;
    raw_.MinorVersion = RawFileHeader::kMinorVersion;
    geometry_.calibration = &raw_.Calibration;
    geometry_.waterIndex = raw_.Processing.RefractiveIndex;
    geometry_.panRad = static_cast<float>(raw_.PanTiltPosition.Pan) * static_cast<float>(DEG2RAD);
    geometry_.tiltRad = static_cast<float>(raw_.PanTiltPosition.Tilt) * static_cast<float>(DEG2RAD);
    geometry_.lineNumberAsElevation = raw_.Scanner.ScanMode == SCAN_MODE_MOVING_1D;
    stopped_ = false;
    return true;
}

bool KlrReader::NextLine()
{
    const uint64_t left = fileSize_ - offset_;
    if (left == 0) {
        if (pointsClaimed_ != header_.Tail.PointCount)
            return Fail("holds " + std::to_string(pointsClaimed_) + " points where its header declares " +
                        std::to_string(header_.Tail.PointCount));
        finished_ = true;
        stopped_ = true;
        return false;
    }
    if (left < sizeof(KlrLineHeader))
        return Fail("is cut at byte " + std::to_string(fileSize_) + ", inside a line block; the " +
                    std::to_string(recordsRead_) + " whole points before it were read");
    if (std::fread(&line_, sizeof(line_), 1, file_.get()) != 1)
        return Fail("cannot be read at byte " + std::to_string(offset_));
    if (line_.Marker != kKlrLineMarker)
        return Fail("has no line block at byte " + std::to_string(offset_) + " (the file is damaged or not a KLR file)");
    if (pointsClaimed_ + line_.Points > header_.Tail.PointCount)
        return Fail("line " + std::to_string(line_.LineNumber) + " at byte " + std::to_string(offset_) + " claims " +
                    std::to_string(line_.Points) + " points, more than the header declares in all (" +
                    std::to_string(header_.Tail.PointCount) + ")");
    offset_ += sizeof(line_);
    pointsClaimed_ += line_.Points;
    lineLeft_ = line_.Points;
    lineReadable_ = static_cast<uint32_t>(std::min<uint64_t>(line_.Points, (fileSize_ - offset_) / sizeof(KlrPoint)));
    return true;
}

std::size_t KlrReader::Read(std::span<KlrRecord> out)
{
    std::size_t n = 0;
    while (n < out.size() && !stopped_) {
        // Lines without points (a scan line whose points were all dropped) are passed over.
        bool more = true;
        while (more && lineLeft_ == 0)
            more = NextLine();
        if (!more)
            break;
        if (lineReadable_ == 0) {
            Fail("is cut at byte " + std::to_string(fileSize_) + " in line " + std::to_string(line_.LineNumber) + " (" +
                 std::to_string(line_.Points - lineLeft_) + " of its " + std::to_string(line_.Points) +
                 " points); the " + std::to_string(recordsRead_) + " whole points before it were read");
            break;
        }
        const std::size_t count = std::min({out.size() - n, static_cast<std::size_t>(lineReadable_), kReadBlock});
        if (std::fread(buffer_.data(), sizeof(KlrPoint), count, file_.get()) != count) {
            Fail("cannot be read at byte " + std::to_string(offset_));
            break;
        }
        // One plain loop over the block with the line's fields held in registers.
        const uint16_t lineNumber = line_.LineNumber;
        const float lineAngle = line_.LineAngle;
        const KlrPoint* from = buffer_.data();
        KlrRecord* to = out.data() + n;
        for (std::size_t i = 0; i < count; ++i)
            Unpack(from[i], lineNumber, lineAngle, to[i]);
        n += count;
        offset_ += count * sizeof(KlrPoint);
        lineLeft_ -= static_cast<uint32_t>(count);
        lineReadable_ -= static_cast<uint32_t>(count);
        recordsRead_ += count;
    }
    return n;
}

ProcessedPoint KlrReader::ToPoint(const KlrRecord& record) const
{
    ProcessedPoint p;
    ComputePointGeometryFromAngles(geometry_, record.range, record.mirrorAz, record.lineAngle, record.line, p);
    const double counts = record.intensity / header_.Tail.IntensityScale;
    p.amplitude = static_cast<uint16_t>(std::lround(std::min(counts, 65535.0)));
    p.intensity = static_cast<float>(counts);
    p.valid = 1;
    return p;
}

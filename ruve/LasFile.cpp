#include "ruve/LasFile.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace ruve {

namespace {
constexpr PointScale kScale{kLasFullScale};
constexpr std::size_t kViewPiece = 1024;
}  // namespace

LasFile::LasFile() : writer_(kScale, LasRecordRule::ByteFields) {}
LasFile::~LasFile()
{
    if (writing_)
        writer_.Abandon();
}

bool LasFile::OpenWrite(const std::filesystem::path& path, const LasExtent& e)
{
    error_.clear();
    if (writing_)
        writer_.Abandon();
    writing_ = writer_.Open(path);
    if (!writing_) {
        error_ = writer_.Error();
        writer_.Abandon();
        return false;
    }
    writer_.SetBounds({e.maxX, e.minX, e.maxY, e.minY, e.maxZ, e.minZ});
    return true;
}

bool LasFile::WritePoint(double x, double y, double z, float intensity, bool saturated, double scanAngle,
                         double userValue)
{
    if (!writing_ || writer_.Failed())
        return false;
    LasWritePoint p;
    p.x = x;
    p.y = y;
    p.z = z;
    p.intensity = intensity;
    p.edge = saturated;  // the return byte carries the saturation; the intensity stays as measured
    p.firstAngle = scanAngle;
    p.secondAngle = userValue;
    return writer_.Write({&p, 1});
}

bool LasFile::Close()
{
    if (!writing_)
        return false;
    writing_ = false;
    if (!writer_.Commit()) {
        error_ = writer_.Error().empty() ? std::string("the file could not be completed") : writer_.Error();
        return false;
    }
    return true;
}

uint16_t LasFile::ScaleIntensity(float counts) { return ScaleLasIntensity(counts, kScale); }

bool LasFile::OpenRead(const std::filesystem::path& path)
{
    error_.clear();
    auto reader = std::make_unique<LasReader>();
    if (!reader->Open(path)) {
        error_ = reader->Error();
        reader_.reset();
        return false;
    }
    reader_ = std::move(reader);
    return true;
}

std::size_t LasFile::ReadPoints(std::span<DisplayPoint> out, uint8_t layer)
{
    if (!reader_)
        return 0;
    const LasHeaderInfo& h = reader_->Header();
    const std::size_t length = h.recordLength;
    // Reciprocals in double precision, rounded once to single precision: the floats the
    // divisions give.
    constexpr double kAmplitudePerCount = kLasFullScale / 65535.0;
    constexpr double kDegreesPerCode = 1.0 / kLasAngleScale;
    // The header's scales and offsets in locals: the stores into the points cannot change them.
    const double sx = h.scale[0], sy = h.scale[1], sz = h.scale[2];
    const double ox = h.offset[0], oy = h.offset[1], oz = h.offset[2];
    std::size_t done = 0;
    while (done < out.size()) {
        // The records as the reader holds them, unpacked straight into the points; asked for in
        // pieces that its read-ahead window holds whole several times over, so that a call never
        // reads again what the window held but the call before did not take.
        const std::span<const uint8_t> view = reader_->ViewRecords(std::min(out.size() - done, kViewPiece));
        if (view.empty())
            break;
        const std::size_t n = view.size() / length;
        const uint8_t* r = view.data();
        DisplayPoint* o = out.data() + done;
        for (std::size_t i = 0; i < n; ++i, r += length) {
            LasRecord rec;
            std::memcpy(&rec, r, sizeof rec);
            DisplayPoint p{};
            p.x = static_cast<float>(rec.X * sx + ox);
            p.y = static_cast<float>(rec.Y * sy + oy);
            p.z = static_cast<float>(rec.Z * sz + oz);
            p.saturated = (rec.returnByte & 0x80) ? 1 : 0;
            p.amplitude = static_cast<float>(rec.intensity * kAmplitudePerCount);
            p.snr = rec.intensity;
            p.elevation = static_cast<float>(rec.firstCode * kDegreesPerCode);
            p.azimuth = static_cast<float>(static_cast<int16_t>(rec.secondCode) * kDegreesPerCode);
            p.valid = 1;
            p.layer = layer;
            o[i] = p;
        }
        done += n;
    }
    if (!reader_->Error().empty())
        error_ = reader_->Error();
    return done;
}

const std::string& LasFile::Error() const { return error_; }

}  // namespace ruve

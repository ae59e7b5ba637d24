#include "ruve/LasFile.h"

#include <array>

namespace ruve {

namespace {
constexpr PointScale kScale{kLasFullScale};
constexpr std::size_t kBlock = 1024;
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
    std::array<LasRecord, kBlock> records;
    std::size_t done = 0;
    while (done < out.size()) {
        const std::size_t want = std::min(out.size() - done, records.size());
        const std::size_t got = reader_->ReadRecords(std::span(records.data(), want));
        for (std::size_t i = 0; i < got; ++i) {
            const LasRecord& r = records[i];
            const std::array<double, 3> xyz = reader_->Position(r);
            DisplayPoint p;
            p.x = static_cast<float>(xyz[0]);
            p.y = static_cast<float>(xyz[1]);
            p.z = static_cast<float>(xyz[2]);
            p.saturated = (r.returnByte & 0x80) ? 1 : 0;
            p.amplitude = static_cast<float>(r.intensity / 65535.0 * kLasFullScale);
            p.snr = r.intensity;
            p.elevation = static_cast<float>(r.firstCode / kLasAngleScale);
            p.azimuth = static_cast<float>(static_cast<int16_t>(r.secondCode) / kLasAngleScale);
            p.valid = 1;
            p.layer = layer;
            out[done + i] = p;
        }
        done += got;
        if (got < want)
            break;
    }
    if (!reader_->Error().empty())
        error_ = reader_->Error();
    return done;
}

const std::string& LasFile::Error() const { return error_; }

}  // namespace ruve

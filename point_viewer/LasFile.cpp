#include "point_viewer/LasFile.h"

#include <algorithm>
#include <cmath>

#include "utils/MessageSink.h"

namespace pollenar {

namespace {

LoadedLasPoint Convert(const LasPoint& r, uint8_t layer)
{
    LoadedLasPoint p;
    p.x = static_cast<float>(r.x);
    p.y = static_cast<float>(r.y);
    p.z = static_cast<float>(r.z);
    p.saturated = r.intensity > 65534 ? 1 : 0;
    p.amplitude = static_cast<float>(r.intensity / 65535.0 * static_cast<double>(kViewerPointScale.fullScale));
    p.snr = static_cast<float>(r.intensity);
    p.valid = 1;
    p.layer = layer;
    p.line = r.pointSourceId;
    p.scanAngle = static_cast<float>(FirstAngleCode(r) / kLasAngleFactor);
    p.lineAngle = static_cast<float>(SecondAngleCode(r) / kLasAngleFactor);
    return p;
}

}  // namespace

LasFile::LasFile(MessageSink* sink) : sink_(sink), writer_(kViewerPointScale), block_(kLasReadBlock) {}

bool LasFile::OpenWrite(const std::filesystem::path& path, const LasExtent& e)
{
    if (!writer_.Open(path)) {
        Log(sink_, kLevelError, "ERROR: Writing LAS file: %s", writer_.Error().c_str());
        return false;
    }
    writer_.SetBounds({e.maxX, e.minX, e.maxY, e.minY, e.maxZ, e.minZ});
    return true;
}

bool LasFile::WritePoint(double x, double y, double z, float intensity, bool edge, double firstAngle,
                         double secondAngle, bool saturated)
{
    if (!writer_.IsOpen())
        return false;
    const LasWritePoint p{x, y, z, firstAngle, secondAngle, intensity, saturated, edge};
    return writer_.Write({&p, 1});
}

bool LasFile::Close()
{
    if (!writer_.IsOpen())
        return false;
    if (writer_.Commit())
        return true;
    Log(sink_, kLevelError, "ERROR: Writing LAS file: %s", writer_.Error().c_str());
    return false;
}

uint16_t LasFile::ScaleIntensity(float counts) { return ScaleLasIntensity(counts, kViewerPointScale); }

bool LasFile::OpenRead(const std::filesystem::path& path)
{
    std::lock_guard<std::mutex> hold(lock_);
    reader_ = std::make_unique<LasReader>();
    if (!reader_->Open(path)) {
        Log(sink_, kLevelError, "ERROR opening LAS file: %s", reader_->Error().c_str());
        reader_.reset();
        return false;
    }
    if (reader_->IsCut()) {
        const LasHeaderInfo& h = reader_->Header();
        Log(sink_, kLevelWarning, "LAS file %s is cut inside record %llu (byte %llu): its %llu whole records are read",
            path.c_str(), static_cast<unsigned long long>(reader_->ReadablePoints()),
            static_cast<unsigned long long>(h.pointOffset + reader_->ReadablePoints() * h.recordLength),
            static_cast<unsigned long long>(reader_->ReadablePoints()));
    }
    return true;
}

void LasFile::CloseRead()
{
    std::lock_guard<std::mutex> hold(lock_);
    reader_.reset();
}

LasHeaderInfo LasFile::Header() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return reader_ ? reader_->Header() : LasHeaderInfo{};
}

uint32_t LasFile::CountRecords() const
{
    std::lock_guard<std::mutex> hold(lock_);
    if (!reader_)
        return 0;
    return static_cast<uint32_t>(std::min<uint64_t>(reader_->ReadablePoints(), UINT32_MAX));
}

bool LasFile::ReadPoints(std::span<LoadedLasPoint> out, uint8_t layer, uint32_t first, uint32_t count)
{
    const std::size_t n = std::min<std::size_t>({count, kLasReadBlock, out.size()});
    std::lock_guard<std::mutex> hold(lock_);
    if (!reader_ || !reader_->Seek(first))
        return false;
    const std::span<LasPoint> block(block_.data(), n);
    if (reader_->Read(block) != n)
        return false;
    for (std::size_t i = 0; i < n; ++i) {
        LoadedLasPoint p = Convert(block[i], layer);
        p.range = std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
        out[i] = p;
    }
    return true;
}

bool LasFile::ReadPoint(LoadedLasPoint& out, uint8_t layer)
{
    std::lock_guard<std::mutex> hold(lock_);
    if (!reader_)
        return false;
    LasPoint r;
    if (reader_->Read({&r, 1}) != 1)
        return false;
    out = Convert(r, layer);
    return true;
}

}  // namespace pollenar

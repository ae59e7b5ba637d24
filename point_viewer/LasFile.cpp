#include "point_viewer/LasFile.h"

#include <algorithm>
#include <cmath>

#include "utils/MessageSink.h"

namespace pollenar {

namespace {

// Records handed to the writer in one call.
constexpr std::size_t kWriteBlock = 1024;

// The stored codes back to degrees and the intensity back to counts, as multiplications: for
// every 16-bit code and intensity these give the very floats the divisions (code / 1485,
// intensity / 65535 x full scale) give, at a fraction of their cost.
constexpr double kPerAngleCode = 1.0 / kLasAngleFactor;
const double kCountsPerIntensity = static_cast<double>(kViewerPointScale.fullScale) / 65535.0;

// The fields of a loaded point a stored record gives; the range is the caller's choice.
inline void Unpack(const LasRecord& r, double sx, double ox, double sy, double oy, double sz, double oz,
                   uint8_t layer, LoadedLasPoint& p)
{
    p.x = static_cast<float>(r.X * sx + ox);
    p.y = static_cast<float>(r.Y * sy + oy);
    p.z = static_cast<float>(r.Z * sz + oz);
    p.scanAngle = static_cast<float>(r.firstCode * kPerAngleCode);
    p.lineAngle = static_cast<float>(static_cast<int16_t>(r.secondCode) * kPerAngleCode);
    p.range = 0.0f;
    p.amplitude = static_cast<float>(r.intensity * kCountsPerIntensity);
    p.snr = static_cast<float>(r.intensity);
    p.line = r.secondCode;
    p.saturated = r.intensity > 65534 ? 1 : 0;
    p.valid = 1;
    p.layer = layer;
}

}  // namespace

LasFile::LasFile(MessageSink* sink) : sink_(sink), writer_(kViewerPointScale), block_(kLasReadBlock)
{
    pending_.reserve(kWriteBlock);
}

bool LasFile::OpenWrite(const std::filesystem::path& path, const LasExtent& e)
{
    pending_.clear();
    if (!writer_.Open(path)) {
        Log(sink_, kLevelError, "ERROR: Writing LAS file: %s", writer_.Error().c_str());
        return false;
    }
    writer_.SetBounds({e.maxX, e.minX, e.maxY, e.minY, e.maxZ, e.minZ});
    return true;
}

void LasFile::SetIntensityFactor(double factor) { writer_.SetIntensityFactor(factor); }

bool LasFile::FlushWrites()
{
    const bool ok = writer_.Write(pending_);
    pending_.clear();
    return ok;
}

bool LasFile::WritePoint(double x, double y, double z, float intensity, bool edge, double firstAngle,
                         double secondAngle, bool saturated)
{
    if (!writer_.IsOpen() || writer_.Failed())
        return false;
    pending_.push_back({x, y, z, firstAngle, secondAngle, intensity, saturated, edge});
    return pending_.size() < kWriteBlock || FlushWrites();
}

bool LasFile::Close()
{
    if (!writer_.IsOpen())
        return false;
    if (FlushWrites() && writer_.Commit())
        return true;
    writer_.Abandon();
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
    // The records come as stored (straight into the block when the file's records are 20
    // bytes long) and are unpacked in one plain loop with the header's scales and offsets.
    const std::span<LasRecord> block(block_.data(), n);
    if (reader_->ReadRecords(block) != n)
        return false;
    const LasHeaderInfo& h = reader_->Header();
    const double sx = h.scale[0], sy = h.scale[1], sz = h.scale[2];
    const double ox = h.offset[0], oy = h.offset[1], oz = h.offset[2];
    LoadedLasPoint* to = out.data();
    for (std::size_t i = 0; i < n; ++i) {
        LoadedLasPoint& p = to[i];
        Unpack(block[i], sx, ox, sy, oy, sz, oz, layer, p);
        p.range = std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
    }
    return true;
}

bool LasFile::ReadPoint(LoadedLasPoint& out, uint8_t layer)
{
    std::lock_guard<std::mutex> hold(lock_);
    if (!reader_)
        return false;
    LasRecord r;
    if (reader_->ReadRecords({&r, 1}) != 1)
        return false;
    const LasHeaderInfo& h = reader_->Header();
    Unpack(r, h.scale[0], h.offset[0], h.scale[1], h.offset[1], h.scale[2], h.offset[2], layer, out);
    return true;
}

uint32_t LasFile::RenumberScanLines(PtArray& points) const
{
    uint32_t limit = points.Count();
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (reader_)
            limit = static_cast<uint32_t>(std::min<uint64_t>(limit, reader_->ReadablePoints()));
    }
    const std::span<ProcessedPoint> records = points.Points().first(limit);
    uint32_t runs = 0;
    for (std::size_t i = 0; i < records.size();) {
        const uint16_t code = records[i].line;
        std::size_t j = i;
        for (; j < records.size() && records[j].line == code; ++j)
            records[j].line = static_cast<uint16_t>(runs);
        ++runs;
        i = j;
    }
    points.SetLineCount(runs);
    return runs;
}

}  // namespace pollenar

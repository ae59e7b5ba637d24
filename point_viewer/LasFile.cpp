#include "point_viewer/LasFile.h"

#include <algorithm>
#include <cmath>
#include <cstring>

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

// The header's scales and offsets, read once per block.
struct Placement {
    double sx, sy, sz, ox, oy, oz;
    explicit Placement(const LasHeaderInfo& h)
        : sx(h.scale[0]), sy(h.scale[1]), sz(h.scale[2]), ox(h.offset[0]), oy(h.offset[1]), oz(h.offset[2])
    {
    }
};

template <typename T>
inline T Field(const uint8_t* record, std::size_t offset)
{
    T value;
    std::memcpy(&value, record + offset, sizeof value);
    return value;
}

// The fields of a loaded point the first 20 bytes of a stored record give; the range is the
// caller's choice.
inline void Unpack(const uint8_t* r, const Placement& at, uint8_t layer, LoadedLasPoint& p)
{
    const int32_t X = Field<int32_t>(r, 0), Y = Field<int32_t>(r, 4), Z = Field<int32_t>(r, 8);
    const uint16_t intensity = Field<uint16_t>(r, 12);
    const int16_t firstCode = Field<int16_t>(r, 16);
    const uint16_t secondCode = Field<uint16_t>(r, 18);
    p.x = static_cast<float>(X * at.sx + at.ox);
    p.y = static_cast<float>(Y * at.sy + at.oy);
    p.z = static_cast<float>(Z * at.sz + at.oz);
    p.scanAngle = static_cast<float>(firstCode * kPerAngleCode);
    p.lineAngle = static_cast<float>(static_cast<int16_t>(secondCode) * kPerAngleCode);
    p.range = 0.0f;
    p.amplitude = static_cast<float>(intensity * kCountsPerIntensity);
    p.snr = static_cast<float>(intensity);
    p.line = secondCode;
    p.saturated = intensity > 65534 ? 1 : 0;
    p.valid = 1;
    p.layer = layer;
}

}  // namespace

LasFile::LasFile(MessageSink* sink) : sink_(sink), writer_(kViewerPointScale)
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
    // The records are unpacked where the reader holds them (no copy between the file's bytes
    // and the points), in one plain loop with the header's scales and offsets. The block is
    // checked whole first: nothing is converted unless every record is there.
    if (first + uint64_t{n} > reader_->ReadablePoints())
        return false;
    const std::size_t len = reader_->Header().recordLength;
    const Placement at(reader_->Header());
    LoadedLasPoint* to = out.data();
    for (std::size_t done = 0; done < n;) {
        // One view as a rule; records of a foreign file longer than a kilobyte take several.
        const std::span<const uint8_t> view = reader_->ViewRecords(n - done);
        if (view.empty())
            return false;
        const std::size_t got = view.size() / len;
        const uint8_t* r = view.data();
        for (std::size_t i = done; i < done + got; ++i, r += len) {
            LoadedLasPoint& p = to[i];
            Unpack(r, at, layer, p);
            p.range = std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
        }
        done += got;
    }
    return true;
}

bool LasFile::ReadPoint(LoadedLasPoint& out, uint8_t layer)
{
    std::lock_guard<std::mutex> hold(lock_);
    if (!reader_)
        return false;
    const std::span<const uint8_t> view = reader_->ViewRecords(1);
    if (view.empty())
        return false;
    Unpack(view.data(), Placement(reader_->Header()), layer, out);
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

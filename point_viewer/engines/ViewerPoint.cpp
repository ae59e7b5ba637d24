#include "point_viewer/engines/ViewerPoint.h"

#include <algorithm>
#include <bit>
#include <cstdint>

#include "processing/HousingGeometry.h"

namespace pollenar {

namespace {

ProcessedPoint ToViewerPointWith(const ::ProcessedPoint& in, const HousingElevation& elevation)
{
    ProcessedPoint p;
    p.x = in.x;
    p.y = in.y;
    p.z = in.z;
    p.scanAngle = in.scanAz;
    p.lineAngle = in.scanEl;
    p.range = static_cast<float>(static_cast<double>(in.range) - HousingPathExcess(in.mirrorAz, elevation));
    // The raw-peak pass keeps the signed peak sample: a peak below zero is no bright return.
    p.amplitude = std::max(in.intensity, 0.0f);
    p.rawAmplitude = static_cast<uint16_t>(std::clamp(in.intensity, 0.0f, 65535.0f));
    p.snr = in.strength;
    p.exitOffsetX = in.exitX;
    p.exitOffsetZ = in.exitZ;
    p.saturated = in.saturated;
    p.valid = in.valid;
    p.indexInLine = in.index;
    p.line = in.lineNum;
    p.waveformValue = in.pulseValue;
    return p;
}

}  // namespace

ProcessedPoint ToViewerPoint(const ::ProcessedPoint& in)
{
    return ToViewerPointWith(in, HousingElevationOf(in.mirrorEl));
}

ProcessedPoint ViewerPointConverter::operator()(const ::ProcessedPoint& in)
{
    // Compared bit for bit: the same angle gives the same sine and cosine, and a NaN is never
    // taken for another.
    if (!known_ || std::bit_cast<uint32_t>(in.mirrorEl) != std::bit_cast<uint32_t>(elevation_.deg)) {
        elevation_ = HousingElevationOf(in.mirrorEl);
        known_ = true;
    }
    return ToViewerPointWith(in, elevation_);
}

}  // namespace pollenar

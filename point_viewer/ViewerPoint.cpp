#include "point_viewer/ViewerPoint.h"

#include <algorithm>

#include "processing/HousingGeometry.h"

namespace pollenar {

ProcessedPoint ToViewerPoint(const ::ProcessedPoint& in)
{
    ProcessedPoint p;
    p.x = in.x;
    p.y = in.y;
    p.z = in.z;
    p.scanAngle = in.scanAz;
    p.lineAngle = in.scanEl;
    p.range = static_cast<float>(static_cast<double>(in.range) - HousingPathExcess(in.mirrorAz, in.mirrorEl));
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

}  // namespace pollenar

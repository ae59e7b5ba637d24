/*
 * Binds the KlrWriter forms to kProcessingPointScale, so header and points share one scale, and
 * packs ranges under the Wrap rule.
 */
#include "processing/KlrFormat.h"

#include "processing/KlrWriter.h"

KlrFileHeader MakeKlrFileHeader(const RawFileHeader& header, uint32_t pointCount)
{
    return MakeKlrFileHeader(header, pointCount, kProcessingPointScale);
}

KlrPoint PackKlrPoint(const ProcessedPoint& point)
{
    const KlrWritePoint in{point.range, point.mirrorAz, static_cast<int16_t>(point.amplitude), point.saturated != 0};
    return PackKlrPoint(in, kProcessingPointScale, KlrRangeRule::Wrap);
}

/*
 * Builds the array with trace output, and removes points with a non-finite coordinate by
 * compacting in place, without a second buffer.
 */
#include "point_viewer/PtArray.h"

#include "utils/MessageSink.h"

#include <cmath>

namespace pollenar {

bool PtArray::Build(uint32_t n)
{
    Log(m_trace, kLevelInfo, "\n++++++++++++++++ PtArray::Build() ptCnt = %u    +++++++++++++++++++++++++\n", n);
    if (!PointArray::BuildZeroed(n)) {
        Log(m_trace, kLevelInfo, "++++++++++++++++ PtArray::Build() m_pPtArray is NULL trying to allocate %u points\n", n);
        return false;
    }
    return true;
}

uint32_t PtArray::DropNonFinite()
{
    const std::span<ProcessedPoint> points = Points();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const ProcessedPoint& p = points[i];
        if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z))
            continue;
        // For A, NaN, B, the last moves from slot 2 to 1; kept never passes i, so no unread record
        // is overwritten.
        if (kept != i)
            points[kept] = p;
        ++kept;
    }
    const auto dropped = static_cast<uint32_t>(points.size() - kept);
    // SetCount also moves the cursor, so when nothing is dropped the cursor stays put.
    if (dropped)
        SetCount(static_cast<uint32_t>(kept));
    return dropped;
}

}  // namespace pollenar

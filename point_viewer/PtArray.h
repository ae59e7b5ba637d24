#pragma once
// The viewer's point array: an engine's output, the processing manager's merge buffer and each
// layer's points. The processing pipeline's PointArray over the viewer's record, with the
// viewer's rules: records zeroed when built, appends that always leave one record free, a
// cursor that hands out slots for a pass to fill, and a count that follows the cursor.
//
// The array does not lock itself: callers sharing it between threads hold Lock() around every
// use. Only Build allocates.
#include <cstdint>
#include <span>

#include "point_viewer/ProcessedPoint.h"
#include "processing/PointArray.h"

class MessageSink;

namespace pollenar {

class PtArray : public PointArray<ProcessedPoint> {
public:
    // `trace` (optional) gets the debug trace lines of Build.
    explicit PtArray(MessageSink* trace = nullptr) : m_trace(trace) {}

    // Room for n records, all zeroed; count 0, capacity n; the cursor is left as it was. False
    // when the room cannot be had (the array is then empty, capacity 0).
    bool Build(uint32_t n);

    uint32_t GetCount() const { return Count(); }
    uint32_t GetLineCount() const { return LineCount(); }
    uint32_t Cursor() const { return WritePos(); }

    // The n records behind the last one, only while count + n <= capacity - 1: at most
    // capacity - 1 records are held this way.
    bool Append(const ProcessedPoint* records, uint32_t n)
    {
        return records || n == 0 ? AppendBlock(std::span<const ProcessedPoint>(records, n)) : false;
    }
    bool Append(std::span<const ProcessedPoint> records) { return AppendBlock(records); }

    // A pass that wrote fewer points than the one before is cut to its own points.
    void TrimToCursor() { EndPass(); }
    void RewindCursor() { BeginPass(); }
    // Count and cursor both to min(n, capacity).
    void SetCount(uint32_t n) { SetCountAndWritePos(n); }
    // Removes the points whose x, y or z is not a finite number (a damaged file's), keeping the
    // others in order; returns how many went. Nothing downstream (bounds, centroid, camera,
    // drawing) can make sense of such a point.
    uint32_t DropNonFinite();

private:
    MessageSink* m_trace;
};

}  // namespace pollenar

#include "processing/ClutterFilter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "utils/MessageSink.h"

namespace {

constexpr uint32_t kBins = static_cast<uint32_t>(ClutterFilter::kRows) * ClutterFilter::kColumns;
constexpr uint32_t kNoBin = 0xFFFFFFFFu;
// Azimuths closer than this belong to one column step (degrees).
constexpr double kMinimumAzimuthStep = 0.001;

int32_t InitialCapacity(uint32_t slot)
{
    const uint32_t column = slot % ClutterFilter::kColumns;
    const bool edge = column < ClutterFilter::kEdgeColumns ||
                      column >= ClutterFilter::kColumns - ClutterFilter::kEdgeColumns;
    return edge ? ClutterFilter::kEdgeCapacity : ClutterFilter::kMiddleCapacity;
}

// trunc(offset / step) as a grid index; 0 for a zero or unusable step (a degenerate scan has one
// row or one column), -1 when it cannot be an index at all.
double GridIndex(double offset, double step)
{
    if (!(step > 0.0) || !std::isfinite(step))
        return 0.0;
    const double v = std::trunc(offset / step);
    return std::isfinite(v) && v >= 0.0 ? v : -1.0;
}

int PrintableIndex(double v) { return v >= 0.0 && v < 2147483647.0 ? static_cast<int>(v) : -1; }

}  // namespace

ClutterFilter::ClutterFilter(MessageSink* sink) : m_sink(sink) {}

bool ClutterFilter::Init(PtArray& points)
{
    Release();
    m_points = &points;
    const uint32_t capacity = points.Capacity();
    const size_t words = static_cast<size_t>(kBins) + 1 + kBins + 2 * static_cast<size_t>(capacity);
    m_arena.reset(new (std::nothrow) uint32_t[words]);
    if (!m_arena) {
        Log(m_sink, kLevelError, "Couldn't allocate memory for Clutter Bins");
        m_points = nullptr;
        return false;
    }
    m_binStart = m_arena.get();
    m_capacity = reinterpret_cast<int32_t*>(m_binStart + kBins + 1);
    m_entries = m_capacity + kBins;
    m_slot = reinterpret_cast<uint32_t*>(m_entries + capacity);
    m_pointCapacity = capacity;
    m_binsReady = false;
    m_filled = false;
    return true;
}

void ClutterFilter::Release()
{
    m_arena.reset();
    m_binStart = nullptr;
    m_capacity = nullptr;
    m_entries = nullptr;
    m_slot = nullptr;
    m_pointCapacity = 0;
    m_points = nullptr;
    m_fileName.clear();
    m_filled = false;
    m_binsReady = false;
}

void ClutterFilter::Clear()
{
    if (m_binStart && !m_binsReady) {
        for (uint32_t b = 0; b < kBins; ++b)
            m_capacity[b] = InitialCapacity(b);
        m_binsReady = true;
    }
    if (m_binStart)
        std::memset(m_binStart, 0, (static_cast<size_t>(kBins) + 1) * sizeof(uint32_t));
    m_filled = false;
}

uint32_t ClutterFilter::Slot(int row, int column) const
{
    // Columns 0-9 and the last ten columns in use have the wide edge bins; their places in a
    // row are 0-9 and 1990-1999, whatever the width of the scan.
    int place = column;
    if (column >= kEdgeColumns && column >= m_lastColumn - (kEdgeColumns - 1))
        place = kColumns - kEdgeColumns + (column - (m_lastColumn - (kEdgeColumns - 1)));
    return static_cast<uint32_t>(row) * kColumns + static_cast<uint32_t>(place);
}

std::span<const int32_t> ClutterFilter::Bin(int row, int column) const
{
    if (!m_filled || row < 0 || column < 0 || row > m_lastRow || column > m_lastColumn)
        return {};
    const uint32_t b = Slot(row, column);
    return {m_entries + m_binStart[b], m_entries + m_binStart[b + 1]};
}

int32_t ClutterFilter::BinCapacity(int row, int column) const
{
    if (!m_capacity || row < 0 || column < 0 || row >= kRows || column >= kColumns)
        return 0;
    const uint32_t b = Slot(row, column);
    if (b / kColumns != static_cast<uint32_t>(row))
        return 0;  // beyond the right block
    return m_binsReady ? m_capacity[b] : InitialCapacity(b);
}

bool ClutterFilter::FillBins()
{
    Clear();
    m_lastRow = 0;
    m_lastColumn = 0;
    if (!m_points || !m_arena)
        return false;
    const std::span<ProcessedPoint> pts = m_points->Points();
    const size_t n = pts.size();
    if (n > m_pointCapacity) {
        Log(m_sink, kLevelError, "ERROR: Clutter filter built for %u points, scan holds %zu", m_pointCapacity, n);
        return false;
    }
    m_lineCount = m_points->LineCount();

    // Extent of the scan angles over every record, and the middle of the longest line, where
    // the azimuth spacing of neighbouring points is measured.
    double minAz = 90.0, maxAz = -90.0, minEl = 90.0, maxEl = -90.0;
    size_t runStart = 0, longest = 0;
    int64_t reference = -1;
    for (size_t i = 0; i < n; ++i) {
        const ProcessedPoint& p = pts[i];
        minAz = std::min(minAz, static_cast<double>(p.scanAz));
        maxAz = std::max(maxAz, static_cast<double>(p.scanAz));
        minEl = std::min(minEl, static_cast<double>(p.scanEl));
        maxEl = std::max(maxEl, static_cast<double>(p.scanEl));
        if (i > 0 && p.lineNum != pts[i - 1].lineNum) {
            const size_t length = i - runStart;
            if (length > longest) {
                longest = length;
                // The point's ordinal within its line says how far back the line began; a
                // stale ordinal (numbered by an earlier output step) cannot reach past it.
                const size_t ordinal = std::min<size_t>(pts[i - 1].index, length - 1);
                reference = static_cast<int64_t>(i - ordinal / 2);
            }
            runStart = i;
        }
    }
    if (reference < 0 && n > 0) {
        // A single line: its own middle.
        const size_t ordinal = std::min<size_t>(pts[n - 1].index, n - 1);
        reference = static_cast<int64_t>(n - 1 - ordinal / 2);
    }

    const double elExtent = maxEl - minEl;
    double rowStep = 0.0;  // one line or none: a single row
    if (m_lineCount >= static_cast<uint32_t>(kRows))
        rowStep = elExtent / (kRows - 1);
    else if (m_lineCount >= 2)
        rowStep = elExtent / (m_lineCount - 1);

    double columnStep = 0.0;
    if (reference >= 0) {
        const double az = pts[static_cast<size_t>(reference)].scanAz;
        for (int64_t j = reference; j >= 0; --j) {
            const double diff = std::fabs(pts[static_cast<size_t>(j)].scanAz - az);
            if (diff >= kMinimumAzimuthStep) {
                columnStep = diff;
                break;
            }
        }
    }
    // No step found: the azimuths near the reference all lie within 0.001 degrees, a scan that
    // does not move in azimuth; it is one column.
    const double azExtent = maxAz - minAz;
    if (columnStep > 0.0 && azExtent / columnStep >= kColumns)
        columnStep = azExtent / (kColumns - 1);

    // Rows and columns of the valid points; the last row and column in use.
    double firstBadRow = -2.0, firstBadColumn = -2.0;
    for (size_t i = 0; i < n; ++i) {
        m_slot[i] = kNoBin;
        const ProcessedPoint& p = pts[i];
        if (!p.valid)
            continue;
        const double row = GridIndex(p.scanEl - minEl, rowStep);
        const double column = GridIndex(p.scanAz - minAz, columnStep);
        if (row < 0.0 || row >= kRows) {
            if (firstBadRow == -2.0)
                firstBadRow = row;
            continue;
        }
        if (column < 0.0 || column >= kColumns) {
            if (firstBadColumn == -2.0)
                firstBadColumn = column;
            continue;
        }
        const int r = static_cast<int>(row), c = static_cast<int>(column);
        m_lastRow = std::max(m_lastRow, r);
        m_lastColumn = std::max(m_lastColumn, c);
        m_slot[i] = static_cast<uint32_t>(r) * kColumns + static_cast<uint32_t>(c);  // cell for now
    }
    if (m_sink && firstBadRow != -2.0)
        m_sink->LogMessageLevel(kLevelError, "Exceeded clutter bin row limit, %d", PrintableIndex(firstBadRow));
    if (m_sink && firstBadColumn != -2.0)
        m_sink->LogMessageLevel(kLevelError, "Exceeded clutter bin column limit, %d", PrintableIndex(firstBadColumn));

    // Count the points of each bin in array order, growing its capacity as the fixed bins did.
    for (size_t i = 0; i < n; ++i) {
        if (m_slot[i] == kNoBin)
            continue;
        const uint32_t b = Slot(static_cast<int>(m_slot[i] / kColumns), static_cast<int>(m_slot[i] % kColumns));
        m_slot[i] = b;
        if (static_cast<int32_t>(++m_binStart[b]) > m_capacity[b]) {
            m_capacity[b] += kGrowth;
            if (m_sink)
                m_sink->LogMessage("ClutterPointBin size was automatically increased to %d", m_capacity[b]);
        }
    }
    // Counts to end offsets, then place the points from the back so each bin keeps array order
    // and its start offset is left behind.
    uint32_t total = 0;
    for (uint32_t b = 0; b < kBins; ++b) {
        total += m_binStart[b];
        m_binStart[b] = total;
    }
    m_binStart[kBins] = total;
    for (size_t i = n; i-- > 0;)
        if (m_slot[i] != kNoBin)
            m_entries[--m_binStart[m_slot[i]]] = static_cast<int32_t>(i);
    m_filled = true;
    return true;
}

bool ClutterFilter::HasNeighbours(std::span<const int32_t> bin, uint32_t p, int k) const
{
    const std::span<const ProcessedPoint> pts = m_points->Points();
    const ProcessedPoint& a = pts[p];
    int found = 0;
    for (const int32_t qi : bin) {
        const uint32_t q = static_cast<uint32_t>(qi);
        if (q == p)
            continue;
        const ProcessedPoint& b = pts[q];
        if (!b.valid || !(std::fabs(a.range - b.range) < m_distance))
            continue;
        const float dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
        if (static_cast<double>(dx * dx + dy * dy + dz * dz) < m_distanceSquared && ++found >= k)
            return true;
    }
    return false;
}

void ClutterFilter::TestPointsOf(int row, int column, std::span<const Cell> neighbours, int k)
{
    const std::span<ProcessedPoint> pts = m_points->Points();
    for (const int32_t qi : Bin(row, column)) {
        ProcessedPoint& p = pts[static_cast<uint32_t>(qi)];
        if (!p.valid)
            continue;
        bool keep = false;
        for (const Cell& cell : neighbours) {
            if (HasNeighbours(Bin(cell.row, cell.column), static_cast<uint32_t>(qi), k)) {
                keep = true;
                break;
            }
        }
        if (!keep) {
            p.valid = 0;
            ++m_dropped;
        }
    }
}

void ClutterFilter::TestEdgeColumn(int column, int first, int second, int third, int count)
{
    const int cols[3] = {first, second, third};
    for (int r = 0; r <= m_lastRow; ++r) {
        Cell cells[9];
        int used = 0;
        for (int i = 0; i < count; ++i)
            cells[used++] = {r, cols[i]};
        if (r > 0)
            for (int i = 0; i < count; ++i)
                cells[used++] = {r - 1, cols[i]};
        if (r < m_lastRow)
            for (int i = 0; i < count; ++i)
                cells[used++] = {r + 1, cols[i]};
        TestPointsOf(r, column, std::span<const Cell>(cells, static_cast<size_t>(used)), 2);
    }
}

void ClutterFilter::FilterEdgeColumns()
{
    if (!m_filled)
        return;
    const int last = m_lastColumn;
    TestEdgeColumn(1, 0, 1, 2, 3);
    if (last >= 2)
        TestEdgeColumn(last - 1, last - 2, last - 1, last, 3);
    TestEdgeColumn(0, 0, 1, 0, 2);
    if (last >= 1)
        TestEdgeColumn(last, last, last - 1, 0, 2);
}

void ClutterFilter::TestEdgeRow(int row, int otherRow)
{
    // The top row looks at itself and the row below, the bottom row at the row above and itself.
    const int upper = std::min(row, otherRow), lower = std::max(row, otherRow);
    for (int c = 2; c <= m_lastColumn - 2; ++c) {
        const Cell cells[6] = {{upper, c - 1}, {upper, c}, {upper, c + 1}, {lower, c - 1}, {lower, c}, {lower, c + 1}};
        TestPointsOf(row, c, cells, 1);
    }
}

void ClutterFilter::FilterEdgeRows()
{
    if (!m_filled)
        return;
    TestEdgeRow(0, 1);
    // With a single row the top row was the whole grid; there is no row above the bottom one.
    if (m_lastRow >= 1)
        TestEdgeRow(m_lastRow, m_lastRow - 1);
}

void ClutterFilter::FilterInterior()
{
    if (!m_filled)
        return;
    for (int r = 1; r <= m_lastRow - 1; ++r) {
        for (int c = 2; c <= m_lastColumn - 2; ++c) {
            const Cell cells[9] = {{r - 1, c - 1}, {r - 1, c}, {r - 1, c + 1}, {r, c - 1}, {r, c},
                                   {r, c + 1},     {r + 1, c - 1}, {r + 1, c}, {r + 1, c + 1}};
            TestPointsOf(r, c, cells, 1);
        }
    }
}

uint32_t ClutterFilter::Run()
{
    m_dropped = 0;
    if (Aborted() || !FillBins())
        return 0;
    if (!Aborted())
        FilterEdgeColumns();
    if (!Aborted())
        FilterEdgeRows();
    if (!Aborted())
        FilterInterior();
    return m_dropped;
}

#pragma once
// The clutter filter: removes isolated points, those with too few close valid neighbours.
//
// To find neighbours quickly the valid points of a scan are sorted into a grid of bins by their
// scan angles: one row per scan line's worth of elevation, one column per point spacing in
// azimuth (1,500 rows x 2,000 columns at most). A point survives when one bin of its
// neighbourhood holds enough other valid points closer than the minimum distance d (in space,
// and in range). The stages, in order:
//   FillBins           bins filled from the valid points, in array order
//   FilterEdgeColumns  columns 1, maxCol-1, 0, maxCol over all rows; 2 neighbours needed
//   FilterEdgeRows     rows 0 and maxRow, columns 2..maxCol-2; 1 neighbour
//   FilterInterior     rows 1..maxRow-1, columns 2..maxCol-2, the 3x3 bins around; 1 neighbour
// A point found isolated is dropped at once, so it no longer counts for the points after it.
//
// Memory: every bin of the grid and every point number comes from ONE allocation made by
// Init, sized for the main array's capacity (about 114 MB for 11,250,000 points); filling a
// recording allocates nothing. The bins are stored packed (a counting sort of the points by
// bin), so no bin can overflow. Each bin still has the capacity of the program's fixed bins
// (50 points, 300 in the ten columns at either edge, growing by ten), which persists from one
// recording to the next: when a bin grows, "ClutterPointBin size was automatically increased to
// %d" is logged as operators know it.
//
// Degenerate scans never divide by zero: a single line or an elevation extent of zero puts
// every point in row 0; no azimuth step (the azimuths before the middle of the longest line all
// within 0.001 degrees of it) puts every point in column 0. A point whose row or column falls outside the grid is not binned (so
// it is not tested and stays as it is); that is logged once per recording, not per point.
//
// Runs on the controller thread under the main array's lock. SetAbort may come from another
// thread; it is read between stages, and a stage that has begun runs to its end.
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "processing/PtArray.h"

class MessageSink;

class ClutterFilter {
public:
    static constexpr int kRows = 1500;
    static constexpr int kColumns = 2000;
    static constexpr int kEdgeColumns = 10;
    static constexpr int32_t kMiddleCapacity = 50;
    static constexpr int32_t kEdgeCapacity = 300;
    static constexpr int32_t kGrowth = 10;

    explicit ClutterFilter(MessageSink* sink = nullptr);

    // Makes the grid for `points` (kept for every later recording). False, with "Couldn't
    // allocate memory for Clutter Bins" logged, when the memory is not there. The grid's bins
    // (24 MB) are set up by the first run of the filter, not here: a program that never runs
    // the filter never touches them.
    bool Init(PtArray& points);
    void Release();
    // Empties every bin (capacities stay).
    void Clear();

    void SetDistance(double metres)
    {
        m_distance = metres;
        m_distanceSquared = metres * metres;
    }
    void SetFileName(std::string path) { m_fileName = std::move(path); }
    const std::string& FileName() const { return m_fileName; }
    void SetAbort(bool abort) { m_abort.store(abort); }
    bool Aborted() const { return m_abort.load(); }

    // The four stages, each only while abort is clear; returns the points dropped.
    uint32_t Run();

    bool FillBins();
    void FilterEdgeColumns();
    void FilterEdgeRows();
    void FilterInterior();

    // True when `bin` holds at least k valid points other than p, each closer to p than d in
    // range and in space.
    bool HasNeighbours(std::span<const int32_t> bin, uint32_t p, int k) const;

    // The point numbers of bin (row, column) in the order they were added; empty outside the
    // rows and columns in use.
    std::span<const int32_t> Bin(int row, int column) const;
    int32_t BinCapacity(int row, int column) const;
    int LastRow() const { return m_lastRow; }
    int LastColumn() const { return m_lastColumn; }
    uint32_t Dropped() const { return m_dropped; }

private:
    struct Cell {
        int row;
        int column;
    };

    uint32_t Slot(int row, int column) const;
    void TestPointsOf(int row, int column, std::span<const Cell> neighbours, int k);
    void TestEdgeColumn(int column, int first, int second, int third, int count);
    void TestEdgeRow(int row, int otherRow);

    MessageSink* m_sink;
    PtArray* m_points = nullptr;
    uint32_t m_lineCount = 0;
    double m_distance = 0.0;
    double m_distanceSquared = 0.0;
    std::atomic<bool> m_abort{false};
    int m_lastRow = 0;
    int m_lastColumn = 0;
    std::string m_fileName;
    uint32_t m_dropped = 0;
    bool m_filled = false;
    bool m_binsReady = false;  // bin starts cleared and capacities set (the first run does it)

    // The one allocation, in four parts:
    std::unique_ptr<uint32_t[]> m_arena;
    uint32_t* m_binStart = nullptr;  // kRows x kColumns + 1: bin b holds entries [start[b], start[b+1])
    int32_t* m_capacity = nullptr;   // kRows x kColumns
    int32_t* m_entries = nullptr;    // point numbers, grouped by bin
    uint32_t* m_slot = nullptr;      // per point: its bin, or none
    uint32_t m_pointCapacity = 0;
};

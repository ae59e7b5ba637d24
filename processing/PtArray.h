#pragma once
// A fixed block of processed points, allocated once. Engines write a pass at a write position
// (overwriting what the previous pass left, extending only past it); the controller merges the
// engines' arrays into the main one, and the filters and writers read it.
//
// Locking: whoever changes records or counts of an array another thread may read holds Lock()
// (an engine while it writes a line of points; the controller from the merge to the end of the
// output step). The counts are plain members read under that discipline.
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "processing/ProcessedPoint.h"

class PtArray {
public:
    PtArray() = default;
    PtArray(const PtArray&) = delete;
    PtArray& operator=(const PtArray&) = delete;

    // Reserves room for n records; count 0, capacity n. The records are not initialised: every
    // record below the count has been written (Append, or the merge's copy after SetCount), and
    // the pages of the room nobody writes are never touched, so the memory a process holds
    // follows the points it keeps. The write position, the line count and the lock are
    // untouched. On failure the array is left empty (capacity 0) and the result is false.
    bool Build(uint32_t n);

    uint32_t Count() const { return m_nPtCount; }
    uint32_t Capacity() const { return m_nPtCapacity; }
    uint32_t WritePos() const { return m_nWritePos; }
    uint32_t LineCount() const { return m_nLineCount; }
    void SetLineCount(uint32_t lines) { m_nLineCount = lines; }
    bool IsFull() const { return m_nWritePos >= m_nPtCapacity; }

    // Record i, i below Count(). Out-of-range indices are clamped to the last allocated record
    // so a caller's slip reads a real record instead of foreign memory; callers stay below
    // Count().
    ProcessedPoint& operator[](uint32_t i) { return m_pPtArray[Clamp(i)]; }
    const ProcessedPoint& operator[](uint32_t i) const { return m_pPtArray[Clamp(i)]; }
    std::span<ProcessedPoint> Points() { return {m_pPtArray.get(), m_nPtCount}; }
    std::span<const ProcessedPoint> Points() const { return {m_pPtArray.get(), m_nPtCount}; }

    // Engines: starts a pass over the array (write position 0, records kept).
    void BeginPass() { m_nWritePos = 0; }
    // Writes the record at the write position and advances it; the count grows only when the
    // write position passes it. False (nothing written) when the array is full.
    bool Append(const ProcessedPoint& point);
    // End of a pass: the count is cut back to the write position when the pass wrote fewer
    // records than the array held.
    void EndPass();
    // Empties the array for a new recording; the records are not zeroed.
    void Clear() { m_nPtCount = 0; m_nWritePos = 0; }
    // Sets the count directly (the controller's merge, which writes the new records at once).
    // Refused beyond the capacity.
    bool SetCount(uint32_t count);

    void Lock() { m_hLock.lock(); }
    void Unlock() { m_hLock.unlock(); }
    std::mutex& Mutex() { return m_hLock; }

private:
    uint32_t Clamp(uint32_t i) const { return i < m_nPtCapacity ? i : (m_nPtCapacity ? m_nPtCapacity - 1 : 0); }

    struct FreeRecords {
        void operator()(ProcessedPoint* p) const;
    };
    std::unique_ptr<ProcessedPoint[], FreeRecords> m_pPtArray;
    uint32_t m_nPtCount = 0;
    uint32_t m_nWritePos = 0;
    uint32_t m_nPtCapacity = 0;
    uint32_t m_nLineCount = 0;
    std::mutex m_hLock;
};

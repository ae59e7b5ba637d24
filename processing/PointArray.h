#pragma once
// A fixed block of point records, allocated once, for any plain point record: the processing
// pipeline's ProcessedPoint (PtArray.h) and the viewers' own records. Engines write a pass at a
// write position (the cursor), overwriting what the previous pass left and extending only past
// it; a controller merges the engines' arrays into a main one, and the filters and writers read
// it.
//
// Locking: whoever changes records or counts of an array another thread may read holds Lock()
// (an engine while it writes a line of points; the controller from the merge to the end of the
// output step). The counts are plain members read under that discipline.
//
// No operation but Build allocates, and no index reaches past the allocated records: reads are
// clamped to the last record, writes stop at the capacity.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <type_traits>

namespace point_array_storage {
// Room for `bytes` bytes, not initialised (large blocks on transparent huge pages); null when
// the allocation fails.
void* Reserve(std::size_t bytes);
// The same, every byte zero.
void* ReserveZeroed(std::size_t bytes);
void Free(void* p);
}  // namespace point_array_storage

template <typename Record>
class PointArray {
    // The room is plain storage, not value-initialised, and records are copied as bytes.
    static_assert(std::is_trivially_copyable_v<Record> && std::is_trivially_destructible_v<Record>);

public:
    PointArray() = default;
    PointArray(const PointArray&) = delete;
    PointArray& operator=(const PointArray&) = delete;

    // Reserves room for n records; count 0, capacity n. The records are not initialised: every
    // record below the count has been written (Append, or the merge's copy after SetCount), and
    // the pages of the room nobody writes are never touched, so the memory a process holds
    // follows the points it keeps. The write position, the line count and the lock are
    // untouched. On failure the array is left empty (capacity 0) and the result is false.
    bool Build(uint32_t n);
    // Build with every record zero bytes (for arrays whose users read records they never
    // wrote, such as the viewer's). The zeroes are the kernel's fresh pages, so a large room
    // still costs only the pages written.
    bool BuildZeroed(uint32_t n);

    uint32_t Count() const { return m_nPtCount; }
    uint32_t Capacity() const { return m_nPtCapacity; }
    uint32_t WritePos() const { return m_nWritePos; }
    uint32_t LineCount() const { return m_nLineCount; }
    void SetLineCount(uint32_t lines) { m_nLineCount = lines; }
    bool IsFull() const { return m_nWritePos >= m_nPtCapacity; }

    // Record i, i below Count(). Out-of-range indices are clamped to the last allocated record
    // so a caller's slip reads a real record instead of foreign memory; callers stay below
    // Count().
    Record& operator[](uint32_t i) { return m_pPtArray[Clamp(i)]; }
    const Record& operator[](uint32_t i) const { return m_pPtArray[Clamp(i)]; }
    std::span<Record> Points() { return {m_pPtArray.get(), m_nPtCount}; }
    std::span<const Record> Points() const { return {m_pPtArray.get(), m_nPtCount}; }

    // Engines: starts a pass over the array (write position 0, records kept).
    void BeginPass() { m_nWritePos = 0; }
    // Writes the record at the write position and advances it; the count grows only when the
    // write position passes it. False (nothing written) when the array is full.
    bool Append(const Record& point);
    // The record at the write position, handed out for the caller to fill, and the position
    // advanced; the count grows with it once it passes the count. One record is always kept
    // free: none is handed out once capacity - 1 records are held.
    Record* NextSlot();
    // End of a pass: the count is cut back to the write position when the pass wrote fewer
    // records than the array held.
    void EndPass();
    // Empties the array for a new recording; the records are not zeroed.
    void Clear() { m_nPtCount = 0; m_nWritePos = 0; }
    // Sets the count directly (the controller's merge, which writes the new records at once).
    // Refused beyond the capacity.
    bool SetCount(uint32_t count);
    // Count and write position both to n, at most the capacity.
    void SetCountAndWritePos(uint32_t n);

    // Copies the records behind the count while at least one record stays free
    // (count + n <= capacity - 1); false, nothing copied, otherwise or without room.
    bool AppendBlock(std::span<const Record> records);
    // The room AppendBlock would fill with n records, handed out for the caller to write (the
    // count grows by n at once); empty, nothing changed, when they would not fit.
    std::span<Record> AppendSlots(uint32_t n);

    // Records below the count whose valid flag is set.
    uint32_t CountValid() const;
    // The valid flag of every record below the count to `flag`, of the records behind it to 0.
    void SetAllValid(uint8_t flag);

    void Lock() { m_hLock.lock(); }
    void Unlock() { m_hLock.unlock(); }
    std::mutex& Mutex() { return m_hLock; }

private:
    bool Hold(uint32_t n, void* room);
    uint32_t Clamp(uint32_t i) const { return i < m_nPtCapacity ? i : (m_nPtCapacity ? m_nPtCapacity - 1 : 0); }

    struct FreeRecords {
        void operator()(Record* p) const { point_array_storage::Free(p); }
    };
    std::unique_ptr<Record[], FreeRecords> m_pPtArray;
    uint32_t m_nPtCount = 0;
    uint32_t m_nWritePos = 0;
    uint32_t m_nPtCapacity = 0;
    uint32_t m_nLineCount = 0;
    std::mutex m_hLock;
};

template <typename Record>
bool PointArray<Record>::Build(uint32_t n)
{
    return Hold(n, point_array_storage::Reserve(std::max<std::size_t>(n, 1) * sizeof(Record)));
}

template <typename Record>
bool PointArray<Record>::BuildZeroed(uint32_t n)
{
    return Hold(n, point_array_storage::ReserveZeroed(std::max<std::size_t>(n, 1) * sizeof(Record)));
}

template <typename Record>
bool PointArray<Record>::Hold(uint32_t n, void* room)
{
    m_pPtArray.reset(static_cast<Record*>(room));
    if (!m_pPtArray && n > 0) {
        // Nothing is held any more: a capacity kept beside a null block would let the next
        // append or read land in unowned memory.
        m_nPtCount = 0;
        m_nWritePos = 0;
        m_nPtCapacity = 0;
        return false;
    }
    m_nPtCount = 0;
    m_nPtCapacity = n;
    return true;
}

template <typename Record>
bool PointArray<Record>::Append(const Record& point)
{
    if (!m_pPtArray || m_nWritePos >= m_nPtCapacity)
        return false;
    m_pPtArray[m_nWritePos++] = point;
    if (m_nWritePos > m_nPtCount)
        m_nPtCount = m_nWritePos;
    return true;
}

template <typename Record>
Record* PointArray<Record>::NextSlot()
{
    if (!m_pPtArray)
        return nullptr;
    if (m_nWritePos < m_nPtCount)
        return &m_pPtArray[m_nWritePos++];
    if (std::uint64_t{m_nWritePos} + 1 >= m_nPtCapacity)
        return nullptr;
    Record* slot = &m_pPtArray[m_nWritePos++];
    m_nPtCount = m_nWritePos;
    return slot;
}

template <typename Record>
void PointArray<Record>::EndPass()
{
    if (m_nWritePos < m_nPtCount)
        m_nPtCount = m_nWritePos;
}

template <typename Record>
bool PointArray<Record>::SetCount(uint32_t count)
{
    if (count > m_nPtCapacity)
        return false;
    m_nPtCount = count;
    return true;
}

template <typename Record>
void PointArray<Record>::SetCountAndWritePos(uint32_t n)
{
    m_nPtCount = m_nWritePos = std::min(n, m_nPtCapacity);
}

template <typename Record>
bool PointArray<Record>::AppendBlock(std::span<const Record> records)
{
    // In 64 bits: a count near 2^32 must not wrap past the check.
    if (!m_pPtArray || m_nPtCapacity == 0 || std::uint64_t{m_nPtCount} + records.size() > m_nPtCapacity - 1u)
        return false;
    if (!records.empty())
        std::memcpy(static_cast<void*>(m_pPtArray.get() + m_nPtCount), records.data(), records.size_bytes());
    m_nPtCount += static_cast<uint32_t>(records.size());
    return true;
}

template <typename Record>
std::span<Record> PointArray<Record>::AppendSlots(uint32_t n)
{
    if (!m_pPtArray || m_nPtCapacity == 0 || std::uint64_t{m_nPtCount} + n > m_nPtCapacity - 1u)
        return {};
    Record* first = m_pPtArray.get() + m_nPtCount;
    m_nPtCount += n;
    return {first, n};
}

template <typename Record>
uint32_t PointArray<Record>::CountValid() const
{
    uint32_t valid = 0;
    for (const Record& point : Points())
        valid += point.valid != 0;
    return valid;
}

template <typename Record>
void PointArray<Record>::SetAllValid(uint8_t flag)
{
    if (!m_pPtArray)
        return;
    for (uint32_t i = 0; i < m_nPtCapacity; ++i)
        m_pPtArray[i].valid = i < m_nPtCount ? flag : uint8_t{0};
}

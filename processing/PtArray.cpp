#include "processing/PtArray.h"

#include <algorithm>
#include <cstdlib>
#include <type_traits>

#include <sys/mman.h>

// Plain storage, not value-initialised: zeroing the room up front wrote every page of an array
// sized for the largest recording (hundreds of megabytes) before a single point existed. The
// record is a trivially copyable aggregate, so records written into this storage are records.
static_assert(std::is_trivially_copyable_v<ProcessedPoint> && std::is_trivially_destructible_v<ProcessedPoint>);

void PtArray::FreeRecords::operator()(ProcessedPoint* p) const
{
    std::free(p);
}

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Room for n records. A large array is laid on whole 2 MB pages and offered to the kernel's
// transparent huge pages: its first writes then take one page fault per 2 MB instead of one per
// 4 KB (faults are costly, most of all in a virtual machine), and the memory held still grows
// only with the pages written.
ProcessedPoint* Reserve(uint32_t n)
{
    const std::size_t bytes = std::max<std::size_t>(n, 1) * sizeof(ProcessedPoint);
    if (bytes < 4 * kHugePage)
        return static_cast<ProcessedPoint*>(std::malloc(bytes));
    const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* p = std::aligned_alloc(kHugePage, rounded);
    if (p)
        ::madvise(p, rounded, MADV_HUGEPAGE);  // advice only: without it the array works the same
    return static_cast<ProcessedPoint*>(p);
}

}  // namespace

bool PtArray::Build(uint32_t n)
{
    m_pPtArray.reset(Reserve(n));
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

bool PtArray::Append(const ProcessedPoint& point)
{
    if (!m_pPtArray || m_nWritePos >= m_nPtCapacity)
        return false;
    m_pPtArray[m_nWritePos++] = point;
    if (m_nWritePos > m_nPtCount)
        m_nPtCount = m_nWritePos;
    return true;
}

void PtArray::EndPass()
{
    if (m_nWritePos < m_nPtCount)
        m_nPtCount = m_nWritePos;
}

bool PtArray::SetCount(uint32_t count)
{
    if (count > m_nPtCapacity)
        return false;
    m_nPtCount = count;
    return true;
}

#include "processing/PointArray.h"

#include <cstdint>
#include <cstdlib>

#include <sys/mman.h>

namespace point_array_storage {

namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;
// From one huge page up. An engine's array for a recording of a few hundred lines is a few
// megabytes: on 4 KB pages its first writes, in the middle of the pass, took a fault for every
// 4 KB of points - with eight engines faulting at once, a fifth of the run's processor time in a
// virtual machine (500 lines of 200 waveforms: 3,700 faults and 1.3 s of processor time, 1,900
// and 1.0 s on huge pages).
constexpr std::size_t kHugePagedFrom = kHugePage;
}  // namespace

// Plain storage, not value-initialised: zeroing the room up front wrote every page of an array
// sized for the largest recording (hundreds of megabytes) before a single point existed.
//
// An array of a huge page or more is laid on whole 2 MB pages and offered to the kernel's
// transparent huge pages: its first writes then take one page fault per 2 MB instead of one per
// 4 KB (faults are costly, most of all in a virtual machine), and the memory held still grows
// only with the pages written, by at most one huge page more than the points take.
void* Reserve(std::size_t bytes)
{
    if (bytes < kHugePagedFrom)
        return std::malloc(bytes);
    const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* p = std::aligned_alloc(kHugePage, rounded);
    if (p)
        ::madvise(p, rounded, MADV_HUGEPAGE);  // advice only: without it the array works the same
    return p;
}

// Fresh anonymous pages are zero already: calloc takes a large block straight from the kernel
// and writes none of it, where memset would write every page of the room up front.
void* ReserveZeroed(std::size_t bytes)
{
    void* p = std::calloc(bytes, 1);
    if (p && bytes >= kHugePagedFrom) {
        const auto start = reinterpret_cast<std::uintptr_t>(p);
        const std::uintptr_t first = (start + kHugePage - 1) / kHugePage * kHugePage;
        const std::uintptr_t end = (start + bytes) / kHugePage * kHugePage;
        if (end > first)
            ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
    }
    return p;
}

void Free(void* p)
{
    std::free(p);
}

}  // namespace point_array_storage

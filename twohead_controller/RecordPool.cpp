/*
 * Moves fixed-size records through two rings by rewriting the state in byte 2 of their headers. A
 * raw record passes through TakeFreeRaw, MarkAcquired, OldestAcquired and SetRawState; a range
 * record through TakeFreeRange, SetRangeState, ProcessedRun and FreeRanges. Build must come first:
 * until then both counts are 0 and lookups find nothing. The two rings have a lock each, and code
 * that changes both takes the locks together. The raw counters mirror the raw state bytes, so both
 * must change under the same lock.
 */
#include "twohead_controller/RecordPool.h"

#include "utils/MessageSink.h"

#include <new>

using namespace records;

namespace {

// Record starts sit 5 past a multiple of 8 (see RecordPool.h), so strides are multiples of 8
// and the block has room for the shift and one stride of slack per record.
constexpr size_t kPlacementShift = 5;

// Rounds up to a multiple of 8, so that a 2,050,035-byte record takes 2,050,040 bytes.
size_t Stride(size_t recordSize) { return (recordSize + 7) & ~size_t{7}; }

// The block each ring needs for its whole budget: the records that fit, each padded to its
// stride (at most 7 bytes more), and the shift.
size_t BlockSize(size_t budget) { return budget + 8 * kMaxRecords + 64; }

// Rounds up to 8, then adds 5: 0x1001 becomes 0x100D. This uses at most 12 of the 64 spare bytes
// in BlockSize.
uint8_t* Placed(uint8_t* block)
{
    auto address = reinterpret_cast<uintptr_t>(block);
    address = ((address + 7) & ~uintptr_t{7}) + kPlacementShift;
    return reinterpret_cast<uint8_t*>(address);
}

void WriteHeader(uint8_t* record, uint16_t index, uint8_t kind)
{
    detail::Store<uint16_t>(record, index);
    // State 0 means free in both rings, so writing a header also releases the record. Bytes from 4
    // on are left alone.
    record[2] = 0;
    record[3] = kind;
}

}  // namespace

RecordPool::RecordPool(MessageSink* logger, PoolBudget budget) : logger_(logger), budget_(budget) {}

RecordPool::~RecordPool() = default;

bool RecordPool::Build(PoolLayout layout)
{
    bool ok = true;
    {
        std::lock_guard lock(rawLock_);
        // The nothrow form gives null instead of an exception, so the range block is still tried
        // when this one fails.
        rawBlock_.reset(new (std::nothrow) uint8_t[BlockSize(budget_.rawBytes)]);
        rawBlockSize_ = rawBlock_ ? BlockSize(budget_.rawBytes) : 0;
        if (!rawBlock_) {
            Log(logger_, kLevelError, "Error Allocating memory for raw records");
            ok = false;
        }
    }
    {
        std::lock_guard lock(rangeLock_);
        rangeBlock_.reset(new (std::nothrow) uint8_t[BlockSize(budget_.rangeBytes)]);
        rangeBlockSize_ = rangeBlock_ ? BlockSize(budget_.rangeBytes) : 0;
        if (!rangeBlock_) {
            Log(logger_, kLevelError, "Error Allocating memory for range records");
            ok = false;
        }
    }
    // Replaces the caller's sample count; a different one has to come through Rebuild.
    layout.samples = 400;
    Rebuild(layout);
    return ok;
}

void RecordPool::Rebuild(const PoolLayout& layout)
{
    // layout_ is written under both locks, so holding either one is enough to read it.
    std::scoped_lock lock(rawLock_, rangeLock_);
    layout_ = layout;
    LayRaw();
    LayRange();
}

void RecordPool::LayRaw()
{
    // Zeroed before the block is checked, so a ring without memory stays empty and index checks
    // against rawCount_ fail.
    rawCount_ = rawWrite_ = rawFree_ = rawFilling_ = rawAcquired_ = rawProcessing_ = 0;
    rawStride_ = 0;
    if (!rawBlock_) {
        Log(logger_, kLevelError, "Error Allocating memory for raw records");
        return;
    }
    const size_t size = RawRecordSize(layout_.linesOfSight, layout_.samples);
    rawStride_ = Stride(size);
    // The count uses the unpadded size; BlockSize has already added room for the padding. With the
    // default budget and layout, 300,000,000 / 2,050,035 gives 146 records.
    rawCount_ = static_cast<uint32_t>(RecordCount(budget_.rawBytes, size));
    const uint32_t n = layout_.linesOfSight;
    for (uint32_t i = 0; i < rawCount_; ++i) {
        uint8_t* record = RawAt(i).Bytes();
        WriteHeader(record, static_cast<uint16_t>(i), kRawKind);
        // For N = 2500 these are 35, 20035, 30035 and 50035; 400 samples per line then end at
        // 2,050,035, the record size.
        const uint32_t offsets[4] = {35, 35 + 8 * n, 35 + 12 * n, 35 + 20 * n};
        std::memcpy(record + 18, offsets, sizeof offsets);
        record[34] = 1;
    }
    rawFree_ = rawCount_;
}

void RecordPool::LayRange()
{
    rangeCount_ = rangeWrite_ = 0;
    rangeStride_ = 0;
    if (!rangeBlock_) {
        Log(logger_, kLevelError, "Error Allocating memory for range records");
        Log(logger_, kLevelError, "Error Allocating memory for range aux records");
        return;
    }
    const size_t size = RangeRecordSize(layout_.linesOfSight, layout_.points);
    rangeStride_ = Stride(size);
    rangeCount_ = static_cast<uint32_t>(RecordCount(budget_.rangeBytes, size));
    const uint32_t n = layout_.linesOfSight;
    const uint32_t np = n * layout_.points;
    for (uint32_t i = 0; i < rangeCount_; ++i) {
        uint8_t* record = RangeAt(i).Bytes();
        WriteHeader(record, static_cast<uint16_t>(i), kRangeKind);
        // For N = 2500 and P = 5 these are 67, 25067, 35067, 55067 and 105067; the 12,500 pulse
        // widths end at 117,567, the record size.
        const uint32_t offsets[5] = {67, 67 + 2 * np, 67 + 2 * np + 4 * n, 67 + 2 * np + 12 * n,
                                     67 + 6 * np + 12 * n};
        std::memcpy(record + 47, offsets, sizeof offsets);
    }
}

void RecordPool::Reset()
{
    std::scoped_lock lock(rawLock_, rangeLock_);
    // Must precede the header rewrite, which erases the states being counted. Records still
    // filling are not counted in either ring.
    linesDropped_ += rawAcquired_ + rawProcessing_;
    for (uint32_t i = 0; i < rangeCount_; ++i)
        if (RangeAt(i).State() == kRangeProcessed)
            ++linesDropped_;
    // Only the first four bytes are rewritten, so the array offsets from LayRaw stay valid.
    for (uint32_t i = 0; i < rawCount_; ++i)
        WriteHeader(RawAt(i).Bytes(), static_cast<uint16_t>(i), kRawKind);
    for (uint32_t i = 0; i < rangeCount_; ++i)
        WriteHeader(RangeAt(i).Bytes(), static_cast<uint16_t>(i), kRangeKind);
    rawWrite_ = rangeWrite_ = 0;
    rawFree_ = rawCount_;
    rawFilling_ = rawAcquired_ = rawProcessing_ = 0;
}

PoolLayout RecordPool::Layout() const
{
    std::lock_guard lock(rawLock_);
    return layout_;
}

RawRecord RecordPool::RawAt(size_t index) const
{
    // The caller holds rawLock_ and has checked the index. Placed turns even a null block into a
    // non-null address, so the handle itself would not reveal a missing block.
    return RawRecord(Placed(rawBlock_.get()) + index * rawStride_, layout_.linesOfSight, layout_.samples);
}

RangeRecord RecordPool::RangeAt(size_t index) const
{
    return RangeRecord(Placed(rangeBlock_.get()) + index * rangeStride_, layout_.linesOfSight, layout_.points);
}

RawRecord RecordPool::TakeFreeRaw()
{
    std::lock_guard lock(rawLock_);
    if (rawCount_ == 0)
        return {};
    // Looks only at the write slot. If that one is still in use the ring counts as full, even when
    // later slots are free.
    RawRecord record = RawAt(rawWrite_);
    if (record.State() != kRawFree)
        return {};
    record.Bytes()[2] = kRawFilling;
    rawWrite_ = (rawWrite_ + 1) % rawCount_;
    --rawFree_;
    ++rawFilling_;
    return record;
}

bool RecordPool::MarkAcquired(uint16_t index)
{
    std::lock_guard lock(rawLock_);
    if (index >= rawCount_)
        return false;
    RawRecord record = RawAt(index);
    // A repeated call, or one arriving after a reset freed the record, fails here and leaves the
    // counters intact.
    if (record.State() != kRawFilling)
        return false;
    record.Bytes()[2] = kRawAcquired;
    --rawFilling_;
    ++rawAcquired_;
    return true;
}

// Walks back from the write index to the first acquired record, then on to the start of that run.
// With six slots, write index 5, slots 1 to 3 acquired, 4 filling and 0 processing, it skips 4 and
// returns 1. The record stays acquired until SetRawState changes it.
RawRecord RecordPool::OldestAcquired()
{
    std::lock_guard lock(rawLock_);
    if (rawCount_ == 0)
        return {};
    // Adding rawCount_ before subtracting keeps the unsigned index from wrapping below 0.
    auto back = [this](uint32_t i) { return (i + rawCount_ - 1) % rawCount_; };
    uint32_t at = back(rawWrite_);
    uint32_t walked = 0;
    while (walked < rawCount_ && RawAt(at).State() != kRawAcquired) {
        at = back(at);
        ++walked;
    }
    if (walked == rawCount_)
        return {};
    uint32_t oldest = at;
    ++walked;
    at = back(at);
    while (walked < rawCount_ && RawAt(at).State() == kRawAcquired) {
        oldest = at;
        at = back(at);
        ++walked;
    }
    return RawAt(oldest);
}

bool RecordPool::SetRawState(uint16_t index, uint8_t state)
{
    std::lock_guard lock(rawLock_);
    if (index >= rawCount_)
        return false;
    uint8_t& current = RawAt(index).Bytes()[2];
    auto count = [this](uint8_t s) -> uint32_t* {
        switch (s) {
        case kRawFree: return &rawFree_;
        case kRawFilling: return &rawFilling_;
        case kRawAcquired: return &rawAcquired_;
        case kRawProcessing: return &rawProcessing_;
        default: return nullptr;
        }
    };
    uint32_t* to = count(state);
    uint32_t* from = count(current);
    // Both states are checked before any counter moves, so an unknown one, such as 3, changes
    // nothing.
    if (!to || !from)
        return false;
    --*from;
    ++*to;
    current = state;
    return true;
}

void RecordPool::DropLine(uint16_t rawIndex, uint16_t rangeIndex)
{
    std::scoped_lock lock(rawLock_, rangeLock_);
    if (rawIndex < rawCount_) {
        uint8_t& state = RawAt(rawIndex).Bytes()[2];
        if (state == kRawProcessing) {
            state = kRawFree;
            --rawProcessing_;
            ++rawFree_;
            ++linesDropped_;
        }
    }
    // A range record that is already processed keeps its state and stays available to
    // ProcessedRun.
    if (rangeIndex < rangeCount_ && RangeAt(rangeIndex).State() == kRangeFilling)
        RangeAt(rangeIndex).Bytes()[2] = kRangeFree;
}

RangeRecord RecordPool::TakeFreeRange()
{
    std::lock_guard lock(rangeLock_);
    if (rangeCount_ == 0)
        return {};
    RangeRecord record = RangeAt(rangeWrite_);
    if (record.State() != kRangeFree)
        return {};
    record.Bytes()[2] = kRangeFilling;
    rangeWrite_ = (rangeWrite_ + 1) % rangeCount_;
    return record;
}

bool RecordPool::SetRangeState(uint16_t index, uint8_t state)
{
    std::lock_guard lock(rangeLock_);
    if (index >= rangeCount_)
        return false;
    // No counter needs adjusting, because Counters scans the range states.
    RangeAt(index).Bytes()[2] = state;
    return true;
}

std::optional<uint8_t> RecordPool::RangeState(uint16_t index) const
{
    std::lock_guard lock(rangeLock_);
    if (index >= rangeCount_)
        return std::nullopt;
    return RangeAt(index).State();
}

size_t RecordPool::ProcessedRun(uint16_t start, std::span<RangeRecord> out) const
{
    std::lock_guard lock(rangeLock_);
    size_t count = 0;
    // Does not wrap: with 850 records and start 848 it returns two at most, and the caller
    // continues from 0. The records stay processed until their state is changed, for instance by
    // FreeRanges.
    for (size_t index = start; index < rangeCount_ && count < out.size(); ++index, ++count) {
        const RangeRecord record = RangeAt(index);
        if (record.State() != kRangeProcessed)
            break;
        out[count] = record;
    }
    return count;
}

bool RecordPool::FreeRanges(uint16_t start, size_t count)
{
    std::lock_guard lock(rangeLock_);
    // Checked before any write, so the call frees all or nothing: start 848 with count 3 fails in
    // a ring of 850.
    if (size_t{start} + count > rangeCount_)
        return false;
    for (size_t index = start; index < size_t{start} + count; ++index)
        RangeAt(index).Bytes()[2] = kRangeFree;
    return true;
}

RawRecord RecordPool::Raw(uint16_t index)
{
    // The lock covers the lookup only, not later use of the returned handle.
    std::lock_guard lock(rawLock_);
    return index < rawCount_ ? RawAt(index) : RawRecord{};
}

RangeRecord RecordPool::Range(uint16_t index)
{
    std::lock_guard lock(rangeLock_);
    return index < rangeCount_ ? RangeAt(index) : RangeRecord{};
}

PoolCounters RecordPool::Counters() const
{
    PoolCounters counters;
    {
        // The locks are taken in turn, so raw and range figures may come from slightly different
        // moments.
        std::lock_guard lock(rawLock_);
        counters.rawCount = rawCount_;
        counters.rawFree = rawFree_;
        counters.rawFilling = rawFilling_;
        counters.rawAcquired = rawAcquired_;
        counters.rawProcessing = rawProcessing_;
        counters.linesDropped = linesDropped_;
    }
    std::lock_guard lock(rangeLock_);
    counters.rangeCount = rangeCount_;
    for (uint32_t i = 0; i < rangeCount_; ++i)
        if (RangeAt(i).State() == kRangeProcessed)
            ++counters.rangeProcessed;
    return counters;
}

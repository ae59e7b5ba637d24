#pragma once
// The head's two rings of records: raw records (one scan line as the digitizer and the scanner
// gave it) filled by the acquisition, and range records (the line after processing) filled by
// the processing engines and emptied by the data link. Each ring is cut out of one block that is
// allocated once; records are recycled by their state byte, nothing is allocated per line.
//
// Record layouts (byte-packed, little-endian; N lines of sight, S samples, P returns):
//
// Raw record, kind 61, 2·N·(S + 10) + 35 bytes:
//   0 u16 index in the ring, 2 u8 state, 3 u8 kind, 4 TimeTag (14 bytes),
//   18 4 x u32 array offsets (from the record's first byte, in the order below), 34 u8 gain code,
//   35 f64 x N trigger-relative start time of each waveform, 35 + 8N f32 x N scanner angle,
//   35 + 12N f64 x N start time relative to the line's first waveform (s),
//   35 + 20N i16 x N·S samples, waveform after waveform.
// Range record, kind 62, (7·P + 12)·N + 67 bytes:
//   0 u16 index, 2 u8 state, 3 u8 kind, 4 TimeTag, 18 u8 gain code, 19 f32 CTD temperature,
//   23 f32 CTD salinity, 27 f32 CTD pressure, 31 f32 refractive index, 35 f32 digitizer
//   temperature, 39 f32 minimum range, 43 f32 maximum range, 47 5 x u32 array offsets,
//   67 u16 x N·P amplitudes, 67 + 2NP f32 x N scanner angles, 67 + 2NP + 4N f64 x N time
//   offsets, 67 + 2NP + 12N f32 x N·P ranges (m), 67 + 6NP + 12N u8 x N·P pulse widths.
//
// The array slots hold offsets, not pointers: the records are the same size on every build and a
// record can be copied or moved without fixing anything up.
//
// Alignment: every record starts at an address 5 past a multiple of 8, so a raw record's samples
// (and its first f64 and f32 arrays) are naturally aligned and can be handed out as spans. The
// other arrays sit wherever the formula puts them; they are read and written through the
// accessors, which copy bytes.
#include "utils/TimeTag.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

namespace records {

inline constexpr uint8_t kRawKind = 61;
inline constexpr uint8_t kRangeKind = 62;

// Raw record states.
inline constexpr uint8_t kRawFree = 0;
inline constexpr uint8_t kRawFilling = 1;
inline constexpr uint8_t kRawAcquired = 2;
inline constexpr uint8_t kRawProcessing = 4;
// Range record states.
inline constexpr uint8_t kRangeFree = 0;
inline constexpr uint8_t kRangeProcessed = 3;
inline constexpr uint8_t kRangeFilling = 4;

inline constexpr size_t kRawHeaderSize = 35;
inline constexpr size_t kRangeHeaderSize = 67;

inline constexpr size_t kMaxRecords = 32000;

// Record sizes in bytes.
constexpr size_t RawRecordSize(uint32_t linesOfSight, uint32_t samples)
{
    return 2 * size_t{linesOfSight} * (size_t{samples} + 10) + kRawHeaderSize;
}
constexpr size_t RangeRecordSize(uint32_t linesOfSight, uint32_t points)
{
    return (7 * size_t{points} + 12) * size_t{linesOfSight} + kRangeHeaderSize;
}
// One packed scan line as the data link sends it.
constexpr size_t PackedLineSize(uint32_t linesOfSight, uint32_t points)
{
    return (7 * size_t{points} + 8) * size_t{linesOfSight} + 14;
}
// How many records of `recordSize` a budget of `budgetBytes` holds (at most kMaxRecords).
constexpr size_t RecordCount(size_t budgetBytes, size_t recordSize)
{
    if (recordSize == 0)
        return 0;
    const size_t count = budgetBytes / recordSize;
    return count < kMaxRecords ? count : kMaxRecords;
}

namespace detail {
template <typename T>
T Load(const uint8_t* at)
{
    T value;
    std::memcpy(&value, at, sizeof(T));
    return value;
}
template <typename T>
void Store(uint8_t* at, T value)
{
    std::memcpy(at, &value, sizeof(T));
}
}  // namespace detail

// One raw record in place. Cheap to copy; valid while the pool keeps its layout.
class RawRecord {
public:
    RawRecord() = default;
    RawRecord(uint8_t* bytes, uint32_t linesOfSight, uint32_t samples)
        : bytes_(bytes), n_(linesOfSight), s_(samples)
    {
    }

    explicit operator bool() const { return bytes_ != nullptr; }
    uint8_t* Bytes() const { return bytes_; }
    size_t Size() const { return RawRecordSize(n_, s_); }
    uint32_t LinesOfSight() const { return n_; }
    uint32_t Samples() const { return s_; }

    uint16_t Index() const { return detail::Load<uint16_t>(bytes_); }
    uint8_t State() const { return bytes_[2]; }
    uint8_t Kind() const { return bytes_[3]; }
    TimeTag Time() const { return detail::Load<TimeTag>(bytes_ + 4); }
    void SetTime(const TimeTag& time) const { std::memcpy(bytes_ + 4, &time, sizeof(TimeTag)); }
    // Array offsets from the record's first byte: 0 trigger times, 1 angles, 2 line times,
    // 3 samples.
    uint32_t ArrayOffset(int array) const { return detail::Load<uint32_t>(bytes_ + 18 + 4 * array); }
    uint8_t Gain() const { return bytes_[34]; }
    void SetGain(uint8_t code) const { bytes_[34] = code; }

    double TriggerTime(uint32_t los) const { return detail::Load<double>(At(0) + 8 * size_t{los}); }
    void SetTriggerTime(uint32_t los, double seconds) const { detail::Store(At(0) + 8 * size_t{los}, seconds); }
    float Angle(uint32_t los) const { return detail::Load<float>(At(1) + 4 * size_t{los}); }
    void SetAngle(uint32_t los, float degrees) const { detail::Store(At(1) + 4 * size_t{los}, degrees); }
    double LineTime(uint32_t los) const { return detail::Load<double>(At(2) + 8 * size_t{los}); }
    void SetLineTime(uint32_t los, double seconds) const { detail::Store(At(2) + 8 * size_t{los}, seconds); }

    // All N·S samples, waveform after waveform (aligned: see the placement rule above).
    std::span<int16_t> Samples16() const
    {
        return {reinterpret_cast<int16_t*>(At(3)), size_t{n_} * s_};
    }
    std::span<const int16_t> Waveform(uint32_t los) const
    {
        return Samples16().subspan(size_t{los} * s_, s_);
    }

private:
    uint8_t* At(int array) const { return bytes_ + ArrayOffset(array); }

    uint8_t* bytes_ = nullptr;
    uint32_t n_ = 0;
    uint32_t s_ = 0;
};

// One range record in place.
class RangeRecord {
public:
    RangeRecord() = default;
    RangeRecord(uint8_t* bytes, uint32_t linesOfSight, uint32_t points)
        : bytes_(bytes), n_(linesOfSight), p_(points)
    {
    }

    explicit operator bool() const { return bytes_ != nullptr; }
    uint8_t* Bytes() const { return bytes_; }
    size_t Size() const { return RangeRecordSize(n_, p_); }
    uint32_t LinesOfSight() const { return n_; }
    uint32_t Points() const { return p_; }

    uint16_t Index() const { return detail::Load<uint16_t>(bytes_); }
    uint8_t State() const { return bytes_[2]; }
    uint8_t Kind() const { return bytes_[3]; }
    TimeTag Time() const { return detail::Load<TimeTag>(bytes_ + 4); }
    void SetTime(const TimeTag& time) const { std::memcpy(bytes_ + 4, &time, sizeof(TimeTag)); }
    uint8_t Gain() const { return bytes_[18]; }
    void SetGain(uint8_t code) const { bytes_[18] = code; }

    // The f32 fields at 19..46.
    enum Field : size_t {
        kCtdTemperature = 19,
        kCtdSalinity = 23,
        kCtdPressure = 27,
        kRefractiveIndex = 31,
        kDigitizerTemperature = 35,
        kMinimumRange = 39,
        kMaximumRange = 43,
    };
    float Value(Field field) const { return detail::Load<float>(bytes_ + field); }
    void SetValue(Field field, float value) const { detail::Store(bytes_ + field, value); }

    // Array offsets: 0 amplitudes, 1 angles, 2 time offsets, 3 ranges, 4 pulse widths.
    uint32_t ArrayOffset(int array) const { return detail::Load<uint32_t>(bytes_ + 47 + 4 * array); }

    // Return k (0..P-1) of line of sight j.
    uint16_t Amplitude(uint32_t los, uint32_t k) const { return detail::Load<uint16_t>(At(0) + 2 * Point(los, k)); }
    void SetAmplitude(uint32_t los, uint32_t k, uint16_t v) const { detail::Store(At(0) + 2 * Point(los, k), v); }
    float Angle(uint32_t los) const { return detail::Load<float>(At(1) + 4 * size_t{los}); }
    void SetAngle(uint32_t los, float degrees) const { detail::Store(At(1) + 4 * size_t{los}, degrees); }
    double TimeOffset(uint32_t los) const { return detail::Load<double>(At(2) + 8 * size_t{los}); }
    void SetTimeOffset(uint32_t los, double seconds) const { detail::Store(At(2) + 8 * size_t{los}, seconds); }
    float Range(uint32_t los, uint32_t k) const { return detail::Load<float>(At(3) + 4 * Point(los, k)); }
    void SetRange(uint32_t los, uint32_t k, float metres) const { detail::Store(At(3) + 4 * Point(los, k), metres); }
    uint8_t PulseWidth(uint32_t los, uint32_t k) const { return At(4)[Point(los, k)]; }
    void SetPulseWidth(uint32_t los, uint32_t k, uint8_t width) const { At(4)[Point(los, k)] = width; }

private:
    uint8_t* At(int array) const { return bytes_ + ArrayOffset(array); }
    size_t Point(uint32_t los, uint32_t k) const { return size_t{los} * p_ + k; }

    uint8_t* bytes_ = nullptr;
    uint32_t n_ = 0;
    uint32_t p_ = 0;
};

// Layout of the pools: lines of sight N, samples S, returns P.
struct PoolLayout {
    uint32_t linesOfSight = 0;
    uint32_t samples = 0;
    uint32_t points = 0;
};

// How much memory each ring may lay out; the records of a layout are as many as fit, at most
// kMaxRecords. Settings, so that a test machine can run two heads side by side.
struct PoolBudget {
    size_t rawBytes = 300'000'000;
    size_t rangeBytes = 100'000'000;
};

struct PoolCounters {
    uint32_t rawCount = 0;
    uint32_t rawFree = 0;
    uint32_t rawFilling = 0;
    uint32_t rawAcquired = 0;
    uint32_t rawProcessing = 0;
    uint32_t rangeCount = 0;
    uint32_t rangeProcessed = 0;  // state 3: waiting to be sent
    // Lines acquired that a stop ended before they could be sent, since the pool was built:
    // cut short in an engine, or still in the rings (acquired, being processed, processed) when
    // the rings were reset. With the lines the data link sent they make up the lines acquired.
    uint64_t linesDropped = 0;
};

}  // namespace records

class MessageSink;

class RecordPool {
public:
    explicit RecordPool(MessageSink* logger, records::PoolBudget budget = {});
    ~RecordPool();
    RecordPool(const RecordPool&) = delete;
    RecordPool& operator=(const RecordPool&) = delete;

    // Allocates both blocks (a failure is logged and leaves that ring empty) and lays them out
    // for S = 400 and the given N and P. False when a block could not be had.
    bool Build(records::PoolLayout layout = {2500, 400, 5});
    // Lays both rings out anew (every record free). The layout must have been checked.
    void Rebuild(const records::PoolLayout& layout);
    // Every record of both rings free and renumbered; write indices 0; the counters restart.
    // The lines still held (raw records acquired or being processed, range records processed)
    // are counted as dropped.
    void Reset();

    records::PoolLayout Layout() const;
    records::PoolBudget Budget() const { return budget_; }

    // The raw record at the write index when it is free (it becomes "being filled"), else none.
    records::RawRecord TakeFreeRaw();
    // "being filled" to "acquired".
    bool MarkAcquired(uint16_t index);
    // The oldest acquired raw record of the newest run of acquired records, none when none is.
    records::RawRecord OldestAcquired();
    // Raw record state change for the processing: acquired -> being processed -> free.
    bool SetRawState(uint16_t index, uint8_t state);
    // An engine's line that a stop cut short: both records free, the line counted as dropped.
    // A raw record no longer being processed (a reset came first and counted it) is not
    // counted again.
    void DropLine(uint16_t rawIndex, uint16_t rangeIndex);

    // Range records for the engines and the data link: the next free one (becomes "being
    // filled"), a state change, and a record by index.
    records::RangeRecord TakeFreeRange();
    bool SetRangeState(uint16_t index, uint8_t state);
    // A range record's state read under the ring's lock (the data link's poll); none for an
    // index outside the ring.
    std::optional<uint8_t> RangeState(uint16_t index) const;
    // The data link's take of a run of lines under one lock: the processed records from `start`
    // on, in ring order, up to the first one that is not, the ring's end or out.size(); their
    // handles go to `out`. Returns how many.
    size_t ProcessedRun(uint16_t start, std::span<records::RangeRecord> out) const;
    // The data link's return of the lines it packed, under one lock: `count` records from
    // `start` on become free. False (nothing changed) when they run past the ring's end.
    bool FreeRanges(uint16_t start, size_t count);
    records::RawRecord Raw(uint16_t index);
    records::RangeRecord Range(uint16_t index);

    records::PoolCounters Counters() const;

private:
    void LayRaw();
    void LayRange();
    records::RawRecord RawAt(size_t index) const;
    records::RangeRecord RangeAt(size_t index) const;

    MessageSink* logger_;
    records::PoolBudget budget_;
    mutable std::mutex rawLock_;
    mutable std::mutex rangeLock_;
    records::PoolLayout layout_{};

    std::unique_ptr<uint8_t[]> rawBlock_;
    size_t rawBlockSize_ = 0;
    size_t rawStride_ = 0;
    uint32_t rawCount_ = 0;
    uint32_t rawWrite_ = 0;
    uint32_t rawFree_ = 0;
    uint32_t rawFilling_ = 0;
    uint32_t rawAcquired_ = 0;
    uint32_t rawProcessing_ = 0;

    std::unique_ptr<uint8_t[]> rangeBlock_;
    size_t rangeBlockSize_ = 0;
    size_t rangeStride_ = 0;
    uint32_t rangeCount_ = 0;
    uint32_t rangeWrite_ = 0;

    uint64_t linesDropped_ = 0;  // under rawLock_
};

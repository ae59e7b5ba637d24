/*
 * Checks the memory layout and bookkeeping of the record pool, and the limits a scan configuration
 * must meet before its sizes are used. A pool is given byte budgets, built, then rebuilt for a
 * line's counts, which fixes how many raw and range records its two rings hold. Raw records go
 * from free through filling, acquired and processing back to free; range records go from free
 * through filling to processed and back. The tests move records along these paths by hand and
 * compare the counters. The configuration checks need no pool and are judged by the text they
 * return, empty when the configuration is accepted.
 */
#include "twohead_controller/RecordPool.h"

#include "twohead_controller/GuiConfig.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <limits>
#include <span>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace records;

namespace {

// The inputs n, s and p are followed by the expected raw size and count, range size and count, and
// packed line size.
struct SizeCase {
    uint32_t n, s, p;
    size_t raw, rawCount, range, rangeCount, packed;
};

TEST(RecordPoolSizes, RecordSizesAndCountsOfTheDefaultBudget)
{
    const SizeCase cases[] = {
        {2500, 400, 5, 2'050'035, 146, 117'567, 850, 107'514},
        {500, 527, 1, 537'035, 558, 9'567, 10'452, 7'514},
        {103, 100, 1, 22'695, 13'218, 2'024, 32'000, 1'559},  // range count capped
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        EXPECT_EQ(RawRecordSize(c.n, c.s), c.raw);
        EXPECT_EQ(RecordCount(300'000'000, RawRecordSize(c.n, c.s)), c.rawCount);
        EXPECT_EQ(RangeRecordSize(c.n, c.p), c.range);
        EXPECT_EQ(RecordCount(100'000'000, RangeRecordSize(c.n, c.p)), c.rangeCount);
        EXPECT_EQ(PackedLineSize(c.n, c.p), c.packed);
    }
}


TEST(RecordPool, LaysOutHeadersOffsetsAndAlignedSamples)
{
    // Odd counts are used on purpose of the layout: with 103 by 101 a raw record is 35 + 2,060 +
    // 20,806 = 22,901 bytes, an odd length.
    RecordPool pool(nullptr, PoolBudget{4 * RawRecordSize(103, 101), 3 * RangeRecordSize(103, 3)});
    ASSERT_TRUE(pool.Build());
    pool.Rebuild({103, 101, 3});
    const PoolCounters counters = pool.Counters();
    EXPECT_EQ(counters.rawCount, 4u);
    EXPECT_EQ(counters.rawFree, 4u);
    EXPECT_EQ(counters.rangeCount, 3u);
    for (uint16_t i = 0; i < 4; ++i) {
        RawRecord raw = pool.Raw(i);
        ASSERT_TRUE(raw);
        EXPECT_EQ(raw.Index(), i);
        EXPECT_EQ(raw.State(), kRawFree);
        EXPECT_EQ(raw.Kind(), kRawKind);
        EXPECT_EQ(raw.ArrayOffset(0), 35u);
        EXPECT_EQ(raw.ArrayOffset(1), 35u + 8 * 103);
        EXPECT_EQ(raw.ArrayOffset(2), 35u + 12 * 103);
        EXPECT_EQ(raw.ArrayOffset(3), 35u + 20 * 103);
        // The samples start 35 + 20 x 103 = 2,095 bytes into the record, an odd offset, so they
        // are aligned only when the record itself begins at an odd address. Records of odd length
        // therefore cannot simply lie back to back.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(raw.Samples16().data()) % alignof(int16_t), 0u);
        EXPECT_EQ(raw.Samples16().size(), 103u * 101);
        // The last sample ends the record.
        EXPECT_EQ(reinterpret_cast<uint8_t*>(raw.Samples16().data() + raw.Samples16().size()),
                  raw.Bytes() + RawRecordSize(103, 101));
    }
    for (uint16_t i = 0; i < 3; ++i) {
        RangeRecord range = pool.Range(i);
        ASSERT_TRUE(range);
        EXPECT_EQ(range.Kind(), kRangeKind);
        const uint32_t np = 103 * 3;
        // Each offset adds the length of the array before it: 2 bytes per return, 4 then 8 per
        // line of sight, 4 per return. With np = 309 this gives 67, 685, 1,097, 1,921 and 3,157,
        // and the last array of one byte per return ends the record at 3,466.
        const uint32_t expected[5] = {67, 67 + 2 * np, 67 + 2 * np + 4 * 103, 67 + 2 * np + 12 * 103,
                                      67 + 6 * np + 12 * 103};
        for (int a = 0; a < 5; ++a)
            EXPECT_EQ(range.ArrayOffset(a), expected[a]);
        EXPECT_EQ(expected[4] + np, RangeRecordSize(103, 3));
    }
}

TEST(RecordPool, RawHeaderGoldenBytes)
{
    RecordPool pool(nullptr, PoolBudget{2 * RawRecordSize(103, 100), RangeRecordSize(103, 1)});
    pool.Build();
    pool.Rebuild({103, 100, 1});
    // Taking the record changes its state from free to filling, and the state is part of the
    // header compared below. The handle is then fetched again by index, which shows that both ways
    // reach the same record.
    RawRecord raw = pool.TakeFreeRaw();
    raw = pool.Raw(0);
    raw.SetGain(7);
    const uint8_t golden[] = {0x00, 0x00, 0x01, 61};
    EXPECT_EQ(std::memcmp(raw.Bytes(), golden, 4), 0);
    const uint8_t offsets[] = {35, 0, 0, 0, 0x5b, 0x03, 0, 0, 0xf7, 0x04, 0, 0, 0x2f, 0x08, 0, 0, 7};
    EXPECT_EQ(std::memcmp(raw.Bytes() + 18, offsets, sizeof offsets), 0);
    raw.SetTriggerTime(1, 1.5);
    double value;
    // Copied out with memcpy because the arrays follow a 35-byte header and need not be aligned
    // for a double or a float. Trigger time 1 lies at 35 + 8 = 43, angle 2 at 35 + 824 + 8 = 867.
    std::memcpy(&value, raw.Bytes() + 35 + 8, 8);
    EXPECT_EQ(value, 1.5);
    raw.SetAngle(2, -3.25f);
    float angle;
    std::memcpy(&angle, raw.Bytes() + 35 + 8 * 103 + 8, 4);
    EXPECT_EQ(angle, -3.25f);
}

TEST(RecordPool, TakeAcquireOldestAndReset)
{
    RecordPool pool(nullptr, PoolBudget{3 * RawRecordSize(103, 100), RangeRecordSize(103, 1)});
    pool.Build();
    pool.Rebuild({103, 100, 1});
    EXPECT_FALSE(pool.OldestAcquired());
    RawRecord a = pool.TakeFreeRaw();
    RawRecord b = pool.TakeFreeRaw();
    RawRecord c = pool.TakeFreeRaw();
    ASSERT_TRUE(a && b && c);
    EXPECT_FALSE(pool.TakeFreeRaw()) << "the write index is back on a record being filled";
    EXPECT_EQ(pool.Counters().rawFilling, 3u);
    EXPECT_EQ(pool.Counters().rawFree, 0u);
    // The first record stays in filling while the two after it are acquired, so the search for the
    // oldest has to pass over a record that is not ready.
    EXPECT_TRUE(pool.MarkAcquired(b.Index()));
    EXPECT_TRUE(pool.MarkAcquired(c.Index()));
    EXPECT_FALSE(pool.MarkAcquired(c.Index())) << "only a record being filled becomes acquired";
    EXPECT_FALSE(pool.MarkAcquired(99));
    EXPECT_EQ(pool.OldestAcquired().Index(), 1);
    // A record being processed no longer counts as acquired, so the next one becomes the oldest
    // and a line is not handed out twice.
    EXPECT_TRUE(pool.SetRawState(b.Index(), kRawProcessing));
    EXPECT_EQ(pool.OldestAcquired().Index(), 2);
    EXPECT_TRUE(pool.SetRawState(b.Index(), kRawFree));
    const PoolCounters counters = pool.Counters();
    EXPECT_EQ(counters.rawFree, 1u);
    EXPECT_EQ(counters.rawFilling, 1u);
    EXPECT_EQ(counters.rawAcquired, 1u);
    EXPECT_EQ(counters.rawProcessing, 0u);
    // Reset frees records in whatever state they are, here one filling and one acquired, and
    // taking starts again at index 0.
    pool.Reset();
    const PoolCounters after = pool.Counters();
    EXPECT_EQ(after.rawFree, 3u);
    EXPECT_EQ(after.rawFilling + after.rawAcquired + after.rawProcessing, 0u);
    EXPECT_EQ(pool.TakeFreeRaw().Index(), 0);
}

TEST(RecordPool, ProcessedRangeRecordsAreCounted)
{
    RecordPool pool(nullptr, PoolBudget{RawRecordSize(103, 100), 4 * RangeRecordSize(103, 2)});
    pool.Build();
    pool.Rebuild({103, 100, 2});
    RangeRecord r = pool.TakeFreeRange();
    ASSERT_TRUE(r);
    // The last line of sight and the last return, at the far end of each array. The values are
    // read back only after all three are written, so arrays that overlapped there would show.
    r.SetRange(102, 1, 4.5f);
    r.SetAmplitude(102, 1, 20000);
    r.SetPulseWidth(102, 1, 9);
    EXPECT_EQ(r.Range(102, 1), 4.5f);
    EXPECT_EQ(r.Amplitude(102, 1), 20000);
    EXPECT_EQ(r.PulseWidth(102, 1), 9);
    EXPECT_TRUE(pool.SetRangeState(r.Index(), kRangeProcessed));
    EXPECT_EQ(pool.Counters().rangeProcessed, 1u);
}

// The lines a stop gives up are counted once, wherever they were: left in the rings at the reset
// (acquired, being processed, processed and waiting to be sent) or cut short in an engine. A
// record being filled holds no line yet, and an engine's line that a reset already counted is
// not counted again when the engine gives it back.
TEST(RecordPool, LinesGivenUpAtAStopAreCountedOnce)
{
    // How far a line gets before the stop. The last two differ only in when the engine gives the
    // line back: before the reset or after it.
    enum class Step { Acquired, Processing, Processed, Filling, Dropped, DroppedAfterReset };
    struct Case {
        const char* name;
        std::vector<Step> lines;
        uint64_t dropped;
    };
    const Case cases[] = {
        {"nothing held", {}, 0},
        {"acquired", {Step::Acquired, Step::Acquired}, 2},
        {"being processed", {Step::Processing}, 1},
        {"processed, not sent", {Step::Processed, Step::Processed, Step::Processed}, 3},
        {"being filled by the acquisition", {Step::Filling}, 0},
        {"cut short in an engine", {Step::Dropped}, 1},
        {"cut short after the reset", {Step::DroppedAfterReset}, 1},
        {"all of them", {Step::Acquired, Step::Processing, Step::Processed, Step::Filling, Step::Dropped,
                         Step::DroppedAfterReset}, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Eight records of each kind are enough for the longest case, six lines, so taking a
        // record never fails for lack of room.
        RecordPool pool(nullptr, PoolBudget{8 * RawRecordSize(103, 100), 8 * RangeRecordSize(103, 1)});
        pool.Build();
        pool.Rebuild({103, 100, 1});
        std::vector<std::pair<uint16_t, uint16_t>> lateDrops;
        for (const Step step : c.lines) {
            RawRecord raw = pool.TakeFreeRaw();
            ASSERT_TRUE(raw);
            if (step == Step::Filling)
                continue;
            ASSERT_TRUE(pool.MarkAcquired(raw.Index()));
            if (step == Step::Acquired)
                continue;
            ASSERT_TRUE(pool.SetRawState(raw.Index(), kRawProcessing));
            // From here on a line holds a raw and a range record together. It must still count
            // once, so a line in processing adds one and not two.
            RangeRecord range = pool.TakeFreeRange();
            ASSERT_TRUE(range);
            if (step == Step::Dropped) {
                pool.DropLine(raw.Index(), range.Index());
                EXPECT_EQ(pool.Raw(raw.Index()).State(), kRawFree);
                EXPECT_EQ(pool.RangeState(range.Index()), kRangeFree);
            } else if (step == Step::DroppedAfterReset) {
                lateDrops.emplace_back(raw.Index(), range.Index());
            } else if (step == Step::Processed) {
                // A processed line has given its raw record back and lives on in the range ring
                // alone, where the reset finds it.
                ASSERT_TRUE(pool.SetRawState(raw.Index(), kRawFree));
                ASSERT_TRUE(pool.SetRangeState(range.Index(), kRangeProcessed));
            }
        }
        pool.Reset();
        // The reset has already freed and counted these records, so DropLine must leave the count
        // alone. In the last case the total is one each for acquired, processing, processed,
        // dropped and dropped late, and none for filling: 5.
        for (const auto& [raw, range] : lateDrops)
            pool.DropLine(raw, range);
        const PoolCounters after = pool.Counters();
        EXPECT_EQ(after.linesDropped, c.dropped);
        EXPECT_EQ(after.rawFree, after.rawCount);
        EXPECT_EQ(after.rawProcessing, 0u);
        // Counted since the pool was built: a second reset of empty rings adds nothing.
        pool.Reset();
        EXPECT_EQ(pool.Counters().linesDropped, c.dropped);
    }
}

// The data link's batch: a run of processed records taken under one lock, then returned free
// together. The run stops at the first record that is not processed, at the ring's end and at
// the room given; a return that runs past the ring's end changes nothing.
TEST(RecordPool, ProcessedRunsAreTakenAndFreedTogether)
{
    RecordPool pool(nullptr, PoolBudget{RawRecordSize(103, 100), 6 * RangeRecordSize(103, 1)});
    pool.Build();
    pool.Rebuild({103, 100, 1});
    ASSERT_EQ(pool.Counters().rangeCount, 6u);
    // Records 0..5: 0, 1, 2 processed, 3 still being filled, 4, 5 processed.
    for (int i = 0; i < 6; ++i)
        ASSERT_EQ(pool.TakeFreeRange().Index(), i);
    for (uint16_t i : {0, 1, 2, 4, 5})
        ASSERT_TRUE(pool.SetRangeState(i, kRangeProcessed));

    struct Case {
        uint16_t start;
        size_t room;
        size_t run;
    } const cases[] = {
        {0, 8, 3},  // stops before the record being filled
        {0, 2, 2},  // stops at the room given
        {1, 8, 2},
        {3, 8, 0},  // the record at the start is not processed
        {4, 8, 2},  // stops at the ring's end; the next run starts at 0
        {6, 8, 0},  // outside the ring
        {0, 0, 0},
    };
    // Larger than the ring of six, so that a room of 8 never ends a run and the ring's own limits
    // can be seen.
    std::array<RangeRecord, 8> out{};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "start " << c.start << " room " << c.room);
        const size_t run = pool.ProcessedRun(c.start, std::span(out).first(c.room));
        ASSERT_EQ(run, c.run);
        for (size_t k = 0; k < run; ++k) {
            EXPECT_EQ(out[k].Index(), c.start + k);
            // The same address as the pool's own record: a run hands out handles into the ring,
            // not copies of the data.
            EXPECT_EQ(out[k].Bytes(), pool.Range(static_cast<uint16_t>(c.start + k)).Bytes());
        }
    }

    // 4 + 3 = 7 goes past the six records. The call is refused as a whole, so even record 4, which
    // lies inside the ring, stays processed.
    EXPECT_FALSE(pool.FreeRanges(4, 3));  // past the ring's end: nothing changes
    EXPECT_EQ(pool.RangeState(4), kRangeProcessed);
    EXPECT_TRUE(pool.FreeRanges(0, 2));
    EXPECT_EQ(pool.RangeState(0), kRangeFree);
    EXPECT_EQ(pool.RangeState(1), kRangeFree);
    EXPECT_EQ(pool.RangeState(2), kRangeProcessed);
    // Five were processed and two are freed, which leaves 2, 4 and 5. A run from 2 is then one
    // long, because record 3 is still being filled.
    EXPECT_EQ(pool.Counters().rangeProcessed, 3u);
    EXPECT_EQ(pool.ProcessedRun(0, out), 0u);
    EXPECT_EQ(pool.ProcessedRun(2, out), 1u);
}

// Samples come before lines of sight here, the reverse of RawRecordSize(n, s). Both are uint32_t,
// so swapped arguments would compile. The scan width and range window are valid, so a refusal
// comes from the value a case varies.
GuiConfig Config(uint8_t gain, uint32_t s, uint32_t n, uint32_t p)
{
    GuiConfig config;
    config.bytes[GuiConfig::kGain] = gain;
    config.Set(GuiConfig::kSamples, s);
    config.Set(GuiConfig::kLinesOfSight, n);
    config.Set(GuiConfig::kPoints, p);
    config.Set(GuiConfig::kScanWidth, 20.0f);
    config.Set(GuiConfig::kMinRange, 1.5f);
    config.Set(GuiConfig::kMaxRange, 10.0f);
    return config;
}

TEST(ScanConfigCheck, LimitsOfReturnsLinesSamplesAndGain)
{
    struct Case {
        uint8_t gain;
        uint32_t s, n, p;
        bool good;
        // Each refused row breaks one limit and keeps the others. With 1501 samples and 2500 lines
        // of sight both counts are allowed alone, but 1501 x 2500 = 3,752,500 is above the
        // product's limit, while 1500 x 2500 meets it exactly.
        const char* says;
    } const cases[] = {
        {5, 527, 500, 1, true, ""},
        {1, 100, 103, 5, true, ""},
        {12, 1500, 2500, 5, true, ""},  // exactly 3,750,000 samples
        {5, 400, 102, 1, false, "lines of sight 102 outside 103 to 2500"},
        {5, 400, 2501, 1, false, "lines of sight 2501"},
        {5, 1501, 2500, 1, false, "lines of sight x samples 3752500 above 3750000"},
        {5, 99, 500, 1, false, "samples per waveform 99"},
        {5, 2501, 500, 1, false, "samples per waveform 2501"},
        {5, 400, 500, 0, false, "returns per line of sight 0 outside 1 to 5"},
        {5, 400, 500, 6, false, "returns per line of sight 6"},
        {0, 400, 500, 1, false, "gain code 0 outside 1 to 12"},
        {13, 400, 500, 1, false, "gain code 13"},
    };
    for (const auto& c : cases) {
        const std::string why = CheckScanConfig(Config(c.gain, c.s, c.n, c.p));
        SCOPED_TRACE(why);
        EXPECT_EQ(why.empty(), c.good);
        // An accepted row has an empty text, which find locates at position 0 in any string, so
        // for those rows only the check above decides.
        EXPECT_NE(why.find(c.says), std::string::npos);
    }
}

TEST(ScanConfigCheck, ScanWidthAndRangeWindowMustBeFiniteAndInOrder)
{
    // NaN compares false with every number, so a check that only asks whether a value is too low
    // or too high would let it through. It has to be refused in each of the three fields.
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    constexpr float kInf = std::numeric_limits<float>::infinity();
    struct Case {
        float width, minRange, maxRange;
        const char* says;  // empty: taken
    } const cases[] = {
        {20.0f, 1.5f, 10.0f, ""},
        {-27.0f, 0.0f, 50.0f, ""},  // a reversed sweep and a window from the window itself
        {90.0f, 0.0f, 0.5f, ""},
        {0.0f, 1.5f, 10.0f, ""},
        {kNaN, 1.5f, 10.0f, "scan width nan degrees outside -90 to 90"},
        {kInf, 1.5f, 10.0f, "scan width inf degrees"},
        {-kInf, 1.5f, 10.0f, "scan width -inf degrees"},
        {90.5f, 1.5f, 10.0f, "scan width 90.5 degrees"},
        {20.0f, kNaN, 10.0f, "range window nan to 10 m"},
        {20.0f, 1.5f, kNaN, "range window 1.5 to nan m"},
        {20.0f, -kInf, 10.0f, "range window -inf to 10 m"},
        {20.0f, 1.5f, kInf, "range window 1.5 to inf m"},
        {20.0f, -0.5f, 10.0f, "range window -0.5 to 10 m"},
        {20.0f, 10.0f, 10.0f, "range window 10 to 10 m"},
        {20.0f, 10.0f, 1.5f, "range window 10 to 1.5 m is not a window from 0 m up"},
    };
    for (const auto& c : cases) {
        GuiConfig config = Config(5, 527, 500, 1);
        config.Set(GuiConfig::kScanWidth, c.width);
        config.Set(GuiConfig::kMinRange, c.minRange);
        config.Set(GuiConfig::kMaxRange, c.maxRange);
        const std::string why = CheckScanConfig(config);
        SCOPED_TRACE(why);
        if (*c.says == '\0')
            EXPECT_TRUE(why.empty());
        else
            EXPECT_NE(why.find(c.says), std::string::npos);
    }
}

// Clamping never refuses a code: 0 becomes 1 and 13 becomes 12, the same two codes that
// CheckScanConfig turns away. The argument is wider than the configuration's byte, so a negative
// code stays negative and ends at 1.
TEST(ScanConfigCheck, GainClampedAsTheOpticsTakeIt)
{
    const std::pair<int, int> cases[] = {{0, 1}, {1, 1}, {7, 7}, {12, 12}, {13, 12}, {-4, 1}, {255, 12}};
    for (auto [code, taken] : cases)
        EXPECT_EQ(ClampGain(code), taken) << code;
}

}  // namespace

/*
 * Checks the search for return peaks in a correlation and the step from a correlation peak back to
 * the raw waveform. StepBits turns the samples into rise and fall bits, Search walks these from
 * trough to peak to trough, and CandidateTable keeps the most prominent peaks in order. T0RawIndex
 * and RawAmplitude then map a peak's correlation index to a raw sample by an offset and a division
 * by four. The inputs are small enough to follow by hand.
 */
#include "twohead_controller/ReturnSearch.h"

#include "processing/SignalOps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <vector>

namespace {

// The step bits must be made from the same samples that Search gets, and both bit arrays need
// StepWords of the sample count. They can go when this returns, as the tests use the table without
// them.
CandidateTable SearchOf(const std::vector<float>& c, uint32_t start, uint32_t limit)
{
    std::vector<uint64_t> rise(dsp::StepWords(c.size())), fall(dsp::StepWords(c.size()));
    dsp::StepBits(c.data(), c.size(), rise.data(), fall.data());
    CandidateTable table;
    returnsearch::Search(c.data(), rise.data(), fall.data(), start, limit, table);
    return table;
}

size_t ValidCount(const CandidateTable& table)
{
    size_t n = 0;
    for (size_t i = 0; i < CandidateTable::kSize; ++i)
        n += table[i].valid ? 1 : 0;
    return n;
}

// The peak index serves here as a tag for the order of arrival, which tells entries of equal
// prominence apart.
Candidate WithProminence(float prominence, uint32_t peak)
{
    Candidate k;
    k.prominence = prominence;
    k.peak = peak;
    return k;
}

}  // namespace

TEST(ReturnSearch, WalkTable)
{
    struct Case {
        const char* name;
        std::vector<float> c;
        uint32_t start, limit;
        std::vector<uint32_t> peaks;  // in table order
        std::vector<float> prominences;
    };
    // Peaks of 3 at index 3 and 4 at index 10. From start 0 the second one's trough before is
    // index 7, with value 1, so its prominence is 4 - 1 = 3, equal to the first. From start 6 that
    // trough has value 0 and the prominence is 4.
    const std::vector<float> twoEqual = {0, 1, 2, 3, 2, 1, 0, 1, 2, 3, 4, 3, 2, 1, 0, 1};
    // Prominence is the peak less the higher of its two troughs: in {5, 6, 9, 4, 1, 2} that is 9 -
    // 5 = 4. A trough after the peak counts only if a rise follows it, so a fall that runs out
    // flat gives no peak.
    const Case cases[] = {
        {"a monotonic climb has no peak", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 0, 10, {}, {}},
        {"a climb to the window's end has no peak", {0, 1, 2, 3, 4, 5, 4, 3, 2, 3}, 0, 6, {}, {}},
        {"a peak without a trough after is dropped", {0, 1, 2, 3, 2, 1, 0, 0, 0, 0}, 0, 10, {}, {}},
        {"equal prominences keep their order", twoEqual, 0, 16, {3, 10}, {3.0f, 3.0f}},
        {"prominence above the higher trough", {5, 6, 9, 4, 1, 2}, 0, 6, {2}, {4.0f}},
        {"stronger first", {0, 1, 0, 0, 2, 5, 0, 1, 3, 1, 2}, 0, 11, {5, 8, 1}, {3.0f, 2.0f, 1.0f}},
        // The walk starts one past a trough, so a one-step rise from it is not seen.
        {"a one-step rise right after a trough", {0, 1, 0, 0, 5, 0, 1, 3, 1, 2}, 0, 10, {7, 1}, {2.0f, 1.0f}},
        {"the window limits the walk", twoEqual, 6, 16, {10}, {4.0f}},
        {"a start past the window", twoEqual, 15, 16, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CandidateTable table = SearchOf(c.c, c.start, c.limit);
        // Stops the case on a wrong count, since the loop below takes the first slots to be the
        // valid ones.
        ASSERT_EQ(ValidCount(table), c.peaks.size());
        for (size_t i = 0; i < c.peaks.size(); ++i) {
            EXPECT_EQ(table[i].peak, c.peaks[i]) << i;
            EXPECT_EQ(table[i].prominence, c.prominences[i]) << i;
        }
    }
}

TEST(ReturnSearch, ATroughAfterTheWindowCountsWhenAllowed)
{
    // A peak at 3 whose fall runs on to 7, past a window that ends at 6.
    const std::vector<float> c = {0, 1, 2, 3, 2.5f, 2, 1.5f, 1, 2, 3};
    std::vector<uint64_t> rise(1), fall(1);
    dsp::StepBits(c.data(), c.size(), rise.data(), fall.data());
    CandidateTable inWindow;
    returnsearch::Search(c.data(), rise.data(), fall.data(), 0, 6, inWindow);
    EXPECT_FALSE(inWindow[0].valid);
    CandidateTable pastWindow;
    // The last argument lets the trough be looked for up to 10, while the peak itself must still
    // lie before 6. The fall from 3 ends at 7, where the samples rise again.
    returnsearch::Search(c.data(), rise.data(), fall.data(), 0, 6, pastWindow, 10);
    ASSERT_TRUE(pastWindow[0].valid);
    EXPECT_EQ(pastWindow[0].peak, 3u);
    EXPECT_EQ(pastWindow[0].troughAfter, 7u);
    EXPECT_FALSE(pastWindow[1].valid);  // nothing beyond the window is taken as a peak
}

TEST(ReturnSearch, CandidateKeepsTroughsRiseFallAndWidth)
{
    const CandidateTable table = SearchOf({0, 1, 2, 3, 2, 1, 0, 1, 2, 3, 4, 3, 2, 1, 0, 1}, 0, 16);
    const Candidate& first = table[0];
    EXPECT_EQ(first.troughBefore, 0u);
    EXPECT_EQ(first.troughAfter, 6u);
    EXPECT_EQ(first.rise, 3.0f);
    EXPECT_EQ(first.fall, 3.0f);
    // Half level 1.5: 0 and 1 before the top, 3 and 2 from the top on.
    const std::vector<float> c = {0, 1, 2, 3, 2, 1, 0, 1, 2, 3, 4, 3, 2, 1, 0, 1};
    EXPECT_EQ(returnsearch::Width(c.data(), first), 4);
    const Candidate& second = table[1];
    EXPECT_EQ(second.troughBefore, 7u);  // the walk starts again one past the trough after
    EXPECT_EQ(second.troughAfter, 14u);
    // Rise and fall are taken from each trough separately: 4 - 1 = 3 from index 7 and 4 - 0 = 4 to
    // index 14. Prominence is the smaller of the two.
    EXPECT_EQ(second.rise, 3.0f);
    EXPECT_EQ(second.fall, 4.0f);
}

TEST(CandidateTable, KeepsTheFiveMostProminentInOrder)
{
    CandidateTable table;
    // After five inserts the order is 5, 5, 3, 2, 1. The 4 goes in behind the two 5s and pushes
    // the 1 out.
    const float prominences[] = {1, 5, 3, 5, 2, 4};
    for (uint32_t i = 0; i < 6; ++i)
        table.Insert(WithProminence(prominences[i], i));
    const uint32_t peaks[] = {1, 3, 5, 2, 4};  // the 5s in arrival order; the 1 fell out
    for (size_t i = 0; i < CandidateTable::kSize; ++i) {
        EXPECT_EQ(table[i].peak, peaks[i]) << i;
        EXPECT_TRUE(table[i].valid);
    }
    table.Insert(WithProminence(2, 99));  // not above any entry
    EXPECT_EQ(table[4].peak, 4u);
    // 2.5 beats the last entry's 2 but not the 3 before it, so it takes the last slot.
    table.Insert(WithProminence(2.5f, 98));
    EXPECT_EQ(table[4].peak, 98u);
}

TEST(ReturnSearch, ParabolaVertex)
{
    const std::vector<float> symmetric = {0, 1, 4, 1, 0};
    EXPECT_DOUBLE_EQ(returnsearch::ParabolaVertex(symmetric.data(), 2), 2.0);
    const std::vector<float> skewed = {0, 0, 1, 0.5f};
    // Through 0, 1 and 0.5 the vertex lies 0.5 * (0 - 0.5) / (0 - 2 + 0.5) = 1/6 of a sample past
    // the middle one, towards the higher neighbour.
    EXPECT_NEAR(returnsearch::ParabolaVertex(skewed.data(), 2), 2.0 + 1.0 / 6.0, 1e-12);
}

TEST(ReturnSearch, T0RawIndexTable)
{
    // Rising to a top at 15, falling at 15, 16 and 17, flat from 18 on (S = 30).
    std::vector<int16_t> w(30, 10);
    // The climb from 0 to 11 holds no fall, so a window that ends before 15 finds nothing.
    for (int i = 0; i < 12; ++i)
        w[i] = static_cast<int16_t>(i);
    const int16_t pulse[] = {15, 20, 30, 40, 35, 20};
    std::copy(std::begin(pulse), std::end(pulse), w.begin() + 12);
    struct Case {
        const char* name;
        uint32_t peak;  // f = (peak + 48) / 4
        bool found;
        uint32_t index;
    };
    // The window runs from f - 3 to f + 2 and its first fall wins. Peak 4 gives f = 52 / 4 = 13
    // and finds the fall at 15; peak 68 gives 29, the last of 30 samples, and peak 72 gives 30,
    // which is refused.
    const Case cases[] = {
        {"f 12: no fall in 9..14, f itself", 0, true, 12},
        {"f 13: first fall in 10..15", 4, true, 15},
        {"f 15: first fall in 12..17", 12, true, 15},
        {"f 29: the last sample", 68, true, 29},
        {"f 30: past the waveform", 72, false, 0},
        {"far past the waveform", 4000, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t index = 0;
        EXPECT_EQ(returnsearch::T0RawIndex(w, c.peak, index), c.found);
        if (c.found) {
            EXPECT_EQ(index, c.index);
        }
    }
}

TEST(ReturnSearch, RawAmplitudeStaysInsideTheWaveform)
{
    // A top of 150 at 18 between troughs of 11 (at 14) and 12 (at 21); S = 24.
    std::vector<int16_t> w = {10, 12, 11, 13, 10, 12, 11, 13, 10, 12, 11, 13,
                              10, 12, 11, 13, 40, 90, 150, 100, 30, 12, 14, 11};
    struct Case {
        const char* name;
        uint32_t peak;  // idx = (peak + 50) / 4
        bool valid;
        int32_t amplitude;
        uint32_t rawIndex;
    };
    // Peak 18 maps to 68 / 4 = 17 and peak 26 to 76 / 4 = 19; both move to the top at 18. The
    // amplitude is 150 - 11 = 139, measured from the trough at 14, here the lower one.
    const Case cases[] = {
        {"on the top", 22, true, 139, 18},
        {"one before the top moves up", 18, true, 139, 18},
        {"one past the top moves back", 26, true, 139, 18},
        {"the last sample but one: no trough after", 38, false, 0, 0},
        {"the last sample", 42, false, 0, 0},
        {"the correlation's end, past the waveform", 4 * 24 + 40, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Candidate k;
        k.peak = c.peak;
        EXPECT_EQ(returnsearch::RawAmplitude(w, k), c.valid);
        if (c.valid) {
            EXPECT_EQ(k.amplitude, c.amplitude);
            EXPECT_EQ(k.rawIndex, c.rawIndex);
            EXPECT_EQ(k.rawValue, w[c.rawIndex]);
            EXPECT_FALSE(k.saturated);
        }
    }
    // Only the top changes, so the peak is found as before. Saturation sets a flag but does not
    // reject the candidate, and the amplitude is still worked out.
    w[18] = 27000;
    Candidate k;
    k.peak = 22;
    ASSERT_TRUE(returnsearch::RawAmplitude(w, k));
    EXPECT_TRUE(k.saturated);
    EXPECT_EQ(k.amplitude, 27000 - 11);
}

// One recording processed with different engine and filter parameters: each parameter reaches
// the points (the range gates, the returns a pulse, the processor's waveform variant).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "processing/EngineParams.h"
#include "tests/processing/ProcessingPipelineFixture.h"
#include "tests/support/TempDir.h"

using namespace pipeline_test;

namespace {

struct Outcome {
    ProcessResult result;
    std::vector<ProcessedPoint> points;
};

Outcome Process(const ProcessingParams& params, uint32_t flags = kFlagClearEngines | kFlagPass1)
{
    Pipeline p;
    Outcome run;
    if (!p.Start(2))
        return run;
    run.result = p.Run(TankRecording().raw, params, flags);
    const auto points = p.main.Points();
    run.points.assign(points.begin(), points.end());
    return run;
}

ProcessingParams NoOutputs(const TempDir& out)
{
    ProcessingParams params = Params(TankRecording().folder, out.Path());
    params.outputs.WriteLas = params.outputs.WriteKlr = params.outputs.WriteE57 = 0;
    return params;
}

uint32_t Valid(const Outcome& run)
{
    uint32_t valid = 0;
    for (const ProcessedPoint& p : run.points)
        valid += p.valid;
    return valid;
}

}  // namespace

TEST(EngineParams, EachParameterReachesThePoints)
{
    ASSERT_FALSE(TankRecording().raw.empty());
    TempDir out;
    const ProcessingParams base = NoOutputs(out);
    const Outcome reference = Process(base);
    ASSERT_TRUE(reference.result.complete);
    ASSERT_GT(reference.points.size(), 0u);
    const uint64_t waveforms =
        static_cast<uint64_t>(TankRecording().options.lines) * TankRecording().options.points;

    struct Case {
        std::string name;
        void (*change)(ProcessingParams&);
        // What must hold of the points processed with the change, against the reference.
        void (*check)(const Outcome& changed, const Outcome& reference, uint64_t waveforms);
    };
    const Case cases[] = {
        {"one return a pulse",
         [](ProcessingParams& p) { p.engine.returns = 1; },
         [](const Outcome& changed, const Outcome& reference, uint64_t waveforms) {
             // The tank shows one surface a ray, and noise is never taken for a return, so the
             // reference's second slots are empty too: one point a waveform at most, the same
             // points. (Two-surface waveforms are in the processor's own multi-return table.)
             EXPECT_LE(changed.points.size(), waveforms);
             EXPECT_EQ(changed.points.size(), reference.points.size());
         }},
        {"the filters' range gate",
         [](ProcessingParams& p) {
             p.filter.minRange = 3.0f;
             p.filter.maxRange = 9.0f;
         },
         [](const Outcome& changed, const Outcome& reference, uint64_t) {
             // The engines made the same points; the gate only cleared some.
             EXPECT_EQ(changed.points.size(), reference.points.size());
             EXPECT_LT(Valid(changed), Valid(reference));
             for (const ProcessedPoint& p : changed.points)
                 if (p.valid) {
                     EXPECT_GE(p.range, 3.0f);
                     EXPECT_LE(p.range, 9.0f);
                 }
         }},
        {"a waveform variant that takes no peak width",
         [](ProcessingParams& p) { p.engine.variant.multiReturnWidths = {19, 18}; },
         [](const Outcome& changed, const Outcome&, uint64_t) { EXPECT_EQ(changed.points.size(), 0u); }},
        {"the viewers' waveform variant",
         [](ProcessingParams& p) { p.engine.variant = WaveformProcessorVariant::Older(); },
         [](const Outcome& changed, const Outcome& reference, uint64_t) {
             // The multi-return peak search is the same in both variants.
             EXPECT_EQ(changed.points.size(), reference.points.size());
         }},
        {"the low-intensity filter",
         [](ProcessingParams& p) {
             p.filter.lowIntensityOn = true;
             p.filter.lowIntensityLevel = 2;
         },
         [](const Outcome& changed, const Outcome& reference, uint64_t) {
             EXPECT_EQ(changed.points.size(), reference.points.size());
             EXPECT_LT(Valid(changed), Valid(reference));
             for (const ProcessedPoint& p : changed.points) {
                 if (p.valid) {
                     EXPECT_GE(p.strength, 120.0f);
                 }
             }
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessingParams params = base;
        c.change(params);
        const Outcome changed = Process(params);
        ASSERT_TRUE(changed.result.finished);
        c.check(changed, reference, waveforms);
    }
}

// The engines' own range gate: with its near end at the median range of the reference points,
// the near half of the surfaces gives no point at all (the engines keep the lower bound; the
// filters' gate removes what lies beyond the upper one).
TEST(EngineParams, TheEnginesRangeGateReachesTheSearch)
{
    ASSERT_FALSE(TankRecording().raw.empty());
    TempDir out;
    const ProcessingParams base = NoOutputs(out);
    const Outcome reference = Process(base);
    ASSERT_TRUE(reference.result.complete);
    std::vector<float> ranges;
    for (const ProcessedPoint& p : reference.points)
        ranges.push_back(p.range);
    ASSERT_GT(ranges.size(), 100u);
    std::nth_element(ranges.begin(), ranges.begin() + static_cast<std::ptrdiff_t>(ranges.size() / 2), ranges.end());
    const float median = ranges[ranges.size() / 2];

    ProcessingParams gated = base;
    gated.engine.minRange = median;
    const Outcome changed = Process(gated);
    ASSERT_TRUE(changed.result.finished);
    EXPECT_GT(changed.points.size(), 0u);
    EXPECT_LT(changed.points.size(), reference.points.size() * 3 / 4);
    for (const ProcessedPoint& p : changed.points)
        EXPECT_GE(p.range, median);
    // The filter gate is left wide open: the engines made fewer points, they did not hide them.
    EXPECT_EQ(Valid(changed), changed.points.size());
}

// The single-return pass is where the two programs' peak searches differ: the processing
// program takes peaks from 19 interpolated samples wide, the controller's variant from 9.
TEST(EngineParams, TheVariantReachesTheSingleReturnSearch)
{
    ASSERT_FALSE(TankRecording().raw.empty());
    TempDir out;
    ProcessingParams params = NoOutputs(out);
    params.engine.variant = WaveformProcessorVariant::ProcessingProgram();
    const Outcome program = Process(params, kFlagClearEngines | kFlagSingleReturn);
    params.engine.variant = WaveformProcessorVariant::Current();
    const Outcome current = Process(params, kFlagClearEngines | kFlagSingleReturn);
    ASSERT_TRUE(program.result.finished);
    ASSERT_TRUE(current.result.finished);
    EXPECT_GT(program.points.size(), 0u);
    EXPECT_GE(current.points.size(), program.points.size());
}

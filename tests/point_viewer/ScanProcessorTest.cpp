// The viewer's single-scan processor: the medium's set-up (T1/FF pair, temperature compensation,
// the air warnings), the template's scaling and the step from a position to a range.
#include "point_viewer/engines/ScanProcessor.h"

#include "devices/LaserPulse.h"
#include "processing/LidarPhysics.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

using pollenar::T1FF;
using Processor = pollenar::ScanProcessor;

namespace {

struct Blocks {
    DigitizerCFG digitizer{};
    ProcessingCFG processing{};
    CalibrationCFG calibration{};

    explicit Blocks(double index)
    {
        digitizer.NumSamples = 600;
        processing.RefractiveIndex = index;
        processing.InterpolationFactor = 4.0;
        calibration.T1 = 7.0f;
        calibration.FF = 0.9f;
        // 2 samples of compensation at 20 degrees (c0 only, whatever the temperatures).
        calibration.TEMP_COMP_POLY = 2.0;
    }
};

// The range formula of the processor: c / 2n x (FF x position / k x Ts - T1).
double Range(double position, double index, double t1, double ff)
{
    return physics::kSpeedOfLight / (2.0 * index) * (ff * position / 4.0 * physics::kSamplePeriod - t1 * 1e-9);
}

class ViewerScanProcessor : public ::testing::Test {
protected:
    void SetUp() override
    {
        pulse = dir.Path() / "mf_pulse.bin";
        ASSERT_TRUE(devices::WriteMatchedFilterPulse(pulse));
    }
    TempDir dir;
    std::filesystem::path pulse;
    RecordingSink messages;
};

}  // namespace

TEST_F(ViewerScanProcessor, WaterTakesTheWaterPairAndKeepsTemperatureCompensation)
{
    Processor processor(&messages, pulse);
    processor.SetT1FFTable({5.0f, 0.95f}, {3.0f, 1.05f});
    const Blocks water(1.34);
    ASSERT_TRUE(processor.SetCFGForMedium(water.digitizer, water.processing, water.calibration));
    EXPECT_TRUE(messages.Texts().empty());
    EXPECT_EQ(processor.Samples(), 600);
    EXPECT_EQ(processor.TempCompOffset(20.0, 20.0), 2.0);
    float range = 0.0f;
    processor.PeakToRange(4000.0, range);
    EXPECT_NEAR(range, Range(4000.0, 1.34, 5.0, 0.95), 1e-5);
}

TEST_F(ViewerScanProcessor, AirTakesTheAirPairSwitchesCompensationOffAndSaysBoth)
{
    Processor processor(&messages, pulse);
    processor.SetT1FFTable({5.0f, 0.95f}, {3.0f, 1.05f});
    const Blocks air(1.0);
    ASSERT_TRUE(processor.SetCFGForMedium(air.digitizer, air.processing, air.calibration));
    EXPECT_EQ(messages.Texts(), (std::vector<std::string>{
                                    "Warning: Temp Comp Disabled!",
                                    "WARNING, CFG parameters set for AIR MEASUREMENTS! 1.000000 3.000000 1.050000"}));
    EXPECT_EQ(processor.TempCompOffset(20.0, 20.0), 0.0);
    float range = 0.0f;
    processor.PeakToRange(4000.0, range);
    EXPECT_NEAR(range, Range(4000.0, 1.0, 3.0, 1.05), 1e-5);

    // Exactly 1.1 is still air; without a table the block's own pair stands.
    messages.Clear();
    Processor plain(&messages, pulse);
    const Blocks edge(1.1);
    ASSERT_TRUE(plain.SetCFGForMedium(edge.digitizer, edge.processing, edge.calibration));
    ASSERT_EQ(messages.Texts().size(), 2u);
    EXPECT_EQ(messages.Texts()[1], "WARNING, CFG parameters set for AIR MEASUREMENTS! 1.100000 7.000000 0.900000");
    plain.PeakToRange(4000.0, range);
    EXPECT_NEAR(range, Range(4000.0, 1.1, 7.0, 0.9), 1e-5);
}

TEST_F(ViewerScanProcessor, ApplyTimeAndRangeAddsTheOffsetTakesTheCompensationAndGivesTheRange)
{
    Processor processor(&messages, pulse);
    const Blocks water(1.34);
    ASSERT_TRUE(processor.SetCFGForMedium(water.digitizer, water.processing, water.calibration));
    double position = 1000.0;
    float range = 0.0f;
    // 10 ns: 40 raw samples, 160 interpolated; then 2 samples of compensation off.
    processor.ApplyTimeAndRange(position, range, 10e-9, 20.0, 21.0);
    EXPECT_NEAR(position, 1000.0 + 160.0 - 2.0, 1e-9);
    EXPECT_NEAR(range, Range(1158.0, 1.34, 7.0, 0.9), 1e-5);
}

TEST_F(ViewerScanProcessor, NormalizeMFPulseScalesTheTemplateToThePeak)
{
    // A template whose largest value is 4.0: peak 1.0 divides every value by 4.
    const std::filesystem::path file = dir.Path() / "four.bin";
    std::vector<double> values(100);
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = 4.0 * std::exp(-0.01 * (static_cast<double>(i) - 48.0) * (static_cast<double>(i) - 48.0)) - 0.5;
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(values.data()), 800);
    Processor processor(&messages, file);
    ASSERT_EQ(*std::max_element(processor.MFPulse().begin(), processor.MFPulse().end()), 3.5);
    ASSERT_TRUE(processor.NormalizeMFPulse(1.0));
    for (std::size_t i = 0; i < values.size(); ++i)
        EXPECT_DOUBLE_EQ(processor.MFPulse()[i], values[i] * (1.0 / 3.5)) << i;
    ASSERT_TRUE(processor.NormalizeMFPulse(780.0));
    EXPECT_DOUBLE_EQ(*std::max_element(processor.MFPulse().begin(), processor.MFPulse().end()), 780.0);

    // Nothing positive to scale by: the template stays.
    std::fill(values.begin(), values.end(), -1.0);
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(values.data()), 800);
    Processor flat(&messages, file);
    EXPECT_FALSE(flat.NormalizeMFPulse(1.0));
    EXPECT_EQ(flat.MFPulse()[0], -1.0);
}

// ---- the single-scan worker ----------------------------------------------------------------

#include "point_viewer/engines/ProcessScanThread.h"
#include "tests/support/BoundedWait.h"

namespace {

// 600 raw samples: a baseline of 20 counts and one return of 500 counts peaking at sample `peak`.
std::vector<int16_t> Waveform(double peak)
{
    std::vector<int16_t> samples(600);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<int16_t>(
            20.0 + 500.0 * devices::PulseShape((static_cast<double>(i) - peak) * devices::kRawSamplePeriodNs));
    return samples;
}

}  // namespace

// The worker gives what the processor gives on the caller's thread, one request at a time, with
// the processing window of the settings record (not the recording's).
TEST_F(ViewerScanProcessor, TheScanWorkerProcessesOneWaveformPerRequestInTheRecordsWindow)
{
    const Blocks water(1.34);
    Processor direct(&messages, pulse);
    ProcessingCFG window = water.processing;
    window.ProcessingStart = 0.5;
    window.ProcessingEnd = 15.0;
    ASSERT_TRUE(direct.SetCFGForMedium(water.digitizer, window, water.calibration));

    pollenar::ProcessScanThread worker(&messages, pulse);
    pollenar::ScanSettingsRecord record;
    record.SetProcessingRange(0.5f, 15.0f);
    EXPECT_EQ(record.bytes[18 + 3], 0x3F);  // 0.5f little-endian at byte 18: 00 00 00 3F
    ProcessingCFG recordingsOwn = water.processing;  // a window of 0 to 0 m in the recording
    ASSERT_TRUE(worker.Configure(record, water.digitizer, recordingsOwn, water.calibration));
    EXPECT_EQ(worker.Record().ProcessingEnd(), 15.0f);
    ASSERT_TRUE(worker.Start());
    EXPECT_FALSE(worker.Start());
    EXPECT_FALSE(worker.IsDone());

    for (const double peak : {150.0, 260.0, 410.0}) {
        SCOPED_TRACE(peak);
        const std::vector<int16_t> samples = Waveform(peak);
        float range = -1.0f, position = -1.0f;
        uint16_t amplitude = 0;
        uint8_t saturated = 9, valid = 9;
        ASSERT_TRUE(worker.Request(samples, &range, &position, 2e-9, 20.0, 21.0, &amplitude, &saturated, &valid));
        ASSERT_TRUE(WaitUntil([&] { return worker.IsDone(); }, std::chrono::seconds(10)));

        double at = 0.0;
        uint16_t wantAmplitude = 0;
        uint8_t wantSaturated = 0, wantValid = 0;
        direct.ProcessPulse(samples, at, wantAmplitude, wantSaturated, wantValid);
        float wantRange = 0.0f;
        direct.ApplyTimeAndRange(at, wantRange, 2e-9, 20.0, 21.0);
        EXPECT_EQ(valid, 1);
        EXPECT_EQ(valid, wantValid);
        EXPECT_EQ(range, wantRange);
        EXPECT_EQ(position, static_cast<float>(at));
        EXPECT_EQ(amplitude, wantAmplitude);
        EXPECT_EQ(saturated, wantSaturated);
        EXPECT_GT(range, 0.5f);
    }
}

/*
 * Drives the simulated DAQ device through the task calls a scanner uses and checks what comes
 * back. Small helpers create a task on a line or channel; the tests then configure its clock and
 * write or read. Output voltage moves a simulated mirror whose angle returns as an input voltage,
 * and with an external clock the samples advance on edges that come from the test or from an
 * attached digitizer's shots. Two decoders turn raw power-board samples into temperature and
 * humidity, so simulated signals are judged by the value they decode to.
 */
#include "devices/SimDaq.h"
#include "devices/SimDigitizer.h"
#include "tests/devices/FakeClock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using namespace devices;

// Creates a started digital output task on one line, as the scanner's initialisation does.
DaqTask MakeLine(SimDaq& daq, const char* name, const char* line) {
    // The helper returns a value, so it checks with EXPECT: after a failed step the remaining
    // calls still run and the caller gets whatever handle was stored.
    DaqTask task = kNoDaqTask;
    EXPECT_EQ(daq.CreateTask(name, &task), daq::kSuccess);
    EXPECT_EQ(daq.CreateDigitalOutputChannel(task, line, "", daq::kOneChannelForAllLines), daq::kSuccess);
    EXPECT_EQ(daq.StartTask(task), daq::kSuccess);
    return task;
}

int32_t WriteLine(SimDaq& daq, DaqTask task, uint8_t level) {
    // One sample on one line, with auto-start set. The status is returned unchecked, so a test
    // that cares about it has to compare it.
    int32_t written = 0;
    const uint8_t data[1] = {level};
    return daq.WriteDigitalLines(task, 1, true, 10.0, daq::kGroupByChannel, data, &written);
}

// Leaves the task unstarted, because its sample clock is still to be configured. `channel` may
// name two channels separated by a comma, as the raster test does.
DaqTask MakeAnalogIn(SimDaq& daq, const char* name, const char* channel, int32_t terminal = daq::kReferencedSingleEnded) {
    DaqTask task = kNoDaqTask;
    EXPECT_EQ(daq.CreateTask(name, &task), daq::kSuccess);
    EXPECT_EQ(daq.CreateAnalogInputVoltageChannel(task, channel, "", terminal, -10.0, 10.0, daq::kVolts), daq::kSuccess);
    return task;
}

// Leaves the task unstarted too: a later write with auto-start, or a start by task control, sets
// the output going.
DaqTask MakeAnalogOut(SimDaq& daq, const char* name, const char* channel) {
    DaqTask task = kNoDaqTask;
    EXPECT_EQ(daq.CreateTask(name, &task), daq::kSuccess);
    EXPECT_EQ(daq.CreateAnalogOutputVoltageChannel(task, channel, "", -10.0, 10.0, daq::kVolts), daq::kSuccess);
    return task;
}

// Takes a finite block of n samples on the device's own clock. Stopping first lets one task be
// read repeatedly with a fresh clock setting, and there is no explicit start because the read sets
// the task going. The buffer holds n values, so the task must have a single channel.
std::vector<double> ReadOnboard(SimDaq& daq, DaqTask task, double rate, int n) {
    EXPECT_EQ(daq.StopTask(task), daq::kSuccess);
    EXPECT_EQ(daq.ConfigureSampleClock(task, "OnboardClock", rate, daq::kRisingEdge, daq::kFiniteSamples, n), daq::kSuccess);
    std::vector<double> samples(static_cast<size_t>(n));
    int32_t read = 0;
    EXPECT_EQ(daq.ReadAnalog(task, n, 1.0, daq::kGroupByChannel, samples, &read), daq::kSuccess);
    EXPECT_EQ(read, n);
    return samples;
}

// The scanner's decodings of the power-board signals, written out here as the reference.
float PeriodToCelsius(const std::vector<double>& s, double threshold) {
    // Finds two successive rising edges by skipping high, low, high, low, and converts the samples
    // between them. At 1 kHz a sample is 1 ms: edges at 100 and 290 give 190 x 1000 / 640 - 273.25
    // = 23.625. The starting values 0 and 1 stand when no edge is found, which gives 1.5625 -
    // 273.25 = -271.6875.
    size_t i = 0, start = 0, end = 1;
    const size_t n = s.size();
    while (i < n && s[i] >= threshold) ++i;
    while (i < n && s[i] < threshold) ++i;
    // Reaching the end of the samples means there was no edge, so the default must stay.
    if (i < n) start = i;
    while (i < n && s[i] >= threshold) ++i;
    while (i < n && s[i] < threshold) ++i;
    if (i < n) end = i;
    return static_cast<float>(static_cast<float>(static_cast<double>(end) - static_cast<double>(start)) * 1000.0f / 640.0f - 273.25f);
}

float Duty(const std::vector<double>& s, double threshold, bool humidity) {
    // Measures the high time from the first rising edge to the falling edge, then the low time up
    // to the next rise. Edges at 100, 400 and 600 give 300 high and 200 low, a duty of 0.6: 0.6 x
    // 125 - 6 = 69 for humidity, 0.6 x 175.72 - 46.85 = 58.582 for temperature.
    size_t i = 0, start = 0;
    const size_t n = s.size();
    while (i < n && s[i] >= threshold) ++i;
    while (i < n && s[i] < threshold) ++i;
    if (i < n) start = i;
    while (i < n && s[i] >= threshold) ++i;
    const double high = static_cast<double>(i) - static_cast<double>(start);
    // From here `start` is the falling edge, where the low part begins.
    start = i;
    while (i < n && s[i] < threshold) ++i;
    const double low = static_cast<double>(i) - static_cast<double>(start);
    // An empty vector ends here, which keeps the division below from becoming 0 / 0.
    if (std::fabs(high + low) <= 0.01) return 10.0f;
    const float duty = static_cast<float>(std::fabs(high) / std::fabs(high + low));
    return humidity ? duty * 125.0f - 6.0f : duty * 175.72f - 46.85f;
}

TEST(SimDaqLines, HistoryKeepsOrderLevelsAndTimes) {
    // The sleeps below run on this clock, which is why the time differences can be compared
    // exactly.
    FakeClock clock;
    SimDaq daq;
    const DaqTask scanner = MakeLine(daq, "Enable Scanner", "/Dev1/port2/line5,");
    const DaqTask ocb = MakeLine(daq, "Enable OCB", "/Dev1/port1/line0,");
    const DaqTask laser = MakeLine(daq, "Enable Laser", "/Dev1/port2/line2,");
    EXPECT_EQ(WriteLine(daq, scanner, 1), daq::kSuccess);
    platform::Sleep(250);
    EXPECT_EQ(WriteLine(daq, ocb, 1), daq::kSuccess);
    platform::Sleep(250);
    EXPECT_EQ(WriteLine(daq, laser, 1), daq::kSuccess);
    const auto history = daq.LineHistory();
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(history[0].task, "Enable Scanner");
    EXPECT_EQ(history[0].line, daqline::kEnableScanner);
    EXPECT_EQ(history[1].line, daqline::kEnableOcb);
    EXPECT_EQ(history[2].line, daqline::kEnableLaser);
    EXPECT_EQ(history[1].time - history[0].time, std::chrono::milliseconds(250));
    EXPECT_EQ(history[2].time - history[1].time, std::chrono::milliseconds(250));
    for (const auto& event : history) EXPECT_EQ(event.level, 1);
    EXPECT_EQ(daq.LineLevel(daqline::kEnableLaser), 1);
    // No task was made for this line, and a line without a write reads -1, which is distinct from
    // a written 0.
    EXPECT_EQ(daq.LineLevel(daqline::kEnableRotator), -1);
}

TEST(SimDaqLines, PowerDownLinesAreOnlyRecorded) {
    SimDaq daq;
    const DaqTask disable = MakeLine(daq, "Disable PB", "/Dev1/port2/line0,");
    const DaqTask assertLine = MakeLine(daq, "ASSERT", "/Dev1/port1/line5,");
    EXPECT_FALSE(daq.PowerBoardDisabled());
    // The two lines are driven to opposite levels, so a mix-up between them would show in the
    // checks below.
    WriteLine(daq, assertLine, 0);
    WriteLine(daq, disable, 1);
    EXPECT_TRUE(daq.PowerBoardDisabled());
    EXPECT_EQ(daq.LineLevel(daqline::kAssert), 0);
    // A second emergency sequence creates "ASSERT" again, which the device refuses.
    DaqTask again = 99;
    EXPECT_EQ(daq.CreateTask("ASSERT", &again), daq::kErrorDuplicateTaskName);
    // The refused call also overwrites the 99, so the caller is not left with a stale handle.
    EXPECT_EQ(again, kNoDaqTask);
    EXPECT_NE(daq.ExtendedErrorInfo().find("ASSERT"), std::string::npos);
}

TEST(SimDaqLines, VersionProbeLoopsBackOnlyOnBoardD) {
    // The same wiring is tried with both settings: the level written to line5 shows up on line1
    // with board D and reads 0 without it.
    for (bool boardD : {true, false}) {
        SimDaq daq;
        daq.SetPowerBoardD(boardD);
        const DaqTask out = MakeLine(daq, "PB OUT", "/Dev1/port0/line5,");
        WriteLine(daq, out, 1);
        DaqTask in = kNoDaqTask;
        daq.CreateTask("PB IN", &in);
        ASSERT_EQ(daq.CreateDigitalInputChannel(in, "/Dev1/port0/line1,", "", daq::kOneChannelForAllLines), daq::kSuccess);
        daq.StartTask(in);
        // The 9s are neither of the possible levels, so a read that stored nothing would be
        // noticed.
        uint8_t buffer[2] = {9, 9};
        int32_t read = 0, bytes = 0;
        ASSERT_EQ(daq.ReadDigitalLines(in, 1, 2.0, daq::kGroupByChannel, buffer, &read, &bytes), daq::kSuccess);
        EXPECT_EQ(buffer[0], boardD ? 1 : 0);
        EXPECT_EQ(daq.ClearTask(in), daq::kSuccess);
        EXPECT_EQ(daq.ClearTask(out), daq::kSuccess);
        // A cleared handle is dead: using it again reports an invalid task.
        EXPECT_EQ(daq.StartTask(out), daq::kErrorInvalidTask);
    }
}

TEST(SimDaqCalls, AreRecordedAndErrorsCarryTheirText) {
    SimDaq daq;
    // The helper makes two calls and the two low-pass settings make two more, hence four recorded
    // texts.
    const DaqTask az = MakeAnalogIn(daq, "ScannerAZIN", "Dev1/ai4", daq::kDifferential);
    daq.SetAnalogInputLowpassEnable(az, "", true);
    daq.SetAnalogInputLowpassCutoff(az, "", 40000.0);
    const auto texts = daq.CallTexts();
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_EQ(texts[0], "CreateTask(\"ScannerAZIN\")");
    // Handles are printed as the task's name, constants as plain numbers: the fourth argument is
    // kDifferential, the last one kVolts.
    EXPECT_EQ(texts[1], "CreateAnalogInputVoltageChannel(\"ScannerAZIN\", \"Dev1/ai4\", \"\", 10106, -10, 10, 10348)");
    EXPECT_EQ(texts[3], "SetAnalogInputLowpassCutoff(\"ScannerAZIN\", \"\", 40000)");
    const auto info = daq.Task("ScannerAZIN");
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->terminal, daq::kDifferential);
    EXPECT_TRUE(info->lowpassEnabled);
    EXPECT_DOUBLE_EQ(info->lowpassCutoff, 40000.0);

    DaqTask bad = kNoDaqTask;
    daq.CreateTask("bad", &bad);
    // This device answers to Dev1, so a channel of Dev2 is refused and the error text names it.
    EXPECT_EQ(daq.CreateAnalogInputVoltageChannel(bad, "Dev2/ai4", "", daq::kDifferential, -10, 10, daq::kVolts),
              daq::kErrorBadChannel);
    EXPECT_NE(daq.ExtendedErrorInfo().find("Dev2/ai4"), std::string::npos);

    // The error is tied to a task name and a call name, and the first matching call uses it up.
    daq.InjectError("ScannerAZIN", "StopTask", -5000, "broken wire");
    EXPECT_EQ(daq.StopTask(az), -5000);
    EXPECT_NE(daq.ExtendedErrorInfo().find("broken wire"), std::string::npos);
    EXPECT_EQ(daq.StopTask(az), daq::kSuccess);  // one-shot
}

// Fixture with the scanner's enable line high, since the mirrors stay at rest without it. It
// prepares the azimuth drive on ao1, whose feedback is on ai4, and the elevation feedback on ai1.
// The tasks are created but have no clock yet.
class SimDaqMirrors : public ::testing::Test {
protected:
    void SetUp() override {
        WriteLine(daq, MakeLine(daq, "Enable Scanner", "/Dev1/port2/line5,"), 1);
        azOut = MakeAnalogOut(daq, "ScannerAZ", "Dev1/ao1");
        azIn = MakeAnalogIn(daq, "ScannerAZIN", "Dev1/ai4", daq::kNonReferencedSingleEnded);
        elIn = MakeAnalogIn(daq, "ScannerELIN", "Dev1/ai1", daq::kNonReferencedSingleEnded);
    }
    // Holds one voltage by writing it twice as a finite two-sample block with auto-start. A failed
    // ASSERT leaves this helper only, not the test that called it.
    void StaticWrite(DaqTask task, double volts) {
        daq.StopTask(task);
        ASSERT_EQ(daq.ConfigureSampleClock(task, "OnboardClock", 1000.0, daq::kRisingEdge, daq::kFiniteSamples, 2),
                  daq::kSuccess);
        const double data[2] = {volts, volts};
        int32_t written = 0;
        ASSERT_EQ(daq.WriteAnalog(task, 2, true, 0.0, daq::kGroupByChannel, data, &written), daq::kSuccess);
    }
    // Averages from index `from` on, so that the first samples of a read can be left out. `from`
    // must be smaller than the size: an equal value would divide by zero.
    static double Mean(const std::vector<double>& v, size_t from) {
        double sum = 0.0;
        for (size_t i = from; i < v.size(); ++i) sum += v[i];
        return sum / static_cast<double>(v.size() - from);
    }
    SimDaq daq;
    DaqTask azOut = kNoDaqTask, azIn = kNoDaqTask, elIn = kNoDaqTask;
};

TEST_F(SimDaqMirrors, StaticMoveIsReadBackThroughTheInputScale) {
    StaticWrite(azOut, 3.0);  // 6.6 degrees at 2.2 degrees per volt
    EXPECT_NEAR(daq.CurrentAngles().azimuthDeg, 6.6, 1e-12);
    const auto samples = ReadOnboard(daq, azIn, 7500.0, 101);
    // The feedback carries 4 degrees per volt, so 6.6 degrees reads as 1.65 V.
    EXPECT_NEAR(Mean(samples, 1), 6.6 / 4.0, 0.001);
    double lo = 1e9, hi = -1e9;
    for (double v : samples) lo = std::min(lo, v), hi = std::max(hi, v);
    EXPECT_LT(hi - lo, 0.065);  // quiet enough for the noise test
}

TEST_F(SimDaqMirrors, UnpoweredMirrorsStayAtRest) {
    // A device of its own is needed, because the fixture's has its enable line switched on
    // already.
    SimDaq cold;
    const DaqTask out = MakeAnalogOut(cold, "ScannerAZ", "Dev1/ao1");
    cold.ConfigureSampleClock(out, "OnboardClock", 1000.0, daq::kRisingEdge, daq::kFiniteSamples, 2);
    const double data[2] = {3.0, 3.0};
    cold.WriteAnalog(out, 2, true, 0.0, daq::kGroupByChannel, data, nullptr);
    // The output voltage is present all the same; it is the mirror that does not follow.
    EXPECT_DOUBLE_EQ(cold.OutputVolts(1), 3.0);
    EXPECT_DOUBLE_EQ(cold.CurrentAngles().azimuthDeg, 0.0);
}

TEST_F(SimDaqMirrors, DriveBeyondTheRangeIsRefused) {
    daq.ConfigureSampleClock(azOut, "OnboardClock", 1000.0, daq::kRisingEdge, daq::kFiniteSamples, 2);
    // Half a volt beyond the +/-10 V the channel was created with.
    const double data[2] = {10.5, 10.5};
    EXPECT_EQ(daq.WriteAnalog(azOut, 2, true, 0.0, daq::kGroupByChannel, data, nullptr), daq::kErrorValueOutOfRange);
    // Nothing of the refused block reaches the output.
    EXPECT_DOUBLE_EQ(daq.OutputVolts(1), 0.0);
}

TEST_F(SimDaqMirrors, QueuedOffsetsAndNoiseShowInTheElevationReads) {
    // One offset is used per read, in order, so the first read is shifted by -0.006 V and the
    // second by nothing. Comparing the two cancels whatever level they share.
    daq.QueueFeedbackOffsets(false, {-0.006, 0.0});
    const double first = Mean(ReadOnboard(daq, elIn, 7500.0, 105), 5);
    const double second = Mean(ReadOnboard(daq, elIn, 7500.0, 105), 5);
    EXPECT_NEAR(first - second, -0.006, 0.0015);
    daq.SetFeedbackNoise(0.001, 0.05);
    const auto noisy = ReadOnboard(daq, elIn, 7500.0, 105);
    double lo = 1e9, hi = -1e9;
    for (size_t i = 5; i < noisy.size(); ++i) lo = std::min(lo, noisy[i]), hi = std::max(hi, noisy[i]);
    // The same 0.065 V that a quiet read has to stay below in the static test.
    EXPECT_GT(hi - lo, 0.065);
}

TEST_F(SimDaqMirrors, ClockedSweepIsFollowedSampleBySampleByTheFeedback) {
    constexpr int kPoints = 200;
    std::vector<double> drive(kPoints);
    // 200 points from -6.8 V to +6.8 V, about 0.068 V apart; at 2.2 degrees per volt the mirror
    // sweeps roughly -15 to +15 degrees.
    for (int i = 0; i < kPoints; ++i) drive[i] = -6.8 + 13.6 * i / (kPoints - 1);
    // Moves the mirror to the first point beforehand, so the sweep does not begin with a jump.
    StaticWrite(azOut, drive[0]);
    // Input armed first, then the output; both stepped by the laser's clock edges.
    daq.StopTask(azIn);
    ASSERT_EQ(daq.ConfigureSampleClock(azIn, "/Dev1/PFI7", 40000.0, daq::kRisingEdge, daq::kFiniteSamples, kPoints),
              daq::kSuccess);
    // Started before the output is written, so that the input sees the first edge too.
    daq.StartTask(azIn);
    daq.StopTask(azOut);
    ASSERT_EQ(daq.ConfigureSampleClock(azOut, "/Dev1/PFI7", 40000.0, daq::kRisingEdge, daq::kFiniteSamples, kPoints),
              daq::kSuccess);
    int32_t written = 0;
    ASSERT_EQ(daq.WriteAnalog(azOut, kPoints, true, 20.0, daq::kGroupByChannel, drive, &written), daq::kSuccess);
    EXPECT_EQ(written, kPoints);

    // The digitizer's shots clock the sweep: one segment per point.
    SimDigitizer card;
    // From here the card's shots supply the clock edges that both armed tasks wait for, and the
    // shots take their direction from the mirrors.
    card.AttachSteering(&daq);
    uint32_t handle = 0;
    card.InitWithOptions("PCI::INSTR0", false, false, "DMA=TRUE", &handle);
    // One segment per sweep point: with fewer segments the tasks would not get their 200 edges.
    card.ConfigureMemory(handle, 100, kPoints);
    card.AcquireEx(handle, 0, 4, 0, 0);
    // Once the wait has succeeded the edges have been given, so the feedback can be read below.
    ASSERT_EQ(card.WaitForEndOfAcquisition(handle, 1000), kDigitizerSuccess);

    std::vector<double> feedback(kPoints);
    int32_t read = 0;
    ASSERT_EQ(daq.ReadAnalog(azIn, kPoints, 3.0, daq::kGroupByChannel, feedback, &read), daq::kSuccess);
    ASSERT_EQ(read, kPoints);
    const auto shots = card.LastShots();
    // The mirror lags its drive by about a time constant (40 us, 1.6 edges at 40 kHz); each
    // feedback sample shows the angle the matching shot left along.
    const double step = 13.6 / (kPoints - 1);
    for (int i = 0; i < kPoints; ++i) {
        // Feedback volts times 4 are degrees, directly comparable with the shot's angle.
        EXPECT_NEAR(feedback[i] * 4.0, shots[i].angles.azimuthDeg, 0.02) << i;
        if (i > 10) {
            // The lag is 1.6 x 0.068 = 0.11 V, or 0.24 degrees, more than the tolerance of 0.1, so
            // a mirror without lag would fail. The first points are left out because the lag is
            // still building up there.
            EXPECT_NEAR(feedback[i] * 4.0, (drive[i] - 1.6 * step) * 2.2, 0.1) << i;
        }
    }
    // The sweep is spent: another edge leaves the mirror where it was, and the read is empty.
    EXPECT_NEAR(daq.OutputVolts(1), drive.back(), 1e-12);
    // Created only now, so that the wait for samples that do not come passes in simulated time:
    // the 3.0 s time-out accounts for the 3000 ms.
    FakeClock clock;
    EXPECT_EQ(daq.ReadAnalog(azIn, kPoints, 3.0, daq::kGroupByChannel, feedback, &read), daq::kErrorTimeout);
    EXPECT_EQ(read, 0);
    EXPECT_EQ(clock.Milliseconds(), 1000 + 3000);
}

TEST(SimDaqRaster, InterleavedPairsDriveBothAxesAndOnlyTheFiniteCountIsGenerated) {
    SimDaqOptions options;
    // Without lag and noise the feedback can be compared to 1e-9.
    options.mirrorTimeConstantSeconds = 0.0;  // mirrors follow at once
    options.feedbackNoiseVolts = 0.0;
    SimDaq daq(options);
    WriteLine(daq, MakeLine(daq, "Enable Scanner", "/Dev1/port2/line5,"), 1);
    // Azimuth comes first in both lists: ao1 pairs with ai4 and ao0 with ai1. The data is
    // interleaved in the same order.
    const DaqTask out = MakeAnalogOut(daq, "ScannerAZELOUT", "Dev1/ao1,Dev1/ao0");
    const DaqTask in = MakeAnalogIn(daq, "ScannerAZELIN", "Dev1/ai4,Dev1/ai1", daq::kNonReferencedSingleEnded);
    constexpr int T = 6;
    daq.ConfigureSampleClock(in, "/Dev1/PFI7", 20000.0, daq::kRisingEdge, daq::kFiniteSamples, T);
    daq.StartTask(in);
    // The rates of the two tasks differ, yet they stay in step because both advance on the
    // external edges and not at the rate given.
    daq.ConfigureSampleClock(out, "/Dev1/PFI7", 500000.0, daq::kRisingEdge, daq::kFiniteSamples, T);
    std::vector<double> pairs;
    // Runs from (0, 0) to (3.0, -1.5): seven pairs for a clock that is set to six.
    for (int i = 0; i <= T; ++i) pairs.insert(pairs.end(), {0.5 * i, -0.25 * i});  // T + 1 pairs
    int32_t written = 0;
    ASSERT_EQ(daq.WriteAnalog(out, T + 1, true, 3.0, daq::kGroupByScanNumber, pairs, &written), daq::kSuccess);
    // The write accepts all seven pairs; the limit applies when they are generated.
    EXPECT_EQ(written, T + 1);
    // One edge more than the finite count, to show that the last one changes nothing.
    for (int i = 0; i < T + 1; ++i) daq.ClockEdge();
    std::vector<double> back(2 * T);
    int32_t read = 0;
    ASSERT_EQ(daq.ReadAnalog(in, T, 3.0, daq::kGroupByScanNumber, back, &read), daq::kSuccess);
    for (int k = 0; k < T; ++k) {
        // For k = 2 the drive is 1.0 V, the mirror stands at 2.2 degrees and the feedback is 0.55
        // V.
        EXPECT_NEAR(back[2 * k] * 4.0, 0.5 * k * 2.2, 1e-9);
        EXPECT_NEAR(back[2 * k + 1] * 4.0, -0.25 * k * 2.2, 1e-9);
    }
    // 2.5 V from the sixth pair, not the 3.0 V of the seventh.
    EXPECT_DOUBLE_EQ(daq.OutputVolts(1), 0.5 * (T - 1));  // the (T+1)th pair is never generated
}

// Power-board signals: the simulator produces what the scanner's decodings turn into the
// documented values.
TEST(SimDaqPowerBoard, PeriodAndDutySignalsDecodeToTheExampleValues) {
    SimDaq daq;
    const DaqTask temp = MakeAnalogIn(daq, "PowerBrdIN", "Dev1/ai11");
    const DaqTask temp2 = MakeAnalogIn(daq, "PowerBrd Temp2", "Dev1/ai14");
    const DaqTask humid = MakeAnalogIn(daq, "PowerBrd Humid", "Dev1/ai3");

    // Rising edges at samples 100 and 290 at 1 kHz.
    daq.SetInputSignal(11, PulseTrain{0.190, 0.5, 0.100, 0.0, 5.0});
    EXPECT_FLOAT_EQ(PeriodToCelsius(ReadOnboard(daq, temp, 1000.0, 800), 2.0), 23.625f);
    // Rising 100, falling 400, rising 600 at 100 kHz: duty 0.6.
    const PulseTrain duty{0.005, 0.6, 0.001, 0.0, 3.3};
    // A period of 5 ms is 500 samples at 100 kHz, of which 0.6 or 300 are high, starting 1 ms or
    // 100 samples in.
    daq.SetInputSignal(14, duty);
    daq.SetInputSignal(3, duty);
    EXPECT_NEAR(Duty(ReadOnboard(daq, temp2, 100000.0, 800), 1.5, false), 58.582, 1e-3);
    EXPECT_NEAR(Duty(ReadOnboard(daq, humid, 100000.0, 800), 1.22, true), 69.0, 1e-4);
    // Stuck signals.
    for (double level : {0.0, 5.0}) {
        // A constant level has no edges, whether low or high. The period decoder then falls back
        // to one sample, and the duty decoder counts the whole block as high, a duty of 1: 175.72
        // - 46.85 = 128.87 and 125 - 6 = 119.
        daq.SetInputConstant(11, level);
        daq.SetInputConstant(14, level);
        daq.SetInputConstant(3, level);
        EXPECT_FLOAT_EQ(PeriodToCelsius(ReadOnboard(daq, temp, 1000.0, 800), 2.0), -271.6875f);
        EXPECT_NEAR(Duty(ReadOnboard(daq, temp2, 100000.0, 800), 1.5, false), 128.87, 1e-4);
        EXPECT_NEAR(Duty(ReadOnboard(daq, humid, 100000.0, 800), 1.22, true), 119.0, 1e-4);
    }
}

TEST(SimDaqPowerBoard, SetValuesComeBackWithinTheSignalsResolution) {
    SimDaqOptions options;
    options.seed = 3;
    SimDaq daq(options);
    daq.SetBoardTemperature(20.0);
    daq.SetBoardTemperature2(31.0);
    daq.SetBoardHumidity(42.0);
    daq.SetSupplies(4.97, 3.28);
    const DaqTask temp = MakeAnalogIn(daq, "PowerBrdIN", "Dev1/ai11");
    const DaqTask temp2 = MakeAnalogIn(daq, "PowerBrd Temp2", "Dev1/ai14");
    const DaqTask humid = MakeAnalogIn(daq, "PowerBrd Humid", "Dev1/ai3");
    const DaqTask five = MakeAnalogIn(daq, "5VIN", "Dev1/ai5");
    const DaqTask three = MakeAnalogIn(daq, "3VIN", "Dev1/ai13");
    // The tolerances just cover one step of each signal: half a percent of duty is 0.005 x 175.72
    // = 0.88 degrees or 0.005 x 125 = 0.63 of humidity. Repeating the reads tries different
    // positions of the edges within the samples.
    for (int read = 0; read < 5; ++read) {  // random phases
        EXPECT_NEAR(PeriodToCelsius(ReadOnboard(daq, temp, 1000.0, 800), 2.0), 20.0, 1.6);  // 1 ms = 1.5625 K
        EXPECT_NEAR(Duty(ReadOnboard(daq, temp2, 100000.0, 800), 1.5, false), 31.0, 1.0);   // 0.5 % duty steps
        EXPECT_NEAR(Duty(ReadOnboard(daq, humid, 100000.0, 800), 1.22, true), 42.0, 0.7);
    }
    auto mean = [](const std::vector<double>& v) {
        double s = 0.0;
        for (double x : v) s += x;
        return s / static_cast<double>(v.size());
    };
    EXPECT_NEAR(mean(ReadOnboard(daq, five, 1000.0, 50)), 4.97, 0.002);
    EXPECT_NEAR(mean(ReadOnboard(daq, three, 1000.0, 50)), 3.28, 0.002);
}

TEST(SimDaqPowerBoard, SameSeedSameSamples) {
    // A new device is built for each run, so its samples depend on the seed and not on earlier
    // reads.
    auto run = [](uint64_t seed) {
        SimDaqOptions options;
        options.seed = seed;
        SimDaq daq(options);
        const DaqTask temp = MakeAnalogIn(daq, "PowerBrdIN", "Dev1/ai11");
        return ReadOnboard(daq, temp, 1000.0, 800);
    };
    EXPECT_EQ(run(5), run(5));
    EXPECT_NE(run(5), run(6));
}

TEST(SimDaqTwoHead, HeadDeviceRegeneratesItsSweepOnTheShotClock) {
    SimDaqOptions options;
    options.device = "DAQ1";
    // No enable line is written in this test, so the mirrors have to follow without one.
    options.mirrorsNeedEnable = false;
    options.feedbackNoiseVolts = 0.0;
    options.mirrorTimeConstantSeconds = 0.0;
    // With these scales a drive of 1 V comes back as 2 V of feedback.
    options.azimuth = {2.0, 1.0, 1.0};
    SimDaq daq(options);
    // The single sensor's device name is not this device's.
    DaqTask wrong = kNoDaqTask;
    ASSERT_EQ(daq.CreateTask("wrong", &wrong), daq::kSuccess);
    EXPECT_EQ(daq.CreateAnalogOutputVoltageChannel(wrong, "Dev1/ao1", "", -10.0, 10.0, daq::kVolts), daq::kErrorBadChannel);

    const DaqTask out = MakeAnalogOut(daq, "out", "DAQ1/ao1");
    const DaqTask in = MakeAnalogIn(daq, "in", "DAQ1/ai4", daq::kDifferential);
    // Starts as true, so the false checked below must have come from the call.
    bool lowpass = true;
    EXPECT_EQ(daq.GetAnalogInputLowpassEnable(in, "", &lowpass), daq::kSuccess);
    EXPECT_FALSE(lowpass);
    for (DaqTask task : {out, in}) {
        // In continuous mode the 4 is the length of the buffer that repeats, not a limit on the
        // samples generated.
        ASSERT_EQ(daq.ConfigureSampleClock(task, "/DAQ1/PFI7", 40000.0, daq::kRisingEdge, daq::kContinuousSamples, 4),
                  daq::kSuccess);
        ASSERT_EQ(daq.ConfigureDigitalEdgeStartTrigger(task, "/DAQ1/PFI7", daq::kRisingEdge), daq::kSuccess);
    }
    // The trigger is accepted on the clock's own terminal, while this other one is refused.
    EXPECT_EQ(daq.ConfigureDigitalEdgeStartTrigger(out, "/DAQ1/PFI9", daq::kRisingEdge), daq::kErrorBadParameter);
    const std::vector<double> sweep = {-1.0, -0.5, 0.5, 1.0};
    int32_t written = 0;
    // Without auto-start the write only fills the buffer; the output waits for the start by task
    // control.
    ASSERT_EQ(daq.WriteAnalog(out, 4, false, 20.0, daq::kGroupByChannel, sweep, &written), daq::kSuccess);
    ASSERT_EQ(daq.ControlTask(out, daq::kTaskStart), daq::kSuccess);
    ASSERT_EQ(daq.ControlTask(in, daq::kTaskStart), daq::kSuccess);
    // Ten shots: the four-sample buffer comes round again and again.
    for (int i = 0; i < 10; ++i) daq.ClockEdge();
    const std::vector<double> driven = daq.ClockedDrive(1);
    // Ten edges give ten samples, so the edge that triggers the start also clocks out the first
    // one.
    ASSERT_EQ(driven.size(), 10u);
    for (size_t i = 0; i < driven.size(); ++i) EXPECT_EQ(driven[i], sweep[i % 4]) << i;
    std::vector<double> feedback(10);
    int32_t read = 0;
    // The time-out can be zero because the ten samples have already been clocked in.
    ASSERT_EQ(daq.ReadAnalog(in, 10, 0.0, daq::kGroupByChannel, feedback, &read), daq::kSuccess);
    ASSERT_EQ(read, 10);
    for (size_t i = 0; i < feedback.size(); ++i) EXPECT_DOUBLE_EQ(feedback[i], sweep[i % 4] * 2.0) << i;
    EXPECT_EQ(daq.WrittenSamples("out"), sweep);
    EXPECT_EQ(daq.ClockEdges(), 10u);
    // Stopped by task control: no more drive.
    ASSERT_EQ(daq.ControlTask(out, daq::kTaskStop), daq::kSuccess);
    // An edge after the stop must not add an eleventh sample.
    daq.ClockEdge();
    EXPECT_EQ(daq.ClockedDrive(1).size(), 10u);
    EXPECT_FALSE(daq.Task("out")->started);
}

}  // namespace

/*
 * Drives the simulated digitizer through its session calls on a clock the tests move by hand, so
 * record counts and time stamps follow from the time advanced. A test opens a session, sets the
 * record layout, initiates, advances the clock, then reads counts or waveforms. With a world
 * attached, fetched samples are compared with the shot list the scope keeps for the same line. The
 * closing test needs no scope and compares the pulse template at two sample steps.
 */
#include "devices/SimScope.h"

#include "devices/LaserPulse.h"
#include "devices/TwoHeadScene.h"
#include "platform/Clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

using namespace devices;

namespace {

class SimScopeTest : public ::testing::Test {
protected:
    SimScopeTest() : scoped_(clock_) {}

    // Opened and configured as the head does: N records of S samples.
    void Configure(int32_t records, int32_t samples)
    {
        // A failed ASSERT leaves only this helper; the calling test records the failure and runs
        // on.
        ASSERT_EQ(scope_.Init("DIG1", false, false, &session_), kScopeSuccess);
        // The reference position is a percentage that keeps 75 samples ahead of the reference:
        // with 400 samples it is 18.75.
        ASSERT_EQ(scope_.ConfigureHorizontalTiming(session_, 5e9, samples, 75.0 / samples * 100.0, records, true),
                  kScopeSuccess);
    }
    int32_t RecordsDone()
    {
        // Starts at -1 so that a call which writes nothing cannot pass for a count of zero.
        int32_t done = -1;
        EXPECT_EQ(scope_.GetAttributeInt32(session_, "", scope_attr::kRecordsDone, &done), kScopeSuccess);
        return done;
    }
    int32_t Fetch(int32_t first, int32_t count, int32_t samples, std::vector<int16_t>& data,
                  std::vector<ScopeWaveformInfo>& info)
    {
        // Records lie end to end, so record r of the fetch starts at r * samples.
        data.assign(static_cast<size_t>(count * samples), 0);
        info.assign(static_cast<size_t>(count), {});
        // The window of records is set through attributes and must be in place before the fetch;
        // first counts from zero within the line.
        scope_.SetAttributeInt32(session_, "0", scope_attr::kFetchNumberOfRecords, count);
        scope_.SetAttributeInt32(session_, "0", scope_attr::kFetchRecordNumber, first);
        return scope_.FetchBinary16(session_, "0", 5.0, samples, data, info);
    }

    platform::ManualClock clock_;
    // Takes clock_ in its constructor, so it must stay declared after it: members are built in
    // declaration order and destroyed in reverse.
    platform::ScopedTestClock scoped_;
    SimWorld world_;
    SimScope scope_;
    ScopeSession session_ = 0;
};

TEST_F(SimScopeTest, RecordsArriveAtTheShotClock)
{
    Configure(500, 400);
    EXPECT_EQ(scope_.InitiateAcquisition(session_), kScopeSuccess);
    EXPECT_EQ(RecordsDone(), 0);
    clock_.Advance(std::chrono::milliseconds(20));
    EXPECT_EQ(RecordsDone(), 100);  // 5,000 shots a second
    // The shot rate alone would now give 5,100 records; the count stops at the 500 configured.
    clock_.Advance(std::chrono::seconds(1));
    EXPECT_EQ(RecordsDone(), 500) << "never more than the records of the line";
    EXPECT_EQ(scope_.Abort(session_), kScopeSuccess);
    EXPECT_EQ(RecordsDone(), 0);
    EXPECT_EQ(scope_.State().aborts, 1);
}

TEST_F(SimScopeTest, WithoutTriggerNoRecordIsTakenAndAFetchTimesOut)
{
    Configure(200, 400);
    scope_.SetTrigger(false);
    scope_.InitiateAcquisition(session_);
    // Ten seconds would be ample for 200 records, so the zero comes from the missing trigger and
    // not from lack of time.
    clock_.Advance(std::chrono::seconds(10));
    EXPECT_EQ(RecordsDone(), 0);
    std::vector<int16_t> data;
    std::vector<ScopeWaveformInfo> info;
    EXPECT_EQ(Fetch(0, 10, 400, data, info), kScopeFetchTimeout);
}

TEST_F(SimScopeTest, WaveformsCarryT0AndTheSceneReturnAtItsTrueRange)
{
    LoadTwoHeadScene(world_, 1);
    scope_.AttachWorld(&world_);
    scope_.SetReturnsPerShot(3);
    Configure(500, 527);
    scope_.InitiateAcquisition(session_);
    // 100 ms at 5,000 shots a second completes all 500 records, so records 100 to 199 are ready.
    clock_.Advance(std::chrono::milliseconds(100));
    std::vector<int16_t> data;
    std::vector<ScopeWaveformInfo> info;
    ASSERT_EQ(Fetch(100, 100, 527, data, info), kScopeSuccess);
    const auto shots = scope_.LastLine();
    ASSERT_EQ(shots.size(), 500u);
    int checked = 0, strong = 0;
    for (int r = 0; r < 100; ++r) {
        const SimScopeShot& shot = shots[static_cast<size_t>(100 + r)];
        ASSERT_TRUE(shot.hit);
        const int16_t* wave = data.data() + r * 527;
        // The search for T0 ends at sample 100 to keep scene returns out: even one from 0.5 m
        // would peak near sample 105.
        const int t0 = static_cast<int>(std::max_element(wave, wave + 100) - wave);
        EXPECT_NEAR(t0, 62, 1);
        // (2 n R / c + T1) / (FF x 0.2 ns) samples after T0.
        const double expected = 62 + (shot.range * 2 * 1.34 / 299792458.0 + 4e-9) / (0.98 * 0.2e-9);
        // At 3 m the light takes 26.82 ns, plus 4 ns makes 30.82; divided by 0.196 that is 157.2
        // samples, so the peak falls at about 219.2.
        EXPECT_NEAR(shot.peakSample, expected, 1e-6);
        const int at = static_cast<int>(std::lround(expected));
        ++checked;
        // The bound keeps the seven-sample search inside this record; ranges beyond about 9.7 m
        // would reach into the next one.
        if (at + 3 < 527 && shot.counts > 1000) {
            ++strong;  // the pulse is flat at its top: a weak one moves with the noise
            const int peak = static_cast<int>(std::max_element(wave + at - 3, wave + at + 4) - wave);
            EXPECT_NEAR(peak, expected, 1.0);
        }
        EXPECT_DOUBLE_EQ(info[static_cast<size_t>(r)].relativeStart, -75 * 0.2e-9);
        EXPECT_NEAR(info[static_cast<size_t>(r)].absoluteStart - info[0].absoluteStart, r / 5000.0, 1e-9);
        EXPECT_EQ(info[static_cast<size_t>(r)].actualSamples, 527);
    }
    EXPECT_EQ(checked, 100);
    // Guards against the condition above filtering out nearly every shot and leaving the peak
    // check untested.
    EXPECT_GT(strong, 10);
    EXPECT_EQ(scope_.State().recordsFetched, 100);
}

TEST_F(SimScopeTest, EveryLineOfSightOfBothHeadsHasATrueRange)
{
    for (int head : {1, 2}) {
        SimWorld world;
        LoadTwoHeadScene(world, head);
        SimScope scope;
        scope.AttachWorld(&world);
        ScopeSession session = 0;
        scope.Init("DIG1", false, false, &session);
        scope.ConfigureHorizontalTiming(session, 5e9, 400, 18.75, 2500, true);
        scope.InitiateAcquisition(session);
        // The clock is not advanced: the shots are read straight after initiating, with no records
        // fetched.
        for (const SimScopeShot& shot : scope.LastLine()) {
            ASSERT_TRUE(shot.hit) << "head " << head << " azimuth " << shot.azimuthDeg;
            EXPECT_GT(shot.range, 0.5);
            EXPECT_LT(shot.range, 12.0);
        }
        // Refraction widens the angle: asin(1.34 * sin 7) is 9.4 degrees. The absolute value
        // accepts a line starting on either side.
        EXPECT_NEAR(std::fabs(scope.LastLine().front().azimuthDeg), 9.4, 0.1) << "7 degrees in water";
    }
}

TEST_F(SimScopeTest, TemperatureAndConfigurationAreKept)
{
    Configure(500, 400);
    double value = 0;
    EXPECT_EQ(scope_.GetAttributeReal64(session_, "", scope_attr::kDeviceTemperature, &value), kScopeSuccess);
    EXPECT_EQ(value, 35.0);
    scope_.SetTemperature(51.0);
    scope_.GetAttributeReal64(session_, "", scope_attr::kDeviceTemperature, &value);
    EXPECT_EQ(value, 51.0);
    EXPECT_EQ(scope_.State().temperatureReads, 2);
    EXPECT_EQ(scope_.State().refPosition, 18.75);
    scope_.InjectStatus("ResetDevice", kScopeInjectedFault);
    EXPECT_EQ(scope_.ResetDevice(session_), kScopeInjectedFault);
    // The injected status is used up by one call, so the second reset succeeds.
    EXPECT_EQ(scope_.ResetDevice(session_), kScopeSuccess);
    EXPECT_EQ(scope_.Init("DIG2", false, false, &session_), kScopeNoDevice);
}

TEST(TwoHeadPulseTemplate, WrittenWithTheFiveGigasampleStep)
{
    const auto fine = MatchedFilterPulse(kScopeSamplePeriodNs);
    const auto card = MatchedFilterPulse();
    EXPECT_EQ(fine[kPulseTemplatePeakIndex], 1.0);
    EXPECT_EQ(std::max_element(fine.begin(), fine.end()) - fine.begin(), kPulseTemplatePeakIndex);
    // Ten entries past the peak correspond to 0.5 on the axis of PulseShape, which fixes the
    // template step at 0.05.
    EXPECT_DOUBLE_EQ(fine[kPulseTemplatePeakIndex + 10], PulseShape(10 * 0.05));
    EXPECT_NE(fine[kPulseTemplatePeakIndex + 10], card[kPulseTemplatePeakIndex + 10]);
}

}  // namespace

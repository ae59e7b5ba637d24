// Manual mode on the simulated sensor head: switches, the request ring, continuous acquisition,
// averaging and statistics, the manual-mode data packet, and the data link.
#include "tests/sensor_controller/ManualModeTestRig.h"

#include "protocol/Packet.h"

#include <gtest/gtest.h>

#include <cstring>

namespace manual_rig {
namespace {

using namespace std::chrono_literals;

class ManualModeTest : public ::testing::Test {
protected:
    void Make(RigOptions options = {})
    {
        rig = std::make_unique<ManualModeRig>(options);
        ASSERT_TRUE(rig->Start()) << rig->failure;
    }
    // Manual mode on, the mirrors toward a point, continuous acquisition on.
    void StartAt(const devices::Vec3& point)
    {
        const Aim aim = rig->AimAt(point);
        rig->manual->SetManualMode(1);
        ASSERT_TRUE(rig->manual->QueueAzimuth(aim.azimuth));
        ASSERT_TRUE(rig->manual->QueueElevation(aim.elevation));
        rig->manual->SetContinuous(1);
    }

    std::unique_ptr<ManualModeRig> rig;
};

TEST_F(ManualModeTest, ContinuousResultsGiveTheSceneRangeInTheDataPacket)
{
    Make();
    StartAt(rig->TargetCentre(100));
    ASSERT_TRUE(rig->WaitForResults(0));
    // The card now has its trigger delay: the factory T1 is its zero-range time.
    EXPECT_DOUBLE_EQ(rig->processing.GetCalibration().T1, rig->hardware.SimCard().ZeroRangeTimeNs());
    EXPECT_TRUE(rig->manual->IsContinuous());
    EXPECT_FLOAT_EQ(rig->manual->LastAzimuth(), rig->AimAt(rig->TargetCentre(100)).azimuth);
    const devices::RayHit hit = rig->SceneNow();
    ASSERT_TRUE(hit.hit);
    EXPECT_EQ(hit.surface, "target 100");

    const ManModeAcqPacket packet = rig->Packet();
    const PacketHdr header = packet.GetHeader();
    EXPECT_EQ(header.GetType(), PACKET_MAN_MODE_ACQ);
    EXPECT_EQ(header.GetPayloadLength(), 28943);
    EXPECT_EQ(packet.GetSampleCount(), 600);
    EXPECT_NEAR(packet.GetRange(), hit.range, 0.01);
    // 100 acquisitions of noisy waveforms: a small, non-zero spread.
    EXPECT_GT(packet.GetRangeStdDev(), 0.0f);
    EXPECT_LT(packet.GetRangeStdDev(), 0.01f);
    EXPECT_GT(packet.GetSNR(), 1.0f);
    EXPECT_GT(packet.GetAmplitude(), 5.0f);
    EXPECT_GT(packet.GetPeakPosition(), 0.0f);
    EXPECT_EQ(packet.GetSaturated(), 0);
    // The blocks of the stored configuration; the index the processor uses.
    EXPECT_EQ(packet.GetDigitizerCFG().NumSamples, 600);
    EXPECT_EQ(packet.GetDigitizerCFG().GainCode, 9);
    EXPECT_DOUBLE_EQ(packet.GetProcessingCFG().RefractiveIndex, rig->hardware.World().WaterIndex());
    EXPECT_DOUBLE_EQ(packet.GetProcessingCFG().ProcessingEnd, 12.0);
    // The raw waveform carries the return: its largest sample lies where the peak position says
    // (interpolated samples, four per raw sample, after the time offset).
    int16_t largest = 0;
    uint16_t at = 0;
    for (uint16_t i = 100; i < 600; ++i)
        if (packet.GetRawSample(i) > largest)
            largest = packet.GetRawSample(i), at = i;
    EXPECT_GT(largest, 5);
    EXPECT_NEAR(at, packet.GetPeakPosition() / 4.0, 4.0);
    EXPECT_GT(packet.GetCorrelation(static_cast<uint32_t>(packet.GetPeakPosition())), 0.0f);

    EXPECT_TRUE(rig->sink.Contains("parms, gain: 9, T1: 1.000000000, FF: 1.000000000"));

    rig->manual->SetContinuous(0);
    rig->manual->SetManualMode(0);
    EXPECT_FALSE(rig->manual->IsManualMode());
    EXPECT_FALSE(rig->manual->IsBusy());
    // Continuous acquisition keeps replacing the packet and the results: they are compared once
    // the thread has stopped, both then the last result's.
    const ManModeAcqPacket last = rig->Packet();
    const auto results = rig->manual->LastResults();
    EXPECT_FLOAT_EQ(results.range, last.GetRange());
    EXPECT_FLOAT_EQ(results.stdDev, last.GetRangeStdDev());
}

TEST_F(ManualModeTest, AveragingOffGivesSingleAcquisitionsWithZeroSpread)
{
    Make();
    rig->manual->SetAveraging(0);
    StartAt(rig->TargetCentre(106));
    const uint32_t before = rig->manual->ResultCount();
    ASSERT_TRUE(rig->WaitForResults(before, 2));
    ManModeAcqPacket packet = rig->Packet();
    EXPECT_EQ(packet.GetRangeStdDev(), 0.0f);
    EXPECT_NEAR(packet.GetRange(), rig->SceneNow().range, 0.01);

    rig->manual->SetAveraging(1);
    const uint32_t now = rig->manual->ResultCount();
    ASSERT_TRUE(rig->WaitForResults(now, 2));  // the second is certainly averaged
    packet = rig->Packet();
    EXPECT_GT(packet.GetRangeStdDev(), 0.0f);
    EXPECT_NEAR(packet.GetRange(), rig->SceneNow().range, 0.01);
    rig->manual->SetManualMode(0);
}

TEST_F(ManualModeTest, LongWaveformsAreCutTo1600SamplesInThePacket)
{
    Make({.samples = 2000, .waveforms = 2});
    rig->manual->SetAveraging(0);
    StartAt(rig->TargetCentre(108));
    ASSERT_TRUE(rig->WaitForResults(0));
    const ManModeAcqPacket packet = rig->Packet();
    EXPECT_EQ(packet.GetSampleCount(), 1600);
    EXPECT_EQ(packet.GetDigitizerCFG().NumSamples, 2000);
    EXPECT_NEAR(packet.GetRange(), rig->SceneNow().range, 0.01);
    // The trace behind 1600 samples holds 6400 values; the last one is kept but not sent.
    EXPECT_EQ(packet.GetCorrelation(6400), 0.0f);
    rig->manual->SetManualMode(0);
}

TEST_F(ManualModeTest, AzimuthAndElevationRequestsMoveTheMirrorsBetweenResults)
{
    Make();
    rig->manual->SetAveraging(0);
    StartAt(rig->TargetCentre(100));
    ASSERT_TRUE(rig->WaitForResults(0));
    const double firstRange = rig->Packet().GetRange();
    EXPECT_EQ(rig->SceneNow().surface, "target 100");

    const Aim other = rig->AimAt(rig->TargetCentre(108));
    ASSERT_TRUE(rig->manual->QueueAzimuth(other.azimuth));
    ASSERT_TRUE(rig->manual->QueueElevation(other.elevation));
    ASSERT_TRUE(WaitUntil([&] { return rig->manual->LastElevation() == other.elevation; }));
    const uint32_t now = rig->manual->ResultCount();
    ASSERT_TRUE(rig->WaitForResults(now, 1));
    const devices::RayHit hit = rig->SceneNow();
    EXPECT_EQ(hit.surface, "target 108");
    EXPECT_NEAR(rig->Packet().GetRange(), hit.range, 0.01);
    EXPECT_GT(std::abs(hit.range - firstRange), 0.1);
    rig->manual->SetManualMode(0);
}

TEST_F(ManualModeTest, ContinuousStartsOnlyAfterTheConfigurePass)
{
    Make();
    rig->manual->SetManualMode(1);
    // Manual mode alone acquires nothing.
    std::this_thread::sleep_for(100ms);  // several passes at the fast clock
    EXPECT_EQ(rig->manual->ResultCount(), 0u);
    EXPECT_FALSE(rig->manual->IsContinuous());
    rig->hardware.SimCard().ClearCalls();
    rig->manual->SetContinuous(1);
    ASSERT_TRUE(rig->WaitForResults(0));
    // The digitizer was configured (its memory for the stored block) before the first shot.
    const auto calls = rig->hardware.SimCard().CallTexts();
    std::size_t memory = calls.size(), acquire = calls.size();
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (memory == calls.size() && calls[i].rfind("ConfigureMemory", 0) == 0)
            memory = i;
        if (acquire == calls.size() && calls[i].rfind("AcquireEx", 0) == 0)
            acquire = i;
    }
    ASSERT_LT(memory, calls.size());
    EXPECT_LT(memory, acquire);
    rig->manual->SetManualMode(0);
}

TEST_F(ManualModeTest, RequestRingRefusesWhenFullAndIsEmptiedBySwitchingOn)
{
    Make();
    // Manual mode off: the thread takes nothing, so the ring fills.
    for (int i = 0; i < static_cast<int>(ManualModeControl::kRingEntries); ++i)
        EXPECT_TRUE(rig->manual->QueueNothing()) << i;
    EXPECT_FALSE(rig->manual->QueueAzimuth(5.0f));
    EXPECT_TRUE(rig->sink.Contains("Manual Mode, request queue full, request 0 dropped"));
    // Switching on empties it; a request queued then is carried out.
    rig->manual->SetManualMode(1);
    ASSERT_TRUE(rig->manual->QueueAzimuth(3.0f));
    ASSERT_TRUE(WaitUntil([&] { return rig->manual->LastAzimuth() == 3.0f; }));
    rig->manual->SetManualMode(0);
}

TEST_F(ManualModeTest, RequestsFromSeveralThreadsAreNeitherLostNorTorn)
{
    Make();
    rig->manual->SetManualMode(1);
    std::atomic<int> accepted{0};
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t)
        producers.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                while (!rig->manual->QueueAzimuth(static_cast<float>(t)))
                    std::this_thread::sleep_for(1ms);
                ++accepted;
            }
        });
    for (auto& p : producers)
        p.join();
    EXPECT_EQ(accepted.load(), 200);
    ASSERT_TRUE(WaitUntil([&] {
        // Drained when one more request is taken at once.
        return rig->manual->QueueElevation(-1.5f) && WaitUntil([&] { return rig->manual->LastElevation() == -1.5f; }, 5s);
    }));
    const float last = rig->manual->LastAzimuth();
    EXPECT_TRUE(last == 0.0f || last == 1.0f || last == 2.0f || last == 3.0f);
    rig->manual->SetManualMode(0);
}

TEST_F(ManualModeTest, SwitchingOffWaitsForTheRunningResultAndSendsNothingForIt)
{
    Make({.samples = 600, .waveforms = 40});
    StartAt(rig->TargetCentre(102));
    ASSERT_TRUE(WaitUntil([&] { return rig->manual->IsBusy(); }));
    rig->manual->SetManualMode(0);
    EXPECT_FALSE(rig->manual->IsBusy());
    EXPECT_FALSE(rig->manual->IsManualMode());
    const uint32_t count = rig->manual->ResultCount();
    std::this_thread::sleep_for(200ms);  // two seconds of the fast clock
    EXPECT_EQ(rig->manual->ResultCount(), count);
    // Back on: results resume (continuous kept its value).
    rig->manual->SetManualMode(1);
    EXPECT_TRUE(rig->manual->IsContinuous());
    ASSERT_TRUE(rig->WaitForResults(count));
    rig->manual->SetManualMode(0);
}

TEST_F(ManualModeTest, ContinuousOffStopsAfterTheCurrentAcquisitionWithTheSpreadOfThoseDone)
{
    Make({.samples = 600, .waveforms = 40});
    // A whole result on one target fills the range buffer with its ranges.
    StartAt(rig->TargetCentre(100));
    ASSERT_TRUE(rig->WaitForResults(0));
    rig->manual->SetContinuous(0);
    ASSERT_TRUE(WaitUntil([&] { return !rig->manual->IsBusy(); }));
    // Another target about a metre further, and a result cut short there.
    const Aim other = rig->AimAt(rig->TargetCentre(108));
    ASSERT_TRUE(rig->manual->QueueAzimuth(other.azimuth));
    ASSERT_TRUE(rig->manual->QueueElevation(other.elevation));
    ASSERT_TRUE(WaitUntil([&] { return rig->manual->LastElevation() == other.elevation; }));
    const uint32_t count = rig->manual->ResultCount();
    rig->manual->SetContinuous(1);
    ASSERT_TRUE(WaitUntil([&] { return rig->manual->IsBusy(); }));
    rig->manual->SetContinuous(0);
    ASSERT_TRUE(WaitUntil([&] { return !rig->manual->IsBusy(); }));
    // The result in progress is completed from the acquisitions it made: its spread is that
    // of the second target's ranges, not mixed with the first target's left in the buffer.
    ASSERT_EQ(rig->manual->ResultCount(), count + 1);
    EXPECT_EQ(rig->SceneNow().surface, "target 108");
    EXPECT_LT(rig->Packet().GetRangeStdDev(), 0.01f);
    EXPECT_NEAR(rig->Packet().GetRange(), rig->SceneNow().range, 0.01);
    rig->manual->SetManualMode(0);
}

TEST_F(ManualModeTest, TeardownDuringContinuousAcquisitionStopsAndJoinsTheThread)
{
    Make({.samples = 600, .waveforms = 40});
    StartAt(rig->TargetCentre(100));
    ASSERT_TRUE(WaitUntil([&] { return rig->manual->IsBusy(); }));
    rig->manual.reset();  // returns once the thread has ended
    SUCCEED();
}

TEST_F(ManualModeTest, TeardownWhileOffReleasesTheWaitingThread)
{
    Make();
    rig->manual.reset();
    SUCCEED();
}

TEST_F(ManualModeTest, ResultsGoToTheTopsideOnTheDataLink)
{
    Make({.linkServer = true});
    rig->manual->SetAveraging(0);
    StartAt(rig->TargetCentre(100));
    const auto bytes = rig->ReadDataPacket();
    ASSERT_TRUE(bytes.has_value());
    ManModeAcqPacket packet(0);
    ASSERT_EQ(packet.Parse(*bytes), PacketResult::Ok);
    EXPECT_EQ(packet.GetSampleCount(), 600);
    EXPECT_NEAR(packet.GetRange(), rig->SceneNow().range, 0.01);
    EXPECT_EQ(packet.GetRangeStdDev(), 0.0f);
    EXPECT_DOUBLE_EQ(packet.GetProcessingCFG().RefractiveIndex, rig->hardware.World().WaterIndex());
    // A second one follows after five idle passes.
    ASSERT_TRUE(rig->ReadDataPacket().has_value());
    rig->manual->SetManualMode(0);
}

}  // namespace
}  // namespace manual_rig

// The factory tests of the manual mode on the simulated sensor head: the external-trigger sweep
// and the vibration measurement, their files, and the blocks in force after them.
#include "tests/sensor_controller/ManualModeTestRig.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <regex>

namespace manual_rig {
namespace {

using namespace std::chrono_literals;

struct LevelLine {
    int level = 0;
    double stdDev = 0.0;
    double amplitude = 0.0;
    double range = 0.0;
    int saturated = -1;
    bool error = false;
};

LevelLine ParseLevel(const std::string& line)
{
    LevelLine out;
    char tail[16] = {};
    if (std::sscanf(line.c_str(), "%d, %lf, %lf, %lf, %d", &out.level, &out.stdDev, &out.amplitude, &out.range,
                    &out.saturated) == 5)
        return out;
    if (std::sscanf(line.c_str(), "%d, %15s", &out.level, tail) == 2 && std::string(tail) == "ERROR")
        out.error = true;
    return out;
}

template <typename T>
bool SameBytes(const T& a, const T& b)
{
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

class FactoryTestsTest : public ::testing::Test {
protected:
    // Short waveforms keep the 330,000 waveforms of a sweep and the 122,500 of a vibration
    // measurement quick; the near targets still lie inside them.
    void Make(RigOptions options = {.samples = 256, .waveforms = 4})
    {
        rig = std::make_unique<ManualModeRig>(options);
        ASSERT_TRUE(rig->Start()) << rig->failure;
    }
    void On(const devices::Vec3& point)
    {
        const Aim aim = rig->AimAt(point);
        rig->manual->SetManualMode(1);
        ASSERT_TRUE(rig->manual->QueueAzimuth(aim.azimuth));
        ASSERT_TRUE(rig->manual->QueueElevation(aim.elevation));
        ASSERT_TRUE(WaitUntil([&] { return rig->manual->LastElevation() == aim.elevation; }));
    }
    bool WaitForText(const std::string& text, std::chrono::milliseconds timeout = 240s)
    {
        return WaitUntil([&] { return rig->sink.Contains(text); }, timeout);
    }
    // The completion message comes before the file is closed and the blocks are restored; the
    // measurement has ended when the scanning flag drops.
    bool WaitForVibrationEnd()
    {
        return WaitForText("Vibration Measurement Complete\n") &&
               WaitUntil([&] { return !rig->data.IsScanning(); });
    }

    std::unique_ptr<ManualModeRig> rig;
};

TEST_F(FactoryTestsTest, TriggerSweepWrites33LevelsAndGivesTheBlocksBack)
{
    Make();
    On(rig->TargetCentre(100));
    const DigitizerCFG before = rig->electronics.GetCFG();
    rig->manual->SetAveraging(0);  // the sweep averages whatever the GUI chose
    ASSERT_TRUE(rig->manual->QueueTriggerTest(1));
    rig->manual->SetContinuous(1);
    ASSERT_TRUE(WaitForText("TRIGGER TEST COMPLETE"));
    EXPECT_TRUE(rig->sink.Contains("PERFORMING TRIGGER TEST, STAND BY..."));
    EXPECT_TRUE(rig->sink.Contains("   PERFORMING TEST, 1000 mVolt trigger"));
    EXPECT_FALSE(rig->sink.Contains("TRIGGER TEST STOPPED"));
    ASSERT_TRUE(WaitUntil([&] { return !rig->manual->IsBusy(); }));
    rig->manual->SetManualMode(0);
    EXPECT_FALSE(rig->manual->TriggerTestRequested());
    EXPECT_FALSE(rig->manual->IsAveraging());

    const std::string file = rig->manual->LastTriggerTestFile();
    EXPECT_TRUE(std::regex_search(file, std::regex(R"(/D/KVD/Log/ExtTriggerTest\d{8}_\d{6}\.csv$)"))) << file;
    const auto lines = ReadLines(file);
    ASSERT_EQ(lines.size(), 36u);
    EXPECT_TRUE(std::regex_match(lines[0],
                                 std::regex(R"(Sensor External Trigger Test, D:\\KVD\\Log\\ExtTriggerTest\d{8}_\d{6}\.csv)")))
        << lines[0];
    EXPECT_EQ(lines[1], "100 pt Std Dev of 100 pt Averages");
    EXPECT_EQ(lines[2], "Ext Trigger Level (mVolts), StdDev, Ave Sample Height, Ave Range from Glass(m), Saturated");
    const double range = rig->SceneNow().range;
    for (int i = 0; i < 33; ++i) {
        SCOPED_TRACE(lines[3 + i]);
        const LevelLine line = ParseLevel(lines[3 + i]);
        EXPECT_EQ(line.level, 200 + 25 * i);
        EXPECT_FALSE(line.error);
        EXPECT_GT(line.stdDev, 0.0);  // 100 acquisitions per level
        EXPECT_LT(line.stdDev, 0.01);
        EXPECT_GT(line.amplitude, 1.0);
        EXPECT_NEAR(line.range, range, 0.01);
        EXPECT_EQ(line.saturated, 0);
    }

    // The GUI's block is in force again, on the card too.
    EXPECT_TRUE(SameBytes(rig->electronics.GetCFG(), before));
    EXPECT_TRUE(SameBytes(rig->processing.GetDigitizerCFG(), before));
    EXPECT_EQ(rig->hardware.SimCard().State().segments, 4);
    EXPECT_DOUBLE_EQ(rig->hardware.SimCard().State().triggerLevel, 500.0);
}

TEST_F(FactoryTestsTest, TriggerSweepStoppedMarksTheLevelsNotMeasured)
{
    Make();
    On(rig->TargetCentre(100));
    ASSERT_TRUE(rig->manual->QueueTriggerTest(1));
    rig->manual->SetContinuous(1);
    ASSERT_TRUE(WaitForText("   PERFORMING TEST, 300 mVolt trigger"));
    rig->manual->SetContinuous(0);
    ASSERT_TRUE(WaitForText("TRIGGER TEST COMPLETE"));
    EXPECT_TRUE(rig->sink.Contains("   TRIGGER TEST STOPPED, levels not measured are marked ERROR"));
    rig->manual->SetManualMode(0);

    const auto lines = ReadLines(rig->manual->LastTriggerTestFile());
    ASSERT_EQ(lines.size(), 36u);
    int measured = 0;
    bool inErrors = false;
    for (int i = 0; i < 33; ++i) {
        const LevelLine line = ParseLevel(lines[3 + i]);
        EXPECT_EQ(line.level, 200 + 25 * i);
        if (line.error)
            inErrors = true;
        else
            ++measured;
        EXPECT_EQ(line.error, inErrors) << lines[3 + i];  // no measured level after a stop
    }
    EXPECT_GE(measured, 4);
    EXPECT_LT(measured, 33);
    EXPECT_EQ(lines.back(), "1000, ERROR");
}

TEST_F(FactoryTestsTest, TriggerSweepWithoutItsFileLeavesTheAcquisitionsAsTheyWere)
{
    Make();
    // A file where the log folder should be: the test file cannot be created.
    WriteFile(rig->root.Path() / "D" / "KVD" / "Log", "not a folder");
    On(rig->TargetCentre(100));
    rig->manual->SetAveraging(0);
    ASSERT_TRUE(rig->manual->QueueTriggerTest(1));
    rig->manual->SetContinuous(1);
    ASSERT_TRUE(WaitForText("   ERROR opening trigger test file D:\\KVD\\Log\\ExtTriggerTest"));
    ASSERT_TRUE(rig->WaitForResults(0));
    rig->manual->SetManualMode(0);
    EXPECT_FALSE(rig->sink.Contains("PERFORMING TRIGGER TEST"));
    EXPECT_FALSE(rig->manual->IsAveraging());
    EXPECT_EQ(rig->Packet().GetRangeStdDev(), 0.0f);  // the pass's own acquisition, not averaged
    EXPECT_EQ(rig->electronics.GetCFG().NumWaveforms, 4);
}

TEST_F(FactoryTestsTest, VibrationMeasurementRecordsEveryPulseAndGivesTheBlocksBack)
{
    // Waveforms long enough for the whole 3 m .. 10 m gate.
    Make({.samples = 400, .waveforms = 4});
    // The measurement drives the azimuth at index 1.0, so the requested azimuth is the mirror's
    // own angle there: ask for the mirror angle toward the target, and the water elevation.
    const devices::Vec3 target = rig->TargetCentre(100);
    double azMirror = 0.0, elMirror = 0.0;
    devices::SimWorld::AnglesToward(target, rig->hardware.World().WaterIndex(), azMirror, elMirror);
    const Aim aim = rig->AimAt(target);
    rig->manual->SetManualMode(1);
    ASSERT_TRUE(rig->manual->QueueAzimuth(static_cast<float>(azMirror)));
    ASSERT_TRUE(rig->manual->QueueElevation(aim.elevation));
    ASSERT_TRUE(WaitUntil([&] { return rig->manual->LastElevation() == aim.elevation; }));
    const ScannerCFG scanner = rig->scanner.GetConfig();
    const double scannerIndex = rig->scanner.GetRefractiveIndex();
    const DigitizerCFG digitizer = rig->electronics.GetCFG();
    const ProcessingCFG processing = rig->processing.GetProcessingCFG();
    const auto anglesBefore = rig->hardware.SimDevice().CurrentAngles();
    const devices::RayHit hit = rig->hardware.World().Cast(azMirror, anglesBefore.elevationDeg);
    ASSERT_TRUE(hit.hit);
    EXPECT_EQ(hit.surface, "target 100");

    ASSERT_TRUE(rig->manual->QueueVibration());
    ASSERT_TRUE(WaitForVibrationEnd());
    rig->manual->SetManualMode(0);
    EXPECT_TRUE(rig->sink.Contains("Starting Vibration Measurement, D:\\KVD\\Vibration_"));
    EXPECT_TRUE(rig->sink.Contains("         Reading & Processing Vibration Data ..."));
    int percents = 0;
    for (const std::string& text : rig->sink.Texts())
        percents += text.find("percent complete ...") != std::string::npos;
    EXPECT_EQ(percents, 123);  // 122 blocks of 1000 and one of 500
    EXPECT_TRUE(rig->sink.Contains("         100 percent complete ..."));

    const std::string file = rig->manual->LastVibrationFile();
    EXPECT_TRUE(std::regex_search(file, std::regex(R"(/D/KVD/Vibration_\d{8}_\d{6}\.csv$)"))) << file;
    const auto lines = ReadLines(file);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(Vibration \d{8}_\d\d:\d\d::\d\d)"))) << lines[0];
    EXPECT_EQ(lines[1], "pulse time usec, range m, intensity");
    // Nearly every pulse gives a return; the frame is 350 x 350.
    EXPECT_GT(lines.size(), 2u + 120000u);
    EXPECT_LE(lines.size(), 2u + 122500u);
    // Time stamps rise pulse by pulse; once the mirror has settled from the manual position onto
    // the measurement's line (a few pulses), every range is the target's.
    long previous = -1;
    int misses = 0;
    for (std::size_t i = 2; i < lines.size(); ++i) {
        long stamp = 0;
        double range = 0.0;
        int intensity = 0;
        ASSERT_EQ(std::sscanf(lines[i].c_str(), "%ld, %lf, %d", &stamp, &range, &intensity), 3) << lines[i];
        ASSERT_GT(stamp, previous) << lines[i];
        previous = stamp;
        if (i >= 2 + 10 && (std::abs(range - hit.range) > 0.02 || intensity <= 0) && ++misses <= 5)
            ADD_FAILURE() << "line " << i << ": " << lines[i] << ", target at " << hit.range;
    }
    EXPECT_EQ(misses, 0);

    // Everything as it was: blocks, the scanner's index, the card's memory, the mirror.
    EXPECT_TRUE(SameBytes(rig->scanner.GetConfig(), scanner));
    EXPECT_DOUBLE_EQ(rig->scanner.GetRefractiveIndex(), scannerIndex);
    EXPECT_TRUE(SameBytes(rig->electronics.GetCFG(), digitizer));
    EXPECT_TRUE(SameBytes(rig->processing.GetDigitizerCFG(), digitizer));
    EXPECT_TRUE(SameBytes(rig->processing.GetProcessingCFG(), processing));
    EXPECT_EQ(rig->hardware.SimCard().State().segments, 4);
    EXPECT_NEAR(rig->hardware.SimDevice().CurrentAngles().azimuthDeg, anglesBefore.azimuthDeg, 0.01);
    EXPECT_FALSE(rig->data.IsScanning());
}

TEST_F(FactoryTestsTest, VibrationMeasurementWithoutReturnsWritesOnlyItsHeader)
{
    // A quiet receiver: with nothing in the gate no waveform gives a return.
    Make({.samples = 400, .waveforms = 4, .noiseVolts = 0.0});
    // Up into the water surface, which gives no return.
    rig->manual->SetManualMode(1);
    ASSERT_TRUE(rig->manual->QueueElevation(10.0f));
    ASSERT_TRUE(rig->manual->QueueVibration());
    ASSERT_TRUE(WaitForVibrationEnd());
    rig->manual->SetManualMode(0);
    const auto lines = ReadLines(rig->manual->LastVibrationFile());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "pulse time usec, range m, intensity");
}

TEST_F(FactoryTestsTest, VibrationMeasurementWithoutLaserShotsRecordsNothingStale)
{
    Make();
    On(rig->TargetCentre(100));
    rig->manual->SetAveraging(0);
    rig->manual->SetContinuous(1);
    ASSERT_TRUE(rig->WaitForResults(0));  // the card's buffers now hold real shots
    rig->manual->SetContinuous(0);
    ASSERT_TRUE(WaitUntil([&] { return !rig->manual->IsBusy(); }));
    rig->hardware.SetLaserFiring([] { return false; });
    ASSERT_TRUE(rig->manual->QueueVibration());
    ASSERT_TRUE(WaitForVibrationEnd());
    rig->manual->SetManualMode(0);
    EXPECT_TRUE(rig->sink.Contains("ERROR: Vibration Measurement, acquisition failed, no pulses recorded"));
    EXPECT_EQ(ReadLines(rig->manual->LastVibrationFile()).size(), 2u);
    EXPECT_EQ(rig->electronics.GetCFG().NumWaveforms, 4);
}

TEST_F(FactoryTestsTest, VibrationMeasurementWithoutItsFileTouchesNoDevice)
{
    Make();
    // Folders where the files of the next minute would go.
    const platform::LocalTime now = platform::LocalNow();
    for (int k = 0; k < 60; ++k) {
        std::tm t{};
        t.tm_year = now.year - 1900;
        t.tm_mon = now.month - 1;
        t.tm_mday = now.day;
        t.tm_hour = now.hour;
        t.tm_min = now.minute;
        t.tm_sec = now.second + k;
        timegm(&t);  // normalises the fields
        char name[64];
        std::snprintf(name, sizeof name, "Vibration_%02d%02d%04d_%02d%02d%02d.csv", t.tm_mon + 1, t.tm_mday,
                      t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
        std::filesystem::create_directories(rig->root.Path() / "D" / "KVD" / name);
    }
    rig->hardware.SimCard().ClearCalls();
    rig->manual->VibrationMeasurement();
    EXPECT_TRUE(rig->sink.Contains("ERROR: Unable to save vibration data to: D:\\KVD\\Vibration_"));
    EXPECT_TRUE(rig->hardware.SimCard().Calls().empty());
    EXPECT_FALSE(rig->data.IsScanning());
}

}  // namespace
}  // namespace manual_rig

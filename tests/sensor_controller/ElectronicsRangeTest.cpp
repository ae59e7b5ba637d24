// End to end through the simulated sensor head: the scanner points the mirrors along a known ray
// (through the window's refraction), the digitizer acquires and reads the shots, and the waveform
// processor, calibrated as the simulator's timing convention implies, gives the scene's range.
#include "devices/LaserPulse.h"
#include "platform/Clock.h"
#include "processing/WaveformProcessor.h"
#include "sensor_controller/SimulatedHardware.h"
#include "sensor_controller/scan/Electronics.h"
#include "sensor_controller/scan/Scanner.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <span>
#include <string>

namespace {

using devices::EnsureMatchedFilterPulse;
using devices::RayHit;
using devices::SimWorld;
using devices::TargetPattern;
using devices::Vec3;

constexpr double kPi = 3.14159265358979323846;
constexpr uint16_t kSamples = 600;
constexpr uint16_t kShots = 4;

struct Aim {
    std::string name;
    Vec3 point;  // tank frame
};

class ElectronicsRangeTest : public ::testing::Test {
protected:
    ElectronicsRangeTest() : clockScope(clock)
    {
        scanner.Initialize();
        scanner.EnableScanner(1);
        scanner.EnableLaser(1);
        scanner.EnableSensor1(1);  // the laser fires
        scanner.SetRefractiveIndex(hardware.World().WaterIndex());

        DigitizerCFG cfg{};
        cfg.NumSamples = kSamples;
        cfg.NumWaveforms = kShots;
        cfg.Ch1FullScale = 1.0f;
        cfg.ExtFullScale = 5.0f;
        cfg.TriggerLevel = 500.0f;
        cfg.TriggerDelayNs = 2.0f;
        cfg.ExtTrigger = 1;
        electronics.Init(true);
        electronics.SetCFG(cfg);
        electronics.Configure();

        const auto pulse = dir.Path() / "mf_pulse.bin";
        EXPECT_TRUE(EnsureMatchedFilterPulse(pulse));
        EXPECT_TRUE(processor.LoadMFPulse(pulse.string()));
        ProcessingCFG processing{};
        processing.RefractiveIndex = hardware.World().WaterIndex();
        processing.InterpolationFactor = 4.0;
        processing.ProcessingStart = 0.5;  // past the window's reflection
        processing.ProcessingEnd = 12.0;
        CalibrationCFG calibration{};
        calibration.T1 = static_cast<float>(hardware.SimCard().ZeroRangeTimeNs());
        calibration.FF = 1.0f;
        processor.SetCFG(cfg, processing, calibration);
    }

    TempDir dir;
    platform::ManualClock clock;
    platform::ScopedTestClock clockScope;
    SimulatedHardware hardware;
    Scanner scanner{hardware.Daq()};
    Electronics electronics{hardware.Digitizer()};
    WaveformProcessor processor;
};

TEST_F(ElectronicsRangeTest, ProcessedShotsGiveTheSceneRangeWithinACentimetre)
{
    EXPECT_DOUBLE_EQ(hardware.SimCard().ZeroRangeTimeNs(), 1.0);  // laser 3 ns after the trigger, 2 ns delay
    std::vector<Aim> aims;
    for (const auto& target : hardware.World().Targets()) {
        // A cross is aimed 5 cm up its dark arm: about its centre the bright sides meet, and
        // their return saturates this digitizer's full scale (the range is what is checked).
        Vec3 aim = target.centre;
        if (target.pattern == TargetPattern::Cross) {
            Vec3 normal, right, up;
            SimWorld::PlateAxes(target, normal, right, up);
            aim = {aim.x + 0.05 * up.x, aim.y + 0.05 * up.y, aim.z + 0.05 * up.z};
        }
        aims.push_back({"target " + std::to_string(target.number), aim});
    }
    aims.push_back({"floor", Vec3{0.3, 2.5, -1.5}});

    const double n = hardware.World().WaterIndex();
    for (const auto& aim : aims) {
        SCOPED_TRACE(aim.name);
        double azMirror = 0.0, elMirror = 0.0;
        SimWorld::AnglesToward(aim.point, n, azMirror, elMirror);
        // The scanner takes beam angles in the water.
        const float az = static_cast<float>(std::asin(std::sin(azMirror * kPi / 180.0) / n) * 180.0 / kPi);
        const float el = static_cast<float>(std::asin(std::sin(elMirror * kPi / 180.0) / n) * 180.0 / kPi);
        ASSERT_TRUE(scanner.SetAzAngle(az));
        ASSERT_TRUE(scanner.SetElAngle(el));

        ASSERT_TRUE(electronics.AcquireAndRead());
        const auto shots = hardware.SimCard().LastShots();
        ASSERT_EQ(shots.size(), kShots);
        const RayHit hit = hardware.World().Cast(shots[0].angles.azimuthDeg, shots[0].angles.elevationDeg);
        ASSERT_TRUE(hit.hit);
        if (aim.name == "floor")
            EXPECT_EQ(hit.surface, "floor");
        else
            EXPECT_EQ(hit.surface, aim.name);
        EXPECT_NEAR(shots[0].angles.azimuthDeg, azMirror, 0.01);

        for (uint16_t k = 0; k < kShots; ++k) {
            const auto samples = electronics.GetSamples().subspan(static_cast<std::size_t>(k) * kSamples, kSamples);
            double position = 0.0;
            uint16_t amplitude = 0;
            uint8_t saturated = 0, found = 0;
            ASSERT_TRUE(processor.ProcessPulse(samples, position, amplitude, saturated, found)) << k;
            EXPECT_EQ(saturated, 0);
            processor.AddTimeOffset(position, electronics.GetPositions()[k]);
            float range = 0.0f;
            processor.PeakToRange(position, range);
            EXPECT_NEAR(range, hit.range, 0.01) << "shot " << k;
        }
    }
}

TEST_F(ElectronicsRangeTest, NoShotsWhileTheLaserIsOff)
{
    scanner.EnableSensor1(0);
    EXPECT_FALSE(hardware.LaserFiring());
    ASSERT_TRUE(electronics.Acquire());
    EXPECT_FALSE(electronics.WaitForEnd());
    scanner.EnableSensor1(1);
    hardware.SetLaserFiring([] { return false; });  // the optics board says the laser is off
    EXPECT_FALSE(electronics.WaitForEnd());
    hardware.SetLaserFiring(nullptr);
    EXPECT_TRUE(electronics.WaitForEnd());
}

}  // namespace

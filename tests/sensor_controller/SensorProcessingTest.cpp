/*
 * Drives SensorProcessing with real parameter and pulse files in a temporary root, from
 * initialisation through the choice of T1 and FF to the range of a waveform. A test writes the
 * files, wires the objects together, calls Init, sets the sampling with ConfigureWater and then
 * calls SelectManualModeCalibration. That last call matters because ConfigureWater passes an empty
 * calibration block. The final test runs shots and configurations on two threads, which share the
 * processing buffers under its lock.
 */
#include "sensor_controller/scan/SensorProcessing.h"

#include "devices/LaserPulse.h"
#include "sensor_controller/core/SensorData.h"
#include "sensor_controller/core/StatusReporter.h"
#include "tests/sensor_controller/ControllerProcess.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <thread>
#include <vector>

namespace {

// Distinct factory values per gain, so a test can tell which keys were taken.
struct GainKeys {
    const char* suffix;
    double t1;
    double ff;
};
// The rows belong to gain codes 12 down to 7. In the range formula T1 is a time in nanoseconds
// that is subtracted, and FF scales the measured time.
constexpr GainKeys kGains[] = {
    {"G4000", 1.5, 0.91}, {"G3000", 2.5, 0.92}, {"G2000", 3.5, 0.93},
    {"G1000", 4.5, 0.94}, {"G400", 5.5, 0.95},  {"G300", 6.5, 0.96},
};
// FF is the same in both optics sets, so T1 alone tells them apart: G4000 gives 1.5 for primary
// and 11.5 for secondary.
constexpr double kSecondaryT1Offset = 10.0;  // secondary T1 = primary T1 + 10
// The air values are repeated as literals in FactoryFile and in the warning text of the air test,
// so all three places have to change together.
constexpr double kT1Air = 7.25;
constexpr double kFFAir = 1.02;

std::string FactoryFile()
{
    // A second-generation serial, so the secondary keys are part of the checked file.
    std::string text = "SENSOR_SERIAL_NUMBER = \"QX2-042\"\nOCB_COMM_PORT = \"COM7:\"\n"
                       "PANTILT_COMM_PORT = \"COM8:\"\n";
    for (const GainKeys& g : kGains) {
        // std::to_string writes six decimals, enough to hold every value of the table without
        // loss, such as 0.910000.
        text += std::string("T1_WATER_") + g.suffix + " = " + std::to_string(g.t1) + "\n";
        text += std::string("FF_WATER_") + g.suffix + " = " + std::to_string(g.ff) + "\n";
    }
    for (const GainKeys& g : kGains) {
        text += std::string("T1_WATER_SECONDARY_") + g.suffix + " = " + std::to_string(g.t1 + kSecondaryT1Offset) + "\n";
        text += std::string("FF_WATER_SECONDARY_") + g.suffix + " = " + std::to_string(g.ff) + "\n";
    }
    text += "T1_AIR = 7.25\nFF_AIR = 1.02\n"
            "AZ_AI_NEG_V_TO_DEG = 3.25\nAZ_AI_POS_V_TO_DEG = 3.5\nEL_AI_NEG_V_TO_DEG = 3.75\n"
            "EL_AI_POS_V_TO_DEG = 4.25\nTEMP_COMP_POLY = 0.5\nTEMP_COMP_POLY1 = 0.25\nTEMP_COMP_POLY2 = 0.125\n"
            "ROLL_SLOPE_CAL = 1.0\nROLL_OFFSET_CAL = 0.0\nPITCH_SLOPE_CAL = 1.0\nPITCH_OFFSET_CAL = 0.0\n"
            "X_OFFSET_M = -0.01321\nY_OFFSET_M = 0.16118\nZ_OFFSET_M = 0.19235\n"
            "FRONT_GLASS_TO_FRONT_SENSOR_M = 0.00399\n";
    return text;
}

class SensorProcessingTest : public ::testing::Test {
protected:
    std::filesystem::path Cfg() const { return root.Path() / "D" / "KVD" / "CFG"; }

    // params_ec.cfg with the cable set and any extra lines; factory_ec.cfg and the pulse file
    // in the default folder unless told otherwise.
    void WriteFiles(const std::string& cableSet, const std::string& extraParams = "", bool pulse = true)
    {
        // The extra lines are appended as they are, so each must bring its own line end.
        WriteFile(Cfg() / "params_ec.cfg",
                  "INU = \"NONE\"\nL_D_CABLE_SET = \"" + cableSet + "\"\n" + extraParams);
        WriteFile(Cfg() / "factory_ec.cfg", FactoryFile());
        if (pulse) {
            ASSERT_TRUE(devices::WriteMatchedFilterPulse(Cfg() / "mf_pulse.bin"));
        }
    }

    void Wire()
    {
        // The link goes both ways: data learns of the reporter and the processing, and the
        // processing gets data. The tests do this before Init. The components passed as null take
        // no part here.
        data.SetComponents(&status, nullptr, nullptr, nullptr, &processing, nullptr, nullptr, nullptr,
                           nullptr, nullptr, nullptr, nullptr);
        processing.SetDataObject(&data);
    }

    // A water configuration of S samples at k = 4 that gates 0.5 m to 60 m.
    static void WaterBlocks(uint16_t samples, double index, DigitizerCFG& dig, ProcessingCFG& proc)
    {
        // Both blocks are reset first, so nothing the caller had in them survives in the fields
        // not set below.
        dig = DigitizerCFG{};
        dig.NumSamples = samples;
        dig.GainCode = 12;
        proc = ProcessingCFG{};
        proc.RefractiveIndex = index;
        proc.InterpolationFactor = 4.0;
        proc.ProcessingStart = 0.5;
        proc.ProcessingEnd = 60.0;
    }

    void ConfigureWater(double index, uint16_t samples = 1900)
    {
        DigitizerCFG dig;
        ProcessingCFG proc;
        WaterBlocks(samples, index, dig, proc);
        // The calibration passed is blank, so a test that needs T1 and FF has to call
        // SelectManualModeCalibration afterwards.
        processing.SetCFG(dig, proc, CalibrationCFG{});
    }

    // Levels texts queued at the status reporter (no thread runs, so they stay queued).
    bool Logged(uint8_t level, const std::string& text) const
    {
        // Level and text must both match exactly, so a change in the wording or number format of a
        // message makes this return false.
        for (const auto& entry : status.PendingTexts())
            if (entry.level == level && entry.text == text)
                return true;
        return false;
    }

    // The order matters at the end of a test: processing is destroyed first, while the data object
    // and reporter it was wired to still exist.
    ScopedKvdRoot root;
    StatusReporter status;
    SensorData data;
    SensorProcessing processing;
};

// A waveform with one return of the transmit pulse's shape, peaking at raw sample `peak`.
std::vector<int16_t> Waveform(std::size_t samples, double peak, double amplitude)
{
    std::vector<int16_t> wave(samples, 0);
    for (std::size_t i = 0; i < samples; ++i) {
        // Time in nanoseconds from the peak, negative before it. The sample at the peak itself has
        // t = 0 and takes the full amplitude, so an amplitude of 400 at peak 500 puts 400 into
        // wave[500].
        const double t = (static_cast<double>(i) - peak) * devices::kRawSamplePeriodNs;
        wave[i] = static_cast<int16_t>(std::lround(amplitude * devices::PulseShape(t)));
    }
    return wave;
}

TEST_F(SensorProcessingTest, InitLoadsThePulseFileOfTheCfgFolderAndSetsTheDefaults)
{
    WriteFiles("PRIMARY");
    Wire();
    ASSERT_TRUE(processing.Init());

    EXPECT_EQ(std::filesystem::path(processing.PulseFilePath()), Cfg() / "mf_pulse.bin");
    const auto expected = devices::MatchedFilterPulse();
    for (int i = 0; i < WaveformProcessor::kTemplateLength; ++i)
        EXPECT_DOUBLE_EQ(processing.MFPulse()[static_cast<std::size_t>(i)], expected[static_cast<std::size_t>(i)]) << i;
    // These are the values before any SetCFG: 1900 raw samples at factor 4 make 7600 interpolated
    // ones.
    EXPECT_EQ(processing.Samples(), 1900);
    EXPECT_EQ(processing.Factor(), 4);
    EXPECT_EQ(processing.Length(), 7600u);
    EXPECT_FALSE(processing.IsSecondaryOptics());
}

TEST_F(SensorProcessingTest, ThePulseFileIsLookedForInTheFolderCfgPathNames)
{
    // CFG_PATH in params_ec.cfg moves the pulse file; the parameter files stay where they are.
    WriteFiles("PRIMARY", "CFG_PATH = \"D:\\KVD\\PULSE\"\n", false);
    // This is the only copy, as WriteFiles was told to leave the pulse out of the CFG folder. Init
    // can therefore succeed only by following CFG_PATH.
    ASSERT_TRUE(devices::WriteMatchedFilterPulse(root.Path() / "D" / "KVD" / "PULSE" / "mf_pulse.bin"));
    Wire();
    ASSERT_TRUE(processing.Init());
    EXPECT_EQ(std::filesystem::path(processing.PulseFilePath()), root.Path() / "D" / "KVD" / "PULSE" / "mf_pulse.bin");
}

struct InitFailureCase {
    const char* name;
    const char* removed;  // file removed from the CFG folder
};

class SensorProcessingInitFailureTest : public SensorProcessingTest,
                                        public ::testing::WithParamInterface<InitFailureCase> {};

TEST_P(SensorProcessingInitFailureTest, AMissingFileFailsTheInitialisation)
{
    WriteFiles("PRIMARY");
    // The full set is written and then one file is taken away, so that file alone accounts for the
    // failure.
    std::filesystem::remove(Cfg() / GetParam().removed);
    Wire();
    EXPECT_FALSE(processing.Init());
}

INSTANTIATE_TEST_SUITE_P(
    Files, SensorProcessingInitFailureTest,
    ::testing::Values(InitFailureCase{"params", "params_ec.cfg"}, InitFailureCase{"factory", "factory_ec.cfg"},
                      InitFailureCase{"pulse", "mf_pulse.bin"}),
    [](const auto& info) { return std::string(info.param.name); });

struct CableSetCase {
    const char* value;
    bool secondary;
};

class SensorProcessingCableSetTest : public SensorProcessingTest,
                                     public ::testing::WithParamInterface<CableSetCase> {};

TEST_P(SensorProcessingCableSetTest, SelectsTheOpticsKeySets)
{
    WriteFiles(GetParam().value);
    Wire();
    ASSERT_TRUE(processing.Init());
    EXPECT_EQ(processing.IsSecondaryOptics(), GetParam().secondary);

    ConfigureWater(1.34);
    processing.SelectManualModeCalibration(12);
    // Gain code 12 selects G4000, so the expected T1 is 1.5 or 11.5.
    const double t1 = GetParam().secondary ? 1.5 + kSecondaryT1Offset : 1.5;
    EXPECT_FLOAT_EQ(processing.GetCalibration().T1, static_cast<float>(t1));
}

// The word counts as a prefix in three spellings only: all lower case, first letter upper case,
// and all upper case. Other mixtures such as "sEcondary" select primary optics, so the comparison
// must not be made case-insensitive.
INSTANTIATE_TEST_SUITE_P(
    Values, SensorProcessingCableSetTest,
    ::testing::Values(CableSetCase{"secondary", true}, CableSetCase{"Secondary optics, set 2", true},
                      CableSetCase{"SECONDARY", true}, CableSetCase{"SECONDARYX", true},
                      CableSetCase{"Secondar", false}, CableSetCase{"sEcondary", false},
                      CableSetCase{"SeCONDARY", false}, CableSetCase{"PRIMARY", false}),
    [](const auto& info) {
        // The index keeps the names distinct, and other characters become underscores: the second
        // case is named 1_Secondary_optics__set_2.
        std::string name = std::to_string(info.index) + "_";
        for (const char c : std::string(info.param.value))
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

struct GainPick {
    uint8_t gain;
    double t1;
    double ff;
};

class SensorProcessingGainTest : public SensorProcessingTest, public ::testing::WithParamInterface<GainPick> {};

TEST_P(SensorProcessingGainTest, WaterTakesTheWaterKeysOfTheGain)
{
    WriteFiles("PRIMARY");
    Wire();
    ASSERT_TRUE(processing.Init());
    ConfigureWater(1.34);
    // Guards the check after the selection: the flag has to be on beforehand for "still on" to
    // mean that water left it alone.
    ASSERT_EQ(processing.TempCompEnabled(), 1);

    processing.SelectManualModeCalibration(GetParam().gain);

    const CalibrationCFG cal = processing.GetCalibration();
    EXPECT_FLOAT_EQ(cal.T1, static_cast<float>(GetParam().t1));
    EXPECT_FLOAT_EQ(cal.FF, static_cast<float>(GetParam().ff));
    // The rest of the block comes from the factory file too.
    EXPECT_FLOAT_EQ(cal.AZ_AI_NEG_V_TO_DEG, 3.25f);
    EXPECT_FLOAT_EQ(cal.EL_AI_POS_V_TO_DEG, 4.25f);
    EXPECT_DOUBLE_EQ(cal.TEMP_COMP_POLY2, 0.125);
    EXPECT_DOUBLE_EQ(processing.GetRefractiveIndex(), 1.34);
    EXPECT_EQ(processing.TempCompEnabled(), 1);
    // The new constants are the ones the range uses: position 1000 at k = 4 is 250 raw samples.
    float range = 0;
    // For gain 12 the time is 0.91 * 250 * 0.25 ns - 1.5 ns = 55.375 ns, which at index 1.34 is
    // about 6.194 m.
    processing.PeakToRange(1000.0, range);
    const double expected = 299792458.0 / (2 * 1.34) *
                            (static_cast<float>(GetParam().ff) * 250 * 2.5e-10 - static_cast<float>(GetParam().t1) * 1e-9);
    EXPECT_NEAR(range, expected, 1e-5);
}

// Codes 13, 6 and 0 lie outside the range 7 to 12 and fall back to the G4000 values.
INSTANTIATE_TEST_SUITE_P(Codes, SensorProcessingGainTest,
                         ::testing::Values(GainPick{12, 1.5, 0.91}, GainPick{11, 2.5, 0.92}, GainPick{10, 3.5, 0.93},
                                           GainPick{9, 4.5, 0.94}, GainPick{8, 5.5, 0.95}, GainPick{7, 6.5, 0.96},
                                           GainPick{13, 1.5, 0.91}, GainPick{6, 1.5, 0.91}, GainPick{0, 1.5, 0.91}),
                         [](const auto& info) { return "gain_" + std::to_string(info.param.gain); });

TEST_F(SensorProcessingTest, WaterKeepsTheCompensationFlagItFinds)
{
    WriteFiles("PRIMARY");
    Wire();
    ASSERT_TRUE(processing.Init());
    ConfigureWater(1.34);
    // Selecting water does not switch the compensation back on, while selecting air switches it
    // off. The flag therefore stays off after a change from air to water unless something else
    // sets it.
    processing.SetTempCompEnabled(0);
    processing.SelectManualModeCalibration(9);
    EXPECT_EQ(processing.TempCompEnabled(), 0);
    EXPECT_FLOAT_EQ(processing.GetCalibration().T1, 4.5f);
}

struct AirCase {
    double index;
    bool air;
};

class SensorProcessingAirTest : public SensorProcessingTest, public ::testing::WithParamInterface<AirCase> {};

TEST_P(SensorProcessingAirTest, AnIndexOfOnePointOneOrLessIsAir)
{
    WriteFiles("PRIMARY");
    Wire();
    ASSERT_TRUE(processing.Init());
    ConfigureWater(GetParam().index);

    // Gain 7 would give 6.5 and 0.96 in water; in air the gain has no influence on the result.
    processing.SelectManualModeCalibration(7);

    const CalibrationCFG cal = processing.GetCalibration();
    // The first number is the index after it was forced to 1.0, not the configured one, so the
    // same text is expected for 1.1, 1.0 and 0.0. T1 and FF follow.
    const std::string warning = "WARNING, ManMode CFG params set for AIR MEASUREMENTS! 1.000000 7.250000 1.020000";
    if (GetParam().air) {
        EXPECT_DOUBLE_EQ(processing.GetRefractiveIndex(), 1.0);
        EXPECT_DOUBLE_EQ(processing.GetProcessingCFG().RefractiveIndex, 1.0);
        EXPECT_FLOAT_EQ(cal.T1, static_cast<float>(kT1Air));
        EXPECT_FLOAT_EQ(cal.FF, static_cast<float>(kFFAir));
        EXPECT_EQ(processing.TempCompEnabled(), 0);
        EXPECT_TRUE(Logged(kLevelInfo, warning));
    } else {
        EXPECT_DOUBLE_EQ(processing.GetRefractiveIndex(), GetParam().index);
        EXPECT_FLOAT_EQ(cal.T1, 6.5f);
        EXPECT_FLOAT_EQ(cal.FF, 0.96f);
        EXPECT_EQ(processing.TempCompEnabled(), 1);
        EXPECT_FALSE(Logged(kLevelInfo, warning));
    }
}

// The limit belongs to air, and an index of zero, as in a blank configuration, counts as air too.
INSTANTIATE_TEST_SUITE_P(Indices, SensorProcessingAirTest,
                         ::testing::Values(AirCase{1.1, true}, AirCase{1.0, true}, AirCase{0.0, true},
                                           AirCase{1.1000001, false}, AirCase{1.34, false}),
                         [](const auto& info) {
                             return std::to_string(info.index) + (info.param.air ? "_air" : "_water");
                         });

TEST_F(SensorProcessingTest, ProcessesAWaveformWithTheLoadedPulse)
{
    WriteFiles("PRIMARY");
    Wire();
    ASSERT_TRUE(processing.Init());
    ConfigureWater(1.34);
    processing.SelectManualModeCalibration(12);

    // A return peaking at raw sample 500 is at interpolated sample 2000.
    const std::vector<int16_t> wave = Waveform(1900, 500.0, 400.0);
    double position = 0;
    uint16_t amplitude = 0;
    // Both flags start at the opposite of what is expected, so the checks fail if ProcessPulse
    // leaves either unwritten.
    uint8_t saturated = 1, found = 0;
    ASSERT_TRUE(processing.ProcessPulse(wave, position, amplitude, saturated, found));
    EXPECT_EQ(found, 1);
    EXPECT_NEAR(position, 2000.0, 0.5);
    EXPECT_EQ(amplitude, 400);
    EXPECT_EQ(saturated, 0);

    float range = 0;
    processing.PeakToRange(position, range);
    const double expected = 299792458.0 / (2 * 1.34) * (0.91f * 500 * 2.5e-10 - 1.5f * 1e-9);
    // The expected range is about 12.557 m. The half interpolated sample allowed for the position
    // above is worth roughly 3 mm, so it fits within this tolerance.
    EXPECT_NEAR(range, expected, 0.01);
}

TEST_F(SensorProcessingTest, ConfigurationsDuringProcessingWaitForTheShot)
{
    // A full configuration arrives on the command thread while the Manual Mode Thread processes
    // shots; growing sample counts make every configuration reallocate the buffers.
    WriteFiles("PRIMARY");
    Wire();
    ASSERT_TRUE(processing.Init());
    ConfigureWater(1.34);
    // The count the last of the 40 configurations sets, 5900. The waveform is made this long so
    // that it covers whichever count is in force when a shot is taken.
    constexpr uint16_t kLargest = 1900 + 40 * 100;
    const std::vector<int16_t> wave = Waveform(kLargest, 500.0, 400.0);

    std::atomic<bool> done{false};
    std::atomic<int> found{0};
    std::atomic<int> processed{0};
    std::thread shots([&] {
        while (!done.load()) {
            {
                double position = 0;
                uint16_t amplitude = 0;
                uint8_t saturated = 0, hit = 0;
                // One lock spans both the processing and the read of the correlation; a
                // configuration between the two could reallocate the buffer behind the pointer.
                // The inner braces release it after each shot, which gives the configuring thread
                // its chance.
                auto shot = processing.Lock();
                if (processing.ProcessPulse(wave, position, amplitude, saturated, hit)) {
                    // The correlation of the shot stays valid while the lock is held.
                    const float* correlation = processing.GetCorrelationBuffer();
                    if (correlation[processing.GetPeakIndex()] > 0.0f)
                        found.fetch_add(1);
                }
            }
            // Counts shots whether or not a return was found, because the wait below only needs to
            // know that the thread is running.
            processed.fetch_add(1);
        }
    });
    // The configurations are to land while shots are processed: the thread has finished its
    // first shot before they start (on a loaded machine it may start late).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (processed.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    // Must not become an ASSERT: returning here would destroy a thread that is still joinable,
    // which ends the whole program.
    EXPECT_GT(processed.load(), 0) << "the shot thread never ran";
    for (int i = 1; i <= 40; ++i) {
        ConfigureWater(1.34, static_cast<uint16_t>(1900 + i * 100));
        std::this_thread::yield();
    }
    // Has to come before the join, since the shot loop ends only when it sees this flag.
    done = true;
    shots.join();
    EXPECT_GT(found.load(), 0);
    EXPECT_EQ(processing.Samples(), kLargest);
}

}  // namespace

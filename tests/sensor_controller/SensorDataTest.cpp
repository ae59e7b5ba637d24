/*
 * Checks how SensorData turns parameter files and configurations into calibration values, a status
 * block, a serial number and a pan-tilt object. Tests that need files call Load first, which
 * writes them below a temporary root and then runs Init and ReadConfiguration. ApplyFullCFG then
 * picks the calibration, read back through GetCalibration. Load gives water, air and secondary
 * water different T1 and FF values, so the value read back shows which entry was taken.
 */
#include "sensor_controller/core/SensorData.h"

#include "sensor_controller/core/PanTilt.h"

#include "tests/sensor_controller/ControllerProcess.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

class SensorDataTest : public ::testing::Test {
protected:
    // Returns void because an ASSERT macro leaves the function it stands in with a plain return.
    void Load(const std::string& cableSet, const std::string& serial = "QX2-042")
    {
        // The complete set comes first: the factory text below is appended to it, and
        // params_ec.cfg is then replaced as a whole.
        WriteGoodParameterFiles(root.Path(), serial);
        const auto cfg = root.Path() / "D" / "KVD" / "CFG";
        std::string factory;
        {
            // The inner scope closes the stream before the same file is written again.
            std::ifstream in(cfg / "factory_ec.cfg");
            factory.assign(std::istreambuf_iterator<char>(in), {});
        }
        factory += "T1_WATER_G1000 = 7.5\nFF_WATER_G1000 = 0.97\nT1_AIR = 2.5\nFF_AIR = 1.0\n";
        // All six gains share 9.0 and 0.5, so a secondary result does not depend on the gain code.
        for (const char* gain : {"G4000", "G3000", "G2000", "G1000", "G400", "G300"})
            factory += std::string("T1_WATER_SECONDARY_") + gain + " = 9.0\nFF_WATER_SECONDARY_" + gain + " = 0.5\n";
        WriteFile(cfg / "factory_ec.cfg", factory);
        WriteFile(cfg / "params_ec.cfg", "INU = \"NONE\"\nL_D_CABLE_SET = \"" + cableSet + "\"\n");
        ASSERT_TRUE(data.Init());
        ASSERT_TRUE(data.ReadConfiguration());
    }
    // The serial set here differs from the QX2-042 that Load writes, so a test can tell whose
    // serial was kept.
    static FullCFG Config(uint8_t gain, double index)
    {
        FullCFG cfg{};
        cfg.Digitizer.GainCode = gain;
        cfg.Processing.RefractiveIndex = index;
        cfg.Processing.CtdTemperature = 12.5;
        cfg.Processing.CtdSalinity = 35.0;
        cfg.Processing.CtdPressure = 100.25;
        SetCfgText(cfg.Env.SerialNumber, "GUI-SERIAL");
        return cfg;
    }
    // CopyStatus fills raw bytes, so the target has to be a whole StatusBlock. The result is a
    // snapshot; later changes need another call.
    StatusBlock Status()
    {
        StatusBlock block;
        data.CopyStatus(reinterpret_cast<uint8_t*>(&block));
        return block;
    }

    // Members are destroyed in reverse order, so the root is built before data and outlasts it.
    ScopedKvdRoot root;
    SensorData data;
};

TEST_F(SensorDataTest, StatusDefaults)
{
    const StatusBlock s = Status();
    EXPECT_EQ(s.VersionWord, 0x3D02);
    EXPECT_EQ(s.PanTiltStatus, 10);
    EXPECT_EQ(s.OpticsState, 30);
    EXPECT_EQ(s.AuxPowerState, 40);
    EXPECT_FLOAT_EQ(s.PowerBoardTemp, 20.0f);
    EXPECT_FLOAT_EQ(s.Supply3V3, 3.3f);
}

// Without a model the data object answers with its own stand-in; a selected model takes its
// place, and a failed probe (all six null) brings the stand-in back. Where several are set the
// lookup order is SS350, SS360, SS250, SS260, SS250 MkII, SS350 MkII.
TEST_F(SensorDataTest, PanTiltIsTheSelectedModelOrTheStandIn)
{
    PanTilt* const standIn = data.GetPanTilt();
    ASSERT_NE(standIn, nullptr);
    PanTilt models[6];
    data.SetPanTiltModels(nullptr, nullptr, nullptr, nullptr, &models[4], nullptr);
    EXPECT_EQ(data.GetPanTilt(), &models[4]);
    // The argument order is not the lookup order: with all six set, the third argument wins over
    // the first two.
    data.SetPanTiltModels(&models[0], &models[1], &models[2], &models[3], &models[4], &models[5]);
    EXPECT_EQ(data.GetPanTilt(), &models[2]);  // SS350 first
    data.SetPanTiltModels(&models[0], &models[1], nullptr, &models[3], &models[4], &models[5]);
    EXPECT_EQ(data.GetPanTilt(), &models[3]);  // then SS360
    data.SetPanTiltModels(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(data.GetPanTilt(), standIn);
}

TEST_F(SensorDataTest, WaterAndAirByRefractiveIndex)
{
    Load("PRIMARY");
    data.ApplyFullCFG(Config(9, 1.1000001));  // water: G1000 entries
    EXPECT_FLOAT_EQ(data.GetCalibration().T1, 7.5f);
    EXPECT_FLOAT_EQ(data.GetCalibration().FF, 0.97f);
    EXPECT_DOUBLE_EQ(data.GetProcessingCFG()->RefractiveIndex, 1.1000001);

    // The index is replaced as well as the calibration: 1.1 goes in and 1.0 is stored, whereas
    // 1.1000001 above was kept as given.
    data.ApplyFullCFG(Config(9, 1.1));  // exactly 1.1 is air
    EXPECT_FLOAT_EQ(data.GetCalibration().T1, 2.5f);
    EXPECT_FLOAT_EQ(data.GetCalibration().FF, 1.0f);
    EXPECT_DOUBLE_EQ(data.GetProcessingCFG()->RefractiveIndex, 1.0);

    const StatusBlock s = Status();
    EXPECT_FLOAT_EQ(s.CtdTemperature, 12.5f);
    EXPECT_FLOAT_EQ(s.CtdSalinity, 35.0f);
    EXPECT_FLOAT_EQ(s.CtdPressure, 100.25f);
}

TEST_F(SensorDataTest, TheWaterFollowerHearsTheIndexTheProcessingTakes)
{
    Load("PRIMARY");
    std::vector<double> heard;
    // The lambda holds a reference to the local vector, so data must not be given another
    // configuration once this test body has ended.
    data.SetWaterFollower([&heard](double index) { heard.push_back(index); });
    data.ApplyFullCFG(Config(9, 1.3427));
    data.ApplyFullCFG(Config(9, 1.05));  // air: the processing takes 1.0
    EXPECT_EQ(heard, (std::vector<double>{1.3427, 1.0}));
}

TEST_F(SensorDataTest, SecondaryOpticsByCableSetPrefix)
{
    // The whole word has to be there, so "secondar" fails by one letter, while anything may follow
    // it.
    const std::pair<const char*, bool> cases[] = {
        {"secondary", true}, {"Secondary cable", true}, {"SECONDARYX", true}, {"secondar", false}, {"PRIMARY", false}};
    for (const auto& [value, secondary] : cases) {
        // A new object for each case keeps the cable set of the previous one from carrying over.
        SensorData fresh;
        WriteFile(root.Path() / "D" / "KVD" / "CFG" / "params_ec.cfg",
                  std::string("INU = \"NONE\"\nL_D_CABLE_SET = \"") + value + "\"\n");
        WriteGoodParameterFiles(root.Path());  // rewrites params too; put ours back
        WriteFile(root.Path() / "D" / "KVD" / "CFG" / "params_ec.cfg",
                  std::string("INU = \"NONE\"\nL_D_CABLE_SET = \"") + value + "\"\n");
        ASSERT_TRUE(fresh.Init());
        fresh.ReadConfiguration();
        EXPECT_EQ(fresh.IsSecondaryOptics(), secondary) << value;
    }
}

TEST_F(SensorDataTest, SecondaryOpticsUsesTheSecondaryWaterEntries)
{
    Load("Secondary");
    data.ApplyFullCFG(Config(9, 1.34));
    // Gain code 9 with primary optics would give 7.5 and 0.97 here.
    EXPECT_FLOAT_EQ(data.GetCalibration().T1, 9.0f);
    EXPECT_FLOAT_EQ(data.GetCalibration().FF, 0.5f);
}

TEST_F(SensorDataTest, EnvKeepsTheSensorSerialButFullConfigKeepsTheGuis)
{
    Load("PRIMARY");
    EXPECT_EQ(CfgText(data.GetEnv().SerialNumber), "QX2-042");
    data.ApplyFullCFG(Config(12, 1.34));
    EXPECT_EQ(CfgText(data.GetEnv().SerialNumber), "GUI-SERIAL");
    EnvCFG env{};
    SetCfgText(env.SerialNumber, "OTHER");
    SetCfgText(env.JobName, "Harbour");
    // SetEnv takes the job name but puts the sensor's own serial back, even though the full
    // configuration had just replaced it in the block.
    data.SetEnv(env);
    EXPECT_EQ(CfgText(data.GetEnv().SerialNumber), "QX2-042");
    EXPECT_EQ(CfgText(data.GetEnv().JobName), "Harbour");
}

TEST_F(SensorDataTest, WithoutFactoryFileTheTableDefaultsAnswer)
{
    ASSERT_TRUE(data.Init());
    // A failed read is not fatal: the object still accepts a configuration and answers from its
    // built-in table.
    EXPECT_FALSE(data.ReadConfiguration());
    data.ApplyFullCFG(Config(9, 1.34));
    EXPECT_FLOAT_EQ(data.GetCalibration().T1, 4.0f);   // T1_WATER_G1000 default
    EXPECT_FLOAT_EQ(data.GetCalibration().FF, 0.98f);  // FF_WATER_G1000 default
}

}  // namespace

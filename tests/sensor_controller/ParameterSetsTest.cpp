/*
 * Runs the controller, factory and fault parameter sets against small configuration texts and
 * checks what they make of them. A typical test writes a text below the temporary root, builds the
 * set on a recording sink, calls Read, and then compares the return value, the values handed out
 * and the logged messages. The sets are given no path, so the files must be in D/KVD/CFG under
 * that root before Read is called. Two table-driven suites cover the source codes and the serial
 * number generations, and the serial line parser is tested without any file.
 */
#include "sensor_controller/core/ControllerParams.h"
#include "sensor_controller/core/FactoryParams.h"
#include "sensor_controller/core/FaultParams.h"

#include "tests/sensor_controller/ControllerProcess.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

namespace {

// gtest builds a new fixture for every test, so log entries from one test cannot satisfy the
// checks of another.
class ParameterSetsTest : public ::testing::Test {
protected:
    std::filesystem::path Cfg() const { return root.Path() / "D" / "KVD" / "CFG"; }
    ScopedKvdRoot root;
    RecordingSink sink;
};

// The expected numeric codes and the expected texts are separate fields because they can differ:
// CTD "NONE" keeps its text but has the same code, 3, as "OPERATOR".
struct InuCtdCase {
    const char* name;
    const char* lines;
    bool readOk;
    int32_t ctdSource;
    int32_t inuSource;
    // Text read back after Read, so a rejected value shows up here as the default that replaced
    // it.
    const char* ctdValue;
    const char* inuValue;
    const char* message;  // expected log fragment, or ""
};

class ControllerParamsTest : public ::testing::TestWithParam<InuCtdCase> {
protected:
    ScopedKvdRoot root;
    RecordingSink sink;
};

TEST_P(ControllerParamsTest, DerivesTheSourceCodes)
{
    const InuCtdCase& c = GetParam();
    // The two fixed lines set neither INU nor CTD, so the case text alone decides both. A case
    // without CTD, such as "kearfott", therefore tests its default, OPERATOR with code 3.
    WriteFile(root.Path() / "D" / "KVD" / "CFG" / "params_ec.cfg",
              std::string("RAW_ARCHIVE_PATH = \"D:\\DATA\"\nPAN_PRE_HOME_ANGLE = 0.0\n") + c.lines);
    ControllerParams params(&sink);
    EXPECT_EQ(params.Read(true), c.readOk);
    EXPECT_EQ(params.CtdSource, c.ctdSource);
    EXPECT_EQ(params.InuSource, c.inuSource);
    std::string value;
    params.GetString("CTD", value);
    EXPECT_EQ(value, c.ctdValue);
    params.GetString("INU", value);
    EXPECT_EQ(value, c.inuValue);
    // An empty message skips the log check altogether; it does not claim that nothing was logged.
    // The pointer is dereferenced, so a case must give "" and not null.
    if (*c.message) {
        EXPECT_TRUE(sink.Contains(c.message)) << c.message;
    }
}

// Matching is case-sensitive: "Kearfott" and "vehicle" are replaced by the defaults with a
// warning, and the read still succeeds. A missing INU fails the read, and the codes then do not
// follow the texts: CTD reads back as TARVO_TCP, yet its code is 3 and not the 2 of "ctd_tarvo".
// The case names become part of the gtest names, so they must be unique and use letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ControllerParamsTest,
    ::testing::Values(
        InuCtdCase{"kearfott", "INU = \"SERIAL_KEARFOTT\"\n", true, 3, 4, "OPERATOR", "SERIAL_KEARFOTT", ""},
        InuCtdCase{"inu_wrong_case", "INU = \"Kearfott\"\n", true, 3, 0, "OPERATOR", "NONE",
                   "WARNING: Invalid INU CFG: Kearfott, defaulting to NONE"},
        InuCtdCase{"ctd_none_keeps_text", "INU = \"NONE\"\nCTD = \"NONE\"\n", true, 3, 0, "NONE", "NONE", ""},
        InuCtdCase{"ctd_tarvo", "INU = \"NONE\"\nCTD = \"TARVO_TCP\"\n", true, 2, 0, "TARVO_TCP", "NONE", ""},
        InuCtdCase{"ctd_extern", "INU = \"NONE\"\nCTD = \"EXTERN\"\n", true, 1, 0, "EXTERN", "NONE", ""},
        InuCtdCase{"ctd_invalid", "INU = \"NONE\"\nCTD = \"vehicle\"\n", true, 3, 0, "OPERATOR", "NONE",
                   "WARNING: Invalid CTD CFG: vehicle, defaulting to OPERATOR"},
        InuCtdCase{"inu_missing", "CTD = \"TARVO_TCP\"\n", false, 3, 3, "TARVO_TCP", "NONE",
                   "ERROR: Parameter: INU is missing in CFG file, Unable to continue"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ParameterSetsTest, MissingWarnKeysAreLoggedWithTheirDefaults)
{
    // INU has to be present, since its absence would fail the read; the other keys are left out to
    // provoke the warnings.
    WriteFile(Cfg() / "params_ec.cfg", "INU = \"NONE\"\n");
    ControllerParams params(&sink);
    EXPECT_TRUE(params.Read(true));
    EXPECT_TRUE(sink.Contains("Warning: Parameter: RAW_ARCHIVE_PATH is missing in CFG file, defaulted to: D:\\DATA"));
    EXPECT_TRUE(sink.Contains("Warning: Parameter: PAN_PRE_HOME_ANGLE is missing in CFG file, defaulted to: 0.000"));
    EXPECT_FALSE(sink.Contains("L_D_CABLE_SET"));  // secondary only: never checked for this set
    EXPECT_FALSE(sink.Contains("CFG_PATH"));
}

// Builds a factory file whose numbers tell where they came from: T1 is 10.5 to 15.5 for primary
// and 20.5 to 25.5 for secondary, FF is 0.90 to 0.95 and 0.80 to 0.85. Secondary G400 has index 4,
// which gives 24.5 and 0.84.
std::string FactoryText(const std::string& serial, bool withSecondary)
{
    std::string text = "SERIAL_NUMBER = \"" + serial + "\"\nOCB_COMM_PORT = \"COM7:\"\nPANTILT_COMM_PORT = \"COM8:\"\n";
    // The order fixes the values that the calibration tests expect, so moving an entry means
    // changing their tables too. The index is appended as a decimal digit ("0.9" + "4"), which
    // works for indexes up to 9.
    const char* gains[] = {"G4000", "G3000", "G2000", "G1000", "G400", "G300"};
    for (int i = 0; i < 6; ++i) {
        text += std::string("T1_WATER_") + gains[i] + " = " + std::to_string(10 + i) + ".5\n";
        text += std::string("FF_WATER_") + gains[i] + " = 0.9" + std::to_string(i) + "\n";
        if (withSecondary) {
            text += std::string("T1_WATER_SECONDARY_") + gains[i] + " = " + std::to_string(20 + i) + ".5\n";
            text += std::string("FF_WATER_SECONDARY_") + gains[i] + " = 0.8" + std::to_string(i) + "\n";
        }
    }
    // The four AZ and EL factors differ from one another, so a value loaded into the wrong field
    // is noticed.
    text += "T1_AIR = 3.25\nFF_AIR = 1.0\nAZ_AI_NEG_V_TO_DEG = 4.1\nAZ_AI_POS_V_TO_DEG = 4.2\n"
            "EL_AI_NEG_V_TO_DEG = 4.3\nEL_AI_POS_V_TO_DEG = 4.4\nTEMP_COMP_POLY = 0.5\nTEMP_COMP_POLY1 = 0.25\n"
            "TEMP_COMP_POLY2 = 0.125\nMINI_SENSE_CAL3 = 1.5\nROLL_OFFSET_CAL = 0.1\nPITCH_SLOPE_CAL = 1.25\n"
            "PITCH_OFFSET_CAL = -0.5\nX_OFFSET_M = -0.01321\nY_OFFSET_M = 0.16118\nZ_OFFSET_M = 0.19235\n"
            "FRONT_GLASS_TO_FRONT_SENSOR_M = 0.00399\nOCB_DIFF_COMMS = 1\n";
    return text;
}

struct GenerationCase {
    const char* name;
    const char* serial;
    bool withSecondary;
    bool readOk;
    // Expected log fragment; "" demands that no entry contains "ERROR".
    const char* message;
};

class FactoryGenerationTest : public ::testing::TestWithParam<GenerationCase> {
protected:
    ScopedKvdRoot root;
    RecordingSink sink;
};

TEST_P(FactoryGenerationTest, SecondaryKeysRequiredOnlyForQX2)
{
    const GenerationCase& c = GetParam();
    WriteFile(root.Path() / "D" / "KVD" / "CFG" / "factory_ec.cfg", FactoryText(c.serial, c.withSecondary));
    FactoryParams factory(&sink);
    EXPECT_EQ(factory.Read(true), c.readOk);
    if (*c.message)
        EXPECT_TRUE(sink.Contains(c.message)) << c.message;
    else
        EXPECT_FALSE(sink.Contains("ERROR"));
}

// The serial prefix decides whether the secondary keys are needed, and "qx1" in lower case is
// accepted. The QX3 case supplies the secondary keys as well, so its failure comes from the serial
// number and not from a missing key.
INSTANTIATE_TEST_SUITE_P(
    Cases, FactoryGenerationTest,
    ::testing::Values(
        GenerationCase{"qx1_without_secondary", "QX1-007", false, true, ""},
        GenerationCase{"qx1_lower_case", "qx1-007", false, true, ""},
        GenerationCase{"qx2_without_secondary", "QX2-007", false, false,
                       "ERROR: Parameter: T1_WATER_SECONDARY_G300 is missing in Factory CFG file, Unable to continue"},
        GenerationCase{"qx2_with_secondary", "QX2-007", true, true, ""},
        GenerationCase{"invalid_serial", "QX3-001", true, false, "ERROR: Serial Number is Invalid: QX3-001"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ParameterSetsTest, MissingFactoryFileFails)
{
    FactoryParams factory(&sink);
    EXPECT_FALSE(factory.Read(true));
    EXPECT_TRUE(sink.Contains("ERROR: unable to open params file"));
    // After a failed Read the calibration must be refused too, not filled from defaults.
    CalibrationCFG cal{};
    EXPECT_FALSE(factory.LoadCalibration(cal));
}

struct GainCase {
    uint8_t gain;
    bool primary;
    double t1Water;
    double ffWater;
};

TEST_F(ParameterSetsTest, CalibrationChosenByGain)
{
    WriteFile(Cfg() / "factory_ec.cfg", FactoryText("QX2-001", true));
    FactoryParams factory(&sink);
    ASSERT_TRUE(factory.Read(true));
    // Gains 12 down to 7 select G4000 down to G300, so gain 8 is index 4: 14.5 primary, 24.5
    // secondary. Gains outside that range (13, 6 and 0) still succeed and get the G4000 values.
    const GainCase cases[] = {
        {12, true, 10.5, 0.90}, {11, true, 11.5, 0.91}, {10, true, 12.5, 0.92}, {9, true, 13.5, 0.93},
        {8, true, 14.5, 0.94},  {7, true, 15.5, 0.95},  {13, true, 10.5, 0.90}, {6, true, 10.5, 0.90},
        {0, true, 10.5, 0.90},  {8, false, 24.5, 0.84}, {7, false, 25.5, 0.85},
    };
    for (const GainCase& c : cases) {
        // No expected value is -1, so an output that is never written fails its check.
        double t1w = -1, t1a = -1, ffw = -1, ffa = -1;
        ASSERT_TRUE(factory.SelectCalibration(c.primary, c.gain, t1w, t1a, ffw, ffa)) << int(c.gain);
        EXPECT_DOUBLE_EQ(t1w, c.t1Water) << "gain " << int(c.gain);
        EXPECT_DOUBLE_EQ(ffw, c.ffWater) << "gain " << int(c.gain);
        // The air values have no gain or secondary variant, so they stay the same in every case.
        EXPECT_DOUBLE_EQ(t1a, 3.25);
        EXPECT_DOUBLE_EQ(ffa, 1.0);
    }
}

TEST_F(ParameterSetsTest, CalibrationBlockFromTheFactoryFile)
{
    WriteFile(Cfg() / "factory_ec.cfg", FactoryText("QX1-001", false));
    FactoryParams factory(&sink);
    ASSERT_TRUE(factory.Read(true));
    CalibrationCFG cal{};
    cal.Reserved104[0] = 0xAB;  // left as it is
    ASSERT_TRUE(factory.LoadCalibration(cal));
    EXPECT_FLOAT_EQ(cal.AZ_AI_NEG_V_TO_DEG, 4.1f);
    EXPECT_FLOAT_EQ(cal.EL_AI_POS_V_TO_DEG, 4.4f);
    // FactoryText does not write this key, so 2.2 is the value used when the file leaves it out.
    EXPECT_FLOAT_EQ(cal.AZ_AO_DEG_TO_VOLT, 2.2f);
    EXPECT_DOUBLE_EQ(cal.TEMP_COMP_POLY2, 0.125);
    EXPECT_DOUBLE_EQ(cal.TEMP_COMP_POLY, 0.5);
    EXPECT_FLOAT_EQ(cal.ROLL_SLOPE_CAL, 1.5f);  // through its alternate key
    EXPECT_FLOAT_EQ(cal.PITCH_OFFSET_CAL, -0.5f);
    EXPECT_FLOAT_EQ(cal.FRONT_GLASS_TO_FRONT_SENSOR_M, 0.00399f);
    EXPECT_EQ(cal.Reserved104[0], 0xAB);
}

struct CommCase {
    const char* text;
    bool ok;
    uint32_t baud;
    uint8_t parity, byteSize, stopBits;
    uint32_t timeout;
};

// Parity and stop bits come out as the Win32 DCB codes: N, O, E give 0, 1, 2, while one stop bit
// is 0 and two are 2. The parity letter may be lower case.
TEST(FactoryParamsCommCfg, ParsesSerialSettings)
{
    const CommCase cases[] = {
        {"9600,E,7,2,500", true, 9600, 2, 7, 2, 500},
        {"115200,N,8,1,100000000", true, 115200, 0, 8, 0, 100000000},
        {"19200,o,8,1,10", true, 19200, 1, 8, 0, 10},
        {"9600,N,8,1", false, 1, 1, 1, 1, 1},
        {"", false, 1, 1, 1, 1, 1},
    };
    for (const CommCase& c : cases) {
        // The outputs start at 1 to show that a refused text changes none of them. "9600,N,8,1"
        // lacks the timeout; had its first fields been stored before the refusal, baud would be
        // 9600 and parity 0.
        uint32_t baud = 1, timeout = 1;
        uint8_t parity = 1, byteSize = 1, stopBits = 1;
        EXPECT_EQ(FactoryParams::ParseCommCfg(c.text, baud, parity, byteSize, stopBits, timeout), c.ok) << c.text;
        EXPECT_EQ(baud, c.baud) << c.text;
        EXPECT_EQ(parity, c.parity) << c.text;
        EXPECT_EQ(byteSize, c.byteSize) << c.text;
        EXPECT_EQ(stopBits, c.stopBits) << c.text;
        EXPECT_EQ(timeout, c.timeout) << c.text;
    }
}

TEST_F(ParameterSetsTest, MissingFaultFileKeepsTheDefaultsQuietly)
{
    FaultParams faults(&sink);
    EXPECT_FALSE(faults.Read(true));
    // Unlike the factory set, which logs an error when its file cannot be opened, this set reports
    // the absence through the return value alone.
    EXPECT_TRUE(sink.Entries().empty());
    const std::pair<const char*, float> defaults[] = {
        {"OCB_TEMPERATURE_LIMIT_C", 60.0f}, {"OCB_HUMIDITY_LIMIT", 55.0f}, {"PB_TEMPERATURE_LIMIT_1_C", 60.0f},
        {"PB_TEMPERATURE_LIMIT_2_C", 60.0f}, {"PB_HUMIDITY_LIMIT", 55.0f}, {"DIG_TEMPERATURE_LIMIT_C", 50.0f}};
    for (const auto& [key, value] : defaults) {
        float got = 0;
        ASSERT_TRUE(faults.GetFloat(key, got)) << key;
        EXPECT_FLOAT_EQ(got, value) << key;
    }
    // The same object is read again, so a file value must replace a default already in place. One
    // key is enough for the read to succeed.
    WriteFile(Cfg() / "faults_ec.cfg", "DIG_TEMPERATURE_LIMIT_C = 45.5\n");
    EXPECT_TRUE(faults.Read(true));
    float dig = 0;
    faults.GetFloat("DIG_TEMPERATURE_LIMIT_C", dig);
    EXPECT_FLOAT_EQ(dig, 45.5f);
}

// The list marks the secondary keys as required even though this QX1 file was just accepted
// without them: the mark does not depend on the serial number that was read.
TEST_F(ParameterSetsTest, ValidParameterListMarksRequiredEntries)
{
    WriteFile(Cfg() / "factory_ec.cfg", FactoryText("QX1-001", false));
    FactoryParams factory(&sink);
    ASSERT_TRUE(factory.Read(false));
    factory.PrintValidParameters();
    EXPECT_TRUE(sink.Contains("VALID PARAMETER LIST:"));
    EXPECT_TRUE(sink.Contains("     SENSOR_SERIAL_NUMBER or SERIAL_NUMBER (alternate) , required"));
    EXPECT_TRUE(sink.Contains("     LASER_START_TIME_SEC , not required"));
    EXPECT_TRUE(sink.Contains("     T1_WATER_SECONDARY_G300 , required"));
}

}  // namespace

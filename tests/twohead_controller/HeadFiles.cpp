/*
 * Builds the text of head parameter files, writes it below a test's root directory, and fills a
 * scan start for the simulated head. HeadFileText joins the pairs of GoodHeadKeys into lines, and
 * WriteHeadFile puts such text, or any other, at HeadFilePath. SimHeadFileText writes its text on
 * its own, without GoodHeadKeys, but with the same set of keys, so a key added to one belongs in
 * the other too.
 */
#include "tests/twohead_controller/HeadFiles.h"

#include <fstream>
#include <sstream>

// HeadParametersTest expects these values at fixed record offsets, so a change here needs the same
// change there. Values are the text as it stands in the file, so string values bring their own
// quotes. DIG_REF_POS_T0_CNTS is above 65535 on purpose of that test: its low 16 bits, 4465,
// differ from the full 70001.
std::vector<std::pair<std::string, std::string>> GoodHeadKeys(int head)
{
    return {
        {"LASER_HEAD_NO", std::to_string(head)},
        {"PERFORM_TEMPERATURE_COMPENSATION", "\"yes\""},
        {"EMERGENCY_SHUTDOWN", "\"true\""},
        {"OCB_COMM_PORT", "\"COM8:\""},
        {"OCB_COMM_CFG", "\"57600,N,8,1,1000\""},
        {"PROCESS_FOR_AIR", "0"},
        {"T1_WATER_G4000", "4.25"},
        {"FF_WATER_G4000", "0.91"},
        {"T1_WATER_G3000", "4.5"},
        {"FF_WATER_G3000", "0.92"},
        {"T1_WATER_G2000", "4.75"},
        {"FF_WATER_G2000", "0.93"},
        {"T1_WATER_G1000", "5.25"},
        {"FF_WATER_G1000", "0.94"},
        {"T1_WATER_G400", "5.5"},
        {"FF_WATER_G400", "0.95"},
        {"T1_WATER_G300", "5.75"},
        {"FF_WATER_G300", "0.96"},
        {"T1_AIR", "3.5"},
        {"FF_AIR", "0.99"},
        {"AZ_AI_NEG_V_TO_DEG", "7.5"},
        {"AZ_AI_POS_V_TO_DEG", "8.5"},
        {"TEMP_COMP_POLY", "0.125"},
        {"TEMP_COMP_POLY1", "-0.0625"},
        {"TEMP_COMP_POLY2", "0.001"},
        {"LASER_START_TIME_SEC", "2.5"},
        {"SCANNER_SHIFT_CTS", "12"},
        {"EL_ANGLE_FIXED_DEG", "-3.5"},
        {"AZ_AO_DEG_TO_VOLT", "2.75"},
        {"OCB_TEMPERATURE_LIMIT_C", "61"},
        {"OCB_HUMIDITY_LIMIT", "56"},
        {"PB_TEMPERATURE_LIMIT_1_C", "62"},
        {"PB_TEMPERATURE_LIMIT_2_C", "63"},
        {"PB_HUMIDITY_LIMIT", "57"},
        {"DIG_TEMPERATURE_LIMIT_C", "51.5"},
        {"ZDA_TO_PPS_MAX_MSEC", "240"},
        {"ZDA_UDP_PORT", "2017"},
        {"SHOW_TIME_SYNC_ERRORS", "\"no\""},
        {"MIN_TIME_DIFF_UPDATE_MSEC", "3"},
        {"CTD_TCP_PORT", "2019"},
        {"TRIGGER_LEVEL_VOLT", "1.75"},
        {"MF_T0_POSITION", "210"},
        {"MF_START_PROC", "310"},
        {"DIG_REF_POS_T0_CNTS", "70001"},
        {"T0_MIN_HEIGHT_CNTS", "160"},
        {"TRIGGER_COUPLING_TYPE", "3"},
        {"DIGITIZER_VOLTAGE_RANGE_V", "1.5"},
        {"PRF_TUNE_WAIT_MS", "20"},
        {"SCANNER_NEG_POLYNOM_0", "1.5"},
        {"SCANNER_NEG_POLYNOM_1", "0.25"},
        {"SCANNER_NEG_POLYNOM_2", "0.125"},
        {"SCANNER_NEG_POLYNOM_3", "0.0625"},
        {"SCANNER_NEG_POLYNOM_4", "0.03125"},
        {"SCANNER_POS_POLYNOM_0", "2.5"},
        {"SCANNER_POS_POLYNOM_1", "-0.25"},
        {"SCANNER_POS_POLYNOM_2", "-0.125"},
        {"SCANNER_POS_POLYNOM_3", "-0.0625"},
        {"SCANNER_POS_POLYNOM_4", "-0.03125"},
    };
}

// For head 2 the first key line reads "LASER_HEAD_NO = 2". A name in `omit` must match a whole
// key, and one that matches none changes nothing. `extra` is appended as it is, so it has to bring
// its own line ends, and a key repeated there comes after the first one.
std::string HeadFileText(int head, const std::set<std::string>& omit, const std::string& extra)
{
    std::string text = "// head parameters written by the tests\n";
    for (const auto& [key, value] : GoodHeadKeys(head))
        if (!omit.contains(key))
            text += key + " = " + value + "\n";
    return text + extra;
}

// The directory D below the root takes the place of drive D:, matching the D:\KVD\CFG that
// HeadParametersTest finds in the record. The parts must stay relative: appending a path that
// starts with a slash would replace the root.
std::filesystem::path HeadFilePath(const std::filesystem::path& root)
{
    return root / "D" / "KVD" / "CFG" / "NXparams_ec.cfg";
}

void WriteHeadFile(const std::filesystem::path& root, const std::string& text)
{
    // Directories that exist already are left alone, so a test can write the file again.
    std::filesystem::create_directories(HeadFilePath(root).parent_path());
    // Replaces what the file held. The stream is a temporary, so the file is flushed and closed at
    // the end of this statement, before a test goes on to read it.
    std::ofstream(HeadFilePath(root)) << text;
}

std::string SimHeadFileText(int head, uint16_t ctdPort, uint16_t zdaPort)
{
    std::ostringstream f;
    f << "LASER_HEAD_NO = " << head << "\n"
      << "PERFORM_TEMPERATURE_COMPENSATION = \"no\"\nEMERGENCY_SHUTDOWN = \"true\"\n"
      << "OCB_COMM_PORT = \"COM3:\"\nOCB_COMM_CFG = \"57600,N,8,1,1000\"\nPROCESS_FOR_AIR = 0\n";
    // Writes a pair of water keys for each of the six gains, with the same two values throughout.
    for (const char* g : {"G4000", "G3000", "G2000", "G1000", "G400", "G300"})
        f << "T1_WATER_" << g << " = 4.0\nFF_WATER_" << g << " = 0.98\n";
    f << "T1_AIR = 4.0\nFF_AIR = 0.98\nAZ_AI_NEG_V_TO_DEG = 1.0\nAZ_AI_POS_V_TO_DEG = 1.0\n"
      << "TEMP_COMP_POLY = 0.0\nTEMP_COMP_POLY1 = 0.0\nTEMP_COMP_POLY2 = 0.0\n"
      << "LASER_START_TIME_SEC = 3.0\nSCANNER_SHIFT_CTS = 0\nEL_ANGLE_FIXED_DEG = 0.0\nAZ_AO_DEG_TO_VOLT = 2.2\n"
      << "OCB_TEMPERATURE_LIMIT_C = 60\nOCB_HUMIDITY_LIMIT = 55\nPB_TEMPERATURE_LIMIT_1_C = 60\n"
      << "PB_TEMPERATURE_LIMIT_2_C = 60\nPB_HUMIDITY_LIMIT = 55\nDIG_TEMPERATURE_LIMIT_C = 50\n"
      << "ZDA_TO_PPS_MAX_MSEC = 250\nZDA_UDP_PORT = " << zdaPort << "\nSHOW_TIME_SYNC_ERRORS = \"no\"\n"
      << "MIN_TIME_DIFF_UPDATE_MSEC = 1\nCTD_TCP_PORT = " << ctdPort << "\nTRIGGER_LEVEL_VOLT = 0.1\n"
      << "MF_T0_POSITION = 200\nMF_START_PROC = 300\nDIG_REF_POS_T0_CNTS = 75\nT0_MIN_HEIGHT_CNTS = 150\n"
      << "TRIGGER_COUPLING_TYPE = 1\nDIGITIZER_VOLTAGE_RANGE_V = 1.0\nPRF_TUNE_WAIT_MS = 0\n";
    // Coefficient 0 is 1.0 and coefficients 1 to 4 are 0.0, alike for the negative and positive
    // sides; five passes give ten lines.
    for (int i = 0; i < 5; ++i)
        f << "SCANNER_NEG_POLYNOM_" << i << " = " << (i == 0 ? "1.0" : "0.0") << "\nSCANNER_POS_POLYNOM_" << i
          << " = " << (i == 0 ? "1.0" : "0.0") << "\n";
    return f.str();
}

// Fields not set here keep the defaults of NXGuiConfig. 500 lines of sight with one point each
// make 500 points in a scan line.
NXGuiConfig SimScanStart()
{
    NXGuiConfig config;
    config.start = 1;
    config.laserPowerCode = 5;
    config.recordLength = 527;
    config.linesOfSight = 500;
    config.pointsPerLineOfSight = 1;
    config.scanWidthDeg = 7.0f;
    config.minRange = 1.5f;
    config.maxRange = 10.0f;
    return config;
}

/*
 * Makes the text of the simulated sensor's three parameter files and writes them under a KVD root.
 * Each file has its own text function: two mix values from SimSensorConfig with fixed lines, while
 * the fault limits are wholly fixed. WriteSimSensorConfig creates the folder, then handles the
 * files one by one and stops at the first that cannot be written.
 */
#include "tests/support/SimSensorConfig.h"

#include <cstdio>
#include <fstream>
#include <system_error>

namespace {

std::string Number(double value)
{
    char text[64];
    // Six significant digits are kept, so finer detail in a calibration value is lost.
    std::snprintf(text, sizeof text, "%.6g", value);
    std::string s(text);
    // Whole numbers get a decimal point: 1 becomes "1.0", while 0.25 and 1e+06 stay as printed.
    if (s.find_first_of(".e") == std::string::npos)
        s += ".0";
    return s;
}

std::string ParamsText(const SimSensorConfig& c)
{
    // The doubled backslash puts a single one in the file. The brackets around the choice of
    // "true" or "false" are needed because + binds tighter than ?:.
    return "/ Controller settings of the simulated sensor\n"
           "RAW_ARCHIVE_PATH = \"D:\\DATA\"\n"
           "MOTION_SCANS_PER_FILE = " + std::to_string(c.motionScansPerFile) + "\n"
           "PAN_PRE_HOME_ANGLE = 0.0\n"
           "INU = \"" + c.inu + "\"\n"
           "CTD = \"" + c.ctd + "\"\n"
           "EMERGENCY_SHUTDOWN = \"" + (c.emergencyShutdown ? "true" : "false") + "\"\n"
           "L_D_CABLE_SET = \"PRIMARY\"\n"
           "GPS_SYNC_CLOCK = 0\n";
}

std::string FactoryText(const SimSensorConfig& c)
{
    std::string text = "/ Factory settings of the simulated sensor head\n"
                       "SENSOR_SERIAL_NUMBER = \"" + c.serialNumber + "\"\n"
                       "OCB_COMM_PORT = \"COM7:\"\n"
                       "PANTILT_COMM_PORT = \"COM8:\"\n"
                       "OCB_DIFF_COMMS = 0\n";
    // Every gain gets the same T1 and FF, so the calibration does not depend on the gain a scan
    // selects.
    for (const char* gain : {"G4000", "G3000", "G2000", "G1000", "G400", "G300"}) {
        text += std::string("T1_WATER_") + gain + " = " + Number(c.t1WaterNs) + "\n";
        text += std::string("FF_WATER_") + gain + " = " + Number(c.ffWater) + "\n";
    }
    text += "T1_AIR = " + Number(c.t1AirNs) + "\n";
    text += "FF_AIR = " + Number(c.ffAir) + "\n";
    // The simulated mirrors: 4 degrees per feedback volt on both sides of 0 V.
    for (const char* key : {"AZ_AI_NEG_V_TO_DEG = 4.0", "AZ_AI_POS_V_TO_DEG = 4.0", "EL_AI_NEG_V_TO_DEG = 4.0",
                            "EL_AI_POS_V_TO_DEG = 4.0", "TEMP_COMP_POLY = 0.0", "TEMP_COMP_POLY1 = 0.0",
                            "TEMP_COMP_POLY2 = 0.0", "ROLL_SLOPE_CAL = 1.0", "ROLL_OFFSET_CAL = 0.0",
                            "PITCH_SLOPE_CAL = 1.0", "PITCH_OFFSET_CAL = 0.0", "X_OFFSET_M = -0.01321",
                            "Y_OFFSET_M = 0.16118", "Z_OFFSET_M = 0.19235",
                            "FRONT_GLASS_TO_FRONT_SENSOR_M = 0.00399"})
        text += std::string(key) + "\n";
    return text;
}

std::string FaultsText()
{
    return "/ Fault limits\n"
           "OCB_TEMPERATURE_LIMIT_C = 60.0\n"
           "OCB_HUMIDITY_LIMIT = 55.0\n"
           "PB_TEMPERATURE_LIMIT_1_C = 60.0\n"
           "PB_TEMPERATURE_LIMIT_2_C = 60.0\n"
           "PB_HUMIDITY_LIMIT = 55.0\n"
           "DIG_TEMPERATURE_LIMIT_C = 50.0\n";
}

}  // namespace

std::filesystem::path SimSensorConfigFolder(const std::filesystem::path& kvdRoot)
{
    return kvdRoot / "D" / "KVD" / "CFG";
}

bool WriteSimSensorConfig(const std::filesystem::path& kvdRoot, const SimSensorConfig& config, bool overwrite,
                          std::vector<std::filesystem::path>* written, std::string* error)
{
    const auto folder = SimSensorConfigFolder(kvdRoot);
    std::error_code ec;
    // A folder that already exists is no error here, and a failure comes back in `ec` instead of
    // as an exception.
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        if (error)
            *error = "cannot create " + folder.string() + ": " + ec.message();
        return false;
    }
    const std::pair<const char*, std::string> files[] = {
        {"params_ec.cfg", ParamsText(config)},
        {"factory_ec.cfg", FactoryText(config)},
        {"faults_ec.cfg", FaultsText()},
    };
    for (const auto& [name, text] : files) {
        const auto path = folder / name;
        // A kept file is not added to `written`, so a second run without `overwrite` reports
        // nothing and leaves edited values alone.
        if (!overwrite && std::filesystem::exists(path))
            continue;
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
        // Closing flushes the buffered text, so a full disk may show only now. The test after it
        // also catches a file that never opened.
        out.close();
        if (!out) {
            if (error)
                *error = "cannot write " + path.string();
            return false;
        }
        // Entries are appended and the list is not cleared. After a failure it still names the
        // files written before it.
        if (written)
            written->push_back(path);
    }
    return true;
}

/*
 * Registers the factory keys with their defaults, checks that a file that was read is complete for
 * the sensor's generation, and hands out calibration and serial-port values. Validate reads the
 * generation from the serial number first, because that decides whether the secondary-optics keys
 * are demanded. SelectCalibration and LoadCalibration then fetch values by key name, so the names
 * built in SetDefaults and those built at look-up must agree. ParseCommCfg and the static key
 * listing use no state of the object.
 */
#include "sensor_controller/core/FactoryParams.h"

#include "utils/MessageSink.h"

#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// SetDefaults registers one T1 and one FF key per suffix and optics. Each text returned by
// GainSuffix must be in this list, otherwise SelectCalibration asks for a key that was never
// registered.
constexpr const char* kGainSuffixes[] = {"G4000", "G3000", "G2000", "G1000", "G400", "G300"};

const char* GainSuffix(uint8_t gainCode)
{
    switch (gainCode) {
    case 12: return "G4000";
    case 11: return "G3000";
    case 10: return "G2000";
    case 9: return "G1000";
    case 8: return "G400";
    case 7: return "G300";
    default: return "G4000";  // unknown codes take the highest gain's calibration
    }
}

}  // namespace

FactoryParams::FactoryParams(MessageSink* logger) : CFGParams(logger)
{
    FactoryParams::SetDefaults();
}

void FactoryParams::SetDefaults()
{
    CFGParams::SetDefaults();
    //                 key                    alternate            third  req   warn  second default
    idxSerialNumber = AddString("SENSOR_SERIAL_NUMBER", "SERIAL_NUMBER", "", true, true, false, "QXX-XXX");
    AddString("OCB_COMM_PORT", "LASER_COMM_PORT", "", true, true, false, "COM7:");
    AddString("OCB_COMM_CFG", "LASER_COMM_CFG", "", false, false, false, "115200,N,8,1,100000000");
    AddString("PANTILT_COMM_PORT", "PAN_COMM_PORT", "", true, true, false, "COM8:");
    AddString("PANTILT_COMM_CFG", "PAN_COMM_CFG", "", false, false, false, "9600,N,8,1,10000");
    AddString("AUXSENSOR_COMM_PORT", "", "", false, false, false, "COM10:");
    AddString("AUXSENSOR_COMM_CFG", "", "", false, false, false, "115200,N,8,1,10000");
    // Six suffixes with two keys each give 12 entries, from T1_WATER_G4000 to FF_WATER_G300. The
    // temporary string lives until the end of the full call, so passing its c_str() is valid here.
    for (const char* gain : kGainSuffixes) {
        AddDouble(("T1_WATER_" + std::string(gain)).c_str(), "", "", true, true, false, 4.0);
        AddDouble(("FF_WATER_" + std::string(gain)).c_str(), "", "", true, true, false, 0.98);
    }
    // The same 12 keys for the secondary optics, with the secondary flag set. They are marked
    // required, yet Validate skips them when the serial is not a QX2 one.
    for (const char* gain : kGainSuffixes) {
        AddDouble(("T1_WATER_SECONDARY_" + std::string(gain)).c_str(), "", "", true, true, true, 4.0);
        AddDouble(("FF_WATER_SECONDARY_" + std::string(gain)).c_str(), "", "", true, true, true, 0.98);
    }
    AddDouble("T1_AIR", "", "", true, true, false, 4.0);
    AddDouble("FF_AIR", "", "", true, true, false, 1.0);
    AddDouble("AZ_AI_NEG_V_TO_DEG", "", "AZ_AI_POS_V_TO_DEG", true, true, false, 4.0);
    AddDouble("AZ_AI_POS_V_TO_DEG", "", "", true, true, false, 4.0);
    AddDouble("EL_AI_NEG_V_TO_DEG", "", "", true, true, false, 4.0);
    AddDouble("EL_AI_POS_V_TO_DEG", "", "", true, true, false, 4.0);
    AddDouble("TEMP_COMP_POLY", "", "", true, true, false, 0.0);
    AddDouble("TEMP_COMP_POLY1", "", "", true, true, false, 0.0);
    AddDouble("TEMP_COMP_POLY2", "", "", true, true, false, 0.0);
    AddDouble("ROLL_SLOPE_CAL", "MINI_SENSE_CAL3", "", true, true, false, 1.0);
    AddDouble("ROLL_OFFSET_CAL", "MINI_SENSE_CAL4", "", true, true, false, 0.0);
    AddDouble("PITCH_SLOPE_CAL", "MINI_SENSE_CAL5", "", true, true, false, 1.0);
    AddDouble("PITCH_OFFSET_CAL", "MINI_SENSE_CAL6", "", true, true, false, 0.0);
    AddDouble("X_OFFSET_M", "", "", true, true, false, -0.01321);
    AddDouble("Y_OFFSET_M", "", "", true, true, false, 0.16118);
    AddDouble("Z_OFFSET_M", "", "", true, true, false, 0.19235);
    AddDouble("FRONT_GLASS_TO_FRONT_SENSOR_M", "", "", true, true, false, 0.00399);
    AddDouble("LASER_START_TIME_SEC", "", "", false, false, false, 3.0);
    AddInt("OCB_DIFF_COMMS", "", "", false, true, false, 0);
    // These three entries count as found from the start, so their defaults stand as valid values
    // even if the file does not name them. The indices are tested before use because a negative
    // one names no entry.
    const int azAo = AddDouble("AZ_AO_DEG_TO_VOLT", "", "", false, false, false, 2.2);
    const int elAo = AddDouble("EL_AO_DEG_TO_VOLT", "", "", false, false, false, 2.2);
    const int cfgPath = AddString("CFG_PATH", "", "", false, false, false, kDefaultCfgPath);
    for (int index : {azAo, elAo, cfgPath})
        if (index >= 0)
            MutableEntry(index).SetFound(true);
}

// Only the first three characters decide, in all upper or all lower case: "QX2-017" is second
// generation, while "Qx2-017" is rejected. The registered default "QXX-XXX" fails too, so a file
// without a serial number cannot pass. On false bQX2 is left as the caller set it.
bool FactoryParams::CheckSerialNumber(bool reportErrors, bool& bQX2)
{
    std::string serial;
    GetString("SENSOR_SERIAL_NUMBER", serial);
    // Taking the substring from position 0 is valid for a serial of any length; one shorter than
    // three characters simply matches nothing.
    const std::string_view head = std::string_view(serial).substr(0, 3);
    if (head == "QX2" || head == "qx2") {
        bQX2 = true;
        return true;
    }
    if (head == "QX1" || head == "qx1") {
        bQX2 = false;
        return true;
    }
    if (logger_ && reportErrors)
        logger_->LogMessageLevel(kLevelError, "ERROR: Serial Number is Invalid: %s", serial.c_str());
    return false;
}

// Replaces the base check instead of extending it, because a missing secondary key matters only
// for a QX2 sensor. The result does not depend on reportErrors, which only controls the logging.
bool FactoryParams::Validate(bool reportErrors)
{
    if (!bFileRead) {
        if (logger_ && reportErrors)
            logger_->LogMessageLevel(kLevelError, "Failed to read Factory CFG Params File");
        return false;
    }
    bool bQX2 = false;
    // The missing-key check runs also after an invalid serial, so one start-up shows every
    // problem of the file.
    bool result = CheckSerialNumber(reportErrors, bQX2);
    // After an invalid serial this is false, so the loop below does not demand the secondary keys
    // and the log is not filled with messages about them.
    secondGeneration_ = bQX2;
    for (int i = 0; i < EntryCount(); ++i) {
        const CFGParamEntry& e = Entry(i);
        if (!e.InUse() || e.Found() || (e.SecondaryOnly() && !bQX2))
            continue;
        // A required key that is missing fails the whole check, and its warn flag then has no
        // effect: T1_AIR has both flags and gives only the error. OCB_DIFF_COMMS has only the warn
        // flag, so its absence is logged with the default 0 and validation goes on.
        if (e.Required()) {
            if (logger_ && reportErrors)
                logger_->LogMessageLevel(kLevelError, "ERROR: Parameter: %s is missing in Factory CFG file, Unable to continue",
                                         e.Key().c_str());
            result = false;
        } else if (e.WarnIfMissing()) {
            if (logger_ && reportErrors)
                logger_->LogMessageLevel(kLevelError, "Warning: Parameter: %s is missing in Factory CFG file, defaulted to: %s",
                                         e.Key().c_str(), e.ValueText().c_str());
        }
    }
    return result;
}

bool FactoryParams::SelectCalibration(bool primaryOptics, uint8_t gainCode, double& T1_water,
                                      double& T1_air, double& FF_water, double& FF_air) const
{
    // All four values are collected in locals and copied out only after the last look-up has
    // succeeded, so a caller never gets a mix of old and new calibration.
    double t1Air = 0, ffAir = 0;
    if (!GetDouble("T1_AIR", t1Air) || !GetDouble("FF_AIR", ffAir))
        return false;
    // The key is put together from optics and gain: code 9 with the secondary optics gives
    // T1_WATER_SECONDARY_G1000 and FF_WATER_SECONDARY_G1000. The air values have no gain or optics
    // part and are the same for each choice.
    const std::string suffix = GainSuffix(gainCode);
    const std::string stT1_Gain = (primaryOptics ? "T1_WATER_" : "T1_WATER_SECONDARY_") + suffix;
    const std::string stFF_Gain = (primaryOptics ? "FF_WATER_" : "FF_WATER_SECONDARY_") + suffix;
    double t1Water = 0, ffWater = 0;
    if (!GetDouble(stT1_Gain, t1Water) || !GetDouble(stFF_Gain, ffWater))
        return false;
    T1_water = t1Water;
    T1_air = t1Air;
    FF_water = ffWater;
    FF_air = ffAir;
    return true;
}

// Without a file that was read the block stays untouched. Otherwise each field below is written
// even when a key fails, so on false the contents are not a complete calibration and the result
// must be checked.
bool FactoryParams::LoadCalibration(CalibrationCFG& cal) const
{
    if (!bFileRead)
        return false;
    bool all = true;
    double value = 0.0;  // a failed lookup keeps the value of the previous one
    auto get = [&](const char* key) {
        if (!GetDouble(key, value))
            all = false;
        return value;
    };
    cal.AZ_AI_NEG_V_TO_DEG = static_cast<float>(get("AZ_AI_NEG_V_TO_DEG"));
    cal.AZ_AI_POS_V_TO_DEG = static_cast<float>(get("AZ_AI_POS_V_TO_DEG"));
    cal.EL_AI_NEG_V_TO_DEG = static_cast<float>(get("EL_AI_NEG_V_TO_DEG"));
    cal.EL_AI_POS_V_TO_DEG = static_cast<float>(get("EL_AI_POS_V_TO_DEG"));
    cal.AZ_AO_DEG_TO_VOLT = static_cast<float>(get("AZ_AO_DEG_TO_VOLT"));
    cal.EL_AO_DEG_TO_VOLT = static_cast<float>(get("EL_AO_DEG_TO_VOLT"));
    cal.TEMP_COMP_POLY2 = get("TEMP_COMP_POLY2");
    cal.TEMP_COMP_POLY1 = get("TEMP_COMP_POLY1");
    cal.TEMP_COMP_POLY = get("TEMP_COMP_POLY");
    cal.X_OFFSET_M = static_cast<float>(get("X_OFFSET_M"));
    cal.Y_OFFSET_M = static_cast<float>(get("Y_OFFSET_M"));
    cal.Z_OFFSET_M = static_cast<float>(get("Z_OFFSET_M"));
    // No key feeds Zero72, Zero80 and Zero84; they are set to zero so that the block carries no
    // leftover values there.
    cal.Zero72 = 0.0f;
    cal.FRONT_GLASS_TO_FRONT_SENSOR_M = static_cast<float>(get("FRONT_GLASS_TO_FRONT_SENSOR_M"));
    cal.Zero80 = 0.0f;
    cal.Zero84 = 0.0f;
    cal.ROLL_SLOPE_CAL = static_cast<float>(get("ROLL_SLOPE_CAL"));
    cal.ROLL_OFFSET_CAL = static_cast<float>(get("ROLL_OFFSET_CAL"));
    cal.PITCH_SLOPE_CAL = static_cast<float>(get("PITCH_SLOPE_CAL"));
    cal.PITCH_OFFSET_CAL = static_cast<float>(get("PITCH_OFFSET_CAL"));
    return all;
}

// Splits first and converts afterwards, so with fewer than four commas it returns false and no
// output has changed. "115200,N,8,1,100000000" gives baud 115200, parity 0, byte size 8, stop bits
// 0 and time-out 100000000.
bool FactoryParams::ParseCommCfg(std::string_view settings, uint32_t& DCB_Baud, uint8_t& DCB_Parity,
                                 uint8_t& DCB_ByteSize, uint8_t& DCB_StopBits, uint32_t& ReadTimeout)
{
    // Five comma-separated fields; the last is everything behind the fourth comma.
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (int comma = 0; comma < 4; ++comma) {
        const std::size_t at = settings.find(',', start);
        if (at == std::string_view::npos)
            return false;
        fields.emplace_back(settings.substr(start, at - start));
        start = at + 1;
    }
    fields.emplace_back(settings.substr(start));
    for (std::string& field : fields)
        if (field.size() > 63)
            field.resize(63);  // each field is read into 64 characters

    // The last character of the field counts, so a blank before the letter does no harm: " e"
    // gives 'E' and code 2. The cast to unsigned char is needed because toupper is undefined for
    // negative character values. An empty field ends as code 0.
    const char parity = fields[1].empty() ? '\0' : static_cast<char>(std::toupper(static_cast<unsigned char>(fields[1].back())));
    // strtoul skips leading blanks and returns 0 for text without a number, so a malformed number
    // does not make the call fail; callers see a zero instead.
    DCB_Baud = static_cast<uint32_t>(std::strtoul(fields[0].c_str(), nullptr, 10));
    DCB_Parity = parity == 'O' ? 1 : parity == 'E' ? 2 : 0;
    DCB_ByteSize = static_cast<uint8_t>(std::strtoul(fields[2].c_str(), nullptr, 10));
    // The codes are those of the Windows serial port settings, where 0 means one stop bit and 2
    // means two. The text "1" therefore becomes 0, as does anything else but 2.
    DCB_StopBits = std::strtoul(fields[3].c_str(), nullptr, 10) == 2 ? 2 : 0;
    ReadTimeout = static_cast<uint32_t>(std::strtoul(fields[4].c_str(), nullptr, 10));
    return true;
}

void FactoryParams::PrintValidParameters() const
{
    if (logger_)
        PrintValidParameters(*this, *logger_);
}

// Static and written against the base class, so any parameter set can be listed, whoever owns it.
// A set whose file was not read prints nothing, not even the heading.
void FactoryParams::PrintValidParameters(const CFGParams& set, MessageSink& logger)
{
    if (!set.FileRead())
        return;
    logger.LogMessage("%s", "");
    logger.LogMessage("VALID PARAMETER LIST:");
    for (int i = 0; i < set.EntryCount(); ++i) {
        const CFGParamEntry& e = set.Entry(i);
        const char* mark = (!e.Required() && !e.SecondaryOnly()) ? ", not required" : ", required";
        if (e.Key() != e.AlternateKey())
            logger.LogMessage("     %s or %s (alternate) %s", e.Key().c_str(), e.AlternateKey().c_str(), mark);
        else
            logger.LogMessage("     %s %s", e.Key().c_str(), mark);
    }
    logger.LogMessage("%s", "");
}

/*
 * Defines the keys a head's parameter file may hold, with their defaults, and turns the file's
 * values into one HeadParameters record. SetDefaults fills the table that the base class looks
 * keys up in; ReadRecord has the file read, then fetches the values key by key into a local record
 * and hands that over at the end. A key therefore has to be spelled the same in SetDefaults and in
 * ReadRecord. Problems are told on the console, through the logger, or both, depending on the
 * report.
 */
#include "twohead_controller/NXParams.h"

#include "utils/MessageSink.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The position here is the row in the record's waterGain, so G4000 is row 0 and G300 row 5.
// SetDefaults and ReadRecord both build their keys from this table; a new order would move the
// values to other rows.
constexpr const char* kWaterGains[6] = {"G4000", "G3000", "G2000", "G1000", "G400", "G300"};

}  // namespace

NXParams::NXParams(MessageSink* logger) : CFGParams(logger)
{
    // The qualified name ties the call to this class's table. The base constructor has run by now,
    // so the entries can be added to it.
    NXParams::SetDefaults();
}

void NXParams::SetDefaults()
{
    CFGParams::SetDefaults();
    // Key, alternate key, (unused third name), required, warn when defaulted, (second-generation
    // only), default; in the table order of the file's documentation.
    AddInt("LASER_HEAD_NO", nullptr, nullptr, true, true, false, 1);
    AddBool("PERFORM_TEMPERATURE_COMPENSATION", nullptr, nullptr, false, true, false, true);
    AddBool("EMERGENCY_SHUTDOWN", nullptr, nullptr, false, true, false, true);
    AddString("OCB_COMM_PORT", nullptr, nullptr, true, true, false, "COM7:");
    // The one entry with an alternate key: a file may name it LASER_COMM_CFG instead.
    AddString("OCB_COMM_CFG", "LASER_COMM_CFG", nullptr, false, false, false, "115200,N,8,1,100000000");
    AddInt("PROCESS_FOR_AIR", nullptr, nullptr, true, false, false, 0);
    // Makes twelve keys, from T1_WATER_G4000 and FF_WATER_G4000 to the G300 pair. Each built key
    // is a temporary that ends with its call, so the table must not keep the pointer.
    for (const char* gain : kWaterGains) {
        AddDouble(("T1_WATER_" + std::string(gain)).c_str(), nullptr, nullptr, true, true, false, 4.0);
        AddDouble(("FF_WATER_" + std::string(gain)).c_str(), nullptr, nullptr, true, true, false, 0.98);
    }
    AddDouble("T1_AIR", nullptr, nullptr, true, true, false, 4.0);
    AddDouble("FF_AIR", nullptr, nullptr, true, true, false, 1.0);
    AddDouble("AZ_AI_NEG_V_TO_DEG", nullptr, nullptr, true, true, false, 4.0);
    AddDouble("AZ_AI_POS_V_TO_DEG", nullptr, nullptr, true, true, false, 4.0);
    // The key without a number is the one ReadRecord puts into tempCompPoly0; POLY1 and POLY2 go
    // to the fields of their own number.
    AddDouble("TEMP_COMP_POLY", nullptr, nullptr, true, true, false, 0.0);
    AddDouble("TEMP_COMP_POLY1", nullptr, nullptr, true, true, false, 0.0);
    AddDouble("TEMP_COMP_POLY2", nullptr, nullptr, true, true, false, 0.0);
    AddDouble("LASER_START_TIME_SEC", nullptr, nullptr, true, true, false, 3.0);
    AddDouble("SCANNER_SHIFT_CTS", nullptr, nullptr, true, true, false, 1.0);
    AddDouble("EL_ANGLE_FIXED_DEG", nullptr, nullptr, true, true, false, 5.0);
    // Required, but counted as found from the start: it is never reported missing.
    const int azAo = AddDouble("AZ_AO_DEG_TO_VOLT", nullptr, nullptr, true, true, false, 2.2);
    AddFloat("OCB_TEMPERATURE_LIMIT_C", nullptr, nullptr, false, true, false, 60.0f);
    AddFloat("OCB_HUMIDITY_LIMIT", nullptr, nullptr, false, true, false, 55.0f);
    AddFloat("PB_TEMPERATURE_LIMIT_1_C", nullptr, nullptr, false, true, false, 60.0f);
    AddFloat("PB_TEMPERATURE_LIMIT_2_C", nullptr, nullptr, false, false, false, 60.0f);
    AddFloat("PB_HUMIDITY_LIMIT", nullptr, nullptr, false, true, false, 55.0f);
    AddFloat("DIG_TEMPERATURE_LIMIT_C", nullptr, nullptr, false, true, false, 50.0f);
    AddInt("ZDA_TO_PPS_MAX_MSEC", nullptr, nullptr, false, true, false, 250);
    AddInt("ZDA_UDP_PORT", nullptr, nullptr, true, true, false, 2007);
    AddBool("SHOW_TIME_SYNC_ERRORS", nullptr, nullptr, false, false, false, true);
    AddInt("MIN_TIME_DIFF_UPDATE_MSEC", nullptr, nullptr, false, false, false, 1);
    AddInt("CTD_TCP_PORT", nullptr, nullptr, true, true, false, 2009);
    AddDouble("TRIGGER_LEVEL_VOLT", nullptr, nullptr, true, true, false, 1.3);
    AddInt("MF_T0_POSITION", nullptr, nullptr, true, true, false, 200);
    AddInt("MF_START_PROC", nullptr, nullptr, true, true, false, 300);
    AddInt("DIG_REF_POS_T0_CNTS", nullptr, nullptr, true, true, false, 75);
    AddInt("T0_MIN_HEIGHT_CNTS", nullptr, nullptr, true, true, false, 150);
    AddInt("TRIGGER_COUPLING_TYPE", nullptr, nullptr, false, true, false, 4);
    AddFloat("DIGITIZER_VOLTAGE_RANGE_V", nullptr, nullptr, false, true, false, 2.0f);
    AddInt("PRF_TUNE_WAIT_MS", nullptr, nullptr, false, true, false, 0);
    // Makes ten keys, SCANNER_NEG_POLYNOM_0 to SCANNER_POS_POLYNOM_4. Index 0 defaults to 1.0 and
    // the other four to 0.0 on both sides.
    for (const char* side : {"NEG", "POS"})
        for (int i = 0; i < 5; ++i)
            AddDouble(("SCANNER_" + std::string(side) + "_POLYNOM_" + std::to_string(i)).c_str(), nullptr, nullptr,
                      true, true, false, i == 0 ? 1.0 : 0.0);
    const int cfgPath = AddString("CFG_PATH", nullptr, nullptr, false, false, false, kDefaultCfgPath);
    if (azAo >= 0)
        MutableEntry(azAo).SetFound(true);
    // The same mark for CFG_PATH makes the loop in Validate pass over it. Both marks need the
    // index their Add call returned, and a negative one is not used.
    if (cfgPath >= 0)
        MutableEntry(cfgPath).SetFound(true);
}

// The result is the base class's alone: the loop below only prints. Its lines go to the console
// whatever reportErrors says.
bool NXParams::Validate(bool reportErrors)
{
    const bool good = CFGParams::Validate(reportErrors);
    // Before a file has been read the missing keys would say nothing about the file, so none are
    // listed.
    if (!bFileRead)
        return good;
    for (int i = 0; i < EntryCount(); ++i) {
        const CFGParamEntry& e = Entry(i);
        if (!e.InUse() || e.Found())
            continue;
        // Required is asked first, so a key with both flags gives one line, the error. Of the
        // others, EMERGENCY_SHUTDOWN left out gives a warning with its default, and
        // PB_TEMPERATURE_LIMIT_2_C left out gives nothing.
        if (e.Required())
            std::printf("ERROR: Parameter: missing in CFG file, Unable to continue %s\n", e.Key().c_str());
        else if (e.WarnIfMissing())
            std::printf("Warning: Parameter: %s missing in CFG file, defaulted to: %s\n", e.Key().c_str(),
                        e.ValueText().c_str());
    }
    std::fflush(stdout);
    return good;
}

// Told in one place only: through the logger when there is one and reporting is wanted, otherwise
// on the console.
void NXParams::ReportOpenFailure(const std::filesystem::path& path, bool reportErrors)
{
    if (logger_ && reportErrors)
        logger_->LogMessageLevel(kLevelError, "ERROR: unable to open params file  %s\n", path.c_str());
    else
        std::printf("ERROR: unable to open params file %s\n", path.c_str());
    std::fflush(stdout);
}

void NXParams::ReportValueProblem(const std::filesystem::path& path, const CFGParamEntry& entry, bool reportErrors)
{
    // The entry's own text already quotes the line ("Invalid CFG: <line> ...") for a text
    // without its quotes; a number that is not one is said in the same words.
    std::string detail = entry.Problem();
    // Both outputs below put "Invalid CFG: " in front themselves, so the entry's own 13 characters
    // of it are cut off first or the words would appear twice.
    if (detail.rfind("Invalid CFG: ", 0) == 0)
        detail.erase(0, 13);
    if (logger_ && reportErrors)
        logger_->LogMessageLevel(kLevelError, "ERROR! Invalid CFG: %s", detail.c_str());
    const std::string rule(56, '/');
    // Unlike the open failure, this is printed on the console even when the logger has had it.
    std::printf("%s\nERROR! Invalid CFG: %s\n%s\n", rule.c_str(), detail.c_str(), rule.c_str());
    std::fflush(stdout);
}

// Copies a text value into a fixed, zero-padded field of the record. The result is GetString's
// own, except that a text too long for the field gives false and leaves the field all zero instead
// of cutting it short.
bool NXParams::FillText(const char* key, char* field, size_t fieldSize, bool reportErrors)
{
    std::string value;
    const bool found = GetString(key, value);
    std::memset(field, 0, fieldSize);
    // An equal size is refused too, as the last byte is kept for the terminating zero: a 16-byte
    // field takes 15 characters. The memcpy below adds no zero because the memset has already put
    // it there.
    if (value.size() >= fieldSize) {
        if (logger_ && reportErrors)
            logger_->LogMessageLevel(kLevelError, "ERROR: Parameter: %s = \"%s\" is longer than %zu characters, Unable to continue",
                                     key, value.c_str(), fieldSize - 1);
        std::printf("ERROR: Parameter: %s = \"%s\" is longer than %zu characters, Unable to continue\n", key,
                    value.c_str(), fieldSize - 1);
        std::fflush(stdout);
        return false;
    }
    std::memcpy(field, value.data(), value.size());
    return found;
}

// Fills the record from the file. When Read fails the caller's record is left untouched; when a
// single value fails, the rest are still fetched and the record is still written, with false as
// the result.
bool NXParams::ReadRecord(HeadParameters& record, bool reportErrors)
{
    if (!Read(reportErrors))
        return false;
    // Each field's default goes into its getter as the starting value, so a getter that writes
    // nothing leaves the default standing.
    HeadParameters r = DefaultHeadParameters();
    bool ok = true;
    // Each takes the field's value and gives the new one: the record is byte-packed, so its
    // fields are copied, never bound to a reference.
    auto i32 = [&](const char* key, int32_t value) {
        // The getter stands left of the &&, so it runs even after an earlier failure. The other
        // way round, the first bad key would leave the fields after it unread.
        ok = GetInt(key, value) && ok;
        return value;
    };
    // Also serves keys that SetDefaults adds as doubles, such as T1_AIR, because their record
    // fields are fetched as floats.
    auto f32 = [&](const char* key, float value) {
        ok = GetFloat(key, value) && ok;
        return value;
    };
    auto f64 = [&](const char* key, double value) {
        ok = GetDouble(key, value) && ok;
        return value;
    };
    // Ignores the value passed in: the getter starts from false, so one that writes nothing gives
    // 0 here and not the record's default. The field only gets 0 or 1.
    auto u8 = [&](const char* key, uint8_t) -> uint8_t {
        bool value = false;
        ok = GetBool(key, value) && ok;
        return value ? 1 : 0;
    };

    ok = FillText("CFG_PATH", r.cfgPath, sizeof r.cfgPath, reportErrors) && ok;
    int32_t head = 1;
    head = i32("LASER_HEAD_NO", head);
    // Whatever is not 1 becomes head 2, so 0 or 7 in the file gives 2. LinkPorts::ForHead draws
    // the same line.
    r.headNumber = head == 1 ? 1 : 2;
    r.processForAir = i32("PROCESS_FOR_AIR", r.processForAir);
    r.performTemperatureCompensation = u8("PERFORM_TEMPERATURE_COMPENSATION", r.performTemperatureCompensation);
    r.emergencyShutdown = u8("EMERGENCY_SHUTDOWN", r.emergencyShutdown);
    r.ocbTemperatureLimitC = f32("OCB_TEMPERATURE_LIMIT_C", r.ocbTemperatureLimitC);
    r.ocbHumidityLimit = f32("OCB_HUMIDITY_LIMIT", r.ocbHumidityLimit);
    r.pbTemperatureLimit1C = f32("PB_TEMPERATURE_LIMIT_1_C", r.pbTemperatureLimit1C);
    r.pbTemperatureLimit2C = f32("PB_TEMPERATURE_LIMIT_2_C", r.pbTemperatureLimit2C);
    r.pbHumidityLimit = f32("PB_HUMIDITY_LIMIT", r.pbHumidityLimit);
    r.digTemperatureLimitC = f32("DIG_TEMPERATURE_LIMIT_C", r.digTemperatureLimitC);
    ok = FillText("OCB_COMM_PORT", r.ocbCommPort, sizeof r.ocbCommPort, reportErrors) && ok;
    ok = FillText("OCB_COMM_CFG", r.ocbCommCfg, sizeof r.ocbCommCfg, reportErrors) && ok;
    r.azAoDegToVolt = f32("AZ_AO_DEG_TO_VOLT", r.azAoDegToVolt);
    float unusedScale = 0.0f;  // read for the missing-key check, but the record keeps 1.0
    unusedScale = f32("AZ_AI_NEG_V_TO_DEG", unusedScale);
    unusedScale = f32("AZ_AI_POS_V_TO_DEG", unusedScale);
    r.t1Air = f32("T1_AIR", r.t1Air);
    r.ffAir = f32("FF_AIR", r.ffAir);
    // Column 0 holds the T1 value and column 1 the FF value of the gain named at the same index in
    // kWaterGains.
    for (int g = 0; g < 6; ++g) {
        r.waterGain[g][0] = f32(("T1_WATER_" + std::string(kWaterGains[g])).c_str(), r.waterGain[g][0]);
        r.waterGain[g][1] = f32(("FF_WATER_" + std::string(kWaterGains[g])).c_str(), r.waterGain[g][1]);
    }
    r.tempCompPoly2 = f64("TEMP_COMP_POLY2", r.tempCompPoly2);
    r.tempCompPoly1 = f64("TEMP_COMP_POLY1", r.tempCompPoly1);
    r.tempCompPoly0 = f64("TEMP_COMP_POLY", r.tempCompPoly0);
    r.laserStartTimeSec = f32("LASER_START_TIME_SEC", r.laserStartTimeSec);
    r.scannerShiftCts = f32("SCANNER_SHIFT_CTS", r.scannerShiftCts);
    r.elAngleFixedDeg = f32("EL_ANGLE_FIXED_DEG", r.elAngleFixedDeg);
    r.zdaToPpsMaxMsec = i32("ZDA_TO_PPS_MAX_MSEC", r.zdaToPpsMaxMsec);
    r.zdaUdpPort = i32("ZDA_UDP_PORT", r.zdaUdpPort);
    r.showTimeSyncErrors = u8("SHOW_TIME_SYNC_ERRORS", r.showTimeSyncErrors);
    r.minTimeDiffUpdateMsec = i32("MIN_TIME_DIFF_UPDATE_MSEC", r.minTimeDiffUpdateMsec);
    r.ctdTcpPort = i32("CTD_TCP_PORT", r.ctdTcpPort);
    r.triggerLevelVolt = f64("TRIGGER_LEVEL_VOLT", r.triggerLevelVolt);
    r.mfT0Position = i32("MF_T0_POSITION", r.mfT0Position);
    r.mfStartProc = i32("MF_START_PROC", r.mfStartProc);
    r.digRefPosT0Cnts = i32("DIG_REF_POS_T0_CNTS", r.digRefPosT0Cnts);
    r.t0MinHeightCnts = i32("T0_MIN_HEIGHT_CNTS", r.t0MinHeightCnts);
    for (int i = 0; i < 5; ++i) {
        r.scannerNegPolynom[i] = f64(("SCANNER_NEG_POLYNOM_" + std::to_string(i)).c_str(), r.scannerNegPolynom[i]);
        r.scannerPosPolynom[i] = f64(("SCANNER_POS_POLYNOM_" + std::to_string(i)).c_str(), r.scannerPosPolynom[i]);
    }
    // Fetched as 32 bits because that is what the getter fills, then narrowed to the field's 16
    // bits; the default 4 passes unchanged, but a value beyond 32767 would not.
    int32_t coupling = 0;
    coupling = i32("TRIGGER_COUPLING_TYPE", coupling);
    r.triggerCouplingType = static_cast<int16_t>(coupling);
    r.digitizerVoltageRangeV = f32("DIGITIZER_VOLTAGE_RANGE_V", r.digitizerVoltageRangeV);
    r.prfTuneWaitMs = i32("PRF_TUNE_WAIT_MS", r.prfTuneWaitMs);
    // The caller's record changes in this one step, after the last key, so it never holds a
    // half-filled set. Since this also happens when ok is false, the caller has to go by the
    // result.
    record = r;
    return ok;
}

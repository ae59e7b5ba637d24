/*
 * Reads named numbers out of the calibration text file. Each reader pairs key names with the
 * addresses of its results in a table, and Scan walks the file once, finds the key on each line,
 * parses its number and writes it straight through the matching pointer. True means that the file
 * could be opened, not that a key was found, so callers preset the values they want to fall back
 * on. The object holds only the logger, and no reader needs another to have run before.
 */
#include "sensor_gui/CalibrationFile.h"

#include "platform/PathMap.h"
#include "utils/MessageSink.h"
#include "utils/NumberText.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

constexpr const char* kProcessingOpenError = "ERROR, Processing, unable to open calibration file!";
constexpr const char* kScannerOpenError = "ERROR, Scanner: unable to open calibration file!";

}  // namespace

// Only '/' ends the search early; other signs are passed over, so "# T1 = 5" gives index 2 and
// still counts as a T1 line.
std::size_t CalibrationFile::FindKeyStart(std::string_view line)
{
    for (std::size_t i = 0; i < line.size(); ++i) {
        // isalnum is undefined for negative values, which a plain char can hold for bytes above
        // 127.
        if (std::isalnum(static_cast<unsigned char>(line[i])))
            return i;
        if (line[i] == '/')
            return std::string_view::npos;
    }
    return std::string_view::npos;
}

bool CalibrationFile::ParseValue(std::string_view line, std::size_t from, double& value)
{
    const std::size_t equals = line.find('=', from);
    if (equals == std::string_view::npos)
        return false;
    std::string run;
    // The run ends at the first other character, a tab, 'e', '+' or line end included: "T1 = 12.5
    // // ns" gives " 12.5 ", and "=1e-3" gives only "1".
    for (std::size_t i = equals + 1; i < line.size() && run.size() < 63; ++i) {
        const char c = line[i];
        if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.' && c != ' ' && c != '-')
            break;
        run += c;
    }
    if (run.empty())
        return false;
    value = numtext::ToDouble(run);
    return true;
}

bool CalibrationFile::Scan(const Key* keys, std::size_t count, const char* openError) const
{
    const std::filesystem::path path = platform::MapPath(kPath);
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "r"), &std::fclose);
    if (!file) {
        Log(logger_, kLevelError, "%s", openError);
        return false;
    }
    char piece[kLinePiece + 1];
    // The buffer holds 127 characters and the terminator; the rest of a longer line arrives as the
    // next piece and is searched for a key like a line of its own.
    while (std::fgets(piece, sizeof piece, file.get())) {
        const std::string_view line(piece);
        const std::size_t start = FindKeyStart(line);
        if (start == std::string_view::npos)
            continue;
        const std::string_view text = line.substr(start);
        for (std::size_t k = 0; k < count; ++k) {
            // This compares the beginning only, so "T1_X = 3" also counts as T1. The first hit
            // ends the table search: a name that begins another one must stand after it.
            if (text.rfind(keys[k].name, 0) != 0)
                continue;
            double value = 0.0;
            // A line without a usable number changes nothing, and when a key occurs twice the
            // later line wins.
            if (ParseValue(line, start, value)) {
                if (keys[k].d)
                    *keys[k].d = value;
                else
                    *keys[k].f = static_cast<float>(value);
            }
            break;
        }
    }
    return true;
}

bool CalibrationFile::ReadT1FF(double& t1, double& ff) const
{
    const Key keys[] = {{"T1", &t1, nullptr}, {"FF", &ff, nullptr}};
    return Scan(keys, 2, kProcessingOpenError);
}

bool CalibrationFile::ReadTimeCal(TimeCal& out) const
{
    TimeCal read = out;
    if (!ReadT1FF(read.T1, read.FF))
        return false;
    out = read;
    return true;
}

bool CalibrationFile::ReadAnalogKeys(AnalogCal& out) const
{
    const Key keys[] = {{"AZ_AO_DEG_TO_V", &out.AZ_AO_DEG_TO_V, nullptr},
                        {"AZ_AI_V_TO_DEG", &out.AZ_AI_V_TO_DEG, nullptr},
                        {"EL_AO_DEG_TO_V", &out.EL_AO_DEG_TO_V, nullptr},
                        {"EL_AI_V_TO_DEG", &out.EL_AI_V_TO_DEG, nullptr}};
    return Scan(keys, 4, kScannerOpenError);
}

bool CalibrationFile::ReadAnalogCal(AnalogCal& out) const
{
    AnalogCal read = out;
    if (!ReadAnalogKeys(read))
        return false;
    out = read;
    return true;
}

bool CalibrationFile::ReadInputScales(double& azAiVToDeg, double& elAiVToDeg) const
{
    // Seeded with the caller's values, so a key the file lacks hands them back unchanged; the two
    // output scales are read too and discarded.
    AnalogCal read;
    read.AZ_AI_V_TO_DEG = azAiVToDeg;
    read.EL_AI_V_TO_DEG = elAiVToDeg;
    if (!ReadAnalogCal(read))
        return false;
    azAiVToDeg = read.AZ_AI_V_TO_DEG;
    elAiVToDeg = read.EL_AI_V_TO_DEG;
    return true;
}

bool CalibrationFile::ReadTempComp(TempCompCal& out) const
{
    const Key keys[] = {{"TEMP_COMP_SLOPE", nullptr, &out.Slope}, {"TEMP_COMP_OFFSET", nullptr, &out.Offset}};
    return Scan(keys, 2, kScannerOpenError);
}

bool CalibrationFile::ReadTempCompSlope(float& slope) const
{
    const Key keys[] = {{"TEMP_COMP_SLOPE", nullptr, &slope}};
    return Scan(keys, 1, kScannerOpenError);
}

bool CalibrationFile::ReadGeometry(GeometryCal& out) const
{
    const Key keys[] = {{"X_OFFSET_M", nullptr, &out.X_OFFSET_M},
                        {"Y_OFFSET_M", nullptr, &out.Y_OFFSET_M},
                        {"Z_OFFSET_M", nullptr, &out.Z_OFFSET_M},
                        {"AZ_OFFSET_DEG", nullptr, &out.AZ_OFFSET_DEG},
                        {"EL_OFFSET_DEG", nullptr, &out.EL_OFFSET_DEG},
                        {"FRONT_GLASS_TO_MIRROR_CENTER_M", nullptr, &out.FRONT_GLASS_TO_MIRROR_CENTER_M},
                        {"FRONT_GLASS_TO_FRONT_SENSOR_M", nullptr, &out.FRONT_GLASS_TO_FRONT_SENSOR_M}};
    return Scan(keys, 7, kScannerOpenError);
}

bool CalibrationFile::ReadAll(TimeCal& time, AnalogCal& analog, TempCompCal& temp) const
{
    // Stops at the first failure; records filled before it keep their new values. The file is
    // opened anew for each of the three.
    return ReadTimeCal(time) && ReadAnalogCal(analog) && ReadTempComp(temp);
}

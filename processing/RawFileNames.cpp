/*
 * Builds the folder and file names of recordings from configuration text and a raw header.
 * RawFolderPath and RawFilePath pass each text field through SafeRawNameComponent before joining
 * it with backslashes, while the archive path and folder arguments are taken as they are.
 */
#include "processing/RawFileNames.h"

#include <cstdio>

std::string SafeRawNameComponent(std::string_view name) {
    const std::size_t end = name.find('\0');
    if (end != std::string_view::npos) name = name.substr(0, end);
    std::string safe;
    safe.reserve(name.size());
    bool onlyDots = !name.empty();
    for (char c : name) {
        // The unsigned value keeps bytes from 0x80 up out of the control-character test; as a
        // signed char they would be negative and count as below 0x20.
        const auto u = static_cast<unsigned char>(c);
        if (c != '.') onlyDots = false;
        safe.push_back((c == '\\' || c == '/' || c == ':' || u < 0x20 || u == 0x7F) ? '_' : c);
    }
    // ".." becomes "__", while "..a" keeps its dots because one other character is enough to clear
    // the flag.
    if (onlyDots) safe.assign(safe.size(), '_');
    return safe;
}

std::string RawFolderPath(std::string_view archivePath, const EnvCFG& env) {
    std::string path(archivePath);
    path += '\\';
    path += SafeRawNameComponent(CfgText(env.JobName));
    path += '\\';
    path += SafeRawNameComponent(CfgText(env.SubFolder));
    return path;
}

std::string RawFilePath(std::string_view folder, const RawFileHeader& header) {
    const TimeTag time = header.Time;
    const std::string tag = SafeRawNameComponent(CfgText(header.Env.FileTag));
    const char* prefix = "";
    bool withMilliseconds = false;
    switch (header.Scanner.ScanMode) {
        case SCAN_MODE_MOVING_1D: prefix = "CT_"; break;
        case SCAN_MODE_MOVING_RASTER: prefix = "WF_"; withMilliseconds = true; break;
        case SCAN_MODE_BOW_TIE: prefix = "BT_"; withMilliseconds = true; break;
        default: break;
    }
    // The longest text is 83 characters: the prefix 3, seven numbers of at most 11 each, and three
    // underscores.
    char stamp[96];
    if (withMilliseconds) {
        // The width 2 is a minimum: 7 milliseconds give "07", 123 give "123".
        std::snprintf(stamp, sizeof(stamp), "%s%02d%02d%02d_%02d%02d%02d_%02d_", prefix, time.GetMonth(),
                      time.GetDay(), time.GetYear(), time.GetHour(), time.GetMinute(), time.GetSecond(),
                      static_cast<int>(time.GetMilliseconds()));
    } else {
        std::snprintf(stamp, sizeof(stamp), "%s%02d%02d%02d_%02d%02d%02d_", prefix, time.GetMonth(), time.GetDay(),
                      time.GetYear(), time.GetHour(), time.GetMinute(), time.GetSecond());
    }
    std::string path(folder);
    path += '\\';
    path += stamp;
    path += tag;
    path += ".raw";
    return path;
}

/*
 * Turns a text file of switches into three flags. Each line is matched by prefix from its first
 * letter, digit or slash, so a line led by a slash matches none.
 */
#include "sensor_controller/StartupSwitches.h"

#include <cctype>
#include <cstdio>
#include <memory>
#include <string>

std::size_t SkipToKeyword(std::string_view line)
{
    for (std::size_t i = 0; i < line.size(); ++i) {
        // std::isalnum is undefined for negative values, which a plain char may hold for non-ASCII
        // bytes.
        const unsigned char c = static_cast<unsigned char>(line[i]);
        if (std::isalnum(c))
            return i;
        if (c == '/')
            return i;
    }
    return line.size();
}

void ReadStartupSwitches(const std::filesystem::path& file, bool& tempComp, bool& digCal, bool& printCfg)
{
    tempComp = true;
    digCal = true;
    printCfg = false;

    // The deleter closes the file on return and is not run for a null pointer.
    std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen(file.c_str(), "r"), &std::fclose);
    if (!in)
        return;
    // Lines are taken in pieces of at most 127 characters, as the switch names are short.
    char buffer[128];
    while (std::fgets(buffer, sizeof buffer, in.get())) {
        const std::string_view line(buffer);
        // "  NODIGCAL" gives position 2; a blank line gives its own size, for which substr returns
        // an empty view.
        const std::string_view keyword = line.substr(SkipToKeyword(line));
        if (keyword.starts_with("NOTEMPCOMP"))
            tempComp = false;
        else if (keyword.starts_with("NODIGCAL"))
            digCal = false;
        else if (keyword.starts_with("PRINTCFG"))
            printCfg = true;
    }
}

StartupSwitches ReadStartupSwitches(const std::filesystem::path& file)
{
    StartupSwitches switches;
    ReadStartupSwitches(file, switches.tempComp, switches.digCal, switches.printCfg);
    return switches;
}

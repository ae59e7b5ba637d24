#pragma once
// The start-up switch file "D:\ec_startup.txt": one switch a line, a '/' before the first
// letter or digit makes the line a comment. A switch is recognised by its beginning, so
// trailing text or a comment behind it does not matter.
#include <filesystem>
#include <string_view>

struct StartupSwitches {
    bool tempComp = true;   // NOTEMPCOMP clears it
    bool digCal = true;     // NODIGCAL clears it
    bool printCfg = false;  // PRINTCFG sets it
};

// Position of the first letter or digit of the line; a '/' met before it makes the line a
// comment and its own position is returned (the caller sees an empty keyword there).
std::size_t SkipToKeyword(std::string_view line);

// Sets the three flags to true, true, false, then applies the switch file (a missing file keeps
// the defaults).
void ReadStartupSwitches(const std::filesystem::path& file, bool& tempComp, bool& digCal, bool& printCfg);
StartupSwitches ReadStartupSwitches(const std::filesystem::path& file);

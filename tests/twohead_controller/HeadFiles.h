#pragma once
// Parameter files of a head for the tests: every key with a value of its own, so each field of
// the record can be told apart, written to $root/D/KVD/CFG/NXparams_ec.cfg.
#include "protocol/NXPacket.h"

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

// Key and value text, in the table order; distinct values for every key.
std::vector<std::pair<std::string, std::string>> GoodHeadKeys(int head);
// The file text: "KEY = value" lines, without the keys in `omit`, then `extra` lines.
std::string HeadFileText(int head, const std::set<std::string>& omit = {}, const std::string& extra = "");
std::filesystem::path HeadFilePath(const std::filesystem::path& root);
void WriteHeadFile(const std::filesystem::path& root, const std::string& text);
// The file scripts/sim-twohead writes for a head: matched to the simulator (2.2 degrees a volt
// on the drive, feedback read in degrees, T0 at 75 samples), CTD and ZDA on the given ports.
std::string SimHeadFileText(int head, uint16_t ctdPort, uint16_t zdaPort);
// A START the simulated head scans: laser power code 5, 527 samples, 500 lines of sight, one
// return, 7 degrees either side, range window 1.5 to 10 m.
NXGuiConfig SimScanStart();

#pragma once
// The texts of Ysolde's main window built from the heads' 199-byte status blocks: the three
// status lines, a head's line of the fault window, the graph titles and the scale labels, and
// the laser power a head's reported code stands for. Numbers are written locale-free.
#include "protocol/NXStatusBlock.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace ysolde {

using StatusBlock = std::array<uint8_t, nxstatus::kBlockSize>;

// Line 1116: head 1's system, power-board, CTD and packet values, and beside head 1's packet
// count head 2's ("Packet %d  #2 %d"), which no other line shows.
std::string SystemStatusLine(const StatusBlock& head1, const StatusBlock& head2);
// Lines 1117 and 1118: "Head #h --> Init state ..." of one head.
std::string HeadStatusLine(int head, const StatusBlock& block);
// "Head h: " and the names of the set fault bits in seven blank-separated fields; empty when the
// fault word is 0.
std::string FaultText(int head, const StatusBlock& block);
uint16_t FaultWord(const StatusBlock& block);
// The three status lines at their widest plausible values (every byte 255, the packet count
// 4294967295 of both heads, every float -888.8): what the window must find room for.
std::array<std::string, 3> WidestStatusLines();

// "Head #h - Range Graph" (type 0), "- Intensity Graph" (1), "- Profile Graph" (2), followed by
// "   DATA REPLAY MODE" in any replay mode.
std::string GraphTitle(int head, int graphType, int operationMode);
// "+1.5 m", "-2.0 m", "0 m".
std::string ScaleLabel(float value);

// The laser power of a reported code 1..12 (1..4, 100..400, 1000..4000); nothing for any other
// code, which a head must not be able to turn into a table index.
std::optional<int> LaserPowerOfCode(int code);
// "%4d" of the power, "   ?" for a code outside the table, "   0" for code 0 (laser off).
std::string LaserPowerText(int code);

}  // namespace ysolde

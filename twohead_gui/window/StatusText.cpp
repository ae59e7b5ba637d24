/*
 * Turns raw status blocks and plain codes into the strings the window shows. The functions keep no
 * state between calls: block values are read by byte offset through At, and F and D make them
 * text. The two status line builders put kGap between values, and WidestStatusLines runs those
 * same builders on an extreme block, so a value added to a line is measured too.
 */
#include "twohead_gui/window/StatusText.h"

#include "utils/NumberText.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace ysolde {

namespace {

// Copying the bytes lets T sit at any offset, aligned or not. The value is taken in the machine's
// own byte order, and nothing checks the range: offset plus sizeof(T) must stay within the block.
template <typename T>
T At(const StatusBlock& block, size_t offset)
{
    T value;
    std::memcpy(&value, block.data() + offset, sizeof(T));
    return value;
}

std::string F(const StatusBlock& block, size_t offset, int decimals)
{
    return numtext::Fixed(At<float>(block, offset), decimals);
}

// Taking an int makes a status byte print as a number: 0xFF gives "255", not a character.
std::string D(int value) { return std::to_string(value); }

// Must equal the gap StatusLineLabel splits at; shorter runs of blanks inside a value do not break
// it.
constexpr const char* kGap = "     ";

}  // namespace

std::string SystemStatusLine(const StatusBlock& s, const StatusBlock& head2)
{
    using namespace nxstatus;
    std::string line = "System ";
    line += s[kInitialised] == 1 ? "" : "NOT";
    line += std::string(" Initialized") + kGap + "Gain " + D(s[kGainCode]);
    line += std::string(kGap) + "Elec PB " + F(s, 40, 1) + "C";
    line += std::string(kGap) + "Elec PB " + F(s, 44, 1) + "%";
    line += std::string(kGap) + "Elec PB 5V " + F(s, 48, 1) + "V";
    line += std::string(kGap) + "Elec PB 3V " + F(s, 52, 1) + "V";
    line += std::string(kGap) + "CTD " + F(s, 56, 1) + "C";
    // The dbar value lies at 64 and the psu value at 60, so offsets do not rise along the line
    // here.
    line += std::string(kGap) + "CTD " + F(s, 64, 1) + "dbar";
    line += std::string(kGap) + "CTD " + F(s, 60, 1) + "psu";
    line += std::string(kGap) + "index " + F(s, 68, 2);
    // Head 2's count in the same value, so no window too narrow for the line parts them.
    line += std::string(kGap) + "Packet " + std::to_string(At<uint32_t>(s, kStatusRequestCount)) + "  #2 " +
            std::to_string(At<uint32_t>(head2, kStatusRequestCount));
    return line;
}

std::string HeadStatusLine(int head, const StatusBlock& s)
{
    using namespace nxstatus;
    std::string line = "Head #" + D(head) + " --> Init state " + (s[kInitialised] == 1 ? "OK" : "OFF");
    // Any byte but 1 shows as 0, so the field stays one digit wide.
    line += std::string(kGap) + "comm ctrl " + D(s[kControlConnection] == 1 ? 1 : 0);
    line += std::string(kGap) + "comm data " + D(s[kDataConnection] == 1 ? 1 : 0);
    line += std::string(kGap) + "Scan rate " + F(s, kScanRate, 1) + "Hz";
    line += std::string(kGap) + "OCB Init " + D(s[kOpticsInitialised]);
    line += std::string(kGap) + "OCB " + D(s[kOpticsBoardTemperature]) + "C";
    line += std::string(kGap) + "OCB " + D(s[kOpticsBoardHumidity]) + "%";
    line += std::string(kGap) + "OPB " + D(s[kOpticsPowerBoardTemperature]) + "C";
    line += std::string(kGap) + "Laser " + F(s, kLaserHeatSinkTemperature, 1) + "C";
    line += std::string(kGap) + "Dig " + F(s, kDigitizerTemperature, 1) + "C";
    line += std::string(kGap) + "Scan Az fault " + D(s[kScannerAzFault]);
    line += std::string(kGap) + "gain " + D(s[kOpticsGain]);
    line += std::string(kGap) + "laser state " + D(s[kLaserState]);
    return line;
}

std::array<std::string, 3> WidestStatusLines()
{
    using namespace nxstatus;
    StatusBlock block;
    // 0xFF is not 1, so the flags take their longer words, "NOT" and "OFF".
    block.fill(0xFF);
    const float wide = -888.8f;
    // Has to follow the fill and name every float the two builders read, since four 0xFF bytes
    // form a NaN.
    for (size_t at : {size_t{40}, size_t{44}, size_t{48}, size_t{52}, size_t{56}, size_t{60}, size_t{64}, size_t{68},
                      kScanRate, kLaserHeatSinkTemperature, kDigitizerTemperature})
        std::memcpy(block.data() + at, &wide, sizeof wide);
    return {SystemStatusLine(block, block), HeadStatusLine(1, block), HeadStatusLine(2, block)};
}

uint16_t FaultWord(const StatusBlock& block) { return At<uint16_t>(block, nxstatus::kFaultBits); }

std::string FaultText(int head, const StatusBlock& block)
{
    const uint16_t word = FaultWord(block);
    if (word == 0)
        return {};
    static constexpr struct {
        uint16_t bit;
        const char* name;
    } kNames[] = {{0x01, " OCB TEMP"},       {0x02, " OCB HUMID"},     {0x04, " ELEC PB TEMP 1"},
                  {0x08, " ELEC PB TEMP 2"}, {0x10, " ELEC PB HUMID"}, {0x20, " DIG TEMP"}};
    std::string text = head == 1 ? "Head 1: " : "Head 2: ";
    for (const auto& n : kNames) {
        // Unset bits add a blank too: 0x02 on head 1 gives the prefix, two blanks, " OCB HUMID"
        // and four more blanks.
        text += ' ';
        if (word & n.bit)
            text += n.name;
    }
    return text;
}

std::string GraphTitle(int head, int graphType, int operationMode)
{
    static constexpr const char* kKinds[] = {" - Range Graph", " - Intensity Graph", " - Profile Graph"};
    // Types other than 1 and 2 fall back to the range title, which keeps the index inside the
    // table.
    std::string title = "Head #" + D(head) + kKinds[graphType == 1 ? 1 : graphType == 2 ? 2 : 0];
    if (operationMode != 0)
        title += "   DATA REPLAY MODE";
    return title;
}

std::string ScaleLabel(float value)
{
    // Negative zero compares equal to zero and so gets no sign either.
    if (value == 0.0f || std::isnan(value))
        return "0 m";
    return std::string(1, value > 0.0f ? '+' : '-') + numtext::Fixed(std::fabs(value), 1) + " m";
}

std::optional<int> LaserPowerOfCode(int code)
{
    static constexpr int kPowers[12] = {1, 2, 3, 4, 100, 200, 300, 400, 1000, 2000, 3000, 4000};
    if (code < 1 || code > 12)
        return std::nullopt;
    // Codes count from 1: code 5 reads entry 4, which is 100.
    return kPowers[code - 1];
}

std::string LaserPowerText(int code)
{
    char text[16];
    const std::optional<int> power = LaserPowerOfCode(code);
    // Tested before the missing power, because code 0 has no table entry either and would
    // otherwise show as "   ?".
    if (code <= 0)
        return "   0";
    if (!power)
        return "   ?";
    std::snprintf(text, sizeof text, "%4d", *power);
    return text;
}

}  // namespace ysolde

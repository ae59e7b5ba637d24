// The file information list of a recording's header: its thirty entries, the gain names, the
// bow-tie scan size, and header texts that fill their whole field.
#include "point_viewer/files/FileInfoText.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace pollenar;

TEST(FileInfoText, GainCodesShowAsTheGainTableNamesThem)
{
    // Codes 1 to 6 show as their own number and 7 to 12 as a G name. Codes on either side of that
    // span, 0 and 13, and the largest byte, 255, must come out as unknown with the number in
    // brackets, not read past a table.
    const struct {
        uint8_t code;
        const char* text;
    } cases[] = {
        {1, "1"},      {3, "3"},      {6, "6"},      {7, "G300"},        {8, "G400"},          {9, "G1000"},
        {10, "G2000"}, {11, "G3000"}, {12, "G4000"}, {0, "unknown (0)"}, {13, "unknown (13)"}, {255, "unknown (255)"}};
    // The unary plus widens the byte to int, so a failure prints the code as a number and not as a
    // character.
    for (const auto& c : cases)
        EXPECT_EQ(GainText(c.code), c.text) << +c.code;
}

TEST(FileInfoText, ThirtyEntriesOfTheHeaderInOrder)
{
    // The braces zero the whole header, so a text field not set below is an empty string and a
    // number not set is 0.
    PlaybackHeader h{};
    h.Scanner.PointsPerLine = 250;
    h.Scanner.Lines = 100;
    h.Scanner.AzStart = -10.5f;
    h.Scanner.AzStop = 10.25f;
    h.Scanner.ElStart = -5.0f;
    h.Scanner.ElStop = 5.0f;
    // Mode 4 decides two entries: the scan type's name and the width in Scan Size, which is four
    // times the points per line, 4 * 250 = 1000.
    h.Scanner.ScanMode = 4;
    h.Digitizer.NumSamples = 1024;
    h.Digitizer.GainCode = 10;
    h.Processing.RefractiveIndex = 1.34;
    // Temperature, salinity and pressure are rounded to one decimal, so 12.34 shows as 12.3 and
    // 100.06 as 100.1, while angles keep three decimals and the index six.
    h.Processing.CtdTemperature = 12.34;
    h.Processing.CtdSalinity = 35.0;
    h.Processing.CtdPressure = 100.06;
    h.PanTilt.Pan = 45.0;
    h.PanTilt.Tilt = -10.0;
    h.PitchRoll.Pitch = 1.5;
    h.PitchRoll.Roll = -0.25;
    std::strcpy(h.Env.SerialNumber, "SN-0042");
    std::strcpy(h.Env.JobName, "Harbour");
    std::strcpy(h.Env.SubFolder, "Pier3");
    // A scan number below ten is padded to two digits, here 07.
    h.Env.ScanNumber = 7;
    std::strcpy(h.Env.ScanNote, "north wall");
    const std::vector<std::string> entries = FileInfoEntries("/data/Harbour/Pier3/0315_1200.raw", h);
    // The empty strings are spacer rows and count towards the thirty, so adding or dropping one
    // shifts the fixed positions 4, 5, 6 and 11 that the checks further down use. The tabs are
    // part of each text and differ from row to row.
    const std::vector<std::string> expected = {"\t File Configuration Parameters",
                                               "",
                                               "/data/Harbour/Pier3/0315_1200.raw",
                                               "",
                                               "Scan Type: \tMoving Bowtie",
                                               "Sensor: \t\tSN-0042",
                                               "Job: \t\tHarbour",
                                               "Scan Pos: \tPier3",
                                               "Scan Num: \t07",
                                               "Note: \t\tnorth wall",
                                               "",
                                               "Scan Size\t\t\t1000 X 100",
                                               "Az Start Opt\t\t-10.500 deg",
                                               "Az Stop Opt\t\t10.250 deg",
                                               "El Start Opt\t\t-5.000 deg",
                                               "El Stop Opt\t\t5.000 deg",
                                               "Samples Per Pulse\t\t1024",
                                               "",
                                               "Gain\t\t\tG2000",
                                               "CTD Index\t\t1.340000",
                                               "CTD Temp C\t\t12.3",
                                               "CTD Salinity psu\t\t35.0",
                                               "CTD Pressure dbar\t\t100.1",
                                               "",
                                               "Pan Angle\t\t45.000",
                                               "Tilt Angle\t\t\t-10.000",
                                               "",
                                               "Pitch Angle\t\t1.500",
                                               "Roll Angle\t\t-0.250",
                                               ""};
    EXPECT_EQ(entries, expected);
    EXPECT_EQ(entries.size(), kFileInfoEntries);

    // Outside the bow-tie mode the width is the plain 250 points per line; the same header is
    // reused, so only the mode can cause the change.
    h.Scanner.ScanMode = 0;
    EXPECT_EQ(FileInfoEntries("", h)[11], "Scan Size\t\t\t250 X 100");
    EXPECT_EQ(FileInfoEntries("", h)[4], "Scan Type: \tStable Raster");
    h.Scanner.ScanMode = 9;
    EXPECT_EQ(FileInfoEntries("", h)[4], "Scan Type: \tunknown (9)");
}

TEST(FileInfoText, TextsThatFillTheirFieldAreReadOnlyToItsEnd)
{
    PlaybackHeader h{};
    std::memset(h.Env.JobName, 'J', sizeof h.Env.JobName);  // no terminator; FileTag follows
    std::memset(h.Env.FileTag, 'T', sizeof h.Env.FileTag);
    std::memset(h.Env.SerialNumber, 'S', sizeof h.Env.SerialNumber);  // the block's last field
    const std::vector<std::string> entries = FileInfoEntries("x", h);
    // Exactly 24 letters, the field's full size: a T at the end would show that the read ran on
    // into FileTag.
    EXPECT_EQ(entries[6], "Job: \t\t" + std::string(24, 'J'));
    EXPECT_EQ(entries[5], "Sensor: \t\t" + std::string(24, 'S'));
}

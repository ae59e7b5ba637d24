// Tab-separated help texts and file-information entries lined up for a fixed-pitch font.
#include "point_viewer/TextColumns.h"

#include <gtest/gtest.h>

using namespace pollenar;

TEST(TextColumns, CellsOfABlockStartInOneColumnAndLastCellsRunOn)
{
    // Key cells of different widths, a continuation line (two leading tabs) and one indented
    // further (three): the descriptions line up, the continuations under them.
    const std::string block = "view controls - mouse\n\n\trotation\t- hold right mouse button\n\tpanning\t- hold left\n"
                              "\t\t- to pan vertically,\n\t\t\tor also CTRL";
    EXPECT_EQ(AlignTabColumns(block), "view controls - mouse\n"
                                      "\n"
                                      "    rotation  - hold right mouse button\n"
                                      "    panning   - hold left\n"
                                      "              - to pan vertically,\n"
                                      "                  or also CTRL");
    EXPECT_EQ(AlignTabColumns("left-arrow\t- a\nup-arrow\t- b\nA\t- c"), "left-arrow  - a\nup-arrow    - b\nA           - c");
    EXPECT_EQ(AlignTabColumns("no tabs at all"), "no tabs at all");
}

TEST(TextColumns, ValuesOfLabelledEntriesStartInOneColumn)
{
    const std::vector<std::string> entries = {"\t File Configuration Parameters", "", "/data/scan.raw", "Scan Type: \tStable",
                                              "Sensor: \t\tSN 12", "Scan Size\t\t\t90 X 40", "Tilt Angle\t\t\t0.000",
                                              "CTD Salinity psu\t\t35.0"};
    EXPECT_EQ(AlignLabelValues(entries),
              (std::vector<std::string>{"     File Configuration Parameters", "", "/data/scan.raw",
                                        "Scan Type:        Stable", "Sensor:           SN 12",
                                        "Scan Size         90 X 40", "Tilt Angle        0.000",
                                        "CTD Salinity psu  35.0"}));
}

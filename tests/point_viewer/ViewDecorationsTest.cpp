// The view's decoration switches and the arithmetic of the overlays: the toggles and their
// states, the marker sizes, where text rows and legend swatches go, and the overlay lines.
#include "point_viewer/view/ViewDecorations.h"

#include <gtest/gtest.h>

#include <array>

#include <string>
#include <vector>

using namespace pollenar;

TEST(ViewDecorations, GridTogglesAndTheLapGridsPlanes)
{
    ViewDecorations d;
    EXPECT_TRUE(d.wcoGridShown);
    d.ToggleGrid(1);  // hidden LAP grid: the plane stays
    EXPECT_EQ(d.lapGridOrientation, 0);
    d.ToggleGrid(2);
    EXPECT_TRUE(d.lapGridShown);
    // The plane starts at 0 and goes round through 1 and 2, but it steps only while the LAP grid
    // is shown.
    const int planes[] = {1, 2, 0};
    for (int expected : planes) {
        d.ToggleGrid(1);
        EXPECT_EQ(d.lapGridOrientation, expected);
    }
    d.ToggleGrid(0);
    EXPECT_FALSE(d.wcoGridShown);
    // A selector other than 0 and 1 acts on the LAP grid, so 7 hides it just as 2 would.
    d.ToggleGrid(7);
    EXPECT_FALSE(d.lapGridShown);
}

TEST(ViewDecorations, MarkerTogglesAndTheCombinedToggle)
{
    struct Flags {
        bool axes, com, lap, poi;
        int poiStyle;
        // EXPECT_EQ needs the comparison; the defaulted one covers every field, the POI style
        // included.
        bool operator==(const Flags&) const = default;
    };
    const auto flags = [](const ViewDecorations& d) {
        return Flags{d.wcoAxesShown, d.comMarkerShown, d.lapMarkerShown, d.poiMarkerShown, d.poiMarkerStyle};
    };
    // Selectors 0 to 3 flip one marker each; 4, 9 and -1 all take the combined toggle. That toggle
    // first looks whether the four flags agree. If they differ, as in the last row, everything
    // goes off and the style stays 0, because a style of 0 is replaced only when the markers are
    // switched on.
    const struct {
        Flags before;
        int selector;
        Flags after;
    } cases[] = {
        {{false, false, true, true, 1}, 0, {true, false, true, true, 1}},
        {{false, false, true, true, 1}, 1, {false, true, true, true, 1}},
        {{false, false, true, true, 1}, 2, {false, false, false, true, 1}},
        {{false, false, true, true, 1}, 3, {false, false, true, false, 1}},
        // the defaults differ: every marker off
        {{false, false, true, true, 1}, 4, {false, false, false, false, 1}},
        // all off: LAP and POI on, and a POI style of 0 becomes 1
        {{false, false, false, false, 0}, 4, {false, false, true, true, 1}},
        {{false, false, false, false, 5}, 4, {false, false, true, true, 5}},
        // all on: the world axes and COM off, LAP and POI flipped off
        {{true, true, true, true, 3}, 9, {false, false, false, false, 3}},
        {{true, false, false, false, 0}, -1, {false, false, false, false, 0}},
    };
    for (const auto& c : cases) {
        // Each row needs fresh decorations, since a toggle depends on the flags it finds.
        ViewDecorations d;
        d.wcoAxesShown = c.before.axes;
        d.comMarkerShown = c.before.com;
        d.lapMarkerShown = c.before.lap;
        d.poiMarkerShown = c.before.poi;
        d.poiMarkerStyle = c.before.poiStyle;
        d.ToggleMarker(c.selector);
        EXPECT_EQ(flags(d), c.after) << "selector " << c.selector;
    }
}

TEST(ViewDecorations, StylesGridHeightAndFonts)
{
    ViewDecorations d;
    // The styles run from 0 to 7, and a new object starts at 1.
    for (int i = 0; i < 7; ++i)
        d.StepPoiMarkerStyle();
    EXPECT_EQ(d.poiMarkerStyle, 0);  // 1 + 7 steps wraps after 7
    d.poiMarkerShown = false;
    d.StepPoiMarkerStyle();
    EXPECT_EQ(d.poiMarkerStyle, 0);  // a hidden marker keeps its style
    d.StepLapMarkerStyle();
    EXPECT_EQ(d.lapMarkerStyle, 1);
    d.ResetMarkerStyles();
    EXPECT_EQ(d.lapMarkerStyle, 0);
    EXPECT_EQ(d.poiMarkerStyle, 1);

    d.wcoGridShown = false;
    // Setting a height also shows the grid and raises it, whatever was switched off before.
    d.WcoGridToHeight(-3.5);
    EXPECT_TRUE(d.wcoGridShown);
    EXPECT_TRUE(d.wcoGridRaised);
    EXPECT_EQ(d.GroundHeight(), -3.5);
    // Lowering the grid puts the ground at 0 even though a height of -3.5 was set; GroundHeight
    // follows it only while the grid is raised.
    d.ToggleWcoGridRaised();
    EXPECT_EQ(d.GroundHeight(), 0.0);
    d.wcoGridShown = false;
    d.ToggleWcoGridRaised();  // hidden: shown and raised
    EXPECT_TRUE(d.wcoGridShown && d.wcoGridRaised);
    // The reset lowers the grid as well as clearing its origin.
    d.ResetGridOrigin();
    EXPECT_FALSE(d.wcoGridRaised);
    EXPECT_EQ(d.wcoGridOrigin, (Vec3d{}));

    const int fonts[] = {1, 2, 0};
    for (int expected : fonts) {
        d.StepOverlayFont();
        EXPECT_EQ(d.overlayFont, expected);
    }
}

TEST(ViewDecorations, MarkersNeverShrinkBelowFiveMillimetres)
{
    // The half size is 0.005 of the distance, with 0.005 as its floor: 100.0 gives 0.5 and 2.0
    // gives 0.01, while 0.5 would give 0.0025 and is held at the floor.
    const struct {
        double distance;
        double half;
    } cases[] = {{0.0, 0.005}, {0.5, 0.005}, {1.0, 0.005}, {2.0, 0.01}, {100.0, 0.5}};
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(MarkerHalfSize(c.distance), c.half) << c.distance;
    EXPECT_DOUBLE_EQ(AxisLength(19.0), 1.0);
    EXPECT_DOUBLE_EQ(LetterSize(11.0), 1.0);
}

TEST(ViewDecorations, OverlayRowsCellsAndSwatches)
{
    ViewDecorations d;
    // With the layers overlay shown, both blocks start nine rows further down. The diagnostics
    // start four rows after the mode lines, which leaves one row free below those three lines: 10
    // + 4 = 14 and 1 + 4 = 5.
    const struct {
        bool layers;
        int modeRow;
        int diagnosticsRow;
    } rows[] = {{true, 10, 14}, {false, 1, 5}};
    for (const auto& r : rows) {
        d.layersOverlayShown = r.layers;
        EXPECT_EQ(d.ModeLinesRow(), r.modeRow);
        EXPECT_EQ(d.DiagnosticsRow(), r.diagnosticsRow);
    }
    d.layersOverlayShown = false;
    EXPECT_FALSE(d.OverlaysDrawn());
    // Forced mode lines are enough on their own to have the overlays drawn.
    d.modeLinesForced = true;
    EXPECT_TRUE(d.OverlaysDrawn());

    // Pixel y counts up from the bottom, so later rows have smaller values. Rows are 15 pixels
    // apart: row 1 is at 595 - 15 = 580 and row 10 at 595 - 150 = 445. In the 803-pixel view
    // column 2 starts at 10 + 2 * 160 = 330.
    EXPECT_EQ(CellPixel(800, 600, 0, 1).x, 10);
    EXPECT_EQ(CellPixel(800, 600, 0, 1).y, 580);
    EXPECT_EQ(CellPixel(803, 600, 2, 10).x, 330);
    EXPECT_EQ(CellPixel(803, 600, 2, 10).y, 445);
    // Swatches go down in steps of 24 pixels and each name sits 5 pixels above its swatch's y: the
    // last pair is at 474 and 479.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(LegendSwatchY(600, i), 570 - 24 * i);
        EXPECT_EQ(LegendNameY(600, i), 575 - 24 * i);
    }
}

TEST(ViewDecorations, ModeLinesAndLongLinesAreCut)
{
    // The three lines depend on one input each: tabUp picks what is panned, lapCentric what the
    // rotation turns about, and the mode names the selection. A mode without a name, such as 3,
    // still gives a line.
    const struct {
        bool tabUp;
        bool lapCentric;
        int mode;
        std::array<std::string, 3> lines;
    } cases[] = {
        {true, true, 10, {"PAN: scene", "RTZ: scene", "SEL: SET POI"}},
        {false, false, 4, {"PAN: POI", "RTZ: POI", "SEL: RULER 1"}},
        {true, false, 7, {"PAN: scene", "RTZ: POI", "SEL: LEICA RULER 2"}},
        {true, true, 9, {"PAN: scene", "RTZ: scene", "SEL: SET COV"}},
        {true, true, 3, {"PAN: scene", "RTZ: scene", "SEL: <unknown>"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ModeLines(c.tabUp, c.lapCentric, c.mode), c.lines) << c.mode;

    // A text longer than the limit loses its end and keeps its first 255 characters.
    const std::string name(1000, 'n');
    const std::string cut = OverlayText("%s", name.c_str());
    EXPECT_EQ(cut, std::string(255, 'n'));
    EXPECT_EQ(OverlayText("%s", "short"), "short");
}

TEST(ViewDecorations, DiagnosticsWithoutLayersShowZeroCounts)
{
    DiagnosticsInput in;
    in.distance = 55.0;
    // The eye is 5 from the POI at the origin, and that is what the LFP / POI line shows. The
    // distance of 55 is printed as it was passed in and is not worked out from the eye.
    in.eye = {3.0, 4.0, 0.0};
    const std::vector<std::string> lines = DiagnosticsLines(in);
    // Numbers are padded to a fixed width, so the columns stand still while the values change. The
    // order matters too: the checks below pick lines by index, with the layer counts starting at
    // 7.
    const std::vector<std::string> expected = {
        "Elev/Rotation/Dist =   0.00   0.00  55.00",
        "LookAt Point (COV) =   0.00   0.00   0.00",
        "LookFrom Point     =   3.00   4.00   0.00",
        "Point Of Interest  =   0.00   0.00   0.00",
        "Center Of Mass     =   0.00   0.00   0.00",
        "LAP / POI distance =   0.00",
        "LFP / POI distance =   5.00",
        "Layer 1 Num Points =        0",
        "Layer 2 Num Points =        0",
        "Layer 3 Num Points =        0",
        "Layer 4 Num Points =        0",
        "Layer 5 Num Points =        0",
        "Num Points Total   =        0",
        "Point Extents in X =   0.00   0.00",
        "Point Extents in Y =   0.00   0.00",
        "Point Extents in Z =   0.00   0.00",
        "CoR Grid plane     = XY-plane",
    };
    EXPECT_EQ(lines, expected);

    // A negative count is shown as 0 and also left out of the total: 10 + 0 + 2250000 + 5 =
    // 2250015.
    in.counts = {10, 0, 2250000, -1, 5};
    in.lapGridOrientation = 2;
    // Angles come in as radians and are printed in degrees, so pi / 2 must read 90.00.
    in.elevation = 3.14159265358979323846 / 2;
    const std::vector<std::string> counted = DiagnosticsLines(in);
    EXPECT_EQ(counted[0], "Elev/Rotation/Dist =  90.00   0.00  55.00");
    EXPECT_EQ(counted[9], "Layer 3 Num Points =  2250000");
    EXPECT_EQ(counted[10], "Layer 4 Num Points =        0");
    EXPECT_EQ(counted[12], "Num Points Total   =  2250015");
    // Orientation 2 is the XZ-plane; the default of 0 gave the XY-plane above.
    EXPECT_EQ(counted[16], "CoR Grid plane     = XZ-plane");
}

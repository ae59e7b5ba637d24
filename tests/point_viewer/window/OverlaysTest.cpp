// The view's decorations and text overlays under xvfb-run: where the mode lines and the
// diagnostics go, the legend's swatches in the frame, the diagnostics with no layer, the keys
// that switch them, and a screenshot of the main window with each overlay.
#include "point_viewer/window/CChildView.h"
#include "point_viewer/window/CMainFrame.h"

#include "tests/guikit/GuiTestSupport.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QTest>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

using namespace pollenar;

namespace {

// Three layers for the legend: 1 built and shown, 2 built and hidden, 3 not built.
struct LegendLayers : LayerDrawing {
    void Draw(GLenum) override {}
    bool IsBuilt(int layer) const override { return layer == 0 || layer == 1; }
    bool IsEnabled(int layer) const override { return layer == 0; }
    void GetLayerInfo(std::array<LayerInfo, 5>& out) const override
    {
        // The flags come from the two overrides above, so both ways of asking about a layer agree.
        // Names and colours of layers 2 to 5 are left as the caller passed them in.
        for (int i = 0; i < 5; ++i) {
            out[i].built = IsBuilt(i);
            out[i].enabled = IsEnabled(i);
        }
        // The red component sits in the low byte: 0x0000FF is read back from the swatch as
        // QColor(255, 0, 0), and 0x00FF00 as QColor(0, 255, 0).
        out[0].startColour = 0x0000FFu;  // red
        out[0].endColour = 0x00FF00u;    // green
        std::strcpy(out[0].fileName, "C:\\KVD\\tanks.las");
    }
    int32_t GetDisplayedCount(int layer) const override { return layer == 0 ? 1234 : 0; }
};

// gtest builds a new fixture for each test, so a test starts with its own main window and view,
// not with the one an earlier test switched about.
class Overlays : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!qApp)
            GTEST_SKIP() << "no X display: run the OpenGL view tests under xvfb-run -a";
        frame.resize(900, 700);
        frame.show();
        view().SetHeldKeys({});
        // Answers at once in place of a box that would wait for a user.
        view().messageBox = [](const QString&, bool) { return true; };
        // Painting happens in the event loop, so the tests start only after a first frame. A
        // timeout here is fatal, and gtest then does not run the test body.
        ASSERT_TRUE(guitest::WaitUntil([&] { return view().isValid() && view().FramesPainted() > 0; }));
    }

    CChildView& view() { return *frame.View(); }

    void Frame()
    {
        // Taken before the redraw is asked for, so a paint that happens at once still counts as a
        // newer frame.
        const int before = view().FramesPainted();
        view().Redraw();
        ASSERT_TRUE(guitest::WaitUntil([&] { return view().FramesPainted() > before; }));
    }

    // The overlay's rows by their first words.
    int YOf(const std::string& start)
    {
        // rfind with position 0 tries only the start of the text, which makes this a prefix test.
        // The first matching line wins, and -1 stands for a text that was not drawn.
        for (const auto& line : view().LastOverlay())
            if (line.text.rfind(start, 0) == 0)
                return line.y;
        return -1;
    }

    CMainFrame frame;
};

}  // namespace

TEST_F(Overlays, ModeLinesAndDiagnosticsMoveDownUnderTheLegend)
{
    const int H = view().ClientHeight();
    // Rows are 15 pixels high and y counts up from the bottom edge. With the legend on, the mode
    // lines take rows 10 to 12 (H - 155 to H - 185) and the diagnostics start at row 14 (H - 215).
    // Without it they move up to rows 1 and 5 (H - 20 and H - 80).
    const struct {
        bool layers;
        bool diagnostics;
        int modeRow;
        int diagnosticsRow;  // 0: not drawn
    } cases[] = {{true, false, 10, 0}, {true, true, 10, 14}, {false, true, 1, 5}};
    for (const auto& c : cases) {
        view().Decorations().layersOverlayShown = c.layers;
        view().Decorations().diagnosticsOverlayShown = c.diagnostics;
        Frame();
        EXPECT_EQ(YOf("PAN: scene"), H - (15 * c.modeRow + 5)) << c.layers << c.diagnostics;
        EXPECT_EQ(YOf("RTZ: POI"), H - (15 * (c.modeRow + 1) + 5));  // mode 0 without Space
        EXPECT_EQ(YOf("SEL: SET POI"), H - (15 * (c.modeRow + 2) + 5));
        EXPECT_EQ(YOf("Elev/Rotation/Dist"), c.diagnosticsRow ? H - (15 * c.diagnosticsRow + 5) : -1);
    }
    // Everything off: no text at all; ctrl-h forces the mode lines back.
    view().Decorations().layersOverlayShown = false;
    view().Decorations().diagnosticsOverlayShown = false;
    Frame();
    EXPECT_TRUE(view().LastOverlay().empty());
    QTest::keyClick(&view(), Qt::Key_H, Qt::ControlModifier);
    Frame();
    // Row 1 again, 15 * 1 + 5 = 20 below the top, because the legend is still off.
    EXPECT_EQ(YOf("PAN: scene"), H - 20);
}

TEST_F(Overlays, WithoutALayerTheDiagnosticsCountNothing)
{
    view().Decorations().diagnosticsOverlayShown = true;
    Frame();
    std::vector<std::string> texts;
    for (const auto& line : view().LastOverlay())
        texts.push_back(line.text);
    // Whole lines are compared, so the padding counts too: a count fills nine characters after the
    // equals sign, a coordinate seven.
    for (const char* expected : {"Layer 1 Num Points =        0", "Layer 5 Num Points =        0",
                                 "Num Points Total   =        0", "Center Of Mass     =   0.00   0.00   0.00"})
        EXPECT_NE(std::find(texts.begin(), texts.end(), expected), texts.end()) << expected;
}

TEST_F(Overlays, TheLegendShowsEachLayersState)
{
    LegendLayers layers;
    // The view goes on using this local object for later frames and outlives it, so the pointer
    // has to be taken back before the test ends.
    view().SetRenderer(&layers);
    Frame();
    const QImage image = view().GrabFrame();
    const int H = image.height();
    // QImage rows run from the top while the legend's positions run from the bottom: yFromBottom 0
    // reads row H - 1.
    const auto at = [&](int x, int yFromBottom) { return QColor(image.pixel(x, H - 1 - yFromBottom)); };
    const int y0 = LegendSwatchY(H, 0);
    EXPECT_EQ(at(10 + 9, y0 + 9), QColor(255, 0, 0));  // layer 1: filled in its colours
    EXPECT_EQ(at(34 + 9, y0 + 9), QColor(0, 255, 0));
    const int y1 = LegendSwatchY(H, 1);
    EXPECT_EQ(at(10 + 3, y1 + 15), QColor(0, 0, 0));  // layer 2: a black triangle (never enabled)
    const int y2 = LegendSwatchY(H, 2);
    // The samples lie on the left and bottom edges of the swatch. The tolerance of 1 allows for
    // rounding of the colour to a byte.
    EXPECT_NEAR(at(10, y2 + 10).red(), 179, 1);  // layer 3: a grey outline
    EXPECT_NEAR(at(10 + 10, y2).red(), 179, 1);
    // One pixel left of the edge and the middle of the swatch stay black, so the outline starts at
    // x = 10 and is not filled.
    EXPECT_EQ(at(9, y2 + 10), QColor(0, 0, 0));
    EXPECT_EQ(at(10 + 10, y2 + 10), QColor(0, 0, 0));
    bool named = false;
    // Text and position must match on the same line. The name starts at x = 58, one 24-pixel step
    // after the swatches at 10 and 34.
    for (const auto& line : view().LastOverlay())
        named = named || (line.text == "C:\\KVD\\tanks.las" && line.x == 58 && line.y == LegendNameY(H, 0));
    EXPECT_TRUE(named);
    view().Decorations().diagnosticsOverlayShown = true;
    Frame();
    // The total is 1234 from layer 1 plus 0 from the others; it is part of the prefix, so a wrong
    // sum gives -1 and fails.
    EXPECT_GT(YOf("Num Points Total   =     1234"), 0);
    view().SetRenderer(nullptr);
}

TEST_F(Overlays, KeysSwitchTheDecorations)
{
    // A reference to the view's own state, so the checks below see what each key has just changed.
    ViewDecorations& d = view().Decorations();
    // The cases run in order on the same state and build on each other: ctrl-g hides the world
    // grid that u later shows again, and shift-b hides the POI marker before t is tried. Moving a
    // case can change what the next ones should find.
    const struct {
        int key;
        Qt::KeyboardModifiers modifiers;
        // 0 sends the click by key code instead of by character.
        char typed;  // a plain or shifted letter's text
        std::function<bool()> check;
    } cases[] = {
        {Qt::Key_G, {}, 'g', [&] { return d.lapGridShown; }},
        {Qt::Key_G, Qt::ShiftModifier, 'G', [&] { return d.lapGridOrientation == 1; }},
        {Qt::Key_G, Qt::ControlModifier, 0, [&] { return !d.wcoGridShown; }},
        {Qt::Key_B, {}, 'b', [&] { return !d.lapMarkerShown; }},
        {Qt::Key_B, Qt::ShiftModifier, 'B', [&] { return !d.poiMarkerShown; }},
        {Qt::Key_B, Qt::ControlModifier, 0, [&] { return d.wcoAxesShown; }},
        {Qt::Key_B, Qt::ControlModifier | Qt::ShiftModifier, 0, [&] { return d.comMarkerShown; }},
        {Qt::Key_T, {}, 't', [&] { return d.poiMarkerStyle == 1; }},  // hidden POI marker: unchanged
        {Qt::Key_U, {}, 'u', [&] { return d.wcoGridRaised && d.wcoGridShown && d.wcoGridOrigin[2] == -2.0; }},
        {Qt::Key_U, Qt::ShiftModifier, 'U', [&] { return !d.wcoGridRaised; }},
        {Qt::Key_H, {}, 'h', [&] { return !d.layersOverlayShown; }},
        {Qt::Key_H, Qt::ShiftModifier, 'H', [&] { return d.diagnosticsOverlayShown; }},
        {Qt::Key_Return, {}, 0, [&] { return d.overlayFont == 1; }},
        {Qt::Key_Return, Qt::ShiftModifier, 0, [&] { return d.cameraDiagnosticShown; }},
    };
    // The z of -2 is the height that the u case expects the raised grid to take.
    view().Camera().poi = {1.0, 1.0, -2.0};
    int i = 0;
    for (const auto& c : cases) {
        // The view keeps its own record of held keys, so it is set to agree with the modifiers
        // before the click.
        view().SetHeldKeys({false, c.modifiers.testFlag(Qt::ShiftModifier), false, false});
        if (c.typed)
            QTest::keyClick(&view(), c.typed, c.modifiers);
        else
            QTest::keyClick(&view(), static_cast<Qt::Key>(c.key), c.modifiers);
        EXPECT_TRUE(c.check()) << "case " << i;
        ++i;
    }
    // The menu's grid and axes commands: the world grid and the combined marker toggle.
    frame.Action(32816)->trigger();  // u showed it again
    EXPECT_FALSE(d.wcoGridShown);
    // At this point the axes and the centre of mass marker are on, the LAP and POI markers off.
    frame.Action(32818)->trigger();  // markers differ: all off
    EXPECT_FALSE(d.wcoAxesShown || d.comMarkerShown || d.lapMarkerShown || d.poiMarkerShown);
    frame.Action(32822)->trigger();  // all off: LAP and POI shown
    EXPECT_TRUE(d.lapMarkerShown && d.poiMarkerShown);
    frame.Action(32826)->trigger();
    EXPECT_TRUE(d.layersOverlayShown);
    frame.Action(32824)->trigger();
    EXPECT_FALSE(d.diagnosticsOverlayShown);
    Frame();  // the camera diagnostic and the raised grid draw without a fault
}

TEST_F(Overlays, ScreenshotsOfEachOverlay)
{
    LegendLayers layers;
    view().SetRenderer(&layers);
    ViewDecorations& d = view().Decorations();
    view().Camera().poi = {2.0, 1.0, -1.0};
    view().Camera().lap = {0.0, 0.0, 0.0};
    view().Camera().distance = 8.0;
    view().Camera().UpdateEyePoint();
    // Each step adds to the ones before, so the diagnostics stay on in the later pictures until
    // the last step resets everything.
    const struct {
        const char* name;
        std::function<void()> set;
    } shots[] = {
        {"pollenar_overlay_legend.png", [&] {}},
        {"pollenar_overlay_diagnostics.png", [&] { d.diagnosticsOverlayShown = true; }},
        {"pollenar_overlay_markers.png",
         [&] {
             d.wcoAxesShown = d.comMarkerShown = true;
             d.lapMarkerStyle = 7;
             d.poiMarkerStyle = 7;
             d.lapGridShown = true;
         }},
        {"pollenar_overlay_raised_grid.png", [&] { d.WcoGridToHeight(-1.0); }},
        {"pollenar_overlay_camera_diagnostic.png", [&] { d.cameraDiagnosticShown = true; }},
        {"pollenar_overlay_mode_lines_only.png",
         [&] {
             // Assigning through the reference puts the view's own decorations back to their
             // defaults.
             d = ViewDecorations{};
             d.layersOverlayShown = false;
             d.modeLinesForced = true;
         }},
    };
    for (const auto& shot : shots) {
        shot.set();
        Frame();
        // The frame's widgets, with the view's frame as it was just drawn in its place.
        QImage picture = frame.grab().toImage();
        {
            // The inner block ends the painter before the picture is saved. mapTo finds where the
            // view's top left corner lies in the window.
            QPainter painter(&picture);
            painter.drawImage(view().mapTo(&frame, QPoint(0, 0)), view().GrabFrame());
        }
        ASSERT_FALSE(picture.isNull());
        EXPECT_TRUE(picture.save(guitest::ScreenshotPath(shot.name))) << shot.name;
    }
    view().SetRenderer(nullptr);
}

TEST_F(Overlays, TheRaisedGridLiesAtItsHeightInItsOwnColour)
{
    ViewDecorations& d = view().Decorations();
    d = ViewDecorations{};
    // With the legend and these markers off, they cannot add pixels to the colour counts.
    d.layersOverlayShown = d.lapMarkerShown = d.poiMarkerShown = false;
    view().Camera().lap = {0.0, 0.0, 0.0};
    view().Camera().distance = 30.0;
    view().Camera().TopView();
    view().Camera().UpdateEyePoint();
    // Pixels of the grid's minor colour: (0.11, 0.16, 0.25) lying, (0.2, 0.16, 0.19) raised.
    const auto count = [&](int r, int g, int b) {
        // A new picture for each count, so it shows the state set just before the call. The match
        // is exact: 0.11, 0.16 and 0.25 times 255 round to 28, 41 and 64, and the raised 0.2, 0.16
        // and 0.19 to 51, 41 and 48.
        const QImage image = view().GrabFrame();
        int n = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                n += QColor(image.pixel(x, y)) == QColor(r, g, b) ? 1 : 0;
        return n;
    };
    const int lying = count(28, 41, 64);
    EXPECT_GT(lying, 0);
    EXPECT_EQ(count(51, 41, 48), 0);
    // Height 0 is where the grid already lay, so the colour alone tells raised from lying.
    d.WcoGridToHeight(0.0);
    const QImage atZero = view().GrabFrame();
    EXPECT_GT(count(51, 41, 48), 0);
    EXPECT_EQ(count(28, 41, 64), 0);
    // Farther from the eye the same cells come closer together: the frame changes.
    d.WcoGridToHeight(-20.0);
    // Both pictures show a raised grid in the same colour, so the difference comes from the
    // height: seen from above, the grid is now about 50 from the eye instead of 30.
    EXPECT_NE(view().GrabFrame(), atZero);
}

// Picking, measuring and the camera controls in a real view under xvfb-run: synthetic layers,
// a known camera, double clicks with Space, Tab or Shift held, the hot keys and the mouse.
#include "point_viewer/window/CChildView.h"
#include "point_viewer/window/LayerRenderer.h"
#include "point_viewer/window/PointViewDialogs.h"

#include "devices/SimWorld.h"
#include "point_viewer/files/LasFile.h"
#include "tests/guikit/GuiTestSupport.h"
#include "tests/support/NodeTools.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPaths.h"

#include <GL/gl.h>
#include <GL/glu.h>
#include <QApplication>
#include <QTest>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace pollenar;

namespace {

class Picking : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!qApp)
            GTEST_SKIP() << "no X display: run the OpenGL view tests under xvfb-run -a";
        ASSERT_TRUE(store.AllocatePoints());
        ::LayerSettings& s = store.GetLayer(0)->stored;
        s.StartColour = 0x00FFFFFFu;
        s.EndColour = 0x00FFFFFFu;
        s.PointSize = 1;
        s.ShowSaturated = 1;
        s.Enabled = 1;
        renderer.SetEnabled(0, true);
        // Only the points are bright: the frames are searched for them pixel by pixel.
        ViewDecorations& quiet = view.Decorations();
        quiet.layersOverlayShown = quiet.wcoGridShown = quiet.lapMarkerShown = quiet.poiMarkerShown = false;
        view.SetRenderer(&renderer);
        view.EnableLayerDrawing();
        view.resize(400, 300);
        view.show();
        ASSERT_TRUE(guitest::WaitUntil([&] { return view.isValid() && view.FramesPainted() > 0; }));
        view.Camera().lap = {0.0, 0.0, 0.0};
        view.Camera().distance = 20.0;
        view.messageBox = [this](const QString& text, bool) {
            messages.push_back(text.toStdString());
            return answer;
        };
    }

    void Fill(const std::vector<ProcessedPoint>& points)
    {
        PtArray& array = *store.Points(0);
        array.SetCount(0);
        for (ProcessedPoint p : points) {
            p.valid = 1;
            ASSERT_TRUE(array.Append(&p, 1));
        }
        store.GetLayer(0)->stored.Enabled = 1;
        renderer.BuildColorTables(0);
        Frame();
    }

    void Frame()
    {
        renderer.MarkDirty(-1);
        const int before = view.FramesPainted();
        view.Redraw();
        ASSERT_TRUE(guitest::WaitUntil([&] { return view.FramesPainted() > before; }));
    }

    // The window pixel (Qt's, rows from the top) where the view draws a world point.
    QPoint WindowPixel(double x, double y, double z)
    {
        GLdouble model[16], projection[16];
        GLint viewport[4];
        Matrices(model, projection, viewport);
        GLdouble wx = 0, wy = 0, wz = 0;
        gluProject(x, y, z, model, projection, viewport, &wx, &wy, &wz);
        return {static_cast<int>(std::floor(wx)), view.ClientHeight() - 1 - static_cast<int>(std::floor(wy))};
    }

    // A world point drawn exactly at a window pixel, at the depth of the look-at point.
    ProcessedPoint PointAtPixel(int px, int py)
    {
        GLdouble model[16], projection[16];
        GLint viewport[4];
        Matrices(model, projection, viewport);
        GLdouble wx, wy, depth;
        const Vec3d& lap = view.Camera().lap;
        gluProject(lap[0], lap[1], lap[2], model, projection, viewport, &wx, &wy, &depth);
        GLdouble x, y, z;
        gluUnProject(px + 0.5, view.ClientHeight() - 1 - py + 0.5, depth, model, projection, viewport, &x, &y, &z);
        ProcessedPoint p;
        p.x = static_cast<float>(x);
        p.y = static_cast<float>(y);
        p.z = static_cast<float>(z);
        return p;
    }

    void Matrices(GLdouble* model, GLdouble* projection, GLint* viewport)
    {
        view.makeCurrent();
        view.Camera().UpdateEyePoint();
        glMatrixMode(GL_PROJECTION);
        glLoadIdentity();
        gluPerspective(view.Camera().fieldOfView, view.AspectRatio(), view.Camera().nearPlane, view.Camera().farPlane);
        const Vec3d& e = view.Camera().eye;
        const Vec3d& l = view.Camera().lap;
        gluLookAt(e[0], e[1], e[2], l[0], l[1], l[2], 0, 0, 1);
        glGetDoublev(GL_PROJECTION_MATRIX, projection);
        glMatrixMode(GL_MODELVIEW);
        glLoadIdentity();
        glGetDoublev(GL_MODELVIEW_MATRIX, model);
        viewport[0] = 0;
        viewport[1] = 0;
        viewport[2] = view.ClientWidth();
        viewport[3] = view.ClientHeight();
        view.doneCurrent();
    }

    LayerStore store{1024};  // room for a plate scanned a centimetre apart
    LayerRenderer renderer{store};
    CChildView view;
    std::vector<std::string> messages;
    bool answer = true;
};

}  // namespace

TEST_F(Picking, RingsAroundTheCursor)
{
    Fill({PointAtPixel(200, 150), PointAtPixel(100, 60), PointAtPixel(298, 198), PointAtPixel(302, 201)});
    EXPECT_EQ(view.PickAt({200, 150}), 0u) << "ring 0, the first point of the first layer";
    EXPECT_EQ(view.PickAt({97, 60}), 1u) << "ring 3, three pixels to the right of the point";
    // Two points in ring 2 of (300, 200): one two columns left (and two rows up the window),
    // one two columns right and one row down, nearer. The left column is searched first.
    EXPECT_EQ(view.PickAt({300, 200}), 2u);
    EXPECT_EQ(view.PickAt({30, 250}), std::nullopt) << "background";
    EXPECT_EQ(view.PickAt({100, 70}), std::nullopt) << "ten pixels away is too far";
}

TEST_F(Picking, ABackgroundDoubleClickChangesNothingAndSaysNothing)
{
    Fill({PointAtPixel(200, 150)});
    const Vec3d poi = view.Camera().poi;
    view.DoubleClickAt({20, 20});
    EXPECT_EQ(view.Camera().poi, poi);
    EXPECT_TRUE(messages.empty());
    view.DoubleClickAt({200, 150});
    const ProcessedPoint& p = (*store.Points(0))[0];
    EXPECT_EQ(view.Camera().poi, (Vec3d{p.x, p.y, p.z}));  // SET POI is the first mode
}

TEST_F(Picking, RulersMeasureAndTheModesFallBack)
{
    ProcessedPoint origin;
    ProcessedPoint far;
    far.x = 3.0f;
    far.y = 4.0f;
    view.Camera().distance = 30.0;
    Fill({origin, far});
    const QPoint atOrigin = WindowPixel(0, 0, 0);
    const QPoint atFar = WindowPixel(3, 4, 0);

    view.SetDblClickMode(kRuler2);
    EXPECT_EQ(view.DblClickMode(), kRuler1) << "no first ruler point yet";
    answer = false;  // Cancel on the first point: nothing stored
    view.DoubleClickAt(atOrigin);
    EXPECT_EQ(messages.back(), "First Pt (XYZ): 0.000, 0.000, 0.000");
    EXPECT_FALSE(view.Ruler().firstSet);
    view.SetDblClickMode(kRuler2);
    EXPECT_EQ(view.DblClickMode(), kRuler1);

    answer = true;
    view.DoubleClickAt(atOrigin);
    EXPECT_EQ(view.DblClickMode(), kRuler2);
    view.DoubleClickAt(atFar);
    EXPECT_EQ(messages.back(), "Second Pt (XYZ): 3.000, 4.000, 0.000    Dist(m): 5.000");
    EXPECT_TRUE(view.Ruler().lineShown);
    EXPECT_EQ(view.DblClickMode(), kRuler2) << "further clicks move the second end";
    Frame();
    view.GrabFrame().save(guitest::ScreenshotPath("pollenar_ruler.png"));

    // Space held in a ruler mode sets the LAP and leaves the rulers alone.
    view.SetDblClickMode(kRuler1);
    view.SetHeldKeys({false, false, true, false});
    const size_t before = messages.size();
    view.DoubleClickAt(atFar);
    EXPECT_EQ(view.Camera().lap, (Vec3d{3.0, 4.0, 0.0}));
    EXPECT_EQ(view.DblClickMode(), kSetPoi);
    EXPECT_EQ(messages.size(), before);

    // ctrl-d clears the lines.
    view.SetHeldKeys({});
    view.OnChar('d', true, false);
    EXPECT_FALSE(view.Ruler().lineShown);

    // The survey-target pair has its own first point.
    view.SetDblClickMode(kLeicaRuler2);
    EXPECT_EQ(view.DblClickMode(), kLeicaRuler1);
}

TEST_F(Picking, PointInformationWithShiftHeld)
{
    ProcessedPoint p = PointAtPixel(200, 150);
    p.range = 12.3456f;
    p.snr = 87.6f;
    p.saturated = 1;
    p.scanAngle = 1.5f;
    p.lineAngle = -20.0f;
    Fill({p});
    std::vector<std::string> shown;
    view.showPointInfo = [&](PtCloudDlg& dialog) {
        dialog.show();
        shown = {dialog.CoordinatesText().toStdString(), dialog.AnglesText().toStdString(),
                 dialog.RangeText().toStdString()};
        dialog.grab().save(guitest::ScreenshotPath("pollenar_point_info.png"));
        dialog.hide();
    };
    view.SetHeldKeys({false, true, false, false});
    view.DoubleClickAt({200, 150});
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[1], "1.500, -20.000 El");
    EXPECT_EQ(shown[2], "12.346, 88, Y");
    ASSERT_TRUE(view.PointInfoPoint());
    EXPECT_EQ(view.DblClickMode(), kSetPoi) << "a held key overrides the mode for one click only";
}

TEST_F(Picking, EitherStereoHalfPicksThePointDrawnThere)
{
    Fill({ProcessedPoint{}});
    view.Camera().stereo = true;
    Frame();
    // Find the point in each half by scanning the picture.
    const auto rgb = view.ReadPixelsRgb(0, 0, view.ClientWidth(), view.ClientHeight());
    std::vector<QPoint> lit;
    for (int r = 0; r < view.ClientHeight(); ++r)
        for (int c = 0; c < view.ClientWidth(); ++c) {
            const size_t i = 3 * (static_cast<size_t>(r) * view.ClientWidth() + c);
            if (rgb[i] > 128)
                lit.push_back({c, view.ClientHeight() - 1 - r});
        }
    ASSERT_GE(lit.size(), 2u);
    const QPoint left = lit.front().x() < view.ClientWidth() / 2 ? lit.front() : lit.back();
    const QPoint right = lit.front().x() >= view.ClientWidth() / 2 ? lit.front() : lit.back();
    ASSERT_LT(left.x(), view.ClientWidth() / 2);
    ASSERT_GE(right.x(), view.ClientWidth() / 2);
    EXPECT_EQ(view.PickAt(left), 0u);
    EXPECT_EQ(view.PickAt(right), 0u);
}

TEST_F(Picking, HotKeysAndMouseMoveTheCamera)
{
    view.resize(1000, 600);
    ASSERT_TRUE(guitest::WaitUntil([&] { return view.ClientWidth() == 1000; }));
    view.setFocus();
    ViewCamera& camera = view.Camera();
    camera.azimuth = 0.5;
    camera.elevation = 0.3;

    view.SetHeldKeys({false, false, true, false});  // Space: about the LAP
    QTest::keyClick(&view, Qt::Key_A);
    EXPECT_NEAR(camera.azimuth, 0.521, 1e-12);
    QTest::keyClick(&view, Qt::Key_Right, Qt::ShiftModifier);
    view.SetHeldKeys({false, true, true, false});
    QTest::keyClick(&view, Qt::Key_Right, Qt::ShiftModifier);
    EXPECT_NEAR(camera.azimuth, 0.521 - 0.021 - 0.049, 1e-12);

    // A right drag of 100 pixels to the right in a 1000-pixel view.
    view.SetHeldKeys({false, false, true, false});
    const double azimuth = camera.azimuth;
    QTest::mousePress(&view, Qt::RightButton, Qt::NoModifier, {500, 300});
    QMouseEvent move(QEvent::MouseMove, QPointF(600, 300), QPointF(600, 300), Qt::NoButton, Qt::RightButton, Qt::NoModifier);
    QApplication::sendEvent(&view, &move);
    QTest::mouseRelease(&view, Qt::RightButton, Qt::NoModifier, {600, 300});
    EXPECT_NEAR(camera.azimuth, azimuth - 0.175, 1e-12);

    // The wheel: one step out multiplies the distance by 1.176.
    const double distance = camera.distance;
    QWheelEvent wheel(QPointF(500, 300), view.mapToGlobal(QPointF(500, 300)), {}, {0, -120}, Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(&view, &wheel);
    EXPECT_NEAR(camera.distance, distance * 1.176, 1e-9);

    // Keys that are commands of the application are handed on with their arguments.
    std::vector<std::pair<ViewKey, int>> commands;
    QObject::connect(&view, &CChildView::keyCommand, [&](ViewKey key, int arg) { commands.emplace_back(key, arg); });
    view.SetHeldKeys({});
    view.bmpSaveDialog = [](const QString&) { return QString(); };  // K asks for a first name
    QTest::keyClick(&view, '3');
    QTest::keyClick(&view, '!');
    QTest::keyClick(&view, Qt::Key_O, Qt::ControlModifier);
    QTest::keyClick(&view, 'K');
    ASSERT_EQ(commands.size(), 4u);
    EXPECT_EQ(commands[0], std::make_pair(ViewKey::ToggleLayer, 2));
    EXPECT_EQ(commands[1], std::make_pair(ViewKey::ToggleLayerGroup, 0));
    EXPECT_EQ(commands[2], std::make_pair(ViewKey::OpenLayers, 0));
    EXPECT_EQ(commands[3], std::make_pair(ViewKey::SaveViewToBmp, 0));

    // Tab is the view's own modifier: the view tracks it (the focus chain never sees it).
    view.ClearHeldKeys();
    QTest::keyPress(&view, Qt::Key_Tab);
    EXPECT_TRUE(view.Keys().tab);
    QTest::keyRelease(&view, Qt::Key_Tab);
    EXPECT_FALSE(view.Keys().tab);
}

TEST(PickingWindow, CtrlShiftXClosesTheWindowAndCtrlXDoesNot)
{
    if (!qApp)
        GTEST_SKIP() << "no X display: run the OpenGL view tests under xvfb-run -a";
    QWidget frame;
    auto* view = new CChildView(&frame);
    frame.resize(300, 200);
    view->resize(300, 200);
    frame.show();
    ASSERT_TRUE(guitest::WaitUntil([&] { return view->isValid(); }));
    view->setFocus();
    QTest::keyClick(view, Qt::Key_X, Qt::ControlModifier);
    guitest::SpinFor(50);
    EXPECT_TRUE(frame.isVisible());
    QTest::keyClick(view, Qt::Key_X, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_TRUE(guitest::WaitUntil([&] { return !frame.isVisible(); }));
}

TEST(PickingWindow, TheHelpWindowComesBackWhereItWas)
{
    if (!qApp)
        GTEST_SKIP() << "no X display: run the OpenGL view tests under xvfb-run -a";
    CChildView view;
    view.ShowHelp();
    ViewControlsHelpDlg& help = view.HelpDialog();
    ASSERT_TRUE(guitest::WaitUntil([&] { return help.isVisible(); }));
    help.grab().save(guitest::ScreenshotPath("pollenar_view_controls_help.png"));
    help.move(40, 50);
    const QPoint at = help.pos();
    help.OnOK();
    EXPECT_FALSE(help.isVisible());
    EXPECT_FALSE(help.IsShown());
    view.ShowHelp();
    EXPECT_EQ(&view.HelpDialog(), &help);
    EXPECT_TRUE(help.IsShown());
    EXPECT_EQ(help.pos(), at);
    help.hide();
}

// The road of a survey: quillomat_cli's LAS file of a recording of the simulated scene, read
// into a layer; a double click where the view draws a survey target's centre picks a point on
// the target plate (within its half size of the centre SimWorld places it at).
TEST(PickingRoad, ADoubleClickOnASurveyTargetPicksAPointOfItsPlate)
{
    if (!qApp)
        GTEST_SKIP() << "no X display: run the OpenGL view tests under xvfb-run -a";
    TempDir dir;
    const auto q = [](const std::filesystem::path& p) { return nodetools::Quote(p.string()); };
    const auto program = [](const char* name) {
        for (const char* folder : {"devices", "processing_app"})
            if (std::filesystem::exists(testpaths::BinaryDir() / folder / name))
                return testpaths::BinaryDir() / folder / name;
        return std::filesystem::path();
    };
    const auto raw = dir.Path() / "in" / "0315_1200.raw";
    std::filesystem::create_directories(raw.parent_path());
    const auto pulse = dir.Path() / "mf_pulse.bin";
    const auto out = dir.Path() / "out";
    std::filesystem::create_directories(out);
    ASSERT_FALSE(program("make_synthetic_raw").empty());
    ProgramRun run = RunWithKvdRoot(q(program("make_synthetic_raw")), "--lines 160 --points 200 " + q(raw), dir.Path());
    ASSERT_EQ(run.exitCode, 0) << run.output;
    run = RunWithKvdRoot(q(program("make_mf_pulse")), q(pulse), dir.Path());
    ASSERT_EQ(run.exitCode, 0) << run.output;
    run = RunWithKvdRoot(q(program("quillomat_cli")),
                         "-q --min-range 0.5 --max-range 15 --peaks 1 --pulse " + q(pulse) + " -t " + q(out) + " " + q(raw),
                         dir.Path());
    ASSERT_EQ(run.exitCode, 0) << run.output;

    LayerStore store(400'000);
    ASSERT_TRUE(store.AllocatePoints());
    {
        LasFile file;
        ASSERT_TRUE(file.OpenRead(out / "0315_1200_u.las"));
        const uint32_t total = file.CountRecords();
        std::vector<LoadedLasPoint> block(kLasReadBlock);
        PtArray& points = *store.Points(0);
        for (uint32_t first = 0; first < total; first += kLasReadBlock) {
            const uint32_t n = std::min(kLasReadBlock, total - first);
            ASSERT_TRUE(file.ReadPoints(block, 0, first, n));
            for (uint32_t i = 0; i < n; ++i) {
                ProcessedPoint p;
                p.x = block[i].x;
                p.y = block[i].y;
                p.z = block[i].z;
                p.valid = 1;
                ASSERT_TRUE(points.Append(&p, 1));
            }
        }
    }
    ::LayerSettings& s = store.GetLayer(0)->stored;
    s.StartColour = s.EndColour = 0x00FFFFFFu;
    s.PointSize = 2;
    s.ShowSaturated = 1;
    s.Enabled = 1;
    LayerRenderer renderer(store);
    renderer.SetEnabled(0, true);
    renderer.BuildColorTables(0);
    CChildView view;
    view.SetRenderer(&renderer);
    view.EnableLayerDrawing();
    view.resize(800, 600);
    view.show();
    ASSERT_TRUE(guitest::WaitUntil([&] { return view.isValid() && view.FramesPainted() > 0; }));

    devices::SimWorld world;
    world.LoadTestTank();
    int picked = 0;
    for (const devices::SurveyTarget& target : world.Targets()) {
        SCOPED_TRACE(target.number);
        // Look at the target from the scanner's side, close enough that the plate is many pixels.
        ViewCamera& camera = view.Camera();
        camera.lap = {target.centre.x, target.centre.y, target.centre.z};
        camera.azimuth = std::atan2(-target.centre.y, -target.centre.x);
        camera.elevation = 0.0;
        camera.distance = 3.0;
        camera.UpdateEyePoint();
        renderer.MarkDirty(-1);
        const int before = view.FramesPainted();
        view.Redraw();
        ASSERT_TRUE(guitest::WaitUntil([&] { return view.FramesPainted() > before; }));
        // The centre is drawn at the middle of the window.
        const QPoint centre(view.ClientWidth() / 2, view.ClientHeight() / 2);
        if (!view.PickAt(centre))
            continue;  // the scan did not cover this target
        view.SetDblClickMode(kSetPoi);
        view.DoubleClickAt(centre);
        const Vec3d poi = view.Camera().poi;
        const double d = std::hypot(poi[0] - target.centre.x, poi[1] - target.centre.y, poi[2] - target.centre.z);
        EXPECT_LT(d, target.halfSize) << "picked (" << poi[0] << ", " << poi[1] << ", " << poi[2] << ")";
        ++picked;
    }
    EXPECT_GE(picked, 1) << "no survey target was in the scan";
}

// A plate of four quadrants 30 cm square (bright upper right and lower left), scanned a
// centimetre apart both ways (dense enough for the finder to place its centre within a
// centimetre), between two lines of far background: a Leica pick anywhere on it marks the
// plate's centre; the marker goes when its layer is hidden and when the view is reset.
TEST_F(Picking, TheTargetCentreMarkerGoesWithItsLayerAndTheView)
{
    std::vector<ProcessedPoint> points;
    const auto add = [&](float x, float y, float z, float elevation, float amplitude) {
        ProcessedPoint p;
        p.x = x;
        p.y = y;
        p.z = z;
        p.lineAngle = elevation;
        p.scanAngle = x * 10.0f;
        p.amplitude = amplitude;
        p.snr = amplitude;
        points.push_back(p);
    };
    add(-0.5f, 9.0f, 0.5f, 1.0f, 100);
    add(0.5f, 9.0f, 0.5f, 1.0f, 100);
    constexpr int kSide = 30;
    for (int line = 0; line < kSide; ++line) {
        const float z = 0.145f - 0.01f * static_cast<float>(line);  // the level edge at z = 0
        for (int j = 0; j < kSide; ++j) {
            const float x = -0.145f + 0.01f * static_cast<float>(j);  // the upright edge at x = 0
            const bool bright = (x > 0) == (z > 0);
            add(x, 0.0f, z, 0.9f - 0.02f * static_cast<float>(line), bright ? 500.0f : 40.0f);
        }
    }
    add(-0.5f, 9.0f, -0.5f, 0.2f, 100);
    add(0.5f, 9.0f, -0.5f, 0.2f, 100);
    Fill(points);

    const auto pickLeica = [&](const ProcessedPoint& p) {
        view.SetDblClickMode(kLeicaRuler1);
        view.DoubleClickAt(WindowPixel(p.x, p.y, p.z));
        Frame();
    };
    pickLeica(points[2 + kSide * 20 + 25]);  // lower right, far from the centre
    ASSERT_TRUE(view.TargetCentreMarker());
    EXPECT_NEAR((*view.TargetCentreMarker())[0], 0.0, 1e-4);
    EXPECT_NEAR((*view.TargetCentreMarker())[1], 0.0, 1e-4);
    EXPECT_NEAR((*view.TargetCentreMarker())[2], 0.0, 1e-4);

    view.ToggleLayerVisibility(0);
    Frame();
    EXPECT_FALSE(view.TargetCentreMarker()) << "the marker stayed when its layer was hidden";
    view.ToggleLayerVisibility(0);
    Frame();
    EXPECT_FALSE(view.TargetCentreMarker()) << "a hidden marker does not come back";

    pickLeica(points[2 + kSide * 2 + 2]);  // upper left
    ASSERT_TRUE(view.TargetCentreMarker());
    view.ResetView();
    Frame();
    EXPECT_FALSE(view.TargetCentreMarker()) << "the marker stayed when the view was reset";

    // A pick on the background far behind the plate finds no target there: the operator is
    // told, and the measurement takes the picked point as it is.
    messages.clear();
    pickLeica(points[0]);
    EXPECT_FALSE(view.TargetCentreMarker());
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], "Unable to find target!");
    EXPECT_EQ(messages[1], "First Pt (XYZ): -0.500, 9.000, 0.500");
}

// The point view's commands under xvfb-run: fitting and resetting the view, the vertical pan, the
// layer switches and solo, the keys and menu commands that reach them, and pictures of the view.
#include "point_viewer/window/CChildView.h"
#include "point_viewer/window/CMainFrame.h"
#include "point_viewer/window/CaptureImage.h"
#include "point_viewer/window/PointViewDialogs.h"

#include "tests/guikit/GuiTestSupport.h"
#include "tests/support/TempDir.h"

#include <QAction>
#include <QApplication>
#include <QImage>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <functional>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

using namespace pollenar;
namespace fs = std::filesystem;

namespace {

// Five layer switches and a box of shown points, without any points behind them.
struct FakeLayers : LayerDrawing {
    // Both arrays are indexed from 0, so key 1 is element 0. Tests write them directly, which lets
    // a layer be enabled without being built.
    std::array<bool, 5> built{};
    std::array<bool, 5> enabled{};
    std::optional<std::array<float, 6>> box;  // x, y, z minima then maxima

    void Draw(GLenum) override {}
    bool IsBuilt(int layer) const override { return layer >= 0 && layer < 5 && built[layer]; }
    bool IsEnabled(int layer) const override { return layer >= 0 && layer < 5 && enabled[layer]; }
    void SetEnabled(int layer, bool on) override
    {
        if (layer >= 0 && layer < 5)
            enabled[layer] = on;
    }
    bool GetExtents(float& xmin, float& xmax, float& ymin, float& ymax, float& zmin, float& zmax, double&, double&,
                    uint32_t& count) override
    {
        // An empty box stands for no shown points: the caller gets false and its output variables
        // stay untouched.
        if (!box)
            return false;
        // The parameters alternate minimum and maximum per axis while box holds the minima first,
        // so {-2, 0, -1, 4, 10, 1} means x -2 to 4, y 0 to 10 and z -1 to 1.
        xmin = (*box)[0], ymin = (*box)[1], zmin = (*box)[2];
        xmax = (*box)[3], ymax = (*box)[4], zmax = (*box)[5];
        count = 10;
        return true;
    }
};

// The name labels failures, but the fit and reset test also compares it with "ctrl-r" to choose
// its expectations, so renaming that entry changes what is checked.
struct Key {
    int key;
    Qt::KeyboardModifiers modifiers;
    const char* name;
};

class ViewCommands : public ::testing::Test {
protected:
    // Besides gtest's own call, the table tests call this again for each case to put the camera
    // back. It leaves the layer flags, the box and the collected messages as they are.
    void SetUp() override
    {
        if (!qApp)
            GTEST_SKIP() << "no X display: run the OpenGL view tests under xvfb-run -a";
        view.SetRenderer(&layers);
        view.EnableLayerDrawing();
        view.resize(400, 300);
        view.show();
        // Painting happens in the event loop after show(), so the tests wait for a valid context
        // and a first frame before they send keys or grab pixels.
        ASSERT_TRUE(guitest::WaitUntil([&] { return view.isValid() && view.FramesPainted() > 0; }));
        // Collects the text in place of a box that would wait for a user; tests then check that
        // messages is empty or holds the expected report.
        view.messageBox = [this](const QString& text, bool) {
            messages.push_back(text.toStdString());
            return true;
        };
        // Drops a Shift that Press left set in an earlier case.
        view.SetHeldKeys({});
        ViewCamera& camera = view.Camera();
        // The look-at point, centre of mass and distance all have different values, so a test can
        // tell which of them a command used.
        camera.lap = {1.0, 2.0, 3.0};
        camera.centreOfMass = {10.0, 20.0, 30.0};
        camera.distance = 40.0;
        camera.elevation = 0.3;
        camera.azimuth = 1.2;
        // The fields above were written directly, so the eye point has to be brought in line with
        // them.
        camera.UpdateEyePoint();
    }

    void Press(const Key& key)
    {
        // Shift held for the view's own reading too, as the window system would report it.
        view.SetHeldKeys({false, key.modifiers.testFlag(Qt::ShiftModifier), false, false});
        // Plain and shifted letters go through QTest's char overload: Qt::Key_R is 17 past
        // Qt::Key_A, giving 'r', or 'R' with Shift. Ctrl combinations and keys such as Home are
        // sent by key code instead.
        const bool letter = key.key >= Qt::Key_A && key.key <= Qt::Key_Z;
        if (letter && !key.modifiers.testFlag(Qt::ControlModifier)) {
            // Typed letters carry their text, upper case with Shift.
            const char base = key.modifiers.testFlag(Qt::ShiftModifier) ? 'A' : 'a';
            QTest::keyClick(&view, static_cast<char>(base + (key.key - Qt::Key_A)), key.modifiers);
        } else {
            QTest::keyClick(&view, static_cast<Qt::Key>(key.key), key.modifiers);
        }
    }

    // Declared before the view, which is given its address, so it is destroyed after the view.
    FakeLayers layers;
    CChildView view;
    std::vector<std::string> messages;
};

constexpr double kTan35 = 0.70020753820970977;  // tan(35 degrees)

}  // namespace

TEST_F(ViewCommands, FitAndResetKeysMoveTheCameraOnlyWithExtents)
{
    const std::array<float, 6> box{-2.0f, 0.0f, -1.0f, 4.0f, 10.0f, 1.0f};  // sizes 6, 10, 2
    // The largest side, 10 along y, sets the distance: 10 / 0.7002 * 1.11 is about 15.85. The
    // matching look-at point is the middle of the box, (1, 5, 0).
    const double whole = 10.0 / kTan35 * 1.11;
    // With extents, r moves to the centre of mass and keeps the distance, while R and Home fit the
    // whole box; without extents these three leave the camera alone. Ctrl+R restores the default
    // distance and elevation either way, and without extents it looks at the origin.
    const struct {
        Key key;
        bool extents;
        Vec3d lap;
        double distance;
        double elevation;
    } cases[] = {
        {{Qt::Key_R, {}, "r"}, true, {10.0, 20.0, 30.0}, 40.0, 0.3},
        {{Qt::Key_R, {}, "r"}, false, {1.0, 2.0, 3.0}, 40.0, 0.3},
        {{Qt::Key_R, Qt::ShiftModifier, "R"}, true, {1.0, 5.0, 0.0}, whole, 0.3},
        {{Qt::Key_R, Qt::ShiftModifier, "R"}, false, {1.0, 2.0, 3.0}, 40.0, 0.3},
        {{Qt::Key_Home, {}, "Home"}, true, {1.0, 5.0, 0.0}, whole, 0.3},
        {{Qt::Key_Home, {}, "Home"}, false, {1.0, 2.0, 3.0}, 40.0, 0.3},
        {{Qt::Key_R, Qt::ControlModifier, "ctrl-r"},
         true,
         {10.0, 20.0, 30.0},
         ViewCamera::kDefaultDistance,
         ViewCamera::kDefaultElevation},
        {{Qt::Key_R, Qt::ControlModifier, "ctrl-r"},
         false,
         {0.0, 0.0, 0.0},
         ViewCamera::kDefaultDistance,
         ViewCamera::kDefaultElevation},
    };
    for (const auto& c : cases) {
        // The previous case moved the camera, and the expected values assume SetUp's starting one.
        SetUp();
        if (c.extents)
            layers.box = box;
        else
            layers.box.reset();
        // These three start away from their reset values, so the checks below can tell Ctrl+R,
        // which resets them, from the keys that must leave them alone.
        view.Camera().poi = {7.0, 7.0, 7.0};
        view.Controls().userControlMode = 1;
        view.SetDblClickMode(kPointInfo);
        Press(c.key);
        const ViewCamera& camera = view.Camera();
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(camera.lap[i], c.lap[i], 1e-6) << c.key.name << " extents " << c.extents << " axis " << i;
        EXPECT_NEAR(camera.distance, c.distance, 1e-4) << c.key.name << " extents " << c.extents;
        EXPECT_NEAR(camera.elevation, c.elevation, 1e-12) << c.key.name;
        const bool reset = std::string(c.key.name) == "ctrl-r";
        EXPECT_EQ(view.Controls().userControlMode, reset ? 0 : 1) << c.key.name;
        EXPECT_EQ(view.DblClickMode(), reset ? kSetPoi : kPointInfo) << c.key.name;
        EXPECT_EQ(camera.poi, (reset ? Vec3d{} : Vec3d{7.0, 7.0, 7.0})) << c.key.name;
    }
    // The menu's commands are the keys'.
    layers.box = box;
    // The last case ended with a reset, so 32844 has to bring the distance to the fitted value
    // itself, and 32843 then has to move the look-at point to the centre of mass.
    view.Camera().lap = {};
    view.OnCommand(32844);
    EXPECT_NEAR(view.Camera().distance, whole, 1e-4);
    view.OnCommand(32843);
    EXPECT_EQ(view.Camera().lap, (Vec3d{10.0, 20.0, 30.0}));
}

TEST_F(ViewCommands, ASinglePointFitsFromTheClosestDistance)
{
    // All sides are zero, so a distance taken from the size alone would be 0 and put the eye on
    // the look-at point. The fit must still give a positive distance and a finite eye.
    layers.box = std::array<float, 6>{1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
    view.FitView(true);
    EXPECT_EQ(view.Camera().lap, (Vec3d{1.0, 1.0, 1.0}));
    EXPECT_GT(view.Camera().distance, 0.0);
    EXPECT_TRUE(std::isfinite(view.Camera().eye[0]));
}

TEST_F(ViewCommands, VerticalPanMovesTheLookAtPointAndShiftGoesFarther)
{
    // The step grows with the camera distance (SetUp's 40) and shrinks with the client width. At a
    // width of 400 it is about 1.344, and 2.3 times that, about 3.092, with Shift. The width is
    // read from the view in case it did not get the size asked for.
    const double plain = 10.0 * kTan35 * 40.0 * 0.64 / view.ClientWidth() * 3.0;
    const struct {
        Key key;
        double dz;
    } cases[] = {
        {{Qt::Key_W, Qt::ControlModifier, "ctrl-w"}, -plain},
        {{Qt::Key_S, Qt::ControlModifier, "ctrl-s"}, plain},
        {{Qt::Key_W, Qt::ControlModifier | Qt::ShiftModifier, "ctrl-shift-w"}, -2.3 * plain},
        {{Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier, "ctrl-shift-s"}, 2.3 * plain},
    };
    for (const auto& c : cases) {
        SetUp();
        Press(c.key);
        // 3.0 is the look-at height from SetUp, so the difference is the pan alone.
        EXPECT_NEAR(view.Camera().lap[2] - 3.0, c.dz, 1e-9) << c.key.name;
        EXPECT_EQ(view.Camera().lap[0], 1.0) << c.key.name;
        EXPECT_EQ(view.Camera().distance, 40.0) << c.key.name;
    }
}

TEST_F(ViewCommands, NumberKeysSwitchAndShiftedNumbersSoloBuiltLayersOnly)
{
    using Flags = std::array<bool, 5>;
    // A digit flips its layer if that layer is built; the characters ! @ # $ % stand for layers 1
    // to 5 and solo them. Traced for "@@": the first turns {1,1,1} into {1,0,1} because layer 2
    // was on, and the second finds it off and shows it alone, {0,1,0}.
    const struct {
        const char* keys;  // typed one after another
        Flags built;
        Flags enabledBefore;
        Flags enabledAfter;
    } cases[] = {
        {"1", {1, 1, 1, 0, 0}, {1, 1, 1, 0, 0}, {0, 1, 1, 0, 0}},
        {"11", {1, 1, 1, 0, 0}, {1, 1, 1, 0, 0}, {1, 1, 1, 0, 0}},
        {"5", {1, 1, 1, 0, 1}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 1}},
        {"4", {1, 1, 1, 0, 0}, {1, 1, 1, 1, 0}, {1, 1, 1, 1, 0}},  // not built: left alone
        {"12345", {0, 0, 0, 0, 0}, {1, 0, 1, 0, 1}, {1, 0, 1, 0, 1}},
        {"@", {1, 1, 1, 0, 0}, {1, 1, 1, 0, 0}, {1, 0, 1, 0, 0}},   // off: the others shown
        {"@@", {1, 1, 1, 0, 0}, {1, 1, 1, 0, 0}, {0, 1, 0, 0, 0}},  // on: shown alone
        {"!", {1, 1, 1, 0, 0}, {0, 1, 1, 0, 0}, {1, 0, 0, 0, 0}},
        {"#", {1, 1, 1, 0, 0}, {0, 0, 0, 1, 0}, {0, 0, 1, 1, 0}},  // unbuilt 4 keeps its flag
        {"$", {1, 1, 1, 0, 0}, {1, 0, 1, 0, 0}, {1, 0, 1, 0, 0}},
        {"%", {0, 0, 0, 0, 0}, {1, 1, 0, 0, 0}, {1, 1, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        layers.built = c.built;
        layers.enabled = c.enabledBefore;
        // The characters are sent without a Shift modifier, so the solo commands have to be
        // recognised by the character itself.
        for (const char* k = c.keys; *k; ++k)
            QTest::keyClicks(&view, QString(QChar(*k)));
        EXPECT_EQ(layers.enabled, c.enabledAfter) << c.keys;
    }
    layers.built = {1, 0, 0, 0, 0};
    layers.enabled = {0, 0, 0, 0, 0};
    // The return value is the layer's new state, on and then off. Layer 1 is not built and 7 is
    // out of range; both give false.
    EXPECT_TRUE(view.ToggleLayerVisibility(0));
    EXPECT_FALSE(view.ToggleLayerVisibility(0));
    EXPECT_FALSE(view.ToggleLayerVisibility(1));
    EXPECT_FALSE(view.ToggleLayerVisibility(7));
}

TEST_F(ViewCommands, KeysThatBelongElsewhereSayWhichWasPressed)
{
    QSignalSpy spy(&view, &CChildView::keyCommand);
    // The argument tells apart keys that share a command: g, G and Ctrl+G all send ToggleGrid,
    // with 2, 1 and 0.
    const struct {
        Key key;
        ViewKey command;
        int argument;
    } cases[] = {
        {{Qt::Key_G, {}, "g"}, ViewKey::ToggleGrid, 2},
        {{Qt::Key_G, Qt::ShiftModifier, "G"}, ViewKey::ToggleGrid, 1},
        {{Qt::Key_G, Qt::ControlModifier, "ctrl-g"}, ViewKey::ToggleGrid, 0},
        {{Qt::Key_B, {}, "b"}, ViewKey::ToggleMarker, 2},
        {{Qt::Key_B, Qt::ShiftModifier, "B"}, ViewKey::ToggleMarker, 3},
        {{Qt::Key_B, Qt::ControlModifier, "ctrl-b"}, ViewKey::ToggleMarker, 0},
        {{Qt::Key_B, Qt::ControlModifier | Qt::ShiftModifier, "ctrl-shift-b"}, ViewKey::ToggleMarker, 1},
        {{Qt::Key_T, {}, "t"}, ViewKey::MarkerStyle, 0},
        {{Qt::Key_T, Qt::ShiftModifier, "T"}, ViewKey::MarkerStyle, 1},
        {{Qt::Key_U, {}, "u"}, ViewKey::WcoGridAtPoi, 0},
        {{Qt::Key_U, Qt::ShiftModifier, "U"}, ViewKey::WcoGridRaise, 0},
        {{Qt::Key_H, {}, "h"}, ViewKey::LayersOverlay, 0},
        {{Qt::Key_H, Qt::ShiftModifier, "H"}, ViewKey::DiagnosticsOverlay, 0},
        {{Qt::Key_H, Qt::ControlModifier, "ctrl-h"}, ViewKey::ModeLines, 0},
        {{Qt::Key_Return, {}, "Enter"}, ViewKey::OverlayFont, 0},
        {{Qt::Key_Return, Qt::ShiftModifier, "shift-Enter"}, ViewKey::CameraDiagnostic, 0},
        {{Qt::Key_A, Qt::ControlModifier, "ctrl-a"}, ViewKey::LayerAverages, 0},
        {{Qt::Key_O, Qt::ControlModifier, "ctrl-o"}, ViewKey::OpenLayers, 0},
    };
    for (const auto& c : cases) {
        // Clearing first makes index 0 this press's signal. The count is an ASSERT because reading
        // spy[0] from an empty spy would be invalid.
        spy.clear();
        Press(c.key);
        ASSERT_EQ(spy.count(), 1) << c.key.name;
        EXPECT_EQ(spy[0][0].value<ViewKey>(), c.command) << c.key.name;
        EXPECT_EQ(spy[0][1].toInt(), c.argument) << c.key.name;
    }
}

TEST_F(ViewCommands, KAndShiftKSaveTheDisplayedFrame)
{
    TempDir dir;
    const QString folder = QString::fromStdString(dir.Path().string());
    // The file names below carry 09:05:03, seven hours behind this UTC time. The July test gets
    // the same clock time from 15:05:03, six hours behind, so the offset follows summer time.
    const QDateTime instant(QDate(2015, 3, 7), QTime(16, 5, 3), Qt::UTC);
    view.clock = [&] { return instant; };
    std::vector<QString> offered;
    // Captured by reference, so assigning it later changes what the next dialog returns; while it
    // is empty the dialog counts as cancelled.
    QString answer;
    view.bmpSaveDialog = [&](const QString& initial) {
        offered.push_back(initial);
        return answer;
    };

    // k, cancelled: the automatic name is kept, nothing is written.
    Press({Qt::Key_K, {}, "k"});
    ASSERT_EQ(offered.size(), 1u);
    EXPECT_TRUE(offered[0].endsWith("ruve_20150307_090503.bmp")) << offered[0].toStdString();
    EXPECT_TRUE(view.BmpFileName().endsWith("ruve_20150307_090503.bmp"));
    EXPECT_TRUE(view.BmpFolder().isEmpty());

    // k, chosen: the file and its folder.
    answer = folder + "/chosen.bmp";
    Press({Qt::Key_K, {}, "k"});
    ASSERT_TRUE(fs::exists(dir.Path() / "chosen.bmp"));
    EXPECT_EQ(view.BmpFolder(), folder);

    // K twice in the same second: the second gets a counter; both show the frame as displayed.
    Press({Qt::Key_K, Qt::ShiftModifier, "K"});
    Press({Qt::Key_K, Qt::ShiftModifier, "K"});
    // Still the two offers made for k: K saves straight into the remembered folder without asking.
    EXPECT_EQ(offered.size(), 2u);
    ASSERT_TRUE(fs::exists(dir.Path() / "ruve_20150307_090503.bmp"));
    ASSERT_TRUE(fs::exists(dir.Path() / "ruve_20150307_090503_1.bmp"));
    EXPECT_EQ(view.BmpFileName(), folder + "/ruve_20150307_090503_1.bmp");
    int width = 0;
    int height = 0;
    // Nothing has changed the view since the saves, so this grab can stand for the frame they
    // wrote.
    const std::vector<uint8_t> frame = view.GrabFramePixels(width, height);
    ASSERT_GT(width, 0);
    QImage saved(QString::fromStdString((dir.Path() / "ruve_20150307_090503.bmp").string()));
    ASSERT_EQ(saved.size(), QSize(width, height));
    for (const QPoint at : {QPoint(0, 0), QPoint(width / 2, height / 2), QPoint(width - 1, height - 1)}) {
        // The grabbed rows run bottom to top at four bytes a pixel, while QImage counts from the
        // top, so image row 0 is grabbed row height - 1. Checking opposite corners and the middle
        // helps to catch a flipped picture.
        const uint8_t* p = frame.data() + (static_cast<size_t>(height - 1 - at.y()) * width + at.x()) * 4;
        // QImage::pixel returns alpha in the top byte; the mask drops it before red, green and
        // blue are compared.
        EXPECT_EQ(saved.pixel(at) & 0xFFFFFFu, (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2]);
    }
    EXPECT_TRUE(messages.empty());
}

TEST_F(ViewCommands, AnAutomaticSaveBeforeAnyFolderGoesToTheCurrentFolder)
{
    TempDir dir;
    // The current folder belongs to the whole process, so it is put back before the checks, and
    // the save's result is kept in a variable until then.
    const fs::path before = fs::current_path();
    fs::current_path(dir.Path());
    view.clock = [] { return QDateTime(QDate(2015, 7, 7), QTime(15, 5, 3), Qt::UTC); };
    view.bmpSaveDialog = [](const QString&) { return QString(); };
    view.SaveViewAsBmp();  // cancelled: a name but no folder
    const bool saved = view.SaveViewToBmp();
    fs::current_path(before);
    EXPECT_TRUE(saved);
    // The clock is fixed, so the cancelled dialog and the save fall in the same second; a name
    // with or without the counter is accepted.
    EXPECT_TRUE(fs::exists(dir.Path() / "ruve_20150707_090503_1.bmp") ||
                fs::exists(dir.Path() / "ruve_20150707_090503.bmp"));
    EXPECT_TRUE(messages.empty());
}

TEST_F(ViewCommands, APictureThatCannotBeWrittenIsReported)
{
    TempDir dir;
    // The parent folder is never created, so opening the file fails. The save must return false
    // and report the full path once through the message handler.
    const fs::path target = dir.Path() / "missing" / "x.bmp";
    EXPECT_FALSE(view.SaveViewToBmp(QString::fromStdString(target.string())));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "Failed to open BMP file " + target.string());
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(ViewCommands, TheFramesMenuAndToolbarReachTheViewsCommands)
{
    CMainFrame frame;
    // This is the frame's own view, not the fixture's, so SetUp's camera and message handler do
    // not apply to it. It shares the fixture's layers, which outlive the local frame.
    CChildView& inner = *frame.View();
    inner.SetRenderer(&layers);
    layers.built = {1, 1, 0, 0, 0};
    layers.box = std::array<float, 6>{0, 0, 0, 2, 2, 2};
    inner.Camera().lap = {5.0, 5.0, 5.0};
    inner.Camera().centreOfMass = {1.0, 1.0, 1.0};
    // Counts the commands that the frame passes on instead of leaving them to its view.
    QSignalSpy commands(&frame, &CMainFrame::Command);
    frame.Action(32843)->trigger();  // view last-loaded layer
    EXPECT_EQ(inner.Camera().lap, (Vec3d{1.0, 1.0, 1.0}));
    // Moved off 0 first, so the check after the trigger shows that the reset arrived.
    inner.Controls().userControlMode = 1;
    frame.Action(32801)->trigger();  // toolbar: reset
    EXPECT_EQ(inner.Controls().userControlMode, 0);
    std::vector<QString> offered;
    // Returning an empty name cancels the save, so the two triggers below are counted without
    // writing a file.
    inner.bmpSaveDialog = [&](const QString& initial) {
        offered.push_back(initial);
        return QString();
    };
    frame.Action(32825)->trigger();  // toolbar: BMP
    frame.Action(32845)->trigger();  // menu: save view
    EXPECT_EQ(offered.size(), 2u);
    frame.Action(57670)->trigger();  // Help > viewing controls
    EXPECT_TRUE(inner.HelpDialog().isVisible());
    inner.HelpDialog().hide();
    frame.Action(32796)->trigger();  // toolbar: point information
    EXPECT_EQ(inner.DblClickMode(), kPointInfo);
    EXPECT_EQ(commands.count(), 0);  // none of these went past the view
    // A command that does go past the view: it shows that the spy is connected and that the zero
    // above means something.
    frame.Action(32847)->trigger();
    EXPECT_EQ(commands.count(), 1);
}

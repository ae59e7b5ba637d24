// Lumetta's dialog and image windows end to end on recordings of the simulated tank: the picture
// shows the survey targets bright, the read-out gives position and range or "(no data)", Esc and
// Enter close nothing, Ctrl+R reprocesses without a file dialog, a twelfth load is refused, the
// start distance survives a restart; screenshots of the dialog and an image window.
#include "image_viewer/window/OrvaneDlg.h"

#include <QApplication>
#include <QKeyEvent>
#include <QTest>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devices/SimWorld.h"
#include "devices/SyntheticRecording.h"
#include "image_viewer/window/LayerView.h"
#include "tests/guikit/GuiTestSupport.h"
#include "tests/image_viewer/TestRecording.h"
#include "tests/support/TempDir.h"

namespace lumetta {
namespace {

constexpr int kWaitMs = 120'000;

bool HaveDisplay()
{
    return QApplication::instance() != nullptr;
}

std::filesystem::path WriteTank(const std::filesystem::path& folder)
{
    devices::SimWorld world;
    world.LoadTestTank();
    devices::SyntheticRecordingOptions options;
    options.points = 120;
    options.lines = 90;
    options.samples = 600;
    options.seed = 7;
    options.receiverGain = 2.0;
    options.fullScaleVolts = 2.0;
    devices::SyntheticRecording generator(world, options);
    const auto path = folder / "0315_1200.raw";
    return generator.Write(path) ? path : std::filesystem::path();
}

struct Harness {
    ScopedKvdRoot root;
    std::vector<QString> messages;
    std::vector<QString> questions;
    std::string next;
    int chosen = 0;
    std::unique_ptr<OrvaneDlg> dialog;

    void Make()
    {
        dialog = std::make_unique<OrvaneDlg>(1024);
        dialog->SetMessageHandler([this](const QString& text) { messages.push_back(text); });
        dialog->SetQuestionHandler([this](const QString& text) {
            questions.push_back(text);
            return true;
        });
        dialog->SetFileChooser([this] {
            ++chosen;
            return next;
        });
        ControllerOptions options;
        options.engines = 2;
        options.maxLines = 200;
        options.maxWaveforms = 200;
        options.pauseMs = 0;
        dialog->SetControllerOptions(options);
        dialog->SetWindowPoints(200'001);
        dialog->show();
    }
    bool WaitForPicture(int slot)
    {
        return guitest::WaitUntil(
            [&] {
                dialog->Tick();
                return dialog->Window(slot) && dialog->ProcessingSlot() == -1 && dialog->Window(slot)->ImageReady();
            },
            kWaitMs);
    }
};

void PressKey(QWidget* target, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QKeyEvent press(QEvent::KeyPress, key, modifiers);
    QApplication::sendEvent(target, &press);
}

TEST(OrvaneDlg, ImageSizeFor1024PixelScreen)
{
    if (!HaveDisplay())
        GTEST_SKIP() << "no display";
    ScopedKvdRoot root;
    OrvaneDlg dialog(1024);
    EXPECT_EQ(dialog.ImageSize(), 800);
    EXPECT_EQ(dialog.windowTitle(), "Glanceo    Korvalunith    v6.05");
    EXPECT_FLOAT_EQ(dialog.StartDistance(), 2.5f);
    EXPECT_EQ(dialog.IntensityPosition(), 10);
    EXPECT_EQ(dialog.SelectedSlot(), -1);
}

TEST(OrvaneDlg, RecordingOfTheTankEndToEnd)
{
    if (!HaveDisplay())
        GTEST_SKIP() << "no display";
    Harness h;
    h.Make();
    h.next = WriteTank(h.root.Path()).string();
    ASSERT_FALSE(h.next.empty());
    h.dialog->SetStartDistance(0.5f);
    h.dialog->LoadFile();
    ASSERT_NE(h.dialog->Window(0), nullptr);
    EXPECT_EQ(h.dialog->Line(1003), "0315_1200.raw");
    EXPECT_EQ(h.dialog->Line(1004), "Scan type: Stable Raster");
    EXPECT_EQ(h.dialog->Line(1014), "Width   14.0 to -14.0 deg,  120 pts");
    ASSERT_TRUE(h.WaitForPicture(0)) << (h.messages.empty() ? "" : h.messages.front().toStdString());
    LayerView* view = h.dialog->Window(0);
    EXPECT_EQ(view->width(), 800);
    EXPECT_EQ(view->windowTitle().toStdString(), h.next);

    // The picture: bright cells where the targets are, and what the window draws is the grid.
    ASSERT_TRUE(guitest::WaitUntil([&] { return view->isVisible(); }));
    const QImage frame = view->GrabFrame();
    ASSERT_EQ(frame.width(), 800);
    int bright = 0;
    int row = -1;
    int column = -1;
    const LayerImage& image = view->Image();
    for (int r = 0; r < image.Height(); ++r)
        for (int c = 0; c < image.Width(); ++c) {
            const uint8_t v = image.DisplayAt(r, c);
            if (v >= 128 && image.IntensityAt(r, c) != kEmptyCell) {
                ++bright;
                row = r;
                column = c;
            }
        }
    ASSERT_GT(bright, 0);
    const int x = image.Width() - column - 1;
    const int y = image.Height() - row - 1;
    const QRgb pixel = frame.pixel(x, y);
    EXPECT_GE(qRed(pixel), 128);
    // Every pixel is its cell: row 0 at the bottom, column 0 at the right, grey or red.
    int wrong = 0;
    for (int r = 0; r < image.Height(); ++r)
        for (int c = 0; c < image.Width(); ++c) {
            const uint8_t v = image.DisplayAt(r, c);
            const QRgb drawn = frame.pixel(image.Width() - c - 1, image.Height() - r - 1);
            const int red = v == kRedLevel ? 255 : v;
            const int other = v == kRedLevel ? 0 : v;
            wrong += qRed(drawn) != red || qGreen(drawn) != other || qBlue(drawn) != other;
        }
    EXPECT_EQ(wrong, 0);
    frame.save(guitest::ScreenshotPath("lumetta_image_window.png"));

    // The read-out under the mouse, and over a gap far from any return.
    view->Readout(x, y);
    EXPECT_TRUE(h.dialog->Line(1029).startsWith("Range ")) << h.dialog->Line(1029).toStdString();
    EXPECT_TRUE(h.dialog->Line(1021).startsWith("Az ")) << h.dialog->Line(1021).toStdString();
    EXPECT_TRUE(h.dialog->Line(1022).startsWith("El "));
    // The black band above a wide scan holds no data.
    view->Readout(400, 2);
    EXPECT_EQ(h.dialog->Line(1029), "(no data)");
    h.dialog->grab().save(guitest::ScreenshotPath("lumetta_dialog.png"));

    // Esc and Enter close nothing, in the dialog or the window.
    for (QWidget* target : {static_cast<QWidget*>(h.dialog.get()), static_cast<QWidget*>(view)}) {
        PressKey(target, Qt::Key_Escape);
        PressKey(target, Qt::Key_Return);
    }
    guitest::SpinFor(100);
    EXPECT_TRUE(h.dialog->isVisible());
    EXPECT_EQ(h.dialog->Window(0), view);
    EXPECT_TRUE(view->isVisible());

    // Ctrl+R reprocesses the selected window's recording without asking for a file.
    const int chosen = h.chosen;
    PressKey(view, Qt::Key_R, Qt::ControlModifier);
    EXPECT_EQ(h.chosen, chosen);
    EXPECT_EQ(h.dialog->Window(0), view);
    EXPECT_TRUE(h.WaitForPicture(0));
    EXPECT_EQ(h.dialog->ProcessingSlot(), -1);
    EXPECT_TRUE(h.messages.empty()) << h.messages.front().toStdString();
}

TEST(OrvaneDlg, TwelfthLoadIsRefusedAndAClosedWindowFreesItsSlot)
{
    if (!HaveDisplay())
        GTEST_SKIP() << "no display";
    Harness h;
    h.Make();
    test::RecordingSpec spec;
    spec.points = 100;
    spec.lines = 20;
    spec.samples = 300;
    const auto path = h.root.Path() / "small.raw";
    ASSERT_TRUE(test::WriteRecording(path, spec));
    h.next = path.string();
    for (int i = 0; i < kSlots; ++i) {
        h.dialog->LoadFile();
        ASSERT_TRUE(h.WaitForPicture(i)) << i;
    }
    EXPECT_EQ(h.dialog->OpenWindows(), 11);
    EXPECT_TRUE(h.messages.empty());
    h.dialog->LoadFile();
    ASSERT_EQ(h.messages.size(), 1u);
    EXPECT_EQ(h.messages[0], "SORRY, out of image-window slots (please close one or more existing windows)");
    h.dialog->Window(4)->close();
    ASSERT_TRUE(guitest::WaitUntil([&] { return h.dialog->Window(4) == nullptr; }));
    h.dialog->LoadFile();
    EXPECT_NE(h.dialog->Window(4), nullptr);
    EXPECT_EQ(h.messages.size(), 1u);
}

TEST(OrvaneDlg, StartDistanceKeptAcrossARestartAndRefusalsRemoveTheWindow)
{
    if (!HaveDisplay())
        GTEST_SKIP() << "no display";
    Harness h;
    h.Make();
    EXPECT_FLOAT_EQ(h.dialog->StartDistance(), 2.5f);
    h.dialog->SetStartDistance(4.25f);
    test::RecordingSpec old;
    old.major = 2;
    const auto path = h.root.Path() / "old.raw";
    ASSERT_TRUE(test::WriteRecording(path, old));
    h.next = path.string();
    h.dialog->LoadFile();
    EXPECT_EQ(h.dialog->Window(0), nullptr);
    ASSERT_EQ(h.messages.size(), 1u);
    EXPECT_EQ(h.messages[0], "ERROR: Loading file - convert to version 3.0 before use");
    // A cancelled file dialog: no message, no window.
    h.next.clear();
    h.dialog->LoadFile();
    EXPECT_EQ(h.dialog->Window(0), nullptr);
    EXPECT_EQ(h.messages.size(), 1u);

    h.dialog.reset();
    h.Make();
    EXPECT_FLOAT_EQ(h.dialog->StartDistance(), 4.25f);
}

}  // namespace
}  // namespace lumetta

// Lumetta's dialog and image windows end to end on recordings of the simulated tank: the picture
// shows the survey targets bright, the read-out gives position and range or "(no data)", Esc and
// Enter close nothing, Ctrl+R reprocesses without a file dialog, a twelfth load is refused, the
// start distance survives a restart; the Intensity slider draws unfilled while the thumb is held
// and filled when it is let go; the system menu's About box; screenshots of the dialog, an image
// window and the About box.
#include "image_viewer/window/OrvaneDlg.h"

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QSlider>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "devices/SimWorld.h"
#include "devices/SyntheticRecording.h"
#include "image_viewer/window/CAboutDlg.h"
#include "image_viewer/window/LayerView.h"
#include "processing/RawFormat.h"
#include "tests/guikit/GuiTestSupport.h"
#include "tests/guikit/WholeOnScreen.h"
#include "tests/image_viewer/TestRecording.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FullFileSystem.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/TempDir.h"
#include "utils/NumberText.h"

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

    void Make(const std::function<void(ControllerOptions&)>& adjust = {})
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
        if (adjust)
            adjust(options);
        dialog->SetControllerOptions(options);
        dialog->SetWindowPoints(200'001);
        dialog->ShowAsMainWindow();
    }
    bool WaitForPicture(int slot)
    {
        return guitest::WaitUntil(
            [&] {
                dialog->Tick();
                // The message of what the picture lost comes once the picture is drawn.
                return dialog->Window(slot) && dialog->ProcessingSlot() == -1 && dialog->Window(slot)->ImageReady() &&
                       !dialog->Window(slot)->Controller().IsBusy() && !dialog->Window(slot)->MessagePending();
            },
            kWaitMs);
    }
};

// A small recording, 20 lines of 100 pulses of 300 samples, in the harness's root; empty when it
// could not be written.
std::filesystem::path SmallRecording(const Harness& h, const char* name)
{
    test::RecordingSpec spec;
    spec.points = 100;
    spec.lines = 20;
    spec.samples = 300;
    const auto path = h.root.Path() / name;
    return test::WriteRecording(path, spec) ? path : std::filesystem::path();
}

// Acts on the modal dialog named `name` once it shows (bounded: it is rejected, and the test
// fails, when another modal stays up instead).
void WhenModal(const char* name, std::function<void(QWidget*)> act)
{
    auto* timer = new QTimer;
    auto tries = std::make_shared<int>(0);
    const QString wanted = QString::fromLatin1(name);
    QObject::connect(timer, &QTimer::timeout, [timer, tries, act, wanted] {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal && modal->isVisible() && modal->objectName() == wanted) {
            timer->stop();
            timer->deleteLater();
            act(modal);
        } else if (++*tries > 1500) {
            timer->stop();
            timer->deleteLater();
            ADD_FAILURE() << "no modal " << wanted.toStdString();
            if (auto* dialog = qobject_cast<QDialog*>(modal))
                dialog->reject();
        }
    });
    timer->start(20);
}

// What the window drew last, cell by cell against the display grid as it stands: the cells whose
// pixel differs, and the black pixels of the drawn area.
struct Frame {
    int wrong = 0;
    int black = 0;
};

Frame CompareFrame(LayerView& view)
{
    const LayerImage& image = view.Image();
    const int w = image.Width();
    const int h = image.Height();
    // Rows from the bottom: the frame's row r is the grid's row r, its column W - c - 1.
    const std::vector<uint8_t> rgb = view.ReadPixelsRgb(0, 0, w, h);
    Frame f;
    if (rgb.size() != static_cast<std::size_t>(w) * h * 3) {
        f.wrong = -1;
        return f;
    }
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
            const uint8_t* px = &rgb[(static_cast<std::size_t>(r) * w + (w - c - 1)) * 3];
            const uint8_t v = image.DisplayAt(r, c);
            const int red = v == kRedLevel ? 255 : v;
            const int other = v == kRedLevel ? 0 : v;
            f.wrong += px[0] != red || px[1] != other || px[2] != other;
            const bool drawn = r >= image.RowOffset() && r < image.RowOffset() + image.DrawnHeight() &&
                               c >= image.ColumnOffset() && c < image.ColumnOffset() + image.DrawnWidth();
            f.black += drawn && px[0] == 0 && px[1] == 0 && px[2] == 0;
        }
    return f;
}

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
    const auto path = SmallRecording(h, "small.raw");
    ASSERT_FALSE(path.empty());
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
    h.dialog->Window(4)->windowHandle()->close();  // its close box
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
    EXPECT_EQ(h.messages[0].toStdString(), "ERROR: Loading file - convert to version 3.0 before use\n" + path.string() +
                                               " is not a raw recording of version 3.0");
    // A cancelled file dialog: no message, no window.
    h.next.clear();
    h.dialog->LoadFile();
    EXPECT_EQ(h.dialog->Window(0), nullptr);
    EXPECT_EQ(h.messages.size(), 1u);

    h.dialog.reset();
    h.Make();
    EXPECT_FLOAT_EQ(h.dialog->StartDistance(), 4.25f);
}

TEST(OrvaneDlg, IntensitySliderDrawsUnfilledWhileHeldAndFilledWhenLetGo)
{
    if (!HaveDisplay())
        GTEST_SKIP() << "no display";
    Harness h;
    h.Make();
    // 120 pulses across an 800-pixel window: the picture has gaps that the filling closes.
    h.next = WriteTank(h.root.Path()).string();
    ASSERT_FALSE(h.next.empty());
    h.dialog->SetStartDistance(0.5f);
    h.dialog->LoadFile();
    ASSERT_TRUE(h.WaitForPicture(0)) << (h.messages.empty() ? "" : h.messages.front().toStdString());
    LayerView& view = *h.dialog->Window(0);
    LayerImage& image = view.Image();
    // The slider acts only on a window whose job has ended, which can be a moment after its
    // picture is shown; and shown is not yet on the screen, where a repaint draws.
    ASSERT_TRUE(guitest::WaitUntil([&] {
        const QWindow* window = view.window()->windowHandle();
        return view.isVisible() && image.Filled() && !view.Controller().IsBusy() && window && window->isExposed() &&
               view.FramesPainted() > 0;
    }));
    auto* slider = h.dialog->findChild<QSlider*>(QStringLiteral("1010"));
    ASSERT_NE(slider, nullptr);
    const int fill = image.FillSize();  // the dialog's Pixel Fill Size, -1 (automatic)
    ASSERT_EQ(fill, -1);

    // The held thumb: each move draws, unfilled, at the new gain; nothing is filled until the
    // thumb is let go. Qt draws at once unless a frame has just been drawn: then with the next
    // pass of the event loop, still one frame, still unfilled.
    slider->setSliderDown(true);
    int unfilledBlack = 0;
    for (const int position : {20, 30}) {
        SCOPED_TRACE(position);
        const int frames = view.FramesPainted();
        slider->setSliderPosition(position);
        EXPECT_TRUE(guitest::WaitUntil([&] { return view.FramesPainted() > frames; }));
        EXPECT_EQ(view.FramesPainted(), frames + 1);
        EXPECT_FLOAT_EQ(image.Gain(), position / 10.0f * 255.0f);
        EXPECT_EQ(image.FillSize(), 0);
        const Frame f = CompareFrame(view);
        EXPECT_EQ(f.wrong, 0) << "the drawn picture is the unfilled display grid";
        unfilledBlack = f.black;
    }
    EXPECT_GT(unfilledBlack, 0);

    // Let go: drawn at once, filled at the dialog's size.
    {
        const int frames = view.FramesPainted();
        slider->setSliderDown(false);
        EXPECT_TRUE(guitest::WaitUntil([&] { return view.FramesPainted() > frames; }));
        EXPECT_EQ(view.FramesPainted(), frames + 1);
    }
    EXPECT_TRUE(image.Filled());
    EXPECT_EQ(image.FillSize(), fill);
    EXPECT_FLOAT_EQ(image.Gain(), 3.0f * 255.0f);
    const Frame filled = CompareFrame(view);
    EXPECT_EQ(filled.wrong, 0) << "the drawn picture is the filled display grid";
    EXPECT_LT(filled.black, unfilledBlack);

    // A step without the thumb held (a key, a page click): drawn unfilled, and the filling stays
    // off until the next release or Redraw.
    {
        const int frames = view.FramesPainted();
        slider->triggerAction(QAbstractSlider::SliderSingleStepSub);
        EXPECT_TRUE(guitest::WaitUntil([&] { return view.FramesPainted() > frames; }));
    }
    EXPECT_EQ(slider->value(), 29);
    EXPECT_FLOAT_EQ(image.Gain(), 2.9f * 255.0f);
    EXPECT_EQ(image.FillSize(), 0);
    const Frame stepped = CompareFrame(view);
    EXPECT_EQ(stepped.wrong, 0);
    EXPECT_GT(stepped.black, filled.black);
    h.dialog->Redraw();
    EXPECT_EQ(image.FillSize(), fill);
    EXPECT_TRUE(guitest::WaitUntil([&] { return image.Filled(); }));

    // Ctrl+I puts the slider back to 10 and leaves the gain.
    PressKey(h.dialog.get(), Qt::Key_I, Qt::ControlModifier);
    EXPECT_EQ(slider->value(), 10);
    EXPECT_FLOAT_EQ(image.Gain(), 2.9f * 255.0f);
    EXPECT_TRUE(h.messages.empty()) << h.messages.front().toStdString();
}

TEST(OrvaneDlg, SystemMenuOpensTheAboutBox)
{
    if (!HaveDisplay())
        GTEST_SKIP() << "no display";
    Harness h;
    h.Make();
    QMenu* menu = h.dialog->SystemMenu();
    ASSERT_NE(menu, nullptr);
    const QList<QAction*> actions = menu->actions();
    ASSERT_EQ(actions.size(), 2);
    EXPECT_TRUE(actions[0]->isSeparator());
    EXPECT_EQ(actions[1]->text(), QStringLiteral("&About Lumetta ..."));

    // A right click on the dialog opens the menu.
    QContextMenuEvent click(QContextMenuEvent::Mouse, QPoint(20, 20), h.dialog->mapToGlobal(QPoint(20, 20)));
    QApplication::sendEvent(h.dialog.get(), &click);
    EXPECT_TRUE(guitest::WaitUntil([&] { return menu->isVisible(); }));
    menu->hide();

    QString title;
    QString product;
    QString maker;
    WhenModal("CAboutDlg", [&](QWidget* modal) {
        title = modal->windowTitle();
        product = modal->findChild<QLabel*>(QStringLiteral("product"))->text();
        maker = modal->findChild<QLabel*>(QStringLiteral("maker"))->text();
        modal->grab().save(guitest::ScreenshotPath("lumetta_about.png"));
        modal->findChild<QPushButton*>(QStringLiteral("IDOK"))->click();
    });
    actions[1]->trigger();  // modal: returns once the box is closed
    EXPECT_EQ(title, QStringLiteral("About Lumetta"));
    EXPECT_EQ(product, QStringLiteral("Lumetta, Version 6.05"));
    EXPECT_EQ(maker, QStringLiteral("Korvalunith"));
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

}  // namespace
}  // namespace lumetta

namespace lumetta {
namespace {

// The bright cell of the picture drawn at window point (x, y) nearest the picture's middle.
QPoint BrightPoint(const LayerImage& image)
{
    QPoint best(-1, -1);
    int bestDistance = INT_MAX;
    for (int r = 0; r < image.Height(); ++r)
        for (int c = 0; c < image.Width(); ++c)
            if (image.DisplayAt(r, c) >= 128 && image.IntensityAt(r, c) != kEmptyCell) {
                const QPoint p(image.Width() - c - 1, image.Height() - r - 1);
                const int d = std::abs(p.x() - image.Width() / 2) + std::abs(p.y() - image.Height() / 2);
                if (d < bestDistance)
                    bestDistance = d, best = p;
            }
    return best;
}

void SaveScreen(const char* name)
{
    guitest::SpinFor(200);
    QGuiApplication::primaryScreen()->grabWindow(0).save(guitest::ScreenshotPath(name));
}

}  // namespace

// The image windows beside the dialog as the program shows it, through the window system's
// input (mouse, keys, activation and the close box as events of the windows, not calls): the
// window made active becomes the selected one and reads out under the mouse, its keys reach the
// dialog's commands, dragging the picture moves the window, and its close box frees its slot for
// the next load. Screenshots of the screen with two windows and after one was closed.
TEST(OrvaneDlg, ImageWindowsTakeInputWhileTheDialogIsOpen)
{
    if (!HaveDisplay())
        GTEST_SKIP() << "no display";
    if (!guitest::OnAScreenOfItsOwn()) {
        // The window with the keys is its X server's whole: on a shared one, another test's
        // window shown meanwhile takes them. On an X server of its own, of this screen's size.
        guitest::ExpectPassedOnScreen(guitest::ScreenSize(), "OrvaneDlg.ImageWindowsTakeInputWhileTheDialogIsOpen");
        return;
    }
    Harness h;
    h.Make();
    EXPECT_EQ(QGuiApplication::modalWindow(), nullptr);
    h.next = WriteTank(h.root.Path()).string();
    ASSERT_FALSE(h.next.empty());
    h.dialog->SetStartDistance(0.5f);
    for (int slot = 0; slot < 2; ++slot) {
        h.dialog->LoadFile();
        ASSERT_TRUE(h.WaitForPicture(slot)) << slot;
    }
    LayerView* first = h.dialog->Window(0);
    LayerView* second = h.dialog->Window(1);
    ASSERT_TRUE(guitest::WaitUntil([&] { return first->isVisible() && second->isVisible(); }));
    // Side by side, as a user would place them.
    first->move(300, 40);
    second->move(300 + first->width() / 2, 120);
    guitest::SpinFor(100);
    EXPECT_EQ(h.dialog->SelectedSlot(), 1);

    // Activation (a click to focus) makes the first window the selected one.
    QWindow* window = first->windowHandle();
    ASSERT_NE(window, nullptr);
    window->requestActivate();
    ASSERT_TRUE(guitest::WaitUntil([&] { return QGuiApplication::focusWindow() == window; }, 10'000))
        << "the image window cannot be activated";
    ASSERT_TRUE(guitest::WaitUntil([&] { return h.dialog->SelectedSlot() == 0; }, 10'000));

    // The mouse over a bright cell reads out its position and range.
    const QPoint bright = BrightPoint(first->Image());
    ASSERT_GE(bright.x(), 0);
    QTest::mouseMove(window, bright);
    ASSERT_TRUE(guitest::WaitUntil([&] { return h.dialog->Line(1029).startsWith("Range "); }, 10'000))
        << h.dialog->Line(1029).toStdString();
    SaveScreen("lumetta_windows_clicked.png");

    // A key in the window reaches the dialog's commands: Ctrl+I puts the Intensity slider back.
    const int start = h.dialog->IntensityPosition();
    h.dialog->SetIntensityPosition(start + 10);
    ASSERT_NE(h.dialog->IntensityPosition(), start);
    QTest::keyClick(window, Qt::Key_I, Qt::ControlModifier);
    EXPECT_TRUE(guitest::WaitUntil([&] { return h.dialog->IntensityPosition() == start; }, 10'000));

    // Dragging the picture moves the window by the mouse's way; the grabbed point stays under the
    // mouse, so the button is let go where it was pressed in the window's own coordinates.
    const QPoint before = first->pos();
    QTest::mousePress(window, Qt::LeftButton, Qt::NoModifier, QPoint(100, 100));
    QTest::mouseMove(window, QPoint(140, 130));
    ASSERT_TRUE(guitest::WaitUntil([&] { return first->pos() != before; }, 10'000));
    QTest::mouseRelease(window, Qt::LeftButton, Qt::NoModifier, QPoint(100, 100));
    EXPECT_TRUE(guitest::WaitUntil([&] { return first->pos() == before + QPoint(40, 30); }, 10'000))
        << first->pos().x() << "," << first->pos().y();

    // The close box: the window goes and its slot is free for the next load.
    window->close();
    ASSERT_TRUE(guitest::WaitUntil([&] { return h.dialog->Window(0) == nullptr; }, 10'000));
    EXPECT_EQ(h.dialog->OpenWindows(), 1);
    SaveScreen("lumetta_window_closed.png");
    h.dialog->LoadFile();
    EXPECT_NE(h.dialog->Window(0), nullptr);
    EXPECT_EQ(h.dialog->Window(1), second);
    EXPECT_TRUE(h.messages.empty()) << h.messages.front().toStdString();
}

}  // namespace lumetta

namespace lumetta {

// Recordings cut short or whose header announces more lines than they hold: each load says once
// what it could not read and draws the lines the file holds; a header cut short is refused. The
// box of a recording drawn comes after its picture, and the processing never waits for it: when
// it opens, the engines have read every line the file holds and the picture stands in its window.
TEST(OrvaneDlg, ACutOrInconsistentRecordingIsLoadedWithAtMostOneMessage)
{
    if (!HaveDisplay())
        GTEST_SKIP() << "no display";
    Harness h;
    h.Make();
    struct AtBox {
        int frames = -1;      // the window's frames with its picture
        bool ready = false;   // its picture built
        uint32_t linesRead = 0;
    };
    std::vector<AtBox> atBox;
    int loading = 0;  // the slot being loaded
    h.dialog->SetMessageHandler([&](const QString& text) {
        h.messages.push_back(text);
        LayerView* view = h.dialog->Window(loading);
        atBox.push_back(view ? AtBox{view->PictureFramesPainted(), view->ImageReady(), view->Controller().LinesRead()}
                             : AtBox{});
    });
    const auto whole = SmallRecording(h, "whole.raw");
    ASSERT_FALSE(whole.empty());
    const uint64_t header = sizeof(RawFileHeader);
    const uint64_t record = (std::filesystem::file_size(whole) - header - sizeof(RawTrailer)) / 20;
    const struct {
        const char* name;
        uint64_t bytes;
        uint16_t announced;  // 0: as written
        const char* said;
        bool drawn;
        uint32_t held;  // whole lines the file holds
    } cases[] = {
        {"cut at 10.5 of 20 lines", header + record * 21 / 2, 0, "holds 10 whole scan lines of the 20 its header", true,
         10},
        {"header of 65,535 lines over 3", header + 3 * record, 65535, "holds 3 whole scan lines of the 65535", true, 3},
        {"cut inside the header", header / 2, 0, "is incomplete", false, 0},
    };
    int slot = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = h.root.Path() / (std::string(c.name) + ".partial.raw");
        std::filesystem::copy_file(whole, path);
        std::filesystem::resize_file(path, c.bytes);
        if (c.announced) {
            std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
            f.seekp(offsetof(RawFileHeader, Scanner) + offsetof(ScannerCFG, Lines));
            f.write(reinterpret_cast<const char*>(&c.announced), 2);
        }
        h.messages.clear();
        atBox.clear();
        loading = slot;
        h.next = path.string();
        h.dialog->LoadFile();
        ASSERT_EQ(h.dialog->Window(slot) != nullptr, c.drawn);
        if (c.drawn) {
            EXPECT_TRUE(h.WaitForPicture(slot));
            EXPECT_TRUE(h.dialog->Window(slot)->ImageReady());
        }
        guitest::SpinFor(200);
        h.dialog->Tick();
        ASSERT_EQ(h.messages.size(), 1u);
        EXPECT_TRUE(h.messages[0].contains(c.said)) << h.messages[0].toStdString();
        if (c.drawn) {
            ASSERT_EQ(atBox.size(), 1u);
            EXPECT_TRUE(atBox[0].ready) << "the box opened before the picture was built";
            EXPECT_GT(atBox[0].frames, 0) << "the box opened before the picture was drawn";
            EXPECT_EQ(atBox[0].linesRead, c.held) << "the processing waited for the box";
            if (slot == 0)
                h.dialog->Window(slot)->GrabFrame().save(guitest::ScreenshotPath("lumetta_cut_at_load.png"));
            ++slot;
        }
    }
}

// A recording cut while the engines read it (after they took their first lines, or as it is
// handed to them): one box, after the picture is drawn, that names the file and counts the lines
// the picture shows and the lines lost; never a box per engine or per line it could not read.
TEST(OrvaneDlg, ARecordingCutWhileItIsReadIsToldOnceWithTheLinesKeptAndLost)
{
    if (!HaveDisplay())
        GTEST_SKIP() << "no display";
    constexpr uint64_t kLines = 200;
    constexpr uint64_t kKept = 30;  // whole lines left by the cut
    std::filesystem::path cutAtHandOver;
    uint64_t cutBytes = 0;
    Harness h;
    h.Make([&](ControllerOptions& options) {
        // Ten engines, as on the operator's machine; a pause after each group of five lines, so
        // the engines are still reading when the test cuts the file behind them.
        options.engines = 10;
        options.pauseMs = 300;
        options.handedOver = [&](const std::filesystem::path& path) {
            if (path == cutAtHandOver)
                std::filesystem::resize_file(path, cutBytes);
        };
    });
    std::vector<int> framesAtBox;
    h.dialog->SetMessageHandler([&](const QString& text) {
        h.messages.push_back(text);
        const LayerView* view = h.dialog->Window(0);
        framesAtBox.push_back(view ? view->PictureFramesPainted() : -1);
    });
    test::RecordingSpec spec;
    spec.points = 100;
    spec.lines = static_cast<uint16_t>(kLines);
    spec.samples = 300;
    spec.peakRise = 20;
    const uint64_t header = sizeof(RawFileHeader);
    const struct {
        const char* name;
        bool whileRead;  // cut once the engines have taken lines; otherwise as it is handed over
    } cases[] = {{"while_read", true}, {"at_hand_over", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = h.root.Path() / (std::string(c.name) + ".raw");
        ASSERT_TRUE(test::WriteRecording(path, spec));
        const uint64_t record = (std::filesystem::file_size(path) - header - sizeof(RawTrailer)) / kLines;
        cutBytes = header + kKept * record + record / 2;
        cutAtHandOver = c.whileRead ? std::filesystem::path() : path;
        h.messages.clear();
        framesAtBox.clear();
        if (h.dialog->Window(0))
            h.dialog->WindowClosed(0);
        // While read: the file is cut once the engines hold it open, with every line in it, and
        // read its lines. A thread of its own watches for that: the window's thread may be busy
        // painting for longer than the engines take to read.
        std::atomic<bool> watching{c.whileRead}, cut{false};
        std::thread cutter;
        if (c.whileRead) {
            cutter = std::thread([&, path] {
                const auto openedByEngines = [&] {
                    int n = 0;
                    std::error_code error;
                    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", error))
                        n += std::filesystem::read_symlink(fd.path(), error) == path;
                    return n;
                };
                while (watching && openedByEngines() == 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                if (!watching)
                    return;
                std::filesystem::resize_file(path, cutBytes);
                cut = true;
            });
        }
        struct JoinAtEnd {
            std::atomic<bool>& watching;
            std::thread& cutter;
            ~JoinAtEnd()
            {
                watching = false;
                if (cutter.joinable())
                    cutter.join();
            }
        } joinAtEnd{watching, cutter};
        h.next = path.string();
        h.dialog->LoadFile();
        ASSERT_NE(h.dialog->Window(0), nullptr);
        LayerView& view = *h.dialog->Window(0);
        if (c.whileRead) {
            ASSERT_TRUE(guitest::WaitUntil([&] { return cut || view.ImageReady(); }, kWaitMs));
            watching = false;
            cutter.join();
            ASSERT_TRUE(cut.load()) << "the engines were done before the cut: "
                             << (h.messages.empty() ? "" : h.messages[0].toStdString());
        }
        ASSERT_TRUE(h.WaitForPicture(0));
        ASSERT_TRUE(guitest::WaitUntil([&] { return !h.messages.empty(); }));
        guitest::SpinFor(300);
        h.dialog->Tick();
        ASSERT_EQ(h.messages.size(), 1u) << h.messages.back().toStdString();
        const std::string said = h.messages[0].toStdString();
        EXPECT_NE(said.find("The recording " + path.string() + " was cut while it was read"), std::string::npos)
            << said;
        // The lines shown and lost add up to the recording's, and the cut cost lines.
        const std::regex counts(R"(the picture shows (\d+) of its (\d+) scan lines, (\d+))");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(said, m, counts)) << said;
        // The message's numbers are read as every number of ours is, whatever the locale.
        double shown = 0, of = 0, lost = 0;
        ASSERT_TRUE(numtext::ParseDouble(m[1].str(), shown) && numtext::ParseDouble(m[2].str(), of) &&
                    numtext::ParseDouble(m[3].str(), lost))
            << said;
        EXPECT_EQ(of, kLines);
        EXPECT_EQ(shown + lost, kLines);
        EXPECT_GE(shown, kKept);
        EXPECT_GT(lost, 0u);
        if (!c.whileRead) {
            EXPECT_EQ(shown, kKept) << said;
        } else {
            // Each line an engine failed to read is lost; an engine that opened the file after
            // the cut took the lines it held and lost the others without a failure.
            EXPECT_LE(view.Controller().UnreadLines(), lost);
        }
        // Over the drawn picture, never over "processing ...".
        ASSERT_EQ(framesAtBox.size(), 1u);
        EXPECT_GT(framesAtBox[0], 0) << "the box opened before the picture was drawn";
        EXPECT_TRUE(view.ImageReady());
        view.GrabFrame().save(guitest::ScreenshotPath((std::string("lumetta_cut_") + c.name + ".png").c_str()));
    }
}

// A recording that changes between its load and the end of its picture: cut early (after the
// load, before the engines open it), cut midway (once the engines hold it and have read lines),
// cut after the engines read it all, grown, replaced by another file (of other lines and other
// intensities) early and midway, and deleted while they read it. Each says so once, after the
// picture is drawn, naming the file and what happened, with the lines shown and lost as the
// engines read them; a replaced or deleted recording is drawn whole from the file that was
// loaded. A recording left alone, touched, or with a copy of its own bytes renamed over it says
// nothing and is drawn as it was (the other moments: ImageController's tests). Every change is
// made at a moment chosen by the engines' state, never by time.
TEST(OrvaneDlg, ARecordingChangedWhileItIsReadIsToldOnceAsTheEnginesReadIt)
{
    if (!HaveDisplay())
        GTEST_SKIP() << "no display";
    constexpr uint64_t kLines = 200;
    constexpr uint64_t kKept = 30;      // whole lines left by a cut
    constexpr uint32_t kReadFirst = 10;  // lines read before a change made while the engines read
    enum class When { Never, Early, WhileRead, AfterRead };
    enum class What { Cut, Grow, Replace, Delete, Touch, SameBytes, Rewrite, ReplaceWithNaNOffsets };
    struct Case {
        const char* name;
        When when;
        What what;
        const char* said;  // after "The recording <path>"; empty: no message at all
    };
    const Case cases[] = {
        {"untouched", When::Never, What::Cut, ""},
        {"cut_early", When::Early, What::Cut, " was cut while it was read ("},
        {"cut_midway", When::WhileRead, What::Cut, " was cut while it was read ("},
        {"cut_after_read", When::AfterRead, What::Cut, " was cut while it was read ("},
        {"grown", When::WhileRead, What::Grow, " grew while it was read ("},
        {"replaced_early", When::Early, What::Replace, " was replaced by another file while it was read: "},
        {"replaced", When::WhileRead, What::Replace, " was replaced by another file while it was read: "},
        {"deleted", When::WhileRead, What::Delete, " was deleted while it was read: "},
        {"touched_midway", When::WhileRead, What::Touch, ""},
        {"same_bytes_midway", When::WhileRead, What::SameBytes, ""},
        // Cut to half and written back to its size with other lines, the header kept, before the
        // engines reach that half: they read the new bytes, and the digest of what they read is
        // the file's; the write itself tells it.
        {"rewritten_early", When::Early, What::Rewrite,
         " was written to after it was loaded, before it was read (" },
        // Replaced once read by a recording whose time offsets are not numbers: the picture's
        // caption counts the lines it was drawn from, not the file under the name now.
        {"replaced_after_read", When::AfterRead, What::ReplaceWithNaNOffsets,
         " was replaced by another file while it was read: "},
    };
    test::RecordingSpec spec;
    spec.points = 100;
    spec.lines = static_cast<uint16_t>(kLines);
    spec.samples = 300;
    spec.peakRise = 20;
    const uint64_t header = sizeof(RawFileHeader);

    const Case* current = nullptr;
    std::filesystem::path recording;
    uint64_t record = 0;
    std::atomic<bool> changed{false};
    // The change itself, on whichever thread the moment comes.
    const auto change = [&](const std::filesystem::path& path) {
        switch (current->what) {
            case What::Cut: std::filesystem::resize_file(path, header + kKept * record + record / 2); break;
            case What::Grow: {
                std::ofstream out(path, std::ios::binary | std::ios::app);
                const std::string more(record * 3, '\x5a');
                out.write(more.data(), static_cast<std::streamsize>(more.size()));
                break;
            }
            case What::Replace: {
                // Another recording of fewer lines and other intensities, written beside it and
                // renamed over it.
                test::RecordingSpec other = spec;
                other.peak = 900;
                other.lines = 120;
                const auto next = path.string() + ".next";
                if (test::WriteRecording(next, other))
                    std::filesystem::rename(next, path);
                break;
            }
            case What::Rewrite: {
                // The second half's lines written again as copies of the first half's.
                const uint64_t size = std::filesystem::file_size(path);
                const uint64_t half = header + kLines / 2 * record;
                std::string bytes(size, '\0');
                std::ifstream(path, std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(size));
                std::filesystem::resize_file(path, half);
                std::ofstream out(path, std::ios::binary | std::ios::app);
                out.write(bytes.data() + header, static_cast<std::streamsize>(half - header));
                out.write(bytes.data() + 2 * half - header, static_cast<std::streamsize>(size - (2 * half - header)));
                break;
            }
            case What::ReplaceWithNaNOffsets: {
                test::RecordingSpec other = spec;
                other.timeOffset = std::numeric_limits<double>::quiet_NaN();
                other.finitePulses = 100;
                const auto next = path.string() + ".next";
                if (test::WriteRecording(next, other))
                    std::filesystem::rename(next, path);
                break;
            }
            case What::Delete: std::filesystem::remove(path); break;
            case What::Touch:
                std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + std::chrono::seconds(5));
                break;
            case What::SameBytes: {
                const auto next = path.string() + ".next";
                std::filesystem::copy_file(path, next);
                std::filesystem::rename(next, path);
                break;
            }
        }
        changed = true;
    };
    Harness h;
    h.Make([&](ControllerOptions& options) {
        // Two engines of a hundred lines each, a pause after each group of five: the engines are
        // still reading long after the first lines, whatever the machine's load.
        options.engines = 2;
        options.pauseMs = 100;
        options.handedOver = [&](const std::filesystem::path& path) {
            if (current && current->when == When::Early && path == recording)
                change(path);
        };
        options.readDone = [&](const std::filesystem::path& path) {
            if (current && current->when == When::AfterRead && path == recording)
                change(path);
        };
    });
    std::vector<int> framesAtBox;
    h.dialog->SetMessageHandler([&](const QString& text) {
        h.messages.push_back(text);
        const LayerView* view = h.dialog->Window(0);
        framesAtBox.push_back(view ? view->PictureFramesPainted() : -1);
    });
    uint32_t wholePicture = 0;  // returns placed from the recording left alone
    std::vector<int16_t> wholeIntensities;  // its picture's intensity grid
    const auto drawnAsLoaded = [&](const LayerView& view) {
        const auto grid = view.Image().Intensity();
        return view.Image().PlacedPoints() == wholePicture &&
               std::equal(grid.begin(), grid.end(), wholeIntensities.begin(), wholeIntensities.end());
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recording = h.root.Path() / (std::string(c.name) + ".raw");
        ASSERT_TRUE(test::WriteRecording(recording, spec));
        record = (std::filesystem::file_size(recording) - header - sizeof(RawTrailer)) / kLines;
        current = &c;
        changed = false;
        h.messages.clear();
        framesAtBox.clear();
        if (h.dialog->Window(0))
            h.dialog->WindowClosed(0);
        h.next = recording.string();
        h.dialog->LoadFile();
        ASSERT_NE(h.dialog->Window(0), nullptr);
        LayerView& view = *h.dialog->Window(0);
        if (c.when == When::WhileRead) {
            // A thread of its own waits until the engines hold the file and have read lines of
            // it: the window's thread may be busy painting for longer than they take to read.
            std::atomic<bool> watching{true};
            std::thread changer([&] {
                while (watching && view.Controller().LinesRead() < kReadFirst)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                if (watching)
                    change(recording);
            });
            const bool seen = guitest::WaitUntil([&] { return changed || view.ImageReady(); }, kWaitMs);
            watching = false;
            changer.join();
            ASSERT_TRUE(seen);
            ASSERT_TRUE(changed.load()) << "the engines were done before the change";
            EXPECT_LT(view.Controller().UnreadLines() + kReadFirst, kLines) << "changed after the engines read";
        }
        ASSERT_TRUE(h.WaitForPicture(0));
        EXPECT_EQ(changed.load(), c.when != When::Never);
        if (*c.said == '\0') {
            guitest::SpinFor(300);
            h.dialog->Tick();
            EXPECT_TRUE(h.messages.empty()) << h.messages.front().toStdString();
            EXPECT_EQ(view.Controller().LinesRead(), kLines);
            if (c.when == When::Never) {
                wholePicture = view.Image().PlacedPoints();
                const auto grid = view.Image().Intensity();
                wholeIntensities.assign(grid.begin(), grid.end());
                EXPECT_GT(wholePicture, 0u);
            } else {
                EXPECT_TRUE(drawnAsLoaded(view)) << "the picture is not the recording's as it was loaded";
            }
            view.GrabFrame().save(guitest::ScreenshotPath((std::string("lumetta_changed_") + c.name + ".png").c_str()));
            continue;
        }
        ASSERT_TRUE(guitest::WaitUntil([&] { return !h.messages.empty(); }));
        guitest::SpinFor(300);
        h.dialog->Tick();
        ASSERT_EQ(h.messages.size(), 1u) << h.messages.back().toStdString();
        const std::string said = h.messages[0].toStdString();
        EXPECT_NE(said.find("The recording " + recording.string() + c.said), std::string::npos) << said;
        const std::regex counts(R"(the picture shows (\d+) of its (\d+) scan lines, (\d+) (is|are) lost)");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(said, m, counts)) << said;
        double shown = 0, of = 0, lost = 0;
        ASSERT_TRUE(numtext::ParseDouble(m[1].str(), shown) && numtext::ParseDouble(m[2].str(), of) &&
                    numtext::ParseDouble(m[3].str(), lost))
            << said;
        EXPECT_EQ(of, kLines) << said;
        EXPECT_EQ(shown + lost, kLines) << said;
        // The dialog shows the header of the recording that was loaded and drawn.
        EXPECT_TRUE(h.dialog->Line(1015).endsWith(QStringLiteral(" 200 pts"))) << h.dialog->Line(1015).toStdString();
        // The lines shown are the lines the engines read, never the file's size afterwards.
        EXPECT_EQ(shown, view.Controller().LinesRead()) << said;
        if (c.what == What::Cut && c.when == When::Early) {
            EXPECT_EQ(shown, kKept) << said;
        } else if (c.what == What::Cut && c.when == When::WhileRead) {
            EXPECT_GE(shown, kKept) << said;
            EXPECT_GT(lost, 0) << said;
        } else if (c.what == What::Rewrite) {
            // Every line read, of the bytes written after the load, and said to be so.
            EXPECT_EQ(lost, 0) << said;
            EXPECT_FALSE(drawnAsLoaded(view)) << said;
            EXPECT_NE(said.find("they are the recording as it was written then, not as it was loaded"), std::string::npos)
                << said;
        } else {
            // Read whole before the cut, or held open through the change: nothing is lost, and
            // the picture is the recording's as it was loaded.
            EXPECT_EQ(lost, 0) << said;
            EXPECT_TRUE(drawnAsLoaded(view)) << said;
            // What the box says of the picture is of the bytes it was drawn from: the file under
            // the name now has time offsets that are not numbers, the picture none.
            EXPECT_EQ(said.find("not finite"), std::string::npos) << said;
        }
        // Over the drawn picture, never over "processing ...".
        ASSERT_EQ(framesAtBox.size(), 1u);
        EXPECT_GT(framesAtBox[0], 0) << "the box opened before the picture was drawn";
        view.GrabFrame().save(guitest::ScreenshotPath((std::string("lumetta_changed_") + c.name + ".png").c_str()));
    }
}

// Recordings whose every return is dropped, or lies before the start distance, or shares one
// intensity: the window says why over its picture, and a lost picture is said once in a message
// (one box per load, none for the black picture of one intensity).
TEST(OrvaneDlg, AnEmptyOrBlackPictureSaysWhyInItsWindowAndOneMessage)
{
    if (!HaveDisplay())
        GTEST_SKIP() << "no display";
    Harness h;
    h.Make();
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char* name;
        void (*change)(test::RecordingSpec&);
        float start;
        const char* says;
        size_t boxes;
        const char* screenshot;
    } cases[] = {
        {"index", [](test::RecordingSpec& s) { s.refractiveIndex = kNaN; }, 2.5f,
         "every one of the 2000 lines of sight of index.raw is dropped: its refractive index is nan", 1, nullptr},
        {"t1", [](test::RecordingSpec& s) { s.t1 = kNaN; }, 2.5f, "dropped: its calibration T1 is nan", 1, nullptr},
        {"offsets", [](test::RecordingSpec& s) { s.timeOffset = kNaN; }, 2.5f,
         "dropped: their time offsets are not finite numbers", 1, "lumetta_no_picture_time_offsets.png"},
        {"angles", [](test::RecordingSpec& s) { s.nanLineAngles = true; }, 2.5f,
         "dropped: the angles of their returns are not finite numbers", 1, nullptr},
        {"calibration", [](test::RecordingSpec& s) { s.azNegScale = s.azPosScale = kNaN; }, 2.5f,
         "dropped: the angles of their returns are not finite numbers", 1, nullptr},
        {"window", [](test::RecordingSpec&) {}, 10.0f, "no return of window.raw between 10.00 m and 50.00 m", 1,
         "lumetta_no_picture_range_window.png"},
        {"black", [](test::RecordingSpec&) {}, 2.5f, "Black picture: all 2000 returns of black.raw have the intensity 500",
         0, "lumetta_black_picture.png"},
    };
    int slot = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::RecordingSpec spec;
        spec.points = 100;
        spec.lines = 20;
        spec.samples = 300;
        c.change(spec);
        const auto path = h.root.Path() / (std::string(c.name) + ".raw");
        ASSERT_TRUE(test::WriteRecording(path, spec));
        h.messages.clear();
        h.next = path.string();
        h.dialog->SetStartDistance(c.start);
        h.dialog->LoadFile();
        ASSERT_NE(h.dialog->Window(slot), nullptr);
        ASSERT_TRUE(h.WaitForPicture(slot));
        guitest::SpinFor(100);
        h.dialog->Tick();
        LayerView* view = h.dialog->Window(slot);
        EXPECT_TRUE(view->Hint().contains(QString::fromLatin1(c.says))) << view->Hint().toStdString();
        ASSERT_EQ(h.messages.size(), c.boxes);
        if (c.boxes) {
            EXPECT_EQ(h.messages[0], view->Hint());
        }
        // The hint is drawn over the black picture.
        ASSERT_TRUE(guitest::WaitUntil([&] { return view->isVisible(); }));
        const QImage frame = view->GrabFrame();
        int lit = 0;
        for (int y = 0; y < frame.height(); ++y)
            for (int x = 0; x < frame.width(); ++x)
                lit += qGray(frame.pixel(x, y)) > 64;
        EXPECT_GT(lit, 100) << "no text drawn";
        if (c.screenshot)
            frame.save(guitest::ScreenshotPath(c.screenshot));
        ++slot;
    }
    h.dialog->grab().save(guitest::ScreenshotPath("lumetta_dialog_after_empty_pictures.png"));
}

// One line of sight of 9,000 with a finite time offset: the picture's hint counts the 8,999
// dropped first, then says why its one return is black, in the singular; the box that tells of
// the dropped ones opens over the drawn picture, never over one still reading "processing ...".
// With the start distance past that one return, the empty picture says "the other 1 has".
TEST(OrvaneDlg, AFewFiniteLinesOfSightAreCountedFirstAndDrawnBeforeTheBox)
{
    if (!HaveDisplay())
        GTEST_SKIP() << "no display";
    Harness h;
    h.Make();
    std::vector<int> framesAtBox;  // the window's frames with its picture when each box opened
    h.dialog->SetMessageHandler([&](const QString& text) {
        h.messages.push_back(text);
        const LayerView* view = h.dialog->Window(0);
        framesAtBox.push_back(view ? view->PictureFramesPainted() : -1);
    });
    test::RecordingSpec spec;
    spec.points = 100;
    spec.lines = 90;
    spec.samples = 300;
    spec.timeOffset = std::numeric_limits<double>::quiet_NaN();
    spec.finitePulses = 1;
    const auto path = h.root.Path() / "one.raw";
    ASSERT_TRUE(test::WriteRecording(path, spec));
    const struct {
        float start;
        const char* hint;
        const char* absent;
    } cases[] = {
        {2.5f,
         "Black picture: 8999 of the 9000 lines of sight of one.raw not shown: time offsets not finite numbers;\n"
         "the one return shown has the intensity 500; the grey scale needs two different ones",
         "all 1 return"},
        {10.0f,
         "No picture: nothing of one.raw is shown: of its 9000 lines of sight, 8999 have time offsets that are not "
         "finite numbers; the other 1 has no return between 10.00 m and 50.00 m (the start distance and the end of "
         "the range window)",
         "the other 1 have"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        h.messages.clear();
        framesAtBox.clear();
        h.next = path.string();
        h.dialog->SetStartDistance(c.start);
        if (h.dialog->Window(0))
            h.dialog->WindowClosed(0);
        h.dialog->LoadFile();
        ASSERT_NE(h.dialog->Window(0), nullptr);
        ASSERT_TRUE(h.WaitForPicture(0));
        LayerView& view = *h.dialog->Window(0);
        EXPECT_EQ(view.Hint().toStdString(), c.hint);
        EXPECT_EQ(view.Hint().toStdString().find(c.absent), std::string::npos);
        // The box comes after the frame that drew the picture (queued behind it).
        ASSERT_TRUE(guitest::WaitUntil([&] { return !h.messages.empty(); }));
        ASSERT_EQ(h.messages.size(), 1u);
        EXPECT_TRUE(h.messages[0].contains(QStringLiteral("8999 of the 9000 lines of sight of one.raw")) ||
                    h.messages[0].contains(QStringLiteral("8999 have time offsets")))
            << h.messages[0].toStdString();
        ASSERT_EQ(framesAtBox.size(), 1u);
        EXPECT_GT(framesAtBox[0], 0) << "the box opened before the picture was drawn";
        guitest::SpinFor(100);
        view.GrabFrame().save(guitest::ScreenshotPath(c.start < 5 ? "lumetta_one_finite_black.png"
                                                                  : "lumetta_one_finite_no_picture.png"));
    }
}

// The window keeps a path of at most 127 characters: counted as characters, so a Cyrillic path of
// 83 characters (more than 127 bytes in UTF-8) loads; a longer one is refused by a message that
// names the path and its length.
TEST(OrvaneDlg, ThePathLimitCountsCharactersAndTheRefusalNamesThePath)
{
    if (!HaveDisplay())
        GTEST_SKIP() << "no display";
    Harness h;
    h.Make();
    test::RecordingSpec spec;
    spec.points = 100;
    spec.lines = 20;
    spec.samples = 300;
    const std::string folder = h.root.Path().string() + "/";
    const int folderChars = QString::fromStdString(folder).toUcs4().size();
    ASSERT_LT(folderChars, 40) << folder;
    const auto cyrillic = [&](int characters) {
        std::string name;
        for (int i = 0; i < characters - folderChars - 4; ++i)
            name += "\xD0\xB6";  // Cyrillic zhe, two bytes in UTF-8
        return folder + name + ".raw";
    };
    const std::string fits = cyrillic(83);
    ASSERT_GT(fits.size(), 127u);
    ASSERT_TRUE(test::WriteRecording(std::filesystem::path(fits), spec));
    h.next = fits;
    h.dialog->LoadFile();
    ASSERT_NE(h.dialog->Window(0), nullptr) << (h.messages.empty() ? "" : h.messages[0].toStdString());
    ASSERT_TRUE(h.WaitForPicture(0));
    EXPECT_TRUE(h.messages.empty()) << h.messages[0].toStdString();
    EXPECT_EQ(h.dialog->Window(0)->Path(), fits);

    const std::string tooLong = cyrillic(128);
    ASSERT_TRUE(test::WriteRecording(std::filesystem::path(tooLong), spec));
    h.next = tooLong;
    h.dialog->LoadFile();
    EXPECT_EQ(h.dialog->Window(1), nullptr);
    ASSERT_EQ(h.messages.size(), 1u);
    EXPECT_TRUE(h.messages[0].contains(QString::fromStdString(tooLong))) << h.messages[0].toStdString();
    EXPECT_TRUE(h.messages[0].contains(QStringLiteral("has 128 characters, more than the 127")))
        << h.messages[0].toStdString();
}

// The dialog and an image window with its picture, as the program opens them on this screen:
// each fits whole with its frame, and the image window stands beside the dialog, never over its
// controls. The test runs again on a 1,024 x 768 screen below.
TEST(LumettaScreen, TheDialogAndAnImageWindowFitThisScreenSideBySide)
{
    if (!HaveDisplay())
        GTEST_SKIP() << "no display";
    Harness h;
    h.dialog = std::make_unique<OrvaneDlg>();  // the image size this screen gives
    h.dialog->SetMessageHandler([&](const QString& text) { h.messages.push_back(text); });
    h.dialog->SetFileChooser([&] { return h.next; });
    ControllerOptions options;
    options.engines = 2;
    options.maxLines = 200;
    options.maxWaveforms = 200;
    options.pauseMs = 0;
    h.dialog->SetControllerOptions(options);
    h.dialog->SetWindowPoints(200'001);
    h.dialog->ShowAsMainWindow();
    ASSERT_TRUE(guitest::WaitUntil([&] { return h.dialog->isVisible(); }));
    guitest::SpinFor(100);
    h.next = SmallRecording(h, "screen.raw").string();
    h.dialog->LoadFile();
    ASSERT_NE(h.dialog->Window(0), nullptr);
    ASSERT_TRUE(h.WaitForPicture(0));
    LayerView& view = *h.dialog->Window(0);
    ASSERT_TRUE(guitest::WaitUntil([&] { return view.isVisible(); }));
    guitest::SpinFor(100);
    guitest::ExpectWholeOnTheScreen(*h.dialog, "lumetta_screen_dialog");
    const QSize screen = guitest::ScreenSize();
    const QRect image = view.frameGeometry();
    // Room for a window manager's frame, where there is none (Xvfb): a title bar and borders.
    QRect framed = image;
    if (image == view.geometry())
        framed.setSize(image.size() + QSize(16, 40));
    EXPECT_TRUE(QRect(QPoint(0, 0), screen).contains(framed))
        << framed.x() << ", " << framed.y() << ", " << framed.width() << " x " << framed.height();
    EXPECT_FALSE(image.intersects(h.dialog->frameGeometry()))
        << "the image window at " << image.x() << ", " << image.y() << ", " << image.width() << " x "
        << image.height() << " covers the dialog at " << h.dialog->frameGeometry().x() << ", "
        << h.dialog->frameGeometry().y() << ", " << h.dialog->frameGeometry().width() << " x "
        << h.dialog->frameGeometry().height();
    EXPECT_TRUE(h.messages.empty()) << h.messages[0].toStdString();
    const std::string name = "lumetta_screen_image_" + std::to_string(screen.width()) + "x" +
                             std::to_string(screen.height()) + ".png";
    view.GrabFrame().save(guitest::ScreenshotPath(name.c_str()));
    // The dialog and its picture as they stand on the screen together.
    QImage desk(screen, QImage::Format_RGB32);
    desk.fill(Qt::darkGray);
    {
        QPainter painter(&desk);
        painter.drawImage(h.dialog->geometry().topLeft(), h.dialog->grab().toImage());
        painter.drawImage(view.geometry().topLeft(), view.GrabFrame());
    }
    const std::string deskName = "lumetta_screen_" + std::to_string(screen.width()) + "x" +
                                 std::to_string(screen.height()) + ".png";
    desk.save(guitest::ScreenshotPath(deskName.c_str()));
    CAboutDlg about(h.dialog.get());
    about.show();
    ASSERT_TRUE(guitest::WaitUntil([&] { return about.isVisible(); }));
    guitest::ExpectWholeOnTheScreen(about, "lumetta_screen_about");
    about.reject();
}

// Whether `shown` is `whole` with its middle left out at a character boundary: a beginning and an
// end of it around "…", or all of it; and no UTF-16 half of a character.
::testing::AssertionResult ShortenedByCharacters(const QString& whole, const QString& shown)
{
    for (qsizetype i = 0; i < shown.size(); ++i) {
        const QChar c = shown.at(i);
        const bool paired = c.isHighSurrogate() && i + 1 < shown.size() && shown.at(i + 1).isLowSurrogate();
        if (paired)
            ++i;
        else if (c.isSurrogate())
            return ::testing::AssertionFailure() << "half a character at " << i << ": " << shown.toStdString();
    }
    if (shown == whole)
        return ::testing::AssertionSuccess();
    const qsizetype dots = shown.indexOf(QChar(0x2026));
    if (dots < 0 || !whole.startsWith(shown.left(dots)) || !whole.endsWith(shown.mid(dots + 1)))
        return ::testing::AssertionFailure() << shown.toStdString() << " is not a shortened " << whole.toStdString();
    return ::testing::AssertionSuccess();
}

// Recordings of long names (120 and more characters) in Latin, CJK (with characters beyond the
// basic plane) and Cyrillic, loaded one after the other into the dialog on this screen: the dialog
// keeps its width, its controls stay in it, the folder and file names are shown shortened by whole
// characters (whole in their tool tips), and every image window stands beside the dialog, never
// over it. Screenshots at the screen's size. Runs again on a 1,024 x 768 screen below.
TEST(LumettaScreen, LongAndNonLatinNamesKeepTheDialogsWidthAndTheWindowsBesideIt)
{
    if (!HaveDisplay())
        GTEST_SKIP() << "no display";
    Harness h;
    h.dialog = std::make_unique<OrvaneDlg>();
    h.dialog->SetMessageHandler([&](const QString& text) { h.messages.push_back(text); });
    h.dialog->SetFileChooser([&] { return h.next; });
    ControllerOptions options;
    options.engines = 2;
    options.maxLines = 200;
    options.maxWaveforms = 200;
    options.pauseMs = 0;
    h.dialog->SetControllerOptions(options);
    h.dialog->SetWindowPoints(200'001);
    h.dialog->ShowAsMainWindow();
    ASSERT_TRUE(guitest::WaitUntil([&] { return h.dialog->isVisible(); }));
    guitest::SpinFor(100);
    const QRect before = h.dialog->frameGeometry();
    const std::string folder = h.root.Path().string() + "/";
    const int folderChars = QString::fromStdString(folder).toUcs4().size();
    ASSERT_LT(folderChars, 50) << folder;
    // A path of about `characters` characters: a folder and a file name made of `letters` (each
    // `per` characters long).
    const auto named = [&](const char* letters, int per, int characters) {
        const int units = (characters - folderChars - 5) / per;  // "/" and ".raw"
        std::string sub, file;
        for (int i = 0; i < units / 2; ++i)
            sub += letters;
        for (int i = 0; i < units - units / 2; ++i)
            file += letters;
        return folder + sub + "/" + file + ".raw";
    };
    const struct {
        const char* name;
        std::string path;
    } cases[] = {
        {"latin_120", named("n", 1, 120)},
        {"cjk_112", named("\xE5\x9C\xB0\xF0\xA0\x80\x80", 2, 112)},  // U+5730 and U+20000, by turns
        {"cyrillic_120", named("\xD0\xB6", 1, 120)},
    };
    test::RecordingSpec spec;
    spec.points = 100;
    spec.lines = 20;
    spec.samples = 300;
    for (int slot = 0; slot < 3; ++slot) {
        const auto& c = cases[slot];
        SCOPED_TRACE(c.name);
        const QString whole = QString::fromStdString(c.path);
        ASSERT_GE(whole.toUcs4().size(), 110) << c.path;
        ASSERT_LE(whole.toUcs4().size(), 127) << c.path;
        std::filesystem::create_directories(std::filesystem::path(c.path).parent_path());
        ASSERT_TRUE(test::WriteRecording(std::filesystem::path(c.path), spec));
        h.messages.clear();
        h.next = c.path;
        h.dialog->LoadFile();
        ASSERT_NE(h.dialog->Window(slot), nullptr) << (h.messages.empty() ? "" : h.messages[0].toStdString());
        ASSERT_TRUE(h.WaitForPicture(slot));
        LayerView& view = *h.dialog->Window(slot);
        ASSERT_TRUE(guitest::WaitUntil([&] { return view.isVisible(); }));
        guitest::SpinFor(100);
        EXPECT_TRUE(h.messages.empty()) << h.messages[0].toStdString();
        EXPECT_EQ(h.dialog->frameGeometry().topLeft(), before.topLeft()) << "the dialog moved";
        EXPECT_EQ(h.dialog->frameGeometry().width(), before.width()) << "the dialog changed its width";
        guitest::ExpectFitsTheScreen(*h.dialog);
        // The names as drawn: shortened by whole characters, inside the dialog's width.
        const qsizetype cut = whole.lastIndexOf(QLatin1Char('/'));
        const QString file = whole.mid(cut + 1);
        const QString path = whole.left(cut);
        EXPECT_EQ(h.dialog->Line(1003), file);
        EXPECT_EQ(h.dialog->Line(1034), path);
        for (const auto& [id, full] : {std::pair{1003, file}, std::pair{1034, path}}) {
            const QString shown = h.dialog->ShownLine(id);
            EXPECT_TRUE(ShortenedByCharacters(full, shown)) << id;
            EXPECT_LE(h.dialog->fontMetrics().horizontalAdvance(shown), h.dialog->width()) << id;
        }
        EXPECT_NE(h.dialog->ShownLine(1034), path) << "a folder this long is shortened";
        // Every image window beside the dialog, whole on the screen.
        const QSize screen = guitest::ScreenSize();
        for (int s = 0; s <= slot; ++s) {
            const QRect image = h.dialog->Window(s)->frameGeometry();
            EXPECT_FALSE(image.intersects(h.dialog->frameGeometry()))
                << "window " << s << " at " << image.x() << ", " << image.y() << ", " << image.width() << " x "
                << image.height();
            EXPECT_TRUE(QRect(QPoint(0, 0), screen).contains(image)) << "window " << s;
            // As large as the first: a long name never leaves less room beside the dialog.
            EXPECT_EQ(image.size(), h.dialog->Window(0)->frameGeometry().size()) << "window " << s;
        }
        const std::string shot = std::string("lumetta_long_name_") + c.name + "_" + std::to_string(screen.width()) +
                                 "x" + std::to_string(screen.height()) + ".png";
        QImage desk(screen, QImage::Format_RGB32);
        desk.fill(Qt::darkGray);
        {
            QPainter painter(&desk);
            painter.drawImage(h.dialog->geometry().topLeft(), h.dialog->grab().toImage());
            painter.drawImage(view.geometry().topLeft(), view.GrabFrame());
        }
        desk.save(guitest::ScreenshotPath(shot.c_str()));
    }
}

TEST(LumettaScreenSmall, LongAndNonLatinNamesKeepTheDialogsWidthOnA1024By768Screen)
{
    if (!HaveDisplay())
        GTEST_SKIP() << "no display";
    guitest::ExpectPassedOnScreen(QSize(1024, 768),
                                  "LumettaScreen.LongAndNonLatinNamesKeepTheDialogsWidthAndTheWindowsBesideIt");
}

// A path of 4,000 characters is refused by a box that can be read: its beginning and its end with
// whole folder names, the file name whole, in a box that fits the screen.
TEST(LumettaScreen, ARefusedPathOfThousandsOfCharactersIsShownByWholeFolderNames)
{
    if (!HaveDisplay())
        GTEST_SKIP() << "no display";
    Harness h;
    h.Make();
    QStringList folders;
    QString path;
    for (int i = 0; path.size() < 3990; ++i) {
        folders << QStringLiteral("folder_%1_of_a_deep_tree").arg(i, 3, 10, QLatin1Char('0'));
        path += QLatin1Char('/') + folders.back();
    }
    path += QStringLiteral("/0315_1200.raw");
    ASSERT_GE(path.size(), 4000);
    h.next = path.toStdString();
    h.dialog->LoadFile();
    EXPECT_EQ(h.dialog->Window(0), nullptr);
    ASSERT_EQ(h.messages.size(), 1u);
    const QString said = h.messages[0];
    EXPECT_TRUE(said.contains(QStringLiteral("has %1 characters, more than the 127").arg(path.size())))
        << said.toStdString();
    const QString shown = said.mid(said.indexOf(QLatin1Char('\n')) + 1);
    EXPECT_TRUE(ShortenedByCharacters(path, shown));
    EXPECT_LE(shown.size(), 240);
    EXPECT_TRUE(shown.endsWith(QStringLiteral("/0315_1200.raw"))) << shown.toStdString();
    const qsizetype dots = shown.indexOf(QChar(0x2026));
    ASSERT_GT(dots, 0);
    // Every folder name shown is whole: the cuts fall at a '/'.
    EXPECT_TRUE(shown.left(dots).endsWith(QLatin1Char('/'))) << shown.toStdString();
    EXPECT_TRUE(shown.mid(dots + 1).startsWith(QLatin1Char('/'))) << shown.toStdString();
    for (const QString& part : shown.left(dots).split(QLatin1Char('/'), Qt::SkipEmptyParts) +
                                   shown.mid(dots + 1).split(QLatin1Char('/'), Qt::SkipEmptyParts))
        EXPECT_TRUE(folders.contains(part) || part == QStringLiteral("0315_1200.raw")) << part.toStdString();
    // The program's own box: it fits the screen, and it wraps the path at its '/'.
    h.dialog->SetMessageHandler({});
    bool seen = false;
    QTimer watcher;
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        watcher.stop();
        seen = true;
        guitest::SpinFor(100);
        guitest::ExpectWholeOnTheScreen(*box, "lumetta_refused_long_path");
        box->accept();
    });
    watcher.start(20);
    h.dialog->LoadFile();
    watcher.stop();
    EXPECT_TRUE(seen);
}

TEST(LumettaScreenSmall, ARefusedPathOfThousandsOfCharactersFitsA1024By768Screen)
{
    if (!HaveDisplay())
        GTEST_SKIP() << "no display";
    guitest::ExpectPassedOnScreen(QSize(1024, 768),
                                  "LumettaScreen.ARefusedPathOfThousandsOfCharactersIsShownByWholeFolderNames");
}

TEST(LumettaScreenSmall, TheDialogAndAnImageWindowFitA1024By768ScreenSideBySide)
{
    if (!HaveDisplay())
        GTEST_SKIP() << "no display";
    guitest::ExpectPassedOnScreen(QSize(1024, 768), "LumettaScreen.TheDialogAndAnImageWindowFitThisScreenSideBySide");
}

}  // namespace lumetta

namespace lumetta {
namespace {

// The program itself, as a user runs it with KVD_LUMETTA_GRAB on this display, on recordings
// that lose lines of sight to values that are not numbers: the message counts what was dropped
// and names its first cause; the picture (at the program's own window size) is saved when it
// shows returns, and a picture that shows no point (no return, or returns all drawn black) ends
// the program with status 3 and no picture. One program run a case.
struct DropCase {
    const char* name;
    void (*change)(test::RecordingSpec&);
    const char* says;
    int exitCode = 3;  // 0: a picture is saved; 3: the picture shows no point
};

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

const DropCase kDropCases[] = {
    {"few",
     [](test::RecordingSpec& s) {
         s.lines = 90;
         s.timeOffset = kNaN;
         s.finitePulses = 40;
         s.peakRise = 20;
     },
     "8960 of the 9000 lines of sight of few.raw not shown: time offsets not finite numbers", 0},
    // One line of sight of 9,000 left: its one return is drawn black (one intensity), and the
    // 8,999 dropped are counted first. A picture that shows no point is no picture to save.
    {"one",
     [](test::RecordingSpec& s) {
         s.lines = 90;
         s.timeOffset = kNaN;
         s.finitePulses = 1;
     },
     "8999 of the 9000 lines of sight of one.raw not shown: time offsets not finite numbers", 3},
    // Every return of one intensity: black, and said by the hint alone.
    {"black", [](test::RecordingSpec&) {},
     "Black picture: all 2000 returns of black.raw have the intensity 500; the grey scale needs two different "
     "ones",
     3},
    {"offsets", [](test::RecordingSpec& s) { s.timeOffset = kNaN; },
     "No picture: every one of the 2000 lines of sight of offsets.raw is dropped: their time offsets are not "
     "finite numbers"},
    {"angles",
     [](test::RecordingSpec& s) {
         s.nanLineAngles = true;
         s.flatLines = 10;
     },
     "No picture: nothing of angles.raw is shown: of its 2000 lines of sight, 1000 returns found have angles "
     "that are not finite numbers (line angles or angle calibration); the other 1000 have no return between "
     "2.50 m and 50.00 m"},
    {"scales",
     [](test::RecordingSpec& s) {
         s.azNegScale = s.azPosScale = s.elNegScale = s.elPosScale = kNaN;
         s.flatLines = 5;
     },
     "No picture: nothing of scales.raw is shown: of its 2000 lines of sight, 1500 returns found have angles "
     "that are not finite numbers (line angles or angle calibration); the other 500 have no return between "
     "2.50 m and 50.00 m"},
};

class LumettaProgram : public ::testing::TestWithParam<DropCase> {};

TEST_P(LumettaProgram, CountsWhatItDropsAndNamesTheFirstCause)
{
    if (!HaveDisplay())
        GTEST_SKIP() << "no display";
    const DropCase& c = GetParam();
    TempDir root;
    test::RecordingSpec spec;
    spec.points = 100;
    spec.lines = 20;
    spec.samples = 300;
    c.change(spec);
    const auto path = root.Path() / (std::string(c.name) + ".raw");
    ASSERT_TRUE(test::WriteRecording(path, spec));
    const auto grab = root.Path() / "grab";
    std::filesystem::create_directories(grab);
    // The leaks the X and GL libraries leave at exit are not this test's subject. The run ends
    // on the program's own state (its picture built and saved, or told empty); how long it took
    // is printed, for a loaded machine's record.
    const auto started = std::chrono::steady_clock::now();
    const ProgramRun run =
        RunWithEnvironment("ASAN_OPTIONS=detect_leaks=0 KVD_LUMETTA_GRAB='" + grab.string() + "' ", LUMETTA_PATH,
                           "'" + path.string() + "'", root.Path(), "lumetta.log");
    std::printf("Lumetta on %s.raw: %s s\n", c.name,
                numtext::Fixed(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 1)
                    .c_str());
    EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
    const size_t at = run.output.find(c.says);
    EXPECT_NE(at, std::string::npos) << run.output;
    EXPECT_EQ(run.output.find(c.says, at + 1), std::string::npos) << "said once: " << run.output;
    if (c.exitCode != 0) {
        // Nothing to see: no picture of nothing is left for a caller to take for one.
        EXPECT_FALSE(std::filesystem::exists(grab / "image.png"));
        EXPECT_FALSE(std::filesystem::exists(grab / "dialog.png"));
        return;
    }
    const QImage image(QString::fromStdString((grab / "image.png").string()));
    ASSERT_FALSE(image.isNull());
    const int size = ImageSizeForScreen(QGuiApplication::primaryScreen()->geometry().height());
    EXPECT_EQ(image.width(), size);
    EXPECT_EQ(image.height(), size);
    // The returns shown are dots; an empty picture holds its hint's text.
    int lit = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            lit += qGray(image.pixel(x, y)) > 64;
    EXPECT_GT(lit, 0);
    image.save(guitest::ScreenshotPath((std::string("lumetta_program_") + c.name + ".png").c_str()));
}

INSTANTIATE_TEST_SUITE_P(Recordings, LumettaProgram, ::testing::ValuesIn(kDropCases),
                         [](const ::testing::TestParamInfo<DropCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumetta

namespace lumetta {
namespace {

// Lumetta keeps its start distance in Orvane_Params.cfg, replaced whole or not at all: the
// program saving it onto a full file system, with every write refused, or killed in the middle
// of the save leaves the distance saved before as it was, and a save that failed is said, naming
// the file and what the program does instead. One program run a case.
TEST(LumettaProgramSettings, SavedOntoAFullDiskOrKilledMidWriteTheEarlierDistanceStays)
{
    if (!HaveDisplay())
        GTEST_SKIP() << "no display";
    enum class Room { FullFileSystem, WritesRefused, KilledAtTheWrite };
    const struct {
        const char* name;
        Room room;
    } rooms[] = {{"full file system", Room::FullFileSystem},
                 {"writes refused", Room::WritesRefused},
                 {"killed at the write", Room::KilledAtTheWrite}};
    const float saved = 2.25f;  // before the returns of the recording, at 5.63 m
    std::string earlier(sizeof saved, '\0');
    std::memcpy(earlier.data(), &saved, sizeof saved);
    const auto readAll = [](const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    for (const auto& r : rooms) {
        SCOPED_TRACE(r.name);
        TempDir root;
        const auto cfg = root.Path() / "C" / "KVD" / "CFG" / "Orvane_Params.cfg";
        std::optional<FullFileSystem> small;
        if (r.room == Room::FullFileSystem) {
            small.emplace(cfg.parent_path());
            if (!small->Mounted()) {
                std::printf("%s: %s\n", r.name, small->Why().c_str());
                continue;
            }
        }
        std::filesystem::create_directories(cfg.parent_path());
        std::ofstream(cfg, std::ios::binary) << earlier;
        ASSERT_EQ(readAll(cfg), earlier);
        test::RecordingSpec spec;
        spec.points = 100;
        spec.lines = 20;
        spec.samples = 300;
        spec.peakRise = 20;
        const auto recording = root.Path() / "rec.raw";
        ASSERT_TRUE(test::WriteRecording(recording, spec));
        const auto grab = root.Path() / "grab";
        std::filesystem::create_directories(grab);
        if (small) {
            ASSERT_TRUE(small->Fill());
        }

        const bool underShell = r.room != Room::FullFileSystem;
        ChildProcess lumetta(underShell ? std::filesystem::path("/bin/sh") : std::filesystem::path(LUMETTA_PATH));
        lumetta.SetEnvironment("KVD_ROOT", root.Path().string());
        lumetta.SetEnvironment("KVD_LUMETTA_GRAB", grab.string());
        // The leaks the X and GL libraries leave at exit are not this test's subject; nor are
        // caches written beside the settings.
        lumetta.SetEnvironment("ASAN_OPTIONS", "detect_leaks=0");
        lumetta.SetEnvironment("XDG_CACHE_HOME", (root.Path() / "cache").string());
        lumetta.SetEnvironment("MESA_SHADER_CACHE_DISABLE", "true");
        const std::vector<std::string> arguments{recording.string()};
        lumetta.SetArguments(underShell ? UnderShell(r.room == Room::KilledAtTheWrite ? kKilledAtFirstWrite
                                                                                      : kRefusedEveryWrite,
                                                     LUMETTA_PATH, arguments)
                                        : arguments);
        ASSERT_TRUE(lumetta.Start());
        const std::optional<int> exit = lumetta.WaitForExit(std::chrono::milliseconds(kWaitMs));
        ASSERT_TRUE(exit.has_value()) << lumetta.Output();
        const std::string said = lumetta.Output();
        EXPECT_EQ(readAll(cfg), earlier) << "the distance saved before is not whole: " << said;
        if (r.room == Room::KilledAtTheWrite) {
            EXPECT_EQ(*exit, 128 + SIGXFSZ) << "not killed in the middle of the save: " << said;
            continue;
        }
        EXPECT_NE(said.find(cfg.string() + " not saved: "), std::string::npos) << said;
        EXPECT_NE(said.find(r.room == Room::FullFileSystem ? "No space left on device" : "File too large"),
                  std::string::npos)
            << said;
        EXPECT_NE(said.find("; the start distance 2.25 m is used for this picture but not kept"), std::string::npos)
            << said;
        if (r.room == Room::FullFileSystem) {
            // The picture is made all the same.
            EXPECT_EQ(*exit, 0) << said;
            EXPECT_TRUE(std::filesystem::exists(grab / "image.png")) << said;
        }
    }
}

}  // namespace
}  // namespace lumetta

// Pollenar's windows on the screen they open on: every window of the program fits it whole with
// its frame, on the 1,280 x 1,024 screen the suite runs on and on a 1,024 x 768 one (the same
// tests run again by this binary on an X server of that size); and the view's notice never
// covers the overlays at the view's top left (the layer legend with its file names).
#include "point_viewer/engines/ProcessingManager.h"
#include "point_viewer/window/CAboutDlg.h"
#include "point_viewer/window/CChildView.h"
#include "point_viewer/window/CMainFrame.h"
#include "point_viewer/window/CfgDlg.h"
#include "point_viewer/window/FileInfoDlg.h"
#include "point_viewer/window/PasswordDlg.h"
#include "point_viewer/window/PointViewDialogs.h"
#include "point_viewer/window/ProcGraphDlg.h"
#include "point_viewer/window/PtCloudApp.h"
#include "point_viewer/window/SysInfoBox.h"
#include "point_viewer/window/ViewerDialogs.h"
#include "point_viewer/window/layerDlg.h"

#include "devices/LaserPulse.h"
#include "tests/guikit/GuiTestSupport.h"
#include "tests/guikit/WholeOnScreen.h"
#include "tests/point_viewer/window/FrameShot.h"
#include "tests/point_viewer/window/TankLayers.h"
#include "tests/support/TempDir.h"

#include <QApplication>
#include <gtest/gtest.h>

#include <memory>

using namespace pollenar;
namespace fs = std::filesystem;

namespace {

struct PollenarScreen : ::testing::Test {
    TempDir dir;
    ScopedKvdRoot root;
    std::unique_ptr<ProcessingManager> job;
    std::unique_ptr<PtCloudApp> app;
    std::vector<std::string> messages;

    void SetUp() override
    {
        if (!qApp)
            GTEST_SKIP() << "no X display: run the OpenGL view tests under xvfb-run -a";
        const fs::path pulse = dir.Path() / "mf_pulse.bin";
        ASSERT_TRUE(devices::WriteMatchedFilterPulse(pulse));
        ASSERT_TRUE(tanktest::WriteTankLayerFile());
        job = std::make_unique<ProcessingManager>(ManagerOptions{2, 1500, 1500, pulse});
        ASSERT_TRUE(job->Start());
        app = std::make_unique<PtCloudApp>(*job, 10'000);
        app->SetMessageHandler([this](const QString& text) { messages.push_back(text.toStdString()); });
        ASSERT_TRUE(app->InitInstance({}));
        CMainFrame& frame = *app->Frame();
        ASSERT_TRUE(guitest::WaitUntil([&] { return frame.isVisible() && frame.View()->FramesPainted() > 0; }));
    }

    void TearDown() override
    {
        app.reset();
        job.reset();
    }
};

// Shows `dialog`, looks at it on the screen and closes it.
void LookAt(QDialog& dialog, const char* shot)
{
    dialog.show();
    ASSERT_TRUE(guitest::WaitUntil([&] { return dialog.isVisible(); }));
    guitest::SpinFor(100);
    guitest::ExpectWholeOnTheScreen(dialog, shot);
    // done, not reject: some dialogs take Esc for one of their buttons (File Info's Load File).
    dialog.done(QDialog::Rejected);
}

}  // namespace

// Every window of the program at the size it opens with: the maximised frame, the layer dialog,
// the view and colour configuration dialogs, the password dialog, the processing graphs (scan
// diagnostics) dialog, File Info, the point information and viewing-controls help dialogs, the
// message list box and the About box.
TEST_F(PollenarScreen, EveryWindowFitsThisScreen)
{
    CMainFrame& frame = *app->Frame();
    guitest::ExpectWholeOnTheScreen(frame, "pollenar_screen_frame", true);
    LookAt(*app->LayerDialog(), "pollenar_screen_layer_dialog");
    LookAt(*app->ViewConfigDialog(), "pollenar_screen_view_config");
    LookAt(*app->ColourConfigDialog(), "pollenar_screen_colour_config");
    LookAt(*app->PasswordDialog(), "pollenar_screen_password");
    LookAt(*app->DiagnosticsDialog(), "pollenar_screen_processing_graphs");
    QtViewerDialogs chooser;
    FileInfoDlg info(chooser, [](const std::string&) {});
    info.OnInitDialog();
    LookAt(info, "pollenar_screen_file_info");
    CChildView& view = *frame.View();
    LookAt(view.PointInfoDialog(), "pollenar_screen_point_information");
    view.ShowHelp();
    LookAt(view.HelpDialog(), "pollenar_screen_controls_help");
    SysInfoBox box("Pollenar");
    LookAt(box, "pollenar_screen_message_list");
    CAboutDlg about;
    LookAt(about, "pollenar_screen_about");
    EXPECT_TRUE(messages.empty()) << messages.front();
}

TEST(PollenarScreenSmall, EveryWindowFitsA1024By768Screen)
{
    if (!qApp)
        GTEST_SKIP() << "no X display: run the OpenGL view tests under xvfb-run -a";
    guitest::ExpectPassedOnScreen(QSize(1024, 768), "PollenarScreen.EveryWindowFitsThisScreen");
}

// The notice over an empty view stands at the view's foot: the rows of the layer legend, the
// mode lines and the diagnostics (the view's top left) are the same with it as without it.
TEST_F(PollenarScreen, TheNoticeLeavesTheOverlaysAtTheTopUncovered)
{
    CChildView& view = *app->Frame()->View();
    view.SetNotice({});
    guitest::SpinFor(100);
    const QImage bare = view.GrabFrame();
    view.SetNotice(QStringLiteral("Layer 1 shows none of its 10000 points: all 10000 points lie outside its range "
                                  "window (0.50 to 11.00 m).\nThe load's message said where they lie."));
    guitest::SpinFor(100);
    const QImage noticed = view.GrabFrame();
    ASSERT_EQ(bare.size(), noticed.size());
    // The legend's five rows of swatches and names, the three mode lines below them and the
    // first diagnostics lines: 24 pixels a layer from 10 down, then 15 a line.
    const int overlays = 30 + 24 * 5 + 15 * 8;
    int covered = 0, drawn = 0;
    for (int y = 0; y < bare.height(); ++y)
        for (int x = 0; x < bare.width(); ++x) {
            const bool changed = bare.pixel(x, y) != noticed.pixel(x, y);
            (y < overlays ? covered : drawn) += changed ? 1 : 0;
        }
    EXPECT_EQ(covered, 0) << "the notice covers the overlays' rows";
    EXPECT_GT(drawn, 500) << "the notice is not drawn";
    shots::FrameShot(*app->Frame()).save(guitest::ScreenshotPath("pollenar_notice_at_the_foot.png"));
}

// Ysolde's windows on a real X server's screen (xvfb-run): the main window filling the screen's
// work area with every value of its three status lines in view (the lines break into rows at
// their gaps where the window is too narrow for them, with the widest values a head can send),
// and the panel's dialogs whole on the screen. Screenshots at the screen's size. The test runs
// again on a 1,024 x 768 screen.
#include "tests/guikit/GuiTestSupport.h"
#include "tests/guikit/WholeOnScreen.h"
#include "tests/twohead_gui/window/YsoldeLogFixture.h"
#include "twohead_gui/window/ConfirmDialogs.h"
#include "twohead_gui/window/ControlDlg.h"
#include "twohead_gui/window/SettingsDialogs.h"
#include "twohead_gui/window/StatusDlg.h"
#include "twohead_gui/window/StatusLineLabel.h"
#include "twohead_gui/window/StatusText.h"
#include "twohead_gui/window/WindowLayout.h"
#include "twohead_gui/window/YsoldeDlg.h"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>

#include <gtest/gtest.h>

#include <memory>
#include <string>

using ysolde::CYsoldeDlg;
using ysolde::StatusLineLabel;

namespace {

class YsoldeScreen : public YsoldeRoot {};

QRect In(const QWidget* w, const QWidget* window) { return QRect(w->mapTo(window, QPoint(0, 0)), w->size()); }

}  // namespace

TEST_F(YsoldeScreen, EveryStatusValueIsInViewAndEveryWindowFitsThisScreen)
{
    if (!qApp)
        GTEST_SKIP() << "no X display: run under xvfb-run -a";
    const QSize screen = guitest::ScreenSize();
    const std::string size = std::to_string(screen.width()) + "x" + std::to_string(screen.height());
    for (int alignment : {ysolde::layout::kSideBySide, ysolde::layout::kStacked}) {
        SCOPED_TRACE(alignment == ysolde::layout::kSideBySide ? "side by side" : "stacked");
        CYsoldeDlg::Options options;
        options.autoConnect = false;
        options.autoArchive = false;
        options.alignment = alignment;
        CYsoldeDlg dlg(options);
        dlg.show();
        dlg.FillWorkArea();
        ASSERT_TRUE(guitest::WaitUntil([&] { return dlg.isVisible(); }));
        guitest::SpinFor(200);
        guitest::ExpectFitsTheScreen(dlg, true);  // the work area whole, as a maximised window
        // The widest lines a head's values give, as the window shows them.
        const auto widest = ysolde::WidestStatusLines();
        const char* ids[3] = {"1116", "1117", "1118"};
        const QRect client = dlg.rect();
        const QRect panel = In(&dlg.Panel(), &dlg);
        const QRect messages = In(&dlg.Messages(), &dlg);
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(ids[i]);
            auto* line = dlg.findChild<StatusLineLabel*>(ids[i]);
            ASSERT_NE(line, nullptr);
            for (const QString& text : {line->text(), QString::fromStdString(widest[static_cast<size_t>(i)])}) {
                line->setText(text);
                const QStringList rows = line->Rows();
                const QRect r = In(line, &dlg);
                EXPECT_TRUE(client.contains(r)) << r.x() << ", " << r.y() << ", " << r.width() << " x " << r.height();
                EXPECT_FALSE(r.intersects(panel));
                EXPECT_FALSE(r.intersects(messages));
                for (int g = 0; g < 2; ++g)
                    EXPECT_FALSE(r.intersects(In(dlg.findChild<QWidget*>(g ? "1250" : "1249"), &dlg)));
                // Every value whole, every row inside the line, every row in the line's height.
                EXPECT_EQ(rows.join(QStringLiteral("     ")), text);
                for (int r = 0; r < rows.size(); ++r)
                    EXPECT_LE(line->RowIndent(r) + line->fontMetrics().horizontalAdvance(rows[r]),
                              line->contentsRect().width())
                        << rows[r].toStdString();
                EXPECT_LE(rows.size() * ysolde::layout::kStatusRowPitch, line->height() + 1)
                    << rows.size() << " rows";
                EXPECT_LE(line->fontMetrics().height(), ysolde::layout::kStatusRowPitch);
            }
            // The gain and laser state of each head end its line: in view.
            EXPECT_TRUE(line->Rows().back().contains(i == 0 ? "Packet" : "laser state")) << line->Rows().back().toStdString();
        }
        guitest::SpinFor(100);
        dlg.grab().save(guitest::ScreenshotPath(
            ("ysolde_screen_" + std::string(alignment ? "side_by_side_" : "stacked_") + size + ".png").c_str()));
    }
    // The panel's dialogs and the confirmations, whole on the screen.
    CYsoldeDlg::Options options;
    options.autoConnect = false;
    options.autoArchive = false;
    CYsoldeDlg dlg(options);
    dlg.show();
    ASSERT_TRUE(guitest::WaitUntil([&] { return dlg.isVisible(); }));
    std::vector<std::pair<std::unique_ptr<QDialog>, std::string>> dialogs;
    dialogs.emplace_back(std::make_unique<ysolde::ArchiveDlg>(dlg.Panel()), "ysolde_screen_archive");
    dialogs.emplace_back(std::make_unique<ysolde::EcIpAddressDlg>(dlg.Panel()), "ysolde_screen_ip_address");
    dialogs.emplace_back(std::make_unique<ysolde::GraphSelectionDlg>(dlg.Panel()), "ysolde_screen_graph_selection");
    dialogs.emplace_back(std::make_unique<ysolde::GUI_CFG>(dlg.Panel()), "ysolde_screen_gui_cfg");
    dialogs.emplace_back(std::make_unique<ysolde::SensorParametersDlg>(dlg.Panel()), "ysolde_screen_sensor_parameters");
    dialogs.emplace_back(std::make_unique<ysolde::SensorFault>(&dlg), "ysolde_screen_sensor_fault");
    dialogs.emplace_back(std::make_unique<ysolde::SystemStartDlg>(&dlg), "ysolde_screen_system_start");
    for (auto& [dialog, shot] : dialogs) {
        SCOPED_TRACE(shot);
        dialog->show();
        ASSERT_TRUE(guitest::WaitUntil([&] { return dialog->isVisible(); }));
        guitest::SpinFor(100);
        guitest::ExpectWholeOnTheScreen(*dialog, shot);
        dialog->hide();
    }
}

TEST(YsoldeScreenSmall, EveryStatusValueIsInViewAndEveryWindowFitsA1024By768Screen)
{
    if (!qApp)
        GTEST_SKIP() << "no X display: run under xvfb-run -a";
    guitest::ExpectPassedOnScreen(QSize(1024, 768), "YsoldeScreen.EveryStatusValueIsInViewAndEveryWindowFitsThisScreen");
}

// Ysolde's main window at every placement its size buttons and first start give: both graphs
// visible beside the panel and the message window, every label of the panel whole, and a
// screenshot of each placement for the reviewer.
#include "tests/guikit/GuiTestSupport.h"
#include "tests/support/TempDir.h"
#include "tests/twohead_gui/window/YsoldeLogFixture.h"
#include "twohead_gui/CommSubsystem.h"
#include "twohead_gui/window/ControlDlg.h"
#include "twohead_gui/window/StatusDlg.h"
#include "twohead_gui/window/WindowLayout.h"
#include "twohead_gui/window/YsoldeDlg.h"

#include <QAbstractButton>
#include <QLabel>
#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

using ysolde::CYsoldeDlg;
using ysolde::Rect;

namespace {

// Both tests build their window from these options. Neither of them starts a head, so autoConnect
// and autoArchive are off; only the graph type and the alignment vary from window to window.
CYsoldeDlg::Options Offline(int graphType, int alignment)
{
    CYsoldeDlg::Options options;
    options.autoConnect = false;
    options.autoArchive = false;
    options.graphType = graphType;
    options.alignment = alignment;
    return options;
}

// Maps the widget's top left corner into the window's coordinates, so that rectangles of widgets
// with different parents can be compared with contains() and intersects(). The window must be an
// ancestor of the widget, as mapTo() requires.
QRect In(QWidget* w, QWidget* window) { return QRect(w->mapTo(window, QPoint(0, 0)), w->size()); }

// Every label and button of the panel that is shown shows its whole text, inside the panel.
void ExpectWholeTexts(ysolde::ControlDlg& panel, QWidget* window)
{
    const QRect panelRect = In(&panel, window);
    const QRect client = window->rect();
    EXPECT_TRUE(client.contains(panelRect)) << "panel " << panelRect.x() << "," << panelRect.y() << " "
                                            << panelRect.width() << "x" << panelRect.height();
    for (QLabel* label : panel.findChildren<QLabel*>()) {
        // isVisibleTo() asks whether the label would show with the window, so labels of a group
        // that is not on view are passed over here; the caller brings each group up and checks
        // again. Empty labels and pictures have no text to measure.
        if (!label->isVisibleTo(window) || label->text().isEmpty() || !label->pixmap().isNull())
            continue;
        const QString text = label->text();
        const int need = label->fontMetrics().horizontalAdvance(text);
        // contentsRect() leaves out the label's frame and margins, so the text is measured against
        // the room it is really drawn in.
        EXPECT_GE(label->contentsRect().width(), need) << "label cut: " << text.toStdString();
        EXPECT_TRUE(panelRect.contains(In(label, window))) << "label outside the panel: " << text.toStdString();
    }
    for (QAbstractButton* button : panel.findChildren<QAbstractButton*>()) {
        if (!button->isVisibleTo(window) || button->text().isEmpty())
            continue;
        EXPECT_GE(button->width(), button->fontMetrics().horizontalAdvance(button->text()))
            << "button cut: " << button->text().toStdString();
        EXPECT_TRUE(panelRect.contains(In(button, window))) << "button outside the panel: " << button->text().toStdString();
    }
}

}  // namespace

TEST(YsoldeLayout, EveryPlacementShowsBothGraphsAndWholeLabels)
{
    // Every placement is fitted into the screen's work area; sizes are the whole window's.
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    const Rect work{screen.x(), screen.y(), screen.width(), screen.height()};
    // The name goes into the trace and the screenshot's file name, so it must be unique. The first
    // three rectangles come from the work area, the last three start from fixed sizes.
    const struct Placement {
        const char* name;
        Rect rect;
    } placements[] = {
        {"first", ysolde::layout::FirstPlacement(work)},
        {"fill", ysolde::layout::Fill(work)},
        {"compact", ysolde::layout::Compact(work)},
        {"shrunk", ysolde::layout::Shrink({0, 0, 600, 500})},
        {"kept_minimum", ysolde::layout::KeepMinimum({0, 0, 400, 300})},
        {"width720", {0, 0, 720, 540}},
    };
    // Four windows are built, one for each pair of alignment and graph type, and each passes
    // through the six placements in order. State carries over from one placement to the next, so a
    // step that changes the panel has to undo it.
    for (int alignment : {ysolde::layout::kSideBySide, ysolde::layout::kStacked}) {
        for (int type : {ysolde::layout::kRange, ysolde::layout::kProfile}) {
            CYsoldeDlg dlg(Offline(type, alignment));
            for (const Placement& p : placements) {
                // Gives names such as "first_side_by_side_profile". The alignment is tested as a
                // truth value, so this relies on kStacked being zero and kSideBySide being
                // nonzero.
                const std::string name = std::string(p.name) + (alignment ? "_side_by_side" : "_stacked") +
                                         (type == ysolde::layout::kProfile ? "_profile" : "_range");
                SCOPED_TRACE(name);
                const bool compact = std::string(p.name) == "compact";
                if (compact)
                    dlg.CompactWindow();  // the "-" button
                else
                    dlg.SetWindowRect(p.rect.x, p.rect.y, p.rect.width, p.rect.height, type, alignment);
                // The expected rectangle goes through FitInto() because a fixed size such as 720 x
                // 540 need not fit the screen the test runs on.
                const Rect fitted = ysolde::layout::FitInto(p.rect, work);
                // The window may reach its new geometry only after events have run, so this waits.
                // It is an ASSERT because each measurement below depends on the final size.
                ASSERT_TRUE(guitest::WaitUntil(
                    [&] { return dlg.frameGeometry() == QRect(fitted.x, fitted.y, fitted.width, fitted.height); }));
                const QRect client = dlg.rect();
                const QRect panel = In(&dlg.Panel(), &dlg);
                const QRect messages = In(&dlg.Messages(), &dlg);
                EXPECT_TRUE(client.contains(messages));
                std::vector<QRect> graphs;
                for (int g = 0; g < 2; ++g) {
                    const char* id = g == 0 ? "1249" : "1250";
                    QWidget* canvas = dlg.findChild<QWidget*>(id);
                    ASSERT_NE(canvas, nullptr);
                    const QRect graph = In(canvas, &dlg);
                    // Ties the calculated arrangement to the widgets: entry 0 belongs to canvas
                    // "1249", entry 1 to "1250", and each canvas must lie exactly where its entry
                    // says.
                    const Rect& laid = dlg.CurrentArrangement().graph[g];
                    EXPECT_EQ(graph, QRect(laid.x, laid.y, laid.width, laid.height)) << id;
                    graphs.push_back(graph);
                    EXPECT_TRUE(canvas->isVisible());
                    EXPECT_TRUE(client.contains(graph)) << id;
                    EXPECT_GE(graph.height(), ysolde::layout::kMinGraphHeight) << id;
                    EXPECT_GE(graph.width(), 100) << id;
                    EXPECT_FALSE(graph.intersects(panel)) << id;
                    EXPECT_FALSE(graph.intersects(messages)) << id;
                }
                // Titles and scale labels whole, beside the graphs and not under them.
                for (const char* id : {"1094", "1095", "1101", "1102", "1103", "1104", "1098", "1096", "1099", "1097"}) {
                    QLabel* label = dlg.findChild<QLabel*>(id);
                    ASSERT_NE(label, nullptr);
                    // A label may be hidden in a placement, but it must exist; only a visible one
                    // needs room.
                    if (!label->isVisible())
                        continue;
                    const QRect r = In(label, &dlg);
                    EXPECT_GE(r.width(), label->fontMetrics().horizontalAdvance(label->text())) << id;
                    EXPECT_GE(r.height(), label->fontMetrics().height()) << id;
                    EXPECT_TRUE(client.contains(r)) << id;
                    EXPECT_FALSE(r.intersects(panel)) << id;
                    EXPECT_FALSE(r.intersects(messages)) << id;
                    for (const QRect& graph : graphs)
                        EXPECT_FALSE(r.intersects(graph)) << id;
                }
                ExpectWholeTexts(dlg.Panel(), &dlg);
                // After "-" the EStop stands first among the commands with a smaller face.
                QWidget* estop = dlg.Panel().EStopButton();
                QWidget* startScan = dlg.Panel().findChild<QWidget*>("startScan");
                EXPECT_EQ(dlg.Panel().Compact(), compact);
                // Comparing with compact tests both directions: the EStop must lie above startScan
                // after "-", and must not in the other five placements.
                EXPECT_EQ(estop->y() < startScan->y(), compact);
                EXPECT_EQ(estop->height() < startScan->height(), compact);
                // Every group can be brought into view.
                for (int group = 0; group < 4 && dlg.Panel().GroupPages() > 1; ++group) {
                    // Runs only while the panel has more than one page of groups. Texts skipped as
                    // hidden in the check above are measured here.
                    dlg.Panel().ShowGroup(group);
                    ExpectWholeTexts(dlg.Panel(), &dlg);
                }
                // Back to the first group, so that the screenshot and the next placement start
                // from the same page.
                dlg.Panel().ShowGroup(0);
                // Range graphs are saved in every placement, profile graphs only where the fitted
                // window is at most 720 wide.
                if (type == ysolde::layout::kRange || fitted.width <= 720)
                    dlg.grab().save(guitest::ScreenshotPath(("ysolde_placement_" + name + ".png").c_str()));
                if (compact) {
                    // The next placement, "shrunk", uses this same window and expects Compact() to
                    // be false.
                    dlg.RestoreWindow();  // "R" puts the EStop back
                    EXPECT_FALSE(dlg.Panel().Compact());
                }
            }
        }
    }
}

TEST(YsoldeReplay, ARefusedReplayFileLeavesThePanelLiveWithTheLinks)
{
    TempDir dir;
    const std::filesystem::path bad = dir.Path() / "not_an_archive.raa";
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the panel reads it. The file exists, so only its content can be the ground for refusal.
    std::ofstream(bad) << "this is no archive";
    CYsoldeDlg dlg(Offline(ysolde::layout::kRange, ysolde::layout::kSideBySide));
    ysolde::ControlDlg& panel = dlg.Panel();
    // Answers in place of the operator's choice of a file. The lambda holds bad by reference,
    // which works because bad is declared before dlg and outlives it.
    panel.chooseReplayFile = [&] { return QString::fromStdString(bad.string()); };
    panel.ChooseReplayFile();
    // The links and the panel each report a mode, and a refusal must leave both at 0, or the panel
    // would show a replay the links are not running.
    EXPECT_EQ(dlg.Links()->Mode(), 0);
    EXPECT_EQ(panel.Mode(), 0);
    EXPECT_EQ(panel.ReplayLampState(), ysolde::ControlDlg::kGrey);
    EXPECT_EQ(dlg.GraphTitleText(1), "Head #1 - Range Graph");
    // isHidden() reads the widget's own state, so it works although this test never shows the
    // window; isVisible() would depend on that.
    EXPECT_TRUE(panel.findChild<QWidget*>("replayStop")->isHidden());
    EXPECT_FALSE(panel.findChild<QWidget*>("dataFolder")->isHidden());
    // START with the same file: refused again, still live.
    panel.ReplayStart();
    EXPECT_EQ(panel.Mode(), 0);
    EXPECT_EQ(dlg.Links()->Mode(), 0);
}

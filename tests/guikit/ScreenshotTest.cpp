// Pictures for a reviewer: the message window and a graph with two plots, written as PNG files
// to $KVD_BINARY_DIR/screenshots.
#include "guikit/CColorListBox.h"
#include "guikit/CLabel.h"
#include "guikit/CXGroupBox.h"
#include "guikit/GraphWidget.h"
#include "guikit/NumericEdit.h"
#include "guikit/SlideControl.h"
#include "guikit/StatusLog.h"
#include "guikit/StatusLogDrain.h"
#include "guikit/TwoStateButton.h"
#include "platform/Clock.h"
#include "tests/support/TempDir.h"

#include "tests/guikit/GuiTestSupport.h"

#include <QFileInfo>
#include <QGridLayout>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QVBoxLayout>
#include <QWidget>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// Sends one line of several kinds through the real log and drain, then adds two lines directly.
// The test only checks that a non-empty file was written; how it looks is left to the viewer.
TEST(Screenshots, MessageWindow)
{
    // Declared before the log so that it is destroyed after it; the log writes its day's file
    // below this root.
    ScopedKvdRoot root;
    StatusLog log;
    QWidget panel;
    panel.setWindowTitle("Message window");
    auto* layout = new QVBoxLayout(&panel);
    // Created without a parent; adding it to the panel's layout hands it over to the panel, which
    // deletes it.
    auto* window = new CColorListBox;
    layout->addWidget(window);
    panel.resize(560, 16 * 14 + 24);
    panel.show();

    // Declared after the log and the panel, so it goes away before the two objects it refers to.
    StatusLogDrain drain(log, *window);
    log.Log("GUI started, version 5.08");
    log.Log("Connecting to sensor at %s ...", "127.0.0.1");
    log.LogKind(0, "%s", "Embedded controller ready");
    log.LogKind(1, "%s", "Laser warming up");
    log.LogKind(4, "%s", "Warning: pitch/roll sensor not responding");
    log.LogKind(2, "%s", "Laser temperature 52.3 C above limit");
    log.LogKind(5, "%s", "ERROR: file transfer aborted");
    // Kind 6 goes to the day's file but is left out of the window, so the picture must not contain
    // this line.
    log.LogKind(6, "%s", "Message Box: not shown in the window");
    log.Log("Ethernet File XFer complete, %.2f MBytes", 12.5);
    log.Log("Scan log written");
    // Drains by hand, so the lines are in place before the grab without a timer or a turn of the
    // event loop.
    drain.DrainNow();
    // These two lines bypass the log, so they follow the drained ones and show the list box's own
    // colour table.
    window->AddLine("\tcolour of kind 6 (green) from the class table", CColorListBox::GetMessageColor(6));
    window->AddLine("\tcolour of kind 1 (yellow) from the class table", CColorListBox::GetMessageColor(1));
    window->SetHighlightLine(window->GetCount() - 1);

    const QString path = guitest::ScreenshotPath("color_list_box.png");
    ASSERT_TRUE(panel.grab().save(path));
    EXPECT_GT(QFileInfo(path).size(), 0);
}

TEST(Screenshots, GraphWithTwoPlots)
{
    GraphWidget graph;
    graph.setWindowTitle("Graph");
    graph.SetCaption("Raw Data - Laser Pulse Return.");
    graph.SetAxisCaptions("Range (m)", "Counts");
    graph.AddPlot("Plot-1", QColor(255, 220, 0));
    graph.AddPlot("Ave", QColor(80, 200, 255));
    graph.AddCursor("Cursor-1", QColor(0, 255, 0));

    // A 10,000-sample return: outgoing pulse, a surface return and noise; and its running mean.
    constexpr int kSamples = 10000;
    std::vector<float> raw(kSamples);
    std::vector<double> mean(kSamples);
    // A fixed seed and a generator wrapping at 32 bits give the same noise, and so the same curve,
    // on each run.
    uint32_t seed = 12345;
    for (int i = 0; i < kSamples; ++i) {
        seed = seed * 1664525u + 1013904223u;
        // Skips the low 8 bits, which repeat after short periods in a generator of this kind. The
        // remainder 0 to 999 becomes noise from -15 to 14.97.
        const double noise = ((seed >> 8) % 1000) / 1000.0 * 30.0 - 15.0;
        // Sample spacing 0.0025 puts the pulse's peak at sample 400 (r = 1.0) and the surface's at
        // sample 5680 (r = 14.2). The PlotY calls below must use the same spacing for the axis to
        // agree.
        const double r = i * 0.0025;
        const double pulse = 700.0 * std::exp(-std::pow((r - 1.0) / 0.08, 2.0));
        const double surface = 320.0 * std::exp(-std::pow((r - 14.2) / 0.15, 2.0));
        raw[i] = static_cast<float>(40.0 + pulse + surface + noise);
    }
    double sum = 0.0;
    constexpr int kWindow = 200;
    for (int i = 0; i < kSamples; ++i) {
        // A sliding sum: each step adds the new sample and drops the one 200 back, so at i = 200
        // it covers samples 1 to 200. This avoids summing the whole window again for each point.
        sum += raw[i];
        if (i >= kWindow)
            sum -= raw[i - kWindow];
        // The first 200 entries are NaN, which the graph leaves undrawn, so the mean's curve
        // begins at 200 * 0.0025 = 0.5 on the axis.
        mean[i] = i >= kWindow ? sum / kWindow : std::nan("");
    }
    graph.PlotY("Plot-1", raw, 0.0, 0.0025);
    graph.PlotY("Ave", mean, 0.0, 0.0025);
    // The cursor stands on the surface's peak.
    graph.SetCursorX("Cursor-1", 14.2);
    graph.resize(720, 360);
    graph.show();

    const QString path = guitest::ScreenshotPath("graph_two_plots.png");
    ASSERT_TRUE(graph.grab().save(path));
    EXPECT_GT(QFileInfo(path).size(), 0);
}

// Lays out the dialog controls in two group boxes with fixed values, so that their styles can be
// seen together in one picture.
TEST(Screenshots, DialogControls)
{
    QWidget panel;
    auto* layout = new QVBoxLayout(&panel);
    auto* box = new CXGroupBox("Scan Parameters");
    box->ApplyDialogStyle();
    // Passing the box installs the grid on it, so the widgets added to the grid become the box's
    // children.
    auto* grid = new QGridLayout(box);
    grid->setContentsMargins(12, 24, 12, 12);
    auto* range = new NumericEdit;
    range->SetRange(1, 50);
    range->SetValue(20);
    range->SetUnit(" m");
    grid->addWidget(new QLabel("Max Range (m)"), 0, 0);
    grid->addWidget(range, 0, 1);
    auto* resolution = new CLabel;
    // The setters return the label itself, which is what allows the chain.
    resolution->SetFontSize(12).SetTextColor(resolution->normalColor).SetText("resolution: 43.3 mm");
    grid->addWidget(resolution, 1, 0, 1, 2);
    auto* fault = new CLabel;
    fault->SetFontSize(12).SetTextColor(fault->alarmColor).SetText("Fault: Laser Temp");
    grid->addWidget(fault, 2, 0, 1, 2);
    auto* status = new CXGroupBox("Scan Control");
    status->ApplyDialogStyle();
    auto* statusLayout = new QGridLayout(status);
    statusLayout->setContentsMargins(12, 24, 12, 12);
    auto* scan = new TwoStateButton("Scan", "Running");
    scan->SetColors(QColor(0, 150, 0), Qt::white, QColor(200, 0, 0), Qt::white);
    scan->SetValue(true);
    auto* progress = new SlideControl;
    progress->SetIndicator(true);
    progress->SetPointerValue(43);
    statusLayout->addWidget(scan, 0, 0);
    statusLayout->addWidget(new QLabel("Scans Complete"), 0, 1);
    statusLayout->addWidget(progress, 1, 0, 1, 2);
    // The boxes have no owner until they are added here; from then on the panel deletes them and
    // all they contain.
    layout->addWidget(box);
    layout->addWidget(status);
    panel.resize(360, 300);
    panel.show();

    const QString path = guitest::ScreenshotPath("dialog_controls.png");
    ASSERT_TRUE(panel.grab().save(path));
}

}  // namespace

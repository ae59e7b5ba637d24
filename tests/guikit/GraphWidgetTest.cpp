/*
 * Tests the min/max decimation of long curves and the graph widget that draws plots and cursors.
 * The decimator tests call the bare function and compare its columns with extremes worked out by
 * hand or by brute force over the same samples. The widget tests share a fixture that gives each
 * test a fresh graph with one yellow plot. They feed it data, read back ranges and counts, or
 * paint it into an image and look for pixels of exact colours. Expected pixel positions are
 * computed from the data range and the plot area, so the widget's size matters but no window has
 * to be shown.
 */
#include "guikit/GraphWidget.h"
#include "guikit/MinMaxDecimator.h"

#include <QImage>
#include <QMouseEvent>
#include <QCoreApplication>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Compares the decimated columns with a brute-force scan of the samples behind each one, with a
// single NaN placed inside one column.
TEST(MinMaxDecimator, KeepsEveryColumnsExtremesAndBreaksAtGaps)
{
    // 12,800 points over 400 columns: 32 a column (a power of two keeps the arithmetic exact).
    constexpr int kPerColumn = 32;
    // Sample 6410. Column 200 covers samples 6400 to 6431, so the gap leaves 6400 to 6409 on one
    // side and 6411 to 6431 on the other.
    constexpr int kGap = 200 * kPerColumn + 10;  // inside column 200
    // The fixed seed gives the same samples on each run, so a failure can be repeated.
    std::mt19937 random(7);
    std::uniform_real_distribution<double> value(-100.0, 100.0);
    std::vector<double> y(400 * kPerColumn);
    for (double& v : y)
        v = value(random);
    y[kGap] = kNaN;

    // The column limits -2 and 401 lie outside the data's columns 0 to 399, so no sample is
    // clamped here and each column holds just its own 32 samples.
    const guikit::ColumnMapping mapping{0.0, 1.0 / kPerColumn, -2, 401};
    std::vector<guikit::ColumnRange> columns;
    guikit::DecimateMinMax(y, 0.0, 1.0, mapping, columns);

    // The gap splits column 200 into two runs.
    ASSERT_EQ(columns.size(), 401u);
    int runs = 0;
    // A run starts at the first column and again after the gap; the flag is added as 0 or 1.
    for (const auto& column : columns)
        runs += column.startsRun;
    EXPECT_EQ(runs, 2);

    for (const auto& column : columns) {
        int begin = column.column * kPerColumn;
        int end = begin + kPerColumn;
        if (column.column == 200) {
            // Both entries for column 200 carry the same number. Only the one after the gap starts
            // a run, since the one before it continues the run begun at column 0.
            if (column.startsRun)
                begin = kGap + 1;
            else
                end = kGap;
        }
        double lo = std::numeric_limits<double>::max(), hi = -lo;
        for (int i = begin; i < end; ++i) {
            lo = std::min(lo, y[i]);
            hi = std::max(hi, y[i]);
        }
        // Exact equality is right here: the values are picked from the samples, not computed from
        // them.
        EXPECT_EQ(column.min, lo) << column.column;
        EXPECT_EQ(column.max, hi) << column.column;
        EXPECT_EQ(column.first, y[begin]) << column.column;
        EXPECT_EQ(column.last, y[end - 1]) << column.column;
    }
}

// With limits -1 and 10, x of -50 and -10 both land in column -1, 0.5 in column 0, 1.5 in column
// 1, and 70 and 90 in column 10. That makes four columns, and the edge ones still merge their
// points: column -1 has the maximum of 1 and 5.
TEST(MinMaxDecimator, PointsOutsideTheViewCollapseOntoTheEdgeColumns)
{
    const std::vector<double> x = {-50.0, -10.0, 0.5, 1.5, 70.0, 90.0};
    const std::vector<double> y = {1.0, 5.0, 2.0, 3.0, -4.0, 8.0};
    const guikit::ColumnMapping mapping{0.0, 1.0, -1, 10};
    std::vector<guikit::ColumnRange> columns;
    guikit::DecimateMinMax(x, y, mapping, columns);
    ASSERT_EQ(columns.size(), 4u);
    EXPECT_EQ(columns[0].column, -1);
    EXPECT_EQ(columns[0].max, 5.0);
    EXPECT_EQ(columns[3].column, 10);
    EXPECT_EQ(columns[3].min, -4.0);
    EXPECT_TRUE(guikit::IsNonDecreasing(x));
    EXPECT_FALSE(guikit::IsNonDecreasing(std::vector<double>{1.0, 0.0}));
}

class GraphWidgetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        graph.resize(480, 300);
        graph.AddPlot("Plot-1", QColor(255, 255, 0));
    }

    QImage Render()
    {
        // The image's memory starts uninitialised, so what the tests read depends on render
        // painting the whole widget.
        QImage image(graph.size(), QImage::Format_RGB32);
        graph.render(&image);
        return image;
    }

    // Counts exact matches only; a pixel blended with its neighbour's colour does not count.
    int CountPixels(const QImage& image, const QColor& color)
    {
        int count = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                count += image.pixelColor(x, y) == color;
        return count;
    }

    GraphWidget graph;
};

TEST_F(GraphWidgetTest, NamedPlotsTakeDataAndUnknownNamesAreRefused)
{
    // The fixture's Plot-1 already holds index 0, so the next new name gets 1.
    EXPECT_EQ(graph.AddPlot("Ave", Qt::white), 1);
    EXPECT_EQ(graph.AddPlot("Plot-1", Qt::green), 0);  // existing: same plot
    EXPECT_EQ(graph.PlotIndex("Ave"), 1);
    EXPECT_EQ(graph.PlotIndex("Plot-9"), -1);
    const std::vector<float> y = {1.0f, 2.0f, 3.0f};
    EXPECT_TRUE(graph.PlotY("Plot-1", y));
    EXPECT_FALSE(graph.PlotY("Plot-9", y));
    EXPECT_EQ(graph.PointCount("Plot-1"), 3u);
    EXPECT_TRUE(graph.ClearData("Plot-1"));
    EXPECT_EQ(graph.PointCount("Plot-1"), 0u);
}

TEST_F(GraphWidgetTest, AutoScaleFollowsTheDataUntilARangeIsSet)
{
    const std::vector<double> y = {-3.0, 10.0, 4.0, 7.0};
    // Four samples starting at 100 with a step of 0.5 end at 100 + 3 * 0.5 = 101.5. The y range
    // may be rounded outwards a little, hence the bounds instead of exact values.
    graph.PlotY("Plot-1", y, 100.0, 0.5);
    EXPECT_DOUBLE_EQ(graph.XRange().min, 100.0);
    EXPECT_DOUBLE_EQ(graph.XRange().max, 101.5);
    EXPECT_LE(graph.YRange().min, -3.0);
    EXPECT_GE(graph.YRange().max, 10.0);
    EXPECT_LT(graph.YRange().max, 11.0);

    graph.SetXRange(0.0, 50.0);
    graph.SetYRange(-1.0, 1.0);
    // Data far outside the set ranges must not move them.
    graph.PlotY("Plot-1", std::vector<double>{1000.0, 2000.0});
    EXPECT_DOUBLE_EQ(graph.XRange().max, 50.0);
    EXPECT_DOUBLE_EQ(graph.YRange().max, 1.0);

    graph.AutoScaleNow();  // fits once: all-negative data gets its own smallest to largest
    graph.PlotY("Plot-1", std::vector<double>{-700.0, -650.0, -600.0});
    // Needed again because the call above fitted the earlier data, 1000 and 2000. Three samples at
    // the default spacing end at x = 2.
    graph.AutoScaleNow();
    EXPECT_DOUBLE_EQ(graph.YRange().min, -700.0);
    EXPECT_DOUBLE_EQ(graph.YRange().max, -600.0);
    EXPECT_DOUBLE_EQ(graph.XRange().max, 2.0);
}

TEST_F(GraphWidgetTest, TracesAndCursorsAreDrawnInTheirColours)
{
    // Over 20 samples fall on each pixel column, as the whole widget is only 480 pixels wide.
    std::vector<double> y(10000);
    for (size_t i = 0; i < y.size(); ++i)
        y[i] = std::sin(static_cast<double>(i) * 0.01) * 100.0;
    graph.PlotY("Plot-1", y);
    graph.AddCursor("Cursor-1", QColor(255, 0, 0));
    graph.SetCursorX("Cursor-1", 5000.0);
    graph.SetCursorColor("Cursor-1", QColor(0, 255, 0));
    EXPECT_EQ(graph.CursorColor("Cursor-1"), QColor(0, 255, 0));
    EXPECT_EQ(graph.CursorX("Cursor-1"), 5000.0);
    EXPECT_FALSE(graph.SetCursorX("Cursor-2", 1.0));

    const QImage image = Render();
    const QRect area = graph.PlotArea();
    EXPECT_GT(CountPixels(image, QColor(255, 255, 0)), area.width());  // the sine, every column
    // The cursor: a green vertical line in the middle of the plot area.
    const int cursorColumn = area.left() + static_cast<int>(std::lround(5000.0 / 9999.0 * (area.width() - 1)));
    int green = 0;
    for (int row = area.top(); row <= area.bottom(); ++row)
        green += image.pixelColor(cursorColumn, row) == QColor(0, 255, 0);
    // Not the full height, so that a few cursor pixels may be covered or left out.
    EXPECT_GT(green, area.height() * 3 / 4);
}

TEST_F(GraphWidgetTest, NaNLeavesAGap)
{
    graph.SetXRange(0.0, 10.0);
    graph.SetYRange(0.0, 2.0);
    std::vector<double> y(11, 1.0);
    // Losing sample 5 removes both segments that touch it, so nothing may be drawn between x = 4
    // and x = 6.
    y[5] = kNaN;
    graph.PlotY("Plot-1", y);
    const QImage image = Render();
    const QRect area = graph.PlotArea();
    // The value 1 lies halfway up the range 0 to 2. Image rows grow downwards, so the offset is
    // taken from the bottom.
    const int row = area.bottom() - static_cast<int>(std::lround(0.5 * (area.height() - 1)));
    auto yellowAt = [&](double x) {
        const int column = area.left() + static_cast<int>(std::lround(x / 10.0 * (area.width() - 1)));
        // One row of tolerance either way absorbs rounding differences between this formula and
        // the widget's.
        for (int dy = -1; dy <= 1; ++dy)
            if (image.pixelColor(column, row + dy) == QColor(255, 255, 0))
                return true;
        return false;
    };
    EXPECT_TRUE(yellowAt(2.0));
    EXPECT_FALSE(yellowAt(5.0));
    EXPECT_TRUE(yellowAt(8.0));
}

TEST_F(GraphWidgetTest, DoubleClickIsReported)
{
    int clicks = 0;
    QObject::connect(&graph, &GraphWidget::doubleClicked, [&] { ++clicks; });
    const QPointF at(100, 100);
    QMouseEvent event(QEvent::MouseButtonDblClick, at, graph.mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    // sendEvent delivers before it returns, so the count can be checked without running the event
    // loop.
    QCoreApplication::sendEvent(&graph, &event);
    EXPECT_EQ(clicks, 1);
}

}  // namespace

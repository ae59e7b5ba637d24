/*
 * Keeps named traces and cursors and draws them over a grid. Setters only store data and ask for
 * an update; ranges, ticks and pixel positions are worked out afresh in paintEvent, so nothing
 * derived from the data can go stale between paints. Each axis shows either its stored range or,
 * in automatic mode, the extent of the finite data. Traces are drawn point by point or, when they
 * are dense and their x never falls, reduced to a few points per pixel column. Names are the keys:
 * the lookups return the first match, and the adding methods reuse an existing entry.
 */
#include "guikit/GraphWidget.h"

#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>
#include <QPolygonF>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

const QColor kPlotBackground(16, 20, 26);
const QColor kGridColor(58, 66, 76);
const QColor kFrameColor(120, 128, 136);
constexpr int kMaxXTicks = 10;
constexpr int kMaxYTicks = 8;
// Pixel coordinates handed to the painter stay in this band: values far outside the axes
// would otherwise overflow its fixed-point rasteriser.
constexpr double kPixelLimit = 1.0e5;

// Rounds span / maxTicks up to 1, 2, 5 or 10 times a power of ten. A span of 10 with maxTicks 8
// gives raw 1.25, magnitude 1 and so a step of 2. An empty, NaN or infinite span returns 1, which
// keeps the logarithm away from values it cannot handle.
double NiceStep(double span, int maxTicks)
{
    if (!(span > 0.0) || !std::isfinite(span))
        return 1.0;
    const double raw = span / maxTicks;
    const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
    const double normalised = raw / magnitude;
    const double nice = normalised <= 1.0 ? 1.0 : normalised <= 2.0 ? 2.0 : normalised <= 5.0 ? 5.0 : 10.0;
    return nice * magnitude;
}

std::vector<double> Ticks(const GraphWidget::AxisRange& range, int maxTicks)
{
    std::vector<double> ticks;
    const double step = NiceStep(range.max - range.min, maxTicks);
    // The first multiple of the step inside the range: for 0.3 to 10.2 with step 2 that is 2, and
    // the ticks run 2, 4, 6, 8, 10. The small tolerance keeps a tick that rounding has pushed just
    // past the range's edge.
    const double first = std::ceil(range.min / step - 1e-9) * step;
    // The limit of 64 also ends the loop when the step is too small to change a very large value.
    // Sums that miss zero by a rounding error are stored as exactly 0, so the label does not read
    // like 1e-17.
    for (double value = first; value <= range.max + step * 1e-9 && ticks.size() < 64; value += step)
        ticks.push_back(std::abs(value) < step * 1e-9 ? 0.0 : value);
    return ticks;
}

QString TickLabel(double value)
{
    return QString::number(value, 'g', 6);
}

// Makes sure max lies above min, since the pixel mapping divides by their difference. A single
// value of 5 becomes 4.5 to 5.5, and 0, where a tenth would still be nothing, becomes -1 to 1.
GraphWidget::AxisRange Widened(GraphWidget::AxisRange range)
{
    if (range.max > range.min)
        return range;
    const double half = range.min == 0.0 ? 1.0 : std::abs(range.min) * 0.1;
    return {range.min - half, range.max + half};
}

// Grows the range to take in the value. NaN and infinities are ignored, so a range still unset
// after all the data means that there was no finite value.
void Extend(std::optional<GraphWidget::AxisRange>& range, double value)
{
    if (!std::isfinite(value))
        return;
    if (!range)
        range = GraphWidget::AxisRange{value, value};
    range->min = std::min(range->min, value);
    range->max = std::max(range->max, value);
}

}  // namespace

GraphWidget::GraphWidget(QWidget* parent) : QWidget(parent)
{
    setMinimumSize(160, 120);
    setAutoFillBackground(true);
}

void GraphWidget::SetCaption(const QString& caption)
{
    caption_ = caption;
    update();
}

void GraphWidget::SetAxisCaptions(const QString& xCaption, const QString& yCaption)
{
    xCaption_ = xCaption;
    yCaption_ = yCaption;
    update();
}

// Names stay unique because a known name only changes colour, and its data is kept. Indexes stay
// valid as well, since plots are appended and not removed.
int GraphWidget::AddPlot(const QString& name, const QColor& color)
{
    if (Plot* plot = FindPlot(name)) {
        plot->color = color;
        update();
        return PlotIndex(name);
    }
    plots_.push_back(Plot{name, color, {}, {}, 0.0, 1.0, true});
    update();
    return static_cast<int>(plots_.size()) - 1;
}

int GraphWidget::PlotIndex(const QString& name) const
{
    for (size_t i = 0; i < plots_.size(); ++i)
        if (plots_[i].name == name)
            return static_cast<int>(i);
    return -1;
}

bool GraphWidget::SetPlotColor(const QString& name, const QColor& color)
{
    Plot* plot = FindPlot(name);
    if (!plot)
        return false;
    plot->color = color;
    update();
    return true;
}

// Converts to double once here, so that storage and drawing deal with a single type.
bool GraphWidget::PlotY(const QString& name, std::span<const float> y, double x0, double dx)
{
    std::vector<double> values(y.begin(), y.end());
    return PlotY(name, std::span<const double>(values), x0, dx);
}

bool GraphWidget::PlotY(const QString& name, std::span<const double> y, double x0, double dx)
{
    Plot* plot = FindPlot(name);
    if (!plot)
        return false;
    // An empty x vector is what marks the plot as y over the index, so x values left from an
    // earlier PlotXY have to go.
    plot->x.clear();
    plot->y.assign(y.begin(), y.end());
    plot->x0 = x0;
    // A zero, negative or NaN step becomes 1. The x values therefore rise, which the xRising flag
    // and the shortcut in DataXRange both depend on.
    plot->dx = dx > 0.0 ? dx : 1.0;
    plot->xRising = true;
    DataChanged();
    return true;
}

// Stores only as many points as both spans have, so 100 x values with 80 y values give 80 points.
// That keeps x and y the same length, and DrawPlot indexes both with one counter.
bool GraphWidget::PlotXY(const QString& name, std::span<const double> x, std::span<const double> y)
{
    Plot* plot = FindPlot(name);
    if (!plot)
        return false;
    const size_t count = std::min(x.size(), y.size());
    plot->x.assign(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(count));
    plot->y.assign(y.begin(), y.begin() + static_cast<std::ptrdiff_t>(count));
    // Checked once when the data arrives instead of at every paint. Column reduction is used only
    // for rising x; a curve that turns back is drawn point by point.
    plot->xRising = guikit::IsNonDecreasing(plot->x);
    DataChanged();
    return true;
}

bool GraphWidget::PlotXY(const QString& name, std::span<const float> x, std::span<const float> y)
{
    const std::vector<double> xs(x.begin(), x.end());
    const std::vector<double> ys(y.begin(), y.end());
    return PlotXY(name, std::span<const double>(xs), std::span<const double>(ys));
}

bool GraphWidget::ClearData(const QString& name)
{
    Plot* plot = FindPlot(name);
    if (!plot)
        return false;
    plot->x.clear();
    plot->y.clear();
    DataChanged();
    return true;
}

void GraphWidget::ClearAllData()
{
    for (Plot& plot : plots_) {
        plot.x.clear();
        plot.y.clear();
    }
    DataChanged();
}

size_t GraphWidget::PointCount(const QString& name) const
{
    const Plot* plot = FindPlot(name);
    return plot ? plot->y.size() : 0;
}

// A new cursor has no position and stays invisible until SetCursorX, which is why only the colour
// change of an existing one asks for an update.
int GraphWidget::AddCursor(const QString& name, const QColor& color)
{
    if (Cursor* cursor = FindCursor(name)) {
        cursor->color = color;
        update();
    } else {
        cursors_.push_back(Cursor{name, color, std::nullopt});
    }
    for (size_t i = 0; i < cursors_.size(); ++i)
        if (cursors_[i].name == name)
            return static_cast<int>(i);
    return -1;
}

bool GraphWidget::SetCursorX(const QString& name, double x)
{
    Cursor* cursor = FindCursor(name);
    if (!cursor)
        return false;
    cursor->x = x;
    update();
    return true;
}

bool GraphWidget::SetCursorColor(const QString& name, const QColor& color)
{
    Cursor* cursor = FindCursor(name);
    if (!cursor)
        return false;
    cursor->color = color;
    update();
    return true;
}

// An empty result means either that there is no such cursor or that it has not been given a
// position yet.
std::optional<double> GraphWidget::CursorX(const QString& name) const
{
    const Cursor* cursor = FindCursor(name);
    return cursor ? cursor->x : std::nullopt;
}

std::optional<QColor> GraphWidget::CursorColor(const QString& name) const
{
    const Cursor* cursor = FindCursor(name);
    return cursor ? std::optional<QColor>(cursor->color) : std::nullopt;
}

// Accepts the limits in either order and widens equal ones, so the stored range is usable for
// scaling; SetXRange(5, 5) shows 4.5 to 5.5.
void GraphWidget::SetXRange(double min, double max)
{
    xRange_ = Widened({std::min(min, max), std::max(min, max)});
    autoX_ = false;
    update();
}

void GraphWidget::SetYRange(double min, double max)
{
    yRange_ = Widened({std::min(min, max), std::max(min, max)});
    autoY_ = false;
    update();
}

// Switching an axis to false brings back its stored range, not the one automatic scaling was
// showing. AutoScaleNow is the way to freeze an axis on the present data.
void GraphWidget::SetAutoScale(bool x, bool y)
{
    autoX_ = x;
    autoY_ = y;
    update();
}

// An axis without finite data keeps both its range and its mode. The Y limits are the bare data
// limits here, without the margin that YRange adds in automatic mode.
void GraphWidget::AutoScaleNow()
{
    if (const auto range = DataXRange())
        SetXRange(range->min, range->max);
    if (const auto range = DataYRange())
        SetYRange(range->min, range->max);
}

// Scans the data at each call while the axis is automatic, and falls back to the stored range when
// there is nothing finite to fit.
GraphWidget::AxisRange GraphWidget::XRange() const
{
    if (autoX_)
        if (const auto range = DataXRange())
            return Widened(*range);
    return xRange_;
}

GraphWidget::AxisRange GraphWidget::YRange() const
{
    if (autoY_)
        if (const auto range = DataYRange()) {
            // A little room above and below so the trace does not run along the frame.
            const AxisRange widened = Widened(*range);
            // Data from 0 to 10 is shown as -0.5 to 10.5. Widening comes first, so a flat trace
            // has a span to take the 5 percent from.
            const double pad = (widened.max - widened.min) * 0.05;
            return {widened.min - pad, widened.max + pad};
        }
    return yRange_;
}

std::optional<GraphWidget::AxisRange> GraphWidget::DataXRange() const
{
    std::optional<AxisRange> range;
    for (const Plot& plot : plots_) {
        if (plot.y.empty())
            continue;
        // With a positive step the two ends cover all the points between them: x0 = 0, dx = 0.5
        // and 11 points give 0 to 5. Explicit x values may come in any order, so each one is
        // looked at.
        if (plot.x.empty()) {
            Extend(range, plot.x0);
            Extend(range, plot.x0 + plot.dx * static_cast<double>(plot.y.size() - 1));
        } else {
            for (double x : plot.x)
                Extend(range, x);
        }
    }
    return range;
}

std::optional<GraphWidget::AxisRange> GraphWidget::DataYRange() const
{
    std::optional<AxisRange> range;
    for (const Plot& plot : plots_)
        for (double y : plot.y)
            Extend(range, y);
    return range;
}

// Leaves room for the tick labels and for whichever captions are set. With a line height of 16, no
// captions and a widget of 400 by 300, the area starts at (58, 8) and measures 326 by 266. The
// floor of 10 pixels keeps the scales positive in a tiny widget.
QRect GraphWidget::PlotArea() const
{
    const QFontMetrics metrics(font());
    const int line = metrics.height();
    const int top = (caption_.isEmpty() ? 0 : line + 6) + 8;
    const int left = 58 + (yCaption_.isEmpty() ? 0 : line + 2);
    const int bottom = line + 10 + (xCaption_.isEmpty() ? 0 : line + 2);
    constexpr int kRight = 16;
    return QRect(left, top, std::max(width() - left - kRight, 10), std::max(height() - top - bottom, 10));
}

void GraphWidget::DataChanged()
{
    update();
}

// The pointer refers into the plots_ vector, so it must not be kept across an AddPlot, which may
// move the elements.
GraphWidget::Plot* GraphWidget::FindPlot(const QString& name)
{
    for (Plot& plot : plots_)
        if (plot.name == name)
            return &plot;
    return nullptr;
}

const GraphWidget::Plot* GraphWidget::FindPlot(const QString& name) const
{
    for (const Plot& plot : plots_)
        if (plot.name == name)
            return &plot;
    return nullptr;
}

GraphWidget::Cursor* GraphWidget::FindCursor(const QString& name)
{
    for (Cursor& cursor : cursors_)
        if (cursor.name == name)
            return &cursor;
    return nullptr;
}

const GraphWidget::Cursor* GraphWidget::FindCursor(const QString& name) const
{
    for (const Cursor& cursor : cursors_)
        if (cursor.name == name)
            return &cursor;
    return nullptr;
}

// Draws from back to front: background, grid, labels, traces, cursors, legend and finally the
// frame. Both ranges are fetched once at the start so that all the parts agree on one scale.
void GraphWidget::paintEvent(QPaintEvent* /*event*/)
{
    QPainter painter(this);
    const QRect area = PlotArea();
    const AxisRange xr = XRange();
    const AxisRange yr = YRange();
    const QFontMetrics metrics(font());
    const QColor textColor = palette().color(QPalette::WindowText);

    if (!caption_.isEmpty()) {
        QFont captionFont = font();
        captionFont.setBold(true);
        painter.setFont(captionFont);
        painter.setPen(textColor);
        painter.drawText(QRect(area.left(), 4, area.width(), metrics.height() + 4), Qt::AlignHCenter | Qt::AlignVCenter,
                         caption_);
        painter.setFont(font());
    }

    painter.fillRect(area, kPlotBackground);
    // The range minimum maps to the left pixel and the maximum to the right one, hence width - 1.
    // The Y mapping subtracts from the bottom because widget rows count downwards.
    auto toPixelX = [&](double x) {
        return area.left() + (x - xr.min) / (xr.max - xr.min) * (area.width() - 1);
    };
    auto toPixelY = [&](double y) {
        return area.bottom() - (y - yr.min) / (yr.max - yr.min) * (area.height() - 1);
    };

    // Grid and tick labels.
    painter.setPen(QPen(kGridColor, 1, Qt::DotLine));
    // Allows about 70 pixels for each X step and 40 for each Y step, so an area of 326 by 266 asks
    // for at most 4 and 6 steps.
    const std::vector<double> xTicks = Ticks(xr, std::clamp(area.width() / 70, 2, kMaxXTicks));
    const std::vector<double> yTicks = Ticks(yr, std::clamp(area.height() / 40, 2, kMaxYTicks));
    for (double x : xTicks) {
        const int px = static_cast<int>(std::lround(toPixelX(x)));
        painter.drawLine(px, area.top(), px, area.bottom());
    }
    for (double y : yTicks) {
        const int py = static_cast<int>(std::lround(toPixelY(y)));
        painter.drawLine(area.left(), py, area.right(), py);
    }
    painter.setPen(textColor);
    for (double x : xTicks) {
        const int px = static_cast<int>(std::lround(toPixelX(x)));
        painter.drawText(QRect(px - 40, area.bottom() + 4, 80, metrics.height()), Qt::AlignHCenter | Qt::AlignTop,
                         TickLabel(x));
    }
    for (double y : yTicks) {
        const int py = static_cast<int>(std::lround(toPixelY(y)));
        painter.drawText(QRect(area.left() - 60, py - metrics.height() / 2, 55, metrics.height()),
                         Qt::AlignRight | Qt::AlignVCenter, TickLabel(y));
    }
    if (!xCaption_.isEmpty())
        painter.drawText(QRect(area.left(), area.bottom() + 6 + metrics.height(), area.width(), metrics.height() + 2),
                         Qt::AlignHCenter | Qt::AlignTop, xCaption_);
    // After the turn by -90 degrees the text runs upwards, so the rectangle's width is the area's
    // height, centred on the translated origin. The save and restore keep the turn from affecting
    // what follows.
    if (!yCaption_.isEmpty()) {
        painter.save();
        painter.translate(4, area.center().y());
        painter.rotate(-90);
        painter.drawText(QRect(-area.height() / 2, 0, area.height(), metrics.height() + 2), Qt::AlignCenter, yCaption_);
        painter.restore();
    }

    // Traces can reach far beyond a fixed range; the clip keeps them off the labels and is lifted
    // again before the frame is drawn.
    painter.save();
    painter.setClipRect(area);
    for (const Plot& plot : plots_)
        DrawPlot(painter, plot, area, xr, yr);
    for (const Cursor& cursor : cursors_) {
        // A cursor outside the shown range is left out rather than drawn at the edge.
        if (!cursor.x || !std::isfinite(*cursor.x) || *cursor.x < xr.min || *cursor.x > xr.max)
            continue;
        const int px = static_cast<int>(std::lround(toPixelX(*cursor.x)));
        painter.setPen(QPen(cursor.color, 1));
        painter.drawLine(px, area.top(), px, area.bottom());
    }

    // A legend once the graph shows more than one trace.
    int shown = 0;
    // Counts only plots that hold data, so empty ones neither bring up the legend nor take a row
    // in it.
    for (const Plot& plot : plots_)
        shown += !plot.y.empty();
    if (shown > 1) {
        int y = area.top() + 4;
        int widest = 0;
        for (const Plot& plot : plots_)
            if (!plot.y.empty())
                widest = std::max(widest, metrics.horizontalAdvance(plot.name));
        const QRect box(area.right() - widest - 34, y, widest + 30, shown * metrics.height() + 6);
        painter.fillRect(box, QColor(0, 0, 0, 160));
        y += 3;
        for (const Plot& plot : plots_) {
            if (plot.y.empty())
                continue;
            painter.setPen(QPen(plot.color, 2));
            painter.drawLine(box.left() + 5, y + metrics.height() / 2, box.left() + 19, y + metrics.height() / 2);
            painter.setPen(QColor(230, 230, 230));
            painter.drawText(QRect(box.left() + 24, y, widest + 4, metrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                             plot.name);
            y += metrics.height();
        }
    }
    painter.restore();

    painter.setPen(kFrameColor);
    // drawRect paints one pixel beyond the rectangle's width and height, so shrinking by one puts
    // the lines on the area's outermost pixels.
    painter.drawRect(area.adjusted(0, 0, -1, -1));
}

void GraphWidget::DrawPlot(QPainter& painter, const Plot& plot, const QRect& area, const AxisRange& xr,
                           const AxisRange& yr)
{
    if (plot.y.empty())
        return;
    const double xScale = (area.width() - 1) / (xr.max - xr.min);
    const double yScale = (area.height() - 1) / (yr.max - yr.min);
    auto toPixelY = [&](double y) {
        return std::clamp(area.bottom() - (y - yr.min) * yScale, -kPixelLimit, kPixelLimit);
    };
    auto toPixelX = [&](double x) { return std::clamp(area.left() + (x - xr.min) * xScale, -kPixelLimit, kPixelLimit); };
    painter.setPen(QPen(plot.color, 1));

    // Collects neighbouring points until a gap. For y values 1, 2, NaN, 4 the first flush draws a
    // line through two points and the last one a single dot, which a polyline of one point would
    // not show.
    QPolygonF run;
    auto flush = [&] {
        if (run.size() == 1)
            painter.drawPoint(run.front());
        else if (run.size() > 1)
            painter.drawPolyline(run);
        run.clear();
    };

    // Reduces only above two points per pixel column: an area 326 wide draws up to 652 points
    // directly and switches over from 653.
    const bool decimate = plot.xRising && plot.y.size() > static_cast<size_t>(2 * area.width());
    if (decimate) {
        const guikit::ColumnMapping mapping{xr.min, xScale, -2, area.width() + 1};
        if (plot.x.empty())
            guikit::DecimateMinMax(plot.y, plot.x0, plot.dx, mapping, columns_);
        else
            guikit::DecimateMinMax(plot.x, plot.y, mapping, columns_);
        run.reserve(static_cast<int>(columns_.size() * 4));
        // Each column adds four points at the same x. The step from min to max draws the full
        // vertical extent, while first and last join the trace to its neighbours, so a one-sample
        // spike stays visible.
        for (const guikit::ColumnRange& column : columns_) {
            if (column.startsRun)
                flush();
            const double px = area.left() + column.column + 0.5;
            run << QPointF(px, toPixelY(column.first)) << QPointF(px, toPixelY(column.min))
                << QPointF(px, toPixelY(column.max)) << QPointF(px, toPixelY(column.last));
        }
        flush();
        return;
    }

    run.reserve(static_cast<int>(plot.y.size()));
    for (size_t i = 0; i < plot.y.size(); ++i) {
        const double x = plot.x.empty() ? plot.x0 + plot.dx * static_cast<double>(i) : plot.x[i];
        const double y = plot.y[i];
        // A non-finite coordinate ends the current line, and the next finite point starts a new
        // one, so the gap is not bridged.
        if (!std::isfinite(x) || !std::isfinite(y)) {
            flush();
            continue;
        }
        run << QPointF(toPixelX(x), toPixelY(y));
    }
    flush();
}

// Accepting the event keeps it from going on to the parent widget.
void GraphWidget::mouseDoubleClickEvent(QMouseEvent* event)
{
    emit doubleClicked();
    event->accept();
}

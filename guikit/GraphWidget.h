#pragma once
// The graph of the GUI dialogs (in place of the instrument-panel graph control): named plots
// drawn as lines over a dark plot area with a grid, an X and a Y axis with fixed or automatic
// ranges, and named vertical cursors with a colour and an x position. Plot data is y over the
// index (with an optional start and step) or y over x; NaN leaves a gap. Long traces are drawn
// one pixel column at a time (first, min, max, last), so a 10,000-point waveform redraws fast.
#include "guikit/MinMaxDecimator.h"

#include <QColor>
#include <QString>
#include <QWidget>

#include <optional>
#include <span>
#include <vector>

class GraphWidget : public QWidget {
    Q_OBJECT

public:
    struct AxisRange {
        double min = 0.0;
        double max = 1.0;
    };

    explicit GraphWidget(QWidget* parent = nullptr);

    void SetCaption(const QString& caption);
    QString Caption() const { return caption_; }
    void SetAxisCaptions(const QString& xCaption, const QString& yCaption);

    // Adds a plot (an existing name keeps its plot and takes the colour); returns its index.
    int AddPlot(const QString& name, const QColor& color);
    int PlotIndex(const QString& name) const;  // -1 when there is none
    int PlotCount() const { return static_cast<int>(plots_.size()); }
    bool SetPlotColor(const QString& name, const QColor& color);
    // Replace a plot's data; false when the plot does not exist.
    bool PlotY(const QString& name, std::span<const float> y, double x0 = 0.0, double dx = 1.0);
    bool PlotY(const QString& name, std::span<const double> y, double x0 = 0.0, double dx = 1.0);
    bool PlotXY(const QString& name, std::span<const double> x, std::span<const double> y);
    bool PlotXY(const QString& name, std::span<const float> x, std::span<const float> y);
    bool ClearData(const QString& name);
    void ClearAllData();
    size_t PointCount(const QString& name) const;

    int AddCursor(const QString& name, const QColor& color);
    bool SetCursorX(const QString& name, double x);
    bool SetCursorColor(const QString& name, const QColor& color);
    std::optional<double> CursorX(const QString& name) const;
    std::optional<QColor> CursorColor(const QString& name) const;

    // A fixed range turns that axis's automatic scaling off; SetAutoScale turns it on again.
    void SetXRange(double min, double max);
    void SetYRange(double min, double max);
    void SetAutoScale(bool x, bool y);
    // Fits both axes to the data once (the axes stay fixed afterwards).
    void AutoScaleNow();
    AxisRange XRange() const;
    AxisRange YRange() const;

    // The plot area inside the widget, in widget pixels.
    QRect PlotArea() const;

signals:
    void doubleClicked();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    struct Plot {
        QString name;
        QColor color;
        std::vector<double> x;  // empty: y over the index
        std::vector<double> y;
        double x0 = 0.0;
        double dx = 1.0;
        bool xRising = true;
    };
    struct Cursor {
        QString name;
        QColor color;
        std::optional<double> x;
    };

    Plot* FindPlot(const QString& name);
    const Plot* FindPlot(const QString& name) const;
    Cursor* FindCursor(const QString& name);
    const Cursor* FindCursor(const QString& name) const;
    std::optional<AxisRange> DataXRange() const;
    std::optional<AxisRange> DataYRange() const;
    void DataChanged();
    void DrawPlot(QPainter& painter, const Plot& plot, const QRect& area, const AxisRange& xr, const AxisRange& yr);

    QString caption_;
    QString xCaption_;
    QString yCaption_;
    std::vector<Plot> plots_;
    std::vector<Cursor> cursors_;
    AxisRange xRange_;
    AxisRange yRange_;
    bool autoX_ = true;
    bool autoY_ = true;
    std::vector<guikit::ColumnRange> columns_;  // reused between paints
};

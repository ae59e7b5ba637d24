#pragma once
// The slide of the dialogs (in place of the instrument-panel slide): an axis from a minimum to
// a maximum and one pointer; pointerValueChanged fires whenever the pointer moves, by the
// operator or by SetPointerValue (the dialogs guard their handlers while they set it). As an
// indicator it only shows a value (progress 0 to 100) and takes no input.
#include <QSlider>

class SlideControl : public QSlider {
    Q_OBJECT

public:
    explicit SlideControl(QWidget* parent = nullptr);

    // Values are whole steps: the dialogs use the slides for indices and percentages.
    void SetAxis(double min, double max);
    double AxisMin() const { return minimum(); }
    double AxisMax() const { return maximum(); }
    void SetPointerValue(double value);  // truncated, clamped to the axis
    double PointerValue() const { return value(); }
    void SetIndicator(bool indicatorOnly);
    bool Indicator() const { return indicator_; }

signals:
    void pointerValueChanged(double value);

private:
    bool indicator_ = false;
};

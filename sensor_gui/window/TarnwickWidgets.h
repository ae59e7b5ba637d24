#pragma once
// Two small indicators of the main window: a status LED (on/off with a colour) and the laser
// emission indicator (laser off, "WARNING", "DANGER"), both drawn rather than loaded.
#include <QWidget>

#include <cstdint>

class StatusLed : public QWidget {
    Q_OBJECT

public:
    explicit StatusLed(QWidget* parent = nullptr);
    void SetOn(bool on);
    void SetColor(uint32_t colorRef);  // 0x00BBGGRR
    bool IsOn() const { return on_; }
    uint32_t Color() const { return color_; }
    QSize sizeHint() const override { return {22, 22}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool on_ = true;
    uint32_t color_ = 0x646464;
};

class LaserIndicator : public QWidget {
    Q_OBJECT

public:
    explicit LaserIndicator(QWidget* parent = nullptr);
    static constexpr int kUnknown = -1;  // no current status: whether it emits is not known
    void SetState(int state);  // kUnknown, 0 laser off, 1 "WARNING", 2 "DANGER"
    int State() const { return state_; }
    QSize sizeHint() const override { return {190, 72}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int state_ = kUnknown;
};

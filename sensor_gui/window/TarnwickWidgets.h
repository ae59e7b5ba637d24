#pragma once
// Two small indicators of the main window: a status LED (on/off with a colour) and the laser
// emission indicator (laser off, "WARNING", "DANGER"), both drawn rather than loaded; and the
// scroll area that holds the main window's form.
#include <QScrollArea>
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

// Asks for the whole of what it holds (a plain scroll area asks for a small part of it), so the
// window opens with nothing scrolled where the screen has room; where it has not, it scrolls.
// When what it holds comes to want more room (larger fonts, longer texts), the window grows as
// far as the screen has room, once for each new want.
class WholeScrollArea : public QScrollArea {
    Q_OBJECT

public:
    // Room left on a screen for a window manager's frame and title bar around a window.
    static constexpr int kFrameWidth = 16;
    static constexpr int kFrameHeight = 40;

    explicit WholeScrollArea(QWidget* parent = nullptr);
    QSize sizeHint() const override;
    // The available part of the screen `window` is on, less the room for its frame.
    static QSize ScreenRoom(const QWidget& window);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void GrowLater();
    void GrowWindow();

    bool growQueued_ = false;
    QSize grownTo_;  // the size the window was last grown to
};

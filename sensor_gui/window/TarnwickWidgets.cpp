/*
 * Paints two status indicators from stored values and sizes a scroll area so that its window opens
 * large enough for the content. The indicator setters store a value and schedule a repaint when it
 * differs; what is seen is worked out in the paint handlers. The scroll area reports its content's
 * full size as its own hint. Showing it, or a layout request from the content, queues one pass
 * through GrowLater, and GrowWindow then enlarges the top-level window within the screen and moves
 * it back into view.
 */
#include "sensor_gui/window/TarnwickWidgets.h"

#include <QEvent>
#include <QGuiApplication>
#include <QLayout>
#include <QPainter>
#include <QScreen>
#include <QTimer>

#include <algorithm>

#include "guikit/ColorRef.h"

StatusLed::StatusLed(QWidget* parent) : QWidget(parent) { setFixedSize(22, 22); }

void StatusLed::SetOn(bool on)
{
    if (on_ != on) {
        on_ = on;
        update();
    }
}

void StatusLed::SetColor(uint32_t colorRef)
{
    if (color_ != colorRef) {
        color_ = colorRef;
        update();
    }
}

void StatusLed::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor fill = guikit::ColorFromRef(color_);
    // Unlit is the same hue at its brightness divided by 2.5, so a value of 200 drops to 80.
    if (!on_)
        fill = fill.darker(250);
    p.setPen(QPen(QColor(60, 60, 60), 1.5));
    p.setBrush(fill);
    // The outline is centred on the ellipse's edge and reaches 0.75 pixels beyond it; the inset of
    // 2 keeps it from being clipped.
    p.drawEllipse(QRectF(rect()).adjusted(2, 2, -2, -2));
}

LaserIndicator::LaserIndicator(QWidget* parent) : QWidget(parent) { setMinimumSize(190, 72); }

void LaserIndicator::SetState(int state)
{
    if (state_ != state) {
        state_ = state;
        update();
    }
}

void LaserIndicator::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF area = QRectF(rect()).adjusted(2, 2, -2, -2);
    // These starting values are the look of state 0; the branches below replace them for the other
    // states.
    QColor back(200, 200, 200), band(120, 120, 120), text(Qt::white);
    QString caption = "LASER OFF";
    QString line = "no laser emission";
    if (state_ == kUnknown) {
        back = QColor(235, 235, 235), band = QColor(90, 90, 90), text = Qt::white, caption = "LASER UNKNOWN";
        line = "no status from the sensor";
    } else if (state_ == 1) {
        back = QColor(255, 205, 0), band = QColor(255, 160, 0), text = Qt::black, caption = "WARNING";
    } else if (state_ == 2) {
        back = QColor(255, 255, 255), band = QColor(200, 0, 0), text = Qt::white, caption = "DANGER";
    }
    if (state_ == 1 || state_ == 2)
        line = "LASER RADIATION - AVOID EXPOSURE";
    p.setPen(QPen(Qt::black, 2));
    p.setBrush(back);
    p.drawRoundedRect(area, 6, 6);
    // At the minimum height of 72 the area is 68 high and this band 37.4, which leaves 26.6 below
    // it for the small line.
    const QRectF head(area.left() + 4, area.top() + 4, area.width() - 8, area.height() * 0.55);
    p.setPen(Qt::NoPen);
    p.setBrush(band);
    p.drawRoundedRect(head, 4, 4);
    QFont font = p.font();
    font.setBold(true);
    font.setPointSize(14);
    p.setFont(font);
    p.setPen(text);
    p.drawText(head, Qt::AlignCenter, caption);
    font.setPointSize(8);
    font.setBold(false);
    p.setFont(font);
    p.setPen(Qt::black);
    p.drawText(QRectF(area.left(), head.bottom(), area.width(), area.bottom() - head.bottom()), Qt::AlignCenter,
               line);
}

WholeScrollArea::WholeScrollArea(QWidget* parent) : QScrollArea(parent)
{
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
}

QSize WholeScrollArea::sizeHint() const
{
    const QWidget* held = widget();
    if (!held)
        return QScrollArea::sizeHint();
    const int frame = 2 * frameWidth();
    // The larger hint wins in each direction. The frame counts on both sides, though it adds
    // nothing while the shape is NoFrame.
    return held->sizeHint().expandedTo(held->minimumSizeHint()) + QSize(frame, frame);
}

QSize WholeScrollArea::ScreenRoom(const QWidget& window)
{
    const QScreen* screen = window.screen() ? window.screen() : QGuiApplication::primaryScreen();
    // With no screen to measure, Qt's largest widget size is returned, so bounding by it cuts
    // nothing.
    if (!screen)
        return QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    return screen->availableGeometry().size() - QSize(kFrameWidth, kFrameHeight);
}

bool WholeScrollArea::eventFilter(QObject* watched, QEvent* event)
{
    // What it holds re-computes its layout: its want may have changed.
    if (watched == widget() && event->type() == QEvent::LayoutRequest)
        GrowLater();
    return QScrollArea::eventFilter(watched, event);
}

void WholeScrollArea::showEvent(QShowEvent* event)
{
    QScrollArea::showEvent(event);
    GrowLater();
}

// Several requests before the event loop runs again share one pass. The flag is cleared before
// growing, so a layout request caused by the growth can queue another.
void WholeScrollArea::GrowLater()
{
    if (growQueued_)
        return;
    growQueued_ = true;
    QTimer::singleShot(0, this, [this] {
        growQueued_ = false;
        GrowWindow();
    });
}

void WholeScrollArea::GrowWindow()
{
    QWidget* top = window();
    if (!widget() || !top->isVisible())
        return;
    // The window's layout asks again for what this area wants.
    updateGeometry();
    if (QLayout* layout = top->layout())
        layout->activate();
    // The order matters: the hint is cut to the screen first, then raised to the present size, so
    // the window never shrinks here. A hint of 900x1200 with room for 1904x1000 and a window of
    // 800x600 gives 900x1000.
    const QSize grown = top->sizeHint().boundedTo(ScreenRoom(*top)).expandedTo(top->size());
    if (grown == top->size() || grown == grownTo_)
        return;  // nothing missing, or grown to it already (what places the window may have made it smaller since)
    grownTo_ = grown;
    top->resize(grown);
    // Kept on its screen as it grows.
    const QScreen* screen = top->screen();
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    const QRect frame = top->frameGeometry();
    const QSize frameExtra = frame.size() - top->geometry().size();
    const QSize whole = grown + frameExtra;
    QPoint at = frame.topLeft();
    // QRect::right() is the last pixel inside, hence the + 1. With an area from 0 to 1919 and a
    // whole width of 916, x = 1100 becomes 1004. The outer max keeps the left edge on screen when
    // the window is too wide.
    at.setX(std::max(area.left(), std::min(at.x(), area.right() + 1 - whole.width())));
    at.setY(std::max(area.top(), std::min(at.y(), area.bottom() + 1 - whole.height())));
    if (at != frame.topLeft())
        top->move(at);
}

#include "sensor_gui/window/PopupClearance.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include "sensor_gui/window/StopKeeper.h"

namespace {

// The part of `w` on the screen, in global coordinates; null while it is not on view.
QRect OnScreen(const QWidget* w)
{
    if (!w || !w->isVisible() || !w->window()->isVisible() || w->window()->isMinimized())
        return {};
    return QRect(w->mapToGlobal(QPoint(0, 0)), w->size());
}

}  // namespace

PopupClearance::PopupClearance(QWidget& stop, QWidget& laserIndicator)
    : QObject(&stop), stop_(&stop), laser_(&laserIndicator)
{
    qApp->installEventFilter(this);
}

PopupClearance::~PopupClearance()
{
    qApp->removeEventFilter(this);
}

bool PopupClearance::IsPopup(const QWidget& widget)
{
    if (!widget.isWindow())
        return false;
    const Qt::WindowType type = widget.windowType();
    return type == Qt::Popup || type == Qt::ToolTip;
}

QRect PopupClearance::KeptClear() const
{
    const QRect stop = OnScreen(stop_.data());
    const QRect laser = OnScreen(laser_.data());
    const QRect both = stop.united(laser);
    if (both.isNull())
        return {};
    return both.adjusted(-kMargin, -kMargin, kMargin, kMargin);
}

void PopupClearance::Place(QWidget& popup)
{
    const QRect kept = KeptClear();
    const QRect frame = popup.frameGeometry();
    if (kept.isNull() || frame.isEmpty() || !frame.intersects(kept))
        return;
    // Within the screen the popup opens on: popups have no window manager to put them back.
    const QScreen* screen = QGuiApplication::screenAt(frame.center());
    if (!screen)
        screen = stop_ ? stop_->screen() : QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : frame.united(kept);
    // At its own size: a menu or a list made smaller would hide its items.
    const QRect placed = StopKeeper::PlaceClear(kept, frame, frame.size(), area);
    if (placed.topLeft() == frame.topLeft())
        return;
    placing_ = true;
    popup.move(popup.pos() + (placed.topLeft() - frame.topLeft()));
    placing_ = false;
    ++moved_;
}

void PopupClearance::PlaceOpenPopups()
{
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->isVisible() && IsPopup(*window))
            Place(*window);
}

bool PopupClearance::MovesTheKeptArea(const QWidget& widget) const
{
    for (const QPointer<QWidget>& kept : {stop_, laser_})
        if (kept && (&widget == kept.data() || &widget == kept->window()))
            return true;
    return false;
}

bool PopupClearance::eventFilter(QObject* watched, QEvent* event)
{
    const QEvent::Type type = event->type();
    if ((type != QEvent::Show && type != QEvent::Move && type != QEvent::Resize) || placing_ ||
        !watched->isWidgetType())
        return QObject::eventFilter(watched, event);
    auto* widget = static_cast<QWidget*>(watched);
    // Moved or resized before it is shown, it is looked at when it is shown.
    if (IsPopup(*widget) && (type == QEvent::Show || widget->isVisible()))
        Place(*widget);
    // The stop and the indicator move under the open popups when their window is dragged or
    // resized (a window manager does that with a menu open), or when the layout moves them
    // inside it: the popups are looked at again from where the stop is now.
    else if (type != QEvent::Show && widget->isVisible() && MovesTheKeptArea(*widget))
        PlaceOpenPopups();
    return QObject::eventFilter(watched, event);
}

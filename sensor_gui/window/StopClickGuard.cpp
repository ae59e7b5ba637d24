#include "sensor_gui/window/StopClickGuard.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMouseEvent>
#include <QPointer>
#include <QToolTip>
#include <QWidget>

namespace {

// A popup of the program on view at `global`: the press is the popup's own.
bool OnAPopup(const QPoint& global)
{
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->isVisible() && window->windowType() == Qt::Popup && window->frameGeometry().contains(global))
            return true;
    return false;
}

}  // namespace

void CloseProgramPopups()
{
    // One that stays open ends the round.
    while (QWidget* popup = QApplication::activePopupWidget()) {
        popup->close();
        if (QApplication::activePopupWidget() == popup)
            break;
    }
    QToolTip::hideText();
}

StopClickGuard::StopClickGuard(QAbstractButton& stop) : QObject(&stop), stop_(stop)
{
    qApp->installEventFilter(this);
}

StopClickGuard::~StopClickGuard()
{
    qApp->removeEventFilter(this);
}

bool StopClickGuard::OnTheStop(const QPoint& global) const
{
    const QWidget* window = stop_.window();
    if (!stop_.isVisible() || !stop_.isEnabled() || !window->isVisible() || window->isMinimized())
        return false;
    // Only what of it is on view: a part scrolled or cut out of sight takes no press.
    return stop_.visibleRegion().contains(stop_.mapFromGlobal(global));
}

bool StopClickGuard::eventFilter(QObject* watched, QEvent* event)
{
    const QEvent::Type type = event->type();
    if ((type != QEvent::MouseButtonPress && type != QEvent::MouseButtonDblClick) || !watched->isWidgetType())
        return QObject::eventFilter(watched, event);
    auto* target = static_cast<QWidget*>(watched);
    const auto* press = static_cast<QMouseEvent*>(event);
    if (press->button() != Qt::LeftButton || target == &stop_ || stop_.isAncestorOf(target))
        return QObject::eventFilter(watched, event);
    const QPoint global = press->globalPosition().toPoint();
    const bool popupOpen = QApplication::activePopupWidget() != nullptr;
    const bool onATip = target->window()->windowType() == Qt::ToolTip;
    if ((!popupOpen && !onATip) || !OnTheStop(global) || OnAPopup(global))
        return QObject::eventFilter(watched, event);

    CloseProgramPopups();
    ++taken_;
    // Pressed once the press is over and the popups have let the pointer go: the stop's
    // handler opens its message box, which must not run inside a popup's mouse handling.
    QMetaObject::invokeMethod(
        &stop_, [stop = QPointer<QAbstractButton>(&stop_)] {
            if (stop && stop->isEnabled())
                stop->click();
        },
        Qt::QueuedConnection);
    return true;
}

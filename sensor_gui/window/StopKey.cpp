#include "sensor_gui/window/StopKey.h"

#include "sensor_gui/window/StopClickGuard.h"

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QPointer>
#include <QWidget>

QString StopKey::Name()
{
    // The portable text needs no running application: the help is printed before there is one.
    return QKeySequence(kKey).toString(QKeySequence::PortableText);
}

QString StopKey::Caption()
{
    return QString("Key %1 = EMERGENCY STOP").arg(Name());
}

QString StopKey::ToolTip()
{
    return QString("EMERGENCY STOP: laser off, pan-tilt stopped, scan stopped; the program ends.\n"
                   "Key %1 presses it from any window of the program, also while a menu or list is open.")
        .arg(Name());
}

std::string StopKey::HelpLine()
{
    return QString("%1 presses EMERGENCY STOP from any window, also while a menu or list is open.")
        .arg(Name())
        .toStdString();
}

StopKey::StopKey(QAbstractButton& stop) : QObject(&stop), stop_(stop)
{
    qApp->installEventFilter(this);
}

StopKey::~StopKey()
{
    qApp->removeEventFilter(this);
}

bool StopKey::eventFilter(QObject* watched, QEvent* event)
{
    const QEvent::Type type = event->type();
    if (type != QEvent::KeyPress && type != QEvent::ShortcutOverride && type != QEvent::KeyRelease)
        return QObject::eventFilter(watched, event);
    const auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() != kKey || !watched->isWidgetType())
        return QObject::eventFilter(watched, event);
    // The key is the stop's alone: no control sees it, and no shortcut takes it before its
    // press comes here (an accepted override asks for the key press).
    if (type != QEvent::KeyPress) {
        event->accept();
        return true;
    }
    // Held down, it presses once; a stop already pressed is not pressed back off.
    if (key->isAutoRepeat() || !stop_.isVisible() || !stop_.isEnabled() || !stop_.window()->isVisible() ||
        (stop_.isCheckable() && stop_.isChecked()))
        return true;
    CloseProgramPopups();
    ++taken_;
    // Pressed once the key's handling is over: the stop's handler opens its message box, which
    // must not run inside a popup's key handling.
    QMetaObject::invokeMethod(
        &stop_, [stop = QPointer<QAbstractButton>(&stop_)] {
            if (stop && stop->isEnabled() && !(stop->isCheckable() && stop->isChecked()))
                stop->click();
        },
        Qt::QueuedConnection);
    return true;
}

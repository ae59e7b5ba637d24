/*
 * Writes a message to the log, then has the presenter show it and returns the button's number. The
 * presenter starts as ShowBox, a modal QMessageBox, and can be exchanged without losing the log
 * entry.
 */
#include "sensor_gui/window/LogMessageBox.h"

#include <QMessageBox>

#include "guikit/StatusLog.h"
#include "sensor_gui/window/StopKeeper.h"

LogMessageBox::LogMessageBox(QWidget* parent, StatusLog* logger)
    : parent_(parent), logger_(logger), presenter_(&LogMessageBox::ShowBox)
{
}

int LogMessageBox::Show(const QString& text, Type type)
{
    // The text goes in as an argument, so a percent sign in it is not read as a format.
    if (logger_)
        logger_->LogKind(StatusLog::kKindMessageBox, "Message Box: %s", text.toStdString().c_str());
    return presenter_(parent_, text, type);
}

int LogMessageBox::ShowBox(QWidget* parent, const QString& text, Type type)
{
    // Run as the program's other dialogs are: the emergency stop still takes clicks.
    const QString caption = "Brennic GUI";
    const QMessageBox::Icon icon = type == Type::YesNo         ? QMessageBox::Question
                                   : type == Type::Warning     ? QMessageBox::Warning
                                   : type == Type::Information ? QMessageBox::Information
                                                               : QMessageBox::NoIcon;
    const QMessageBox::StandardButtons buttons =
        type == Type::YesNo ? (QMessageBox::Yes | QMessageBox::No) : QMessageBox::StandardButtons(QMessageBox::Ok);
    QMessageBox box(icon, caption, text, buttons, parent);
    if (type == Type::YesNo)
        box.setDefaultButton(QMessageBox::No);
    RunModal(box);
    // Only the Yes button counts as yes; closing the box any other way gives kIdNo.
    if (type == Type::YesNo)
        return box.clickedButton() == box.button(QMessageBox::Yes) ? kIdYes : kIdNo;
    return kIdOk;
}

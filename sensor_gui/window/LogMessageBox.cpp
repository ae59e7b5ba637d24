#include "sensor_gui/window/LogMessageBox.h"

#include <QMessageBox>

#include "guikit/StatusLog.h"

LogMessageBox::LogMessageBox(QWidget* parent, StatusLog* logger)
    : parent_(parent), logger_(logger), presenter_(&LogMessageBox::ShowBox)
{
}

int LogMessageBox::Show(const QString& text, Type type)
{
    if (logger_)
        logger_->LogKind(StatusLog::kKindMessageBox, "Message Box: %s", text.toStdString().c_str());
    return presenter_(parent_, text, type);
}

int LogMessageBox::ShowBox(QWidget* parent, const QString& text, Type type)
{
    const QString caption = "Brennic GUI";
    switch (type) {
    case Type::YesNo:
        return QMessageBox::question(parent, caption, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
                       QMessageBox::Yes
                   ? kIdYes
                   : kIdNo;
    case Type::Warning: QMessageBox::warning(parent, caption, text); return kIdOk;
    case Type::Information: QMessageBox::information(parent, caption, text); return kIdOk;
    case Type::Ok: break;
    }
    QMessageBox box(QMessageBox::NoIcon, caption, text, QMessageBox::Ok, parent);
    box.exec();
    return kIdOk;
}

/*
 * Puts the viewer's questions to Qt's modal dialogs and turns the answers into plain strings or a
 * bool.
 */
#include "point_viewer/window/ViewerDialogs.h"

#include <QFileDialog>
#include <QMessageBox>

namespace pollenar {

std::string QtViewerDialogs::OpenFileName(QWidget* parent, const QString& filter)
{
    return QFileDialog::getOpenFileName(parent, QString(), QString(), filter).toStdString();
}

std::string QtViewerDialogs::SaveFileName(QWidget* parent, const QString& suffix)
{
    QFileDialog dialog(parent);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    // With the suffix "las", a typed "scan" comes back as "scan.las", and the filter below is
    // "*.las".
    dialog.setDefaultSuffix(suffix);
    dialog.setNameFilter(QStringLiteral("*.%1").arg(suffix));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    return dialog.selectedFiles().front().toStdString();
}

bool QtViewerDialogs::Ask(QWidget* parent, const QString& question)
{
    // Any result other than Yes, such as from closing the box, counts as No.
    return QMessageBox::question(parent, QStringLiteral("Pollenar"), question, QMessageBox::Yes | QMessageBox::No) ==
           QMessageBox::Yes;
}

}  // namespace pollenar

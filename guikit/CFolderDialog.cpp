#include "guikit/CFolderDialog.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>

CFolderDialog::CFolderDialog(const QString& title, const QString& initialFolder, QWidget* parent, uint32_t flags)
    : QFileDialog(parent, title), flags_(flags)
{
    // Our own dialog rather than the desktop's, so it behaves alike everywhere and tests can
    // drive it.
    setOption(QFileDialog::DontUseNativeDialog, true);
    setOption(QFileDialog::ShowDirsOnly, true);
    setFileMode(QFileDialog::Directory);
    setAcceptMode(QFileDialog::AcceptOpen);
    if (!initialFolder.isEmpty()) {
        setDirectory(initialFolder);
        selectFile(initialFolder);
    }
    if (flags_ & kStatusText) {
        status_ = new QLabel(this);
        status_->setObjectName("folderStatus");
        if (auto* grid = qobject_cast<QGridLayout*>(layout()))
            grid->addWidget(status_, grid->rowCount(), 0, 1, -1);
        connect(this, &QFileDialog::currentChanged, this, [this](const QString& path) { OnSelChanged(path); });
        connect(this, &QFileDialog::directoryEntered, this, [this](const QString& path) { OnSelChanged(path); });
        OnSelChanged(initialFolder);
    }
}

int CFolderDialog::DoModal()
{
    if (exec() != QDialog::Accepted)
        return kCancel;
    const QStringList chosen = selectedFiles();
    if (chosen.isEmpty() || chosen.first().isEmpty())
        return kNoFileSystemPath;
    chosenFolder_ = QDir::toNativeSeparators(chosen.first());
    return kOk;
}

QString CFolderDialog::StatusText() const
{
    return status_ ? status_->text() : QString();
}

void CFolderDialog::accept()
{
    const QStringList chosen = selectedFiles();
    if (chosen.isEmpty() || !QFileInfo(chosen.first()).isDir()) {
        QApplication::beep();  // a typed name that is no folder: stay open
        return;
    }
    QFileDialog::accept();
}

void CFolderDialog::OnSelChanged(const QString& path)
{
    if (status_ && !path.isEmpty())
        status_->setText(QDir::toNativeSeparators(path));
}

/*
 * A directory-only file dialog is narrowed in two ways: accept() refuses anything that is not an
 * existing folder inside the optional root, and DoModal() turns the outcome into a code and stores
 * the path. The root is checked on acceptance only, so the user may still browse outside it. The
 * status label exists only when its flag is set.
 */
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
        // Adds the label in a new row below the dialog's own grid, spanning all columns.
        if (auto* grid = qobject_cast<QGridLayout*>(layout()))
            grid->addWidget(status_, grid->rowCount(), 0, 1, -1);
        connect(this, &QFileDialog::currentChanged, this, [this](const QString& path) { OnSelChanged(path); });
        connect(this, &QFileDialog::directoryEntered, this, [this](const QString& path) { OnSelChanged(path); });
        // Shows the starting folder before any signal arrives; an empty one leaves the label
        // blank.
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
    // Stored only on success, so a later cancelled run keeps the earlier path.
    chosenFolder_ = QDir::toNativeSeparators(chosen.first());
    return kOk;
}

QString CFolderDialog::StatusText() const
{
    return status_ ? status_->text() : QString();
}

bool CFolderDialog::SetRootFolder(const QString& root)
{
    if (root.isEmpty()) {
        root_.clear();
        return true;
    }
    const QFileInfo info(root);
    if (!info.isDir())
        return false;
    // Kept in canonical form because IsUnder compares it with canonical paths; a root given
    // through a link would otherwise match nothing.
    root_ = info.canonicalFilePath();
    setDirectory(root_);
    return true;
}

namespace {

// Whether `folder` is `root` or lies below it, links resolved (a link inside the root may point
// anywhere).
bool IsUnder(const QString& folder, const QString& root)
{
    // The canonical path is empty when the folder does not exist, which counts as outside.
    const QString canonical = QFileInfo(folder).canonicalFilePath();
    if (canonical.isEmpty())
        return false;
    // The trailing slash stops sibling names from matching: with root /data/a, /data/a/b passes
    // and /data/ab does not. A root of "/" already ends in one.
    return canonical == root || canonical.startsWith(root.endsWith('/') ? root : root + '/');
}

}  // namespace

void CFolderDialog::accept()
{
    const QStringList chosen = selectedFiles();
    if (chosen.isEmpty() || !QFileInfo(chosen.first()).isDir() ||
        (!root_.isEmpty() && !IsUnder(chosen.first(), root_))) {
        QApplication::beep();  // a typed name that is no folder, or one outside the root: stay open
        return;
    }
    QFileDialog::accept();
}

void CFolderDialog::OnSelChanged(const QString& path)
{
    if (status_ && !path.isEmpty())
        status_->setText(QDir::toNativeSeparators(path));
}

#pragma once
// The folder chooser: a modal dialog opened on an initial folder, with a status line that
// follows the selection and an error beep when a typed folder name does not exist.
#include <QFileDialog>
#include <QString>

class QLabel;

class CFolderDialog : public QFileDialog {
    Q_OBJECT

public:
    static constexpr uint32_t kStatusText = 4;  // flag: show the selection as status text
    static constexpr int kOk = 1;
    static constexpr int kNoFileSystemPath = -1;
    static constexpr int kCancel = 2;

    CFolderDialog(const QString& title, const QString& initialFolder, QWidget* parent, uint32_t flags);

    // 1 when a folder was chosen (its path is in GetFolderPath), -1 when the choice has no
    // file-system path, 2 when cancelled.
    int DoModal();
    QString GetFolderPath() const { return chosenFolder_; }
    QString StatusText() const;
    // Browse below `root` only: the dialog starts there and refuses a folder outside it. An
    // empty root browses everywhere again. False, with the previous root kept, when `root` is
    // not a folder.
    bool SetRootFolder(const QString& root);
    QString RootFolder() const { return root_; }

    void accept() override;

private:
    void OnSelChanged(const QString& path);

    uint32_t flags_;
    QString chosenFolder_;
    QLabel* status_ = nullptr;
    QString root_;
};

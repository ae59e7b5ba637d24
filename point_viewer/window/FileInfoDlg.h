#pragma once
// "File Information": the header of a raw recording as a tab-aligned list (list "1012"). "Done"
// ("IDOK") and the close box end it; "Load File" ("IDCANCEL"), and Esc with it, lists another
// recording. A recording that cannot be read is reported and leaves the list as it was.
#include <QDialog>

#include <functional>
#include <string>

#include "point_viewer/files/PlaybackFile.h"

class QListWidget;
class QPushButton;

namespace pollenar {

class ViewerDialogs;

class FileInfoDlg : public QDialog {
    Q_OBJECT

public:
    FileInfoDlg(ViewerDialogs& dialogs, std::function<void(const std::string&)> report, QWidget* parent = nullptr);
    ~FileInfoDlg() override;

    // The recording the dialog lists when it opens (the path is kept whole).
    void SetFileName(const std::string& path) { path_ = path; }
    const std::string& FileName() const { return path_; }
    void OnInitDialog();
    int DoModal();
    // False (list unchanged, the reason reported) when the recording cannot be read.
    bool ShowFileInfo(const std::string& path);
    void OnLoadFile();

    QListWidget* List() const { return list_; }
    QStringList Entries() const;

public slots:
    // Esc is "Load File", not a way out.
    void reject() override { OnLoadFile(); }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    ViewerDialogs& dialogs_;
    std::function<void(const std::string&)> report_;
    QListWidget* list_ = nullptr;
    std::string path_;
};

}  // namespace pollenar

/*
 * Lists the header of a recording and lets the operator pick others without leaving the dialog.
 * DoModal lists the preset path before the window opens; the load button and Esc both end in
 * OnLoadFile, which passes the chosen path to ShowFileInfo. That method opens the recording just
 * long enough to copy its header.
 */
#include "point_viewer/window/FileInfoDlg.h"

#include "point_viewer/TextColumns.h"
#include "point_viewer/files/FileInfoText.h"
#include "point_viewer/window/ViewerDialogs.h"
#include "utils/MessageSink.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

namespace pollenar {

namespace {

// Keeps the latest text the reader posts, whatever its level, so that ShowFileInfo can pass it on
// as the reason for a failure.
class LastMessage final : public MessageSink {
public:
    std::string text;

protected:
    void PostText(std::string_view t) override { text.assign(t); }
    void PostTextLevel(uint8_t, std::string_view t) override { text.assign(t); }
};

}  // namespace

FileInfoDlg::FileInfoDlg(ViewerDialogs& dialogs, std::function<void(const std::string&)> report, QWidget* parent)
    : QDialog(parent), dialogs_(dialogs), report_(std::move(report))
{
    setWindowTitle(QStringLiteral("File Information"));
    setObjectName(QStringLiteral("FileInfoDlg"));
    list_ = new QListWidget(this);
    list_->setObjectName(QStringLiteral("1012"));
    list_->setMinimumSize(520, 440);
    list_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // A fixed-pitch font, in which the entries' values line up (AlignLabelValues).
    list_->setStyleSheet(QStringLiteral("QListWidget { font-family: monospace; }"));
    auto* done = new QPushButton(QStringLiteral("Done"), this);
    done->setObjectName(QStringLiteral("IDOK"));
    auto* load = new QPushButton(QStringLiteral("Load File"), this);
    load->setObjectName(QStringLiteral("IDCANCEL"));
    load->setAutoDefault(false);
    done->setDefault(true);
    // Done must go to accept, because reject is overridden here to load a file.
    connect(done, &QPushButton::clicked, this, &QDialog::accept);
    connect(load, &QPushButton::clicked, this, &FileInfoDlg::OnLoadFile);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(done);
    buttons->addWidget(load);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(list_);
    layout->addLayout(buttons);
}

FileInfoDlg::~FileInfoDlg() = default;

void FileInfoDlg::OnInitDialog()
{
    if (!path_.empty())
        ShowFileInfo(path_);
}

// The first recording is read before exec, so a failure is reported before the dialog appears.
int FileInfoDlg::DoModal()
{
    OnInitDialog();
    return exec();
}

bool FileInfoDlg::ShowFileInfo(const std::string& path)
{
    LastMessage messages;
    // The reader holds a pointer to the sink, which is declared first and so outlives it.
    PlaybackFile reader(&messages);
    if (!reader.Open(path)) {
        if (report_)
            report_(messages.text.empty() ? "Unable to read the recording: " + path : messages.text);
        return false;
    }
    // A copy, so the recording can be closed before the entries are made.
    const PlaybackHeader header = reader.Header();
    reader.Close();
    // Cleared only once the header has been read, which keeps the old list after a failure.
    list_->clear();
    for (const std::string& entry : AlignLabelValues(FileInfoEntries(path, header)))
        list_->addItem(QString::fromStdString(entry));
    return true;
}

// An empty path changes nothing. A chosen one is listed but not stored, so FileName() still gives
// the preset recording.
void FileInfoDlg::OnLoadFile()
{
    const std::string path = dialogs_.OpenFileName(this, QStringLiteral("KVD Files (*.raw *.RAW)"));
    if (!path.empty())
        ShowFileInfo(path);
}

QStringList FileInfoDlg::Entries() const
{
    QStringList entries;
    for (int i = 0; i < list_->count(); ++i)
        entries << list_->item(i)->text();
    return entries;
}

// QDialog's own handler would call reject and so bring up the file selection instead of closing.
void FileInfoDlg::closeEvent(QCloseEvent* event)
{
    event->accept();
    accept();
}

}  // namespace pollenar

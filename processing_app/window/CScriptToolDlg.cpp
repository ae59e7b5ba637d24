/*
 * Lets the operator pick a script and ends with accept only once validation succeeds. The button
 * leads through SelectAndRun to ChooseScript, which hands the path to a fresh ScriptFiles and
 * keeps its verdict and its lines. A failed check leaves the dialog open for another attempt.
 */
#include "processing_app/window/CScriptToolDlg.h"

#include <QFileDialog>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include <vector>

CScriptToolDlg::CScriptToolDlg(QWidget* parent) : QDialog(parent)
{
    setWindowTitle("Script File Selection");
    auto* layout = new QVBoxLayout(this);
    auto* row = new QHBoxLayout;
    auto* select = new QPushButton("Select and Run Script", this);
    pathBox_ = new QLineEdit(this);
    pathBox_->setReadOnly(true);
    row->addWidget(select);
    row->addWidget(pathBox_, 1);
    layout->addLayout(row);
    errors_ = new QListWidget(this);
    layout->addWidget(errors_, 1);
    auto* close = new QPushButton("Close dialog and edit script/pattern file", this);
    layout->addWidget(close);
    resize(640, 360);
    connect(select, &QPushButton::clicked, this, &CScriptToolDlg::SelectAndRun);
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    // Set as a default here, so a caller that replaces the chooser must do so after construction.
    chooseFile = [](QWidget* owner, const QString& start) {
        return QFileDialog::getOpenFileName(owner, "Select Script", start, "Script Files: (*.csv)");
    };
}

void CScriptToolDlg::SelectAndRun()
{
    const QString start = QString::fromStdString(ScriptFiles::ScriptFolder().string());
    // With no chooser set, or a cancelled one, the path is empty and nothing is validated.
    const QString chosen = chooseFile ? chooseFile(this, start) : QString();
    if (!chosen.isEmpty())
        ChooseScript(chosen);
    if (scriptValid_)
        accept();
}

bool CScriptToolDlg::ChooseScript(const QString& path)
{
    // The path is stored before the check, so ScriptPath() also returns a rejected script; ask
    // ScriptValid() first.
    scriptPath_ = path;
    pathBox_->setText(path);
    ScriptFiles files;
    files.SetScriptPath(path.toStdString());
    std::vector<std::string> lines;
    scriptValid_ = files.ValidateScript(lines);
    for (const std::string& line : lines)
        errors_->addItem(QString::fromStdString(line));
    errors_->scrollToBottom();
    return scriptValid_;
}

QStringList CScriptToolDlg::ErrorLines() const
{
    QStringList lines;
    for (int i = 0; i < errors_->count(); ++i)
        lines << errors_->item(i)->text();
    return lines;
}

#pragma once
// "Script File Selection": the operator picks a script (in C:\Korvalunith\Scripts), the
// dialog checks every line (creating missing folders) and closes with OK once a valid script
// was chosen; otherwise it lists the error lines, and earlier attempts' lines stay listed.
#include <QDialog>
#include <QString>

#include <functional>

#include "processing_app/ScriptFiles.h"

class QLineEdit;
class QListWidget;

class CScriptToolDlg : public QDialog {
    Q_OBJECT

public:
    explicit CScriptToolDlg(QWidget* parent = nullptr);

    // The file chooser, replaceable for tests: returns the chosen path or an empty text.
    std::function<QString(QWidget*, const QString& startFolder)> chooseFile;

    // "Select and Run Script": choose, validate, close with OK when valid.
    void SelectAndRun();
    // Validates the script at `path` as a choice would (without the file chooser).
    bool ChooseScript(const QString& path);

    bool ScriptValid() const { return scriptValid_; }
    QString ScriptPath() const { return scriptPath_; }
    QStringList ErrorLines() const;

private:
    QLineEdit* pathBox_ = nullptr;
    QListWidget* errors_ = nullptr;
    QString scriptPath_;
    bool scriptValid_ = false;
};

#pragma once
// "Enter Password": one attempt per opening. An entry equal to the password (PasswordCheck: in
// the clear or as its digest) ends the dialog with OK; any other entry, an empty one included,
// shows "Invalid Password!" and ends it with cancel. The field is empty at every opening and
// cleared after every check, so an earlier entry is never offered again; only Enter (or OK where
// the form has buttons) checks it, and the focus leaving the field checks nothing.
//
// The programs that ask differ only in the form: the prompt, the buttons, the field's name,
// the caption of the refusal, the code of a cancel, and how the program runs a modal window.
#include <QDialog>
#include <QSize>
#include <QString>

#include <functional>
#include <string>

#include "guikit/PasswordCheck.h"

class QLineEdit;
class MessageSink;

namespace guikit {

struct PasswordForm {
    const char* prompt;            // the line above the field
    bool centredPrompt = false;
    const char* entryName;         // the field's object name
    bool buttons = false;          // OK and Cancel below the field; without them Enter checks, Esc cancels
    QSize size;                    // the dialog's starting size; invalid: what its layout asks
    const char* what;              // what the password guards, as the log names it
    const char* refusalCaption;    // the caption of "Invalid Password!"
    int cancelCode = 0;            // DoModal's answer when the entry was refused or cancelled
    // How the program runs a modal window (the dialog itself, and the refusal's message box).
    std::function<int(QDialog&)> runModal;
};

class PasswordDlg : public QDialog {
    Q_OBJECT

public:
    PasswordDlg(const std::string& password, MessageSink* logger, PasswordForm form, QWidget* parent = nullptr);

    // 1 when the entry matched, the form's cancel code otherwise.
    int DoModal();
    QLineEdit* Entry() const { return entry_; }
    // How "Invalid Password!" reaches the operator; a message box unless a test replaces it.
    void SetMessageBox(std::function<void(QWidget*, const QString& caption, const QString& text)> show)
    {
        showMessage_ = std::move(show);
    }

    // Enter (or OK): the check. Nothing else ends the dialog with OK.
    void accept() override;

private:
    PasswordForm form_;
    QLineEdit* entry_;
    PasswordCheck check_;
    std::function<void(QWidget*, const QString&, const QString&)> showMessage_;
};

}  // namespace guikit

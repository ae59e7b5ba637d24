/*
 * Asks for a password once per opening. DoModal empties the field and hands the dialog to the
 * form's runModal; accept() then has PasswordCheck judge the entry and closes the dialog either
 * way.
 */
#include "guikit/PasswordDlg.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QVBoxLayout>

namespace guikit {

// The members are built from form_, not from the parameter, which has been moved from by then;
// form_ must therefore stay declared before check_ and showMessage_. The 0 passed to check_ sets
// no failure limit.
PasswordDlg::PasswordDlg(const std::string& password, MessageSink* logger, PasswordForm form, QWidget* parent)
    : QDialog(parent),
      form_(std::move(form)),
      entry_(new QLineEdit(this)),
      check_(password, 0, form_.what, logger),
      showMessage_([run = form_.runModal](QWidget* owner, const QString& caption, const QString& text) {
          QMessageBox box(QMessageBox::Warning, caption, text, QMessageBox::Ok, owner);
          run(box);
      })
{
    setWindowTitle("Enter Password");
    auto* prompt = new QLabel(form_.prompt, this);
    if (form_.centredPrompt)
        prompt->setAlignment(Qt::AlignHCenter);
    entry_->setEchoMode(QLineEdit::Password);
    entry_->setObjectName(form_.entryName);
    QDialogButtonBox* buttons = nullptr;
    if (form_.buttons) {
        buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
        connect(buttons, &QDialogButtonBox::accepted, this, &PasswordDlg::accept);
        connect(buttons, &QDialogButtonBox::rejected, this, &PasswordDlg::reject);
    } else {
        // Connected only without buttons: where there is an OK button, Enter already presses it as
        // the dialog's default, and a second route could run the check twice.
        connect(entry_, &QLineEdit::returnPressed, this, &PasswordDlg::accept);
    }
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(prompt);
    layout->addWidget(entry_);
    if (buttons)
        layout->addWidget(buttons);
    if (form_.size.isValid())
        resize(form_.size);
}

int PasswordDlg::DoModal()
{
    entry_->clear();  // an earlier entry is never offered again
    entry_->setFocus();
    // The form must supply runModal, since calling an empty std::function throws.
    return form_.runModal(*this) == QDialog::Accepted ? 1 : form_.cancelCode;
}

void PasswordDlg::accept()
{
    const std::string entered = entry_->text().toStdString();
    // Cleared before the check, so the field is already empty while the refusal message is up.
    entry_->clear();
    if (check_.Check(entered) == PasswordCheck::Outcome::Accepted) {
        QDialog::accept();
        return;
    }
    showMessage_(this, form_.refusalCaption, "Invalid Password!");
    reject();
}

}  // namespace guikit

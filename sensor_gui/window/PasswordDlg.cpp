#include "sensor_gui/window/PasswordDlg.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QVBoxLayout>

#include "sensor_gui/window/StopKeeper.h"

PasswordDlg::PasswordDlg(const QString& factoryPassword, MessageSink* logger, QWidget* parent)
    : QDialog(parent),
      entry_(new QLineEdit(this)),
      check_(factoryPassword.toStdString(), 0, "Factory mode", logger),
      showMessage_([](QWidget* owner, const QString& caption, const QString& text) {
          QMessageBox box(QMessageBox::Warning, caption, text, QMessageBox::Ok, owner);
          RunModal(box);
      })
{
    setWindowTitle("Enter Password");
    auto* prompt = new QLabel("Enter Password for Factory Mode:", this);
    prompt->setAlignment(Qt::AlignHCenter);
    entry_->setEchoMode(QLineEdit::Password);
    entry_->setObjectName("password");
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &PasswordDlg::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &PasswordDlg::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(prompt);
    layout->addWidget(entry_);
    layout->addWidget(buttons);
}

int PasswordDlg::DoModal()
{
    entry_->clear();  // a previous entry is never offered again
    entry_->setFocus();
    return RunModal(*this) == QDialog::Accepted ? 1 : 0;
}

void PasswordDlg::accept()
{
    const std::string entered = entry_->text().toStdString();
    entry_->clear();
    if (check_.Check(entered) == PasswordCheck::Outcome::Accepted) {
        QDialog::accept();
        return;
    }
    showMessage_(this, "Brennic GUI", "Invalid Password!");
    reject();
}

#include "point_viewer/window/PasswordDlg.h"

#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QVBoxLayout>

#include <cstdlib>

namespace pollenar {

namespace {

constexpr int kIdOk = 1;
constexpr int kIdCancel = 2;
// The installation's diagnostics password, as its SHA-256 digest (never in the clear).
constexpr const char* kDefaultPasswordDigest = "sha256:Vms3XpmpjqS3hmSCmOzMZhtckDBcFmM55wUbz/oBX5c=";

}  // namespace

std::string PasswordDlg::PasswordFromEnvironment()
{
    const char* setting = std::getenv(kSettingName);
    return setting && *setting ? std::string(setting) : std::string(kDefaultPasswordDigest);
}

PasswordDlg::PasswordDlg(const std::string& password, MessageSink* logger, QWidget* parent)
    : QDialog(parent),
      entry_(new QLineEdit(this)),
      check_(password, 0, "Scan diagnostics", logger),
      showMessage_([](QWidget* owner, const QString& caption, const QString& text) {
          QMessageBox::warning(owner, caption, text, QMessageBox::Ok);
      })
{
    setWindowTitle("Enter Password");
    auto* prompt = new QLabel("Enter Password for Diagnostics Mode", this);
    entry_->setEchoMode(QLineEdit::Password);
    entry_->setObjectName("1000");
    connect(entry_, &QLineEdit::returnPressed, this, &PasswordDlg::accept);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(prompt);
    layout->addWidget(entry_);
    resize(340, 100);
}

int PasswordDlg::DoModal()
{
    entry_->clear();  // an earlier entry is never offered again
    entry_->setFocus();
    return exec() == QDialog::Accepted ? kIdOk : kIdCancel;
}

void PasswordDlg::accept()
{
    const std::string entered = entry_->text().toStdString();
    entry_->clear();
    if (check_.Check(entered) == PasswordCheck::Outcome::Accepted) {
        QDialog::accept();
        return;
    }
    showMessage_(this, "Pollenar", "Invalid Password!");
    reject();
}

}  // namespace pollenar

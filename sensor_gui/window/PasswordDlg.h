#pragma once
// "Enter Password": guards the factory manual mode. One attempt per opening: the right
// factory password gives OK; a wrong one shows "Invalid Password!" and gives cancel. The field
// is empty every time the dialog opens, and only Enter or OK checks it (losing the focus to
// another window does not).
#include <QDialog>
#include <QString>

#include <functional>
#include <memory>

#include "guikit/PasswordCheck.h"

class QLineEdit;
class MessageSink;

class PasswordDlg : public QDialog {
    Q_OBJECT

public:
    // The factory password comes from the GUI parameter set (its default is the factory's).
    PasswordDlg(const QString& factoryPassword, MessageSink* logger, QWidget* parent = nullptr);

    // OK (1) when the entry matched, cancel (0) otherwise.
    int DoModal();
    QLineEdit* Entry() const { return entry_; }
    // How "Invalid Password!" reaches the operator; a message box unless a test replaces it.
    void SetMessageBox(std::function<void(QWidget*, const QString&, const QString&)> show) { showMessage_ = std::move(show); }

    void accept() override;

private:
    QLineEdit* entry_;
    PasswordCheck check_;
    std::function<void(QWidget*, const QString&, const QString&)> showMessage_;
};

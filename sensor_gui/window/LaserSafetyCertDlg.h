#pragma once
// "Laser Safety Certification": shown before the GUI creates anything that talks to the
// sensor. A safety notice and the key control password; only the right password lets the GUI
// start. Enter or "Accept" checks the entry; Escape never closes the dialog; "Do Not Accept",
// the close box or a fourth wrong entry end it unconfirmed, and with it the program.
#include <QDialog>
#include <QString>

#include <functional>

#include "guikit/PasswordCheck.h"

class CColorListBox;
class QLineEdit;
class QPushButton;
class MessageSink;

class LaserSafetyCertDlg : public QDialog {
    Q_OBJECT

public:
    static constexpr int kMaxFailures = 4;

    // The password is the GUI parameter set's key control password (its default if the file
    // lacks it); it is compared, never shown or logged.
    LaserSafetyCertDlg(const QString& keyControlPassword, MessageSink* logger, QWidget* parent = nullptr);

    int DoModal();  // 1 confirmed, 0 not
    int Failures() const { return check_.Failures(); }
    QLineEdit* PasswordField() const { return password_; }
    CColorListBox* MessageList() const { return messages_; }
    QPushButton* AcceptButton() const { return accept_; }
    QPushButton* DoNotAcceptButton() const { return doNotAccept_; }
    void SetMessageBox(std::function<void(QWidget*, const QString&, const QString&)> show) { showMessage_ = std::move(show); }

    void accept() override;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void AddNotice();

    CColorListBox* messages_;
    QLineEdit* password_;
    QPushButton* accept_;
    QPushButton* doNotAccept_;
    PasswordCheck check_;
    std::function<void(QWidget*, const QString&, const QString&)> showMessage_;
};

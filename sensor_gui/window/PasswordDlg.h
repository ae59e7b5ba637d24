#pragma once
// "Enter Password": guards the factory manual mode. One attempt per opening: the right
// factory password gives OK; a wrong one shows "Invalid Password!" and gives cancel. The field
// is empty every time the dialog opens, and only Enter or OK checks it (losing the focus to
// another window does not).
#include <QString>

#include "guikit/PasswordDlg.h"

class MessageSink;

class PasswordDlg : public guikit::PasswordDlg {
    Q_OBJECT

public:
    // The factory password comes from the GUI parameter set (its default is the factory's).
    // DoModal: OK (1) when the entry matched, cancel (0) otherwise.
    PasswordDlg(const QString& factoryPassword, MessageSink* logger, QWidget* parent = nullptr);
};

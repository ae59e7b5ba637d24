#pragma once
// Help > about: the product name with its version and an OK button.
#include <QDialog>

namespace pollenar {

class CAboutDlg : public QDialog {
    Q_OBJECT

public:
    explicit CAboutDlg(QWidget* parent = nullptr);
};

}  // namespace pollenar

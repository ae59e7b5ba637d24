#pragma once
// Lumetta's About box, opened from the main dialog's system menu: the program's name, its
// version and its maker.
#include <QDialog>

namespace lumetta {

inline constexpr int kVersionMajor = 6;
inline constexpr int kVersionMinor = 5;

class CAboutDlg : public QDialog {
    Q_OBJECT

public:
    explicit CAboutDlg(QWidget* parent = nullptr);

    // "Lumetta, Version 6.05".
    static QString ProductLine();
};

}  // namespace lumetta

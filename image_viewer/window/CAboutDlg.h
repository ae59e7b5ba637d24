#pragma once
// Lumetta's About box, opened from the main dialog's system menu: the program's name, its
// version and its maker.
#include "guikit/CAboutDlg.h"

namespace lumetta {

inline constexpr int kVersionMajor = 6;
inline constexpr int kVersionMinor = 5;

class CAboutDlg : public guikit::CAboutDlg {
public:
    explicit CAboutDlg(QWidget* parent = nullptr)
        : guikit::CAboutDlg({"Lumetta", kVersionMajor, kVersionMinor, "Korvalunith"}, parent)
    {
    }
};

}  // namespace lumetta

#pragma once
// Help > about: the product name with its version and an OK button.
#include "guikit/CAboutDlg.h"
#include "point_viewer/window/PtCloudApp.h"

namespace pollenar {

class CAboutDlg : public guikit::CAboutDlg {
public:
    explicit CAboutDlg(QWidget* parent = nullptr)
        : guikit::CAboutDlg({"Pollenar", PtCloudApp::kVersionMajor, PtCloudApp::kVersionMinor,
                             "Korvalunith point-cloud viewer"},
                            parent)
    {
    }
};

}  // namespace pollenar

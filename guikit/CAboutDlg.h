#pragma once
// A program's About box: "About <program>" over the product line "<program>, Version M.mm"
// (object name "product"), the maker's line ("maker") and an OK button ("IDOK"). Each program
// says its name, version and maker line; the box is the same in every one.
#include <QDialog>
#include <QString>

namespace guikit {

struct AboutProduct {
    const char* program;
    int versionMajor;
    int versionMinor;
    const char* maker;
};

class CAboutDlg : public QDialog {
    Q_OBJECT

public:
    explicit CAboutDlg(const AboutProduct& product, QWidget* parent = nullptr);

    // "<program>, Version M.mm", the minor version in two digits.
    static QString ProductLine(const AboutProduct& product);
};

}  // namespace guikit

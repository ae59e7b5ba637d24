/*
 * Builds a small dialog with the product name and version, a description line and an OK button
 * that accepts it.
 */
#include "point_viewer/window/CAboutDlg.h"

#include "point_viewer/window/PtCloudApp.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace pollenar {

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("CAboutDlg"));
    setWindowTitle(QStringLiteral("About Pollenar"));
    // The minor number is padded to two digits, so major 1 and minor 5 read 1.05.
    auto* name = new QLabel(QStringLiteral("Pollenar, Version %1.%2")
                                .arg(PtCloudApp::kVersionMajor)
                                .arg(PtCloudApp::kVersionMinor, 2, 10, QLatin1Char('0')),
                            this);
    name->setObjectName(QStringLiteral("product"));
    auto* maker = new QLabel(QStringLiteral("Korvalunith point-cloud viewer"), this);
    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setObjectName(QStringLiteral("IDOK"));
    // As the default button, OK also answers the Enter key.
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    auto* buttons = new QHBoxLayout;
    // The stretch takes up the spare width and pushes OK to the right.
    buttons->addStretch();
    buttons->addWidget(ok);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(name);
    layout->addWidget(maker);
    layout->addLayout(buttons);
}

}  // namespace pollenar

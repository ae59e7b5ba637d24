/*
 * Builds the About box from top to bottom: the product line, the maker, and an OK button that
 * closes the dialog as accepted.
 */
#include "image_viewer/window/CAboutDlg.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace lumetta {

QString CAboutDlg::ProductLine()
{
    // The minor version is padded to two digits, so 6 and 5 read "Version 6.05".
    return QStringLiteral("Lumetta, Version %1.%2").arg(kVersionMajor).arg(kVersionMinor, 2, 10, QLatin1Char('0'));
}

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("CAboutDlg"));
    setWindowTitle(QStringLiteral("About Lumetta"));
    auto* product = new QLabel(ProductLine(), this);
    product->setObjectName(QStringLiteral("product"));
    auto* maker = new QLabel(QStringLiteral("Korvalunith"), this);
    maker->setObjectName(QStringLiteral("maker"));
    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setObjectName(QStringLiteral("IDOK"));
    // Enter presses the default button, so the box closes from the keyboard too.
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    auto* buttons = new QHBoxLayout;
    // The stretch takes the spare width and keeps OK at the row's end.
    buttons->addStretch();
    buttons->addWidget(ok);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(product);
    layout->addWidget(maker);
    layout->addLayout(buttons);
}

}  // namespace lumetta

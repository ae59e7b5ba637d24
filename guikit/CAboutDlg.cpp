/*
 * A small fixed dialog is assembled from the product data: two labels above a right-aligned OK
 * button that accepts it. The widgets are children of the dialog, which deletes them.
 */
#include "guikit/CAboutDlg.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace guikit {

QString CAboutDlg::ProductLine(const AboutProduct& product)
{
    // The minor version is padded to at least two digits: 2 and 5 give "Version 2.05", 2 and 12
    // give "Version 2.12".
    return QStringLiteral("%1, Version %2.%3")
        .arg(QString::fromUtf8(product.program))
        .arg(product.versionMajor)
        .arg(product.versionMinor, 2, 10, QLatin1Char('0'));
}

CAboutDlg::CAboutDlg(const AboutProduct& product, QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("CAboutDlg"));
    setWindowTitle(QStringLiteral("About %1").arg(QString::fromUtf8(product.program)));
    auto* name = new QLabel(ProductLine(product), this);
    name->setObjectName(QStringLiteral("product"));
    auto* maker = new QLabel(QString::fromUtf8(product.maker), this);
    maker->setObjectName(QStringLiteral("maker"));
    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setObjectName(QStringLiteral("IDOK"));
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    auto* buttons = new QHBoxLayout;
    // The stretch takes the spare width and pushes the button right.
    buttons->addStretch();
    buttons->addWidget(ok);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(name);
    layout->addWidget(maker);
    layout->addLayout(buttons);
}

}  // namespace guikit

/*
 * Builds a modal read-out of one picked point as four caption and value rows above an OK button.
 * The constructor creates the value labels once; SetPoint only replaces their texts, so one dialog
 * can serve pick after pick, and Value reads a row back from the label itself.
 */
#include "ruve/window/PtCloudDlg.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "ruve/LayerPicking.h"

namespace ruve {

PtCloudDlg::PtCloudDlg(QWidget* parent) : QDialog(parent)
{
    setWindowTitle("Point Information");
    setObjectName("Point Information");
    auto* grid = new QGridLayout;
    for (int row = 0; row < 4; ++row) {
        grid->addWidget(new QLabel(kLabels[static_cast<std::size_t>(row)]), row, 0);
        values_[static_cast<std::size_t>(row)] = new QLabel;
        // Lets the operator mark a value with the mouse and copy it.
        values_[static_cast<std::size_t>(row)]->setTextInteractionFlags(Qt::TextSelectableByMouse);
        grid->addWidget(values_[static_cast<std::size_t>(row)], row, 1);
    }
    grid->setColumnMinimumWidth(1, 240);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    layout->addWidget(buttons);
}

void PtCloudDlg::SetPoint(const DisplayPoint& point)
{
    const std::array<std::string, 4> lines = PointInfoLines(point);
    for (std::size_t row = 0; row < 4; ++row)
        values_[row]->setText(QString::fromStdString(lines[row]));
}

QString PtCloudDlg::Value(int row) const
{
    // A row outside 0 to 3 gives a null string instead of indexing past the array.
    return row >= 0 && row < 4 ? values_[static_cast<std::size_t>(row)]->text() : QString();
}

}  // namespace ruve

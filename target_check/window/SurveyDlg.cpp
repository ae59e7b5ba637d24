/*
 * Paints a fixed-size picture of the target board with plain QPainter calls. Each repaint starts
 * from a white window and walks fenwel::kPairs twice, once for the lines and once for the distance
 * table, with the targets drawn in between. TargetPosition turns a target into its corner of the
 * board, so lines and circles meet at the same points. The class adds no state of its own; numbers
 * and distances are read from the fenwel tables on each repaint.
 */
#include "target_check/window/SurveyDlg.h"

#include <QPainter>

#include "target_check/TargetCheck.h"

namespace {

// Where each target sits on the board, as the dialog lays them out.
QPointF TargetPosition(fenwel::Target t, const QRectF& board)
{
    switch (t) {
    case fenwel::T108: return board.topLeft();
    case fenwel::T106: return board.topRight();
    case fenwel::T102: return board.bottomLeft();
    default: return board.bottomRight();
    }
}

}  // namespace

SurveyDlg::SurveyDlg(QWidget* parent) : QDialog(parent)
{
    setWindowTitle("Dialog");
    setFixedSize(420, 380);
}

void SurveyDlg::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(rect(), Qt::white);
    const QRectF board(80, 60, 260, 220);
    painter.setPen(QPen(QColor(0, 90, 160), 2));
    for (const fenwel::TargetPair& pair : fenwel::kPairs)
        painter.drawLine(TargetPosition(pair.from, board), TargetPosition(pair.to, board));
    painter.setPen(Qt::black);
    // Circles come after the lines: their white fill covers the line ends, which would otherwise
    // run through the numbers.
    for (int t = 0; t < fenwel::kTargets; ++t) {
        const QPointF at = TargetPosition(static_cast<fenwel::Target>(t), board);
        painter.setBrush(Qt::white);
        painter.drawEllipse(at, 16, 16);
        painter.drawText(QRectF(at.x() - 16, at.y() - 16, 32, 32), Qt::AlignCenter,
                         QString::number(fenwel::kTargetNumbers[static_cast<size_t>(t)]));
    }
    // The surveyed distances, beside their lines and in a table under the board.
    int row = 0;
    for (const fenwel::TargetPair& pair : fenwel::kPairs) {
        const QString text = QString("%1 to %2: %3 m")
                                 .arg(fenwel::kTargetNumbers[pair.from])
                                 .arg(fenwel::kTargetNumbers[pair.to])
                                 .arg(QString::fromStdString(fenwel::FixedWidth(pair.referenceM, 4, 0)));
        // Two columns, filled row by row: row 3 lands at x = 20 + 200 * 1 = 220, y = 310 + 20 * 1
        // = 330.
        painter.drawText(QPointF(20 + 200 * (row % 2), 310 + 20 * (row / 2)), text);
        ++row;
    }
    painter.drawText(QRectF(0, 8, width(), 30), Qt::AlignCenter, "Target board survey");
}

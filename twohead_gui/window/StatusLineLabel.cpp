#include "twohead_gui/window/StatusLineLabel.h"

#include <QFontMetrics>
#include <QPainter>

#include "twohead_gui/window/WindowLayout.h"

namespace ysolde {

namespace {
const QString kGap = QStringLiteral("     ");
}  // namespace

QStringList StatusLineLabel::RowsFor(const QString& text, const QFontMetrics& metrics, int width)
{
    QStringList rows;
    for (const QString& value : text.split(kGap)) {
        if (!rows.isEmpty() && metrics.horizontalAdvance(rows.back() + kGap + value) <= width)
            rows.back() += kGap + value;
        else
            rows.push_back(value);
    }
    return rows;
}

QStringList StatusLineLabel::Rows() const
{
    return RowsFor(text(), fontMetrics(), contentsRect().width());
}

void StatusLineLabel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setFont(font());
    painter.setPen(palette().color(QPalette::WindowText));
    const QRect area = contentsRect();
    const int step = layout::kStatusRowPitch;
    int y = area.top();
    for (const QString& row : Rows()) {
        painter.drawText(QRect(area.left(), y, area.width(), step), Qt::AlignLeft | Qt::AlignVCenter, row);
        y += step;
    }
}

}  // namespace ysolde

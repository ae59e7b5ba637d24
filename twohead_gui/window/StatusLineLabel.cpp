#include "twohead_gui/window/StatusLineLabel.h"

#include <QFontMetrics>
#include <QPainter>

#include "twohead_gui/window/WindowLayout.h"

namespace ysolde {

namespace {
const QString kGap = QStringLiteral("     ");

// The rows after a line's first stand in by a gap, so they read as the same line's.
int Indent(const QFontMetrics& metrics) { return metrics.horizontalAdvance(kGap); }
}  // namespace

QStringList StatusLineLabel::RowsFor(const QString& text, const QFontMetrics& metrics, int width)
{
    QStringList rows;
    for (const QString& value : text.split(kGap)) {
        const int indent = rows.size() > 1 ? Indent(metrics) : 0;  // of the row taking the value
        if (!rows.isEmpty() && indent + metrics.horizontalAdvance(rows.back() + kGap + value) <= width)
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

int StatusLineLabel::RowIndent(int row) const
{
    return row > 0 ? Indent(fontMetrics()) : 0;
}

void StatusLineLabel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setFont(font());
    painter.setPen(palette().color(QPalette::WindowText));
    const QRect area = contentsRect();
    const int step = layout::kStatusRowPitch;
    int y = area.top();
    const int indent = Indent(fontMetrics());
    bool first = true;
    for (const QString& row : Rows()) {
        const int x = first ? 0 : indent;
        painter.drawText(QRect(area.left() + x, y, area.width() - x, step), Qt::AlignLeft | Qt::AlignVCenter, row);
        y += step;
        first = false;
    }
}

}  // namespace ysolde

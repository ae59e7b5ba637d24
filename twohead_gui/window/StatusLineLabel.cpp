#include "twohead_gui/window/StatusLineLabel.h"

#include <QFontMetrics>

#include <algorithm>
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

QStringList StatusLineLabel::RowsInView(const QString& text, const QFontMetrics& metrics, int width, int maxRows,
                                        const QStringList& vital)
{
    const QStringList rows = RowsFor(text, metrics, width);
    maxRows = std::max(maxRows, 1);
    if (rows.size() <= maxRows)
        return rows;
    // Too little room: the line's name first, the values that must stay in view next, and the
    // others after them in their order, for as long as the rows last.
    const QStringList values = text.split(kGap);
    QStringList first;
    QStringList rest;
    for (qsizetype i = 0; i < values.size(); ++i) {
        const bool isVital =
            i == 0 || std::any_of(vital.begin(), vital.end(), [&](const QString& p) { return values[i].startsWith(p); });
        (isVital ? first : rest).push_back(values[i]);
    }
    return RowsFor((first + rest).join(kGap), metrics, width).first(maxRows);
}

int StatusLineLabel::RowsThatFit() const
{
    return std::max((contentsRect().height() + 1) / layout::kStatusRowPitch, 1);
}

QStringList StatusLineLabel::Rows() const
{
    return RowsInView(text(), fontMetrics(), contentsRect().width(), RowsThatFit(), vital_);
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

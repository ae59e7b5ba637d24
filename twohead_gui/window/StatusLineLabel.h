#pragma once
// One of the main window's three status lines (1116, 1117, 1118). A line holds up to fourteen
// values separated by gaps of five spaces, wider than a small screen: in a window too narrow for
// it the line is drawn in rows, broken at the gaps only, so every value stays whole and in view.
// A window too small for all the rows a line needs (the compact window) draws the line's vital
// values first (the values that name the line, then those the operator must always see: a
// head's gain and laser state, the packet count), the others after them as far as they fit.
// The text itself (text(), the window's StatusLine) is the line as it is built.
#include <QLabel>
#include <QString>
#include <QStringList>

class QFontMetrics;

namespace ysolde {

class StatusLineLabel final : public QLabel {
public:
    using QLabel::QLabel;

    // The rows `text` takes in `width` pixels: as many of its gap-separated values on each row
    // as fit (at least one); the rows after the first stand in by a gap.
    static QStringList RowsFor(const QString& text, const QFontMetrics& metrics, int width);
    // The rows drawn when at most `maxRows` fit: all of them when they do; otherwise the first
    // value, then the values starting with one of `vital`, then the others, as far as they fit.
    static QStringList RowsInView(const QString& text, const QFontMetrics& metrics, int width, int maxRows,
                                  const QStringList& vital);
    // The values kept in view whatever the line's room: those starting with one of `prefixes`.
    void SetVitalValues(QStringList prefixes) { vital_ = std::move(prefixes); }
    // The rows as drawn now (those the line's height holds), and how far each stands in.
    QStringList Rows() const;
    int RowIndent(int row) const;
    // Rows the line's height holds.
    int RowsThatFit() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QStringList vital_;
};

}  // namespace ysolde

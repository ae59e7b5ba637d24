#pragma once
// One of the main window's three status lines (1116, 1117, 1118). A line holds up to fourteen
// values separated by gaps of five spaces, wider than a small screen: in a window too narrow for
// it the line is drawn in rows, broken at the gaps only, so every value stays whole and in view.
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
    // The rows as drawn now, and how far each stands in.
    QStringList Rows() const;
    int RowIndent(int row) const;

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace ysolde

/*
 * Paints a group box entirely from its own stored settings, without calling the style's drawing.
 * Each setter changes one field and returns the box, so calls can be chained; its redraw argument
 * decides whether the change shows at once or waits for the next paint. Painting combines those
 * fields with the current title, font and palette.
 */
#include "guikit/CXGroupBox.h"

#include "guikit/ColorRef.h"

#include <QFontMetrics>
#include <QPainter>

CXGroupBox::CXGroupBox(const QString& caption, QWidget* parent) : QGroupBox(caption, parent) {}

CXGroupBox& CXGroupBox::SetCaptionColor(uint32_t color, bool redraw)
{
    captionColor_ = color;
    Redraw(redraw);
    return *this;
}

CXGroupBox& CXGroupBox::SetCaptionBold(bool bold, bool redraw)
{
    captionBold_ = bold;
    Redraw(redraw);
    return *this;
}

CXGroupBox& CXGroupBox::SetFrameColor(uint32_t color, bool redraw)
{
    frameColor_ = color;
    Redraw(redraw);
    return *this;
}

CXGroupBox& CXGroupBox::SetEtchedFrame(bool etched, bool redraw)
{
    etched_ = etched;
    Redraw(redraw);
    return *this;
}

CXGroupBox& CXGroupBox::ApplyDialogStyle()
{
    // The first two calls pass false, so the caption settings are already stored when
    // SetFrameColor causes the first repaint.
    return SetCaptionColor(kDialogCaptionColor, false)
        .SetCaptionBold(true, false)
        .SetFrameColor(kDialogFrameColor, true)
        .SetEtchedFrame(true, true);
}

void CXGroupBox::Redraw(bool redraw)
{
    if (redraw)
        repaint();
}

void CXGroupBox::paintEvent(QPaintEvent* /*event*/)
{
    QPainter painter(this);
    QFont captionFont = font();
    if (captionBold_)
        captionFont.setWeight(QFont::Bold);
    const QFontMetrics metrics(captionFont);
    const QString caption = title();
    const int captionTop = metrics.height() / 2;
    constexpr int kCaptionIndent = 8;
    constexpr int kCaptionGap = 3;

    // The frame runs through the middle of the caption line; the etched highlight lies one
    // pixel right and below it and is drawn first so the frame colour stays on top.
    const QRect frame(0, captionTop, width() - 2, height() - captionTop - 2);
    // In a box 100 pixels wide the frame rectangle is 98 wide, and drawRect puts its right line on
    // column 98. The shifted highlight then falls on column 99, the last visible one.
    if (etched_) {
        painter.setPen(palette().color(QPalette::Light));
        painter.drawRect(frame.translated(1, 1));
    }
    painter.setPen(guikit::ColorFromRef(frameColor_));
    painter.drawRect(frame);

    // The fill cuts a gap into the top frame line, so it has to come after both rectangles. An
    // empty title leaves the line unbroken.
    if (!caption.isEmpty()) {
        const int textWidth = metrics.horizontalAdvance(caption);
        const QRect captionRect(kCaptionIndent, 0, textWidth + 2 * kCaptionGap, metrics.height());
        painter.fillRect(captionRect, palette().color(backgroundRole()));
        painter.setFont(captionFont);
        painter.setPen(guikit::ColorFromRef(captionColor_));
        painter.drawText(captionRect, Qt::AlignCenter, caption);
    }
}

/*
 * Blinking alternates the label between its stored text and an empty string on a timer, so the
 * stored copy is what brings the text back. Colour lives as a Windows value and reaches the widget
 * through its palette.
 */
#include "guikit/CLabel.h"

#include "guikit/ColorRef.h"

#include <QApplication>
#include <QPalette>

CLabel::CLabel(QWidget* parent)
    : QLabel(parent), textColor_(guikit::RefFromColor(QApplication::palette().color(QPalette::WindowText)))
{
    blinkTimer_.setInterval(kBlinkPeriodMs);
    connect(&blinkTimer_, &QTimer::timeout, this, &CLabel::BlinkStep);
    ApplyTextColor();
}

CLabel& CLabel::SetText(const QString& text)
{
    storedText_ = text;
    blinkPhase_ = 0;  // while blinking the new text shows at once and blinks on from there
    setText(text);
    return *this;
}

CLabel& CLabel::SetTextColor(uint32_t color)
{
    textColor_ = color;
    ApplyTextColor();
    repaint();
    return *this;
}

CLabel& CLabel::SetFontSize(int pixels)
{
    QFont labelFont = font();
    // A size of 0 or less keeps the current font size.
    if (pixels > 0)
        labelFont.setPixelSize(pixels);
    setFont(labelFont);
    repaint();
    return *this;
}

CLabel& CLabel::SetBlink(bool on)
{
    if (on) {
        if (blinking_)
            return *this;
        if (blinkTimerStarted_) {
            setText(storedText_);
            blinkTimer_.stop();
        }
        // Captures the text shown now, since later steps restore from this copy.
        storedText_ = text();
        blinkPhase_ = 0;
        blinking_ = true;
        blinkTimerStarted_ = true;
        blinkTimer_.start();
    } else {
        if (blinkTimerStarted_) {
            // Blinking may stop in the hidden half, so the text is put back first.
            setText(storedText_);
            blinkTimer_.stop();
            blinkPhase_ = 0;
        }
        blinking_ = false;
    }
    return *this;
}

void CLabel::BlinkStep()
{
    // Each phase lasts one timer period, making a full cycle 1000 ms.
    blinkPhase_ = blinkPhase_ ? 0 : 1;
    setText(blinkPhase_ ? QString() : storedText_);
}

void CLabel::ApplyTextColor()
{
    // Edits a copy of the current palette so the other colour roles are kept.
    QPalette labelPalette = palette();
    labelPalette.setColor(QPalette::WindowText, guikit::ColorFromRef(textColor_));
    setPalette(labelPalette);
}

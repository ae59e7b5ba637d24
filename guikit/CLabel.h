#pragma once
// The static text of the dialogs' readouts: text colour, pixel font height and blinking change
// at run time, and it carries the fixed palette of status colours the dialogs pick from.
// Setters return the label so that calls chain (label.SetFontSize(12).show()).
#include <QLabel>
#include <QString>
#include <QTimer>

#include <cstdint>

class CLabel : public QLabel {
    Q_OBJECT

public:
    static constexpr int kBlinkPeriodMs = 500;

    // The palette (Windows colour values 0x00BBGGRR); the dialogs pass these to SetTextColor.
    const uint32_t alarmColor = 0x0000FF;    // red
    const uint32_t normalColor = 0x505050;   // grey 80
    const uint32_t lightColor = 0xF0F0F0;    // grey 240
    const uint32_t blackColor = 0x000000;
    const uint32_t warningColor = 0x00B4B4;  // red 180, green 180

    explicit CLabel(QWidget* parent = nullptr);

    CLabel& SetText(const QString& text);        // window text and stored text
    CLabel& SetTextColor(uint32_t color);        // redraws at once
    CLabel& SetFontSize(int pixels);             // character height in pixels; redraws at once
    CLabel& SetBlink(bool on);

    uint32_t TextColor() const { return textColor_; }
    bool Blinking() const { return blinking_; }
    bool BlinkTimerStarted() const { return blinkTimerStarted_; }
    bool TextHidden() const { return blinkPhase_ != 0; }
    QString StoredText() const { return storedText_; }
    // One blink step, as the 500 ms timer does it (tests drive it directly).
    void BlinkStep();

private:
    void ApplyTextColor();

    uint32_t textColor_;
    QString storedText_;
    int blinkPhase_ = 0;            // 0: text shown, 1: text hidden
    bool blinkTimerStarted_ = false;  // set when blinking first starts, never cleared
    bool blinking_ = false;
    QTimer blinkTimer_;
};

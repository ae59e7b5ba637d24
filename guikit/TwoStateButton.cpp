/*
 * Keeps a checkable button's caption and colours in step with its state. Each change of state,
 * text or colour ends in Restyle, which derives the whole look anew from isChecked, and only
 * clicks are passed on as valueChanged.
 */
#include "guikit/TwoStateButton.h"

#include <QSignalBlocker>

// An empty onText takes the off caption here; SetTexts stores both captions as given.
TwoStateButton::TwoStateButton(const QString& offText, const QString& onText, QWidget* parent)
    : QPushButton(parent), offText_(offText), onText_(onText.isEmpty() ? offText : onText)
{
    setCheckable(true);
    connect(this, &QPushButton::toggled, this, [this](bool) { Restyle(); });
    // Bound to clicked rather than toggled, since toggled also fires when code calls setChecked.
    connect(this, &QPushButton::clicked, this, [this](bool on) { emit valueChanged(on); });
    Restyle();
}

void TwoStateButton::SetTexts(const QString& offText, const QString& onText)
{
    offText_ = offText;
    onText_ = onText;
    Restyle();
}

void TwoStateButton::SetColors(const QColor& offBack, const QColor& offText, const QColor& onBack, const QColor& onText)
{
    offBack_ = offBack;
    offFore_ = offText;
    onBack_ = onBack;
    onFore_ = onText;
    Restyle();
}

void TwoStateButton::SetValue(bool on)
{
    const QSignalBlocker quiet(this);  // toggled is blocked too, so restyle by hand
    setChecked(on);
    Restyle();
}

void TwoStateButton::Restyle()
{
    const bool on = isChecked();
    setText(on ? onText_ : offText_);
    const QColor& back = on ? onBack_ : offBack_;
    const QColor& fore = on ? onFore_ : offFore_;
    // With neither colour set for this state, the empty sheet brings back the normal button look;
    // with one set, only that colour's rule is written.
    if (!back.isValid() && !fore.isValid()) {
        setStyleSheet(QString());
        return;
    }
    QString sheet;
    if (back.isValid())
        sheet += QStringLiteral("background-color: %1;").arg(back.name());
    if (fore.isValid())
        sheet += QStringLiteral("color: %1;").arg(fore.name());
    setStyleSheet(QStringLiteral("QPushButton { %1 border: 1px solid #606060; padding: 4px 10px; }").arg(sheet));
}

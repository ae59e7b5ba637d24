#pragma once
// The two-state button of the dialogs (in place of the instrument-panel button): off and on
// each with a caption and colours ("Scan"/"Running", "MOVE"/"STOP"). A click flips the state
// and fires valueChanged; SetValue changes the state without it.
#include <QColor>
#include <QPushButton>
#include <QString>

class TwoStateButton : public QPushButton {
    Q_OBJECT

public:
    explicit TwoStateButton(const QString& offText = {}, const QString& onText = {}, QWidget* parent = nullptr);

    void SetTexts(const QString& offText, const QString& onText);
    void SetColors(const QColor& offBack, const QColor& offText, const QColor& onBack, const QColor& onText);
    bool Value() const { return isChecked(); }
    void SetValue(bool on);

signals:
    void valueChanged(bool on);

private:
    void Restyle();

    QString offText_;
    QString onText_;
    QColor offBack_;
    QColor offFore_;
    QColor onBack_;
    QColor onFore_;
};

#pragma once
// The numeric entry field of the dialogs (in place of the instrument-panel numeric edit): a
// value within limits shown with up to three decimals, arrows step 1 (Page Up/Down 5), and an
// optional unit after the number. valueCommitted fires only for the operator's changes (Enter,
// leaving the field, the arrows), never for SetValue.
#include <QDoubleSpinBox>
#include <QString>

class NumericEdit : public QDoubleSpinBox {
    Q_OBJECT

public:
    static constexpr double kLargeStep = 5.0;

    explicit NumericEdit(QWidget* parent = nullptr);

    double Value() const { return value(); }
    void SetValue(double value);  // clamped to the limits; no valueCommitted
    void SetRange(double min, double max) { setRange(min, max); }
    void SetDecimals(int decimals) { setDecimals(decimals); }
    void SetUnit(const QString& unit);  // shown after the number, e.g. " m"
    // The displayed text, unit included.
    QString Text() const { return text(); }

signals:
    void valueCommitted(double value, double previous);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    double committed_ = 0.0;
    bool settingValue_ = false;
};

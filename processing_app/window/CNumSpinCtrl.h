#pragma once
// A spin control that steps a floating-point value shown in its edit box, within a range and
// by a step, and formats it (NumSpinValue holds the arithmetic).
#include <QAbstractSpinBox>

#include "processing_app/NumSpinValue.h"

class CNumSpinCtrl : public QAbstractSpinBox {
    Q_OBJECT

public:
    explicit CNumSpinCtrl(QWidget* parent = nullptr);

    void SetRangeAndDelta(double minimum, double maximum, double step);
    void SetDecimals(int decimals) { value_.SetDecimals(decimals); }
    void SetTrimTrailingZeros(bool trim) { value_.SetTrimTrailingZeros(trim); }
    void SetFormatString(const QString& format) { value_.SetFormatString(format.toStdString()); }
    void SetWrap(bool wrap) { value_.SetWrap(wrap); setWrapping(wrap); }

    void SetPos(double value);
    double GetPos() const;
    void SetIntPos(double value);
    int IntPos() const { return intPos_; }  // the spin button's own position
    QLineEdit* Buddy() const { return lineEdit(); }
    const NumSpinValue& Value() const { return value_; }

    void stepBy(int steps) override;

protected:
    StepEnabled stepEnabled() const override { return StepUpEnabled | StepDownEnabled; }

private:
    NumSpinValue value_;
    int intPos_ = 0;
};

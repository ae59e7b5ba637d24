/*
 * The text of the edit box holds the value: reads parse it, writes format into it, and a step does
 * both before it updates the separate integer position.
 */
#include "processing_app/window/CNumSpinCtrl.h"

#include <QLineEdit>

CNumSpinCtrl::CNumSpinCtrl(QWidget* parent) : QAbstractSpinBox(parent)
{
    setButtonSymbols(QAbstractSpinBox::UpDownArrows);
    setKeyboardTracking(false);
}

void CNumSpinCtrl::SetRangeAndDelta(double minimum, double maximum, double step)
{
    value_.SetRangeAndStep(minimum, maximum, step);
    if (step != 0.0)
        SetIntPos(GetPos());
}

void CNumSpinCtrl::SetPos(double value)
{
    lineEdit()->setText(QString::fromStdString(value_.Format(value)));
}

double CNumSpinCtrl::GetPos() const
{
    return NumSpinValue::Parse(lineEdit()->text().toStdString());
}

void CNumSpinCtrl::SetIntPos(double value)
{
    // A negative result means no usable position, so the former one stays.
    const int position = value_.IntPosFor(value);
    if (position >= 0)
        intPos_ = position;
}

void CNumSpinCtrl::stepBy(int steps)
{
    const double value = value_.Stepped(GetPos(), steps);
    SetPos(value);
    SetIntPos(value);
}

/*
 * A spin box that tells the operator's changes from the program's. Both raise valueChanged, but
 * while SetValue holds settingValue_ up, the lambda returns before emitting valueCommitted.
 */
#include "guikit/NumericEdit.h"

#include <QKeyEvent>

NumericEdit::NumericEdit(QWidget* parent) : QDoubleSpinBox(parent)
{
    setDecimals(3);
    setSingleStep(1.0);
    setRange(-1.0e9, 1.0e9);
    // Typing changes nothing until the operator commits (Enter or leaving the field).
    setKeyboardTracking(false);
    setAccelerated(true);
    committed_ = value();
    connect(this, &QDoubleSpinBox::valueChanged, this, [this](double newValue) {
        if (settingValue_)
            return;
        const double previous = committed_;
        committed_ = newValue;
        emit valueCommitted(newValue, previous);
    });
}

void NumericEdit::SetValue(double value)
{
    settingValue_ = true;
    setValue(value);
    settingValue_ = false;
    // Read back rather than copied from the argument, because the box clamps and rounds: with
    // limits 0 to 1000, SetValue(2000) leaves 1000 here, which the next commit reports as the
    // previous value.
    committed_ = this->value();
}

void NumericEdit::SetUnit(const QString& unit)
{
    setSuffix(unit);
}

void NumericEdit::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_PageUp || event->key() == Qt::Key_PageDown) {
        const double step = event->key() == Qt::Key_PageUp ? kLargeStep : -kLargeStep;
        setValue(value() + step);  // clamped; commits like an arrow step
        event->accept();
        return;
    }
    QDoubleSpinBox::keyPressEvent(event);
}

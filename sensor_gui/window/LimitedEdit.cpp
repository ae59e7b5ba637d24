/*
 * Lets a number past the limits stand in the field while it is typed, then refuses it aloud when
 * it is committed. validate() reports such text as unfinished instead of invalid; Enter or the
 * loss of focus runs SayIfPastLimit(), which parses the text again, stores the message, shows it
 * as a tool tip and hands it to the reporter. That check has to come before the NumericEdit
 * handler, while the typed text is still there.
 */
#include "sensor_gui/window/LimitedEdit.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QLocale>
#include <QTimer>
#include <QToolTip>

LimitedEdit::LimitedEdit(const QString& caption, QWidget* parent) : NumericEdit(parent), caption_(caption) {}

QString LimitedEdit::PastLimitText(const QString& caption, double typed, double min, double max, double kept,
                                   int decimals)
{
    const QLocale c = QLocale::c();
    // As the field rounds it, without trailing zeros ("100", "22.5").
    auto text = [&](double v) {
        // With 3 decimals 22.5 becomes "22.500" and is cut to "22.5"; 100 becomes "100.000", then
        // "100.", then "100". The test for a point keeps the zeros of a whole "100" when decimals
        // is 0.
        QString t = c.toString(v, 'f', decimals);
        if (t.contains('.')) {
            while (t.endsWith('0'))
                t.chop(1);
            if (t.endsWith('.'))
                t.chop(1);
        }
        return t;
    };
    const bool above = typed > max;
    return QString("%1: %2 is %3 the %4 it takes, %5; it keeps %6")
        .arg(caption, c.toString(typed, 'g', 12), above ? "above" : "below", above ? "most" : "least",
             text(above ? max : min), text(kept));
}

bool LimitedEdit::TypedNumber(const QString& text, double& value) const
{
    QString number = text;
    if (!suffix().isEmpty() && number.endsWith(suffix()))
        number.chop(suffix().size());
    if (!prefix().isEmpty() && number.startsWith(prefix()))
        number.remove(0, prefix().size());
    number = number.trimmed();
    bool ok = false;
    value = locale().toDouble(number, &ok);
    // Where the locale writes a decimal comma, "22.5" can fail the first parse; the C locale then
    // reads it.
    if (!ok)
        value = QLocale::c().toDouble(number, &ok);
    return ok;
}

QValidator::State LimitedEdit::validate(QString& text, int& pos) const
{
    const QValidator::State state = NumericEdit::validate(text, pos);
    if (state != QValidator::Invalid)
        return state;
    // A number past a limit is kept as typed (the spin box would refuse its last key), to be
    // refused whole, and said, when it is committed.
    double typed = 0.0;
    if (TypedNumber(text, typed) && (typed < minimum() || typed > maximum()))
        return QValidator::Intermediate;
    return state;
}

void LimitedEdit::SayIfPastLimit()
{
    double typed = 0.0;
    if (!TypedNumber(lineEdit()->text(), typed) || (typed >= minimum() && typed <= maximum()))
        return;
    lastRefusal_ = PastLimitText(caption_, typed, minimum(), maximum(), value(), decimals());
    // Once the focus has moved on: a tool tip closes at any change of focus.
    QTimer::singleShot(0, this, [this, text = lastRefusal_] {
        // The field may have been hidden before the timer fires.
        if (isVisible())
            QToolTip::showText(mapToGlobal(QPoint(0, height())), text, this);
    });
    if (reporter_)
        reporter_(lastRefusal_);
}

void LimitedEdit::focusOutEvent(QFocusEvent* event)
{
    SayIfPastLimit();
    NumericEdit::focusOutEvent(event);
}

void LimitedEdit::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
        SayIfPastLimit();
    NumericEdit::keyPressEvent(event);
}

#pragma once
// Tarnwick's numeric fields: a value typed past the field's limits is said, never silently made
// into another. The plain spin box refused the keystroke that went past the limit, so "1451" in
// a field of at most 1450 became 145 and "2000" became 200, and a value below the least ("70"
// where 100 is the least) went back to the old value without a word. Here the typed text stays
// as typed until it is committed; then the field keeps its value and says why, beside the field
// and to whoever the window hands it (its message list).
#include <QString>

#include <functional>

#include "guikit/NumericEdit.h"

class LimitedEdit final : public NumericEdit {
public:
    // `caption`: the field as the operator reads it beside the field ("Num Pts").
    LimitedEdit(const QString& caption, QWidget* parent = nullptr);

    const QString& Caption() const { return caption_; }
    // Who hears of a refused value (the window's message list); the field shows it anyway.
    void SetReporter(std::function<void(const QString&)> reporter) { reporter_ = std::move(reporter); }
    // The last refusal said (empty: none since the field was made).
    const QString& LastRefusal() const { return lastRefusal_; }

    // What the field says of `typed`, outside [min, max], the field keeping `kept`.
    static QString PastLimitText(const QString& caption, double typed, double min, double max, double kept,
                                 int decimals);

protected:
    QValidator::State validate(QString& text, int& pos) const override;
    void focusOutEvent(QFocusEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    // The number `text` holds (the unit and spaces aside), in the field's locale.
    bool TypedNumber(const QString& text, double& value) const;
    // A typed value past a limit, about to be committed, is said.
    void SayIfPastLimit();

    QString caption_;
    QString lastRefusal_;
    std::function<void(const QString&)> reporter_;
};

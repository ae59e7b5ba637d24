#pragma once
// F12 presses EMERGENCY STOP from anywhere in the program. The keyboard could not reach the stop
// while a menu or list was open: the popup takes every key, Escape hands the keys to the menu
// bar, and Space there opens the menu again. The key is looked at before any window, popup or
// menu bar gets it: its press closes the popups and tool tip and presses the stop, as a click
// on the stop does, in whichever window of the program has the keyboard.
#include <QObject>
#include <QString>

#include <string>

class QAbstractButton;
class QEvent;

class StopKey final : public QObject {
public:
    static constexpr Qt::Key kKey = Qt::Key_F12;

    // What tells the operator the key: its name ("F12"), the caption beside the stop, the
    // stop's tool tip and the line of the program's help. A key nobody is told of is not
    // pressed: an operator who did not know it pressed Escape and Space, which reopen a menu.
    static QString Name();
    static QString Caption();
    static QString ToolTip();
    static std::string HelpLine();

    // Watches the whole program for `stop`, whose child it becomes.
    explicit StopKey(QAbstractButton& stop);
    ~StopKey() override;

    // Presses of the key handed to the stop.
    int Taken() const { return taken_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QAbstractButton& stop_;
    int taken_ = 0;
};

#pragma once
// The first click on EMERGENCY STOP stops, whatever popup of the program is open. While a menu,
// a drop-down list or another popup is open, the window system gives every click to it: a click
// anywhere else only closes the popup, and the operator's first press of the stop would be lost.
// The guard looks at every press of the program first: one that lands on the stop's place
// while a popup holds the pointer, or on a tool tip shown over the stop, closes the popups and
// tool tip and presses the stop. A popup drawn over the stop would keep the clicks on it (there
// the operator sees the popup, not the stop): PopupClearance keeps the program's popups off it.
#include <QObject>
#include <QPoint>

class QAbstractButton;
class QEvent;

// Closes every popup of the program, innermost first (a submenu before its menu), and the tool
// tip: what a press meant for the stop does before the stop is pressed.
void CloseProgramPopups();

class StopClickGuard final : public QObject {
public:
    // Watches the whole program for `stop`, whose child it becomes.
    explicit StopClickGuard(QAbstractButton& stop);
    ~StopClickGuard() override;

    // Presses taken from a popup or tool tip and handed to the stop.
    int Taken() const { return taken_; }
    // Whether a press at `global` (screen coordinates) lands on the part of the stop on view.
    bool OnTheStop(const QPoint& global) const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QAbstractButton& stop_;
    int taken_ = 0;
};

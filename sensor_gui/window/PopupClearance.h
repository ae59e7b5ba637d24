#pragma once
// No popup of the program is drawn over EMERGENCY STOP or the laser indicator. Qt places a
// context menu at the pointer, a drop-down list under its box, a submenu beside its menu and a
// tool tip under the pointer, wherever the stop is: a menu opened near the stop covered it, and
// the operator's click on the stop's place took the menu item under it instead. Every popup
// window of the program (menus, lists, completers, tool tips) is watched as it is shown, moved
// and resized, and looked at again when the stop's or the indicator's window moves or changes
// size; one that would overlap the stop or the indicator (with a margin) goes to the nearest
// place beside, above or below them on its screen, at its own size. With the stop in
// sight, a click on it reaches StopClickGuard, which closes the popups and presses it.
#include <QObject>
#include <QPointer>
#include <QRect>

class QEvent;
class QWidget;

class PopupClearance final : public QObject {
public:
    // Free space left around the stop and the indicator, so their edges stay visible too.
    static constexpr int kMargin = 8;

    // Watches the whole program; becomes the stop's child.
    PopupClearance(QWidget& stop, QWidget& laserIndicator);
    ~PopupClearance() override;

    // The screen area no popup may cover: the stop and the indicator with the margin, as one
    // rectangle (the column between them is covered too, so a popup never sits between them).
    // Null while neither is on view.
    QRect KeptClear() const;
    // Popups moved so far.
    int Moved() const { return moved_; }

    // Whether `widget` is a window of the kind that opens over others: a menu, a drop-down
    // list, a completer's list, a tool tip.
    static bool IsPopup(const QWidget& widget);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Place(QWidget& popup);
    void PlaceOpenPopups();
    // Whether `widget` is the stop, the indicator or the window of either.
    bool MovesTheKeptArea(const QWidget& widget) const;

    QPointer<QWidget> stop_;
    QPointer<QWidget> laser_;
    bool placing_ = false;
    int moved_ = 0;
};

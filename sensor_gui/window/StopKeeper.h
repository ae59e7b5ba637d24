#pragma once
// Keeps the main window's EMERGENCY STOP in sight and taking clicks whatever other window of the
// program is open. Qt's modal dialogs would block the whole main window, stop included, and a
// large secondary window would cover it: so the program's dialogs run through RunModal, which
// blocks every control of the main window but the stop, and every secondary window is kept
// clear of the stop's place on the screen (when it is shown, and when it or the main window
// moves or changes size).
#include <QObject>
#include <QDialog>
#include <QFileDialog>
#include <QPointer>
#include <QRect>

#include <vector>

class QWidget;

class StopKeeper final : public QObject {
public:
    // Free space left around the stop, so the stop's edge stays visible too.
    static constexpr int kMargin = 8;

    StopKeeper(QWidget& main, QWidget& stop);
    ~StopKeeper() override;

    // Controls beside the stop the operator must see with it (the laser indicator, the line
    // naming the stop's key): the windows are kept clear of them as of the stop.
    void KeepClearToo(std::vector<QWidget*> widgets);

    // The program's keeper while it has one (dialogs deep in the windows ask it).
    static StopKeeper* Current();

    // Runs `dialog` as modally as QDialog::exec (its result, the rest of the main window
    // blocked), except that the stop takes clicks; the dialog is kept clear of the stop.
    int Run(QDialog& dialog);
    // Keeps a window that is not run modally clear of the stop (the script dialog, a box left
    // open without blocking).
    void Keep(QWidget& window);
    // Ends the dialogs Run holds, innermost first, and closes the windows it keeps: the program
    // ends (the emergency stop, the exit), and none of its windows stays behind.
    void RejectAll();
    // Dialogs Run holds now, and the one opened last (null when none).
    int Running() const { return static_cast<int>(running_.size()); }
    QDialog* Innermost() const { return running_.empty() ? nullptr : running_.back().data(); }
    // The place on the screen of the stop and of what is kept clear with it, with the margin,
    // in global coordinates.
    QRect StopArea() const;

    // Where a window whose frame the program would put at `wanted` goes instead so that it does
    // not cover `stop`: `wanted` itself when it is clear; else the nearest place beside, above
    // or below the stop within `area`, made smaller down to `minimum` when it does not fit;
    // when no side has room for `minimum`, at that size right beside the stop where the least
    // of it leaves `area`.
    static QRect PlaceClear(const QRect& stop, const QRect& wanted, const QSize& minimum, const QRect& area);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool BlocksInput(QObject* watched, QEvent* event) const;
    void PlaceLater(QWidget* window);
    void Place(QWidget& window);

    QWidget& main_;
    QWidget& stop_;
    std::vector<QPointer<QWidget>> clearToo_;
    std::vector<QPointer<QDialog>> running_;
    std::vector<QPointer<QWidget>> kept_;
    std::vector<QPointer<QWidget>> placing_;  // placements asked for and not yet made
};

// QDialog::exec for the program's dialogs: through the keeper when there is one.
int RunModal(QDialog& dialog);

// The program's file chooser: Qt's own dialog (never the platform's, which the keeper cannot
// reach), read-only (no delete or new-folder questions), and its questions (replace a file
// that exists, a file that is not there) asked through RunModal: Qt would ask them with a box
// that blocks the whole program, the emergency stop included.
class KeptFileDialog final : public QFileDialog {
public:
    KeptFileDialog(QWidget* parent, const QString& caption, const QString& folder, const QString& filter);
    void accept() override;
};

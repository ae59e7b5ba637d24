/*
 * An application-wide event filter and a placement routine keep one widget, the stop, visible and
 * clickable. Run spins a nested event loop for a dialog Qt regards as non-modal, while eventFilter
 * swallows input to the rest of the main window as long as running_ has entries. Windows given to
 * Keep go through Place, which asks PlaceClear for a free spot: at once on a show, queued by
 * PlaceLater after a move or resize. The lists hold QPointers, so a destroyed window reads as null
 * and is swept out later.
 */
#include "sensor_gui/window/StopKeeper.h"

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QEventLoop>
#include <QFileInfo>
#include <QMessageBox>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <array>
#include <cstdlib>

namespace {

StopKeeper* g_current = nullptr;

// Shortcut and ShortcutOverride are listed beside KeyPress because a shortcut can fire without the
// widget ever getting the key press. Paint, timer and layout events are not input, so the blocked
// window goes on updating.
bool IsInput(QEvent::Type type)
{
    switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::ContextMenu:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TabletPress:
    case QEvent::TabletRelease:
    case QEvent::Drop: return true;
    default: return false;
    }
}

}  // namespace

StopKeeper::StopKeeper(QWidget& main, QWidget& stop) : QObject(&main), main_(main), stop_(stop)
{
    qApp->installEventFilter(this);
    g_current = this;
}

StopKeeper::~StopKeeper()
{
    qApp->removeEventFilter(this);
    // A keeper constructed later has replaced the pointer and must stay current.
    if (g_current == this)
        g_current = nullptr;
}

StopKeeper* StopKeeper::Current() { return g_current; }

void StopKeeper::KeepClearToo(std::vector<QWidget*> widgets)
{
    for (QWidget* w : widgets)
        if (w)
            clearToo_.emplace_back(w);
}

QRect StopKeeper::StopArea() const
{
    QRect area(stop_.mapToGlobal(QPoint(0, 0)), stop_.size());
    for (const QPointer<QWidget>& w : clearToo_)
        if (w && w->isVisible())
            area = area.united(QRect(w->mapToGlobal(QPoint(0, 0)), w->size()));
    return area.adjusted(-kMargin, -kMargin, kMargin, kMargin);
}

int StopKeeper::Run(QDialog& dialog)
{
    // Not modal to Qt (that would block the stop too): the filter below blocks the rest of
    // the main window while the dialog is open.
    dialog.setWindowModality(Qt::NonModal);
    dialog.setAttribute(Qt::WA_ShowModal, false);
    QPointer<QDialog> held(&dialog);
    running_.push_back(held);
    // Registered before show, so the Show event already finds the dialog in kept_ and places it at
    // once.
    Keep(dialog);
    dialog.setResult(0);
    dialog.show();
    dialog.raise();
    dialog.activateWindow();
    QEventLoop loop;
    connect(&dialog, &QDialog::finished, &loop, &QEventLoop::quit);
    // A dialog closed again while it was being shown emitted finished before the connection
    // existed; entering the loop would then wait for a signal already gone.
    if (dialog.isVisible())
        loop.exec(QEventLoop::DialogExec);
    // Null entries go too: BlocksInput tests only whether running_ is empty, so a stale one would
    // keep the main window blocked.
    std::erase_if(running_, [&](const QPointer<QDialog>& d) { return !d || d == held; });
    return held ? held->result() : QDialog::Rejected;
}

void StopKeeper::Keep(QWidget& window)
{
    if (std::find(kept_.begin(), kept_.end(), &window) == kept_.end()) {
        std::erase_if(kept_, [](const QPointer<QWidget>& w) { return !w; });
        kept_.emplace_back(&window);
    }
    if (window.isVisible())
        Place(window);
}

void StopKeeper::RejectAll()
{
    // Copies are walked because reject and close can run handlers that change the member lists.
    // The loops in Run return only after control is back from here, innermost first.
    const std::vector<QPointer<QDialog>> open = running_;
    for (auto it = open.rbegin(); it != open.rend(); ++it)
        if (*it)
            (*it)->reject();
    const std::vector<QPointer<QWidget>> kept = kept_;
    for (const QPointer<QWidget>& w : kept)
        if (w && w->isVisible())
            w->close();
}

// Example: stop at (100,100) sized 50x50, area 800x600 from (0,0), wanted (120,120) sized 200x100,
// minimum 100x50. The left side is 100 wide and would shrink the window; right gives (150,120),
// top (120,0), bottom (120,150), all at full size. Their shifts are 30, 120 and 30, and the tie
// stays with the side tried first, so the window goes right.
QRect StopKeeper::PlaceClear(const QRect& stop, const QRect& wanted, const QSize& minimum, const QRect& area)
{
    if (!wanted.intersects(stop))
        return wanted;
    // The four sides of the stop, each as far as the area goes.
    const std::array<QRect, 4> sides{
        QRect(QPoint(area.left(), area.top()), QPoint(stop.left() - 1, area.bottom())),
        QRect(QPoint(stop.right() + 1, area.top()), QPoint(area.right(), area.bottom())),
        QRect(QPoint(area.left(), area.top()), QPoint(area.right(), stop.top() - 1)),
        QRect(QPoint(area.left(), stop.bottom() + 1), QPoint(area.right(), area.bottom())),
    };
    QRect best;
    long long bestArea = -1, bestShift = 0;
    for (const QRect& side : sides) {
        if (side.width() < minimum.width() || side.height() < minimum.height() || side.isEmpty())
            continue;
        const QSize size = wanted.size().boundedTo(side.size());
        // QRect::right() is left + width - 1, hence the + 1. Since size is bounded to the side,
        // the upper limit never falls below the lower one, as std::clamp requires.
        const int x = std::clamp(wanted.x(), side.left(), side.right() - size.width() + 1);
        const int y = std::clamp(wanted.y(), side.top(), side.bottom() - size.height() + 1);
        const QRect placed(QPoint(x, y), size);
        // The least made smaller first, then the least moved.
        const long long kept = static_cast<long long>(size.width()) * size.height();
        const long long shift = std::llabs(x - wanted.x()) + std::llabs(y - wanted.y());
        if (kept > bestArea || (kept == bestArea && shift < bestShift)) {
            best = placed;
            bestArea = kept;
            bestShift = shift;
        }
    }
    if (!best.isNull())
        return best;
    // No side has room even for the smallest size: the window goes at its smallest right
    // beside the stop where the least of it leaves the area. Part of it may be out of sight;
    // the stop never is.
    const QSize size = minimum.expandedTo(QSize(1, 1));
    // std::max keeps the clamp range valid when the window is larger than the area; it then starts
    // at the area's left or top edge.
    const int x = std::clamp(wanted.x(), area.left(), std::max(area.left(), area.right() - size.width() + 1));
    const int y = std::clamp(wanted.y(), area.top(), std::max(area.top(), area.bottom() - size.height() + 1));
    const std::array<QRect, 4> beside{
        QRect(QPoint(stop.left() - size.width(), y), size),
        QRect(QPoint(stop.right() + 1, y), size),
        QRect(QPoint(x, stop.top() - size.height()), size),
        QRect(QPoint(x, stop.bottom() + 1), size),
    };
    long long leastOut = -1;
    for (const QRect& r : beside) {
        const QRect in = r.intersected(area);
        // A 300x200 window with 250 of its width inside counts 60000 - 50000 = 10000 out; one
        // wholly outside counts in full.
        const long long out = static_cast<long long>(size.width()) * size.height() -
                              static_cast<long long>(in.width()) * in.height();
        if (leastOut < 0 || out < leastOut) {
            best = r;
            leastOut = out;
        }
    }
    return best;
}

void StopKeeper::Place(QWidget& window)
{
    if (!main_.isVisible() || !stop_.isVisible() || !window.isVisible())
        return;
    const QRect frame = window.frameGeometry();
    const QRect inner = window.geometry();
    // PlaceClear works on frames, while minimum sizes and resize exclude the title bar and
    // borders. An inner 400x300 in a 410x340 frame gives 10x40, added to the minimum here and
    // taken off again before resize.
    const QSize frameExtra = frame.size() - inner.size();
    const QSize minimum = window.minimumSizeHint().expandedTo(window.minimumSize()).expandedTo(QSize(1, 1)) + frameExtra;
    QRect area = main_.frameGeometry();
    if (const QScreen* screen = main_.screen())
        area = area.united(screen->availableGeometry());
    const QRect placed = PlaceClear(StopArea(), frame, minimum, area);
    // This also ends the cycle: the move and resize below send events that ask for another
    // placement, which then finds nothing to change.
    if (placed == frame)
        return;
    if (placed.size() != frame.size())
        window.resize(placed.size() - frameExtra);
    window.move(placed.topLeft());
}

void StopKeeper::PlaceLater(QWidget* window)
{
    // One pending placement per window is enough for a burst of events, as Place reads the
    // geometry when it runs.
    if (std::find(placing_.begin(), placing_.end(), window) != placing_.end())
        return;
    placing_.emplace_back(window);
    QTimer::singleShot(0, this, [this, held = QPointer<QWidget>(window)] {
        // Taken off the list before Place, so that events caused by the placing can queue a new
        // one.
        std::erase_if(placing_, [&](const QPointer<QWidget>& w) { return !w || w == held; });
        if (held)
            Place(*held);
    });
}

bool StopKeeper::BlocksInput(QObject* watched, QEvent* event) const
{
    if (running_.empty() || !watched->isWidgetType())
        return false;
    auto* widget = static_cast<QWidget*>(watched);
    if (widget->window() != &main_)
        return false;
    if (event->type() == QEvent::Close)
        return event->spontaneous();  // the close box; the program's own close goes on
    if (!IsInput(event->type()))
        return false;
    return widget != &stop_ && !stop_.isAncestorOf(widget);
}

bool StopKeeper::eventFilter(QObject* watched, QEvent* event)
{
    if (BlocksInput(watched, event)) {
        // A close event starts out accepted, so swallowing it alone would still let the window
        // close.
        if (event->type() == QEvent::Close)
            event->ignore();
        // Back to the open dialog, as a modal dialog would have it.
        if (event->type() == QEvent::MouseButtonPress && !running_.empty() && running_.back())
            running_.back()->activateWindow();
        return true;
    }
    const QEvent::Type type = event->type();
    if ((type == QEvent::Show || type == QEvent::Move || type == QEvent::Resize) && watched->isWidgetType()) {
        auto* widget = static_cast<QWidget*>(watched);
        if (widget == &main_) {
            // The filter sees a resize before the main window's layout does, so the stop may not
            // have its new place yet; queuing waits for it.
            for (const QPointer<QWidget>& w : kept_)
                if (w && w->isVisible())
                    PlaceLater(w);
        } else if (widget->isWindow() &&
                   std::find(kept_.begin(), kept_.end(), widget) != kept_.end()) {
            if (type == QEvent::Show)
                Place(*widget);
            else
                PlaceLater(widget);
        }
    }
    return QObject::eventFilter(watched, event);
}

KeptFileDialog::KeptFileDialog(QWidget* parent, const QString& caption, const QString& folder, const QString& filter)
    : QFileDialog(parent, caption, folder, filter)
{
    setOption(QFileDialog::DontUseNativeDialog);
    // Leaves accept as the one place that asks about replacing a file.
    setOption(QFileDialog::DontConfirmOverwrite);
    setOption(QFileDialog::ReadOnly);
}

void KeptFileDialog::accept()
{
    const QStringList files = selectedFiles();
    if (files.isEmpty()) {
        QFileDialog::accept();
        return;
    }
    const QFileInfo info(files.first());
    auto ask = [&](const QString& text, QMessageBox::StandardButtons buttons) {
        QMessageBox box(QMessageBox::Warning, windowTitle(), text, buttons, this);
        if (buttons & QMessageBox::No)
            box.setDefaultButton(QMessageBox::No);
        RunModal(box);
        // Closing the replace question without a choice is not a Yes, so nothing is accepted. The
        // not-found box ignores this result.
        return box.clickedButton() == box.button(QMessageBox::Yes);
    };
    // Folders skip both questions and go to the base class. A return below leaves the chooser open
    // for another choice.
    if (!info.isDir()) {
        if (fileMode() == QFileDialog::AnyFile && acceptMode() == QFileDialog::AcceptSave && info.exists()) {
            if (!ask(QString("%1 already exists.\nDo you want to replace it?").arg(info.fileName()),
                     QMessageBox::Yes | QMessageBox::No))
                return;
        } else if ((fileMode() == QFileDialog::ExistingFile || fileMode() == QFileDialog::ExistingFiles) &&
                   !info.exists()) {
            ask(QString("%1\nFile not found.\nPlease verify the correct file name was given.").arg(info.fileName()),
                QMessageBox::Ok);
            return;
        }
    }
    QFileDialog::accept();
}

int RunModal(QDialog& dialog)
{
    if (StopKeeper* keeper = StopKeeper::Current())
        return keeper->Run(dialog);
    return dialog.exec();
}

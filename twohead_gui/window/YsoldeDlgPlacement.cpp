// Ysolde's main window's place and size on the screen, and where its parts sit inside it.
#include "twohead_gui/window/YsoldeDlg.h"

#include "twohead_gui/window/ControlDlg.h"
#include "twohead_gui/window/GraphCanvas.h"
#include "twohead_gui/window/StatusDlg.h"
#include "twohead_gui/window/StatusLineLabel.h"

#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>

namespace ysolde {

// Keeps a wanted outer rectangle and turns it into a Qt size and position. The sizing commands end
// in ApplyGeometry(), which limits the rectangle to the work area, records it and then resizes and
// moves the window. The resize, move and show events feed back: they place the window again if its
// margins changed, otherwise the first two copy the real frame into window_. A resize that meets
// the minimum then leads to ArrangeWindows(), which spreads the child widgets over the client
// area.
Rect CYsoldeDlg::WorkArea() const
{
    const QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1280, 1024);
    return {area.x(), area.y(), area.width(), area.height()};
}

FrameMargins CYsoldeDlg::Margins() const
{
    const QRect frame = frameGeometry();
    const QRect client = geometry();
    // QRect::right() is left + width - 1, but the -1 cancels between the two rectangles: a frame
    // at x 100, 816 wide, and a client at x 108, 800 wide, give 915 - 907 = 8.
    return {client.left() - frame.left(), client.top() - frame.top(), frame.right() - client.right(),
            frame.bottom() - client.bottom()};
}

Rect CYsoldeDlg::FrameRect() const
{
    const QRect frame = frameGeometry();
    return {frame.x(), frame.y(), frame.width(), frame.height()};
}

// `r` is the whole window, frame included. move() places the frame's top left (before the window
// system has drawn a frame too, so the caption never lands above the screen); the client area is
// the frame less the margins known now. Once the window system tells other margins (when it
// first frames the window), the same frame is placed again.
void CYsoldeDlg::ApplyGeometry(const Rect& r)
{
    const Rect frame = layout::FitInto(layout::KeepMinimum(r), WorkArea());
    const FrameMargins margins = Margins();
    const Rect client = layout::ClientOf(frame, margins);
    // Recorded before resize() and move(), because their events can arrive inside those calls and
    // compare against placedMargins_.
    intended_ = frame;
    window_ = frame;
    placedMargins_ = margins;
    resize(client.width, client.height);
    move(frame.x, frame.y);
}

// Returns true when it placed the window, so the calling event handler stops there.
// ApplyGeometry() stores the new margins, so the events it causes find them equal and the placing
// does not repeat.
bool CYsoldeDlg::PlaceAgainForNewFrame()
{
    if (!isVisible() || Margins() == placedMargins_)
        return false;
    ApplyGeometry(intended_);
    return true;
}

void CYsoldeDlg::SetWindowRect(int x, int y, int width, int height, int graphType, int alignment)
{
    // Set before the geometry, since a resize can run ArrangeWindows(), which reads both options.
    options_.graphType = graphType;
    options_.alignment = alignment;
    ApplyGeometry({x, y, width, height});
    show();
}

void CYsoldeDlg::PlaceWindow()
{
    // A zero width or height means no usable rectangle is known yet, so the first placement is
    // computed from the work area.
    if (window_.width != 0 && window_.height != 0) {
        SetWindowRect(window_.x, window_.y, window_.width, window_.height, options_.graphType, options_.alignment);
        return;
    }
    const Rect placed = layout::FirstPlacement(WorkArea());
    SetWindowRect(placed.x, placed.y, placed.width, placed.height, options_.graphType, options_.alignment);
}

void CYsoldeDlg::ShrinkWindow()
{
    ApplyGeometry(layout::Shrink(window_));
}

void CYsoldeDlg::GrowWindow()
{
    const Rect area = WorkArea();
    // Grow() takes the right and bottom edges, not sizes: an area at x 1920 that is 1280 wide
    // passes 3200.
    ApplyGeometry(layout::Grow(window_, area.x + area.width, area.y + area.height));
}

void CYsoldeDlg::CompactWindow()
{
    // Taken before ApplyGeometry() overwrites window_.
    saved_ = window_;
    haveSaved_ = true;
    panel_->SetCompact(true);
    ApplyGeometry(layout::Compact(WorkArea()));
}

void CYsoldeDlg::FillWorkArea()
{
    saved_ = window_;
    haveSaved_ = true;
    ApplyGeometry(layout::Fill(WorkArea()));
}

void CYsoldeDlg::RestoreWindow()
{
    panel_->SetCompact(false);
    // haveSaved_ stays set, so restoring again returns to the same rectangle.
    if (haveSaved_)
        ApplyGeometry(saved_);
}

void CYsoldeDlg::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (PlaceAgainForNewFrame())
        return;
    const Rect now = FrameRect();
    window_ = now;
    // Below the minimum the window is enlarged instead of arranged; the resize that follows does
    // the arranging.
    if (!(layout::KeepMinimum(now) == now)) {
        ApplyGeometry(now);
        return;
    }
    if (initialised_)
        ArrangeWindows();
}

void CYsoldeDlg::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // A window system that frames the window as it shows it tells the margins now.
    PlaceAgainForNewFrame();
}

void CYsoldeDlg::moveEvent(QMoveEvent* event)
{
    QWidget::moveEvent(event);
    if (PlaceAgainForNewFrame())
        return;
    const Rect now = FrameRect();
    // Only the position is taken here; resizeEvent() keeps the size.
    window_.x = now.x;
    window_.y = now.y;
}

void CYsoldeDlg::ArrangeWindows()
{
    if (!panel_ || !messages_)
        return;
    // Remembered so that ShowStatusLines() arranges again only when the number of rows changes.
    statusRows_ = StatusRows();
    arrangement_ = layout::Arrange(width(), height(), titleHeight_, labelWidth_, options_.graphType, options_.alignment,
                                   statusRows_);
    const auto set = [](QWidget* w, const Rect& r) { w->setGeometry(r.x, r.y, r.width, r.height); };
    set(panel_, arrangement_.panel);
    const Rect& m = arrangement_.messages;
    messages_->Place(m.x, m.y, m.width, m.height);
    set(hiddenEStop_, arrangement_.estop);
    for (int i = 0; i < 3; ++i)
        set(statusLines_[i], arrangement_.status[i]);
    const bool profile = options_.graphType == layout::kProfile;
    for (int g = 0; g < 2; ++g) {
        set(canvases_[g], arrangement_.graph[g]);
        set(titles_[g], arrangement_.title[g]);
        set(widthMin_[g], arrangement_.widthMin[g]);
        set(widthMax_[g], arrangement_.widthMax[g]);
        set(rangeMin_[g], arrangement_.rangeMin[g]);
        set(rangeMax_[g], arrangement_.rangeMax[g]);
        // The range labels are shown only with the profile graph, though they are positioned for
        // every type.
        rangeMin_[g]->setVisible(profile);
        rangeMax_[g]->setVisible(profile);
    }
}

void CYsoldeDlg::ResizeWindow(WindowSizeOp op)
{
    switch (op) {
    case WindowSizeOp::Shrink: ShrinkWindow(); break;
    case WindowSizeOp::Grow: GrowWindow(); break;
    case WindowSizeOp::Compact: CompactWindow(); break;
    case WindowSizeOp::Fill: FillWorkArea(); break;
    case WindowSizeOp::Restore: RestoreWindow(); break;
    }
}

}  // namespace ysolde

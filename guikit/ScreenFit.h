#pragma once
// A window's opening size, no larger than the screen it opens on leaves room for with its frame
// (title bar and borders): a dialog laid out for a wide screen still opens whole, its controls
// in view, on a small one (1,024 x 768). The layouts shrink their graphs, not their controls.
#include <QGuiApplication>
#include <QRect>
#include <QScreen>
#include <QSize>
#include <QWidget>

#include <algorithm>

namespace guikit {

// Room a window manager's frame takes around a window: a title bar and two borders.
inline constexpr int kFrameWidth = 16;
inline constexpr int kFrameHeight = 40;

// The part of `wanted` that fits the primary screen's available area with a frame; `wanted`
// itself without a screen. Never below the widget's own minimum size hint.
inline QSize FitToScreen(const QWidget& widget, QSize wanted)
{
    const QScreen* screen = widget.screen() ? widget.screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return wanted;
    const QRect area = screen->availableGeometry();
    const QSize least = widget.minimumSizeHint().expandedTo(widget.minimumSize());
    return QSize(std::max(std::min(wanted.width(), area.width() - kFrameWidth), least.width()),
                 std::max(std::min(wanted.height(), area.height() - kFrameHeight), least.height()));
}

}  // namespace guikit

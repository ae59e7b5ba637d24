#include "twohead_gui/window/WindowLayout.h"

#include <algorithm>

namespace ysolde::layout {

Rect Shrink(const Rect& w)
{
    return {w.x, w.y, std::max(w.width * 9 / 10, kShrinkMinWidth), std::max(w.height * 9 / 10, kShrinkMinHeight)};
}

Rect Grow(const Rect& w, int workRight, int workBottom)
{
    return {w.x, w.y, std::min(w.width * 11 / 10, workRight), std::min(w.height * 11 / 10, workBottom)};
}

Rect Compact(const Rect& workArea) { return {workArea.x, workArea.y, kShrinkMinWidth, kShrinkMinHeight}; }

Rect Fill(const Rect& workArea) { return workArea; }

Rect FitInto(const Rect& frame, const Rect& area)
{
    Rect r = frame;
    r.width = std::min(r.width, area.width);
    r.height = std::min(r.height, area.height);
    r.x = std::clamp(r.x, area.x, area.x + area.width - r.width);
    r.y = std::clamp(r.y, area.y, area.y + area.height - r.height);
    return r;
}

Rect ClientOf(const Rect& frame, const FrameMargins& m)
{
    return {frame.x + m.left, frame.y + m.top, frame.width - m.left - m.right, frame.height - m.top - m.bottom};
}

Rect KeepMinimum(const Rect& w)
{
    Rect r = w;
    if (r.width < kShrinkMinWidth)
        r.width = kTooNarrowWidth;
    if (r.height < kShrinkMinHeight)
        r.height = kTooLowHeight;
    return r;
}

Rect FirstPlacement(const Rect& workArea)
{
    return {workArea.x, workArea.y, workArea.width * 9 / 10, workArea.height * 9 / 10};
}

Arrangement Arrange(int width, int height, int t, int labelWidth, int graphType, int alignment, int statusRows)
{
    Arrangement a;
    const int usableWidth = width - 20;
    const int usableHeight = height - 10;
    a.panel = {20, 5, std::max(usableWidth - 20, 1), kPanelHeight};

    // The graphs share the band between the top band and the message window. In a low window
    // the message window gives up height (down to a few lines) so each graph keeps its minimum.
    const int bandTop = kTopBand + 5;
    const bool sideBySide = alignment == kSideBySide;
    const int overhead = sideBySide ? 2 * t + 5 : 4 * t + 25;
    const int graphsNeed = sideBySide ? kMinGraphHeight : 2 * kMinGraphHeight;
    // The status lines' band, 45 px a row of the three lines; further rows only as far as the
    // graphs keep their minimum (a window made that low and narrow shows the lines cut).
    const int roomForRows =
        (usableHeight - 5 - kMinMessageHeight - bandTop - overhead - graphsNeed) / (3 * kStatusRowPitch);
    const int rows = std::clamp(std::min(statusRows, roomForRows), 1, kMaxStatusRows);
    const int statusBand = 3 * kStatusRowPitch * rows;
    const int spare = usableHeight - statusBand - 5 - kMessageHeight - bandTop - overhead - graphsNeed;
    const int messageHeight = spare < 0 ? std::max(kMinMessageHeight, kMessageHeight + spare) : kMessageHeight;

    // Status lines in the last 45 pixels (a row each), the message window and the EStop above
    // them. A line is never wider than the window: what lies beyond its edge is out of view.
    const int statusWidth = std::max(std::min(kStatusLineWidth, usableWidth), 1);
    for (int i = 0; i < 3; ++i)
        a.status[i] = {10, usableHeight - statusBand + kStatusRowPitch * rows * i, statusWidth,
                       kStatusRowPitch * rows - 1};
    const int messageTop = usableHeight - statusBand - 5 - messageHeight;
    a.estop = {width - 15 - kEStopWidth, messageTop, kEStopWidth, messageHeight};
    a.messages = {17, messageTop, std::max(a.estop.x - 10 - 17, 1), messageHeight};
    const int band = std::max(messageTop - bandTop - overhead, 2);
    const int margin = graphType == kProfile ? labelWidth + 10 : 0;
    for (int g = 0; g < 2; ++g) {
        Rect graph;
        if (sideBySide) {
            const int w = std::max((usableWidth - 40) / 2, 1);
            graph = {20 + g * (w + 20), bandTop + t, w, band};
        } else {
            const int h = band / 2;
            graph = {10, bandTop + t + g * (h + 2 * t + 10), std::max(usableWidth - 20, 1), h};
        }
        graph.x += margin;
        graph.width = std::max(graph.width - margin, 1);
        a.graph[g] = graph;
        // A profile graph's title reaches over the range labels' margin, so it stays whole.
        a.title[g] = {graph.x - margin, graph.y - t, graph.width + margin, t};
        const int labelW = std::max(labelWidth, 1);
        a.widthMin[g] = {graph.x, graph.y + graph.height, labelW, t};
        a.widthMax[g] = {graph.x + graph.width - labelW, graph.y + graph.height, labelW, t};
        a.rangeMin[g] = {graph.x - margin, graph.y, labelW, t};
        a.rangeMax[g] = {graph.x - margin, graph.y + graph.height - t, labelW, t};
    }
    return a;
}

}  // namespace ysolde::layout

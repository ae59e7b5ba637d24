#pragma once
// The arithmetic of Ysolde's main window: the size operations of the control panel's buttons
// D, I, -, + and R, the smallest size the window keeps, its first placement, and where the
// control panel, the message window, the status lines, the graphs and their labels go inside
// it. Plain values, so every figure can be checked without a window.
//
// The window's rectangle is its frame, caption and borders included, in screen coordinates (the
// window system draws the frame around the client area); every placement keeps that frame
// inside the screen's work area.
namespace ysolde {

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const Rect&) const = default;
};

// The frame the window system draws around a window's client area.
struct FrameMargins {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    bool operator==(const FrameMargins&) const = default;
};

namespace layout {

inline constexpr int kShrinkMinWidth = 510;
inline constexpr int kShrinkMinHeight = 440;
inline constexpr int kTooNarrowWidth = 561;  // a window narrower than 510 is made this wide
inline constexpr int kTooLowHeight = 484;    // a window lower than 440 is made this high
inline constexpr int kTopBand = 159;
inline constexpr int kPanelHeight = 156;
inline constexpr int kMessageHeight = 110;
inline constexpr int kStatusLineHeight = 14;
inline constexpr int kStatusLineWidth = 2000;
inline constexpr int kStatusRowPitch = 15;   // a status line's rows, one below the other
inline constexpr int kMaxStatusRows = 4;
inline constexpr int kEStopWidth = 100;
inline constexpr int kMinGraphHeight = 36;     // each graph at least, in the smallest window
inline constexpr int kMinMessageHeight = 44;  // the message window's floor (about three lines)

// D: 90 % of each side, not below 510 x 440; same position.
Rect Shrink(const Rect& window);
// I: 110 % of each side, at most the work area's right and bottom.
Rect Grow(const Rect& window, int workRight, int workBottom);
// -: 510 x 440 at the work area's top left.
Rect Compact(const Rect& workArea);
// +: the whole work area.
Rect Fill(const Rect& workArea);
// The frame `frame` moved (and, when larger, cut) so that all of it lies in the work area.
Rect FitInto(const Rect& frame, const Rect& workArea);
// The client area inside the frame `frame`.
Rect ClientOf(const Rect& frame, const FrameMargins& margins);
// After any move or resize: narrower than 510 becomes 561 wide, lower than 440 becomes 484 high.
Rect KeepMinimum(const Rect& window);
// The first placement: 90 % of the work area at its top left.
Rect FirstPlacement(const Rect& workArea);

enum GraphType { kRange = 0, kIntensity = 1, kProfile = 2 };
enum Alignment { kStacked = 0, kSideBySide = 1 };

struct Arrangement {
    Rect panel;
    Rect messages;
    Rect estop;
    Rect status[3];
    Rect graph[2];
    Rect title[2];
    Rect widthMin[2];
    Rect widthMax[2];
    Rect rangeMin[2];  // shown for profile graphs only
    Rect rangeMax[2];
};

// Everything in client coordinates of a client area `width` x `height`; t is the height of a
// graph title, labelWidth the width of a range label. Each status line takes `statusRows` rows
// (a window too narrow for the lines breaks them into rows): the band above them moves up by
// 45 px for each further row, and the lines are as wide as the window less its margins.
Arrangement Arrange(int width, int height, int t, int labelWidth, int graphType, int alignment, int statusRows = 1);

}  // namespace layout
}  // namespace ysolde

#pragma once
// What the point-cloud builder tells the windows from its "Processing Thread". The builder never
// touches a widget: the window's implementation posts each report to the window's thread (the
// view's WM_APP+13, the frame's WM_APP+14, message boxes). Tests keep the reports instead.
// Every report may arrive on the builder's thread; implementations must not block on the
// window thread (a post, not a send).
#include <string>

namespace ruve {

class BuilderReports {
public:
    virtual ~BuilderReports() = default;
    // WM_APP+14 to the frame: 0 to 100, 0 clears the bar.
    virtual void Progress(unsigned percent) { (void)percent; }
    // WM_APP+13 to the view: a layer's points or flags changed; compile again and draw.
    virtual void LayersChanged() {}
    // The view's look-at point (a layer's centroid).
    virtual void LookAt(float x, float y, float z) { (void)x, (void)y, (void)z; }
    // The file being processed, for the frame's status line (on the caller's thread).
    virtual void StatusText(const std::string& text) { (void)text; }
    // A modal message box's text.
    virtual void Message(const std::string& text) { (void)text; }
};

}  // namespace ruve

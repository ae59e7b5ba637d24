#pragma once
// The point-cloud builder's reports as application messages to the windows: the builder's
// thread only posts (guikit/AppMessage); the messages are handled here on the window thread.
//   WM_APP+13: the layers changed: the view compiles its list again and paints;
//   WM_APP+14: progress 0 to 100 (first parameter) to the frame's status bar, with the status
//              text (the file being processed) in its first pane;
//   WM_APP+15: the view's look-at point (the newest one posted);
//   WM_APP+16: the builder's messages, each shown as a message box in the order given, one box
//              at a time (never one box inside another's event loop).
// Texts and the look-at point wait under a lock until their message is handled.
#include <QObject>

#include <array>
#include <deque>
#include <mutex>
#include <string>

#include "guikit/AppMessage.h"
#include "ruve/BuilderReports.h"

namespace ruve {

class CMainFrame;

class BuilderMessages final : public QObject, public BuilderReports {
public:
    static constexpr uint32_t kLayersChanged = guikit::kWmApp + 13;
    static constexpr uint32_t kProgress = guikit::kWmApp + 14;
    static constexpr uint32_t kLookAt = guikit::kWmApp + 15;
    static constexpr uint32_t kMessage = guikit::kWmApp + 16;

    // Lives on the frame's thread; the frame outlives it.
    explicit BuilderMessages(CMainFrame& frame);

    void Progress(unsigned percent) override;
    void LayersChanged() override;
    void LookAt(float x, float y, float z) override;
    void StatusText(const std::string& text) override;
    void Message(const std::string& text) override;

protected:
    void customEvent(QEvent* event) override;

private:
    void ShowMessages();

    CMainFrame& frame_;
    bool showing_ = false;
    std::mutex mutex_;
    std::array<float, 3> lookAt_{};
    std::string status_;
    std::deque<std::string> messages_;
};

}  // namespace ruve

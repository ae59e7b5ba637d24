#pragma once
// The viewer's one window: the point view as its client, a toolbar of sixteen slots (fourteen
// buttons, two gaps), the menus, and the progress status bar. Progress, start and idle arrive as
// application messages, so the poll and the status bar never paint from inside each other.
// Commands go to the view first, then to whoever the frame's Command signal reaches.
#include <QMainWindow>
#include <QString>

#include <cstdint>
#include <deque>
#include <map>

#include "guikit/AppMessage.h"

class QAction;
class QToolBar;

namespace pollenar {

class CChildView;
class CProgStatusBar;

class CMainFrame : public QMainWindow {
    Q_OBJECT

public:
    static constexpr uint32_t kProgress = guikit::kWmApp + 14;           // wParam percent, lParam seconds
    static constexpr uint32_t kProcessingStarted = guikit::kWmApp + 15;  // show the file's name
    static constexpr uint32_t kProcessingIdle = guikit::kWmApp + 16;     // clear it

    explicit CMainFrame(QWidget* parent = nullptr);

    CChildView* View() const { return view_; }
    CProgStatusBar* StatusBar() const { return statusBar_; }
    QToolBar* ToolBar() const { return toolBar_; }
    // The menu or toolbar action of a command id (null for none).
    QAction* Action(int commandId) const;

    // A name of up to 255 characters, or empty.
    void SetProcessingFile(const QString& name);
    void SetStatusText(const QString& text) { statusText_ = text; }
    // Posts a progress message that shows the status text as it is now: the poll sets a text and
    // replaces it before the message arrives, and each message shows the one it was sent with.
    void PostProgress(int percent, int remainingSeconds);
    const QString& ProcessingFile() const { return processingFile_; }

    // Marks which commands have a handler: the others stay greyed.
    void EnableCommand(int commandId, bool enabled);

signals:
    void Command(int commandId);

protected:
    // A menu's or button's prompt goes to the first pane, as a message pane: the status text,
    // the progress and the file being processed stay in view while the pointer moves.
    bool event(QEvent* event) override;
    void customEvent(QEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;

private:
    void LoadToolbarButtons();
    void BuildMenus();
    QAction* MakeAction(int commandId, const QString& text, const QString& tip = {});
    void OnCommand(int commandId);

    CProgStatusBar* statusBar_ = nullptr;
    QToolBar* toolBar_ = nullptr;
    CChildView* view_ = nullptr;
    QString processingFile_;
    QString statusText_;
    std::map<int, QAction*> actions_;
    std::deque<QString> progressTexts_;
};

}  // namespace pollenar

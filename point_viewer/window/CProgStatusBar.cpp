/*
 * Lays out four panes: a prompt that can give way, a fixed text, a fixed place for the progress
 * control, and a last one that takes the spare width. SetProgress also tells the window whether
 * work is running, by posting a message that the frame answers by setting or clearing the last
 * pane. The bar must therefore sit inside a CMainFrame for that pane to follow.
 */
#include "point_viewer/window/CProgStatusBar.h"

#include "guikit/AppMessage.h"
#include "point_viewer/window/CMainFrame.h"

#include <QEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QProgressBar>

#include <algorithm>

namespace pollenar {

namespace {

// Pane 0: as wide as the longest prompt when the bar has the room (its size hint), never
// narrower than its own width, and the other panes keep theirs; a narrow window cuts the prompt
// rather than growing past the screen.
class PromptPane final : public QLabel {
public:
    using QLabel::QLabel;
    // updateGeometry makes the layout ask for the size hint again; without it a new width would
    // not take effect.
    void SetPreferredWidth(int width) { preferred_ = width; updateGeometry(); }
    QSize sizeHint() const override { return {preferred_, QLabel::sizeHint().height()}; }
    QSize minimumSizeHint() const override { return {minimumWidth(), QLabel::minimumSizeHint().height()}; }

private:
    int preferred_ = 0;
};
constexpr int kPaneWidths[4] = {200, 150, 300, 100};
}

CProgStatusBar::CProgStatusBar(QWidget* parent) : QStatusBar(parent)
{
    setSizeGripEnabled(false);
    for (int pane = 0; pane < 4; ++pane) {
        panes_[pane] = pane == 0 ? new PromptPane(this) : new QLabel(this);
        panes_[pane]->setMinimumWidth(kPaneWidths[pane]);
        if (pane == 0)
            static_cast<PromptPane*>(panes_[pane])->SetPreferredWidth(kPaneWidths[pane]);
        else if (pane != 3)
            panes_[pane]->setFixedWidth(kPaneWidths[pane]);
        if (pane != 0)
            panes_[pane]->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        // Only pane 3 has a stretch factor, so it absorbs the width left over.
        addWidget(panes_[pane], pane == 3 ? 1 : 0);
    }
    // The control lies over pane 2 and follows it when the bar is resized.
    progress_ = new QProgressBar(panes_[2]);
    progress_->setRange(0, 100);
    progress_->setTextVisible(false);
    progress_->setGeometry(panes_[2]->rect());
    progress_->hide();
    // Installed last, because the filter uses progress_, which has to exist by then.
    panes_[2]->installEventFilter(this);
}

bool CProgStatusBar::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == panes_[2] && event->type() == QEvent::Resize)
        progress_->setGeometry(panes_[2]->rect());
    // The resize is only observed and passed on, so the pane still handles it itself.
    return QStatusBar::eventFilter(watched, event);
}

QWidget* CProgStatusBar::Pane(int pane) const
{
    return pane >= 0 && pane < 4 ? panes_[pane] : nullptr;
}

void CProgStatusBar::SetPaneText(int pane, const QString& text)
{
    // Pane 2 belongs to the progress control and takes no text. An unchanged text returns early,
    // so PaneTextChanged reports real changes only.
    if (pane < 0 || pane >= 4 || pane == 2 || panes_[pane]->text() == text)
        return;
    panes_[pane]->setText(text);
    emit PaneTextChanged(pane, text);
}

void CProgStatusBar::FitPromptPane(const QStringList& texts)
{
    const QFontMetrics metrics(panes_[0]->font());
    // Starting from the pane's own width means short or missing texts never shrink it. A text 260
    // pixels wide with no margin and an average character of 7 asks for 267. Each call starts
    // afresh, so a later list replaces the earlier width.
    int widest = kPaneWidths[0];
    for (const QString& text : texts)
        widest = std::max(widest, metrics.horizontalAdvance(text) + 2 * panes_[0]->margin() + metrics.averageCharWidth());
    static_cast<PromptPane*>(panes_[0])->SetPreferredWidth(widest);
}

QString CProgStatusBar::PaneText(int pane) const
{
    return pane >= 0 && pane < 4 ? panes_[pane]->text() : QString();
}

void CProgStatusBar::SetProgress(unsigned position)
{
    progress_->setGeometry(panes_[2]->rect());
    progress_->show();
    // The cap is applied while the value is still unsigned, so a huge position becomes 100 and not
    // a negative number.
    progress_->setValue(static_cast<int>(std::min(position, 100u)));
    // Only position 0 counts as idle; 100 still posts the started message, so the file name stays
    // until progress returns to 0.
    if (QWidget* frame = window())
        guikit::PostAppMessage(frame, position == 0 ? CMainFrame::kProcessingIdle : CMainFrame::kProcessingStarted);
}

}  // namespace pollenar

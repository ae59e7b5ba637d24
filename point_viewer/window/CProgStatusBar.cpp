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
constexpr int kPaneWidths[4] = {200, 150, 300, 100};
}

CProgStatusBar::CProgStatusBar(QWidget* parent) : QStatusBar(parent)
{
    setSizeGripEnabled(false);
    for (int pane = 0; pane < 4; ++pane) {
        panes_[pane] = new QLabel(this);
        panes_[pane]->setMinimumWidth(kPaneWidths[pane]);
        if (pane != 3)
            panes_[pane]->setFixedWidth(kPaneWidths[pane]);
        if (pane != 0)
            panes_[pane]->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        addWidget(panes_[pane], pane == 3 ? 1 : 0);
    }
    // The control lies over pane 2 and follows it when the bar is resized.
    progress_ = new QProgressBar(panes_[2]);
    progress_->setRange(0, 100);
    progress_->setTextVisible(false);
    progress_->setGeometry(panes_[2]->rect());
    progress_->hide();
    panes_[2]->installEventFilter(this);
}

bool CProgStatusBar::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == panes_[2] && event->type() == QEvent::Resize)
        progress_->setGeometry(panes_[2]->rect());
    return QStatusBar::eventFilter(watched, event);
}

QWidget* CProgStatusBar::Pane(int pane) const
{
    return pane >= 0 && pane < 4 ? panes_[pane] : nullptr;
}

void CProgStatusBar::SetPaneText(int pane, const QString& text)
{
    if (pane < 0 || pane >= 4 || pane == 2 || panes_[pane]->text() == text)
        return;
    panes_[pane]->setText(text);
    emit PaneTextChanged(pane, text);
}

void CProgStatusBar::FitPromptPane(const QStringList& texts)
{
    const QFontMetrics metrics(panes_[0]->font());
    int widest = kPaneWidths[0];
    for (const QString& text : texts)
        widest = std::max(widest, metrics.horizontalAdvance(text) + 2 * panes_[0]->margin() + metrics.averageCharWidth());
    panes_[0]->setFixedWidth(widest);
}

QString CProgStatusBar::PaneText(int pane) const
{
    return pane >= 0 && pane < 4 ? panes_[pane]->text() : QString();
}

void CProgStatusBar::SetProgress(unsigned position)
{
    progress_->setGeometry(panes_[2]->rect());
    progress_->show();
    progress_->setValue(static_cast<int>(std::min(position, 100u)));
    if (QWidget* frame = window())
        guikit::PostAppMessage(frame, position == 0 ? CMainFrame::kProcessingIdle : CMainFrame::kProcessingStarted);
}

}  // namespace pollenar

/*
 * Builds the main window from two tables of commands and routes what happens in it. Menu entries
 * and buttons all become actions from MakeAction, whose trigger leads to OnCommand: exit is
 * handled there, the view is asked next, and what it declines goes out as a signal. Progress takes
 * a different path: PostProgress queues a text and posts a message, and customEvent later pairs
 * the two and fills the status bar's panes. The constructor's order matters, since the prompts can
 * be measured only once the actions exist.
 */
#include "point_viewer/window/CMainFrame.h"

#include "point_viewer/window/CChildView.h"
#include "point_viewer/window/CProgStatusBar.h"

#include <QAction>
#include <QMenuBar>
#include <QPainter>
#include <QPixmap>
#include <QStatusTipEvent>
#include <QToolBar>

#include <algorithm>

namespace pollenar {

namespace {

struct ToolSlot {
    // For a gap the three strings are null, so the id has to be tested before any of them is read.
    int commandId;  // 0: a gap of 20 pixels
    const char* glyph;
    const char* prompt;
    const char* tip;
};

// The order here is the order on the toolbar. The prompt becomes the action's text, the tip its
// tooltip and status prompt.
constexpr ToolSlot kToolSlots[16] = {
    {32806, "Layers", "open the Layers dialog", "open the Layers dialog to load/adjust layers"},
    {32810, "Info", "open the File Info dialog", "open the File Information dialog"},
    {0, nullptr, nullptr, nullptr},
    {32807, "POI", "double-click sets Point Of Interest", "double-click sets Point Of Interest"},
    {32794, "D1", "double-click sets 1st distance point", "double-click sets 1st distance-measurement point"},
    {32808, "D2", "double-click sets 2nd distance point", "double-click sets 2nd distance-measurement point"},
    {32811, "T1", "double-click sets 1st Leica Target point", "double-click sets 1st Leica Target point"},
    {32812, "T2", "double-click sets 2nd Leica Target point", "double-click sets 2nd Leica Target point"},
    {32796, "Pt?", "double-click displays Point Info", "double-click displays Point Information"},
    {0, nullptr, nullptr, nullptr},
    {32821, "Grid", "toggle XY-plane grids", "toggle the display of the XY-plane grids"},
    {32822, "Axes", "toggle XYZ axes", "toggle the display of the XYZ coordinate axes"},
    {32826, "LyrInfo", "toggle the Layer Info overlay", "toggle the display of the Layer Information overlay"},
    {32824, "Diag", "toggle Diagnostics overlay", "toggle the display of the Diagnostics overlay"},
    {32825, "BMP", "save view as a BMP image", "capture the current view and save it as a BMP image file"},
    {32801, "Reset", "reset the view", "reset the view"},
};

// The button pictures: 57 x 44, a word on a plain face.
QIcon Glyph(const char* text)
{
    QPixmap pixmap(57, 44);
    pixmap.fill(QColor(236, 236, 236));
    QPainter painter(&pixmap);
    painter.setPen(QColor(30, 30, 90));
    QFont font = painter.font();
    font.setPixelSize(13);
    font.setBold(true);
    painter.setFont(font);
    painter.drawText(pixmap.rect(), Qt::AlignCenter, QString::fromLatin1(text));
    return QIcon(pixmap);
}

}  // namespace

CMainFrame::CMainFrame(QWidget* parent) : QMainWindow(parent)
{
    view_ = new CChildView(this);
    setCentralWidget(view_);
    BuildMenus();
    LoadToolbarButtons();
    statusBar_ = new CProgStatusBar(this);
    setStatusBar(statusBar_);
    // Shows the progress control at zero and also posts an idle message to this frame, so the bar
    // has to be installed in the window first.
    statusBar_->SetProgress(0);
    // The prompts show whole in pane 0 as the pointer passes over the commands.
    QStringList prompts;
    // Menu actions are made without a tip and add empty strings, so the toolbar's tips decide the
    // width.
    for (const QAction* action : findChildren<QAction*>())
        prompts << action->statusTip();
    statusBar_->FitPromptPane(prompts);
}

bool CMainFrame::event(QEvent* event)
{
    if (event->type() == QEvent::StatusTip) {
        statusBar_->SetPaneText(0, static_cast<QStatusTipEvent*>(event)->tip());
        // Reporting the event as handled keeps it from QMainWindow, which would show the tip as a
        // temporary message and hide the panes while it lasted.
        return true;
    }
    return QMainWindow::event(event);
}

QAction* CMainFrame::MakeAction(int commandId, const QString& text, const QString& tip)
{
    auto* action = new QAction(text, this);
    if (!tip.isEmpty()) {
        action->setToolTip(tip);
        action->setStatusTip(tip);
    }
    connect(action, &QAction::triggered, this, [this, commandId] { OnCommand(commandId); });
    // emplace does not replace an entry, so if an id were made twice, Action would keep returning
    // the first one.
    actions_.emplace(commandId, action);
    return action;
}

QAction* CMainFrame::Action(int commandId) const
{
    const auto it = actions_.find(commandId);
    return it == actions_.end() ? nullptr : it->second;
}

void CMainFrame::EnableCommand(int commandId, bool enabled)
{
    for (auto [it, end] = actions_.equal_range(commandId); it != end; ++it)
        it->second->setEnabled(enabled);
    // The map holds one action per id, so this pass over the stored data reaches any others with
    // the same id. The id must not be 0: an action without data also converts to 0.
    for (QAction* action : findChildren<QAction*>())
        if (action->data().toInt() == commandId)
            action->setEnabled(enabled);
}

void CMainFrame::BuildMenus()
{
    struct Item {
        int commandId;
        const char* text;  // the text after a tab is the key the view takes for it
    };
    const Item file[] = {{32773, "Open layer file ...\tctrl-o"}, {32797, "Save &LAS File ..."},
                         {32798, "Save &XYZ File ..."},          {32847, "Layer Averages ...\tctrl-a"},
                         {32793, "Scan Diagnostics"},            {57665, "E&xit"}};
    const Item view[] = {{32845, "save view to &BMP image file\tk"},
                         {32827, "&auto-save to BMP image file\tK"},
                         {32816, "toggle &grids\tg"},
                         {32818, "toggle XYZ &axes\tb"},
                         {32820, "toggle &layers overlay\th"},
                         {32819, "toggle &diagnostics overlay\tH"},
                         {32843, "view last-loaded layer\tr"},
                         {32844, "view entire point cloud\tR"},
                         {32852, "&reset view to default settings\tctrl-r"},
                         {32851, "move WCO grid origin to POI\tu"},
                         {32849, "toggle WCO grid origin location\tU"},
                         {32855, "cycle through &POI marker styles\tt"},
                         {32856, "cycle through LAP marker styles\tT"},
                         {32857, "move LAP to POI\tf"},
                         {32858, "move POI to LAP\tF"}};
    const Item help[] = {{57670, "&viewing controls ...\tF1"}, {57664, "&about ..."}};
    auto fill = [this](const char* title, auto& items) {
        QMenu* menu = menuBar()->addMenu(QString::fromLatin1(title));
        for (const Item& item : items) {
            // Qt shows what follows the tab in the menu's shortcut column but registers no
            // shortcut for it, so the key press itself still has to be handled by the view.
            QAction* action = MakeAction(item.commandId, QString::fromLatin1(item.text));
            action->setData(item.commandId);
            menu->addAction(action);
        }
    };
    fill("&File", file);
    fill("&View", view);
    fill("&Help", help);
}

void CMainFrame::LoadToolbarButtons()
{
    toolBar_ = addToolBar(QStringLiteral("Toolbar"));
    // QMainWindow's saveState and restoreState know a toolbar by its object name, so it should
    // stay stable.
    toolBar_->setObjectName(QStringLiteral("toolbar"));
    // Matches the pixmap size in Glyph; change both together.
    toolBar_->setIconSize(QSize(57, 44));
    toolBar_->setAllowedAreas(Qt::AllToolBarAreas);
    for (const ToolSlot& slot : kToolSlots) {
        if (slot.commandId == 0) {
            auto* gap = new QWidget(toolBar_);
            gap->setFixedWidth(20);
            toolBar_->addWidget(gap);
            continue;
        }
        QAction* action = MakeAction(slot.commandId, QString::fromLatin1(slot.prompt), QString::fromLatin1(slot.tip));
        action->setIcon(Glyph(slot.glyph));
        action->setData(slot.commandId);
        toolBar_->addAction(action);
    }
}

void CMainFrame::OnCommand(int commandId)
{
    if (commandId == 57665) {
        close();
        return;
    }
    // The signal is emitted only when the view returns false, so a command is not carried out
    // twice.
    if (view_->OnCommand(commandId))
        return;
    emit Command(commandId);
}

void CMainFrame::SetProcessingFile(const QString& name)
{
    // This only stores the name; the pane changes when the next progress or start message is
    // handled.
    processingFile_ = name.left(255);
}

void CMainFrame::PostProgress(int percent, int remainingSeconds)
{
    // One text is queued for each message posted, and messages are handled in posting order, so
    // the front of the queue belongs to the message being handled. Post kProgress by another route
    // and the pairing shifts.
    progressTexts_.push_back(statusText_);
    // The clamp comes before the cast because a negative percentage would turn into a huge
    // unsigned value: -5 is sent as 0.
    guikit::PostAppMessage(this, kProgress, static_cast<uintptr_t>(std::clamp(percent, 0, 100)), remainingSeconds);
}

void CMainFrame::customEvent(QEvent* event)
{
    if (event->type() != guikit::AppMessageEvent::EventType()) {
        QMainWindow::customEvent(event);
        return;
    }
    auto* message = static_cast<guikit::AppMessageEvent*>(event);
    switch (message->Message()) {
    case kProgress: {
        QString text = statusText_;
        if (!progressTexts_.empty()) {
            text = progressTexts_.front();
            progressTexts_.pop_front();
        }
        // SetProgress posts a further message, handled after this one. At 0 percent the file name
        // set below is therefore cleared again by the idle message; at 40 it stays.
        statusBar_->SetProgress(static_cast<unsigned>(message->WParam()));
        statusBar_->SetPaneText(1, text);
        statusBar_->SetPaneText(3, processingFile_);
        break;
    }
    case kProcessingStarted:
        statusBar_->SetPaneText(3, processingFile_);
        break;
    case kProcessingIdle:
        statusBar_->SetPaneText(3, QString());
        break;
    default:
        // An unknown message leaves without a result, so only the three handled above report 1.
        return;
    }
    message->SetResult(1);
}

void CMainFrame::focusInEvent(QFocusEvent* event)
{
    QMainWindow::focusInEvent(event);
    // The view takes the keys, so focus given to the frame is handed straight on.
    view_->setFocus();
}

}  // namespace pollenar

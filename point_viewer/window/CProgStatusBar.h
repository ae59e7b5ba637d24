#pragma once
// The viewer's status bar: four panes (empty, status text, progress, file being processed),
// the progress control in pane 2, hidden until the first progress update and never hidden again.
#include <QStatusBar>
#include <QStringList>

class QLabel;
class QProgressBar;

namespace pollenar {

class CProgStatusBar : public QStatusBar {
    Q_OBJECT

public:
    explicit CProgStatusBar(QWidget* parent = nullptr);

    // 0..100. Tells the main window the processing went idle (0) or runs (anything else).
    void SetProgress(unsigned position);

    void SetPaneText(int pane, const QString& text);
    // Pane 0 shows the commands' prompts: it takes the width of the widest of `texts` where the
    // bar has the room (never less than its own width).
    void FitPromptPane(const QStringList& texts);
    QString PaneText(int pane) const;
    QProgressBar* Progress() const { return progress_; }
    QWidget* Pane(int pane) const;

signals:
    void PaneTextChanged(int pane, const QString& text);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QLabel* panes_[4] = {};
    QProgressBar* progress_ = nullptr;
};

}  // namespace pollenar

#pragma once
// The frame's status bar: pane 0 the status text, pane 1 the builder's progress (0 to 100),
// hidden until the first progress and shown from then on; progress 0 shows "Ready".
#include <QStatusBar>

class QLabel;
class QProgressBar;

namespace ruve {

class CProgStatusBar : public QStatusBar {
    Q_OBJECT

public:
    explicit CProgStatusBar(QWidget* parent = nullptr);
    void SetProgress(unsigned position);
    void SetStatusText(const QString& text);
    QString StatusText() const;
    QString StatusToolTip() const;
    QProgressBar* Progress() const { return progress_; }

private:
    QLabel* text_ = nullptr;
    QProgressBar* progress_ = nullptr;
};

}  // namespace ruve

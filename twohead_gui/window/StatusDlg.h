#pragma once
// Ysolde's message window: it makes the program's StatusLog and drains it four times a second
// into a coloured list that keeps the newest 1024 lines in view. The main window places it.
#include "twohead_gui/window/StatusLog.h"

#include <QTimer>
#include <QWidget>

#include <memory>

class CColorListBox;

namespace ysolde {

class StatusDlg : public QWidget {
    Q_OBJECT

public:
    static constexpr int kPeriodMs = 250;
    static constexpr int kMaxLines = 1024;
    static constexpr int kLinesAboveNewest = 5;
    static constexpr int kHorizontalExtent = 500;

    explicit StatusDlg(QWidget* parent = nullptr, std::string logPrefix = StatusLog::kDefaultPrefix);
    ~StatusDlg() override;

    StatusLog& Log() { return *log_; }
    CColorListBox& List() { return *list_; }
    // Moves and sizes the window, the list filling it, and redraws it at once.
    void Place(int x, int y, int width, int height);
    // One timer round: every waiting message into the list; the number taken.
    int DrainMessages();

private:
    std::unique_ptr<StatusLog> log_;
    CColorListBox* list_;
    QTimer timer_;
};

}  // namespace ysolde

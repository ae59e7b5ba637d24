#pragma once
// The processing program's message drain: ten times a second, a continuing message replaces
// the window's last line with that line, a blank and its own text. The window keeps at most
// 4,096 lines and scrolls so the newest stay in view. After each message the main window gets
// the application message WM_APP + 10.
//
// The logger's texts are UTF-8 (paths with any letters). Lines are kept whole: the window
// scrolls sideways as far as its widest line reaches, never less than 500 pixels.
#include "guikit/MessageDrain.h"

class StatusThread;

class StatusThreadPump : public MessageDrain {
    Q_OBJECT

public:
    static constexpr int kPeriodMs = 100;
    static constexpr int kMaxLines = 4096;
    static constexpr int kLinesAboveNewest = 7;
    static constexpr int kHorizontalExtent = 500;      // pixels
    static constexpr uint32_t kMessageShown = 0x800A;  // WM_APP + 10

    // The logger and window must outlive the pump; the main window may be null.
    StatusThreadPump(StatusThread& log, CColorListBox* window, QObject* mainWindow, QObject* parent = nullptr);

    // One round; returns the number of messages shown.
    int PumpNow();
    // The width the window scrolls to: its widest line so far (at least kHorizontalExtent).
    int Extent() const { return widest_; }

private:
    // After a round: the window reaches as far as its widest line.
    void FitExtent();

    QPointer<QObject> mainWindow_;
    QPointer<CColorListBox> window_;
    int widest_ = kHorizontalExtent;
    bool fitPending_ = false;
};

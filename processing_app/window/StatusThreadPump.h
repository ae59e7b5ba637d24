#pragma once
// The processing program's message drain: ten times a second, a continuing message replaces
// the window's last line with that line, a blank and its own text. The window keeps at most
// 4,096 lines and scrolls so the newest stay in view. After each message the main window gets
// the application message WM_APP + 10.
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
    int PumpNow() { return DrainNow(); }

private:
    QPointer<QObject> mainWindow_;
};

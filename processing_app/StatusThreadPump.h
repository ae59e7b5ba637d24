#pragma once
// Moves the logger's waiting messages into the message window ten times a second, on the
// window's thread (a worker never touches a widget). A continuing message replaces the
// window's last line with that line, a blank and its own text. The window keeps at most 4,096
// lines and scrolls so the newest stay in view. After each message the main window gets the
// application message WM_APP + 10.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

class CColorListBox;
class StatusThread;

class StatusThreadPump : public QObject {
    Q_OBJECT

public:
    static constexpr int kPeriodMs = 100;
    static constexpr int kMaxLines = 4096;
    static constexpr int kLinesAboveNewest = 7;
    static constexpr int kHorizontalExtent = 500;  // pixels
    static constexpr uint32_t kMessageShown = 0x800A;  // WM_APP + 10

    // The logger and window must outlive the pump; the main window may be null.
    StatusThreadPump(StatusThread& log, CColorListBox* window, QObject* mainWindow, QObject* parent = nullptr);

    void Start() { timer_.start(); }
    void Stop() { timer_.stop(); }
    // One round; returns the number of messages shown.
    int PumpNow();

private:
    StatusThread& log_;
    QPointer<CColorListBox> window_;
    QPointer<QObject> mainWindow_;
    QString lastText_;  // the text of the previous slot, which a continuing message extends
    QTimer timer_;
};

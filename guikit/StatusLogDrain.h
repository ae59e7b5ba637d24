#pragma once
// Moves the logger's waiting messages into a message window on the GUI thread, every 250 ms:
// message-box texts (kind 6) stay in the file only; the window keeps its newest 1024 lines and
// scrolls to show them. Each line gets its colour from what it says (StatusLog::LineColor) and
// is wrapped to the window's width.
#include <QFontMetrics>
#include <QObject>
#include <QStringList>
#include <QTimer>

class CColorListBox;
class StatusLog;

class StatusLogDrain : public QObject {
    Q_OBJECT

public:
    static constexpr int kPeriodMs = 250;
    static constexpr int kMaxLines = 1024;
    static constexpr int kLinesAboveNewest = 7;
    static constexpr int kHorizontalExtent = 500;  // pixels

    // Both must outlive the drain. Lives on (and must be made on) the window's thread.
    StatusLogDrain(StatusLog& log, CColorListBox& window, QObject* parent = nullptr);

    void Start() { timer_.start(); }
    void Stop() { timer_.stop(); }
    // One timer round; returns the number of messages taken.
    int DrainNow();
    // The line in pieces that fit `width` pixels (broken at a blank where there is one, the
    // further pieces indented by five blanks); the line whole when it fits or the width is not
    // known yet.
    static QStringList WrapToWidth(const QString& line, const QFontMetrics& metrics, int width);

private:
    StatusLog& log_;
    CColorListBox& window_;
    QTimer timer_;
};

#pragma once
// The message drain of the programs that log through StatusLog: every 250 ms, message-box texts
// (kind 6) stay in the file only; the window keeps its newest 1024 lines and scrolls to show
// them. Each line gets its colour from what it says (StatusLog::LineColor) and is wrapped to
// the window's width.
#include "guikit/MessageDrain.h"

class StatusLog;

class StatusLogDrain : public MessageDrain {
    Q_OBJECT

public:
    static constexpr int kPeriodMs = 250;
    static constexpr int kMaxLines = 1024;
    static constexpr int kLinesAboveNewest = 7;
    static constexpr int kHorizontalExtent = 500;  // pixels

    // Both must outlive the drain. Lives on (and must be made on) the window's thread.
    StatusLogDrain(StatusLog& log, CColorListBox& window, QObject* parent = nullptr);

    // The policy above, for a drain of StatusLog messages built by hand.
    static DrainPolicy StatusLogPolicy();
    // Takes StatusLog's waiting messages as the drain's source.
    static Source StatusLogSource(StatusLog& log);
};

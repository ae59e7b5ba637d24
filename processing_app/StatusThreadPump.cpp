/*
 * Empties the logger's queue on each timer tick or direct PumpNow call, keeping the last shown
 * text between calls so a continuing message can extend a line from an earlier round.
 */
#include "processing_app/StatusThreadPump.h"

#include <array>

#include "guikit/AppMessage.h"
#include "guikit/CColorListBox.h"
#include "processing_app/StatusThread.h"

StatusThreadPump::StatusThreadPump(StatusThread& log, CColorListBox* window, QObject* mainWindow, QObject* parent)
    : QObject(parent), log_(log), window_(window), mainWindow_(mainWindow)
{
    timer_.setInterval(kPeriodMs);
    connect(&timer_, &QTimer::timeout, this, [this] { PumpNow(); });
}

int StatusThreadPump::PumpNow()
{
    if (!window_)
        return 0;  // without a window the messages wait
    int shown = 0;
    std::array<char, 256> slot{};
    uint8_t level = 0;
    bool continues = false;
    while (log_.NextMessage(slot, level, continues)) {
        QString text = QString::fromLatin1(slot.data());
        const int lines = window_->GetCount();
        if (continues) {
            window_->DeleteString(lines - 1);
            text = (lastText_ + QLatin1Char(' ') + text).left(255);
        }
        if (lines >= kMaxLines)
            window_->DeleteString(0);
        if (window_->AddLine(text, StatusThread::LevelColor(level)) < 0)
            window_->DeleteString(0);
        // The count predates this message's changes: at 20 lines a new message lands at index 20
        // and the top becomes 13, seven above it; short lists stay at 0.
        window_->SetTopIndex(std::max(lines - kLinesAboveNewest, 0));
        window_->SetHorizontalExtent(kHorizontalExtent);
        // Keeps the joined text, so successive pieces A, B, C grow into "A B C".
        lastText_ = text;
        ++shown;
        if (mainWindow_)
            guikit::SendAppMessage(mainWindow_, kMessageShown);
    }
    return shown;
}

/*
 * Feeds the logger's messages to the list window through the MessageDrain base, which calls the
 * lambda given here until it returns false. After each shown line the callback measures the
 * window's last entry, schedules a width fit and notifies the main window. The fit has to come
 * after the round, since the round sets its own extent.
 */
#include "processing_app/window/StatusThreadPump.h"

#include <QTimer>

#include <algorithm>
#include <array>

#include "guikit/CColorListBox.h"

#include "guikit/AppMessage.h"
#include "processing_app/StatusThread.h"

namespace {

DrainPolicy PumpPolicy()
{
    DrainPolicy policy;
    policy.periodMs = StatusThreadPump::kPeriodMs;
    policy.maxLines = StatusThreadPump::kMaxLines;
    policy.linesAboveNewest = StatusThreadPump::kLinesAboveNewest;
    policy.horizontalExtent = StatusThreadPump::kHorizontalExtent;
    policy.longLines = DrainPolicy::LongLines::Continue;
    return policy;
}

}  // namespace

StatusThreadPump::StatusThreadPump(StatusThread& log, CColorListBox* window, QObject* mainWindow, QObject* parent)
    : MessageDrain(
          [&log](DrainedMessage& message) {
              std::array<char, 256> slot{};
              uint8_t level = 0;
              bool continues = false;
              if (!log.NextMessage(slot, level, continues))
                  return false;
              message.text = QString::fromUtf8(slot.data());
              message.color = StatusThread::LevelColor(level);
              message.continues = continues;
              message.hidden = false;
              return true;
          },
          window, PumpPolicy(), parent),
      mainWindow_(mainWindow),
      window_(window)
{
    SetOnShown([this] {
        if (window_ && window_->GetCount() > 0) {
            // The text's width and a few characters' room for the item's margins.
            const int width = window_->fontMetrics().horizontalAdvance(window_->GetText(window_->GetCount() - 1)) +
                              window_->fontMetrics().averageCharWidth() * 2;
            // The width only grows: after a line of 620 pixels, one of 480 leaves it at 620.
            widest_ = std::max(widest_, width);
            // The round ends by setting the policy's extent: the fit follows it.
            if (!fitPending_) {
                // One queued fit serves a whole round; the flag stays set until FitExtent clears
                // it.
                fitPending_ = true;
                QTimer::singleShot(0, this, [this] { FitExtent(); });
            }
        }
        if (mainWindow_)
            guikit::SendAppMessage(mainWindow_, kMessageShown);
    });
}

int StatusThreadPump::PumpNow()
{
    const int shown = DrainNow();
    // Fits at once, so the caller need not return to the event loop first. A fit still queued then
    // finds the extent already right and changes nothing.
    FitExtent();
    return shown;
}

void StatusThreadPump::FitExtent()
{
    fitPending_ = false;
    if (window_ && window_->HorizontalExtent() != widest_)
        window_->SetHorizontalExtent(widest_);
}

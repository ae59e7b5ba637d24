#include "processing_app/window/StatusThreadPump.h"

#include <array>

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
              message.text = QString::fromLatin1(slot.data());
              message.color = StatusThread::LevelColor(level);
              message.continues = continues;
              message.hidden = false;
              return true;
          },
          window, PumpPolicy(), parent),
      mainWindow_(mainWindow)
{
    SetOnShown([this] {
        if (mainWindow_)
            guikit::SendAppMessage(mainWindow_, kMessageShown);
    });
}

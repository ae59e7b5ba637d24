/*
 * Connects a StatusLog to the general MessageDrain by supplying a policy and a source that hands
 * over one message per call.
 */
#include "guikit/StatusLogDrain.h"

#include <array>

#include "guikit/StatusLog.h"

// Both helpers are static because they run before the base class is constructed.
StatusLogDrain::StatusLogDrain(StatusLog& log, CColorListBox& window, QObject* parent)
    : MessageDrain(StatusLogSource(log), &window, StatusLogPolicy(), parent)
{}

DrainPolicy StatusLogDrain::StatusLogPolicy()
{
    DrainPolicy policy;
    policy.periodMs = kPeriodMs;
    policy.maxLines = kMaxLines;
    policy.linesAboveNewest = kLinesAboveNewest;
    policy.horizontalExtent = kHorizontalExtent;
    policy.longLines = DrainPolicy::LongLines::Wrap;
    return policy;
}

MessageDrain::Source StatusLogDrain::StatusLogSource(StatusLog& log)
{
    return [&log](DrainedMessage& message) {
        std::array<char, StatusLog::kSlotChars> text{};
        uint8_t kind = 0;
        if (!log.NextMessage(text, kind))
            return false;
        // A message-box text is still taken from the ring, which frees its slot, and is only
        // marked hidden.
        message.hidden = kind == StatusLog::kKindMessageBox;
        message.color = StatusLog::LineColor(kind, text.data());
        message.text = QString::fromLatin1(text.data());
        // Each slot counts as a line of its own, even one that AddMessage split off a longer
        // message.
        message.continues = false;
        return true;
    };
}

#include "guikit/StatusLogDrain.h"

#include "guikit/CColorListBox.h"
#include "guikit/StatusLog.h"

#include <array>

StatusLogDrain::StatusLogDrain(StatusLog& log, CColorListBox& window, QObject* parent)
    : QObject(parent), log_(log), window_(window)
{
    timer_.setInterval(kPeriodMs);
    connect(&timer_, &QTimer::timeout, this, [this] { DrainNow(); });
}

int StatusLogDrain::DrainNow()
{
    int taken = 0;
    std::array<char, StatusLog::kSlotChars> text{};
    uint8_t kind = 0;
    while (log_.NextMessage(text, kind)) {
        ++taken;
        if (kind == StatusLog::kKindMessageBox)
            continue;
        window_.AppendKeepingLast(QString::fromLatin1(text.data()), StatusLog::KindColor(kind), kMaxLines,
                                  kLinesAboveNewest);
    }
    if (taken > 0)
        window_.SetHorizontalExtent(kHorizontalExtent);
    return taken;
}

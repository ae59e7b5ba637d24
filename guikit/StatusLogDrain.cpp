#include "guikit/StatusLogDrain.h"

#include "guikit/CColorListBox.h"
#include "guikit/StatusLog.h"

#include <algorithm>
#include <array>

StatusLogDrain::StatusLogDrain(StatusLog& log, CColorListBox& window, QObject* parent)
    : QObject(parent), log_(log), window_(window)
{
    timer_.setInterval(kPeriodMs);
    connect(&timer_, &QTimer::timeout, this, [this] { DrainNow(); });
}

QStringList StatusLogDrain::WrapToWidth(const QString& line, const QFontMetrics& metrics, int width)
{
    static const QString kIndent(5, ' ');
    // A window not laid out yet has no width to wrap to.
    if (width < 20 * metrics.averageCharWidth() || metrics.horizontalAdvance(line) <= width)
        return {line};
    QStringList parts;
    QString rest = line;
    bool first = true;
    while (!rest.isEmpty()) {
        const QString lead = first ? QString() : kIndent;
        int fits = 0;
        while (fits < rest.size() && metrics.horizontalAdvance(lead + rest.left(fits + 1)) <= width)
            ++fits;
        if (fits >= rest.size()) {
            parts << lead + rest;
            break;
        }
        fits = std::max(fits, 1);
        const int blank = rest.lastIndexOf(' ', fits - 1);
        const int cut = blank > fits / 2 ? blank + 1 : fits;
        parts << lead + rest.left(cut);
        rest = rest.mid(cut);
        first = false;
    }
    return parts;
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
        const uint32_t color = StatusLog::LineColor(kind, text.data());
        // A line wider than the window goes on in the next one instead of being clipped.
        for (const QString& part : WrapToWidth(QString::fromLatin1(text.data()), window_.fontMetrics(),
                                               window_.viewport()->width()))
            window_.AppendKeepingLast(part, color, kMaxLines, kLinesAboveNewest);
    }
    if (taken > 0)
        window_.SetHorizontalExtent(kHorizontalExtent);
    return taken;
}

/*
 * Empties a message source into a list window, once per timer tick or on a direct call to
 * DrainNow. Each visible message is either wrapped to the window's width or kept whole and
 * possibly joined to the line before, as the policy says. The window is held by a guarded pointer,
 * so its deletion stops the draining and leaves the remaining messages with the source.
 */
#include "guikit/MessageDrain.h"

#include <algorithm>
#include <utility>

#include "guikit/CColorListBox.h"

MessageDrain::MessageDrain(Source source, CColorListBox* window, DrainPolicy policy, QObject* parent)
    : QObject(parent), source_(std::move(source)), window_(window), policy_(policy)
{
    timer_.setInterval(policy_.periodMs);
    connect(&timer_, &QTimer::timeout, this, [this] { DrainNow(); });
}

QStringList MessageDrain::WrapToWidth(const QString& line, const QFontMetrics& metrics, int width)
{
    static const QString kIndent(5, ' ');
    // A window not laid out yet has no width to wrap to.
    if (width < 20 * metrics.averageCharWidth() || metrics.horizontalAdvance(line) <= width)
        return {line};
    QStringList parts;
    QString rest = line;
    bool first = true;
    // Each round takes the longest start of the rest that fits, measured with the indent included.
    // At least one character is taken even if none fits, so the loop ends.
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
        // Breaks after the last blank only if it lies in the second half. With 20 characters
        // fitting, a blank at 15 cuts at 16, but one at 8 is passed over and the word is cut at
        // 20.
        const int cut = blank > fits / 2 ? blank + 1 : fits;
        parts << lead + rest.left(cut);
        rest = rest.mid(cut);
        first = false;
    }
    return parts;
}

int MessageDrain::DrainNow()
{
    if (!window_)
        return 0;  // without a window the messages wait
    int taken = 0;
    DrainedMessage message;
    // The same object is filled in each round, so a field the source leaves alone keeps the
    // previous message's value.
    while (source_(message)) {
        ++taken;
        if (message.hidden)
            continue;
        if (policy_.longLines == DrainPolicy::LongLines::Wrap)
            ShowWrapped(message);
        else
            ShowContinued(message);
        if (onShown_)
            onShown_();
        // A callback may have closed the window.
        if (!window_)
            return taken;
    }
    if (taken > 0)
        window_->SetHorizontalExtent(policy_.horizontalExtent);
    return taken;
}

void MessageDrain::ShowWrapped(const DrainedMessage& message)
{
    for (const QString& part : WrapToWidth(message.text, window_->fontMetrics(), window_->viewport()->width()))
        window_->AppendKeepingLast(part, message.color, policy_.maxLines, policy_.linesAboveNewest);
}

void MessageDrain::ShowContinued(const DrainedMessage& message)
{
    QString text = message.text;
    // The count before a continued line is taken away: the trim and the scroll go by it.
    const int lines = window_->GetCount();
    if (message.continues) {
        window_->DeleteString(lines - 1);
        text = (lastText_ + QLatin1Char(' ') + text).left(255);
    }
    if (lines >= policy_.maxLines)
        window_->DeleteString(0);
    if (window_->AddLine(text, message.color) < 0)
        window_->DeleteString(0);
    window_->SetTopIndex(std::max(lines - policy_.linesAboveNewest, 0));
    lastText_ = text;
}

#pragma once
// Paths and long words as a message box or a narrow label can show them. Both count characters
// (Unicode code points), never bytes or UTF-16 units, so a name in Cyrillic, Greek or CJK is never
// cut inside a character.
//
// WrappableText: a message box wraps its text at spaces only and is narrower than the screen, so a
// long path would be cut at its edge. A zero-width space after each '/' and within any run of 32
// characters without a break lets the box wrap it; the text reads the same. For what is shown
// only: the text itself (logs, standard error) keeps no such characters.
//
// ShortenedPath: a path of more than `maxCharacters` characters as its beginning and its end with
// "…" between them, at most `maxCharacters` characters in all. The cuts fall at a '/' where one is
// near, so the folder names shown are whole, and the file name at the end is whole unless it alone
// is longer than the end's share.
#include <QChar>
#include <QList>
#include <QString>

#include <algorithm>

namespace guikit {

inline QString WrappableText(const QString& text)
{
    constexpr int kLongestRun = 32;
    const QChar breakHere(0x200B);
    QString out;
    out.reserve(text.size() + text.size() / 8);
    int run = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        out += c;
        // A surrogate pair is one character: no break between its halves.
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            out += text.at(++i);
        run = c.isSpace() ? 0 : run + 1;
        if (c == QLatin1Char('/') || run == kLongestRun) {
            out += breakHere;
            run = 0;
        }
    }
    return out;
}

inline QString ShortenedPath(const QString& path, int maxCharacters)
{
    const QList<uint> chars = path.toUcs4();
    const auto n = static_cast<int>(chars.size());
    if (n <= maxCharacters || maxCharacters < 8)
        return path;
    const int room = maxCharacters - 1;  // the "…"
    const int headRoom = room * 2 / 5;
    const int tailRoom = room - headRoom;
    // The beginning ends after a '/' and the end begins with one, unless that would give up more
    // than half of its share.
    int head = headRoom;
    for (int i = headRoom - 1; i >= headRoom / 2; --i)
        if (chars[i] == uint{'/'}) {
            head = i + 1;
            break;
        }
    int tail = n - tailRoom;
    for (int i = tail; i < n - tailRoom / 2; ++i)
        if (chars[i] == uint{'/'}) {
            tail = i;
            break;
        }
    const auto* text = reinterpret_cast<const char32_t*>(chars.constData());
    return QString::fromUcs4(text, head) + QChar(0x2026) + QString::fromUcs4(text + tail, n - tail);
}

}  // namespace guikit

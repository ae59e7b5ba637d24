#pragma once
// A message as a message box shows it: the box wraps its text at spaces only and is narrower
// than the screen, so a long path would be cut at its edge. A zero-width space after each '/'
// and within any run of 32 characters without a break lets the box wrap it; the text reads the
// same.
#include <QString>

namespace ruve {

inline QString WrappableText(const QString& text)
{
    constexpr int kLongestRun = 32;
    const QChar breakHere(0x200B);
    QString out;
    out.reserve(text.size() + text.size() / 8);
    int run = 0;
    for (const QChar c : text) {
        out += c;
        run = c.isSpace() ? 0 : run + 1;
        if (c == QLatin1Char('/') || run == kLongestRun) {
            out += breakHere;
            run = 0;
        }
    }
    return out;
}

}  // namespace ruve

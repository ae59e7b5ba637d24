#pragma once
// Texts as the windows show them: a message box's long paths wrap at their '/'
// (guikit/PathText.h); the frame's texts are limited in characters, never in bytes, so a name in
// CJK, Cyrillic or Greek is never cut inside a character.
#include <cstddef>
#include <string>
#include <string_view>

#include "guikit/PathText.h"

namespace ruve {

using guikit::WrappableText;

// Characters of UTF-8 text (bytes that begin a character).
inline std::size_t Utf8Characters(std::string_view text)
{
    std::size_t n = 0;
    for (const char c : text)
        n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

// The first `characters` characters of UTF-8 text, whole.
inline std::string Utf8Prefix(std::string_view text, std::size_t characters)
{
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && seen++ == characters)
            return std::string(text.substr(0, i));
    return std::string(text);
}

}  // namespace ruve

#pragma once
// Recordings and their outputs are told apart without regard to case, as the folders the
// outputs are copied to may not tell case apart; in ASCII, whatever the locale says of other
// letters.
#include <algorithm>
#include <string>

namespace name_case {

inline std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    });
    return text;
}

}  // namespace name_case

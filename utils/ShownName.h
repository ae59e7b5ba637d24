#pragma once
// A recording's name in a line of a log or of results, where each recording has one line: as it
// stands, or, holding a line break (which would split its line in two), in the shell's $'...'
// form, as a script that reads the lines gives it too. Other text of such a line (a reason may
// name the recording's files) has its line breaks written "\n" and "\r".
#include <string>
#include <string_view>

inline std::string ShownName(std::string_view name)
{
    if (name.find_first_of("\n\r") == std::string_view::npos)
        return std::string(name);
    std::string text = "$'";
    for (const char c : name) {
        if (c == '\n')
            text += "\\n";
        else if (c == '\r')
            text += "\\r";
        else if (c == '\\' || c == '\'')
            text += std::string("\\") + c;
        else
            text += c;
    }
    return text + "'";
}

inline std::string OneLine(std::string_view text)
{
    std::string line;
    line.reserve(text.size());
    for (const char c : text) {
        if (c == '\n')
            line += "\\n";
        else if (c == '\r')
            line += "\\r";
        else
            line += c;
    }
    return line;
}

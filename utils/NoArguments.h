#pragma once
// The command line of a window program that takes no arguments (Fenwel, Tarvo_Test): --help
// answers with the usage text, anything else is refused with exit status 2, as in every tool.
// Checked before the window system is needed, so both answer on a terminal without a display.
// Header-only: the window programs that use it link nothing more for it.
#include <cstdio>
#include <cstring>
#include <optional>

namespace cmdline {

// The exit status when the program is to end at once; nothing when it goes on to its window.
inline std::optional<int> RefuseArguments(int argc, char** argv, const char* program, const char* usage)
{
    if (argc < 2)
        return std::nullopt;
    const bool help = argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0);
    if (!help)
        std::fprintf(stderr, "%s: %s refused: %s takes no arguments\n", program, argv[1], program);
    std::fputs(usage, help ? stdout : stderr);
    return help ? 0 : 2;
}

}  // namespace cmdline

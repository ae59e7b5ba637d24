#pragma once
// The command line of a window program that takes no arguments (Fenwel, Tarvo_Test): --help
// answers with the usage text on standard output, anything else is refused with one line on
// standard error and exit status 2, as in every tool.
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
    if (!help) {
        std::fprintf(stderr, "%s: %s refused: %s takes no arguments (%s --help tells more)\n", program, argv[1],
                     program, program);
        return 2;
    }
    std::fputs(usage, stdout);
    return 0;
}

}  // namespace cmdline

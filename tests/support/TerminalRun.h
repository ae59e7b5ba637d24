#pragma once
// Runs one of our programs as a user does on a terminal without a window system: DISPLAY,
// WAYLAND_DISPLAY and QT_QPA_PLATFORM unset, standard input from /dev/null, standard output
// and standard error caught apart (in files in `root`, which is also KVD_ROOT).
#include <filesystem>
#include <string>

struct TerminalRun {
    int exitCode = -1;  // -1 when the program did not exit normally (a signal, an abort)
    int signal = 0;     // the signal that ended it, when one did
    std::string out;
    std::string err;
};

// `arguments` is shell text: quote paths in it.
TerminalRun RunWithoutDisplay(const std::string& program, const std::string& arguments,
                              const std::filesystem::path& root);

// The lines of `text` that hold something.
int NonEmptyLines(const std::string& text);

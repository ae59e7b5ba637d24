/*
 * Runs a program through the shell without display variables, sorts its end into an exit code or a
 * signal, and reads back its two output files.
 */
#include "tests/support/TerminalRun.h"

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace {

std::string ReadAll(const std::filesystem::path& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

TerminalRun RunWithoutDisplay(const std::string& program, const std::string& arguments,
                              const std::filesystem::path& root)
{
    const std::filesystem::path out = root / "terminal.out";
    const std::filesystem::path err = root / "terminal.err";
    // The variables are removed with env -u because the shell would otherwise pass on those of the
    // test's own session.
    const std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM KVD_ROOT='" + root.string() +
                                "' '" + program + "' " + arguments + " < /dev/null > '" + out.string() + "' 2> '" +
                                err.string() + "'";
    const int status = std::system(command.c_str());
    TerminalRun run;
    if (WIFSIGNALED(status)) {
        run.signal = WTERMSIG(status);
    } else if (WIFEXITED(status)) {
        // A shell that did not hand over to the program reports its signal as 128 + the signal.
        const int code = WEXITSTATUS(status);
        // An abort seen through the shell gives 134, stored as signal 6 with exitCode left at -1.
        // Code 128 itself still counts as an exit code.
        if (code > 128) {
            run.signal = code - 128;
        } else {
            run.exitCode = code;
        }
    }
    run.out = ReadAll(out);
    run.err = ReadAll(err);
    return run;
}

int NonEmptyLines(const std::string& text)
{
    std::istringstream in(text);
    int n = 0;
    // Lines of only spaces, tabs or carriage returns do not count, so "a\r\n\r\nb" gives 2.
    for (std::string line; std::getline(in, line);)
        if (line.find_first_not_of(" \t\r") != std::string::npos)
            ++n;
    return n;
}

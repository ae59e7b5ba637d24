#pragma once
// The command line of a CLI11 tool, answered as every tool of the suite answers it: --help
// prints the usage on standard output (exit 0); anything refused is one line on standard error
// that names what was wrong (exit 2). An argument the tool does not know is named before a
// missing required one: "--bogus" alone is an unknown option, not a missing folder.
// Header-only, so the tools that use it link nothing more for it.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <optional>
#include <string>

namespace cmdline {

// Parses `app`; the exit status when the program is to end at once, nothing when it goes on.
inline std::optional<int> ParseOrRefuse(CLI::App& app, int argc, char** argv, const std::string& program)
{
    app.allow_extras();
    app.failure_message([program](const CLI::App*, const CLI::Error& e) {
        return program + ": " + e.what() + " (" + program + " --help lists the options)\n";
    });
    const auto refuseUnknown = [&]() -> std::optional<int> {
        if (app.remaining().empty())
            return std::nullopt;
        std::fprintf(stderr, "%s: %s is not an option or argument of %s (%s --help lists them)\n", program.c_str(),
                     app.remaining().front().c_str(), program.c_str(), program.c_str());
        return 2;
    };
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0)
            return app.exit(e);  // --help
        if (const std::optional<int> unknown = refuseUnknown())
            return unknown;
        app.exit(e);
        return 2;
    }
    return refuseUnknown();
}

}  // namespace cmdline

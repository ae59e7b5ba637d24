#pragma once
// A table of command lines for one program, each run on a terminal without a display
// (RunWithoutDisplay): an answer (exit 0) has `text` on standard output and nothing on standard
// error; a refusal (exit 2) has nothing on standard output and one line on standard error that
// holds `text` (the argument it names).
#include <gtest/gtest.h>

#include <filesystem>
#include <span>
#include <string>

#include "tests/support/TerminalRun.h"

struct CommandLineCase {
    const char* arguments;  // shell text
    int exitCode;           // 0 or 2
    const char* text;
};

inline void ExpectCommandLineAnswers(const std::string& program, std::span<const CommandLineCase> cases,
                                     const std::filesystem::path& root)
{
    for (const CommandLineCase& c : cases) {
        SCOPED_TRACE(program + " " + c.arguments);
        const TerminalRun run = RunWithoutDisplay(program, c.arguments, root);
        EXPECT_EQ(run.signal, 0) << run.err;
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
        if (c.exitCode == 0) {
            EXPECT_NE(run.out.find(c.text), std::string::npos) << run.out;
            EXPECT_EQ(run.err, "");
        } else {
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(NonEmptyLines(run.err), 1) << run.err;
            EXPECT_NE(run.err.find(c.text), std::string::npos) << run.err;
        }
    }
}

#pragma once
// Runs one of our programs as a user does, through the shell, with KVD_ROOT set to a test's
// folder; standard output and error are caught together in a file there.
#include <filesystem>
#include <string>

struct ProgramRun {
    int exitCode = -1;  // -1 when the program did not exit normally
    std::string output;
};

// `arguments` is shell text: quote paths in it.
ProgramRun RunWithKvdRoot(const std::string& program, const std::string& arguments, const std::filesystem::path& root,
                          const std::string& logName = "program.log");

// The same with variables set for the program alone: `environment` is shell text such as
// "QT_QPA_PLATFORM=offscreen " (a trailing space), put before the program.
ProgramRun RunWithEnvironment(const std::string& environment, const std::string& program,
                              const std::string& arguments, const std::filesystem::path& root,
                              const std::string& logName = "program.log");

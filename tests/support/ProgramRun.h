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

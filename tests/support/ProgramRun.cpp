/*
 * Joins the environment text, the quoted program and its arguments into one shell line, waits for
 * it to end and reads the log back as the output.
 */
#include "tests/support/ProgramRun.h"

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

ProgramRun RunWithEnvironment(const std::string& environment, const std::string& program, const std::string& arguments,
               const std::filesystem::path& root, const std::string& logName)
{
    const std::filesystem::path log = root / logName;
    // Standard error is joined after standard output already goes to the log; in the other order
    // it would miss the file.
    const std::string command = environment + "KVD_ROOT='" + root.string() + "' '" + program + "' " + arguments +
                                " > '" + log.string() + "' 2>&1";
    const int status = std::system(command.c_str());
    ProgramRun run;
    // WEXITSTATUS has a meaning only after a normal exit, hence the test first.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream in(log);
    run.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return run;
}

ProgramRun RunWithKvdRoot(const std::string& program, const std::string& arguments, const std::filesystem::path& root,
                          const std::string& logName)
{
    return RunWithEnvironment("", program, arguments, root, logName);
}

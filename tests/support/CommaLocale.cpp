#include "tests/support/CommaLocale.h"

#include "tests/support/TestPaths.h"

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace commalocale {
namespace {

constexpr const char* kName = "de_DE.UTF-8";

// localedef, run without a shell; its exit status (warnings give 1 with the locale written).
int RunLocaledef(const std::filesystem::path& target)
{
    const pid_t child = ::fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        const std::string out = target.string();
        ::execlp("localedef", "localedef", "--no-archive", "-c", "-i", "de_DE", "-f", "UTF-8", out.c_str(),
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// The locale folder, compiled once per build tree; a temporary name then a rename, so tests
// running side by side never see half a locale.
std::string MakeLocale(std::filesystem::path& folder)
{
    namespace fs = std::filesystem;
    folder = testpaths::BinaryDir() / "test-locales";
    std::error_code ec;
    if (fs::exists(folder / kName / "LC_NUMERIC", ec))
        return {};
    fs::create_directories(folder, ec);
    const fs::path partial = folder / (std::string(kName) + ".part" + std::to_string(::getpid()));
    const int status = RunLocaledef(partial);
    if (status == 127)
        return "localedef is not installed (package libc-bin; the sources come with the package locales)";
    if (status < 0 || status > 1 || !fs::exists(partial / "LC_NUMERIC", ec)) {
        fs::remove_all(partial, ec);
        return "localedef could not compile de_DE.UTF-8 (are the locale sources of the package locales "
               "installed?)";
    }
    fs::rename(partial, folder / kName, ec);
    if (ec)
        fs::remove_all(partial, ec);  // another test made it first
    return {};
}

}  // namespace

namespace {

// LOCPATH before the first Use, put back by Restore.
bool g_locpathSet = false;
std::optional<std::string> g_previousLocpath;

}  // namespace

std::string Use()
{
    std::filesystem::path folder;
    if (std::string why = MakeLocale(folder); !why.empty())
        return why;
    if (!g_locpathSet) {
        const char* previous = std::getenv("LOCPATH");
        g_previousLocpath = previous ? std::optional<std::string>(previous) : std::nullopt;
        g_locpathSet = true;
    }
    ::setenv("LOCPATH", folder.c_str(), 1);
    if (!std::setlocale(LC_ALL, kName))
        return "the C library did not take the compiled de_DE.UTF-8 locale";
    const std::lconv* conventions = std::localeconv();
    if (!conventions || std::string(conventions->decimal_point) != ",") {
        Restore();
        return "the compiled locale does not use a decimal comma";
    }
    return {};
}

void Restore()
{
    std::setlocale(LC_ALL, "C");
    // The programs later tests start inherit the environment: they get the LOCPATH this process
    // had (under ours the C library's locale set-up in a child leaks a little, which the leak
    // checker reports as the child's).
    if (g_locpathSet) {
        if (g_previousLocpath)
            ::setenv("LOCPATH", g_previousLocpath->c_str(), 1);
        else
            ::unsetenv("LOCPATH");
        g_locpathSet = false;
    }
}

}  // namespace commalocale

/*
 * Builds a per-user lock path and tries once, at construction, to take the lock on it; the outcome
 * is read afterwards through the accessors.
 */
#include "sensor_gui/window/SingleInstanceGuard.h"

#include <cstdlib>

#include <unistd.h>

SingleInstanceGuard::SingleInstanceGuard() : SingleInstanceGuard(DefaultLockPath()) {}

SingleInstanceGuard::SingleInstanceGuard(std::filesystem::path lockFile)
    : path_(std::move(lockFile)), mutex_(platform::NamedMutex::LockFile{path_})
{
    mutex_.TryAcquire();
}

std::filesystem::path SingleInstanceGuard::DefaultLockPath()
{
    const std::string name = "kvd-gui-" + std::to_string(::getuid()) + ".lock";
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime && std::filesystem::is_directory(runtime))
        return std::filesystem::path(runtime) / name;
    // With an error_code, a missing temporary folder does not throw; /tmp stands in.
    std::error_code ec;
    std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
    if (ec)
        temp = "/tmp";
    return temp / name;
}

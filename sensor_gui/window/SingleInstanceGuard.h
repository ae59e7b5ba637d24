#pragma once
// One running GUI per user: an exclusive advisory lock (flock) on a per-user lock file, held
// for the life of the process. The kernel drops the lock when the process ends, however it
// ends, so a crashed GUI never blocks the next start. Only the user's own processes can take
// the lock: the file lives in the user's runtime folder ($XDG_RUNTIME_DIR, mode 0700), else in
// the temporary folder under a name with the user's id, created with mode 0600.
#include <filesystem>
#include <string>

#include "platform/NamedMutex.h"

class SingleInstanceGuard {
public:
    static constexpr const char* kAlreadyRunningText = "ERROR!  Another instance of the KVD GUI is already running!";

    // Takes the lock on the default file (DefaultLockPath()).
    SingleInstanceGuard();
    explicit SingleInstanceGuard(std::filesystem::path lockFile);

    // True when this process holds the lock.
    bool Acquired() const { return mutex_.Held(); }
    // True when another process holds it (false also when the file could not be opened).
    bool AnotherInstanceRunning() const { return mutex_.HeldElsewhere(); }
    // Why the lock could not be taken when no other instance holds it.
    const std::string& Error() const { return mutex_.Error(); }
    const std::filesystem::path& LockFile() const { return path_; }

    static std::filesystem::path DefaultLockPath();

private:
    std::filesystem::path path_;
    platform::NamedMutex mutex_;  // released with the object, or by the kernel with the process
};

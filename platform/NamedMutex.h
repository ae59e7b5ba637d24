#pragma once
// The Win32 named mutex a GUI takes to allow only one instance of itself. Here: an exclusive
// flock on a lock file named after the mutex, in $KVD_ROOT/locks (or /tmp when KVD_ROOT is not
// set). The lock goes with the process, so a crashed instance never blocks the next start.
#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

class NamedMutex {
public:
    explicit NamedMutex(std::string_view name);
    // The mutex on a lock file the caller names (e.g. one in the user's runtime folder).
    struct LockFile {
        std::filesystem::path path;
    };
    explicit NamedMutex(LockFile file);
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    // True when this object now holds the mutex; false when another holder has it (the
    // Win32 ERROR_ALREADY_EXISTS case) or the lock file cannot be made.
    bool TryAcquire();
    void Release();
    bool Held() const { return fd_ >= 0; }
    // After a failed TryAcquire: another holder has it, or else why the lock file failed.
    bool HeldElsewhere() const { return heldElsewhere_; }
    const std::string& Error() const { return error_; }
    const std::string& LockFilePath() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
    bool heldElsewhere_ = false;
    std::string error_;
};

}  // namespace platform

#pragma once
// One job at a time in a target folder. Two programs processing into one folder would work
// through the same recordings twice and race each other's renames; the first takes the folder's
// lock file ".quillomat.lock" (an advisory lock of the whole file, held until the object goes or
// the process ends, so a crashed job never leaves the folder locked) and writes its process id
// into it; a second job waits until the first has ended, after saying whom it waits for. The
// holder removes the file as it lets go, so a finished job leaves nothing behind; a leftover
// file of a crashed job locks nothing.
#include <filesystem>
#include <functional>
#include <string>

class FolderLock {
public:
    static constexpr const char* kFileName = ".quillomat.lock";

    FolderLock() = default;
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    // Takes the lock of `folder` without waiting; false when another job holds it (`holder`
    // then names it, "process N") or the lock file cannot be made (`error` says why).
    bool TryTake(const std::filesystem::path& folder, std::string& holder, std::string& error);
    // Takes the lock of `folder`, waiting as long as another job holds it; `waiting` is called
    // once, with the holder, before the wait. False only when the lock file cannot be made.
    bool Take(const std::filesystem::path& folder, const std::function<void(const std::string&)>& waiting,
              std::string& error);
    void Release();
    bool Held() const { return fd_ >= 0; }

private:
    bool Lock(const std::filesystem::path& folder, bool wait, std::string& holder, std::string& error);
    bool Open(const std::filesystem::path& folder, std::string& error);
    bool LockedFileIsTheNamedOne() const;
    void WriteOwner();

    std::filesystem::path path_;
    int fd_ = -1;
    bool locked_ = false;
};

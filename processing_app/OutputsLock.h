#pragma once
// One job at a time on a recording's outputs. Jobs on one target folder - the folder pass, any
// number of quillomat_cli runs, each task of a batch job on whatever host shares the folder - may
// run side by side as long as each works on recordings of its own; two jobs making the same
// output files would race each other's renames, so the job that makes a recording's outputs
// holds their lock until it has recorded them, and a second job on that recording waits, after
// saying for whom.
//
// The lock is the hidden file ".<output name>.quillomat.lock" in the outputs' folder (the output
// name in lower case, as outputs are told apart), holding "process <pid> on host <name>". A job
// writes that text into a file of its own, locks it, and then links it under the lock's name:
// the link either makes the name or fails, on a local file system and on NFS alike, so no two
// jobs ever hold one name. The holder removes the name as it lets go; a finished job leaves
// nothing behind.
//
// A lock whose holder has gone: the holder locked its file (an open-file-description lock, which
// the kernel lets go when the process ends however it ends) before naming it, so a name whose
// file nobody has locked is a stale lock of a job that died; on this host it is taken over,
// decided by that lock, or - where the file system keeps no such locks - by the named process
// being gone. A lock naming another host is left to that host: its processes cannot be looked at
// from here, and on NFS mounted without locking ("nolock") a free file lock says nothing of
// them. A job waiting on it says whom it waits for, and the file is the one to remove should
// that host have gone down.
#include <filesystem>
#include <functional>
#include <string>

#include "processing/ProcessingSettings.h"

class OutputsLock {
public:
    static constexpr const char* kEnding = ".quillomat.lock";

    // The lock file of the outputs `job` makes of `recording`; empty when the recording does
    // not lie in the job's source folder (it gets no outputs).
    static std::filesystem::path FileOf(const std::filesystem::path& recording, const ProcessingSettings& job);

    OutputsLock() = default;
    ~OutputsLock();
    OutputsLock(const OutputsLock&) = delete;
    OutputsLock& operator=(const OutputsLock&) = delete;

    // Takes the lock `file` without waiting; false when another job holds it (`holder` then
    // names it, "process N on host H") or the lock cannot be made (`error` says why).
    bool TryTake(const std::filesystem::path& file, std::string& holder, std::string& error);
    // Takes the lock `file`, waiting as long as another job holds it; `waiting` is called once,
    // with the holder, before the wait. False only when the lock cannot be made.
    bool Take(const std::filesystem::path& file, const std::function<void(const std::string&)>& waiting,
              std::string& error);
    void Release();
    bool Held() const { return fd_ >= 0; }
    const std::filesystem::path& File() const { return file_; }

private:
    std::filesystem::path file_;
    int fd_ = -1;
};

// This machine's name as the lock files give it.
std::string LockHostName();

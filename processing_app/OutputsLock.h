#pragma once
// One job at a time on a recording's outputs. Jobs on one target folder - the folder pass, any
// number of quillomat_cli runs, each task of a batch job on whatever host shares the folder - may
// run side by side as long as each works on recordings of its own; two jobs making the same
// output files would race each other's renames, so the job that makes a recording's outputs
// holds their lock until it has recorded them, and a second job on that recording waits, after
// saying for whom.
//
// The lock is the hidden file ".<output name>.quillomat.lock" in the outputs' folder (the output
// name in lower case, as outputs are told apart; where that would pass the file system's limit
// of a name, the name's head, a dot and 16 hex digits of FNV-1a 64 of the whole name), holding
// its holder (LockHolder). A job writes
// that text into a file of its own, locks it, and then links it under the lock's name: the link
// either makes the name or fails, on a local file system and on NFS alike, so no two jobs ever
// hold one name. The holder removes the name as it lets go; a finished job leaves nothing behind.
//
// A lock whose holder has gone is taken over, with a line saying so:
// - on this host, decided by the holder's file lock (an open-file-description lock, which the
//   kernel lets go when the process ends however it ends) or - where the file system keeps no
//   such locks - by the named process being gone; a lock written before this host's last boot
//   (its boot id differs) is gone whatever its process number now names;
// - on any host, when the lock names a Slurm job that Slurm (squeue) says has ended.
// Any other lock of another host is waited for: its processes cannot be looked at from here,
// and on NFS mounted without locking ("nolock") a free file lock says nothing of them. The wait
// says, about once a minute, whom it waits for and which file to remove should that job be gone.
// A lock file whose holder cannot be read is damaged: it is named, and not waited for.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "processing/ProcessingSettings.h"

// Who holds a lock, as its file says:
//   process <pid> on host <name><LF>
//   boot <the host's /proc/sys/kernel/random/boot_id><LF>          (when the host has one)
//   slurm job <SLURM_JOB_ID>[ task <task>]<LF>                      (in a Slurm job)
// An older version wrote the first line alone, and reads only it: both read each other's locks.
// Lines of other words are passed over (a later version's).
struct LockHolder {
    long pid = 0;
    std::string host;
    std::string boot;       // empty: not known (an older lock, a host without one)
    std::string slurmJob;   // empty: no Slurm job
    std::string slurmTask;  // SLURM_ARRAY_TASK_ID, else SLURM_PROCID; empty: none

    // "process N on host H", with " (Slurm job J, task T)" where there is one.
    std::string Text() const;
    // The lock file's bytes.
    std::string FileText() const;
    // The holder the text names; none when it names none, `damage` then saying why.
    static std::optional<LockHolder> Parse(std::string_view text, std::string& damage);
    // This job: its process, this host, its boot and its Slurm job and task from the environment.
    static LockHolder ThisJob();
};

class OutputsLock {
public:
    static constexpr const char* kEnding = ".quillomat.lock";

    // The lock file of the outputs `job` makes of `recording`; empty when the recording does
    // not lie in the job's source folder (it gets no outputs).
    static std::filesystem::path FileOf(const std::filesystem::path& recording, const ProcessingSettings& job);

    // The holder's file lock as this host sees it: held, free, or not kept by the file system
    // (NFS without locking).
    enum class HolderLock { Held, Free, NotKept };
    // Why the lock's holder is known to be gone, as `self` sees it (this job); empty while it may
    // still be there. `processAlive` says whether a process of this host runs under a number,
    // `slurmJobEnded` whether Slurm says a job ended (no value: cannot be told).
    static std::string HolderGone(const LockHolder& holder, const LockHolder& self, HolderLock lock,
                                  const std::function<bool(long)>& processAlive,
                                  const std::function<std::optional<bool>(const std::string&)>& slurmJobEnded);

    // What a waiting job is told, first and then about once a minute.
    struct Wait {
        std::string holder;          // LockHolder::Text
        std::filesystem::path file;  // the lock file
        std::chrono::seconds waited{0};
    };
    // The line a job waiting for `recording`'s outputs says: whom it waits for, and which file
    // to remove should that job be gone.
    static std::string WaitText(const std::string& recording, const Wait& wait);

    OutputsLock() = default;
    ~OutputsLock();
    OutputsLock(const OutputsLock&) = delete;
    OutputsLock& operator=(const OutputsLock&) = delete;

    // Takes the lock `file` without waiting; false when another job holds it (`holder` then
    // names it) or the lock cannot be made or is damaged (`error` says why, `holder` empty).
    bool TryTake(const std::filesystem::path& file, std::string& holder, std::string& error);
    // Takes the lock `file`, waiting as long as another job holds it; `waiting` is called before
    // the wait and again every `sayEvery` of it. False only when the lock cannot be made or is
    // damaged.
    bool Take(const std::filesystem::path& file, const std::function<void(const Wait&)>& waiting, std::string& error,
              std::chrono::seconds sayEvery = std::chrono::seconds(60));
    void Release();
    bool Held() const { return fd_ >= 0; }
    const std::filesystem::path& File() const { return file_; }
    // What the last take took over (the lock of a job that is gone, and how that is known);
    // empty when it took a free lock.
    const std::string& TakenOver() const { return takenOver_; }

private:
    std::filesystem::path file_;
    int fd_ = -1;
    std::string takenOver_;
};

// This machine's name as the lock files give it.
std::string LockHostName();
// This machine's boot id (/proc/sys/kernel/random/boot_id); empty where there is none.
std::string LockBootId();

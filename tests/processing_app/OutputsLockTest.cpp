// The lock of a recording's outputs: jobs on different recordings of one target folder hold
// theirs at once, a second job on one recording is told who holds it (process and host), a
// lock left by a job that died on this host is taken over, one of another host is not.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "processing/ProcessingMCoreThread.h"
#include "processing_app/OutputsLock.h"
#include "processing_app/QuillomatSettings.h"
#include "tests/support/BoundedWait.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

std::string Holder(long pid) { return "process " + std::to_string(pid) + " on host " + LockHostName(); }

// The lock file this process writes: its holder line, this boot, no Slurm job (tests run outside one).
std::string OwnLockText(long pid)
{
    return Holder(pid) + "\n" + (LockBootId().empty() ? "" : "boot " + LockBootId() + "\n");
}

std::string Text(const fs::path& file)
{
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Write(const fs::path& file, const std::string& text) { std::ofstream(file) << text; }

// Files of the folder, lock files and their makings among them.
int Files(const fs::path& folder)
{
    int n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder))
        ++n;
    return n;
}

// A process of this host that holds `file` until it is killed; its pid, once it holds it.
pid_t HoldInChild(const fs::path& file)
{
    int ready[2];
    if (::pipe(ready) != 0)
        return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        OutputsLock lock;
        std::string holder, error;
        const char ok = lock.TryTake(file, holder, error) ? '1' : '0';
        (void)!::write(ready[1], &ok, 1);
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char ok = '0';
    const bool told = ::read(ready[0], &ok, 1) == 1;
    ::close(ready[0]);
    if (!told || ok != '1') {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        return -1;
    }
    return child;
}

}  // namespace

TEST(OutputsLock, ARecordingsOutputsHaveTheirOwnLockNamedAsTheOutputsAre)
{
    ProcessingSettings job{};
    CopyTextField(job.SourceFolder, "/survey/in");
    CopyTextField(job.TargetFolder, "/survey/out");
    struct Case {
        const char* recording;
        const char* suffix;
        const char* lock;
    } cases[] = {
        {"/survey/in/0315_1200.raw", "", "/survey/out/.0315_1200.quillomat.lock"},
        // Outputs are told apart without regard to letter case: so are their locks.
        {"/survey/in/Scan.RAW", "", "/survey/out/.scan.quillomat.lock"},
        {"/survey/in/scan.raw", "", "/survey/out/.scan.quillomat.lock"},
        {"/survey/in/sub/0315_1300.raw", "", "/survey/out/sub/.0315_1300.quillomat.lock"},
        {"/survey/in/0315_1200.raw", "C50", "/survey/out/.0315_1200_c50.quillomat.lock"},
        {"/elsewhere/0315_1200.raw", "", ""},  // no outputs, no lock
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.recording);
        CopyTextField(job.FileSuffix, c.suffix);
        EXPECT_EQ(OutputsLock::FileOf(c.recording, job), fs::path(c.lock));
    }
}

// Two recordings: both locks at once. One recording: the second job is told who holds it and
// gets it once the first lets go, which leaves nothing behind.
TEST(OutputsLock, JobsOnOtherRecordingsNeverWaitAndOneRecordingIsOneJobs)
{
    TempDir target;
    const fs::path a = target.Path() / ".a.quillomat.lock", b = target.Path() / ".b.quillomat.lock";
    OutputsLock first, other, second;
    std::string holder, error;
    ASSERT_TRUE(first.TryTake(a, holder, error)) << error;
    EXPECT_TRUE(other.TryTake(b, holder, error)) << "another recording's lock is another lock: " << holder << error;
    EXPECT_EQ(Text(a), OwnLockText(::getpid()));

    EXPECT_FALSE(second.TryTake(a, holder, error));
    EXPECT_EQ(holder, Holder(::getpid()));
    EXPECT_TRUE(error.empty()) << error;
    EXPECT_EQ(Files(target.Path()), 2) << "a refused job leaves nothing of its own";

    first.Release();
    other.Release();
    EXPECT_EQ(Files(target.Path()), 0) << "jobs that let go leave nothing behind";
    holder.clear();
    EXPECT_TRUE(second.TryTake(a, holder, error)) << holder << error;
}

// Locks found in the folder, by who wrote them and whether their file is still locked.
TEST(OutputsLock, AStaleLockOfThisHostIsTakenOverAndAnotherHostsIsNot)
{
    TempDir target;
    const fs::path file = target.Path() / ".scan.quillomat.lock";

    // A process of this host that is gone: its pid, once it has ended.
    const pid_t gone = ::fork();
    if (gone == 0)
        ::_exit(0);
    ASSERT_GT(gone, 0);
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);

    struct Case {
        const char* what;
        std::string text;
        bool takenOver;
        std::string holder;
        std::string error;  // what the refusal says: a damaged lock is named
    } cases[] = {
        {"a job of this host that died", Holder(gone) + "\n", true, "", ""},
        {"this host, its pid now another process's (the lock's file is what tells)", Holder(1) + "\n", true, "", ""},
        {"this host before its last boot", Holder(1) + "\nboot 00000000-0000-4000-8000-000000000000\n", true, "", ""},
        {"another host's", "process 4242 on host survey-node-7\n", false, "process 4242 on host survey-node-7", ""},
        {"another host's, a Slurm task", "process 4242 on host survey-node-7\nboot b\nslurm job 77 task 3\n", false,
         "process 4242 on host survey-node-7 (Slurm job 77, task 3)", ""},
        {"text no job writes", "garbage\n", false, "",
         "the lock " + file.string() + " is damaged (its first line is no \"process <number> on host <name>\")"},
        {"an empty file", "", false, "", "the lock " + file.string() + " is damaged (it is empty)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Write(file, c.text);
        OutputsLock lock;
        std::string holder, error;
        EXPECT_EQ(lock.TryTake(file, holder, error), c.takenOver) << holder << error;
        EXPECT_EQ(holder, c.holder);
        EXPECT_EQ(error.substr(0, c.error.size()), c.error);
        EXPECT_EQ(Text(file), c.takenOver ? OwnLockText(::getpid()) : c.text);
        EXPECT_EQ(lock.TakenOver().empty(), !c.takenOver) << lock.TakenOver();
        lock.Release();
        fs::remove(file);
    }

    // A live job of this host holds it; killed, it leaves its file behind, and that is taken over.
    const pid_t child = HoldInChild(file);
    ASSERT_GT(child, 0);
    OutputsLock lock;
    std::string holder, error;
    EXPECT_FALSE(lock.TryTake(file, holder, error)) << error;
    EXPECT_EQ(holder, Holder(child));
    ::kill(child, SIGKILL);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    EXPECT_EQ(Text(file), OwnLockText(child)) << "the killed job's lock file is left";
    EXPECT_TRUE(lock.TryTake(file, holder, error)) << holder << error;
    EXPECT_EQ(Text(file), OwnLockText(::getpid()));
    EXPECT_EQ(lock.TakenOver(), "took over the lock " + file.string() + " of " + Holder(child) +
                                    ", which is gone (that process ended)");
}

// The lock file's bytes: the holder line older versions read alone, then this job's boot and
// its Slurm job and task. Older locks (the first line alone) are read as they were.
TEST(OutputsLock, TheLockFileGoldenBytesAndOlderLocks)
{
    LockHolder h;
    h.pid = 4242;
    h.host = "survey-node-7";
    EXPECT_EQ(h.FileText(), "process 4242 on host survey-node-7\n");
    EXPECT_EQ(h.Text(), "process 4242 on host survey-node-7");
    h.boot = "8c4f1e2a-2b7d-4f35-9a61-0d3be5f0c4a2";
    h.slurmJob = "123456";
    h.slurmTask = "17";
    const std::string bytes = "process 4242 on host survey-node-7\n"
                              "boot 8c4f1e2a-2b7d-4f35-9a61-0d3be5f0c4a2\n"
                              "slurm job 123456 task 17\n";
    EXPECT_EQ(h.FileText(), bytes);
    EXPECT_EQ(h.Text(), "process 4242 on host survey-node-7 (Slurm job 123456, task 17)");

    std::string damage;
    const std::optional<LockHolder> read = LockHolder::Parse(bytes, damage);
    ASSERT_TRUE(read) << damage;
    EXPECT_EQ(read->FileText(), bytes);
    const std::optional<LockHolder> older = LockHolder::Parse("process 99 on host old-node\n", damage);
    ASSERT_TRUE(older) << damage;
    EXPECT_EQ(older->pid, 99);
    EXPECT_EQ(older->host, "old-node");
    EXPECT_EQ(older->boot, "");
    EXPECT_EQ(older->slurmJob, "");
    const std::optional<LockHolder> later = LockHolder::Parse("process 99 on host n\nfuture word\n", damage);
    EXPECT_TRUE(later) << "a later version's lines are passed over";

    // This job's own, from its environment (the tests run outside Slurm).
    const LockHolder self = LockHolder::ThisJob();
    EXPECT_EQ(self.pid, ::getpid());
    EXPECT_EQ(self.host, LockHostName());
    if (fs::exists("/proc/sys/kernel/random/boot_id")) {
        EXPECT_EQ(self.boot.size(), 36u) << self.boot;
    }
}

// When a holder is known to be gone, by what the lock says and what can be seen of it from here.
TEST(OutputsLock, AHolderIsGoneWhenItsHostRestartedOrSlurmEndedItsJob)
{
    LockHolder self;
    self.pid = 100;
    self.host = "node-1";
    self.boot = "boot-now";
    auto holder = [](const char* host, const char* boot, const char* job) {
        LockHolder h;
        h.pid = 4242;
        h.host = host;
        h.boot = boot;
        h.slurmJob = job;
        return h;
    };
    using L = OutputsLock::HolderLock;
    struct Case {
        const char* what;
        LockHolder holder;
        L lock;
        bool alive;                    // a process of this host runs under its number
        std::optional<bool> ended;     // Slurm says its job ended
        std::string gone;
    } cases[] = {
        {"this host, held", holder("node-1", "boot-now", ""), L::Held, true, std::nullopt, ""},
        {"this host, its file lock free", holder("node-1", "boot-now", ""), L::Free, true, std::nullopt,
         "that process ended"},
        {"no file locks kept, its process runs", holder("node-1", "boot-now", ""), L::NotKept, true, std::nullopt, ""},
        {"no file locks kept, its process gone", holder("node-1", "boot-now", ""), L::NotKept, false, std::nullopt,
         "no such process runs"},
        {"no file locks kept, written before this host's last boot (its number now another's)",
         holder("node-1", "boot-before", ""), L::NotKept, true, std::nullopt, "this host was started again since"},
        {"an older lock of this host: no boot to compare", holder("node-1", "", ""), L::NotKept, true, std::nullopt, ""},
        {"this host, held, another boot: another machine of this name holds it", holder("node-1", "boot-before", ""),
         L::Held, true, std::nullopt, ""},
        {"another host", holder("node-9", "boot-9", ""), L::Free, false, std::nullopt, ""},
        {"another host, its Slurm job running", holder("node-9", "boot-9", "77"), L::NotKept, false, false, ""},
        {"another host, Slurm cannot tell", holder("node-9", "boot-9", "77"), L::NotKept, false, std::nullopt, ""},
        {"another host, its Slurm job ended", holder("node-9", "boot-9", "77"), L::Held, false, true,
         "Slurm job 77 has ended"},
        {"this host, held by a process of an ended Slurm job: still there", holder("node-1", "boot-now", "77"), L::Held,
         true, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string gone = OutputsLock::HolderGone(
            c.holder, self, c.lock, [&](long) { return c.alive; }, [&](const std::string&) { return c.ended; });
        EXPECT_EQ(gone, c.gone);
    }
}

// A lock of another host, taken by a Slurm task: taken over once squeue says that job ended,
// waited for (saying whom and which file) while it runs or cannot be told.
TEST(OutputsLock, AnotherHostsLockIsTakenOverOnceSlurmSaysItsJobEnded)
{
    TempDir target;
    const fs::path bin = target.Path() / "bin";
    fs::create_directories(bin);
    const fs::path file = target.Path() / ".scan.quillomat.lock";
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
    struct Case {
        const char* what;
        std::string squeue;  // its script's body
        bool takenOver;
    } cases[] = {
        {"running", "echo RUNNING", false},
        {"the controller cannot be reached", "echo 'slurm_load_jobs error: Unable to contact slurm controller' >&2; exit 1",
         false},
        {"ended", "echo NODE_FAIL", true},
    };
    int serial = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Answers are kept 30 s per job: each case names a job of its own.
        const std::string job = "9123" + std::to_string(serial++);
        Write(bin / "squeue", "#!/bin/sh\n" + c.squeue + "\n");
        fs::permissions(bin / "squeue", fs::perms::owner_all);
        const std::string lockText = "process 4242 on host survey-node-7\nboot b\nslurm job " + job + " task 3\n";
        Write(file, lockText);
        OutputsLock lock;
        std::string holder, error;
        EXPECT_EQ(lock.TryTake(file, holder, error), c.takenOver) << holder << error;
        if (c.takenOver) {
            EXPECT_EQ(lock.TakenOver(), "took over the lock " + file.string() +
                                            " of process 4242 on host survey-node-7 (Slurm job " + job +
                                            ", task 3), which is gone (Slurm job " + job + " has ended)");
        } else {
            EXPECT_EQ(holder, "process 4242 on host survey-node-7 (Slurm job " + job + ", task 3)");
            EXPECT_EQ(Text(file), lockText);
            const std::string said = OutputsLock::WaitText("/in/scan.raw", OutputsLock::Wait{holder, file, {}});
            EXPECT_EQ(said, "/in/scan.raw is being processed by " + holder + "; waiting until it ends (its lock is " +
                                file.string() + ": should that job be gone without letting go, remove that file by hand)");
        }
        lock.Release();
        fs::remove(file);
    }
    ::setenv("PATH", path.c_str(), 1);
}

// The wait is said again, about once a minute, with how long it has lasted and the file.
TEST(OutputsLock, AWaitIsSaidAgainWithTheFileToRemove)
{
    TempDir target;
    const fs::path file = target.Path() / ".scan.quillomat.lock";
    Write(file, "process 4242 on host survey-node-7\n");
    std::atomic<int> said{0};
    std::string last;
    std::mutex lastLock;
    std::thread waiter([&] {
        OutputsLock lock;
        std::string e;
        lock.Take(
            file,
            [&](const OutputsLock::Wait& w) {
                std::lock_guard guard(lastLock);
                last = OutputsLock::WaitText("/in/scan.raw", w);
                ++said;
            },
            e, std::chrono::seconds(1));
    });
    // Said every second: three times well within the bound on a loaded machine.
    const bool thrice = WaitUntil([&] { return said.load() >= 3; }, std::chrono::seconds(20));
    fs::remove(file);  // as the message says, whatever the count
    waiter.join();
    ASSERT_TRUE(thrice) << said.load() << " times";
    std::lock_guard guard(lastLock);
    EXPECT_NE(last.find("/in/scan.raw: still waiting after "), std::string::npos) << last;
    EXPECT_NE(last.find(" min for process 4242 on host survey-node-7 to end (its lock is " + file.string() +
                        ": should that job be gone without letting go, remove that file by hand)"),
              std::string::npos)
        << last;
}

TEST(OutputsLock, TakeWaitsUntilTheHolderLetsGo)
{
    TempDir target;
    const fs::path file = target.Path() / ".scan.quillomat.lock";
    OutputsLock first;
    std::string holder, error;
    ASSERT_TRUE(first.TryTake(file, holder, error)) << error;

    std::atomic<bool> told{false}, taken{false};
    std::string toldHolder;
    std::thread second([&] {
        OutputsLock lock;
        std::string e;
        taken = lock.Take(
            file,
            [&](const OutputsLock::Wait& w) {
                toldHolder = w.holder;
                told = true;
            },
            e);
    });
    ASSERT_TRUE(WaitUntil([&] { return told.load(); }, std::chrono::seconds(60)));
    EXPECT_FALSE(taken.load());
    EXPECT_EQ(toldHolder, Holder(::getpid()));
    first.Release();
    second.join();
    EXPECT_TRUE(taken.load());
    EXPECT_EQ(Files(target.Path()), 0);
}

TEST(OutputsLock, AFolderThatCannotHoldTheLockIsReported)
{
    OutputsLock lock;
    std::string holder, error;
    EXPECT_FALSE(lock.TryTake("/nonexistent-folder/.scan.quillomat.lock", holder, error));
    EXPECT_TRUE(holder.empty());
    EXPECT_NE(error.find("/nonexistent-folder/.scan.quillomat.lock"), std::string::npos) << error;
}

// No engine count of its own: one engine per processor the calling thread may run on, not one
// per processor of the machine.
TEST(EngineCount, FollowsTheProcessorsTheRunMayUse)
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    if (CPU_COUNT(&allowed) < 2)
        GTEST_SKIP() << "this test may use one processor only: fewer cannot be given";
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &allowed))
            cpus.push_back(c);
    for (const int given : {1, 2}) {
        SCOPED_TRACE(given);
        int engines = -1;
        std::thread run([&] {
            cpu_set_t some;
            CPU_ZERO(&some);
            for (int i = 0; i < given; ++i)
                CPU_SET(cpus[static_cast<size_t>(i)], &some);
            if (::sched_setaffinity(0, sizeof some, &some) == 0)
                engines = ProcessingMCoreThread::ResolveEngineCount(0);
        });
        run.join();
        EXPECT_EQ(engines, given);
    }
    EXPECT_EQ(ProcessingMCoreThread::ResolveEngineCount(3), 3) << "a count given is kept";
}

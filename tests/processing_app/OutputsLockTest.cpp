// The lock of a recording's outputs: jobs on different recordings of one target folder hold
// theirs at once, a second job on one recording is told who holds it (process and host), a
// lock left by a job that died on this host is taken over, one of another host is not.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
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
    EXPECT_EQ(Text(a), Holder(::getpid()) + "\n");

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
    } cases[] = {
        {"a job of this host that died", Holder(gone) + "\n", true, ""},
        {"this host, its pid now another process's (the lock's file is what tells)", Holder(1) + "\n", true, ""},
        {"another host's", "process 4242 on host survey-node-7\n", false, "process 4242 on host survey-node-7"},
        {"text no job writes", "garbage\n", false, "another job (" + file.string() + ")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Write(file, c.text);
        OutputsLock lock;
        std::string holder, error;
        EXPECT_EQ(lock.TryTake(file, holder, error), c.takenOver) << holder << error;
        EXPECT_EQ(holder, c.holder);
        EXPECT_EQ(Text(file), c.takenOver ? Holder(::getpid()) + "\n" : c.text);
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
    EXPECT_EQ(Text(file), Holder(child) + "\n") << "the killed job's lock file is left";
    EXPECT_TRUE(lock.TryTake(file, holder, error)) << holder << error;
    EXPECT_EQ(Text(file), Holder(::getpid()) + "\n");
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
            [&](const std::string& h) {
                toldHolder = h;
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

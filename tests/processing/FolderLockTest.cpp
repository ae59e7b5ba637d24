// One job at a time in a target folder: the lock file, who holds it, waiting for it, and a
// folder left clean behind.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "processing/FolderLock.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

// Both locks live in one process, so exclusion works between lock objects and the holder text
// names this very process.
TEST(FolderLock, ASecondJobIsToldWhoHoldsTheFolderAndGetsItOnceItIsFree)
{
    TempDir folder;
    FolderLock first, second;
    std::string holder, error;
    ASSERT_TRUE(first.TryTake(folder.Path(), holder, error)) << error;
    EXPECT_TRUE(fs::exists(folder.Path() / FolderLock::kFileName));

    // A refusal because the folder is busy fills holder and leaves error empty, which keeps it
    // distinct from a folder that cannot be locked.
    EXPECT_FALSE(second.TryTake(folder.Path(), holder, error));
    EXPECT_EQ(holder, "process " + std::to_string(::getpid()));
    EXPECT_TRUE(error.empty()) << error;

    first.Release();
    EXPECT_FALSE(fs::exists(folder.Path() / FolderLock::kFileName)) << "a finished job leaves no lock file";
    holder.clear();
    EXPECT_TRUE(second.TryTake(folder.Path(), holder, error)) << error;
    second.Release();
    EXPECT_TRUE(fs::is_empty(folder.Path()));
}

TEST(FolderLock, TakeWaitsUntilTheHolderLetsGo)
{
    TempDir folder;
    FolderLock first;
    std::string holder, error;
    ASSERT_TRUE(first.TryTake(folder.Path(), holder, error)) << error;

    // A promise accepts one value, so the waiting callback may run only once per Take; a second
    // set_value would throw inside the waiter thread.
    std::promise<std::string> told;
    std::atomic<bool> taken{false};
    std::thread waiter([&] {
        FolderLock second;
        std::string waitError;
        const bool ok = second.Take(folder.Path(), [&](const std::string& h) { told.set_value(h); }, waitError);
        taken = ok;
        // Held while this job runs: nobody else gets the folder meanwhile.
        FolderLock third;
        std::string h, e;
        EXPECT_FALSE(third.TryTake(folder.Path(), h, e));
    });
    auto said = told.get_future();
    ASSERT_EQ(said.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(said.get(), "process " + std::to_string(::getpid()));
    // Having been told of the holder, the waiter must still be blocked, because first is not
    // released until the next step.
    EXPECT_FALSE(taken.load());
    first.Release();
    // Joining first guarantees that taken has been stored before it is read below.
    waiter.join();
    EXPECT_TRUE(taken.load());
}

TEST(FolderLock, AFolderThatCannotHoldTheLockFileIsReported)
{
    TempDir folder;
    FolderLock lock;
    std::string holder, error;
    // With no folder to wait for, Take must return false with an error naming the path, even
    // without a callback.
    EXPECT_FALSE(lock.Take(folder.Path() / "missing", nullptr, error));
    EXPECT_NE(error.find("missing"), std::string::npos) << error;
    EXPECT_TRUE(holder.empty());
}

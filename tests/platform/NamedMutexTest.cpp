/*
 * Checks that a named mutex has one holder at a time, both within a process and between processes,
 * and that its lock file stays in the locks folder under the test's root.
 */
#include "platform/NamedMutex.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

TEST(NamedMutex, OnlyOneHolderAtATime)
{
    ScopedKvdRoot root;
    platform::NamedMutex first("Tarnwick Instance");
    platform::NamedMutex second("Tarnwick Instance");
    EXPECT_TRUE(first.TryAcquire());
    EXPECT_FALSE(second.TryAcquire());
    first.Release();
    EXPECT_TRUE(second.TryAcquire());
    // rfind with position 0 is a prefix test: the lock file's path must begin with the root.
    EXPECT_EQ(first.LockFilePath().rfind(root.Path().string(), 0), 0u);
}

TEST(NamedMutex, AnotherProcessSeesItTaken)
{
    ScopedKvdRoot root;
    platform::NamedMutex mutex("Ysolde");
    ASSERT_TRUE(mutex.TryAcquire());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        platform::NamedMutex other("Ysolde");
        // _exit skips the destructors and exit handlers inherited from the parent. Code 0 means
        // the child was refused.
        _exit(other.TryAcquire() ? 1 : 0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(NamedMutex, NamesCannotLeaveTheLockFolder)
{
    ScopedKvdRoot root;
    platform::NamedMutex mutex("../../etc/passwd");
    EXPECT_EQ(std::filesystem::path(mutex.LockFilePath()).parent_path(), root.Path() / "locks");
    EXPECT_TRUE(mutex.TryAcquire());
}

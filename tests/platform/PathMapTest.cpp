/*
 * Checks the mapping of Windows paths: a drive letter becomes an upper-case folder under the root,
 * backslashes and doubled slashes become single slashes, and relative paths stay relative.
 */
#include "platform/PathMap.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

TEST(PathMap, MapsDriveAndSeparators)
{
    ScopedKvdRoot root;
    struct Case {
        const char* windows;
        fs::path expected;
    } cases[] = {
        {"D:\\KVD\\CFG", root.Path() / "D/KVD/CFG"},
        {"D://KVD//LOG", root.Path() / "D/KVD/LOG"},
        {"c:\\KVD\\CAL\\calibration.cfg", root.Path() / "C/KVD/CAL/calibration.cfg"},
        {"D:\\ec_startup.txt", root.Path() / "D/ec_startup.txt"},
        {"relative\\name.raw", fs::path("relative/name.raw")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::MapPath(c.windows), c.expected) << c.windows;
}

TEST(PathMap, FolderSpellingsMapToTheExistingFolder)
{
    ScopedKvdRoot root;
    // The folders must exist first, since Log takes the spelling LOG from disk. The file does not
    // exist and keeps its own spelling.
    fs::create_directories(root.Path() / "D/KVD/LOG");
    EXPECT_EQ(platform::MapPath("D:\\KVD\\Log\\ExtTriggerTest.txt"), root.Path() / "D/KVD/LOG/ExtTriggerTest.txt");
    EXPECT_EQ(platform::MapPath("d:\\kvd\\log"), root.Path() / "D/KVD/LOG");
}

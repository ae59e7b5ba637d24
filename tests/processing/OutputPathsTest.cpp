// Output names and paths of processed recordings, and the processing log. The program's own
// Windows examples are mapped under KVD_ROOT (D:\in -> $KVD_ROOT/D/in).
#include "processing/OutputPaths.h"
#include "processing/ProcessingLog.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/Clock.h"
#include "platform/PathMap.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

fs::path Map(const char* windowsPath) { return platform::MapPath(windowsPath); }

// A missing file reads as empty text, so a log that was never written fails the comparison with
// its expected lines.
std::string ReadText(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Only the last extension counts, in any case, and it is written back in lower case after the
// suffix. The test creates none of these files, so the names are formed from the text alone.
TEST(OutputNameTest, NamesComeFromTheExtensionOnly)
{
    struct Case {
        const char* recording;
        const char* suffix;
        const char* name;  // empty: no outputs
    };
    const Case cases[] = {
        {"/d/in/job1/0315_1200.raw", "test", "/d/in/job1/0315_1200_test.raw"},
        {"/d/in/job1/0315_1200.raw", "", "/d/in/job1/0315_1200.raw"},  // no "_" for an empty suffix
        {"/d/in/job1/0315_1200.RAW", "", "/d/in/job1/0315_1200.raw"},  // any case of the extension
        {"/d/in/job1/0315_1200.Raw", "t", "/d/in/job1/0315_1200_t.raw"},
        {"/d/in/x.raw.d/a.raw", "", "/d/in/x.raw.d/a.raw"},  // ".raw" in a folder name is not the extension
        {"/d/in/x.raw.d/a.raw", "s", "/d/in/x.raw.d/a_s.raw"},
        {"/d/in/a.raw.bak", "", ""},
        {"/d/in/a.rawx", "", ""},
        {"/d/in/a.las", "", ""},
        {"/d/in.raw/", "", ""},  // a folder, not a recording
        {"/d/in/.raw", "", ""},  // no name before the extension
        {"", "", ""},
    };
    for (const Case& c : cases) {
        const auto name = MakeOutputName(c.recording, c.suffix);
        if (*c.name == '\0')
            EXPECT_FALSE(name.has_value()) << c.recording;
        else
            EXPECT_EQ(name.value_or("<none>"), fs::path(c.name)) << c.recording << " / " << c.suffix;
    }
}

TEST(OutputPathTest, ProgramExamplesMappedUnderTheRoot)
{
    ScopedKvdRoot root;
    RecordingSink sink;
    // D:\in\job1\0315_1200.raw with suffix test, source D:\in, target E:\out.
    const auto name = MakeOutputName(Map(R"(D:\in\job1\0315_1200.raw)"), "test");
    ASSERT_TRUE(name);
    EXPECT_EQ(*name, root.Path() / "D/in/job1/0315_1200_test.raw");

    fs::path out;
    ASSERT_TRUE(MakeOutputPath(*name, Map(R"(D:\in)"), Map(R"(E:\out)"), "_u.KLR", out, &sink));
    EXPECT_EQ(out, root.Path() / "E/out/job1/0315_1200_test_u.KLR");
    EXPECT_TRUE(fs::is_directory(root.Path() / "E/out/job1")) << "forming the path creates its folder";

    // The extra suffix goes between the name and the ending. Its dots must survive:
    // "_range2.5-30.0_peaks1" is not to be cut as if it held an extension.
    ASSERT_TRUE(MakeOutputPathWithSuffix(*name, Map(R"(D:\in)"), Map(R"(E:\out)"), ".e57", out,
                                         "_range2.5-30.0_peaks1", &sink));
    EXPECT_EQ(out, root.Path() / "E/out/job1/0315_1200_test_range2.5-30.0_peaks1.e57");
    ASSERT_TRUE(MakeOutputPathWithSuffix(*name, Map(R"(D:\in)"), Map(R"(E:\out)"), ".e57", out, "", &sink));
    EXPECT_EQ(out, root.Path() / "E/out/job1/0315_1200_test.e57") << "an empty suffix is the plain path";
    EXPECT_TRUE(sink.Entries().empty());
}

TEST(OutputPathTest, EdgeCasesOfThePlace)
{
    ScopedKvdRoot root;
    // The table below builds its paths from this, so the root has to be set up first.
    const fs::path in = root.Path() / "D/in";
    struct Case {
        const char* what;
        fs::path name, source, target;
        const char* ending;
        fs::path expected;  // empty: refused
    };
    // The source must match whole folder names: D/in2/a.raw begins with the text D/in but is
    // refused. A closing separator on the source makes no difference, and only the recording's own
    // ".raw" is replaced, never one in a folder name.
    const Case cases[] = {
        {"target equal to source: next to the recording", in / "job1/a.raw", in, in, "_u.las", in / "job1/a_u.las"},
        {"source written with a closing separator", in / "job1/a.raw", in / "", root.Path() / "E/out", "_s.las",
         root.Path() / "E/out/job1/a_s.las"},
        {"recording directly in the source folder", in / "a.raw", in, root.Path() / "E/out", ".las",
         root.Path() / "E/out/a.las"},
        {"target at a drive's top (D:)", in / "a.raw", in, root.Path() / "D", "_u.las", root.Path() / "D/a_u.las"},
        {"\".raw\" inside a folder name stays", in / "x.raw.d/a.raw", in, root.Path() / "E/out", "_u.las",
         root.Path() / "E/out/x.raw.d/a_u.las"},
        {"\".raw\" in the target folder stays", in / "a.raw", in, root.Path() / "E/t.raw", "_u.las",
         root.Path() / "E/t.raw/a_u.las"},
        {"capital extension", in / "job1/A.RAW", in, root.Path() / "E/out", "_u.las", root.Path() / "E/out/job1/A_u.las"},
        {"source that is not a prefix", root.Path() / "D/other/a.raw", in, root.Path() / "E/out", "_u.las", {}},
        {"source that is only a prefix of a folder name", root.Path() / "D/in2/a.raw", in, root.Path() / "E/out",
         "_u.las", {}},
        {"climbing out of the source folder", in / "../x/a.raw", in, root.Path() / "E/out", "_u.las", {}},
        {"the source folder itself", in, in, root.Path() / "E/out", "_u.las", {}},
        {"no recording extension", in / "a.las", in, root.Path() / "E/out", "_u.las", {}},
        {"an absolute name with an empty source", in / "a.raw", "", root.Path() / "E/out", "_u.las", {}},
    };
    for (const Case& c : cases) {
        // A new sink and an empty path for each case, so no result can be left over from the one
        // before.
        RecordingSink sink;
        fs::path out;
        const bool formed = MakeOutputPath(c.name, c.source, c.target, c.ending, out, &sink);
        if (c.expected.empty()) {
            EXPECT_FALSE(formed) << c.what << ": " << out;
        } else {
            EXPECT_TRUE(formed) << c.what;
            EXPECT_EQ(out, c.expected) << c.what;
        }
    }
    // Where the climbing case could have led: D/in/../x carried over to E/out would land in E/x.
    EXPECT_FALSE(fs::exists(root.Path() / "x")) << "nothing is created outside the target";
    EXPECT_FALSE(fs::exists(root.Path() / "E/x"));
}

// A plain file stands where a parent folder is needed, which stops folder creation for any user,
// whatever their permissions. The output path must stay empty, and the message names the folder
// with its closing separator, not the output file.
TEST(OutputPathTest, AFolderThatCannotBeMadeRefusesThePath)
{
    TempDir dir;
    std::ofstream(dir.Path() / "blocker") << "a file where a folder should be";
    RecordingSink sink;
    fs::path out;
    EXPECT_FALSE(MakeOutputPath(dir.Path() / "in/job1/a.raw", dir.Path() / "in", dir.Path() / "blocker/out", "_u.las",
                                out, &sink));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(sink.Contains("Error Creating Folder: " + (dir.Path() / "blocker/out/job1/").string()))
        << (sink.Texts().empty() ? "" : sink.Texts().front());
}

// The text after the last separator is taken as a file name, so "A/B" makes only A, and "a.raw"
// names no folder and fails. `CreateFolderTree` makes every level, the last one included.
TEST(OutputPathTest, CreateFolderPathMakesOnlyLevelsFollowedByASeparator)
{
    TempDir dir;
    RecordingSink sink;
    EXPECT_TRUE(CreateFolderPath(dir.Path() / "KVD/LOG/", &sink));
    EXPECT_TRUE(fs::is_directory(dir.Path() / "KVD/LOG"));
    EXPECT_TRUE(CreateFolderPath(dir.Path() / "A/B", &sink));
    EXPECT_TRUE(fs::is_directory(dir.Path() / "A"));
    EXPECT_FALSE(fs::exists(dir.Path() / "A/B"));
    EXPECT_TRUE(CreateFolderPath(dir.Path() / "KVD/LOG/", &sink)) << "existing folders are accepted";
    EXPECT_FALSE(CreateFolderPath("a.raw", &sink)) << "a path naming no folder fails";
    EXPECT_TRUE(sink.Contains("Error Creating Folder: a.raw"));
    EXPECT_TRUE(CreateFolderTree(dir.Path() / "deep/er/est", &sink));
    EXPECT_TRUE(fs::is_directory(dir.Path() / "deep/er/est"));
    const fs::path before = fs::current_path();
    EXPECT_TRUE(CreateFolderTree(dir.Path() / "x/y", &sink));
    EXPECT_EQ(fs::current_path(), before) << "the process's current folder is never changed";
}

// A folder the system will not make is named in the message, with the system's reason.
TEST(OutputPathTest, AFolderThatCannotBeMadeIsNamed)
{
    TempDir dir;
    RecordingSink sink;
    const fs::path locked = dir.Path() / "locked";
    fs::create_directory(locked);
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    // Some users, such as root, may write regardless of the permission bits. The folder could then
    // be made and the failure would not occur, so the test is skipped.
    if (::access(locked.c_str(), W_OK) == 0) {
        fs::permissions(locked, fs::perms::owner_all);
        GTEST_SKIP() << "this user may write into a read-only folder";
    }
    EXPECT_FALSE(CreateFolderTree(locked / "job" / "sub", &sink));
    // Write permission is given back before the check, so the folder can be removed whether or not
    // the check passes.
    fs::permissions(locked, fs::perms::owner_all);
    // The message names the first level that could not be made, locked/job, not the full path
    // asked for. The open bracket at the end is where the system's reason begins.
    EXPECT_TRUE(sink.Contains("ERROR - Access denied, cannot create directory! " + (locked / "job").string() + " ("))
        << ::testing::PrintToString(sink.Texts());
}

// The clock starts two seconds before midnight and moves on five, so the start is logged at
// 23:59:58 and the end at 00:00:03 the next day. Each line goes to the file of the day it is
// written, so one recording can be split over two files. `LogEnd` takes no name: it repeats the
// one given to `LogStart`.
TEST(ProcessingLogTest, LinesAndTheDailyFileAcrossMidnight)
{
    ScopedKvdRoot root;
    platform::ManualClock clock(platform::LocalTime{2016, 12, 6, 31, 23, 59, 58, 0});
    // Puts the manual clock in place before the log is made, so the dates in the lines and file
    // names do not depend on the day the test runs.
    platform::ScopedTestClock useClock(clock);
    ProcessingLog log;
    EXPECT_TRUE(fs::is_directory(root.Path() / "C/KVD/LOG")) << "the log folder is made at construction";

    ASSERT_TRUE(log.LogStart("/data/in/job1/0315_1200.raw"));
    clock.Advance(std::chrono::seconds(5));
    ASSERT_TRUE(log.LogEnd());

    EXPECT_EQ(ReadText(root.Path() / "C/KVD/LOG/ProcessingLog_12312016.txt"),
              "Processing Started, /data/in/job1/0315_1200.raw, 12-31-2016 23:59:58\n");
    EXPECT_EQ(ReadText(root.Path() / "C/KVD/LOG/ProcessingLog_01012017.txt"),
              "           Ended,   /data/in/job1/0315_1200.raw, 01-01-2017 00:00:03\n");

    // A second recording on the same day must add to that day's file and leave the earlier line in
    // place.
    ASSERT_TRUE(log.LogStart("b.raw"));
    ASSERT_TRUE(log.LogEnd());
    EXPECT_EQ(ReadText(root.Path() / "C/KVD/LOG/ProcessingLog_01012017.txt"),
              "           Ended,   /data/in/job1/0315_1200.raw, 01-01-2017 00:00:03\n"
              "Processing Started, b.raw, 01-01-2017 00:00:03\n"
              "           Ended,   b.raw, 01-01-2017 00:00:03\n")
        << "lines are appended";
}

TEST(ProcessingLogTest, AnExistingLowerCaseLogFolderIsUsed)
{
    ScopedKvdRoot root;
    fs::create_directories(root.Path() / "C/kvd/Log");
    ProcessingLog log;
    ASSERT_TRUE(log.LogStart("a.raw"));
    EXPECT_FALSE(fs::exists(root.Path() / "C/KVD")) << "folder names differing only in case are one folder";
    // Exactly one entry: the day's log went into the folder that was already there.
    EXPECT_EQ(std::distance(fs::directory_iterator(root.Path() / "C/kvd/Log"), fs::directory_iterator{}), 1);
}

// Construction must succeed even though the log folder cannot be made. The failure shows only in
// the return values, so a caller can carry on without a log.
TEST(ProcessingLogTest, AnUnwritableLogLosesTheLineQuietly)
{
    ScopedKvdRoot root;
    fs::create_directories(root.Path() / "C/KVD");
    std::ofstream(root.Path() / "C/KVD/LOG") << "a file where the folder should be";
    RecordingSink sink;
    ProcessingLog log(&sink);
    EXPECT_FALSE(log.LogStart("a.raw"));
    EXPECT_FALSE(log.LogEnd());
}

}  // namespace

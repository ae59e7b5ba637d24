// Folder and file names of recordings on the sensor disk, including names a GUI could abuse.
#include "processing/RawFileNames.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/PathMap.h"

namespace {

// The fixed time, 7 March 2016 at 14:05:09, gives the 03072016_140509 in the expected names:
// month, day, year, then the time. Only the mode, the milliseconds and the tag vary.
RawFileHeader HeaderAt(uint8_t mode, uint16_t ms, const char* tag) {
    RawFileHeader h;
    h.Time.SetDate(2016, 3, 7);
    h.Time.SetTime(14, 5, 9, ms, 0);
    h.Scanner.ScanMode = mode;
    SetCfgText(h.Env.FileTag, tag);
    return h;
}

TEST(RawFileNamesTest, NamesByScanMode) {
    struct Case { uint8_t mode; uint16_t ms; const char* expected; };
    // Only modes 3 and 4 put milliseconds in the name, padded to at least two digits: 7 becomes
    // 07, while 123 stays. Mode 2 drops its 5 ms, and the unknown mode 9 gets the plain name of
    // modes 0 and 1.
    const Case cases[] = {
        {0, 123, "F\\03072016_140509_reef.raw"},
        {1, 0, "F\\03072016_140509_reef.raw"},
        {2, 5, "F\\CT_03072016_140509_reef.raw"},
        {3, 123, "F\\WF_03072016_140509_123_reef.raw"},
        {3, 7, "F\\WF_03072016_140509_07_reef.raw"},
        {4, 999, "F\\BT_03072016_140509_999_reef.raw"},
        {9, 0, "F\\03072016_140509_reef.raw"},
    };
    for (const Case& c : cases) EXPECT_EQ(RawFilePath("F", HeaderAt(c.mode, c.ms, "reef")), c.expected);
}

TEST(RawFileNamesTest, FolderIsArchiveJobSub) {
    EnvCFG env;
    SetCfgText(env.JobName, "Harbour");
    SetCfgText(env.SubFolder, "day1");
    EXPECT_EQ(RawFolderPath("D:\\KVD\\RAW", env), "D:\\KVD\\RAW\\Harbour\\day1");
}

TEST(RawFileNamesTest, HostileNamesStayOneComponent) {
    struct Case { const char* in; const char* out; };
    // Separators, colons and control characters each become one underscore. Dots are replaced only
    // when the name has nothing else, so ..\..\Windows keeps its dots but is one harmless
    // component, and a..b is unchanged.
    const Case cases[] = {
        {"..", "__"},
        {".", "_"},
        {"...", "___"},
        {"..\\..\\Windows", ".._.._Windows"},
        {"../../etc", ".._.._etc"},
        {"C:\\x", "C__x"},
        {"a\tb\nc", "a_b_c"},
        {"a..b", "a..b"},
        {"normal name-1", "normal name-1"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(SafeRawNameComponent(c.in), c.out) << c.in;
    // The explicit length carries the zero byte into the call; a plain literal would already end
    // there. The name must stop at that byte.
    EXPECT_EQ(SafeRawNameComponent(std::string_view("ab\0cd", 5)), "ab");
}

TEST(RawFileNamesTest, MappedPathNeverLeavesTheArchive) {
    const char* hostile[] = {"..", "../..", "..\\..", "/abs", "\\abs", "C:", ".", "a/../../b"};
    const std::filesystem::path archive = platform::MapPath("D:\\KVD\\RAW");
    for (const char* job : hostile) {
        for (const char* sub : hostile) {
            for (const char* tag : hostile) {
                RawFileHeader h = HeaderAt(3, 1, tag);
                SetCfgText(h.Env.JobName, job);
                SetCfgText(h.Env.SubFolder, sub);
                const std::string path = RawFilePath(RawFolderPath("D:\\KVD\\RAW", h.Env), h);
                // Normalising resolves any remaining .. on the text alone, without touching the
                // disk, so a climb out of a folder shows in the checks below.
                const std::filesystem::path mapped = platform::MapPath(path).lexically_normal();
                const auto rel = mapped.lexically_relative(archive);
                ASSERT_FALSE(rel.empty()) << path;
                EXPECT_NE(*rel.begin(), "..") << path;
                // A .. that climbed only within the archive would pass the check above, but it
                // would cancel a component and leave fewer than three.
                EXPECT_EQ(std::distance(rel.begin(), rel.end()), 3) << path;  // job, sub, file
            }
        }
    }
}

}  // namespace

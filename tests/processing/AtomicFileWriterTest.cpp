// Output files appear under their name only when complete.
#include "processing/AtomicFileWriter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

// A path that cannot be opened reads as an empty string, so a missing file fails the text
// comparison rather than throwing.
std::string ReadText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(AtomicFileWriterTest, NothingUnderTheNameUntilCommitted)
{
    TempDir dir;
    const fs::path file = dir.Path() / "a_u.las";
    AtomicFileWriter writer;
    ASSERT_TRUE(writer.Open(file));
    // The four dots hold the place of a header that is filled in last, by WriteAt.
    ASSERT_TRUE(writer.Write("....tail", 8));
    // Reserve hands out space after the 8 bytes already written, so "xyz" lands at offsets 8 to
    // 10.
    uint8_t* reserved = writer.Reserve(3);
    ASSERT_NE(reserved, nullptr);
    std::memcpy(reserved, "xyz", 3);
    // Overwrites offsets 0 to 3 in place, so the file stays 11 bytes long: "head", "tail", "xyz".
    ASSERT_TRUE(writer.WriteAt(0, {reinterpret_cast<const uint8_t*>("head"), 4}));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(fs::exists(writer.TemporaryPath()));
    ASSERT_TRUE(writer.Commit());
    EXPECT_EQ(ReadText(file), "headtailxyz");
    EXPECT_FALSE(fs::exists(writer.TemporaryPath()));
}

TEST(AtomicFileWriterTest, AnAbandonedFileLeavesTheEarlierOneAlone)
{
    TempDir dir;
    const fs::path file = dir.Path() / "a_u.las";
    // The unnamed stream is destroyed at the end of this statement, so the text is on disk before
    // the writer opens the same name.
    std::ofstream(file) << "earlier";
    {
        AtomicFileWriter writer;
        ASSERT_TRUE(writer.Open(file));
        std::vector<uint8_t> big(300000, 7);  // more than the buffer: part of it reaches the file
        ASSERT_TRUE(writer.Write(big));
    }  // gone without Commit
    EXPECT_EQ(ReadText(file), "earlier");
    // One entry means that only the earlier file is left: the destructor must also remove the
    // temporary file.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator{}), 1);
}

TEST(AtomicFileWriterTest, AFileThatCannotBeCreatedFailsEveryStep)
{
    TempDir dir;
    AtomicFileWriter writer;
    EXPECT_FALSE(writer.Open(dir.Path() / "missing/a.las"));
    EXPECT_FALSE(writer.Error().empty());
    EXPECT_FALSE(writer.Write("x", 1));
    EXPECT_EQ(writer.Reserve(1), nullptr);
    EXPECT_FALSE(writer.Commit());
    EXPECT_FALSE(fs::exists(dir.Path() / "missing"));
}

}  // namespace

// fileio::ReadUpTo: the bytes at an offset, fewer where the file ends sooner (what the outputs
// record's readers tell apart: a whole slot, or a record a writer is cutting back), nothing on
// a read error; and the descriptor's own offset left where it was.
#include "utils/PositionalRead.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "tests/support/TempDir.h"

namespace {

TEST(PositionalRead, ReadsUpToTheFilesEndAtTheOffsetAndLeavesTheDescriptorsOffset)
{
    TempDir dir;
    const std::string path = (dir.Path() / "ten").string();
    std::ofstream(path, std::ios::binary) << "0123456789";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct Case {
        uint64_t offset;
        std::size_t size;
        std::string expected;
    };
    for (const Case& c : {Case{0, 10, "0123456789"}, Case{3, 4, "3456"}, Case{6, 8, "6789"}, Case{10, 4, ""},
                          Case{20, 4, ""}, Case{5, 0, ""}}) {
        SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.size));
        std::string bytes(c.size, '\0');
        const std::optional<std::size_t> got = fileio::ReadUpTo(fd, c.offset, bytes.data(), c.size);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(bytes.substr(0, *got), c.expected);
    }
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0);
    ::close(fd);
}

TEST(PositionalRead, AReadErrorIsNoCount)
{
    char byte = 0;
    EXPECT_FALSE(fileio::ReadUpTo(-1, 0, &byte, 1).has_value());
    TempDir dir;
    const int folder = ::open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    EXPECT_FALSE(fileio::ReadUpTo(folder, 0, &byte, 1).has_value());  // EISDIR
    ::close(folder);
}

}  // namespace

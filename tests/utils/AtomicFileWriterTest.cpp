// Output files appear under their name only when complete.
#include "utils/AtomicFileWriter.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <vector>

#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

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
    ASSERT_TRUE(writer.Write("....tail", 8));
    uint8_t* reserved = writer.Reserve(3);
    ASSERT_NE(reserved, nullptr);
    std::memcpy(reserved, "xyz", 3);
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
    std::ofstream(file) << "earlier";
    {
        AtomicFileWriter writer;
        ASSERT_TRUE(writer.Open(file));
        std::vector<uint8_t> big(300000, 7);  // more than the buffer: part of it reaches the file
        ASSERT_TRUE(writer.Write(big));
    }  // gone without Commit
    EXPECT_EQ(ReadText(file), "earlier");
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

// Appends, reserved room and corrections at earlier offsets, in mixes of sizes around the
// writer's chunks (64 KiB and larger): the file holds exactly the bytes a plain copy in memory gets, whether a
// correction lands in bytes already handed to the file, in bytes still buffered, across both, or
// beyond the end.
TEST(AtomicFileWriterTest, AppendsReservesAndCorrectionsGiveTheSameBytesAsACopyInMemory)
{
    // A correction of `size` bytes goes near the start, just before the end or across the end.
    enum class Step { Write, Reserve, AtStart, BeforeEnd, AcrossEnd };
    struct Case {
        const char* name;
        std::vector<std::pair<Step, std::size_t>> steps;
    };
    const Case cases[] = {
        {"records of 6 bytes a stretch at a time",
         {{Step::Write, 562}, {Step::Reserve, 24'576}, {Step::Reserve, 24'576}, {Step::Reserve, 24'576},
          {Step::Reserve, 24'576}, {Step::Reserve, 24'576}, {Step::Reserve, 65'536}, {Step::AtStart, 20}}},
        {"a megabyte of stretches with corrections on the way",
         {{Step::Write, 562},      {Step::Reserve, 65'536}, {Step::Reserve, 65'536}, {Step::Reserve, 65'536},
          {Step::Reserve, 65'536}, {Step::BeforeEnd, 9},    {Step::Reserve, 65'536}, {Step::Reserve, 65'536},
          {Step::Reserve, 65'536}, {Step::Reserve, 65'536}, {Step::Reserve, 65'536}, {Step::BeforeEnd, 70'000},
          {Step::Reserve, 65'536}, {Step::Reserve, 65'536}, {Step::Reserve, 65'536}, {Step::Reserve, 65'536},
          {Step::Reserve, 65'536}, {Step::Reserve, 65'536}, {Step::Reserve, 65'536}, {Step::AtStart, 20}}},
        {"a long span after a short one", {{Step::Write, 297}, {Step::Write, 300'000}, {Step::AtStart, 227}}},
        {"a long span on a chunk boundary", {{Step::Write, 65'536}, {Step::Write, 200'000}, {Step::Write, 3}}},
        {"line blocks corrected while buffered and after",
         {{Step::Write, 12}, {Step::Reserve, 9'000}, {Step::BeforeEnd, 12}, {Step::Write, 12}, {Step::Reserve, 60'000},
          {Step::Reserve, 60'000}, {Step::BeforeEnd, 12}, {Step::Write, 131'072}, {Step::AtStart, 12}}},
        {"a correction across the handed-out and the buffered bytes",
         {{Step::Write, 65'530}, {Step::Write, 65'536}, {Step::Write, 100}, {Step::BeforeEnd, 140}}},
        {"a correction across a quarter megabyte's boundary",
         {{Step::Write, 262'140}, {Step::Write, 70'000}, {Step::Write, 100}, {Step::BeforeEnd, 70'200}}},
        {"a correction beyond the end", {{Step::Write, 10}, {Step::AcrossEnd, 16}}},
        {"nothing but room", {{Step::Reserve, 65'536}, {Step::Reserve, 65'536}, {Step::Reserve, 1}}},
    };
    uint32_t seed = 1;
    auto next = [&seed] { return static_cast<char>((seed = seed * 1103515245u + 12345u) >> 16); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path file = dir.Path() / "out.KLR";
        AtomicFileWriter writer;
        ASSERT_TRUE(writer.Open(file));
        std::string expected;
        for (const auto& [step, size] : c.steps) {
            std::string bytes(size, '\0');
            for (char& b : bytes)
                b = next();
            if (step == Step::Write) {
                ASSERT_TRUE(writer.Write(bytes.data(), bytes.size()));
                expected += bytes;
            } else if (step == Step::Reserve) {
                uint8_t* room = writer.Reserve(size);
                ASSERT_NE(room, nullptr);
                std::memcpy(room, bytes.data(), size);
                expected += bytes;
            } else {
                const std::size_t at = step == Step::AtStart     ? 5
                                       : step == Step::BeforeEnd ? expected.size() - size
                                                                 : expected.size() - size / 2;
                ASSERT_TRUE(writer.WriteAt(at, {reinterpret_cast<const uint8_t*>(bytes.data()), size}));
                if (expected.size() < at + size)
                    expected.resize(at + size);
                expected.replace(at, size, bytes);
            }
        }
        ASSERT_TRUE(writer.Commit());
        const std::string got = ReadText(file);
        ASSERT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected);
    }
}

// A file written at once (settings, configurations) is replaced whole, and its temporary goes;
// one that cannot be written leaves the earlier file and says why, naming the file.
TEST(AtomicFileWriterTest, AFileReplacedWholeOrNotAtAll)
{
    TempDir dir;
    const fs::path file = dir.Path() / "settings.cfg";
    std::ofstream(file) << "earlier";
    EXPECT_EQ(ReplaceFileWhole(file, std::string_view("later\0bytes", 11)), "");
    EXPECT_EQ(ReadText(file), std::string("later\0bytes", 11));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator{}), 1);

    // A folder under the name: the temporary is written, the rename refused.
    const fs::path folder = dir.Path() / "taken.cfg";
    fs::create_directories(folder / "inside");
    const std::string said = ReplaceFileWhole(folder, std::string_view("x"));
    EXPECT_EQ(said.rfind(folder.string() + " not saved: cannot rename ", 0), 0u) << said;
    EXPECT_TRUE(fs::is_directory(folder / "inside"));
    EXPECT_FALSE(fs::exists(TemporaryPathOf(folder)));
    // No folder to write in.
    const fs::path nowhere = dir.Path() / "missing" / "settings.cfg";
    const std::string unsaid = ReplaceFileWhole(nowhere, std::string_view("x"));
    EXPECT_EQ(unsaid.rfind(nowhere.string() + " not saved: cannot create ", 0), 0u) << unsaid;
}

// In a folder several nodes share (a survey's target) two writers of one process id may meet: a
// temporary there bears the node, the process and a serial, is made afresh, 0644 whatever the
// umask, and every writer's is its own; the last renamed in place is the file.
TEST(AtomicFileWriterTest, AFolderSharedByNodesGivesEveryWriterItsOwnTemporary)
{
    TempDir dir;
    const fs::path file = dir.Path() / ".quillomat-outputs";
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    std::string node = host;
    std::replace(node.begin(), node.end(), '/', '_');
    const std::regex named("\\.quillomat-outputs\\." + std::regex_replace(node, std::regex("[.]"), "\\.") + "\\." +
                           std::to_string(::getpid()) + "-[0-9]+\\.tmp");
    const mode_t umask = ::umask(0);
    AtomicFileWriter first, second;
    const bool opened = first.Open(file, {.sharedFolder = true, .syncFolder = true}) &&
                        second.Open(file, {.sharedFolder = true});
    ::umask(umask);
    ASSERT_TRUE(opened);
    for (const AtomicFileWriter* w : {&first, &second}) {
        EXPECT_TRUE(std::regex_match(w->TemporaryPath().filename().string(), named)) << w->TemporaryPath();
        EXPECT_EQ(w->TemporaryPath().parent_path(), dir.Path());
        EXPECT_EQ(fs::status(w->TemporaryPath()).permissions(), fs::perms(0644));
    }
    EXPECT_NE(first.TemporaryPath(), second.TemporaryPath());
    ASSERT_TRUE(first.Write("first", 5) && second.Write("second", 6));
    ASSERT_TRUE(first.Commit());
    ASSERT_TRUE(second.Commit());
    EXPECT_EQ(ReadText(file), "second");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator{}), 1);
    EXPECT_EQ(ReplaceFileWhole(file, std::string_view("third"), {.sharedFolder = true, .syncFolder = true}), "");
    EXPECT_EQ(ReadText(file), "third");
}

// A file another writer built under the temporary name (the E57 layer writes by name) is put in
// place the same way, or not at all: the earlier file or folder stays, the temporary goes, and
// the failure is said naming the file.
TEST(AtomicFileWriterTest, AFileBuiltByAnotherWriterIsPutInPlaceWholeOrNotAtAll)
{
    TempDir dir;
    const fs::path file = dir.Path() / "k.e57";
    std::ofstream(file) << "earlier";
    std::ofstream(TemporaryPathOf(file)) << "built";
    EXPECT_EQ(PublishWhole(TemporaryPathOf(file), file), "");
    EXPECT_EQ(ReadText(file), "built");
    EXPECT_FALSE(fs::exists(TemporaryPathOf(file)));

    const fs::path folder = dir.Path() / "taken.e57";
    fs::create_directories(folder / "inside");
    std::ofstream(TemporaryPathOf(folder)) << "built";
    const std::string said = PublishWhole(TemporaryPathOf(folder), folder, {.syncFolder = true});
    EXPECT_EQ(said.rfind(folder.string() + " not saved: cannot rename " + TemporaryPathOf(folder).string() + ": ", 0), 0u)
        << said;
    EXPECT_TRUE(fs::is_directory(folder / "inside"));
    EXPECT_FALSE(fs::exists(TemporaryPathOf(folder)));

    const fs::path never = dir.Path() / "never.e57";
    const std::string unsaid = PublishWhole(TemporaryPathOf(never), never);
    EXPECT_EQ(unsaid.rfind(never.string() + " not saved: cannot open ", 0), 0u) << unsaid;
    EXPECT_FALSE(fs::exists(never));
}

TEST(AtomicFileWriterTest, RoomBeyondTheLargestReserveIsRefused)
{
    TempDir dir;
    AtomicFileWriter writer;
    ASSERT_TRUE(writer.Open(dir.Path() / "out.las"));
    EXPECT_NE(writer.Reserve(AtomicFileWriter::kMaxReserve), nullptr);
    EXPECT_EQ(writer.Reserve(AtomicFileWriter::kMaxReserve + 1), nullptr);
    EXPECT_TRUE(writer.Commit());
}

}  // namespace

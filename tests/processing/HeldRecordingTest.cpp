// What a recording held open since its load tells of its name and its file afterwards: nothing
// when left alone; cut or grown by the held file's size; replaced or deleted by what the name
// leads to; written to when only its last write moved. The held file still reads as loaded.
#include "processing/HeldRecording.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/TempDir.h"

namespace lumetta {
namespace {

void Write(const std::filesystem::path& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string Read(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(HeldRecording, TellsWhatBecameOfTheRecordingSinceItsLoad)
{
    using Kind = HeldRecording::Kind;
    const std::string loaded(1000, 'a');
    const struct {
        const char* name;
        void (*change)(const std::filesystem::path&);
        Kind kind;
        uint64_t sizeNow;
    } cases[] = {
        {"left alone", [](const std::filesystem::path&) {}, Kind::Unchanged, 1000},
        {"cut", [](const std::filesystem::path& p) { std::filesystem::resize_file(p, 400); }, Kind::Cut, 400},
        {"grown",
         [](const std::filesystem::path& p) {
             std::ofstream(p, std::ios::binary | std::ios::app) << std::string(24, 'b');
         },
         Kind::Grown, 1024},
        {"written to",
         [](const std::filesystem::path& p) {
             std::filesystem::last_write_time(p, std::filesystem::last_write_time(p) + std::chrono::seconds(5));
         },
         Kind::Rewritten, 1000},
        // The held file keeps its size: a replacement is told by the name, whatever its size.
        {"replaced",
         [](const std::filesystem::path& p) {
             Write(p.string() + ".next", std::string(1000, 'c'));
             std::filesystem::rename(p.string() + ".next", p);
         },
         Kind::Replaced, 1000},
        {"deleted", [](const std::filesystem::path& p) { std::filesystem::remove(p); }, Kind::Deleted, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto path = dir.Path() / "scan.raw";
        Write(path, loaded);
        HeldRecording held;
        ASSERT_TRUE(held.Open(path));
        EXPECT_EQ(held.SizeAtOpen(), 1000u);
        c.change(path);
        const HeldRecording::Change change = held.Compare();
        EXPECT_EQ(change.kind, c.kind);
        EXPECT_EQ(change.sizeThen, 1000u);
        EXPECT_EQ(change.sizeNow, c.sizeNow);
        if (c.kind == Kind::Replaced || c.kind == Kind::Deleted) {
            EXPECT_EQ(Read(held.ReadPath()), loaded) << "the held file reads as it was loaded";
        }
        // Moved on: the recording is let go, and the one it became of no concern.
        HeldRecording moved = std::move(held);
        EXPECT_FALSE(held.IsOpen());
        EXPECT_EQ(moved.Compare().kind, c.kind);
    }
}

TEST(HeldRecording, AFolderOrAMissingFileIsNotARecording)
{
    TempDir dir;
    HeldRecording held;
    EXPECT_FALSE(held.Open(dir.Path()));
    EXPECT_FALSE(held.Open(dir.Path() / "none.raw"));
    EXPECT_FALSE(held.IsOpen());
    EXPECT_EQ(held.Compare().kind, HeldRecording::Kind::Unchanged);
}

}  // namespace
}  // namespace lumetta

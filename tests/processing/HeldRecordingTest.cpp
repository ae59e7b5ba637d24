// What a recording held open since its load tells of its name and its file afterwards: nothing
// when left alone; cut or grown by the held file's size; replaced or deleted by what the name
// leads to; written to when its bytes changed in place. A touch, or a copy of the same bytes
// renamed over it, is nothing. The held file still reads as loaded.
#include "processing/HeldRecording.h"
#include "processing/RecordingDigest.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/TempDir.h"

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

TEST(HeldRecording, TellsWhatBecameOfTheRecordingSinceItsLoadByItsBytes)
{
    using Kind = HeldRecording::Kind;
    const std::string loaded(1000, 'a');
    const auto touch = [](const std::filesystem::path& p) {
        std::filesystem::last_write_time(p, std::filesystem::last_write_time(p) + std::chrono::seconds(5));
    };
    const auto renameOver = [](const std::filesystem::path& p, const std::string& bytes) {
        Write(p.string() + ".next", bytes);
        std::filesystem::rename(p.string() + ".next", p);
    };
    const struct {
        const char* name;
        std::function<void(const std::filesystem::path&)> change;
        Kind kind;            // judged against the digest of the bytes read
        Kind kindByTimeOnly;  // without a digest of the bytes read
        uint64_t sizeNow;
    } cases[] = {
        {"left alone", [](const std::filesystem::path&) {}, Kind::Unchanged, Kind::Unchanged, 1000},
        {"cut", [](const std::filesystem::path& p) { std::filesystem::resize_file(p, 400); }, Kind::Cut, Kind::Cut, 400},
        {"grown",
         [](const std::filesystem::path& p) {
             std::ofstream(p, std::ios::binary | std::ios::app) << std::string(24, 'b');
         },
         Kind::Grown, Kind::Grown, 1024},
        {"touched", touch, Kind::Unchanged, Kind::Rewritten, 1000},
        {"written to, same size",
         [&](const std::filesystem::path& p) {
             std::fstream(p, std::ios::binary | std::ios::in | std::ios::out) << "b";
             touch(p);
         },
         Kind::Rewritten, Kind::Rewritten, 1000},
        {"header byte written back as it was",
         [&](const std::filesystem::path& p) {
             std::fstream(p, std::ios::binary | std::ios::in | std::ios::out) << "a";
             touch(p);
         },
         Kind::Unchanged, Kind::Rewritten, 1000},
        // The held file keeps its size: a replacement is told by the name, whatever its size.
        {"replaced", [&](const std::filesystem::path& p) { renameOver(p, std::string(1000, 'c')); }, Kind::Replaced,
         Kind::Replaced, 1000},
        {"same bytes renamed over", [&](const std::filesystem::path& p) { renameOver(p, std::string(1000, 'a')); },
         Kind::Unchanged, Kind::Replaced, 1000},
        {"deleted", [](const std::filesystem::path& p) { std::filesystem::remove(p); }, Kind::Deleted, Kind::Deleted,
         1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto path = dir.Path() / "scan.raw";
        Write(path, loaded);
        HeldRecording held;
        ASSERT_TRUE(held.Open(path));
        EXPECT_EQ(held.SizeAtOpen(), 1000u);
        const std::string read = RecordingDigest::OfFile(held.ReadPath());
        ASSERT_FALSE(read.empty());
        held.EndRead();
        c.change(path);
        const HeldRecording::Change change = held.Compare(read);
        EXPECT_EQ(change.kind, c.kind);
        EXPECT_EQ(held.Compare().kind, c.kindByTimeOnly);
        EXPECT_EQ(change.sizeThen, 1000u);
        EXPECT_EQ(change.sizeNow, c.sizeNow);
        if (c.kindByTimeOnly == Kind::Replaced || c.kind == Kind::Deleted) {
            EXPECT_EQ(Read(held.ReadPath()), loaded) << "the held file reads as it was loaded";
        }
        // Moved on: the recording is let go, and the one it became of no concern.
        HeldRecording moved = std::move(held);
        EXPECT_FALSE(held.IsOpen());
        EXPECT_EQ(moved.Compare(read).kind, c.kind);
    }
}

// Written to after the load and before the reading ended: the bytes read are the bytes the file
// holds, so the digest alone cannot tell; the write notices do. A touch is still nothing.
TEST(HeldRecording, AWriteBetweenTheLoadAndTheReadIsTold)
{
    using Kind = HeldRecording::Kind;
    const std::string loaded = std::string(100, 'h') + std::string(900, 'a');
    const struct {
        const char* name;
        std::function<void(const std::filesystem::path&)> change;
        Kind kind;
    } cases[] = {
        {"cut to half and written back to its size with other bytes, header kept",
         [&](const std::filesystem::path& p) {
             std::filesystem::resize_file(p, 700);
             std::ofstream(p, std::ios::binary | std::ios::app) << std::string(300, 'z');
         },
         Kind::WrittenBeforeRead},
        {"one byte written in place",
         [](const std::filesystem::path& p) {
             std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
             f.seekp(700);
             f << "b";
         },
         Kind::WrittenBeforeRead},
        {"touched",
         [](const std::filesystem::path& p) {
             std::filesystem::last_write_time(p, std::filesystem::last_write_time(p) + std::chrono::seconds(5));
         },
         Kind::Unchanged},
        {"its times set to now", [](const std::filesystem::path& p) { ::utimensat(AT_FDCWD, p.c_str(), nullptr, 0); },
         Kind::Unchanged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto path = dir.Path() / "scan.raw";
        Write(path, loaded);
        HeldRecording held;
        ASSERT_TRUE(held.Open(path));
        c.change(path);
        // The engines read the file as it is now.
        const std::string read = RecordingDigest::OfFile(held.ReadPath());
        held.EndRead();
        const HeldRecording::Change change = held.Compare(read);
        EXPECT_EQ(change.kind, c.kind);
        EXPECT_EQ(change.sizeNow, 1000u);
        // Told the same however often it is asked, and after a move.
        EXPECT_EQ(held.Compare(read).kind, c.kind);
        HeldRecording moved = std::move(held);
        EXPECT_EQ(moved.Compare(read).kind, c.kind);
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

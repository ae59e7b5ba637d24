// The record of which recording made each output of a folder (".quillomat-outputs"): its bytes,
// the lines an older version wrote, the records that cannot be read whole, and many writers
// updating one record at once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "processing_app/OutputsIndex.h"
#include "processing_app/RecordingFiles.h"
#include "tests/support/FullFileSystem.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

std::string ReadText(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteText(const fs::path& file, const std::string& text)
{
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// Bytes of a stand-in recording: the record only reads them.
std::string Bytes(std::size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : bytes) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return bytes;
}

// The file's change time as the record writes it: seconds, a dot, nine digits of nanoseconds.
std::string ChangeTime(const fs::path& file)
{
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0)
        return "?";
    char text[40];
    std::snprintf(text, sizeof text, "%lld.%09ld", static_cast<long long>(st.st_ctim.tv_sec),
                  static_cast<long>(st.st_ctim.tv_nsec));
    return text;
}

// Writes `with` over the first `what` in `file`, in place, and puts its times back as they were.
void WriteOverInPlace(const fs::path& file, const std::string& what, const std::string& with)
{
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    const std::string text = ReadText(file);
    ASSERT_NE(text.find(what), std::string::npos);
    {
        std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(static_cast<std::streamoff>(text.find(what)));
        out << with;
    }
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    ASSERT_EQ(fs::file_size(file), text.size());
}

// The exit status of `work` run in a process of its own (one that has read no record yet, as each
// task of a survey is); -1 when it did not end by itself.
int InOwnProcess(const std::function<int()>& work)
{
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(work());
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// Bytes this process has read so far, by any read call (/proc/self/io).
long long BytesRead()
{
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = -1;
    while (io >> key >> value)
        if (key == "rchar:")
            return value;
    return -1;
}

}  // namespace

// What is written, byte for byte: the line an older version wrote, then the recording's identity
// on a line that begins with a tab (which older versions skip): its size, the digest of all its
// bytes and its change time. The digests were worked out apart from the program (MurmurHash3
// x64 128 in a few lines of Python over the pieces as RecordingDigest.h lays them out); the
// older version's sampled identity keeps its values.
TEST(OutputsRecord, TheLinesAsWritten)
{
    TempDir dir;
    const fs::path in = dir.Path() / "in", out = dir.Path() / "out";
    WriteText(in / "scan.raw", "0123456789");
    WriteText(in / "long.raw", Bytes(300000, 7));
    fs::create_directories(out);
    EXPECT_EQ(SampledIdentity(in / "scan.raw"), "content 10 " + std::string("8b70b5c5604e8a74"));
    EXPECT_EQ(SampledIdentity(in / "long.raw"), "content 300000 " + std::string("fff45e030e16dde7"));
    const std::string scan = "digest 10 176a8af2ec3929e0abebd2f2ce7a42c8 " + ChangeTime(in / "scan.raw");
    const std::string longer = "digest 300000 9ea20b415434d3b8427dcb37e4ff5844 " + ChangeTime(in / "long.raw");
    EXPECT_EQ(RecordingIdentity(in / "scan.raw"), scan);
    EXPECT_EQ(RecordingIdentity(in / "long.raw"), longer);
    ASSERT_EQ(RecordOutputsMade(in / "scan.raw", {out / "scan_u.las", out / "scan.e57"}), "");
    EXPECT_EQ(ReadText(out / kOutputMakersFileName), "scan_u.las\t" + (in / "scan.raw").string() + "\n\t" + scan +
                                                         "\n" + "scan.e57\t" + (in / "scan.raw").string() + "\n\t" +
                                                         scan + "\n");
    // A later maker of one of them is appended (any letter case): the later line of an output counts.
    const std::string first = ReadText(out / kOutputMakersFileName);
    ASSERT_EQ(RecordOutputsMade(in / "long.raw", {out / "SCAN_U.las"}), "");
    EXPECT_EQ(ReadText(out / kOutputMakersFileName),
              first + "SCAN_U.las\t" + (in / "long.raw").string() + "\n\t" + longer + "\n");
    {
        OutputMakers makers;
        EXPECT_EQ(makers.Maker(out / "scan_u.las")->recording, in / "long.raw");
        EXPECT_EQ(makers.Maker(out / "scan.e57")->recording, in / "scan.raw");
    }
    // The digest the processing took is written as it is given; an output named twice, once.
    const std::string second = ReadText(out / kOutputMakersFileName);
    ASSERT_EQ(RecordOutputsMade(in / "scan.raw", {out / "scan.e57", out / "SCAN.E57"}, "0123456789abcdef0123456789abcdef"),
              "");
    EXPECT_EQ(ReadText(out / kOutputMakersFileName),
              second + "SCAN.E57\t" + (in / "scan.raw").string() + "\n\tdigest 10 0123456789abcdef0123456789abcdef " +
                  ChangeTime(in / "scan.raw") + "\n");
    for (const auto& entry : fs::directory_iterator(out))
        EXPECT_TRUE(entry.path().filename() == kOutputMakersFileName || entry.path().filename() == kOutputsIndexName)
            << entry.path() << ": the lock and the temporary files are gone";
}

// A name or path holding a tab or a line break, byte for byte: the line begins with '/', and its
// backslashes, tabs and line breaks are written "\\", "\t" and "\n". Such outputs are found
// again, by a process that reads the record whole and by one that looks them up through its index,
// and a record written whole again keeps them so. An older version's line is read as it stands,
// its backslashes too; an escape that is none is damage.
TEST(OutputsRecord, NamesALineCannotHoldAreWrittenEscaped)
{
    TempDir dir;
    const fs::path in = dir.Path() / "in", out = dir.Path() / "out";
    const fs::path tab = in / "a\tb.raw", brk = in / "c\\d\ne.raw";
    WriteText(tab, "0123456789");
    WriteText(brk, "0123456789");
    WriteText(in / "old.raw", "0123456789");
    fs::create_directories(out);
    const std::string digest = "0123456789abcdef0123456789abcdef";
    ASSERT_EQ(RecordOutputsMade(tab, {out / "a\tb_u.las"}, digest), "");
    ASSERT_EQ(RecordOutputsMade(brk, {out / "c\\d\ne.e57"}, digest), "");
    const std::string lines = "/a\\tb_u.las\t" + in.string() + "/a\\tb.raw\n\tdigest 10 " + digest + " " +
                              ChangeTime(tab) + "\n" + "/c\\\\d\\ne.e57\t" + in.string() +
                              "/c\\\\d\\ne.raw\n\tdigest 10 " + digest + " " + ChangeTime(brk) + "\n";
    EXPECT_EQ(ReadText(out / kOutputMakersFileName), lines);
    const auto found = [&] {
        OutputMakers makers;
        const std::optional<OutputMaker> a = makers.Maker(out / "A\tB_U.LAS"), c = makers.Maker(out / "c\\d\ne.e57");
        return makers.Damage(out).empty() && a && a->recording == tab && OutputMakers::Made(tab, *a) && c &&
               c->recording == brk && OutputMakers::Made(brk, *c);
    };
    EXPECT_EQ(InOwnProcess([&] { return found() ? 0 : 1; }), 0) << "through the index";
    EXPECT_TRUE(found()) << "read whole";

    // Written whole again (an older version's line given its identity): the escaped lines as they were.
    std::ofstream(out / kOutputMakersFileName, std::ios::app) << "old.las\t" << (in / "old.raw").string() << "\n";
    ASSERT_EQ(UpgradeOutputMakers(out), "");
    EXPECT_EQ(ReadText(out / kOutputMakersFileName), lines + "old.las\t" + (in / "old.raw").string() + "\n\t" +
                                                          RecordingIdentity(in / "old.raw") + "\n");
    EXPECT_TRUE(found());

    const struct {
        const char* name;
        std::string text;
        std::string output;
        std::string maker;  // empty: the record is damaged
    } older[] = {
        {"a backslash of an older line", "x\\ty_u.las\t/in/x\\ty.raw\n", "x\\ty_u.las", "/in/x\\ty.raw"},
        {"a line that is no escape", "/x\\qy.las\t/in/x.raw\n", "x\\qy.las", ""},
        {"an escaped line cut before its path", "/xy.las\n", "xy.las", ""},
        {"an escaped name of a slash", "/x\\n/y.las\t/in/x.raw\n", "y.las", ""},
    };
    int row = 0;
    for (const auto& c : older) {
        SCOPED_TRACE(c.name);
        const fs::path folder = dir.Path() / ("older" + std::to_string(row++));
        WriteText(folder / kOutputMakersFileName, c.text);
        OutputMakers makers;
        const std::optional<OutputMaker> maker = makers.Maker(folder / c.output);
        if (c.maker.empty()) {
            EXPECT_NE(makers.Damage(folder).find("line 1 is no"), std::string::npos) << makers.Damage(folder);
        } else {
            EXPECT_EQ(makers.Damage(folder), "");
            EXPECT_EQ(maker ? maker->recording.string() : "none", c.maker);
        }
    }
}

// A survey folder moved after processing: its recording is still the maker, by what it is; a
// recording of other bytes at the old place or elsewhere is not. A line of an older version (the
// path alone) credits its path as before, and gets the identity once it is credited.
TEST(OutputsRecord, AMakerIsItsPathOrWhatItIs)
{
    TempDir dir;
    const fs::path in = dir.Path() / "in", moved = dir.Path() / "in_moved", out = dir.Path() / "out";
    WriteText(in / "scan.raw", Bytes(200000, 1));
    fs::create_directories(out);
    ASSERT_EQ(RecordOutputsMade(in / "scan.raw", {out / "scan_u.las"}), "");
    fs::rename(in, moved);
    WriteText(dir.Path() / "other" / "scan.raw", Bytes(200000, 2));
    {
        OutputMakers makers;
        const std::optional<OutputMaker> maker = makers.Maker(out / "scan_u.las");
        ASSERT_TRUE(maker);
        EXPECT_EQ(maker->recording, in / "scan.raw");
        EXPECT_TRUE(OutputMakers::Made(moved / "scan.raw", *maker)) << "the same recording, moved";
        EXPECT_FALSE(OutputMakers::Made(dir.Path() / "other" / "scan.raw", *maker)) << "another recording";
        EXPECT_EQ(makers.Damage(out), "");
    }

    // The line an older version wrote: by path alone.
    WriteText(out / kOutputMakersFileName, "scan_u.las\t" + (moved / "scan.raw").string() + "\n");
    {
        OutputMakers makers;
        const std::optional<OutputMaker> maker = makers.Maker(out / "SCAN_U.LAS");
        ASSERT_TRUE(maker);
        EXPECT_EQ(maker->identity, "");
        EXPECT_TRUE(OutputMakers::Made(moved / "scan.raw", *maker));
        EXPECT_FALSE(OutputMakers::Made(dir.Path() / "other" / "scan.raw", *maker));
    }
    ASSERT_EQ(UpgradeOutputMakers(out), "");
    EXPECT_EQ(ReadText(out / kOutputMakersFileName), "scan_u.las\t" + (moved / "scan.raw").string() + "\n\t" +
                                                         RecordingIdentity(moved / "scan.raw") + "\n");
    fs::rename(moved, in);
    OutputMakers makers;
    EXPECT_TRUE(OutputMakers::Made(in / "scan.raw", *makers.Maker(out / "scan_u.las"))) << "moved back";
}

// A recording is the maker only when every one of its bytes is one the outputs were made from: a
// copy of the same size with bytes changed in its middle (where no sample of an older version's
// identity looked) is no maker, elsewhere or put in the maker's place.
TEST(OutputsRecord, ARecordingOfTheSameSizeWithOtherBytesIsNoMaker)
{
    TempDir dir;
    const fs::path in = dir.Path() / "in", out = dir.Path() / "out";
    const std::string bytes = Bytes(4 << 20, 3);
    WriteText(in / "scan.raw", bytes);
    fs::create_directories(out);
    ASSERT_EQ(RecordOutputsMade(in / "scan.raw", {out / "scan_u.las"}), "");
    std::string changed = bytes;
    for (std::size_t i = 0; i < 60000; ++i)  // a stretch no sample covers
        changed[bytes.size() / 2 + 5000 + i] = static_cast<char>(~changed[bytes.size() / 2 + 5000 + i]);
    WriteText(dir.Path() / "copy" / "scan.raw", changed);
    WriteText(dir.Path() / "same" / "scan.raw", bytes);
    ASSERT_EQ(SampledIdentity(dir.Path() / "copy" / "scan.raw"), SampledIdentity(in / "scan.raw"))
        << "the change lies where the older identity does not look";

    OutputMakers makers;
    const std::optional<OutputMaker> maker = makers.Maker(out / "scan_u.las");
    ASSERT_TRUE(maker);
    EXPECT_TRUE(OutputMakers::Made(in / "scan.raw", *maker));
    EXPECT_TRUE(OutputMakers::Made(dir.Path() / "same" / "scan.raw", *maker)) << "a true copy, elsewhere";
    EXPECT_FALSE(OutputMakers::Made(dir.Path() / "copy" / "scan.raw", *maker)) << "other bytes elsewhere";
    fs::rename(dir.Path() / "copy" / "scan.raw", in / "scan.raw");
    EXPECT_FALSE(OutputMakers::Made(in / "scan.raw", *maker)) << "other bytes at the maker's path";
    // There it is the maker rewritten in place, which makes them again; anywhere else, another.
    EXPECT_TRUE(OutputMakers::ChangedSince(in / "scan.raw", *maker));
    WriteText(dir.Path() / "copy" / "scan.raw", changed);
    EXPECT_FALSE(OutputMakers::ChangedSince(dir.Path() / "copy" / "scan.raw", *maker));
    EXPECT_FALSE(OutputMakers::ChangedSince(dir.Path() / "same" / "scan.raw", *maker));

    // An older version's sampled identity: credited at its path while the samples stay, never
    // elsewhere (it cannot tell the bytes between); crediting gives it the digest.
    WriteText(in / "scan.raw", bytes);
    WriteText(out / kOutputMakersFileName, "scan_u.las\t" + (in / "scan.raw").string() + "\n\t" +
                                               SampledIdentity(in / "scan.raw") + "\n");
    OutputMakers older;
    const std::optional<OutputMaker> sampled = older.Maker(out / "scan_u.las");
    ASSERT_TRUE(sampled);
    EXPECT_TRUE(OutputMakers::Made(in / "scan.raw", *sampled));
    EXPECT_FALSE(OutputMakers::Made(dir.Path() / "same" / "scan.raw", *sampled));
    ASSERT_EQ(UpgradeOutputMakers(out), "");
    EXPECT_EQ(ReadText(out / kOutputMakersFileName),
              "scan_u.las\t" + (in / "scan.raw").string() + "\n\t" + RecordingIdentity(in / "scan.raw") + "\n");
}

// A record that cannot be read whole names no maker and says why; nothing but a regular file is
// read, and nothing waits on it. No update is written over it.
TEST(OutputsRecord, ARecordThatCannotBeReadWholeIsDamaged)
{
    TempDir dir;
    const std::string maker = (dir.Path() / "in" / "scan.raw").string();
    const struct {
        const char* name;
        std::string text;  // the record's bytes; empty: made below
        const char* why;
    } cases[] = {
        {"a line cut short before others", "scan_u.las\t" + maker.substr(0, maker.size() - 9) + "\nscan_s.las\t" + maker + "\n",
         "line 1 names"},
        {"a junk line", "scan_u.las\t" + maker + "\ngarbage\n", "line 2 is no"},
        {"a folder for a maker", "scan_u.las\t" + (dir.Path() / "in").string() + "\n", "no recording's path"},
        {"a relative maker", "scan_u.las\tin/scan.raw\n", "no recording's path"},
        {"a bad identity", "scan_u.las\t" + maker + "\n\tcontent 12 xyz\n", "line 2 is no identity"},
        {"an identity of no line", "\tcontent 10 8b70b5c5604e8a74\n", "line 1 is no identity"},
        {"a digest cut short", "scan_u.las\t" + maker + "\n\tdigest 10 176a8af2ec3929e0 1.000000000\n",
         "line 2 is no identity"},
        {"a digest without its change time", "scan_u.las\t" + maker + "\n\tdigest 10 176a8af2ec3929e0abebd2f2ce7a42c8\n",
         "line 2 is no identity"},
        {"a pipe", "", "pipe"},
        {"a folder", "", "folder"},
        {"a link", "", "link"},
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = dir.Path() / ("out" + std::to_string(row++));
        fs::create_directories(out);
        const fs::path record = out / kOutputMakersFileName;
        const std::string kind = c.name;
        if (kind == "a pipe")
            ASSERT_EQ(::mkfifo(record.c_str(), 0644), 0);
        else if (kind == "a folder")
            fs::create_directories(record);
        else if (kind == "a link") {
            WriteText(dir.Path() / "elsewhere", "scan_u.las\t" + maker + "\n");
            fs::create_symlink(dir.Path() / "elsewhere", record);
        } else
            WriteText(record, c.text);
        OutputMakers makers;
        EXPECT_FALSE(makers.Maker(out / "scan_u.las"));
        const std::string damage = makers.Damage(out);
        EXPECT_NE(damage.find(c.why), std::string::npos) << damage;
        const std::string refusal = DamagedRecordText(out, damage);
        EXPECT_NE(refusal.find(record.string() + " is damaged"), std::string::npos) << refusal;
        EXPECT_NE(refusal.find("remove it"), std::string::npos) << refusal;
        const std::string error = RecordOutputsMade(maker, {out / "scan_u.las"});
        EXPECT_NE(error.find("is damaged"), std::string::npos) << error;
        if (kind != "a pipe" && kind != "a folder" && kind != "a link") {
            EXPECT_EQ(ReadText(record), c.text) << "an update wrote over the damaged record";
        }
    }
}

// The record's lock made something no writer can lock (a pipe, a folder): the makers of outputs
// written beside it could never be recorded, so the record counts as damaged, naming the lock.
TEST(OutputsRecord, ALockThatIsNoFileRefusesTheOutputsBesideIt)
{
    TempDir dir;
    const std::string maker = (dir.Path() / "in" / "scan.raw").string();
    for (const char* kind : {"pipe", "folder"}) {
        SCOPED_TRACE(kind);
        const fs::path out = dir.Path() / ("out-" + std::string(kind));
        fs::create_directories(out);
        const fs::path lock = out / kOutputMakersLockName;
        if (std::string(kind) == "pipe")
            ASSERT_EQ(::mkfifo(lock.c_str(), 0644), 0);
        else
            fs::create_directories(lock);
        OutputMakers makers;
        const std::string damage = makers.Damage(out);
        EXPECT_EQ(damage, "its lock " + lock.string() + " is a " + kind + ", not a file");
        EXPECT_EQ(DamagedRecordText(out, damage), "the record " + (out / kOutputMakersFileName).string() +
                                                      " cannot be written: lock " + lock.string() + " is a " + kind +
                                                      ", not a file, so which recording made the outputs beside it "
                                                      "could not be recorded; remove that, and run again");
        EXPECT_NE(RecordOutputsMade(maker, {out / "scan_u.las"}), "");
    }
}

// Jobs on several hosts update one target's record at once: each process's lines are all there,
// each naming its maker, and no lock or temporary file is left.
TEST(OutputsRecord, ManyWritersAtOnceLoseNothing)
{
    TempDir dir;
    const fs::path in = dir.Path() / "in", out = dir.Path() / "out";
    fs::create_directories(out);
    constexpr int kWriters = 6, kEach = 25;
    for (int w = 0; w < kWriters; ++w)
        WriteText(in / ("w" + std::to_string(w) + ".raw"), Bytes(1000, static_cast<unsigned>(w)));
    std::vector<pid_t> children;
    int startPipe[2];
    ASSERT_EQ(::pipe(startPipe), 0);
    for (int w = 0; w < kWriters; ++w) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(startPipe[1]);
            char go;
            // All start together, when the parent closes its end.
            if (::read(startPipe[0], &go, 1) < 0)
                ::_exit(3);
            const fs::path recording = in / ("w" + std::to_string(w) + ".raw");
            for (int i = 0; i < kEach; ++i) {
                const std::string name = "w" + std::to_string(w) + "_" + std::to_string(i) + ".las";
                if (!RecordOutputsMade(recording, {out / name}).empty())
                    ::_exit(2);
            }
            ::_exit(0);
        }
        children.push_back(pid);
    }
    ::close(startPipe[0]);
    ::close(startPipe[1]);
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    OutputMakers makers;
    ASSERT_EQ(makers.Damage(out), "");
    int found = 0;
    for (int w = 0; w < kWriters; ++w)
        for (int i = 0; i < kEach; ++i) {
            const std::optional<OutputMaker> maker =
                makers.Maker(out / ("w" + std::to_string(w) + "_" + std::to_string(i) + ".las"));
            if (maker && maker->recording == in / ("w" + std::to_string(w) + ".raw"))
                ++found;
        }
    EXPECT_EQ(found, kWriters * kEach) << ReadText(out / kOutputMakersFileName);
    for (const auto& entry : fs::directory_iterator(out))
        EXPECT_TRUE(entry.path().filename() == kOutputMakersFileName || entry.path().filename() == kOutputsIndexName)
            << entry.path();
}

// A writer killed mid-write leaves its lines unfinished: cut at any byte of them, the record reads
// as it was before them (an identity begun but not finished takes its output's line with it, which
// would otherwise credit its recording by path alone), and the next writer removes the rest before
// it appends. Only a cut just after the output's line leaves a whole line, as an older version
// wrote it.
TEST(OutputsRecord, AWriterKilledMidLineLeavesTheRecordAsItWasBefore)
{
    TempDir dir;
    const fs::path in = dir.Path() / "in", out = dir.Path() / "out";
    WriteText(in / "scan.raw", "0123456789");
    WriteText(in / "next.raw", "9876543210");
    fs::create_directories(out);
    ASSERT_EQ(RecordOutputsMade(in / "scan.raw", {out / "scan_u.las"}), "");
    const std::string before = ReadText(out / kOutputMakersFileName);
    const std::string torn = "scan_s.las\t" + (in / "scan.raw").string() + "\n\t" + RecordingIdentity(in / "scan.raw") + "\n";
    const std::string next = "next_u.las\t" + (in / "next.raw").string() + "\n\t" + RecordingIdentity(in / "next.raw") + "\n";
    const std::size_t lineEnd = torn.find('\n') + 1;
    for (std::size_t cut = 1; cut < torn.size(); ++cut) {
        SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes");
        const fs::path folder = out / std::to_string(cut);
        WriteText(folder / kOutputMakersFileName, before + torn.substr(0, cut));
        OutputMakers makers;
        EXPECT_EQ(makers.Damage(folder), "");
        ASSERT_TRUE(makers.Maker(folder / "scan_u.las"));
        const std::optional<OutputMaker> half = makers.Maker(folder / "scan_s.las");
        if (cut == lineEnd) {
            ASSERT_TRUE(half);
            EXPECT_EQ(half->identity, "");
        } else {
            EXPECT_FALSE(half) << half->recording << " " << half->identity;
        }
        ASSERT_EQ(RecordOutputsMade(in / "next.raw", {folder / "next_u.las"}), "");
        EXPECT_EQ(ReadText(folder / kOutputMakersFileName), before + (cut == lineEnd ? torn.substr(0, cut) : "") + next);
    }
}

// Jobs killed at any moment while they write one record: whatever each said it recorded is there,
// the record is never damaged, and the next writer finds it whole.
TEST(OutputsRecord, WritersKilledAtAnyMomentLoseNothingRecorded)
{
    TempDir dir;
    const fs::path in = dir.Path() / "in", out = dir.Path() / "out";
    fs::create_directories(out);
    constexpr int kWriters = 3, kRounds = 2, kNames = 40;  // 40 names: a write of some 5 KB, over a page
    std::map<std::string, fs::path> said;  // output -> its recording, as the writers said
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::pair<pid_t, int>> children;  // process, the pipe it says its outputs on
        for (int w = 0; w < kWriters; ++w) {
            const fs::path recording = in / ("r" + std::to_string(round) + "w" + std::to_string(w) + ".raw");
            WriteText(recording, Bytes(1000, static_cast<unsigned>(round * kWriters + w)));
            int said[2];
            ASSERT_EQ(::pipe(said), 0);
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                ::close(said[0]);
                for (int i = 0;; ++i) {
                    std::vector<fs::path> outputs;
                    for (int n = 0; n < kNames; ++n)
                        outputs.push_back(out / ("r" + std::to_string(round) + "w" + std::to_string(w) + "_" +
                                                 std::to_string(i) + "_" + std::to_string(n) + ".las"));
                    if (!RecordOutputsMade(recording, outputs).empty())
                        ::_exit(2);
                    if (::write(said[1], &i, sizeof i) != sizeof i)
                        ::_exit(3);
                }
            }
            ::close(said[1]);
            children.emplace_back(pid, said[0]);
        }
        // Each writer has recorded a few times and is somewhere in its next record when killed.
        for (int w = 0; w < kWriters; ++w) {
            int i = 0;
            for (int k = 0; k < 2 + w; ++k)
                ASSERT_EQ(::read(children[w].second, &i, sizeof i), static_cast<ssize_t>(sizeof i));
            ::kill(children[w].first, SIGKILL);
        }
        for (int w = 0; w < kWriters; ++w) {
            int status = 0;
            ASSERT_EQ(::waitpid(children[w].first, &status, 0), children[w].first);
            EXPECT_TRUE(WIFSIGNALED(status)) << status;
            int i = 0;
            while (::read(children[w].second, &i, sizeof i) == static_cast<ssize_t>(sizeof i))
                for (int n = 0; n < kNames; ++n)
                    said["r" + std::to_string(round) + "w" + std::to_string(w) + "_" + std::to_string(i) + "_" +
                         std::to_string(n) + ".las"] =
                        in / ("r" + std::to_string(round) + "w" + std::to_string(w) + ".raw");
            ::close(children[w].second);
        }
        OutputMakers makers;
        ASSERT_EQ(makers.Damage(out), "") << "round " << round;
        int found = 0;
        for (const auto& [name, recording] : said) {
            const std::optional<OutputMaker> maker = makers.Maker(out / name);
            found += maker && maker->recording == recording && IsDigestIdentity(maker->identity);
        }
        EXPECT_EQ(found, static_cast<int>(said.size())) << "round " << round;
    }
    WriteText(in / "last.raw", "last");
    ASSERT_EQ(RecordOutputsMade(in / "last.raw", {out / "last.las"}), "");
    const std::string record = ReadText(out / kOutputMakersFileName);
    EXPECT_TRUE(record.ends_with(RecordingIdentity(in / "last.raw") + "\n")) << "the last writer's lines follow whole ones";
}

// A record whose outputs are made again and again is made compact once more of its lines were
// replaced than it names outputs: one line per output, at the place of its first, saying its last.
TEST(OutputsRecord, ARecordWrittenAgainAndAgainIsMadeCompact)
{
    TempDir dir;
    const fs::path in = dir.Path() / "in", out = dir.Path() / "out";
    WriteText(in / "a.raw", "aaaa");
    WriteText(in / "b.raw", "bbbbbb");
    fs::create_directories(out);
    ASSERT_EQ(RecordOutputsMade(in / "a.raw", {out / "a.las"}), "");
    ASSERT_EQ(RecordOutputsMade(in / "b.raw", {out / "b.las"}), "");
    const std::string a = "a.las\t" + (in / "a.raw").string() + "\n\t" + RecordingIdentity(in / "a.raw") + "\n";
    std::size_t largest = 0;
    for (int i = 0; i < 300; ++i) {
        ASSERT_EQ(RecordOutputsMade(in / (i % 2 ? "a.raw" : "b.raw"), {out / "B.las"}), "");
        largest = std::max<std::size_t>(largest, fs::file_size(out / kOutputMakersFileName));
    }
    // At most twice 64 lines (an output's lines are not counted apart below that), and one more.
    EXPECT_LE(largest, 130 * a.size()) << "the record grew without bound";
    const std::string b = "B.las\t" + (in / "a.raw").string() + "\n\t" + RecordingIdentity(in / "a.raw") + "\n";
    const std::string record = ReadText(out / kOutputMakersFileName);
    ASSERT_TRUE(record.starts_with(a + b)) << record;
    OutputMakers makers;
    EXPECT_EQ(makers.Maker(out / "b.las")->recording, in / "a.raw");
    EXPECT_EQ(makers.Maker(out / "a.las")->recording, in / "a.raw");
}

// A process reads a record once and then only what was appended: lines appended by another
// process, a record replaced whole and one written over in place are each read as they are.
TEST(OutputsRecord, AProcessReadsWhatChangedSinceItLastRead)
{
    TempDir dir;
    const fs::path in = dir.Path() / "in", out = dir.Path() / "out";
    WriteText(in / "a.raw", "aaaa");
    WriteText(in / "b.raw", "bbbb");
    fs::create_directories(out);
    ASSERT_EQ(RecordOutputsMade(in / "a.raw", {out / "a.las"}), "");
    EXPECT_EQ(OutputMakers().Maker(out / "a.las")->recording, in / "a.raw");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
        ::_exit(RecordOutputsMade(in / "b.raw", {out / "b.las", out / "a.las"}).empty() ? 0 : 1);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(OutputMakers().Maker(out / "b.las")->recording, in / "b.raw") << "appended by another process";
    EXPECT_EQ(OutputMakers().Maker(out / "a.las")->recording, in / "b.raw") << "appended by another process";

    const std::string record = ReadText(out / kOutputMakersFileName);
    struct {
        const char* what;
        std::string text;
        bool inPlace;
    } cases[] = {
        {"replaced whole, shorter", "a.las\t" + (in / "a.raw").string() + "\n", false},
        {"written over in place, longer", "c.las\t" + (in / "a.raw").string() + "\n" + record, true},
        {"damaged in place", "junk\n" + record, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(OutputMakers().Maker(out / "a.las"));  // read as it is
        const fs::path file = out / kOutputMakersFileName;
        if (c.inPlace) {
            std::ofstream(file, std::ios::binary | std::ios::in | std::ios::out) << c.text;
        } else {
            WriteText(out / "new", c.text);
            fs::rename(out / "new", file);
        }
        OutputMakers makers;
        if (c.text.starts_with("junk")) {
            EXPECT_NE(makers.Damage(out), "");
            EXPECT_FALSE(makers.Maker(out / "a.las"));
        } else {
            EXPECT_EQ(makers.Damage(out), "");
            const std::optional<OutputMaker> a = makers.Maker(out / "a.las");
            ASSERT_TRUE(a);
            EXPECT_EQ(a->recording, c.text.starts_with("a.las") ? in / "a.raw" : in / "b.raw");
            EXPECT_EQ(makers.Maker(out / "c.las").has_value(), c.text.starts_with("c.las"));
        }
        WriteText(file, record);
    }
}

// A process that handles one recording (a survey's task) reads of the record only what its
// recording needs: the lines of its outputs, through the index beside the record, not the record
// of every recording of the target.
TEST(OutputsRecord, AProcessForOneRecordingReadsOnlyItsLines)
{
    TempDir dir;
    const fs::path in = dir.Path() / "in", out = dir.Path() / "out";
    fs::create_directories(out);
    const std::string digest = "0123456789abcdef0123456789abcdef";
    std::string text;
    for (int i = 0; i < 10000; ++i)
        for (const char* end : {"_u.las", "_u.klr", ".e57"})
            text += "rec" + std::to_string(i) + end + "\t" + (in / ("rec" + std::to_string(i) + ".raw")).string() +
                    "\n\tdigest 812345 " + digest + " 1781600000.123456789\n";
    WriteText(out / kOutputMakersFileName, text);
    WriteText(in / "first.raw", "first");
    WriteText(in / "new.raw", "new");
    // The first writer after an older version reads the record whole and makes the index.
    ASSERT_EQ(InOwnProcess([&] { return RecordOutputsMade(in / "first.raw", {out / "first.las"}, digest).empty() ? 0 : 1; }), 0);
    ASSERT_TRUE(fs::exists(out / kOutputsIndexName));
    const uint64_t recordBytes = fs::file_size(out / kOutputMakersFileName);
    const int status = InOwnProcess([&] {
        const long long before = BytesRead();
        OutputMakers makers;
        if (!makers.Damage(out).empty())
            return 10;
        const std::optional<OutputMaker> old = makers.Maker(out / "REC1234_u.KLR");
        if (!old || old->recording != in / "rec1234.raw" || old->identity.find(digest) == std::string::npos)
            return 11;
        if (makers.Maker(out / "new_u.las") || makers.Maker(out / "new.e57"))
            return 12;
        if (!RecordOutputsMade(in / "new.raw", {out / "new_u.las", out / "new.e57"}, digest).empty())
            return 13;
        const std::optional<OutputMaker> made = OutputMakers().Maker(out / "new.e57");
        if (!made || made->recording != in / "new.raw")
            return 14;
        const long long read = BytesRead() - before;
        // The lines it looked at, the index's first sector and a few of its slots: some kilobytes.
        return read >= 0 && read < 256 * 1024 ? 0 : 20;
    });
    EXPECT_EQ(status, 0) << "10-14: a maker wrong; 20: it read more than 256 KiB of a record of " << recordBytes
                         << " bytes";
    OutputMakers whole;
    ASSERT_EQ(whole.Damage(out), "");
    EXPECT_EQ(whole.Maker(out / "new_u.las")->recording, in / "new.raw");
    EXPECT_EQ(whole.Maker(out / "rec9999.e57")->recording, in / "rec9999.raw");
}

// The index is a cache of the record: a process takes it only while it fits the record, and
// whatever was done to the record or the index since, it finds the makers the record names, a
// damaged record refused; the next writer mends the index.
TEST(OutputsRecord, TheIndexIsTakenOnlyWhileItFitsTheRecord)
{
    TempDir dir;
    const fs::path in = dir.Path() / "in";
    for (const char* name : {"a", "b", "c", "x"})
        WriteText(in / (std::string(name) + ".raw"), std::string(name) + "-bytes");
    const auto line = [&](const std::string& output, const char* recording) {
        return output + "\t" + (in / (std::string(recording) + ".raw")).string() + "\n\t" +
               RecordingIdentity(in / (std::string(recording) + ".raw")) + "\n";
    };
    enum class Then { Makers, Damaged };
    const struct {
        const char* name;
        std::function<void(const fs::path& out)> change;
        std::map<std::string, std::string> makers;  // output -> its recording's name ("" none)
        Then then;
    } cases[] = {
        {"lines appended past the index (an older version, a writer killed before it indexed them)",
         [&](const fs::path& out) {
             std::ofstream(out / kOutputMakersFileName, std::ios::app) << line("x.las", "x") << line("A.LAS", "c");
         },
         {{"a.las", "c"}, {"b.las", "b"}, {"x.las", "x"}},
         Then::Makers},
        {"a line cut short past the index (a writer killed mid-write)",
         [&](const fs::path& out) {
             std::ofstream(out / kOutputMakersFileName, std::ios::app) << line("x.las", "x").substr(0, 20);
         },
         {{"a.las", "a"}, {"b.las", "b"}, {"x.las", ""}},
         Then::Makers},
        {"junk appended past the index",
         [&](const fs::path& out) { std::ofstream(out / kOutputMakersFileName, std::ios::app) << "junk\n"; }, {},
         Then::Damaged},
        {"the record replaced whole (made compact by an older version)",
         [&](const fs::path& out) {
             WriteText(out / "new", line("b.las", "x") + line("a.las", "a"));
             fs::rename(out / "new", out / kOutputMakersFileName);
         },
         {{"a.las", "a"}, {"b.las", "x"}, {"c.las", ""}},
         Then::Makers},
        {"the record written over in place, of the same size and end",
         [&](const fs::path& out) {
             // b.las's line becomes c.las's; a later write, a later modification time.
             std::fstream file(out / kOutputMakersFileName, std::ios::binary | std::ios::in | std::ios::out);
             const std::string text = ReadText(out / kOutputMakersFileName);
             file.seekp(static_cast<std::streamoff>(text.find("b.las")));
             file << "c";
             file.close();
             struct stat st {};
             ::stat((out / kOutputMakersFileName).c_str(), &st);
             const struct timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec + 1, st.st_mtim.tv_nsec}};
             ::utimensat(AT_FDCWD, (out / kOutputMakersFileName).c_str(), times, 0);
         },
         {{"a.las", "a"}, {"b.las", ""}, {"c.las", "b"}},
         Then::Makers},
        // Its modification time put back: only its change time, which cannot be, says it was written.
        {"a line written over in place, of the same size and end, its time put back",
         [&](const fs::path& out) { WriteOverInPlace(out / kOutputMakersFileName, "b.las", "c"); },
         {{"a.las", "a"}, {"b.las", ""}, {"c.las", "b"}},
         Then::Makers},
        {"a line made junk in place, of the same size and end, its time put back",
         [&](const fs::path& out) { WriteOverInPlace(out / kOutputMakersFileName, "\t", "_"); }, {}, Then::Damaged},
        {"a junk line written over in place before a line appended",
         [&](const fs::path& out) {
             const std::string text = ReadText(out / kOutputMakersFileName);
             WriteText(out / kOutputMakersFileName, "junk\n" + text.substr(5) + line("x.las", "x"));
         },
         {},
         Then::Damaged},
        {"the index of another record",
         [&](const fs::path& out) { fs::copy_file(out.parent_path() / "other" / kOutputsIndexName, out / kOutputsIndexName,
                                                  fs::copy_options::overwrite_existing); },
         {{"a.las", "a"}, {"b.las", "b"}, {"o.las", ""}},
         Then::Makers},
        {"the index cut short",
         [&](const fs::path& out) { fs::resize_file(out / kOutputsIndexName, 600); },
         {{"a.las", "a"}, {"b.las", "b"}},
         Then::Makers},
        {"the index a folder",
         [&](const fs::path& out) {
             fs::remove(out / kOutputsIndexName);
             fs::create_directories(out / kOutputsIndexName);
         },
         {{"a.las", "a"}, {"b.las", "b"}},
         Then::Makers},
        {"no index", [&](const fs::path& out) { fs::remove(out / kOutputsIndexName); },
         {{"a.las", "a"}, {"b.las", "b"}},
         Then::Makers},
    };
    // A record of another folder, whose index the case above takes.
    fs::create_directories(dir.Path() / "other");
    ASSERT_EQ(RecordOutputsMade(in / "a.raw", {dir.Path() / "other" / "o.las", dir.Path() / "other" / "o2.las"}), "");
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = dir.Path() / ("out" + std::to_string(row++));
        fs::create_directories(out);
        ASSERT_EQ(InOwnProcess([&] {
                      return RecordOutputsMade(in / "a.raw", {out / "a.las"}).empty() &&
                                     RecordOutputsMade(in / "b.raw", {out / "b.las"}).empty()
                                 ? 0
                                 : 1;
                  }),
                  0);
        ASSERT_TRUE(fs::is_regular_file(out / kOutputsIndexName));
        c.change(out);
        const std::string recordBefore = ReadText(out / kOutputMakersFileName);
        // What a process that never read the record finds; then a writer, then what the next finds.
        const auto check = [&](const std::map<std::string, std::string>& expected) {
            return InOwnProcess([&] {
                OutputMakers makers;
                const std::string damage = makers.Damage(out);
                if (c.then == Then::Damaged)
                    return !damage.empty() && !makers.Maker(out / "a.las") &&
                                   !RecordOutputsMade(in / "x.raw", {out / "y.las"}).empty()
                               ? 0
                               : 1;
                if (!damage.empty())
                    return 2;
                for (const auto& [output, recording] : expected) {
                    const std::optional<OutputMaker> maker = makers.Maker(out / output);
                    if (recording.empty() ? maker.has_value()
                                          : !maker || maker->recording != in / (recording + ".raw"))
                        return 3;
                }
                return 0;
            });
        };
        EXPECT_EQ(check(c.makers), 0);
        if (c.then == Then::Damaged) {
            EXPECT_EQ(ReadText(out / kOutputMakersFileName), recordBefore) << "a writer wrote beside a damaged record";
            continue;
        }
        ASSERT_EQ(InOwnProcess([&] { return RecordOutputsMade(in / "x.raw", {out / "z.las"}).empty() ? 0 : 1; }), 0);
        std::map<std::string, std::string> after = c.makers;
        after["z.las"] = "x";
        EXPECT_EQ(check(after), 0) << "after the next writer";
        const bool folder = fs::is_directory(out / kOutputsIndexName);
        EXPECT_TRUE(folder || outputs_index::Reader::Open(out)) << "the writer mended the index";
    }
}

// The index's first sector, byte for byte: magic, numbers little-endian, the recent entries, the
// checksum (FNV-1a 64 of the 504 bytes before it, worked out apart from the program in Python).
TEST(OutputsIndex, TheFirstSectorAsWritten)
{
    outputs_index::Header header;
    header.inode = 0x1122334455667788;
    header.covered = 4096;
    header.beforeHash = 0xdeadbeefcafef00d;
    header.modified = 1781600000123456789;
    header.outputs = 3;
    header.makerLines = 5;
    header.slotCount = 64;
    header.recent = {{0x0102030405060708, 100}, {0xa0b0c0d0e0f00010, 2000}};
    const std::string bytes = outputs_index::HeaderBytes(header);
    ASSERT_EQ(bytes.size(), 512u);
    const auto hex = [&](std::size_t at, std::size_t size) {
        std::string text;
        char two[3];
        for (std::size_t i = at; i < at + size; ++i) {
            std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(bytes[i]));
            text += two;
        }
        return text;
    };
    EXPECT_EQ(bytes.substr(0, 8), "QMOIDX1\n");
    EXPECT_EQ(hex(8, 64), "8877665544332211"
                          "0010000000000000"
                          "0df0fecaefbeadde"
                          "15cd31c3c283b918"
                          "0300000000000000"
                          "0500000000000000"
                          "4000000000000000"
                          "0200000000000000");
    EXPECT_EQ(hex(72, 32), "0807060504030201"
                           "6400000000000000"
                           "1000f0e0d0c0b0a0"
                           "d007000000000000");
    EXPECT_EQ(hex(104, 400), std::string(800, '0'));
    EXPECT_EQ(hex(504, 8), "fad1c905107c0e10");
    // The record's change time, where an older version's index holds 0.
    header.changed = 1781600001987654321;
    const std::string changed = outputs_index::HeaderBytes(header);
    EXPECT_EQ(changed.substr(0, 456), bytes.substr(0, 456));
    EXPECT_EQ(changed.substr(456, 8), std::string("\xb1\x32\x4f\x32\xc3\x83\xb9\x18", 8));
    EXPECT_EQ(changed.substr(464, 40), std::string(40, '\0'));
    EXPECT_EQ(changed.substr(504, 8), std::string("\x27\xad\xe4\x6e\x0b\x37\x3d\xa0", 8));
    EXPECT_EQ(outputs_index::ParseHeader(changed)->changed, header.changed);
    EXPECT_EQ(outputs_index::ParseHeader(bytes)->changed, 0);
    const std::optional<outputs_index::Header> back = outputs_index::ParseHeader(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->covered, 4096u);
    EXPECT_EQ(back->recent, header.recent);
    std::string torn = bytes;
    torn[300] = 1;
    EXPECT_FALSE(outputs_index::ParseHeader(torn)) << "a torn sector is no index";
    EXPECT_EQ(outputs_index::NameHash("scan_u.las"), 0x737704a8a5dfb40eu);
}

namespace {

// The record and its index replaced whole onto a full file system, or with every write refused
// (a file-size limit, as a full disk refuses): the record and the index as they were, no
// temporary left in the folder, and the record's failure said naming it, with the system's reason
// (the index is a cache: its failure leaves the readers to the record, and is only returned).
TEST(OutputsRecord, ReplacedWithoutRoomTheRecordAndItsIndexStayAsTheyWere)
{
    enum class Room { FullFileSystem, WritesRefused };
    for (const Room room : {Room::FullFileSystem, Room::WritesRefused}) {
        const bool full = room == Room::FullFileSystem;
        SCOPED_TRACE(full ? "a full file system" : "every write refused");
        TempDir dir;
        const fs::path in = dir.Path() / "in", out = dir.Path() / "out";
        WriteText(in / "a.raw", Bytes(3000, 1));
        WriteText(in / "old.raw", Bytes(2000, 2));
        std::optional<FullFileSystem> small;
        if (full) {
            small.emplace(out);
            if (!small->Mounted()) {
                std::printf("%s\n", small->Why().c_str());
                continue;
            }
        }
        fs::create_directories(out);
        ASSERT_EQ(RecordOutputsMade(in / "a.raw", {out / "a_u.las"}), "");
        // An older version's line: the record is to be written whole with its identity.
        std::ofstream(out / kOutputMakersFileName, std::ios::app) << "old.las\t" << (in / "old.raw").string() << "\n";
        const std::string record = ReadText(out / kOutputMakersFileName), index = ReadText(out / kOutputsIndexName);
        ASSERT_FALSE(index.empty()) << "no index to keep";
        const auto replace = [&] {
            std::string said = UpgradeOutputMakers(out);
            // The index anew (no base to update in place), as a writer makes it after the record.
            outputs_index::Header header;
            header.covered = record.size();
            const bool indexed = outputs_index::Write(
                out, nullptr, header, {{outputs_index::NameHash("a_u.las"), 0}},
                [](void*, uint64_t, uint64_t) { return false; }, nullptr);
            return said + (indexed ? "\nindex written" : "");
        };
        std::string said;
        if (full) {
            ASSERT_TRUE(small->Fill());
            said = replace();
        } else {
            int signal = -1;
            said = SaveWithoutRoom(replace, false, signal);
            EXPECT_EQ(signal, 0);
        }
        EXPECT_EQ(ReadText(out / kOutputMakersFileName), record) << "the record saved before is not whole";
        EXPECT_EQ(ReadText(out / kOutputsIndexName), index) << "the index saved before is not whole";
        for (const auto& entry : fs::directory_iterator(out)) {
            const std::string name = entry.path().filename().string();
            EXPECT_TRUE(name == kOutputMakersFileName || name == kOutputsIndexName || name == "filler") << name;
        }
        EXPECT_EQ(said.rfind((out / kOutputMakersFileName).string() + " not saved: ", 0), 0u) << said;
        EXPECT_NE(said.find(full ? "No space left on device" : "File too large"), std::string::npos) << said;
        EXPECT_EQ(said.find("index written"), std::string::npos) << said;
    }
}

}  // namespace

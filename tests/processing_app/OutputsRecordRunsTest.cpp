// The outputs record as the programs keep it: a run killed after it wrote a recording's outputs
// and before it recorded them, names a record line cannot hold as they stand, a damaged lock in a
// run of a list, and names as long as the file system takes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "utils/AtomicFileWriter.h"
#include "processing_app/OutputsLock.h"
#include "processing_app/QuillomatSettings.h"
#include "processing_app/RecordingFiles.h"
#include "tests/processing_app/JobTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPaths.h"

namespace fs = std::filesystem;
using namespace jobtest;

namespace {

constexpr const char* kFiveEndings[] = {"_u.las", "_s.las", "_u.KLR", "_s.KLR", ".e57"};

std::string FileText(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool HasFiveOutputs(const fs::path& out, const std::string& stem)
{
    for (const char* ending : kFiveEndings)
        if (!fs::exists(out / (stem + ending)))
            return false;
    return true;
}

// The recording the record names as the maker of `output`, looked up by a process of its own (as
// the next run does); empty when none.
std::string RecordedMaker(const fs::path& output)
{
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return "?";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipeFds[0]);
        OutputMakers makers;
        const std::optional<OutputMaker> maker = makers.Maker(output);
        const std::string text = maker ? maker->recording.string() + (OutputMakers::Made(maker->recording, *maker) ? "" : " (not made)") : "";
        (void)!::write(pipeFds[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return text;
}

// The recording's bytes replaced in place by those of another recording of the same shape: the
// same file and size, other bytes, still a complete recording.
void RewriteInPlace(const fs::path& recording, uint64_t seed)
{
    const fs::path other = recording.parent_path().parent_path() / "rewrite.raw";
    ASSERT_TRUE(WriteTankRecording(other, seed));
    const std::string bytes = FileText(other);
    fs::remove(other);
    ASSERT_EQ(bytes.size(), fs::file_size(recording));
    ASSERT_NE(bytes, FileText(recording));
    const int fd = ::open(recording.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

// The record's lock held by the test: a writer that comes to record waits there, its outputs
// written and not yet recorded.
class RecordHeld {
public:
    explicit RecordHeld(const fs::path& folder) : file_(folder / kOutputMakersLockName)
    {
        fd_ = ::open(file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        held_ = fd_ >= 0 && ::fcntl(fd_, F_OFD_SETLK, &whole) == 0;
    }
    ~RecordHeld() { Release(); }
    bool Held() const { return held_; }
    // Let go as a writer does: the name removed while still held.
    void Release()
    {
        if (fd_ < 0)
            return;
        ::unlink(file_.c_str());
        ::close(fd_);
        fd_ = -1;
    }

private:
    fs::path file_;
    int fd_ = -1;
    bool held_ = false;
};

struct RunFolders {
    ScopedKvdRoot root;
    fs::path in = root.Path() / "in";
    fs::path out = root.Path() / "out";
    fs::path pulse = root.Path() / "mf_pulse.bin";
    fs::path list = root.Path() / "list";

    RunFolders()
    {
        fs::create_directories(in);
        fs::create_directories(out);
        EXPECT_TRUE(WritePulse(pulse));
    }

    // quillomat_cli as a survey's task runs it, on `recordings` (a list of names each ended by NUL).
    std::vector<std::string> CliArguments(const std::vector<fs::path>& recordings) const
    {
        std::ofstream names(list, std::ios::binary | std::ios::trunc);
        for (const fs::path& r : recordings)
            names << r.string() << '\0';
        return {"-q", "-j", "2", "--folder-pass", "--min-range", "0.5", "--max-range", "15", "--pulse", pulse.string(),
                "-t", out.string(), "--null", "--list", list.string()};
    }

    struct Run {
        int status = -1;
        std::string output;
    };
    Run Cli(const std::vector<fs::path>& recordings) const
    {
        ChildProcess cli(testpaths::BinaryDir() / "processing_app" / "quillomat_cli");
        cli.SetArguments(CliArguments(recordings));
        if (!cli.Start())
            return {};
        const std::optional<int> status = cli.WaitForExit(std::chrono::minutes(5));
        return {status.value_or(-1), cli.Output()};
    }
    Run FolderPass() const
    {
        ChildProcess pass{fs::path(QUILLOMAT_PATH)};
        pass.SetArguments({"--folder", in.string(), "--target", out.string(), "--pulse", pulse.string(), "--engines",
                           "2"});
        if (!pass.Start())
            return {};
        const std::optional<int> status = pass.WaitForExit(std::chrono::minutes(5));
        return {status.value_or(-1), pass.Output()};
    }
};

bool Says(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

// A run killed after it wrote a recording's outputs and before it recorded them (it waits for the
// record's lock, which the test holds) leaves outputs that no line names. The next pass never
// credits them unrecorded: a recording unchanged since is recorded then, as it is, so that a later
// rewrite in place is seen; one rewritten in place before it is processed again. Both programs.
TEST(OutputsRecordRuns, ARunKilledBeforeItRecordedItsOutputsLeavesNoRecordingDoneUnrecorded)
{
    const struct {
        const char* name;
        bool folderPass;     // Quillomat --folder after the kill, else quillomat_cli --folder-pass
        bool passInBetween;  // a pass before the rewrite
    } cases[] = {
        {"rewritten, then the cli", false, false},
        {"the cli, rewritten, the cli", false, true},
        {"rewritten, then the folder pass", true, false},
        {"the folder pass, rewritten, the folder pass", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunFolders s;
        const fs::path k3 = s.in / "k3.raw";
        ASSERT_TRUE(WriteTankRecording(k3, 3));
        {
            RecordHeld record(s.out);
            ASSERT_TRUE(record.Held());
            ChildProcess cli(testpaths::BinaryDir() / "processing_app" / "quillomat_cli");
            cli.SetArguments(s.CliArguments({k3}));
            ASSERT_TRUE(cli.Start());
            // Its result line is written once its outputs are; its entry waits for the record.
            ASSERT_TRUE(cli.WaitForOutput(k3.string() + ": ", std::chrono::minutes(3))) << cli.Output();
            ASSERT_TRUE(cli.WaitForOutput(" kept\n", std::chrono::minutes(1))) << cli.Output();
            cli.Signal(SIGKILL);
            ASSERT_TRUE(cli.WaitForExit(std::chrono::minutes(1)));
        }
        ASSERT_TRUE(HasFiveOutputs(s.out, "k3"));
        ASSERT_EQ(RecordedMaker(s.out / "k3_u.las"), "") << "killed before it recorded them";
        const std::string before = FileText(s.out / "k3_u.las");

        const auto pass = [&] { return c.folderPass ? s.FolderPass() : s.Cli({k3}); };
        if (c.passInBetween) {
            const RunFolders::Run first = pass();
            EXPECT_EQ(first.status, 0) << first.output;
            EXPECT_EQ(RecordedMaker(s.out / "k3_u.las"), k3.string()) << "recorded as it is\n" << first.output;
            EXPECT_EQ(FileText(s.out / "k3_u.las"), before) << "not made again\n" << first.output;
        }
        RewriteInPlace(k3, 7);
        const RunFolders::Run after = pass();
        EXPECT_EQ(after.status, 0) << after.output;
        EXPECT_TRUE(Says(after.output, k3.string() + " changed since it made its outputs")) << after.output;
        EXPECT_FALSE(Says(after.output, k3.string() + ": outputs complete, done already")) << after.output;
        EXPECT_NE(FileText(s.out / "k3_u.las"), before) << "its outputs made again\n" << after.output;
        EXPECT_EQ(RecordedMaker(s.out / "k3_u.las"), k3.string());
    }
}

// Names with a tab and a line break are processed and recorded (escaped), found again by the next
// pass, which says them done, and seen when one is rewritten in place. Each result line is one
// line: a name with a line break is given in the shell's $'...' form.
TEST(OutputsRecordRuns, NamesWithATabAndALineBreakAreRecordedAndFoundAgain)
{
    RunFolders s;
    const fs::path tab = s.in / "tab\there.raw", brk = s.in / "line\nbreak.raw", plain = s.in / "plain.raw";
    ASSERT_TRUE(WriteTankRecording(tab, 1));
    ASSERT_TRUE(WriteTankRecording(brk, 2));
    ASSERT_TRUE(WriteTankRecording(plain, 3));
    const std::string brkShown = "$'" + s.in.string() + "/line\\nbreak.raw'";

    const RunFolders::Run first = s.Cli({tab, brk, plain});
    EXPECT_EQ(first.status, 0) << first.output;
    EXPECT_FALSE(Says(first.output, "could not be recorded")) << first.output;
    EXPECT_TRUE(Says(first.output, "\n" + tab.string() + ": ") || first.output.starts_with(tab.string() + ": "))
        << first.output;
    EXPECT_TRUE(Says(first.output, brkShown + ": ")) << first.output;
    EXPECT_FALSE(Says(first.output, "\nbreak.raw")) << "a result line split in two\n" << first.output;
    EXPECT_EQ(RecordedMaker(s.out / "tab\there_u.las"), tab.string());
    EXPECT_EQ(RecordedMaker(s.out / "line\nbreak.e57"), brk.string());
    EXPECT_EQ(RecordedMaker(s.out / "plain_s.KLR"), plain.string());
    EXPECT_TRUE(Says(FileText(s.out / kOutputMakersFileName),
                         "/line\\nbreak_u.las\t" + s.in.string() + "/line\\nbreak.raw\n\tdigest "));

    const std::string record = FileText(s.out / kOutputMakersFileName);
    const RunFolders::Run second = s.Cli({tab, brk, plain});
    EXPECT_EQ(second.status, 0) << second.output;
    EXPECT_TRUE(Says(second.output, tab.string() + ": outputs complete, done already\n")) << second.output;
    EXPECT_TRUE(Says(second.output, brkShown + ": outputs complete, done already\n")) << second.output;
    EXPECT_EQ(FileText(s.out / kOutputMakersFileName), record) << "found as recorded, nothing written";

    RewriteInPlace(brk, 9);
    const RunFolders::Run third = s.Cli({tab, brk, plain});
    EXPECT_EQ(third.status, 0) << third.output;
    EXPECT_TRUE(Says(third.output, brkShown + " changed since it made its outputs")) << third.output;
    EXPECT_TRUE(Says(third.output, tab.string() + ": outputs complete, done already\n")) << third.output;
    EXPECT_EQ(RecordedMaker(s.out / "line\nbreak_u.las"), brk.string());
}

// A lock that is no holder's refuses its recording alone in a run of a list: the others are
// processed, the damaged one named with its lock, and the run fails. No Slurm needed.
TEST(OutputsRecordRuns, ADamagedLockRefusesItsRecordingAloneInARunOfAList)
{
    RunFolders s;
    const fs::path junk = s.in / "junk.raw", empty = s.in / "empty.raw", a = s.in / "a.raw", b = s.in / "b.raw";
    for (const fs::path& r : {junk, empty, a, b})
        ASSERT_TRUE(WriteTankRecording(r, 4));
    ProcessingSettings settings{};
    CopyTextField(settings.SourceFolder, s.in.string());
    CopyTextField(settings.TargetFolder, s.out.string());
    std::ofstream(OutputsLock::FileOf(junk, settings), std::ios::binary) << "not a holder\n";
    std::ofstream(OutputsLock::FileOf(empty, settings), std::ios::binary).flush();

    const RunFolders::Run run = s.Cli({junk, a, empty, b});
    EXPECT_EQ(run.status, 3) << run.output;
    for (const fs::path& damaged : {junk, empty})
        EXPECT_TRUE(Says(run.output, damaged.string() + ": refused: the lock " +
                                             OutputsLock::FileOf(damaged, settings).string() + " is damaged ("))
            << run.output;
    for (const fs::path& r : {a, b}) {
        EXPECT_TRUE(Says(run.output, r.string() + ": ") && HasFiveOutputs(s.out, r.stem().string())) << run.output;
        EXPECT_EQ(RecordedMaker(s.out / (r.stem().string() + ".e57")), r.string());
    }
    EXPECT_FALSE(HasFiveOutputs(s.out, "junk"));
    EXPECT_EQ(FileText(OutputsLock::FileOf(junk, settings)), "not a holder\n") << "left for whoever knows what it was";
}

// A recording whose outputs' names are as long as the file system takes is processed and
// recorded: the lock's name and its holder's own file, and the outputs' part files, all longer
// still, stay within the limit; a part such a job left when it was killed is removed.
TEST(OutputsRecordRuns, NamesUpToTheFileSystemsLimitAreTaken)
{
    RunFolders s;
    // "<stem>_u.KLR": NAME_MAX bytes, the longest output name.
    const std::string stem(NAME_MAX - 6, 'n');
    const fs::path longest = s.in / (stem + ".raw");
    ASSERT_TRUE(WriteTankRecording(longest, 5));
    const fs::path left = s.out / (LongNameStandIn(stem + "_u.las") + ".4194304.part");
    std::ofstream(left) << "a killed job's part";
    // Parts are written only under the outputs' lock, so the killed job left its lock as well:
    // the holder line of a process of this host that has ended.
    const pid_t gone = ::fork();
    if (gone == 0)
        ::_exit(0);
    ASSERT_GT(gone, 0);
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    ProcessingSettings settings{};
    CopyTextField(settings.SourceFolder, s.in.string());
    CopyTextField(settings.TargetFolder, s.out.string());
    std::ofstream(OutputsLock::FileOf(longest, settings))
        << "process " << gone << " on host " << LockHostName() << "\n";
    const RunFolders::Run run = s.Cli({longest});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_FALSE(fs::exists(left)) << run.output;
    EXPECT_FALSE(Says(run.output, "File name too long")) << run.output;
    EXPECT_TRUE(HasFiveOutputs(s.out, stem)) << run.output;
    EXPECT_EQ(RecordedMaker(s.out / (stem + ".e57")), longest.string());
    for (const auto& entry : fs::directory_iterator(s.out)) {
        EXPECT_FALSE(entry.path().filename().string().ends_with(OutputsLock::kEnding)) << "no lock left behind";
        EXPECT_FALSE(entry.path().filename().string().ends_with(".part")) << "no part left behind";
    }
    const RunFolders::Run again = s.Cli({longest});
    EXPECT_TRUE(Says(again.output, longest.string() + ": outputs complete, done already")) << again.output;
}

// The lock of outputs whose names fit the file system fits too: as it always was where that fits,
// else the name's head (whole UTF-8 characters) and a hash of the whole, one lock for one name.
TEST(OutputsRecordRuns, ALockNameStaysWithinTheFileSystemsLimit)
{
    TempDir dir;
    ProcessingSettings settings{};
    CopyTextField(settings.SourceFolder, "/survey/in");
    CopyTextField(settings.TargetFolder, dir.Path().string());
    const std::string fits(NAME_MAX - 16, 'a');  // "." + it + ".quillomat.lock": NAME_MAX bytes
    const auto lockOf = [&](const std::string& stem) {
        return OutputsLock::FileOf(fs::path("/survey/in") / (stem + ".raw"), settings).filename().string();
    };
    EXPECT_EQ(lockOf(fits), "." + fits + ".quillomat.lock");
    const std::string longer = fits + "bb", other = fits + "bc";
    // A two-byte character astride the cut: left out whole.
    const std::string wide = std::string(NAME_MAX - 36, 'a') + "\xc3\xa9\xc3\xa9" + std::string(20, 'z');
    for (const std::string& stem : {longer, other, wide}) {
        const std::string lock = lockOf(stem);
        EXPECT_LE(lock.size(), static_cast<std::size_t>(NAME_MAX)) << lock;
        EXPECT_TRUE(lock.ends_with(OutputsLock::kEnding)) << lock;
        EXPECT_EQ(lock, lockOf(stem)) << "one lock for one name";
        OutputsLock held;
        std::string holder, error;
        EXPECT_TRUE(held.TryTake(dir.Path() / lock, holder, error)) << error;
    }
    EXPECT_NE(lockOf(longer), lockOf(other));
    const std::string cut = lockOf(wide);
    EXPECT_TRUE(cut.find("\xc3\xa9\xc3\xa9") != std::string::npos || cut.find("\xc3\xa9.") != std::string::npos ||
                cut.find(std::string(NAME_MAX - 36, 'a') + ".") != std::string::npos)
        << "no character cut in two: " << cut;
    EXPECT_EQ(cut.find("\xc3."), std::string::npos) << cut;
}

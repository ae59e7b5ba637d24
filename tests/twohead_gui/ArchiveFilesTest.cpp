// Archive files are never replaced: a name taken (a file opened again within the same second)
// gets a counter, and the files before are left byte for byte. A file that cannot be opened
// turns the archive switch off and says why; the next start with a usable folder archives
// again. Settings changed while a file is written hold from the next file on. The Archive
// lamp's state follows all of it.
#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"
#include "tests/twohead_gui/RaaTestFiles.h"
#include "twohead_gui/CommSubsystem.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> Bytes(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The links' archive without heads: lines are handed to it as the data threads do, and the
// archive switch goes through a handler as the control panel's does.
struct ArchiveFiles : ::testing::Test {
    TempDir dir;
    RecordingSink log;
    CommSubsystem comm{&log, nullptr};
    ScanLineRecord line;
    std::vector<bool> switched;

    void SetUp() override
    {
        comm.SetArchiveSwitchHandler([this](bool on) {
            switched.push_back(on);
            comm.SetArchiving(on);
        });
        Use(dir.Path(), "job");
        comm.SetArchiveMaster(1);
        comm.SetArchiving(true);
    }

    void Use(const fs::path& folder, const std::string& job)
    {
        ArchiveSettings s;
        s.dataFolder = folder;
        s.jobFolder = job;
        s.fileTag = "t";
        s.minFreeBytes = 0;
        comm.Archive().SetSettings(s);
    }

    bool Line(int head, uint8_t second)
    {
        FillLine(line, 10, 1, WireTime(2026, 5, 1, 8, 0, second));
        return comm.Archive().ArchiveLine(head, line);
    }
};

}  // namespace

TEST_F(ArchiveFiles, ATakenNameGetsACounterAndNoFileIsReplaced)
{
    const fs::path job = dir.Path() / "job";
    const std::vector<std::string> names = {"20260501_080000_t.raa", "20260501_080000_t-2.raa",
                                            "20260501_080000_t-3.raa"};
    std::vector<std::vector<uint8_t>> kept;
    for (size_t k = 0; k < names.size(); ++k) {
        SCOPED_TRACE(names[k]);
        comm.StopArchive(false);  // a start: the next line opens a file, at the same second
        ASSERT_TRUE(Line(1, 0));
        for (size_t j = 0; j <= k; ++j)
            ASSERT_TRUE(Line(k % 2 == 0 ? 1 : 2, 0));
        EXPECT_EQ(comm.Archive().CurrentFile(), (job / names[k]).string());
        EXPECT_TRUE(log.Contains("Archiving data to file --> " + (job / names[k]).string()));
        comm.StopArchive(true);
        kept.push_back(Bytes(job / names[k]));
        const SecondReader reader(job / names[k]);
        EXPECT_TRUE(reader.complete);
        EXPECT_EQ(reader.records.size(), k + 2);
        // The files before are as they were closed.
        for (size_t j = 0; j < k; ++j)
            EXPECT_EQ(Bytes(job / names[j]), kept[j]) << names[j];
    }
    // A name taken by a file that is not an archive at all is kept as well.
    std::ofstream(job / "20260501_080001_t.raa") << "someone else's file";
    comm.StopArchive(false);
    ASSERT_TRUE(Line(1, 1));
    comm.StopArchive(true);
    EXPECT_EQ(comm.Archive().FileNameOfHead(1), (job / "20260501_080001_t-2.raa").string());
    std::ifstream other(job / "20260501_080001_t.raa");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(other), {}), "someone else's file");
}

TEST_F(ArchiveFiles, AFailedFileTurnsTheSwitchOffAndTheNextStartWithAUsableFolderArchives)
{
    EXPECT_EQ(comm.Archive().State(), ArchiveState::Armed);
    std::ofstream(dir.Path() / "plain") << "not a folder";
    Use(dir.Path() / "plain", "job");

    // The scan's first line cannot open its file: the switch goes off, the reason is logged,
    // and nothing is written while the scan goes on.
    comm.StopArchive(false);
    EXPECT_FALSE(Line(1, 0));
    EXPECT_TRUE(log.Contains("ERROR - Couldn't open archive file! --> " + (dir.Path() / "plain" / "job").string()))
        << testing::PrintToString(log.Texts());
    EXPECT_EQ(switched, std::vector<bool>{false});
    EXPECT_FALSE(comm.ArchiveSwitch());
    EXPECT_EQ(comm.Archive().State(), ArchiveState::Failed);
    EXPECT_TRUE(Line(1, 1));
    EXPECT_FALSE(comm.Archive().FileOpen());
    comm.StopArchive(true);
    EXPECT_EQ(comm.Archive().State(), ArchiveState::Failed);

    // The next start tries again, and fails again (and says so) while the folder is unusable.
    comm.StopArchive(false);
    EXPECT_EQ(switched, (std::vector<bool>{false, true}));
    EXPECT_FALSE(Line(1, 2));
    EXPECT_EQ(switched, (std::vector<bool>{false, true, false}));

    // Once the folder is usable, the next start archives.
    Use(dir.Path(), "job");
    comm.StopArchive(true);
    comm.StopArchive(false);
    EXPECT_TRUE(comm.ArchiveSwitch());
    EXPECT_EQ(comm.Archive().State(), ArchiveState::Armed);
    ASSERT_TRUE(Line(1, 3));
    EXPECT_EQ(comm.Archive().State(), ArchiveState::Writing);
    EXPECT_TRUE(fs::exists(dir.Path() / "job" / "20260501_080003_t.raa"));

    // Switched off by the operator: no retry at a start.
    comm.SetArchiving(false);
    EXPECT_EQ(comm.Archive().State(), ArchiveState::Off);
    const size_t turns = switched.size();
    comm.StopArchive(false);
    EXPECT_EQ(switched.size(), turns);
    EXPECT_EQ(comm.Archive().State(), ArchiveState::Off);
}

TEST_F(ArchiveFiles, SettingsChangedWhileWritingHoldFromTheNextFile)
{
    comm.StopArchive(false);
    ASSERT_TRUE(Line(1, 0));
    Use(dir.Path(), "other");
    ASSERT_TRUE(Line(2, 0));  // still the open file
    EXPECT_EQ(comm.Archive().CurrentFile(), (dir.Path() / "job" / "20260501_080000_t.raa").string());
    comm.StopArchive(false);
    ASSERT_TRUE(Line(1, 5));
    EXPECT_EQ(comm.Archive().CurrentFile(), (dir.Path() / "other" / "20260501_080005_t.raa").string());
    comm.StopArchive(true);
    EXPECT_EQ(SecondReader(dir.Path() / "job" / "20260501_080000_t.raa").records.size(), 2u);
}

// Every line handed to the archive is counted: written, or not written because no file was open
// for the head that does not open files, or because writing was stopped.
TEST_F(ArchiveFiles, TheTallySaysWhyLinesAreNotInTheFiles)
{
    comm.StopArchive(true);
    EXPECT_TRUE(Line(1, 0));  // stopped: before the start
    comm.StopArchive(false);
    EXPECT_TRUE(Line(2, 0));  // head 2 before head 1's first line of the scan
    EXPECT_TRUE(Line(2, 0));
    EXPECT_TRUE(Line(1, 1));  // opens the file
    EXPECT_TRUE(Line(2, 1));
    comm.StopArchive(true);
    EXPECT_TRUE(Line(2, 2));  // after the stop
    const ArchiveTally head1 = comm.Archive().Tally(1);
    const ArchiveTally head2 = comm.Archive().Tally(2);
    EXPECT_EQ(head1.written, 1u);
    EXPECT_EQ(head1.beforeFile, 0u);
    EXPECT_EQ(head1.notArchiving, 1u);
    EXPECT_EQ(head2.written, 1u);
    EXPECT_EQ(head2.beforeFile, 2u);
    EXPECT_EQ(head2.notArchiving, 1u);
    const SecondReader reader(dir.Path() / "job" / "20260501_080001_t.raa");
    EXPECT_EQ(reader.head1Lines, head1.written);
    EXPECT_EQ(reader.head2Lines, head2.written);
}

// Ysolde's window scanning onto a disk that fills: the archive file keeps the whole lines it
// holds with their counts, the line the disk cut is gone, and the window's messages name the full
// disk and the lines the file keeps. The disk is a small tmpfs in a private mount namespace: the
// test runs itself again under `unshare -m` with the tmpfs mounted on its data folder.
#include "guikit/CColorListBox.h"
#include "tests/guikit/GuiTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LaserDataPackets.h"
#include "tests/support/NXFakeHead.h"
#include "tests/twohead_gui/RaaTestFiles.h"
#include "tests/twohead_gui/window/YsoldeLogFixture.h"
#include "twohead_gui/CommSubsystem.h"
#include "twohead_gui/window/ControlDlg.h"
#include "twohead_gui/window/StatusDlg.h"
#include "twohead_gui/window/YsoldeDlg.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

using namespace std::chrono_literals;
using ysolde::ControlDlg;
using ysolde::CYsoldeDlg;
namespace fs = std::filesystem;

namespace {

constexpr const char* kUnshare = "/usr/bin/unshare";
constexpr const char* kInnerData = "YSOLDE_FULL_DISK_DATA";  // set in the run inside the namespace
constexpr int kLinkUpWaitMs = 60000;
constexpr size_t kDiskBytes = 400 * 1024;
constexpr uint16_t kLos = 500;
constexpr size_t kRecordSize = 49 + kLos * (20 + 7);

// `program` run with a fresh 400 KiB tmpfs on `disk`, in a mount namespace of its own.
std::vector<std::string> OnSmallDisk(const fs::path& disk, std::vector<std::string> program)
{
    std::vector<std::string> arguments = {
        "-m", "sh",         "-c", "d=$1; shift; mount -t tmpfs -o size=400k tmpfs \"$d\" || exit 97; exec \"$@\"",
        "sh", disk.string()};
    arguments.insert(arguments.end(), program.begin(), program.end());
    return arguments;
}

class YsoldeFullDisk : public YsoldeRoot {
protected:
    void TearDown() override
    {
        dlg_.reset();
        YsoldeRoot::TearDown();
    }

    bool LogSays(const std::string& fragment)
    {
        return guitest::WaitUntil([&] { return FindLine(fragment) >= 0; }, 10000);
    }

    std::array<std::unique_ptr<NXFakeHead>, 2> heads_;
    std::unique_ptr<CYsoldeDlg> dlg_;
};

}  // namespace

TEST_F(YsoldeFullDisk, TheFileKeepsItsWholeLinesAndTheWindowSaysTheDiskIsFull)
{
    const char* inner = std::getenv(kInnerData);
    if (!inner) {
        // This side makes the disk and runs the test again on it.
        const fs::path disk = root_.Path() / "DATA";
        fs::create_directories(disk);
        {
            ChildProcess probe(kUnshare);
            probe.SetArguments(OnSmallDisk(disk, {"true"}));
            const bool started = fs::exists(kUnshare) && probe.Start();
            const auto code = started ? probe.WaitForExit(30s) : std::nullopt;
            if (!code || *code != 0)
                GTEST_SKIP() << "no tmpfs in a private mount namespace (needs root or user namespaces): "
                             << probe.Output();
        }
        ChildProcess run(kUnshare);
        run.SetEnvironment(kInnerData, disk.string());
        run.SetArguments(OnSmallDisk(
            disk, {fs::read_symlink("/proc/self/exe").string(),
                   "--gtest_filter=YsoldeFullDisk.TheFileKeepsItsWholeLinesAndTheWindowSaysTheDiskIsFull"}));
        ASSERT_TRUE(run.Start());
        const auto code = run.WaitForExit(300s);
        ASSERT_TRUE(code.has_value()) << run.Output();
        EXPECT_EQ(*code, 0) << run.Output();
        EXPECT_NE(run.Output().find("[  PASSED  ] 1 test"), std::string::npos) << run.Output();
        return;
    }

    // Inside the namespace: the data folder is the small disk.
    const fs::path data = inner;
    for (auto& head : heads_) {
        head = std::make_unique<NXFakeHead>();
        ASSERT_TRUE(head->HasPorts());
        ASSERT_TRUE(head->Start());
    }
    CYsoldeDlg::Options options;
    options.autoArchive = true;
    options.archive.dataFolder = data;
    options.archive.jobFolder = "JOB";
    options.archive.minFreeBytes = 0;
    for (int h = 0; h < 2; ++h)
        options.ports[h] = {heads_[h]->DataPort(), heads_[h]->ControlPort(), heads_[h]->TextPort()};
    dlg_ = std::make_unique<CYsoldeDlg>(options);
    ASSERT_TRUE(guitest::WaitUntil([&] { return dlg_->SystemOk(); }, kLinkUpWaitMs));
    dlg_->Panel().StartStop();
    ASSERT_TRUE(dlg_->Panel().LasersOn());
    ASSERT_TRUE(guitest::WaitUntil([&] { return dlg_->Links()->ArchiveSwitch(); }, kLinkUpWaitMs));

    // Lines of 500 LOS from both heads until the archive gives up: the disk holds 30 of them.
    for (int n = 0; n < 60 && dlg_->Links()->Archive().State() != ArchiveState::Failed; ++n) {
        const int h = 1 + n % 2;
        const TimeTag time = WireTime(2026, 1, 31, 12, 0, static_cast<uint8_t>(n / 10));
        ASSERT_TRUE(heads_[h - 1]->SendLaserData(LaserDataPacket(h, kLos, 1, {time}), 30s)) << n;
    }
    ASSERT_TRUE(guitest::WaitUntil([&] { return dlg_->Panel().ArchiveLampState() == ControlDlg::kRed; }));

    // The file against its own bytes.
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(data / "JOB"))
        files.push_back(entry.path());
    ASSERT_EQ(files.size(), 1u);
    const uintmax_t size = fs::file_size(files[0]);
    const SecondReader reader(files[0]);
    EXPECT_TRUE(reader.complete) << size;
    EXPECT_EQ((size - 923) % kRecordSize, 0u) << size;
    EXPECT_GT(size + kRecordSize, kDiskBytes) << "the disk never filled";
    size_t counts[2] = {0, 0};
    for (const auto& r : reader.records)
        ++counts[r.id == 0x3D53 ? 0 : 1];
    EXPECT_GT(counts[0] + counts[1], 0u);
    EXPECT_EQ(reader.head1Lines, counts[0]);
    EXPECT_EQ(reader.head2Lines, counts[1]);

    // The window's messages: the disk is full, the lines the file keeps, archiving off for it.
    EXPECT_TRUE(
        LogSays("ERROR - Couldn't write archive file! --> " + files[0].string() + " (No space left on device)"));
    EXPECT_TRUE(LogSays("The file keeps its whole lines: head 1 " + std::to_string(counts[0]) + ", head 2 " +
                        std::to_string(counts[1])));
    EXPECT_TRUE(
        LogSays("ERROR - Archiving switched off: the archive file could not be written (No space left on device)"));
    EXPECT_LT(FindLine("Couldn't open archive file!"), 0);
    EXPECT_FALSE(dlg_->Links()->ArchiveSwitch());
    guitest::WaitUntil([&] { return dlg_->Messages().List().GetCount() >= 3; });
    guitest::SpinFor(300);  // the message window drains every 250 ms
    dlg_->grab().save(guitest::ScreenshotPath("ysolde_archive_disk_full.png"));
}

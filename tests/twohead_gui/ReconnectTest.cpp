// A head whose links fail at any moment is connected again: a data link broken right after it
// was accepted (before the supervisor's next look), one reset in the middle of a scan, and the
// archive writing again afterwards. Leaving on purpose logs no error.
#include "tests/support/BoundedWait.h"
#include "tests/support/LaserDataPackets.h"
#include "tests/support/NXFakeHead.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"
#include "tests/twohead_gui/LinkTestKit.h"
#include "tests/twohead_gui/RaaTestFiles.h"
#include "twohead_gui/CommSubsystem.h"
#include "twohead_gui/GuiMessageLevels.h"
#include "twohead_gui/HeadLineSink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <vector>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::set<fs::path> RaaFiles(const fs::path& folder)
{
    std::set<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        if (entry.path().extension() == ".raa")
            files.insert(entry.path());
    return files;
}

// Head 2 of the GUI is the fake head and opens the files; head 1 stays disabled.
struct Rig {
    RecordingSink log;
    CountingSink sink;
    NXFakeHead head;
    TempDir data;
    std::unique_ptr<CommSubsystem> comm;

    Rig()
    {
        comm = std::make_unique<CommSubsystem>(&log, &sink, std::array<HeadPorts, 2>{HeadPorts::Default(1), PortsOf(head)});
        comm->Archive().SetSettings(TestArchive(data.Path()));
        comm->SetArchiveMaster(2);
    }

    bool AllUp() const { return comm->HeadLinksUp(2) && comm->DataLinkUp(2); }
};

struct ReconnectFixture : ::testing::Test, Rig {
    void SetUp() override { ASSERT_TRUE(head.HasPorts()); }
};

}  // namespace

// The head breaks each of its first two links of one kind at once, before the supervisor
// looks: the connection sequence is begun again each time, each loss is logged once, and once
// the links hold, the lines arrive and are archived.
TEST(Reconnect, ALinkBrokenRightAfterConnectingIsMadeAgain)
{
    using Break = NXFakeHead::Break;
    struct Case {
        const char* link;
        Break how;
    };
    const Case cases[] = {{"data", Break::Close},    {"data", Break::Reset},    {"data", Break::BadPacket},
                          {"control", Break::Close}, {"control", Break::Reset}, {"text", Break::Close}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.link) + " " + std::to_string(static_cast<int>(c.how)));
        Rig rig;
        ASSERT_TRUE(rig.head.HasPorts());
        rig.head.BreakNextLinks(c.link, 2, c.how);
        ASSERT_TRUE(rig.head.Start());
        ASSERT_TRUE(rig.comm->Start(false, "", true, "127.0.0.1"));
        ASSERT_TRUE(WaitUntil(
            [&] { return rig.head.Accepts(c.link) >= 3 && rig.AllUp() && rig.log.Contains("Established Communications with Head 2."); },
            60s))
            << testing::PrintToString(rig.log.Texts());
        // Each break is one loss, or, when the reset beat the connection, one failed attempt.
        EXPECT_EQ(Occurrences(rig.log, "Lost Communications with Head 2.") + Occurrences(rig.log, ": connection to"), 2u)
            << testing::PrintToString(rig.log.Texts());
        rig.head.StartStream(SecondPackets(2), 20ms);
        ASSERT_TRUE(WaitUntil([&] { return rig.sink.lines[1].load() >= 2 && rig.comm->Archive().FileOpen(); }, 60s));
        rig.head.StopStream();
        EXPECT_EQ(rig.head.Accepts(c.link), 3);
    }
}

// A data link reset in the middle of a scan: the loss is logged once, the file in writing is
// closed with its counts, the links are made again and the lines that come then go into a new
// file. The first file is left as it was closed.
TEST_F(ReconnectFixture, ADataLinkResetMidScanIsMadeAgainAndArchivingGoesOn)
{
    ASSERT_TRUE(head.Start());
    ASSERT_TRUE(comm->Start(false, "", true, "127.0.0.1"));
    ASSERT_TRUE(WaitUntil([&] { return AllUp() && comm->ArchiveSwitch(); }, 60s)) << testing::PrintToString(log.Texts());
    head.StartStream(SecondPackets(2), 20ms);
    ASSERT_TRUE(WaitUntil([&] { return head.StreamAcked() >= 3 && comm->Archive().FileOpen(); }, 60s));
    const std::string first = comm->Archive().CurrentFile();

    head.BreakDataLink(NXFakeHead::Break::Reset);
    ASSERT_TRUE(WaitUntil([&] { return log.Contains("Lost Communications with Head 2."); }, 60s));
    ASSERT_TRUE(WaitUntil([&] { return Occurrences(log, "Established Communications with Head 2.") == 2; }, 60s))
        << testing::PrintToString(log.Texts());
    ASSERT_TRUE(WaitUntil([&] { return comm->Archive().FileOpen() && comm->Archive().CurrentFile() != first; }, 60s))
        << testing::PrintToString(log.Texts());
    const int linesThen = sink.lines[1].load();
    ASSERT_TRUE(WaitUntil([&] { return sink.lines[1].load() >= linesThen + 2; }, 60s));
    head.StopStream();
    comm->StopArchive(true);
    EXPECT_EQ(Occurrences(log, "Lost Communications with Head 2."), 1u) << testing::PrintToString(log.Texts());

    const auto files = RaaFiles(data.Path() / "job");
    ASSERT_GE(files.size(), 2u);
    EXPECT_TRUE(files.count(first));
    for (const fs::path& file : files) {
        SCOPED_TRACE(file.string());
        const SecondReader reader(file);
        EXPECT_TRUE(reader.complete);
        EXPECT_FALSE(reader.records.empty());
        EXPECT_EQ(reader.head2Lines, reader.records.size());  // the counts of a file closed at the loss
    }
}

// Whoever acts on what the supervisor says (an operator, the emergency stop, a test) finds the
// head's links as said: down as a connection is attempted, the first time and after a loss, and
// up as it is said established. The loss is of the data link alone, so the control and text
// links were still up at the supervisor's look. The sink looks on the supervisor's thread as
// each line is told.
TEST(Reconnect, AHeadsLinksAreDownAsItIsAttemptedAndUpAsItIsSaidEstablished)
{
    struct LookingSink final : MessageSink {
        std::atomic<CommSubsystem*> comm{nullptr};
        std::mutex lock;
        std::vector<bool> upWhenAttempted;  // any link up, one per "Attempting" line
        std::vector<bool> upWhenSaid;       // all links up, one per "Established" line
        size_t Said()
        {
            std::lock_guard hold(lock);
            return upWhenSaid.size();
        }
        void PostText(std::string_view) override {}
        void PostTextLevel(uint8_t, std::string_view text) override
        {
            const bool attempted = text == "Attempting Communications with Head 2...";
            if (!attempted && text != "Established Communications with Head 2.")
                return;
            CommSubsystem* c = comm.load();
            std::lock_guard hold(lock);
            if (attempted)
                upWhenAttempted.push_back(c && (c->HeadLinksUp(2) || c->DataLinkUp(2)));
            else
                upWhenSaid.push_back(c && c->HeadLinksUp(2) && c->DataLinkUp(2));
        }
    } log;
    CountingSink sink;
    NXFakeHead head;
    ASSERT_TRUE(head.HasPorts());
    CommSubsystem comm(&log, &sink, std::array<HeadPorts, 2>{HeadPorts::Default(1), PortsOf(head)});
    log.comm = &comm;
    ASSERT_TRUE(head.Start());
    ASSERT_TRUE(comm.Start(false, "", true, "127.0.0.1"));
    ASSERT_TRUE(WaitUntil([&] { return log.Said() == 1; }, 60s));
    head.BreakDataLink(NXFakeHead::Break::Reset);
    ASSERT_TRUE(WaitUntil([&] { return log.Said() == 2; }, 60s));
    std::lock_guard hold(log.lock);
    EXPECT_EQ(log.upWhenAttempted, (std::vector<bool>{false, false}));
    EXPECT_EQ(log.upWhenSaid, (std::vector<bool>{true, true}));
}

// Leaving is no failure: destroying the links while an idle head is connected (every link
// thread waiting in a read) logs no error.
TEST_F(ReconnectFixture, LeavingLogsNoError)
{
    ASSERT_TRUE(head.Start());
    ASSERT_TRUE(comm->Start(false, "", true, "127.0.0.1"));
    ASSERT_TRUE(WaitUntil([&] { return AllUp() && log.Contains("Established Communications with Head 2."); }, 60s));
    comm.reset();
    for (const auto& e : log.Entries()) {
        EXPECT_EQ(e.text.find("ERROR"), std::string::npos) << e.text;
        EXPECT_NE(e.level, guilevel::kError) << e.text;
    }
}

// One head alone: a head disabled while the program runs counts no more, at once. A failed head
// that is disabled lets the other be Sensor OK, start and archive as a one-head sensor; a head
// disabled while connected is told to stop and its links are closed without being taken for
// lost; head 2 alone opens the archive files.
#include "tests/support/BoundedWait.h"
#include "tests/support/LaserDataPackets.h"
#include "tests/support/NXFakeHead.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"
#include "tests/twohead_gui/LinkTestKit.h"
#include "tests/twohead_gui/RaaTestFiles.h"
#include "twohead_gui/CommSubsystem.h"
#include "twohead_gui/ControlRules.h"
#include "twohead_gui/GuiMessageLevels.h"
#include "twohead_gui/HeadLineSink.h"
#include "twohead_gui/ScanControl.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ysolde::ScanControl;

namespace {

struct OneHead : ::testing::Test, TwoHeadRig {
    void SetUp() override
    {
        for (auto& head : heads)
            ASSERT_TRUE(head.HasPorts());
    }

    void ExpectNoLossAndNoError()
    {
        for (const auto& e : log.Entries()) {
            EXPECT_EQ(e.text.find("Lost Communications"), std::string::npos) << e.text;
            EXPECT_EQ(e.text.find("ERROR"), std::string::npos) << e.text;
        }
    }

    // Every record of the file of `head`'s lines, the file whole with its counts.
    void ExpectFileOfHeadAlone(int head)
    {
        const std::string file = comm->Archive().FileNameOfHead(head);
        ASSERT_FALSE(file.empty());
        const SecondReader reader{fs::path(file)};
        EXPECT_TRUE(reader.complete);
        ASSERT_FALSE(reader.records.empty());
        for (const auto& r : reader.records)
            EXPECT_EQ(r.id, head == 1 ? 0x3D53 : 0x3D54);
        EXPECT_EQ(head == 1 ? reader.head1Lines : reader.head2Lines, reader.records.size());
        EXPECT_EQ(head == 1 ? reader.head2Lines : reader.head1Lines, 0u);
    }
};

}  // namespace

TEST_F(OneHead, AFailedHeadDisabledLetsTheOtherScanAndArchiveAlone)
{
    ASSERT_TRUE(heads[0].Start());  // head 2 does not answer
    ASSERT_TRUE(comm->Start(true, "127.0.0.1", true, "127.0.0.1"));
    ASSERT_TRUE(TickUntil([](const ScanControl::Check& c) { return c.connected[0]; }));
    ScanControl::Check check = scan->Tick();
    EXPECT_FALSE(check.systemOk);
    const auto sensor = ysolde::SensorParameters{};
    EXPECT_EQ(scan->Start(ysolde::BuildGuiPayload(sensor, 1), ysolde::BuildGuiPayload(sensor, 2)), 0u);

    // Unticked in the address dialog: the very next check is OK with head 1 alone.
    ASSERT_TRUE(comm->SetHeadEnabled(2, false));
    check = scan->Tick();
    EXPECT_TRUE(check.systemOk);
    EXPECT_TRUE(check.commLamp[0]);
    EXPECT_FALSE(check.commLamp[1]);
    EXPECT_FALSE(check.lasersCommandedOff);
    EXPECT_EQ(scan->Start(ysolde::BuildGuiPayload(sensor, 1), ysolde::BuildGuiPayload(sensor, 2)), 1u);
    ASSERT_TRUE(WaitUntil([&] { return heads[0].Configs().size() == 1; }, 30s));
    EXPECT_EQ(heads[0].Configs()[0].start, 1);
    heads[0].StartStream(SecondPackets(1), 20ms);
    ASSERT_TRUE(WaitUntil([&] { return sink.lines[0].load() >= 3 && comm->Archive().FileOpen(); }, 60s));
    heads[0].StopStream();
    for (int k = 0; k < 5; ++k)
        EXPECT_FALSE(scan->Tick().lasersCommandedOff);  // the disabled head is no drop-out
    scan->Stop(ScanControl::StopCause::Operator);
    ExpectFileOfHeadAlone(1);
    ExpectNoLossAndNoError();

    // Ticked again once it answers: both heads count.
    ASSERT_TRUE(heads[1].Start());
    ASSERT_TRUE(comm->SetHeadEnabled(2, true, "127.0.0.1"));
    ASSERT_TRUE(TickUntil([](const ScanControl::Check& c) { return c.systemOk && c.commLamp[0] && c.commLamp[1]; }));
}

TEST_F(OneHead, AConnectedHeadDisabledIsStoppedAndClosedAndHeadTwoAloneOpensTheFiles)
{
    for (auto& head : heads)
        ASSERT_TRUE(head.Start());
    ASSERT_TRUE(comm->Start(true, "127.0.0.1", true, "127.0.0.1"));
    ASSERT_TRUE(TickUntil([](const ScanControl::Check& c) { return c.systemOk; }));

    ASSERT_TRUE(comm->SetHeadEnabled(1, false));
    ASSERT_TRUE(heads[0].DataLinkDroppedByGui(30s));
    ASSERT_TRUE(WaitUntil([&] { return !heads[0].Configs().empty(); }, 30s));
    EXPECT_EQ(heads[0].Configs().back().start, 0);  // told to stop before its links went
    ASSERT_TRUE(WaitUntil([&] { return !comm->HeadLinksUp(1) && !comm->DataLinkUp(1); }, 30s));
    EXPECT_EQ(comm->GetStatus()[0], CommControl::StatusBlock{});
    ScanControl::Check check = scan->Tick();
    EXPECT_TRUE(check.systemOk);
    EXPECT_FALSE(check.lasersCommandedOff);
    EXPECT_FALSE(check.commLamp[0]);

    const auto sensor = ysolde::SensorParameters{};
    EXPECT_EQ(scan->Start(ysolde::BuildGuiPayload(sensor, 1), ysolde::BuildGuiPayload(sensor, 2)), 2u);
    heads[1].StartStream(SecondPackets(2), 20ms);
    ASSERT_TRUE(WaitUntil([&] { return sink.lines[1].load() >= 3 && comm->Archive().FileOpen(); }, 60s));
    heads[1].StopStream();
    scan->Stop(ScanControl::StopCause::Operator);
    ExpectFileOfHeadAlone(2);
    EXPECT_EQ(comm->Archive().Tally(2).beforeFile, 0u);
    ExpectNoLossAndNoError();
    EXPECT_EQ(heads[0].Accepts("data"), 1);  // and it is not connected again
}

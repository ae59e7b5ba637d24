// A head whose process is stopped (frozen) while both heads scan: its listening sockets stay
// open, so the GUI's new links connect, yet the head answers nothing. Until it answers again it
// is not shown established, its Comm lamp and Sensor OK stay red, its last status is not shown,
// no start goes out (to it or to the other head alone), and it is back once it answers.
#include "protocol/NXStatusBlock.h"
#include "tests/support/BoundedWait.h"
#include "tests/twohead_gui/LinkTestKit.h"
#include "twohead_gui/CommSubsystem.h"
#include "twohead_gui/ScanControl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

using namespace std::chrono_literals;

namespace {

NXGuiConfig Scan(uint8_t start)
{
    NXGuiConfig c;
    c.start = start;
    c.laserPowerCode = 3;
    c.recordLength = 527;
    c.linesOfSight = 50;
    c.pointsPerLineOfSight = 1;
    c.scanWidthDeg = 7.0f;
    c.minRange = 1.5f;
    c.maxRange = 10.0f;
    return c;
}

size_t Starts(const NXFakeHead& head)
{
    const auto configs = head.Configs();
    return static_cast<size_t>(std::count_if(configs.begin(), configs.end(), [](const NXGuiConfig& c) { return c.start == 1; }));
}

bool AllZero(const CommControl::StatusBlock& block)
{
    return std::all_of(block.begin(), block.end(), [](uint8_t b) { return b == 0; });
}

}  // namespace

TEST(FrozenHead, IsNotShownConnectedUntilItAnswersAndNoStartGoesToTheOtherHeadAlone)
{
    TwoHeadRig rig;
    for (auto& head : rig.heads) {
        ASSERT_TRUE(head.HasPorts());
        ASSERT_TRUE(head.Start());
    }
    ASSERT_TRUE(rig.comm->Start(true, "127.0.0.1", true, "127.0.0.1"));
    ASSERT_TRUE(rig.TickUntil([](const ysolde::ScanControl::Check& c) { return c.systemOk; }))
        << testing::PrintToString(rig.log.Texts());
    ASSERT_EQ(rig.scan->Start(Scan(1), Scan(1)), 3u);
    ASSERT_TRUE(WaitUntil([&] { return Starts(rig.heads[0]) == 1 && Starts(rig.heads[1]) == 1; }, 60s));

    // Head 1 stops; its data link breaks as it does, so the loss is seen at once rather than at
    // the control link's receive time-out. The new links then connect to the frozen head.
    rig.heads[0].SetFrozen(true);
    rig.heads[0].BreakDataLink(NXFakeHead::Break::Reset);
    ASSERT_TRUE(rig.TickUntil([](const ysolde::ScanControl::Check& c) { return !c.connected[0] && !c.systemOk; }));
    EXPECT_FALSE(rig.scan->Scanning());

    // The owner's check every 50 ms, and a restart tried whenever it finds the system OK (as
    // the scanning tool does), until the frozen head's new control link has timed out and the
    // head was lost a second time.
    int shownConnected = 0, systemOk = 0, statusShown = 0;
    unsigned restarted = 0;
    const bool lostAgain = WaitUntil(
        [&] {
            const ysolde::ScanControl::Check check = rig.scan->Tick();
            shownConnected += check.commLamp[0] || check.connected[0] ? 1 : 0;
            systemOk += check.systemOk ? 1 : 0;
            statusShown += AllZero(rig.comm->GetStatus()[0]) ? 0 : 1;
            if (check.systemOk)
                restarted |= rig.scan->Start(Scan(1), Scan(1));
            return Occurrences(rig.log, "Lost Communications with Sensor 1.") >= 2;
        },
        60s, 50ms);
    ASSERT_TRUE(lostAgain) << testing::PrintToString(rig.log.Texts());
    EXPECT_EQ(Occurrences(rig.log, "Established Communications with Head 1."), 1u)
        << testing::PrintToString(rig.log.Texts());
    EXPECT_EQ(shownConnected, 0);
    EXPECT_EQ(systemOk, 0);
    EXPECT_EQ(statusShown, 0) << "the frozen head's last status was shown as current";
    EXPECT_EQ(restarted, 0u);
    EXPECT_FALSE(rig.comm->HeadAnswered(1));
    // The drop-out stopped head 2, and it was not started again alone.
    EXPECT_EQ(Starts(rig.heads[1]), 1u);
    ASSERT_FALSE(rig.heads[1].Configs().empty());
    EXPECT_EQ(rig.heads[1].Configs().back().start, 0);
    EXPECT_TRUE(rig.comm->HeadConnected(2));

    // Continued, the head answers and is established again, with a status of its own.
    const uint32_t polls = rig.heads[0].StatusRequests();
    rig.heads[0].SetFrozen(false);
    const auto continued = std::chrono::steady_clock::now();
    ASSERT_TRUE(rig.TickUntil([](const ysolde::ScanControl::Check& c) { return c.systemOk && c.commLamp[0]; }))
        << testing::PrintToString(rig.log.Texts());
    const auto back = std::chrono::steady_clock::now() - continued;
    EXPECT_EQ(Occurrences(rig.log, "Established Communications with Head 1."), 2u);
    EXPECT_GT(rig.heads[0].StatusRequests(), polls);
    EXPECT_EQ(rig.comm->GetStatus()[0][nxstatus::kInitialised], 1);
    std::printf("head 1 back %lld ms after it was continued\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(back).count()));
    // Both heads start together again.
    EXPECT_EQ(rig.scan->Start(Scan(1), Scan(1)), 3u);
    EXPECT_TRUE(WaitUntil([&] { return Starts(rig.heads[0]) == 2 && Starts(rig.heads[1]) == 2; }, 60s));
}

#include "sensor_controller/links/WindDownHold.h"

#include "protocol/CommandIds.h"
#include "protocol/ECCmdPacket.h"
#include "protocol/TimePacket.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<uint8_t> Command(EcCommand id)
{
    ECCmd cmd{};
    cmd.CommandId = ToByte(id);
    ECCmdPacket packet;
    packet.SetCommand(cmd);
    return {packet.Bytes().begin(), packet.Bytes().end()};
}

uint8_t IdOf(const std::vector<uint8_t>& bytes)
{
    ECCmdPacket packet;
    EXPECT_EQ(packet.Parse(bytes), PacketResult::Ok);
    return packet.GetCommand().CommandId;
}

struct StopCase {
    const char* name;
    EcCommand stop;
    std::vector<EcCommand> held;       // held before the stop, in order
    std::vector<EcCommand> remaining;  // still held after it
};

class WindDownStop : public ::testing::TestWithParam<StopCase> {};

// A stop is taken out at once and drops the held commands it undoes, and only those.
TEST_P(WindDownStop, IsTakenOutAndDropsWhatItUndoes)
{
    const StopCase& c = GetParam();
    WindDownHold hold;
    for (EcCommand id : c.held)
        ASSERT_EQ(hold.Take(Command(id)).verdict, WindDownHold::Verdict::Held);
    const WindDownHold::Outcome outcome = hold.Take(Command(c.stop));
    EXPECT_EQ(outcome.verdict, WindDownHold::Verdict::Stop);
    EXPECT_TRUE(outcome.notice.empty());
    EXPECT_EQ(outcome.countermanded, c.held.size() - c.remaining.size());
    std::vector<uint8_t> left;
    while (!hold.Empty())
        left.push_back(IdOf(hold.PopFront()));
    std::vector<uint8_t> expected;
    for (EcCommand id : c.remaining)
        expected.push_back(ToByte(id));
    EXPECT_EQ(left, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Stops, WindDownStop,
    ::testing::Values(
        StopCase{"laser_off", EcCommand::LaserOff,
                 {EcCommand::LaserOn, EcCommand::ManualModeOn, EcCommand::StartScan, EcCommand::LaserOn},
                 {EcCommand::ManualModeOn}},
        // The scan start it drops would have ended with the laser off, so the laser on waiting
        // with that start goes too.
        StopCase{"scan_stop", EcCommand::StopScan, {EcCommand::StartScan, EcCommand::LaserOn}, {}},
        StopCase{"pan_tilt_emergency_stop", EcCommand::PanTiltEStop, {EcCommand::PanTiltMove, EcCommand::PanTiltHome, EcCommand::PanTiltPower},
                 {EcCommand::PanTiltPower}},
        StopCase{"pan_tilt_stop", EcCommand::PanTiltStop, {EcCommand::PanTiltMove, EcCommand::LaserOn}, {EcCommand::LaserOn}},
        StopCase{"shutdown", EcCommand::Shutdown, {EcCommand::LaserOn, EcCommand::StartScan},
                 {EcCommand::LaserOn, EcCommand::StartScan}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WindDownHold, OnlyTheStopCommandsAreNeverHeld)
{
    std::vector<uint8_t> stops;
    for (uint8_t id = 0; id < 30; ++id)
        if (WindDownHold::IsStopCommand(id))
            stops.push_back(id);
    EXPECT_EQ(stops, (std::vector<uint8_t>{2, 8, 12, 18, 24}));
}

// Each held packet is told to the topside as it is held, by what it does; after the first few one
// line says that more wait; the keep-alive is held without a word.
TEST(WindDownHold, TellsTheTopsideWhatWaits)
{
    WindDownHold hold;
    EXPECT_EQ(hold.Take(Command(EcCommand::LaserOn)).notice, "Laser on waits: the scan the lost link stopped is still ending");
    EXPECT_EQ(hold.Take(Command(EcCommand::Command19)).notice, "");
    TimePacket time;
    EXPECT_EQ(hold.Take(time.Bytes()).notice, "Time waits: the scan the lost link stopped is still ending");
    for (std::size_t i = 2; i < WindDownHold::kNamedNotices; ++i)
        EXPECT_NE(hold.Take(Command(EcCommand::ManualAzimuth)).notice, "");
    EXPECT_EQ(hold.Take(Command(EcCommand::StartScan)).notice, "Further commands wait for the stopped scan's end");
    EXPECT_EQ(hold.Take(Command(EcCommand::StartScan)).notice, "");
    EXPECT_EQ(hold.Size(), WindDownHold::kNamedNotices + 3);
    // The next wind-down tells afresh.
    EXPECT_EQ(hold.Clear(), 0u);
    EXPECT_EQ(hold.Take(Command(EcCommand::StartScan)).notice,
              "Scan start waits: the scan the lost link stopped is still ending");
}

// Beyond its room the hold drops what is not a stop, says so once, and still takes the stops out.
TEST(WindDownHold, AFloodIsDroppedBeyondItsRoomAndItsStopsStillAct)
{
    WindDownHold hold(3);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(hold.Take(Command(EcCommand::ManualModeOn)).verdict, WindDownHold::Verdict::Held);
    const WindDownHold::Outcome first = hold.Take(Command(EcCommand::ManualModeOff));
    EXPECT_EQ(first.verdict, WindDownHold::Verdict::Dropped);
    EXPECT_EQ(first.notice,
              "WARNING: more than 3 commands wait for the stopped scan's end: later ones are dropped (stops still act)");
    const WindDownHold::Outcome second = hold.Take(Command(EcCommand::LaserOn));
    EXPECT_EQ(second.verdict, WindDownHold::Verdict::Dropped);
    EXPECT_EQ(second.notice, "");
    EXPECT_EQ(hold.Take(Command(EcCommand::PanTiltEStop)).verdict, WindDownHold::Verdict::Stop);
    EXPECT_EQ(hold.Take(Command(EcCommand::LaserOff)).verdict, WindDownHold::Verdict::Stop);
    EXPECT_EQ(hold.Size(), 3u);
    EXPECT_EQ(hold.Clear(), 2u);
    EXPECT_TRUE(hold.Empty());
    EXPECT_EQ(hold.Take(Command(EcCommand::ManualModeOn)).verdict, WindDownHold::Verdict::Held);
}

}  // namespace

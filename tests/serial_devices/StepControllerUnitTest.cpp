/*
 * Checks the step-controller language by sending commands to a simulated pan-tilt unit and
 * comparing its replies, its count and its physical shaft angle. Each test calls Make first;
 * address 1 is pan and 2 is tilt. A reply carries a status character: '`' when ready, '@' while a
 * move or search runs, 'b' for a command it refuses. The count starts at 0 wherever the shaft
 * stands, with 4096 counts to a turn, so count and angle are separate facts, and several tests
 * drive them apart on purpose.
 */
#include "devices/serial/PanTiltSimulator.h"
#include "devices/serial/StepControllerUnit.h"
#include "tests/serial_devices/SerialLine.h"
#include "tests/serial_devices/WaitUntil.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace std::chrono_literals;
using devices::PanTiltAxis;
using devices::PanTiltModel;
using devices::PanTiltSimulator;
using devices::PanTiltUnitOptions;
using devices::StepControllerUnit;
using serial_test::WaitUntil;

namespace {

// Without data a reply is 3 + 1 + 2 = 6 bytes, the size most calls to Ask wait for.
std::string Reply(char status, const std::string& data = {})
{
    return std::string("\xFF/0", 3) + status + data + "\r\n";
}

// The count a step-controller answer carries (after 0xFF, '/', '0' and the status).
long CountOf(const std::string& reply)
{
    // strtol stops at the CR, so a reply with data "-340" gives -340 and one without digits gives
    // 0. A missing or cut-off reply gives -999999, which no test expects.
    return reply.size() > 4 ? std::strtol(reply.c_str() + 4, nullptr, 10) : -999999;
}

class StepControllerTest : public ::testing::Test {
protected:
    void Make(PanTiltModel model, double panStart = 0.0, double tiltStart = 0.0, double timeScale = 50.0)
    {
        PanTiltUnitOptions options;
        options.timeScale = timeScale;
        options.panStartDeg = panStart;
        options.tiltStartDeg = tiltStart;
        sim = std::make_unique<PanTiltSimulator>(model, options);
        ASSERT_TRUE(sim->Start()) << sim->Device().LastError();
        line = std::make_unique<SerialLine>(sim->SlavePath());
        ASSERT_TRUE(line->IsOpen());
    }
    // The cast is unchecked, so Make must have been called with a step-controller model.
    StepControllerUnit& Unit() { return static_cast<StepControllerUnit&>(sim->Unit()); }
    long Query(char address)
    {
        // Six bytes is the least a reply can have. The digits beyond that, as in the 9 bytes that
        // carry 614, are picked up in ReadCount's settle time.
        return CountOf(line->Ask(std::string("/") + address + "?\r", 6));
    }
    // Polls the position as a driver does until it holds still.
    long WaitStill(char address)
    {
        long previous = Query(address);
        for (int i = 0; i < 400; ++i) {
            std::this_thread::sleep_for(20ms);
            const long count = Query(address);
            // Both conditions are needed: a jammed axis repeats its count while its move is still
            // pending, and an axis that has just stopped may have moved on since the count was
            // read. After 400 rounds, at least 8 s, the last count is returned and the caller's
            // comparison decides.
            if (count == previous && !Unit().IsMoving(address == '1' ? PanTiltAxis::Pan : PanTiltAxis::Tilt))
                return count;
            previous = count;
        }
        return previous;
    }

    std::unique_ptr<PanTiltSimulator> sim;
    std::unique_ptr<SerialLine> line;
};

}  // namespace

TEST_F(StepControllerTest, SettingsAndQueriesAnswerExactly)
{
    Make(PanTiltModel::SS250);
    // Power-up counts from 0 and reports ready.
    EXPECT_EQ(line->Ask("/1?\r", 6), Reply('`', "0"));
    EXPECT_EQ(line->Ask("/2?\r", 6), Reply('`', "0"));
    struct Case {
        const char* command;
        std::string reply;
    };
    // The last two cases are refused with 'b': a command letter the unit doesn't take, and a move
    // whose target isn't a number.
    const Case cases[] = {
        {"/1V15928R\r", Reply('`')}, {"/2V15928R\r", Reply('`')}, {"/1m100R\r", Reply('`')},
        {"/2m100R\r", Reply('`')},   {"/1h100R\r", Reply('`')},   {"/2h100R\r", Reply('`')},
        {"/1z0000R\r", Reply('`')},  {"/1T\r", Reply('`')},       {"/1Q5R\r", Reply('b')},
        {"/1AxyzR\r", Reply('b')},
    };
    for (const auto& c : cases)
        EXPECT_EQ(line->Ask(c.command, c.reply.size()), c.reply) << c.command;
    EXPECT_NEAR(Unit().SpeedDegPerSec(PanTiltAxis::Pan), 1.4, 0.001);
}

TEST_F(StepControllerTest, RedeclaredCountIsReported)
{
    Make(PanTiltModel::SS250);
    EXPECT_EQ(line->Ask("/1z-1933R\r", 6), Reply('`'));
    EXPECT_EQ(line->Ask("/1?\r", 10), Reply('`', "-1933"));
    // A space before the number is accepted, and the sign is kept.
    EXPECT_EQ(line->Ask("/2z -340R\r", 6), Reply('`'));
    EXPECT_EQ(Query('2'), -340);
}

TEST_F(StepControllerTest, PanOnlyUnitIgnoresTiltAddress)
{
    Make(PanTiltModel::SS350);
    EXPECT_EQ(line->Ask("/2?\r", 6, 300ms), "");
    // Pan still answers, so the silence on address 2 comes from the absent axis and not from the
    // line.
    EXPECT_EQ(line->Ask("/1?\r", 6), Reply('`', "0"));
}

TEST_F(StepControllerTest, MoveTakesTimeAndEndsOnTheTarget)
{
    Make(PanTiltModel::SS250, 10.0, 0.0, 50.0);  // 1.4 deg/s x 50 = 70 deg/s
    // 54 degrees: the overshoot target of a 10 -> 50 move, count 614.
    EXPECT_EQ(line->Ask("/1A0614R\r", 6), Reply('@'));
    const std::string during = line->Ask("/1?\r", 6);
    EXPECT_EQ(during.substr(0, 4), std::string("\xFF/0@", 4));  // busy while it turns
    // 514 counts are about 45 degrees, or 0.65 s at 70 deg/s; the query comes well before that.
    EXPECT_LT(CountOf(during), 614 - 100);
    EXPECT_EQ(WaitStill('1'), 614);
    EXPECT_NEAR(Unit().PhysicalAngle(PanTiltAxis::Pan), 10.0 + 614 * 360.0 / 4096.0, 0.1);
    // Targets are absolute counts: 569 lies below 614, so the axis turns back by 45 counts.
    EXPECT_EQ(line->Ask("/1A0569R\r", 6), Reply('@'));
    EXPECT_EQ(WaitStill('1'), 569);
    EXPECT_EQ(line->Ask("/1?\r", 8), Reply('`', "569"));
}

TEST_F(StepControllerTest, StopEndsAMove)
{
    Make(PanTiltModel::SS250, 0.0, 0.0, 5.0);
    // 300 counts are about 26 degrees, which the low time scale leaves unfinished after 100 ms.
    // The bounds below show that the stop came in mid-move.
    line->Ask("/2A0300R\r", 6);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(line->Ask("/2T\r", 6), Reply('`'));
    const long stopped = Query('2');
    EXPECT_GT(stopped, 0);
    EXPECT_LT(stopped, 300);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(Query('2'), stopped);
}

TEST_F(StepControllerTest, JammedAxisKeepsItsCount)
{
    Make(PanTiltModel::SS250);
    Unit().SetJammed(PanTiltAxis::Pan, true);
    EXPECT_EQ(line->Ask("/1A0500R\r", 6), Reply('@'));
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(Query('1'), 0);
    Unit().SetJammed(PanTiltAxis::Pan, false);
    // No new command is sent: the move accepted during the jam stays pending and finishes once the
    // axis is free.
    EXPECT_EQ(WaitStill('1'), 500);
}

TEST_F(StepControllerTest, HardStopHoldsTheShaftButStepsAreCounted)
{
    Make(PanTiltModel::SS250, 0.0, 30.0, 100.0);
    // Tilt stops are at +-35 degrees; 60 degrees is count 683.
    line->Ask("/2A0683R\r", 6);
    // From 30 degrees, 683 counts would put the shaft near 90. It stays at the 35 degree stop, yet
    // the count runs on to the full target.
    EXPECT_EQ(WaitStill('2'), 683);
    EXPECT_NEAR(Unit().PhysicalAngle(PanTiltAxis::Tilt), 35.0, 1e-9);
}

TEST_F(StepControllerTest, HomeFindsTheIndexAndZeroesTheCount)
{
    Make(PanTiltModel::SS250, 30.0, 20.0, 100.0);
    // A count of 500 makes the 0 read after the search proof that homing cleared it.
    line->Ask("/1z0500R\r", 6);
    const std::string accepted = line->Ask("/1Z6000000R\r", 6);
    EXPECT_NE(accepted.find("/0@"), std::string::npos);
    EXPECT_EQ(WaitStill('1'), 0);
    EXPECT_TRUE(Unit().OnIndex(PanTiltAxis::Pan));
    EXPECT_NEAR(Unit().PhysicalAngle(PanTiltAxis::Pan), 0.0, 1e-9);

    EXPECT_NE(line->Ask("/2Z5000000R\r", 6).find("/0@"), std::string::npos);
    // The tilt count was 0 before the search as well, so OnIndex below is what shows that the
    // index was found.
    EXPECT_EQ(WaitStill('2'), 0);
    EXPECT_TRUE(Unit().OnIndex(PanTiltAxis::Tilt));
}

TEST_F(StepControllerTest, HomeOnTheIndexIsAcceptedAndEndsAtOnce)
{
    Make(PanTiltModel::SS350, 0.0);
    line->Ask("/1z0042R\r", 6);
    EXPECT_NE(line->Ask("/1Z6000000R\r", 6).find("/0@"), std::string::npos);
    // Queried once, without WaitStill: the count of 42 must already be cleared when the search has
    // been accepted.
    EXPECT_EQ(Query('1'), 0);
}

TEST_F(StepControllerTest, HomeFromTheWrongSideRunsIntoTheStopAndRecovers)
{
    // CCW of the index the search meets the hard stop at -175 degrees: the shaft stays there
    // while the controller keeps counting, so the driver sees no index and times out.
    Make(PanTiltModel::SS250, -100.0, 0.0, 200.0);
    line->Ask("/1Z6000000R\r", 6);
    ASSERT_TRUE(WaitUntil([&] { return Unit().PhysicalAngle(PanTiltAxis::Pan) <= -175.0; }));
    const long a = Query('1');
    std::this_thread::sleep_for(50ms);
    EXPECT_LT(Query('1'), a);  // still counting
    EXPECT_FALSE(Unit().OnIndex(PanTiltAxis::Pan));

    // The driver's recovery: stop, declare -170 degrees here, go to +15, search again.
    EXPECT_EQ(line->Ask("/1T\r", 6), Reply('`'));
    EXPECT_EQ(line->Ask("/1z-1933R\r", 6), Reply('`'));
    line->Ask("/1A0171R\r", 6);
    // The shaft stands at -175 degrees but is declared as count -1933. Going to 171 turns it 2104
    // counts, about 185 degrees, to roughly +10: the side of the index from which the search finds
    // it.
    EXPECT_EQ(WaitStill('1'), 171);
    EXPECT_GT(Unit().PhysicalAngle(PanTiltAxis::Pan), 0.0);
    EXPECT_NE(line->Ask("/1Z6000000R\r", 6).find("/0@"), std::string::npos);
    EXPECT_EQ(WaitStill('1'), 0);
    EXPECT_TRUE(Unit().OnIndex(PanTiltAxis::Pan));
}

TEST_F(StepControllerTest, PacedCommandsAndOtherLanguagesOnTheLine)
{
    Make(PanTiltModel::SS250);
    // The servo question of the probe means nothing to this controller.
    ASSERT_TRUE(line->Write("#AMRL000000R\r\n"));
    EXPECT_EQ(line->ReadFor(150ms), "");
    ASSERT_TRUE(line->WritePaced("/1?\r", 60ms));
    EXPECT_EQ(line->ReadCount(6), Reply('`', "0"));
    // The last command must be the query alone, with nothing of the servo text left in front of
    // it.
    EXPECT_EQ(sim->Device().ReceivedCommands().back(), "/1?\r");
}

TEST_F(StepControllerTest, PowerCycleRestartsTheCounter)
{
    Make(PanTiltModel::SS250);
    // A count other than 0 is needed here, or the 0 after the power cycle would prove nothing.
    line->Ask("/1z1234R\r", 6);
    sim->Device().SetPowered(false);
    // Waits until the unit itself has seen the change, since a query sent before that could still
    // be answered.
    ASSERT_TRUE(WaitUntil([&] { return !Unit().IsUnitPowered(); }));
    EXPECT_EQ(line->Ask("/1?\r", 6, 200ms), "");
    sim->Device().SetPowered(true);
    ASSERT_TRUE(WaitUntil([&] { return Unit().IsUnitPowered(); }));
    EXPECT_EQ(line->Ask("/1?\r", 6), Reply('`', "0"));
}

/*
 * Checks two pan-tilt command languages by talking to a simulated unit over its serial line. Each
 * test calls Make first to start a simulator and open its line, sends commands with Ask and
 * compares the replies, and waits with Still where a move must end before the position is read.
 * '#' addresses pan and '$' tilt. The servo tests give positions in thousandths of a degree and
 * end commands with CR LF; the second-generation tests mostly use four-digit counts without a line
 * ending, where the index is 5000.
 */
#include "devices/serial/PanTiltSimulator.h"
#include "devices/serial/SecondGenPanTiltUnit.h"
#include "devices/serial/ServoPanTiltUnit.h"
#include "tests/serial_devices/SerialLine.h"
#include "tests/serial_devices/WaitUntil.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using devices::PanTiltAxis;
using devices::PanTiltModel;
using devices::PanTiltSimulator;
using devices::PanTiltUnitOptions;
using serial_test::WaitUntil;

namespace {

class UnitTest : public ::testing::Test {
protected:
    // Called by each test instead of SetUp because model, start angles and speed differ. timeScale
    // multiplies the simulated motion: a low value lets a test catch an axis in mid-move, a high
    // one gets it to the end quickly.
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
    bool Still(PanTiltAxis axis)
    {
        return WaitUntil([&] { return !sim->Unit().IsMoving(axis); });
    }
    // Declared before line, so line is destroyed first and closes its end while the simulator
    // still exists.
    std::unique_ptr<PanTiltSimulator> sim;
    std::unique_ptr<SerialLine> line;
};

using ServoTest = UnitTest;
using SecondGenTest = UnitTest;

}  // namespace

TEST_F(ServoTest, SettingsAreEchoedWithoutTheAxisCharacter)
{
    Make(PanTiltModel::SS260);
    const char* settings[] = {"#AMSP0100W\r\n", "$AMSP0100W\r\n", "#AMAC0020W\r\n", "$AMAC0020W\r\n",
                              "#AMTQ0085W\r\n", "$AMTQ0085W\r\n", "#AMBS0085W\r\n", "$AMBS0085W\r\n",
                              "#AMLF358000W\r\n", "$AMLF358000W\r\n", "#AMLB002000W\r\n", "$AMLB002000W\r\n"};
    for (const char* command : settings) {
        // "#AMSP0100W" plus CR LF is 12 bytes; its echo is the 11 bytes after the '#'.
        const std::string expected = std::string(command).substr(1);
        EXPECT_EQ(line->Ask(command, expected.size()), expected) << command;
    }
    // The cast is unchecked and holds only because Make built a servo model; 85 comes from
    // $AMTQ0085W above.
    EXPECT_EQ(static_cast<devices::ServoPanTiltUnit&>(sim->Unit()).Torque(PanTiltAxis::Tilt), 85);
}

TEST_F(ServoTest, PositionStopAndMove)
{
    Make(PanTiltModel::SS260, 0.0, 0.0, 20.0);
    // Start angle 0 reads as 180.000 on pan and 163.000 on tilt. Position replies keep the axis
    // character (14 bytes), while the echo of a move drops it (13 bytes).
    EXPECT_EQ(line->Ask("#AMRL000000R\r\n", 14), "#AMRL180000R\r\n");
    EXPECT_EQ(line->Ask("$AMRL000000R\r\n", 14), "$AMRL163000R\r\n");
    EXPECT_EQ(line->Ask("#AMML045500W\r\n", 13), "AMML045500W\r\n");
    const std::string during = line->Ask("#AMRL000000R\r\n", 14);
    EXPECT_NE(during, "#AMRL045500R\r\n");  // 10 deg/s x 20: some 0.7 s of real time
    ASSERT_TRUE(Still(PanTiltAxis::Pan));
    EXPECT_EQ(line->Ask("#AMRL000000R\r\n", 14), "#AMRL045500R\r\n");

    EXPECT_EQ(line->Ask("#AMML200000W\r\n", 13), "AMML200000W\r\n");
    // From 45.5 to 200 degrees takes about 0.77 s at 200 deg/s, so after 30 ms the stop lands in
    // mid-move.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(line->Ask("#AMST0000R\r\n", 12), "#AMST0000R\r\n");
    EXPECT_FALSE(sim->Unit().IsMoving(PanTiltAxis::Pan));
}

TEST_F(ServoTest, ForwardLimitAndHardStopEndMotion)
{
    Make(PanTiltModel::SS260, 0.0, 0.0, 100.0);
    // The forward limit of 200.000 lies short of the 300.000 asked for next, so the move must end
    // at the limit.
    line->Ask("#AMLF200000W\r\n", 13);
    line->Ask("#AMML300000W\r\n", 13);
    ASSERT_TRUE(Still(PanTiltAxis::Pan));
    EXPECT_EQ(line->Ask("#AMRL000000R\r\n", 14), "#AMRL200000R\r\n");
    // Tilt 0.000 lies far below the tilt's mechanical range (163 +- 35).
    line->Ask("$AMML000000W\r\n", 13);
    ASSERT_TRUE(Still(PanTiltAxis::Tilt));
    // The lower stop is 163 - 35 = 128 degrees, and the position read back is that of the stop,
    // not the target.
    EXPECT_EQ(line->Ask("$AMRL000000R\r\n", 14), "$AMRL128000R\r\n");
}

TEST_F(ServoTest, MalformedAndForeignCommandsGetNoAnswer)
{
    Make(PanTiltModel::SS360);
    EXPECT_EQ(line->Ask("#AMML-10-500W\r\n", 13, 200ms), "");  // a negative angle has no form
    EXPECT_EQ(line->Ask("$AMRL000000R\r\n", 14, 200ms), "");   // no tilt axis
    EXPECT_EQ(line->Ask("/1?\r", 6, 200ms), "");
    // A valid command that is answered shows that the silence before it was a refusal and not a
    // dead line.
    EXPECT_EQ(line->Ask("#AMST0000W\r\n", 12), "#AMST0000W\r\n");
}

TEST_F(SecondGenTest, RepliesCarryPrefixFourDigitsAndFinalCharacter)
{
    Make(PanTiltModel::SS250MKII);
    struct Case {
        const char* command;
        const char* reply;
    };
    // The order matters: AMZO1234W redeclares the pan count, so the same AMRL query that gave 5000
    // at the start gives 1234 afterwards. Tilt is not redeclared and still reads 5000 below.
    const Case cases[] = {
        {"#AMRL0000R", "#AMRL5000R"}, {"$AMRL0000R", "$AMRL5000R"}, {"#AMMF0000W", "#AMMF0000W"},
        {"#AMSP0140W", "#AMSP0140W"}, {"$AMAC0050W", "$AMAC0050W"}, {"$AMTQ0075W", "$AMTQ0075W"},
        {"#AMBS0100W", "#AMBS0100W"}, {"#AMDB0001W", "#AMDB0001W"}, {"#ADSN0000R", "#ADSN2101R"},
        {"$ADSN0000R", "$ADSN2102R"}, {"#ADFW0000R", "#ADFW0107R"}, {"#ATMP0000R", "#ATMP0024R"},
        {"$ATMP0000R", "$ATMP0023R"}, {"#AMZO1234W", "#AMZO1234W"}, {"#AMRL0000R", "#AMRL1234R"},
        {"#AMHF0000R", "#AMHF0010R"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(line->Ask(c.command, 10), c.reply) << c.command;
    // The older twelve-character read, as the probe asks it, is answered in kind.
    EXPECT_EQ(line->Ask("#AMRL000000R\r\n", 14), "#AMRL001234R\r\n");
    EXPECT_EQ(line->Ask("$AMRL000000R\r\n", 14), "$AMRL005000R\r\n");
}

TEST_F(SecondGenTest, PanOnlyUnitIgnoresTilt)
{
    Make(PanTiltModel::SS350MKII);
    EXPECT_EQ(line->Ask("$AMRL000000R\r\n", 14, 200ms), "");
    EXPECT_EQ(line->Ask("$AMRL0000R", 10, 200ms), "");
    EXPECT_EQ(line->Ask("#AMRL000000R\r\n", 14), "#AMRL005000R\r\n");
}

TEST_F(SecondGenTest, MoveTakesTimeAndEndsOnTheCount)
{
    Make(PanTiltModel::SS250MKII, 0.0, 0.0, 50.0);
    // 10 degrees + 4 degrees overshoot: count 5159.
    EXPECT_EQ(line->Ask("#AMML5159W", 10), "#AMML5159W");
    EXPECT_NE(line->Ask("#AMRL0000R", 10), "#AMRL5159R");
    ASSERT_TRUE(Still(PanTiltAxis::Pan));
    EXPECT_EQ(line->Ask("#AMRL0000R", 10), "#AMRL5159R");
    // The target is 159 counts above 5000, and 159 x 0.0879 = 13.976 degrees: the shaft rests on a
    // whole count, not on 14 degrees exactly.
    EXPECT_NEAR(sim->Unit().PhysicalAngle(PanTiltAxis::Pan), 159 * 0.0879, 1e-6);
}

TEST_F(SecondGenTest, IndexSearchStopsOnTheMarkAndZeroesAt5000)
{
    Make(PanTiltModel::SS250MKII, 30.0, 10.0, 100.0);
    EXPECT_EQ(line->Ask("#AMZO0000W", 10), "#AMZO0000W");
    // AMHF ending in R asks whether the axis is on the mark (0010 yes, 0000 no); ending in W it
    // starts a forward search, as AMHB does backward.
    EXPECT_EQ(line->Ask("#AMHF0000R", 10), "#AMHF0000R");  // not on the mark
    EXPECT_EQ(line->Ask("#AMHB0140W", 10), "#AMHB0140W");
    // Counts run below 0 and wrap to four digits while the search turns backward.
    std::this_thread::sleep_for(20ms);
    const std::string during = line->Ask("#AMRL0000R", 10);
    // The count was set to 0 at 30 degrees, about 341 counts from the mark, so the wrapped value
    // stays above roughly 9650 and its first digit is 9.
    EXPECT_EQ(during.substr(0, 6), "#AMRL9");
    ASSERT_TRUE(Still(PanTiltAxis::Pan));
    EXPECT_EQ(line->Ask("#AMHF0000R", 10), "#AMHF0010R");
    EXPECT_EQ(line->Ask("#AMRL0000R", 10), "#AMRL5000R");

    EXPECT_EQ(line->Ask("$AMHB0140W", 10), "$AMHB0140W");
    ASSERT_TRUE(Still(PanTiltAxis::Tilt));
    EXPECT_EQ(line->Ask("$AMHF0000R", 10), "$AMHF0010R");
}

TEST_F(SecondGenTest, SearchThatMeetsTheStopReportsNoIndexThenReverses)
{
    // From -100 degrees a backward search turns away from the mark at 0 and meets the stop at
    // -175.
    Make(PanTiltModel::SS350MKII, -100.0, 0.0, 200.0);
    line->Ask("#AMZO0000W", 10);
    line->Ask("#AMHB0140W", 10);
    ASSERT_TRUE(Still(PanTiltAxis::Pan));
    EXPECT_NEAR(sim->Unit().PhysicalAngle(PanTiltAxis::Pan), -175.0, 1e-9);
    EXPECT_EQ(line->Ask("#AMHF0000R", 10), "#AMHF0000R");
    const std::string atStop = line->Ask("#AMRL0000R", 10);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(line->Ask("#AMRL0000R", 10), atStop);  // closed loop: the count holds still

    // Searching forward from the stop passes over the mark, which sets the count to 5000 whatever
    // it was before.
    EXPECT_EQ(line->Ask("#AMHF0140W", 10), "#AMHF0140W");
    ASSERT_TRUE(Still(PanTiltAxis::Pan));
    EXPECT_EQ(line->Ask("#AMHF0000R", 10), "#AMHF0010R");
    EXPECT_EQ(line->Ask("#AMRL0000R", 10), "#AMRL5000R");
}

TEST_F(SecondGenTest, MotorStopAndJam)
{
    Make(PanTiltModel::SS250MKII, 0.0, 0.0, 5.0);
    // The jam is set before the move is sent, so the count must still be the initial 5000 after
    // 100 ms.
    sim->Unit().SetJammed(PanTiltAxis::Tilt, true);
    line->Ask("$AMML5300W", 10);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(line->Ask("$AMRL0000R", 10), "$AMRL5000R");
    sim->Unit().SetJammed(PanTiltAxis::Tilt, false);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(line->Ask("$AMMF0000W", 10), "$AMMF0000W");
    // Read without Still: the stop must have taken effect by the time its reply arrives.
    EXPECT_FALSE(sim->Unit().IsMoving(PanTiltAxis::Tilt));
}

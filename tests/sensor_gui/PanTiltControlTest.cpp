/*
 * Exercises the pan/tilt dialog logic by feeding it status bytes and button presses, then
 * comparing the requests it sends, the texts it shows and the state in View(). One fake object
 * takes the place of both the command link and the message boxes, and the fixture joins it to a
 * control with stow angles 90 and 20. A status is handed over first and OnTimer then refreshes the
 * state text, lamp and switch, so the order of status, tick and check matters. The last test
 * covers requests that were dropped before they were sent.
 */
#include "sensor_gui/PanTiltControl.h"
#include "protocol/CommandIds.h"
#include "sensor_gui/StatusDisplay.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Lamp = PanTiltControlView::Lamp;

// Requests and entry resets share one list in call order, so a test can see that the entries are
// reset before the command goes out. Warnings and questions share the other list, which does not
// tell them apart; the answer stays yes until a test changes it.
struct Fakes : PanTiltRequests, FormDialogs {
    std::vector<std::string> sent;
    std::vector<std::string> shown;
    bool answer = true;
    void RequestPanTiltPower(bool on) override { sent.push_back(on ? "power on" : "power off"); }
    void RequestPanTiltHome() override { sent.push_back("home"); }
    void RequestPanTiltMove(float pan, float tilt) override
    {
        // The casts cut the angles to whole degrees, so 90.0f and 20.0f are recorded as "move 90
        // 20".
        sent.push_back("move " + std::to_string(int(pan)) + " " + std::to_string(int(tilt)));
    }
    void RequestPanTiltZero() override { sent.push_back("zero"); }
    void ResetPanTiltEntries() override { sent.push_back("entries 0"); }
    void Warn(const std::string& text) override { shown.push_back(text); }
    bool Ask(const std::string& text) override
    {
        shown.push_back(text);
        return answer;
    }
};

class PanTiltControlTest : public ::testing::Test {
protected:
    // Has to stay declared before the control: members are built in declaration order, and the
    // control is handed this object twice, once for each interface.
    Fakes fakes;
    PanTiltControl control{fakes, fakes, 90.0f, 20.0f};

    // Gives the same block to both calls but does not tick, so a test calls OnTimer itself when it
    // needs the refreshed view.
    void Status(uint8_t bits, float pan = 0.0f, float tilt = 0.0f)
    {
        StatusBlock s;
        s.PanTiltStatus = bits;
        s.Pan = pan;
        s.Tilt = tilt;
        control.SetStatus(s);
        control.TakeFlagsFromStatus(s);
    }
};

TEST_F(PanTiltControlTest, StowTextAndNotPoweredRefusals)
{
    EXPECT_EQ(control.View().stowText, "Pan Stow: P90.0, T20.0 deg");
    Status(0x00);
    control.OnHome();
    control.OnOverride();
    control.OnStow();
    EXPECT_EQ(fakes.shown, (std::vector<std::string>{"Unable to perform Home operation,  Unit not initialized",
                                                     "Unable to perform Zero operation,  Unit not initialized",
                                                     "Unable to perform Stow operation,  Unit not initialized"}));
    EXPECT_TRUE(fakes.sent.empty());
    EXPECT_FALSE(control.View().stowPressed);
}

TEST_F(PanTiltControlTest, ErrorBitWinsEveryTick)
{
    Status(0x01 | 0x10 | 0x80);
    for (int tick = 0; tick < 3; ++tick) {
        control.OnTimer();
        EXPECT_EQ(control.View().stateText, "  P/T ERROR");
        EXPECT_EQ(control.View().lamp, Lamp::Red);
    }
}

TEST_F(PanTiltControlTest, PowerDownWithoutStowAsksAndNoSendsNothing)
{
    Status(0x15);
    fakes.answer = false;
    control.OnPowerSwitch();
    EXPECT_EQ(fakes.shown, std::vector<std::string>{"Unit not Stowed, power down anyway?"});
    EXPECT_TRUE(fakes.sent.empty());
    control.OnTimer();
    EXPECT_TRUE(control.View().powerSwitch) << "the next tick shows the unit still powered";
    fakes.answer = true;
    control.OnPowerSwitch();
    EXPECT_EQ(fakes.sent, (std::vector<std::string>{"entries 0", "power off"}));
}

TEST_F(PanTiltControlTest, HomeWhileHomingOnlyAdvisesAndHomedAsksFirst)
{
    // The answer is still yes here, so the empty request list cannot come from a declined
    // question.
    Status(0x01 | 0x04 | 0x08);
    control.OnHome();
    EXPECT_EQ(fakes.shown.back(), "To Cancel Home operation, power down the P/T and restart");
    EXPECT_TRUE(fakes.sent.empty());

    Status(0x15);
    fakes.answer = false;
    control.OnHome();
    EXPECT_EQ(fakes.shown.back(), "Home/Zero Operation has already been performed, are you sure?");
    EXPECT_TRUE(fakes.sent.empty());
    fakes.answer = true;
    control.OnOverride();
    EXPECT_EQ(fakes.sent, (std::vector<std::string>{"entries 0", "zero"}));
}

TEST_F(PanTiltControlTest, HomingShowsItsStatesToCompletion)
{
    Status(0x05);
    control.OnHome();
    EXPECT_EQ(fakes.sent, (std::vector<std::string>{"entries 0", "home"}));
    Status(0x0D);
    control.OnTimer();
    EXPECT_EQ(control.View().stateText, "  HOMING");
    EXPECT_EQ(control.View().lamp, Lamp::LightYellow);
    Status(0x15);
    control.OnTimer();
    EXPECT_EQ(control.View().stateText, "  HOME COMPLETE");
    EXPECT_EQ(control.View().lamp, Lamp::Green);
}

TEST_F(PanTiltControlTest, StowCompletesOnlyAtTheStowAnglesNotOnALeftOverMoveComplete)
{
    // The complete bit 0x40 is already set, but at pan 10, tilt 0. The control must therefore
    // compare the angles as well, and reports completion only when 0x55 comes back with 90 and 20.
    Status(0x55, 10.0f, 0.0f);  // homed, the previous move complete
    control.OnStow();
    EXPECT_EQ(fakes.sent, std::vector<std::string>{"move 90 20"});
    control.OnTimer();
    EXPECT_EQ(control.View().stateText, "  STOWING, Standby...") << "the old move-complete bit is not the stow";
    EXPECT_FALSE(control.IsStowed());
    Status(0x35, 50.0f, 10.0f);
    control.OnTimer();
    EXPECT_EQ(control.View().stateText, "  STOWING, Standby...");
    Status(0x55, 90.0f, 20.0f);
    control.OnTimer();
    EXPECT_EQ(control.View().stateText, "  STOW Complete");
    EXPECT_TRUE(control.IsStowed());
    EXPECT_FALSE(control.View().stowPressed);
}

} // namespace

namespace {

CmdRequest PanTiltRequest(EcCommand id, uint8_t value = 0)
{
    CmdRequest r;
    r.kind = CmdKind::PanTilt;
    r.panTiltCommand = ToByte(id);
    r.value = value;
    return r;
}

// The link dropped the dialog's switch-ons at a reconnect: the buttons show them as not done.
TEST_F(PanTiltControlTest, DroppedPowerOnAndHomeShowAsNotDone)
{
    control.OnPowerSwitch();
    ASSERT_TRUE(control.IsPowered());
    ASSERT_TRUE(control.View().powerSwitch);
    Status(pantiltbits::kPowered | pantiltbits::kInitComplete);
    control.OnHome();
    ASSERT_TRUE(control.View().homePressed);
    // Requests the dialog did not make leave it alone.
    control.RequestsDropped({PanTiltRequest(EcCommand::PanTiltPower, 0)});
    // The dropped request carried value 0, a power off, so it does not undo the switch-on; the
    // same command with value 1 does.
    EXPECT_TRUE(control.IsPowered());
    control.RequestsDropped({PanTiltRequest(EcCommand::PanTiltPower, 1), PanTiltRequest(EcCommand::PanTiltHome)});
    EXPECT_FALSE(control.IsPowered());
    EXPECT_FALSE(control.View().powerSwitch);
    EXPECT_FALSE(control.View().homePressed);
    EXPECT_EQ(control.View().stateText, "  POWER ON NOT SENT (link lost)");
}

}  // namespace

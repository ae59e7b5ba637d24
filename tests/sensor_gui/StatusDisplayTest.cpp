/*
 * Checks the operator's status display by feeding it made-up status blocks and comparing the view
 * it builds: label texts, colours, blinking, LEDs and the laser picture. Show takes in a status
 * and returns the actions it calls for, Tick lets the display notice that time has passed, and
 * View gives the current result. Time moves only when a test advances the manual clock, so the
 * refresh period, the picture hold and the stale limit are all met without waiting. A display
 * keeps state between calls, so the order of the steps inside a test is part of what is tested.
 */
#include "sensor_gui/StatusDisplay.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;
using namespace statuscolor;

// A block that raises no fault and leaves the labels in their normal colour. Tests change single
// fields of it, so whatever then differs in the view comes from that field.
StatusBlock Healthy()
{
    StatusBlock s;
    s.LaserHeatSinkTemp = 30.0f;
    s.DigitizerTemp = 30.0f;
    s.PowerBoardTemp = 30.0f;
    s.PowerBoardTemp2 = 30.0f;
    s.PowerBoardHumidity = 20.0f;
    s.OpticsTemp = 30.0f;
    s.OpticsHumidity = 20.0f;
    s.Supply5V = 5.0f;
    s.Supply3V3 = 3.3f;
    s.OpticsState = 33;
    return s;
}

class StatusDisplayTest : public ::testing::Test {
protected:
    // The order of these three members matters: the clock must outlive the scope that refers to
    // it, and the display is built and destroyed while the test clock is in place.
    platform::ManualClock clock;
    platform::ScopedTestClock useClock{clock};
    StatusDisplay display{false};

    // Shows the block after the 5 s refresh period, so the labels are evaluated.
    StatusActions ShowEvaluated(const StatusBlock& s)
    {
        clock.Advance(5100ms);
        return display.Show(s);
    }
};

TEST_F(StatusDisplayTest, ScanButtonProgressAndLaserPicture)
{
    StatusBlock s = Healthy();
    s.ScanState = 1;
    s.ScanProgress = 42;
    s.LaserOn = 1;
    // With the laser on, the gain code picks the picture: 4 gives Warning here and 5 gives Danger
    // below.
    s.GainCode = 4;
    display.Show(s);
    EXPECT_TRUE(display.View().scanRunning);
    EXPECT_TRUE(display.View().showClickToStop);
    EXPECT_EQ(display.View().scanProgress, 42);
    EXPECT_EQ(display.View().laser, LaserPicture::Warning);
    s.GainCode = 5;
    display.Show(s);
    EXPECT_EQ(display.View().laser, LaserPicture::Danger);
    s.ScanState = 0;
    s.LaserOn = 0;
    display.Show(s);
    EXPECT_FALSE(display.View().showClickToStop);
    EXPECT_EQ(display.View().laser, LaserPicture::Off);

    display.HoldLaserPicture(2);
    display.Show(s);
    EXPECT_EQ(display.View().laser, LaserPicture::ScanStart) << "the scan start's picture holds for 6 s";
    // This also passes the stale limit of 1 s, but the Show that follows brings a new status, so
    // the picture becomes Off and not Unknown.
    clock.Advance(6100ms);
    display.Show(s);
    EXPECT_EQ(display.View().laser, LaserPicture::Off);

    // A hold ended at once (its scan start was never sent) shows what the status told.
    display.HoldLaserPicture(2);
    display.Show(s);
    // No Show comes after the release, so the call itself must bring back the picture of the last
    // status, here Off because LaserOn was 0.
    display.HoldLaserPicture(0);
    EXPECT_EQ(display.View().laser, LaserPicture::Off);
}

// Without a current status nothing is known of the laser: a hung controller may still have it
// on. The next status makes it known again.
TEST_F(StatusDisplayTest, TheLaserIsUnknownWithoutACurrentStatus)
{
    EXPECT_EQ(display.View().laser, LaserPicture::Unknown) << "before the first status";
    StatusBlock s = Healthy();
    s.LaserOn = 1;
    s.GainCode = 4;
    display.Show(s);
    EXPECT_EQ(display.View().laser, LaserPicture::Warning);
    // One millisecond more than the limit, because a status exactly as old as the limit still
    // counts as current.
    clock.Advance(StatusDisplay::kStaleAfter + 1ms);
    // True means this call changed what is shown. The laser picture goes stale here without any
    // new status or link event.
    EXPECT_TRUE(display.Tick());
    EXPECT_EQ(display.View().laser, LaserPicture::Unknown);
    EXPECT_EQ(display.View().voltage.text, "Voltage: --");
    display.HoldLaserPicture(1);
    display.HoldLaserPicture(0);
    EXPECT_EQ(display.View().laser, LaserPicture::Unknown) << "an ended hold does not make it known";
    display.Show(s);
    EXPECT_EQ(display.View().laser, LaserPicture::Warning);
    display.LinkDown();
    EXPECT_EQ(display.View().laser, LaserPicture::Unknown);
}

TEST_F(StatusDisplayTest, LimitsColoursAndFaultListAsATable)
{
    struct Case {
        const char* what;
        // A plain function pointer is enough, as the lambdas in the table capture nothing.
        void (*edit)(StatusBlock&);
        const char* field;       // which label
        const char* text;
        uint32_t color;
        bool blink;
        const char* faults;
    };
    // Label colour and fault list are judged separately, so every row gives both. A laser at 52.3
    // warns and blinks but is no fault, while optics humidity of 52 is listed as a fault with its
    // label still normal. The 3.3 V rows enclose the upper limit: 3.4 passes and 3.45 fails.
    const Case cases[] = {
        {"laser 52.3", [](StatusBlock& s) { s.LaserHeatSinkTemp = 52.3f; }, "laser", "Lsr: 52 C", kWarning, true, "FAULTS: None"},
        {"laser 55.6", [](StatusBlock& s) { s.LaserHeatSinkTemp = 55.6f; }, "laser", "Lsr: 56 C", kAlarm, true, "FAULTS: Laser Temp"},
        {"proc 45.5", [](StatusBlock& s) { s.DigitizerTemp = 45.5f; }, "proc", "Proc: 46 C", kAlarm, true, "FAULTS: Elec Temp"},
        {"pb 56/40/30", [](StatusBlock& s) { s.PowerBoardTemp = 56.0f; s.PowerBoardTemp2 = 40.0f; s.PowerBoardHumidity = 30.0f; },
         "pb", "PB: 56 C,   40 C,   30 %", kWarning, true, "FAULTS: PB"},
        {"ocb humidity 52", [](StatusBlock& s) { s.OpticsHumidity = 52.0f; }, "ocb", "OCB: 30 C,   52 %", kNormal, false, "FAULTS: OCB"},
        {"3.3 V at 3.45", [](StatusBlock& s) { s.Supply3V3 = 3.45f; }, "voltage", "Voltage: FAULT", kAlarm, true, "FAULTS: Voltage"},
        {"3.3 V at 3.4", [](StatusBlock& s) { s.Supply3V3 = 3.4f; }, "voltage", "Voltage: OK", kNormal, false, "FAULTS: None"},
        {"5 V at 4.89", [](StatusBlock& s) { s.Supply5V = 4.89f; }, "voltage", "Voltage: FAULT", kAlarm, true, "FAULTS: Voltage"},
    };
    for (const Case& c : cases) {
        // Clock and display are new for each row, so no fault or refresh time carries over from
        // the row before.
        platform::ManualClock caseClock;
        platform::ScopedTestClock use(caseClock);
        StatusDisplay d(false);
        caseClock.Advance(5100ms);
        d.Show(Healthy());  // a healthy evaluation first, so a fault is a change
        caseClock.Advance(5100ms);
        StatusBlock s = Healthy();
        c.edit(s);
        d.Show(s);
        const StatusView& v = d.View();
        // Made a std::string so that the comparisons below compare the text and not the pointers.
        // A name that matches none of them selects the voltage label.
        const std::string field = c.field;
        const LabelView& label = field == "laser" ? v.laserTemp : field == "proc" ? v.procTemp : field == "pb" ? v.powerBoard
                               : field == "ocb" ? v.optics : v.voltage;
        EXPECT_EQ(label.text, c.text) << c.what;
        EXPECT_EQ(label.color, c.color) << c.what;
        EXPECT_EQ(label.blink, c.blink) << c.what;
        const std::string expectedFaults = c.faults;
        if (expectedFaults == "FAULTS: None")
            EXPECT_EQ(v.faults.text, "FAULTS: None") << c.what << ": shown from the first status on";
        else
            EXPECT_EQ(v.faults.text, expectedFaults) << c.what;
    }
}

TEST_F(StatusDisplayTest, PersistentFaultsStayListedAndClearToNone)
{
    StatusBlock hot = Healthy();
    hot.LaserHeatSinkTemp = 60.0f;
    ShowEvaluated(hot);
    EXPECT_EQ(display.View().faults.text, "FAULTS: Laser Temp");
    EXPECT_TRUE(display.View().faults.blink);
    // A second fault is added without moving the clock, so it may appear only after the next
    // evaluation.
    hot.Supply3V3 = 3.0f;
    display.Show(hot);  // between evaluations nothing changes
    EXPECT_EQ(display.View().faults.text, "FAULTS: Laser Temp");
    ShowEvaluated(hot);
    EXPECT_EQ(display.View().faults.text, "FAULTS: Laser Temp Voltage") << "every fault present is listed";
    ShowEvaluated(Healthy());
    EXPECT_EQ(display.View().faults.text, "FAULTS: None");
    EXPECT_EQ(display.View().faults.color, kNormal);
    EXPECT_FALSE(display.View().faults.blink);
}

TEST_F(StatusDisplayTest, PanTiltStateTextsAndLed)
{
    struct Step { uint8_t bits; const char* text; uint32_t led; };
    // One display runs through all the steps, so their order counts: 0x00 gives an empty text at
    // first but POWER OFF once the unit has been on. Going from 0x05 to 0x15 turns the LED green
    // with the text unchanged, and the error bit in 0x95 takes the green away again.
    const Step steps[] = {
        {0x00, "", kGrey},
        {0x01, "POWER ON", kLightYellow},
        {0x03, "INITIALIZING", kLightYellow},
        {0x05, "INIT COMPLETE", kLightYellow},
        {0x15, "INIT COMPLETE", kGreen},
        {0x35, "MOVING", kGreen},
        {0x95, "ERROR", kLightYellow},
        {0x00, "POWER OFF", kGrey},
    };
    for (const Step& step : steps) {
        StatusBlock s = Healthy();
        s.PanTiltStatus = step.bits;
        display.Show(s);
        // The cast makes a failure print the bits as a number, since a uint8_t would be printed as
        // a character.
        EXPECT_EQ(display.View().panTiltStateText, step.text) << int(step.bits);
        EXPECT_EQ(display.View().panTiltLed.color, step.led) << int(step.bits);
    }
}

TEST_F(StatusDisplayTest, PanOnlyUnitsHideTheTiltAndMoveCompletesAfterTenStatuses)
{
    StatusBlock s = Healthy();
    s.PanTiltStatus = 0x15;
    s.PanTiltModel = PANTILT_MODEL_PAN_ONLY;
    // As a float this lies just above 12.345, so two decimals give 12.35.
    s.Pan = 12.345f;
    display.Show(s);
    EXPECT_TRUE(display.View().panEntryEnabled);
    EXPECT_FALSE(display.View().tiltEntryEnabled);
    EXPECT_FALSE(display.View().tiltReadoutVisible);
    EXPECT_EQ(display.View().panReadout, "12.35");

    display.StartMoveCounter();
    s.PanTiltStatus = 0x55;  // move complete already set: shown only from the tenth status on
    int beeps = 0;
    // Twelve statuses go past the tenth, so a beep repeated with each later status would raise the
    // count above 1.
    for (int i = 0; i < 12; ++i)
        beeps += display.Show(s).warningBeep;
    EXPECT_EQ(beeps, 1);
    EXPECT_EQ(display.View().panTiltStateText, "MOVE COMPLETE");

    s.PanTiltStatus = 0x00;
    display.Show(s);
    EXPECT_FALSE(display.View().moveEnabled);
    EXPECT_EQ(display.View().moveColor, kGrey);
}

TEST_F(StatusDisplayTest, PitchRollLedTimeSyncCtdAndTheStatusLogLine)
{
    StatusBlock s = Healthy();
    s.OpticsState = 30;
    StatusActions first = display.Show(s);
    EXPECT_FALSE(display.View().pitchRollLed.on);
    EXPECT_FALSE(first.requestTimeSync) << "only an initialised sensor gets the clock";
    s.OpticsState = 33;
    s.Initialised = 1;
    s.Pitch = 1.234f;
    EXPECT_TRUE(display.Show(s).requestTimeSync);
    EXPECT_FALSE(display.Show(s).requestTimeSync) << "once a run";
    EXPECT_TRUE(display.View().pitchRollLed.on);
    EXPECT_EQ(display.View().pitch.text, "Pitch: 1.23");
    EXPECT_FALSE(display.View().ctd) << "operator CTD values never follow the status";

    // All statuses so far came at the same clock time; this step makes the log line due.
    clock.Advance(20100ms);
    const StatusActions later = display.Show(s);
    ASSERT_TRUE(later.logLine);
    EXPECT_EQ(*later.logLine, "status: digT 30.0, OCBT 30.0, PBT 30.0, Hum 20.0, Pan 0.000, Tlt 0.000, Pch 1.23, Rll 0.00");

    // Built with true, the display takes the CTD values from the status; the fixture's display,
    // built with false, leaves them empty.
    StatusDisplay vehicle(true);
    s.CtdTemperature = 12.5f;
    s.CtdSalinity = 34.7f;
    s.CtdPressure = 100.25f;
    vehicle.Show(s);
    ASSERT_TRUE(vehicle.View().ctd);
    EXPECT_EQ((*vehicle.View().ctd)[2], 100.25f);
}

TEST(EmergencyTextTest, EveryFaultListedOnItsOwnLine)
{
    // The position of a flag selects its name: the first is the laser temperature and the eighth
    // the power board leak.
    EXPECT_EQ(StatusDisplay::FaultText({1, 0, 0, 0, 0, 0, 0, 1, 0}), "FAULT: LASER HIGH TEMPERATURE\nPOWER BOARD LEAK\n");
    const std::string all = StatusDisplay::FaultText({1, 1, 1, 1, 1, 1, 1, 1, 1});
    // The 7 is the length of "FAULT: ", which stands once before the first name; the 236 covers
    // the nine names with their line ends.
    EXPECT_EQ(all.size(), 7u + 236u) << "all nine names, beyond the 127 characters a fixed buffer held";
    EXPECT_NE(all.find("POWER BOARD HUMIDITY\n"), std::string::npos);
    const std::string message = StatusDisplay::EmergencyMessage({0, 0, 0, 1, 0, 0, 0, 0, 0});
    // The text is compared byte for byte, so the mix of \n\r and \r\n and the leading spaces must
    // stay exactly as they are.
    EXPECT_EQ(message,
              "SENSOR EMERGENCY SHUT DOWN\n\r\n\r         Sensor is in fault!\n\r\n\rFAULT: OPTICS ELECTRONICS LEAK\n"
              "\r\n  Sensor will shut down in 30 seconds\r\n\r\nCorrect the Fault Condition and\nPower Cycle the Sensor to reset.");
}

} // namespace

namespace {

// The link light and the sensor's readouts follow the age of the last status, on a manual clock:
// stale after two status periods plus the margin (1 s), fresh again with the next status.
TEST_F(StatusDisplayTest, LinkLightAndReadoutsFollowTheAgeOfTheLastStatus)
{
    EXPECT_EQ(StatusDisplay::kStaleAfter, std::chrono::milliseconds(1000));
    // A reference to the live view: later Show, Tick and LinkDown calls are seen through it
    // without asking for the view again.
    const StatusView& v = display.View();
    // Nothing heard yet: no value is made up.
    for (const LabelView* label : {&v.laserTemp, &v.procTemp, &v.powerBoard, &v.optics, &v.voltage, &v.faults, &v.pitch,
                                   &v.roll}) {
        EXPECT_NE(label->text.find("--"), std::string::npos) << label->text;
        EXPECT_EQ(label->color, kStale) << label->text;
    }
    EXPECT_EQ(v.commLed.color, kGrey) << "before the first look";
    EXPECT_TRUE(display.Tick());
    EXPECT_EQ(v.commLed.color, kRed) << "no sensor at all";

    StatusBlock s = Healthy();
    s.LaserHeatSinkTemp = 35.0f;
    s.PanTiltStatus = pantiltbits::kPowered | pantiltbits::kInitComplete | pantiltbits::kHomed;
    s.Pan = 12.5f;
    display.Show(s);
    // The first status shows every readout at once, not at the next 5 s evaluation.
    EXPECT_EQ(v.commLed.color, kGreen);
    EXPECT_TRUE(v.statusCurrent);
    EXPECT_EQ(v.laserTemp.text, "Lsr: 35 C");
    EXPECT_EQ(v.voltage.text, "Voltage: OK");
    EXPECT_EQ(v.faults.text, "FAULTS: None");
    EXPECT_EQ(v.pitch.text, "Pitch: 0.00");
    EXPECT_EQ(v.panReadout, "12.50");

    // The silences add up, as no status arrives between them: 150, 1000, 1001 and 6001 ms. The
    // readouts are therefore still fresh at exactly 1000 ms and stale 1 ms later.
    const struct {
        std::chrono::milliseconds silence;
        bool stale;
    } steps[] = {{150ms, false}, {850ms, false}, {1ms, true}, {5000ms, true}};
    for (const auto& step : steps) {
        clock.Advance(step.silence);
        display.Tick();
        EXPECT_EQ(v.commLed.color, step.stale ? kRed : kGreen) << step.silence.count();
        EXPECT_EQ(v.laserTemp.text, step.stale ? "Lsr: --" : "Lsr: 35 C") << step.silence.count();
        EXPECT_EQ(v.voltage.text, step.stale ? "Voltage: --" : "Voltage: OK");
        EXPECT_EQ(v.faults.text, step.stale ? "Faults: --" : "FAULTS: None");
        EXPECT_EQ(v.panReadout, step.stale ? "" : "12.50");
    }
    EXPECT_FALSE(display.Tick()) << "already shown as stale";

    // Statuses again: fresh at once; a reported link loss makes it stale at once.
    display.Show(s);
    EXPECT_EQ(v.commLed.color, kGreen);
    EXPECT_EQ(v.laserTemp.text, "Lsr: 35 C");
    // The clock has not moved since the last Show, so only the reported loss can make the readouts
    // stale here.
    display.LinkDown();
    EXPECT_EQ(v.commLed.color, kRed);
    EXPECT_EQ(v.laserTemp.text, "Lsr: --");
    EXPECT_EQ(v.pitchRollLed.color, kGrey);
}

}  // namespace

// Ysolde's control panel and its dialogs, driven through their controls against a fake main
// window: what a start sends, what the dialogs make of typed values, the replay modes, the
// settings file across a restart, and the head status dialog.
#include "twohead_gui/window/ControlDlg.h"
#include "twohead_gui/window/EcStatusDlg.h"
#include "twohead_gui/window/SettingsDialogs.h"
#include "twohead_gui/window/GraphCanvas.h"
#include "twohead_gui/window/LaserStateLamp.h"
#include "twohead_gui/graph/LidarGraph.h"
#include "protocol/ScanLineRecord.h"

#include "guikit/CFolderDialog.h"
#include "platform/Clock.h"
#include "tests/guikit/GuiTestSupport.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>

#include <cstring>
#include <fstream>
#include <thread>
#include <functional>

using namespace ysolde;
using namespace std::chrono_literals;

namespace {

// Tests the control panel by working its named controls and methods while a fake host keeps the
// panel's requests in lists and counters. Input flows the other way through the host's plain
// fields: a test sets headsTaking, a status block or the calibration, and the panel meets the new
// values the next time it asks, for instance in OnTimer2. Dialog tests open a dialog from the
// panel, type, press Ok and read the outcome from the panel's getters, its labels or the log. A
// refused Ok leaves the dialog visible and the panel's old values in place. The last two tests
// need no panel: they run the folder dialog and the graph canvas alone.
class FakeHost final : public ControlHost {
public:
    bool systemStarted = true;
    // Bit mask of the heads that take a start: 3 is both, 1 is head 1 alone, 0 is none. StartScan
    // hands it back unchanged, so a test sets it before the start.
    unsigned headsTaking = 3;
    std::vector<std::pair<NXGuiConfig, NXGuiConfig>> queued;  // the starts
    int stops = 0;
    // Head number (1 or 2) and laser power code, in the order the panel queued them.
    std::vector<std::pair<int, uint8_t>> gains;
    std::vector<int> modes;
    int startWarnings = 0;
    int graphApplies = 0;
    int eStops = 0;
    bool archiving = false;
    bool replayBusy = false;
    // Raw blocks, zero until a test writes into them, so by default both heads report their laser
    // off and their links down.
    StatusCopy status1{}, status2{};
    raa::CalibrationBlock calibration{};
    std::vector<WindowSizeOp> resizes;

    bool SystemStarted() const override { return systemStarted; }
    unsigned StartScan(const NXGuiConfig& h1, const NXGuiConfig& h2) override
    {
        queued.emplace_back(h1, h2);
        return headsTaking;
    }
    void StopScan() override { ++stops; }
    void QueueGain(int head, uint8_t code) override { gains.emplace_back(head, code); }
    // Assigns and returns in one step: the panel is told that archiving is now in the state it
    // asked for.
    bool EnableArchiving(bool on) override { return archiving = on; }
    bool ArchivingOn() const override { return archiving; }
    void SetOperationMode(int mode, const std::string&) override { modes.push_back(mode); }
    bool ReplayBusy() const override { return replayBusy; }
    uint64_t ReplayBytesRead() const override { return 0; }
    void SeekReplay(int) override {}
    void EmergencyStopPressed() override { ++eStops; }
    void ApplyGraphParameters() override { ++graphApplies; }
    void ShowGraphTitles() override {}
    // Hands out copies, so a test can change status1 or status2 between two ticks and the next
    // call delivers the change.
    void GetStatusBlocks(StatusCopy& h1, StatusCopy& h2) const override
    {
        h1 = status1;
        h2 = status2;
    }
    raa::CalibrationBlock Head1Calibration() const override { return calibration; }
    void ResizeWindow(WindowSizeOp op) override { resizes.push_back(op); }
    void CloseRequested() override {}
    void ShowSystemStartWarning() override { ++startWarnings; }
};

// Uses EXPECT because ASSERT needs a function returning void. A missing control is therefore
// logged by name first, and the null pointer still goes back to the caller.
template <typename T>
T* Find(QWidget& parent, const char* name)
{
    T* widget = parent.findChild<T*>(name);
    EXPECT_NE(widget, nullptr) << name;
    return widget;
}

// Looks for a line edit first and falls back to a combo box, so one call serves both kinds of
// field. Object names are unique within one dialog but not across them: c1027 holds the lines of
// sight in the sensor dialog and the pixel size in the graph dialog, so the right dialog must be
// passed.
void Type(QWidget& dialog, const char* name, const QString& text)
{
    if (auto* edit = dialog.findChild<QLineEdit*>(name)) {
        edit->setText(text);
        return;
    }
    auto* list = Find<QComboBox>(dialog, name);
    // An editable list takes whatever text is given; a list that is not editable changes only when
    // the text matches one of its entries.
    list->setCurrentText(text);
}

void ClickOk(PanelDialog& dialog) { QTest::mouseClick(dialog.OkButton(), Qt::LeftButton); }

void Screenshot(QWidget& widget, const char* name)
{
    widget.adjustSize();
    // Whole, as in a wide main window (adjustSize keeps a window within 2/3 of the screen).
    widget.resize(widget.sizeHint().expandedTo(widget.size()));
    widget.grab().save(guitest::ScreenshotPath(name));
}

// The order of the members matters. The panel keeps using the host and the log, so they are built
// before it and destroyed after it, and the root is in place before the panel can touch its
// settings file.
class ControlPanel : public ::testing::Test {
protected:
    ScopedKvdRoot root;
    FakeHost host;
    RecordingSink log;
    ControlDlg panel{host, &log};
};

}  // namespace

// The powers are set as numbers but sent as codes: 100 becomes 5 for head 1 and 1000 becomes 9 for
// head 2. The record length of 527 is passed on as set, not worked out again at the start.
TEST_F(ControlPanel, AStartSendsEachHeadItsConfigurationAndAStopClearsTheStartByte)
{
    SensorParameters p;
    p.scanWidthDeg = 20.0f;
    p.minRange = 1.5f;
    p.maxRange = 10.0f;
    p.laserPowerA = 100;
    p.laserPowerB = 1000;
    p.recordLength = 527;
    p.linesOfSight = 500;
    p.pointsPerLos = 1;
    panel.SetSensorParameters(p);
    QTest::mouseClick(Find<QPushButton>(panel, "startScan"), Qt::LeftButton);

    ASSERT_EQ(host.queued.size(), 1u);
    // The first of the pair is head 1's configuration, the second head 2's; they differ here in
    // the power code.
    const auto& [head1, head2] = host.queued[0];
    EXPECT_EQ(head1.emergencyStop, 0);
    EXPECT_EQ(head1.start, 1);
    EXPECT_EQ(head1.laserPowerCode, 5);
    EXPECT_EQ(head1.recordLength, 527u);
    EXPECT_EQ(head1.linesOfSight, 500u);
    EXPECT_EQ(head1.pointsPerLineOfSight, 1u);
    EXPECT_FLOAT_EQ(head1.scanWidthDeg, 20.0f);
    EXPECT_FLOAT_EQ(head1.minRange, 1.5f);
    EXPECT_FLOAT_EQ(head1.maxRange, 10.0f);
    EXPECT_EQ(head2.laserPowerCode, 9);
    EXPECT_TRUE(panel.LasersOn());
    EXPECT_EQ(Find<QLabel>(panel, "laserState")->property("image").toString(), "high1");
    // A start alone does not turn the sensor lamp green; that takes a SetStatusLamp call.
    EXPECT_EQ(panel.LampState(kLampSensorOk), ControlDlg::kRed);

    // The second press stops (the host's stop sends the start's payload with the start byte
    // cleared); it starts nothing.
    QTest::mouseClick(Find<QPushButton>(panel, "startScan"), Qt::LeftButton);
    EXPECT_EQ(host.queued.size(), 1u);
    EXPECT_EQ(host.stops, 1);
    // The payload is kept after the stop with just the start byte cleared, so the power code is
    // still 5.
    EXPECT_EQ(panel.Payload(1).start, 0);
    EXPECT_EQ(panel.Payload(1).laserPowerCode, 5);
    EXPECT_FALSE(panel.LasersOn());
}

// Goes through three starts: system not started, no head taking it, head 1 alone taking it. The
// first two must leave the panel in its stopped state, otherwise the third StartStop would act as
// a stop and host.stops would be 1.
TEST_F(ControlPanel, ANotInitialisedSystemOnlyWarnsAndANoHeadStartLeavesTheLasersOff)
{
    host.systemStarted = false;
    panel.StartStop();
    EXPECT_EQ(host.startWarnings, 1);
    EXPECT_TRUE(host.queued.empty());
    EXPECT_FALSE(panel.LasersOn());

    host.systemStarted = true;
    host.headsTaking = 0;
    panel.StartStop();
    EXPECT_FALSE(panel.LasersOn());
    EXPECT_TRUE(log.Contains("ERROR - No head connected: the lasers were not started."));
    host.headsTaking = 1;
    panel.StartStop();  // a start again, not a stop
    EXPECT_TRUE(panel.LasersOn());
    EXPECT_EQ(host.queued.back().first.start, 1);
    EXPECT_EQ(host.stops, 0);
}

// The active power label needs two things for a head: its bit in headsTaking and a laser state
// other than 0 in its status block. Head 1 gains the second halfway through and goes from off to
// 200; head 2 reports its laser on but lacks the first, so it stays off.
TEST_F(ControlPanel, OnlyHeadsThatTookTheStartAndReportTheirLaserOnShowScanning)
{
    SensorParameters p = panel.GetSensorParameters();
    p.laserPowerA = 200;
    p.laserPowerB = 300;
    panel.SetSensorParameters(p);
    host.headsTaking = 1;  // head 2's links were down
    panel.StartStop();
    // Codes 6 and 7 are those of the 200 and 300 set above, so a head that counts as scanning
    // shows its own set power.
    panel.SetActiveLaserPower(6, 7);
    host.status1[ControlDlg::kStatusLaserState] = 0;
    panel.OnTimer2();
    // The first value is right-aligned in four columns, so the leading spaces belong to the
    // expected text.
    EXPECT_EQ(Find<QLabel>(panel, "activePower")->text(), " off   off");
    // Head 2 did not take the start: only head 1 is named.
    EXPECT_EQ(Find<QLabel>(panel, "laserState")->text(), "Laser On (high power)\nHead 1: laser off");
    host.status1[ControlDlg::kStatusLaserState] = 1;
    host.status2[ControlDlg::kStatusLaserState] = 1;  // on, but it never took this start
    panel.OnTimer2();
    EXPECT_EQ(Find<QLabel>(panel, "activePower")->text(), " 200   off");
    // A code without a known power shows a question mark instead of the last good value, 200.
    panel.SetActiveLaserPower(99, 7);  // a code no head should report
    panel.OnTimer2();
    EXPECT_EQ(Find<QLabel>(panel, "activePower")->text(), "   ?   off");
}

// Laser State as drawn (its face's colour, read from the widget's picture) and as written, from
// a start through the heads' reports to a stop, the 3 s code hold on a test clock.
TEST_F(ControlPanel, LaserStateIsDrawnFromWhatTheHeadsReport)
{
    platform::ManualClock clock;
    // Must be in place before StartStop, so that the start is timed on the test's clock and the
    // hold ends when the steps below advance it, not when real time passes.
    platform::ScopedTestClock useClock(clock);
    SensorParameters p = panel.GetSensorParameters();
    p.laserPowerA = 1;
    p.laserPowerB = 2;  // codes 1 and 2: low power
    panel.SetSensorParameters(p);
    // The panel is not shown in this test, so it is given its size by hand before the lamp's
    // picture is read.
    panel.resize(panel.sizeHint());
    auto* lamp = Find<QLabel>(panel, "laserState");
    const auto drawn = [&] {
        const QImage picture = lamp->grab().toImage();
        // Reads one pixel close to the left edge at half height, to get the colour of the face and
        // not of the text.
        return picture.pixelColor(2, picture.height() / 2);
    };
    using I = LaserStateRule::Image;
    EXPECT_EQ(drawn(), LaserStateLamp::FaceColour(I::Stopped));
    panel.StartStop();
    host.status1[ControlDlg::kStatusLaserState] = 1;
    host.status2[ControlDlg::kStatusLaserState] = 1;
    // The steps build on each other and must run in this order. Each tick swaps picture 1 and
    // picture 2, and a change of power keeps that rhythm: low 1, low 2, low 1, low 2, then high 1,
    // high 2. Hence the number in each expected image depends on how many ticks came before it.
    const struct {
        const char* step;
        std::function<void()> act;
        I image;
        const char* text;
    } steps[] = {
        {"started", [] {}, I::LowPower1, "Laser On (low power)"},
        {"half a second", [&] { panel.OnTimer2(); }, I::LowPower2, "Laser On (low power)"},
        {"a second", [&] { panel.OnTimer2(); }, I::LowPower1, "Laser On (low power)"},
        {"code 12 reported within the hold",
         [&] {
             // The clock now stands 2.9 s after the start, so code 12 does not yet count and the
             // lamp still follows the low codes 1 and 2 that were started.
             clock.Advance(2900ms);
             panel.SetActiveLaserPower(12, 12);
             panel.OnTimer2();
         },
         I::LowPower2, "Laser On (low power)"},
        {"code 12 reported after the hold",
         [&] {
             // Brings the clock to exactly 3.0 s, which already lies outside the hold. The code is
             // reported again here, and this time it turns the lamp to high power.
             clock.Advance(100ms);
             panel.SetActiveLaserPower(12, 12);
             panel.OnTimer2();
         },
         I::HighPower1, "Laser On (high power)"},
        {"blinking", [&] { panel.OnTimer2(); }, I::HighPower2, "Laser On (high power)"},
        {"head 2 reports its laser off",
         [&] {
             host.status2[ControlDlg::kStatusLaserState] = 0;
             panel.OnTimer2();
         },
         I::HighPower1, "Laser On (high power)\nHead 2: laser off"},
        {"both report off",
         [&] {
             host.status1[ControlDlg::kStatusLaserState] = 0;
             panel.OnTimer2();
         },
         I::HighPower2, "Laser On (high power)\nHeads 1, 2: laser off"},
        {"low codes reported",
         [&] {
             host.status1[ControlDlg::kStatusLaserState] = 1;
             host.status2[ControlDlg::kStatusLaserState] = 1;
             // Codes 4 and 3 both count as low power, so the lamp leaves high power without a new
             // start.
             panel.SetActiveLaserPower(4, 3);
             panel.OnTimer2();
         },
         I::LowPower1, "Laser On (low power)"},
        {"stopped", [&] { panel.StartStop(); }, I::Stopped, "Laser Off"},
        {"stopped, a tick later", [&] { panel.OnTimer2(); }, I::Stopped, "Laser Off"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.step);
        s.act();
        // Checks the same state three ways: the image property, the text and the painted colour. A
        // lamp whose property changed without a repaint would fail on the last one.
        EXPECT_EQ(lamp->property("image").toString().toStdString(), LaserStateRule::ImageName(s.image));
        EXPECT_EQ(lamp->text().toStdString(), s.text);
        EXPECT_EQ(drawn(), LaserStateLamp::FaceColour(s.image));
        if (s.image == I::HighPower2 && lamp->text().contains("Heads 1, 2"))
            Screenshot(panel, "ysolde_panel_laser_state_both_heads_off.png");
    }
}

// RequestStop by itself changes nothing the host can see. The lasers count as on until the next
// OnTimer2 carries out the stop, and the host then gets it once.
TEST_F(ControlPanel, TheStopRequestIsServedByTheHalfSecondTimer)
{
    panel.StartStop();
    panel.RequestStop();
    EXPECT_TRUE(panel.LasersOn());
    panel.OnTimer2();
    EXPECT_FALSE(panel.LasersOn());
    EXPECT_EQ(host.stops, 1);
}

TEST_F(ControlPanel, SensorDialogLimitsAndRefusals)
{
    SensorParametersDlg& dialog = panel.OpenSensorDialog();
    // Water: the heads report index 1.34 through head 1's block.
    const float index = 1.34f;
    host.status1[ControlDlg::kStatusControlLink] = 1;
    // Copied as bytes because the block is a byte array: a float written through a cast pointer
    // could be misaligned and would break the aliasing rules.
    std::memcpy(host.status1.data() + ControlDlg::kStatusIndex, &index, sizeof index);
    // Opened again now that head 1's block shows its control link up and carries the index.
    panel.OpenSensorDialog();
    Type(dialog, "c1109", "30");
    Type(dialog, "c1108", "1.5");
    Type(dialog, "c1110", "10");
    // The words after the number are part of the entry; what is kept is the 3.
    Type(dialog, "c1112", "3 (eye safe)");
    Type(dialog, "c1113", "2000");
    Type(dialog, "c1027", "500");
    Type(dialog, "c1137", "1");
    ClickOk(dialog);
    SensorParameters p = panel.GetSensorParameters();
    // The typed 30 is cut to 27 without a refusal, unlike the digitizer limit further down, which
    // keeps the dialog open.
    EXPECT_FLOAT_EQ(p.scanWidthDeg, 27.0f);
    EXPECT_EQ(p.recordLength, 577);
    EXPECT_EQ(p.laserPowerA, 3);
    EXPECT_EQ(p.laserPowerB, 2000);
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(Find<QLabel>(panel, "scanWidth")->text(), "27.0");
    EXPECT_EQ(Find<QLabel>(panel, "laserPowers")->text(), "3 2000");

    // 2500 lines of sight to 50 m overrun the digitizer: refused, the dialog stays open.
    panel.OpenSensorDialog();
    Type(dialog, "c1110", "50");
    Type(dialog, "c1027", "2500");
    ClickOk(dialog);
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_TRUE(log.Contains("exceed the digitizer"));
    EXPECT_EQ(panel.GetSensorParameters().linesOfSight, 500);
    // The dialog still holds the refused 2500, so shortening the range is enough to make the same
    // entry pass. The 20 m more than in the first entry cost 894 samples, 1471 against 577, or
    // about 44.7 for each metre.
    Type(dialog, "c1110", "30");
    ClickOk(dialog);
    EXPECT_EQ(panel.GetSensorParameters().linesOfSight, 2500);
    EXPECT_EQ(panel.GetSensorParameters().recordLength, 1471);

    // Head 1's reference position, once its calibration block came.
    const int32_t t0 = 25;
    // Offset 299 is not a multiple of four, so the value has to be copied in bytewise.
    std::memcpy(host.calibration.data() + 299, &t0, sizeof t0);
    panel.OpenSensorDialog();
    Type(dialog, "c1110", "10");
    Type(dialog, "c1027", "500");
    ClickOk(dialog);
    // Same entries as the first time, yet 50 samples fewer (527 against 577), so the reference
    // position takes part in the record length.
    EXPECT_EQ(panel.GetSensorParameters().recordLength, 527);

    QTest::mouseClick(Find<QPushButton>(dialog, "c1007"), Qt::LeftButton);
    // One press queues a gain for both heads, using the codes of the powers accepted above: 3
    // gives code 3 and 2000 gives code 10.
    EXPECT_EQ(host.gains, (std::vector<std::pair<int, uint8_t>>{{1, 3}, {2, 10}}));
}

TEST_F(ControlPanel, ArchiveDialogLimitsAndFolders)
{
    TempDir data;
    std::filesystem::create_directories(data.Path() / "Harbour");
    std::vector<std::pair<QString, QString>> asked;
    QString answer;
    // Replaces the folder chooser, which would otherwise wait for a user. It captures the answer
    // by reference, so the test can change the reply between two clicks, and it notes the title
    // and root it was asked with.
    panel.chooseFolder = [&](const QString& title, const QString& root) {
        asked.emplace_back(title, root);
        return answer;
    };
    ArchiveDlg& dialog = panel.OpenArchiveDialog();
    // The length is held between 10 and 600 s. A unit after the number is ignored, and text
    // without a number ends at the lower limit.
    const struct {
        const char* typed;
        uint16_t seconds;
    } times[] = {{"5", 10}, {"900", 600}, {"120 s", 120}, {"abc", 10}};
    for (const auto& c : times) {
        panel.OpenArchiveDialog();
        Type(dialog, "c1080", c.typed);
        ClickOk(dialog);
        EXPECT_EQ(panel.Settings().fileLengthSeconds, c.seconds) << c.typed;
    }

    // The job folder is chosen below the data folder, and only its name is kept.
    panel.OpenArchiveDialog();
    answer = QString::fromStdString(data.Path().string());
    QTest::mouseClick(Find<QPushButton>(dialog, "c1011"), Qt::LeftButton);
    answer = QString::fromStdString((data.Path() / "Harbour").string());
    QTest::mouseClick(Find<QPushButton>(dialog, "c1070"), Qt::LeftButton);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].first, "Select Folder for Data Archival");
    EXPECT_EQ(asked[1].first, "Select Job for Data Archival");
    // The expected root is the path up to its last slash, that is the data folder. It was picked
    // one click earlier and not yet confirmed with Ok, so the dialog works from its own fields
    // here, not from the saved settings.
    EXPECT_EQ(asked[1].second, answer.left(answer.lastIndexOf('/')));
    Type(dialog, "c1077", "north");
    ClickOk(dialog);
    EXPECT_EQ(panel.Settings().dataFolder, data.Path().string());
    EXPECT_EQ(panel.Settings().jobFolder, "Harbour");
    EXPECT_EQ(panel.Settings().fileTag, "north");

    // A tag that would leave the job folder is refused and nothing changes.
    panel.OpenArchiveDialog();
    Type(dialog, "c1077", "../../etc");
    ClickOk(dialog);
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(panel.Settings().fileTag, "north");

    // No data folder: the job folder is not asked for.
    panel.SetArchiveParameters("", "", "", 60);
    panel.OpenArchiveDialog();
    // Cleared after the dialog is open, so that an entry can come only from the click that
    // follows.
    asked.clear();
    QTest::mouseClick(Find<QPushButton>(dialog, "c1070"), Qt::LeftButton);
    EXPECT_TRUE(asked.empty());
    EXPECT_TRUE(log.Contains("ERROR - Need to select data folder before job folder!"));
}

// Minimum above maximum: the maximum stays and the minimum moves below it, by 1 m for the range
// (20 and 10 give 9 and 10) and by 10 points for the intensity (90 and 50 give 40 and 50). Full
// intensity is 27000, so 40 % is 10800 and 50 % is 13500. Widths are held within 50 either side of
// zero, and a pixel size of 0 becomes 1.
TEST_F(ControlPanel, GraphDialogLimits)
{
    GraphSelectionDlg& dialog = panel.OpenGraphDialog();
    Type(dialog, "c1022", "20");
    Type(dialog, "c1025", "10");
    Type(dialog, "c1024", "90");
    Type(dialog, "c1026", "50");
    Type(dialog, "c1131", "-80");
    Type(dialog, "c1132", "60");
    Type(dialog, "c1027", "0");
    Find<QRadioButton>(dialog, "c1007")->click();  // range display
    // Counted just before Ok, so that earlier applies, such as those from opening the dialog, do
    // not satisfy the check.
    const int appliesBefore = host.graphApplies;
    ClickOk(dialog);
    const GraphParameters g = panel.GetGraphParameters();
    EXPECT_FLOAT_EQ(g.rangeMin, 9.0f);
    EXPECT_FLOAT_EQ(g.rangeMax, 10.0f);
    EXPECT_EQ(g.intensityMin, 10800);
    EXPECT_EQ(g.intensityMax, 13500);
    EXPECT_FLOAT_EQ(g.lidar1WidthMin, -50.0f);
    EXPECT_FLOAT_EQ(g.lidar1WidthMax, 50.0f);
    EXPECT_EQ(g.pixelSize, 1);
    EXPECT_EQ(panel.Settings().graphType, 0);
    EXPECT_GT(host.graphApplies, appliesBefore);
    // The message names the type shown when the limits changed: the new type is selected after.
    EXPECT_TRUE(log.Contains("Profile graph range changed --> 9.00m..10.00m"));
    EXPECT_TRUE(log.Contains("Intensity graph range changed --> 40%..50%"));
    // Opened again it shows what it showed last.
    panel.OpenGraphDialog();
    // The field shows the 20 that was typed, not the 9 that the panel made of it.
    EXPECT_EQ(Find<QLineEdit>(dialog, "c1022")->text(), "20");
}

// Two separate reasons keep the dialog open: the user declines to switch both heads off, or an
// address is not numeric. In both cases the settings stay as they were until an Ok passes.
TEST_F(ControlPanel, AddressDialogAsksBeforeLeavingBothHeadsOffAndTakesOnlyAddresses)
{
    EcIpAddressDlg& dialog = panel.OpenAddressDialog();
    int asked = 0;
    // Stands in for the question to the user and answers no.
    dialog.confirmBothDisabled = [&] {
        ++asked;
        return false;
    };
    Find<QCheckBox>(dialog, "c1245")->setChecked(false);
    Find<QCheckBox>(dialog, "c1246")->setChecked(false);
    ClickOk(dialog);
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(panel.Settings().connectHead1, 1);

    Find<QCheckBox>(dialog, "c1245")->setChecked(true);
    Type(dialog, "c1090", "");
    // Head 2 is still unchecked at this point, yet its address is checked all the same, and a host
    // name is refused because names are not looked up.
    Type(dialog, "c1091", "sensor.example.com");
    ClickOk(dialog);
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_TRUE(log.Contains("EC IP Address 2 is not an IPv4 address"));
    Type(dialog, "c1091", "127.0.0.2");
    ClickOk(dialog);
    EXPECT_FALSE(dialog.isVisible());
    // The field for head 1 was left empty, and what is saved for it is the loopback address.
    EXPECT_EQ(panel.Settings().head1Address, "127.0.0.1");
    EXPECT_EQ(panel.Settings().head2Address, "127.0.0.2");
    EXPECT_EQ(panel.Settings().connectHead2, 0);
}

// The cleaning drops spaces and one hash sign and keeps at most six characters. It does not check
// for a number: letters pass, and so does a second hash sign, as in the last case.
TEST(GuiConfigDialog, RotationTextsAsTyped)
{
    const struct {
        const char* typed;
        const char* kept;
    } cases[] = {{"1.5#", "1.5"}, {"1234567", "123456"}, {"abc", "abc"}, {"-2.5", "-2.5"}, {"1 5", "15"}, {"#1#2", "1#2"}};
    for (const auto& c : cases) EXPECT_EQ(GUI_CFG::CleanRotationText(c.typed), c.kept) << c.typed;
}

TEST_F(ControlPanel, GuiConfigurationIsAppliedAndWrittenAndSettingsSurviveARestart)
{
    GUI_CFG& dialog = panel.OpenGuiConfigDialog();
    Find<QCheckBox>(dialog, "c1254")->setChecked(true);
    Type(dialog, "c1257", "2.5");
    Type(dialog, "c1256", "-10");
    ClickOk(dialog);
    EXPECT_EQ(panel.Settings().gui.head2Flip, 1);
    EXPECT_FLOAT_EQ(panel.Settings().gui.head1RotationY, 2.5f);
    EXPECT_FLOAT_EQ(panel.Settings().gui.head2RotationZ, -10.0f);
    // Ok has already written the file at this point, before WriteGuiConfig is called below, and
    // the size is fixed at 1648 bytes.
    EXPECT_EQ(std::filesystem::file_size(GuiConfigPath()), 1648u);

    SensorParameters p = panel.GetSensorParameters();
    p.linesOfSight = 750;
    panel.SetSensorParameters(p);
    panel.SetArchiveParameters("C:/Data", "Dock", "east", 300);
    ASSERT_TRUE(panel.WriteGuiConfig());

    // A second panel stands for the program after a restart. It reads the file the first one
    // wrote, and its labels must follow the values read, as the 750 shows.
    ControlDlg restarted(host, &log);
    EXPECT_TRUE(restarted.ReadGuiConfig());
    EXPECT_EQ(restarted.Settings().sensor.linesOfSight, 750);
    EXPECT_EQ(restarted.Settings().jobFolder, "Dock");
    EXPECT_EQ(restarted.Settings().fileLengthSeconds, 300);
    EXPECT_EQ(restarted.Settings().gui.head2Flip, 1);
    EXPECT_EQ(Find<QLabel>(restarted, "losPerLine")->text(), "750");
    // A drive letter turns into a folder below the root, so the job folder of C:/Data ends up in
    // C/Data/Dock there.
    EXPECT_TRUE(std::filesystem::is_directory(root.Path() / "C" / "Data" / "Dock"));
}

// Mode 1 is the state without a replay, 2 replays from the start and 3 resumes. Choosing a file
// passes through mode 1 before 2, which is why the host sees both from one click.
TEST_F(ControlPanel, ReplayModes)
{
    panel.chooseReplayFile = [] { return QString("/data/20260131_120000.raa"); };
    QTest::mouseClick(Find<QPushButton>(panel, "replayFileButton"), Qt::LeftButton);
    EXPECT_EQ(panel.Mode(), 2);
    EXPECT_EQ(panel.ReplayLampState(), ControlDlg::kBlue);
    EXPECT_EQ(host.modes, (std::vector<int>{1, 2}));
    // Asks isHidden because the panel itself is not shown: isVisible would be false for every
    // button here, whatever the panel did with it.
    EXPECT_FALSE(Find<QPushButton>(panel, "replayStop")->isHidden());
    EXPECT_TRUE(Find<QPushButton>(panel, "replayStart")->isHidden());

    panel.ReplayStop();
    EXPECT_EQ(panel.Mode(), 1);
    EXPECT_FALSE(Find<QPushButton>(panel, "replayStart")->isHidden());
    // With the host still busy, a stop leaves something to go on with, so the resume button
    // appears; the stop before it, with the host idle, offered the start button.
    host.replayBusy = true;
    panel.ReplayStop();
    EXPECT_FALSE(Find<QPushButton>(panel, "replayResume")->isHidden());
    panel.ReplayResume();
    EXPECT_EQ(panel.Mode(), 3);
    panel.ReplayStart();
    EXPECT_EQ(host.modes.back(), 2);

    ControlDlg other(host, &log);
    // A new panel has no file chosen, so the start ends in a message.
    other.ReplayStart();
    EXPECT_TRUE(log.Contains("ERROR - Select a file to replay!"));
}

// The values are read from fixed places in the blocks: bytes 113 and 114 are the two parts of the
// version, 2 and 14 giving 2.14, a float at 119 is the scan rate, and byte 1 is the init state.
TEST_F(ControlPanel, TheStatusDialogShowsBothBlocksAndOpensOnlyOnce)
{
    host.status1[113] = 2;
    host.status1[114] = 14;
    const float scanRate = 2.5f;
    std::memcpy(host.status1.data() + 119, &scanRate, sizeof scanRate);
    host.status2[1] = 1;
    panel.OpenDiagnostics();
    EcStatusDlg* dialog = panel.StatusDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->ValueLabel("MicroProcessor Version:", 1)->text(), "2.14");
    EXPECT_EQ(dialog->ValueLabel("MicroProcessor Version:", 2)->text(), "0.0");
    EXPECT_EQ(dialog->ValueLabel("Scan Rate:", 1)->text(), "2.5");
    EXPECT_EQ(dialog->ValueLabel("System Init State:", 2)->text(), "1");
    EXPECT_EQ(dialog->ValueLabel("Index:", 2)->text(), "0.000");  // a head whose links are down
    Screenshot(*dialog, "ysolde_status_dialog.png");

    QTest::mouseClick(Find<QPushButton>(panel, "diagnostics"), Qt::LeftButton);
    EXPECT_EQ(panel.StatusDialog(), dialog);
    dialog->close();
    // The panel's pointer clears only once events have run after the close, hence the wait. From
    // here on the old dialog pointer must not be used.
    ASSERT_TRUE(guitest::WaitUntil([&] { return panel.StatusDialog() == nullptr; }));
    panel.OpenDiagnostics();
    EXPECT_NE(panel.StatusDialog(), nullptr);
}

// Numbers without a lamp must be ignored when set, whether they fall in a gap (3) or past the end
// (42). Reading such a gap gives -1, which is distinct from the colours.
TEST_F(ControlPanel, LampsClocksAndSizeButtons)
{
    panel.SetStatusLamp(kLampSensorOk, true);
    panel.SetStatusLamp(kLampCtd2, true);
    panel.SetStatusLamp(3, true);   // no lamp there
    panel.SetStatusLamp(42, true);  // nor there
    EXPECT_EQ(panel.LampState(kLampSensorOk), ControlDlg::kGreen);
    EXPECT_EQ(panel.LampState(kLampCtd2), ControlDlg::kGreen);
    EXPECT_EQ(panel.LampState(kLampCtd1), ControlDlg::kRed);
    EXPECT_EQ(panel.LampState(3), -1);

    TimeTag tag;
    tag.SetTime(9, 5, 7, 0, 0);
    panel.ShowHeadTime(2, tag);
    // The time reaches the label through the event loop, so the test waits for it. Each part is
    // padded to two digits: 9, 5 and 7 read 09:05:07.
    ASSERT_TRUE(guitest::WaitUntil([&] { return Find<QLabel>(panel, "clock2")->text() == "09:05:07"; }));

    for (const char* name : {"sizeD", "sizeI", "size-", "size+", "sizeR"})
        QTest::mouseClick(Find<QPushButton>(panel, name), Qt::LeftButton);
    EXPECT_EQ(host.resizes, (std::vector<WindowSizeOp>{WindowSizeOp::Shrink, WindowSizeOp::Grow, WindowSizeOp::Compact,
                                                       WindowSizeOp::Fill, WindowSizeOp::Restore}));
    QTest::mouseClick(Find<QPushButton>(panel, "estop"), Qt::LeftButton);
    EXPECT_EQ(host.eStops, 1);
}

// Makes pictures of the panel and its dialogs for people to look at; two lamps are set first so
// that both colours appear.
TEST_F(ControlPanel, Screenshots)
{
    panel.ReadGuiConfig();
    panel.SetStatusLamp(kLampComm1, true);
    panel.SetStatusLamp(kLampSensorOk, true);
    Screenshot(panel, "ysolde_control_panel.png");
    Screenshot(panel.OpenArchiveDialog(), "ysolde_archive_dialog.png");
    Screenshot(panel.OpenAddressDialog(), "ysolde_address_dialog.png");
    Screenshot(panel.OpenGraphDialog(), "ysolde_graph_dialog.png");
    Screenshot(panel.OpenGuiConfigDialog(), "ysolde_gui_config_dialog.png");
    Screenshot(panel.OpenSensorDialog(), "ysolde_sensor_dialog.png");
}

TEST(FolderDialogRoot, AnAnswerOutsideTheRootIsRefused)
{
    TempDir dir;
    std::filesystem::create_directories(dir.Path() / "data" / "job");
    std::filesystem::create_directories(dir.Path() / "elsewhere");
    // This link lies below the root by its path but leads outside it, so comparing path texts
    // would let it through; the dialog has to resolve links first.
    std::filesystem::create_directory_symlink(dir.Path() / "elsewhere", dir.Path() / "data" / "link");
    const QString root = QString::fromStdString((dir.Path() / "data").string());
    CFolderDialog dialog("Select Job for Data Archival", root, nullptr, 0);
    EXPECT_FALSE(dialog.SetRootFolder(QString::fromStdString((dir.Path() / "missing").string())));
    ASSERT_TRUE(dialog.SetRootFolder(root));
    std::vector<bool> stayedOpen;
    // Queued before DoModal because that call blocks until the dialog ends; the steps then run
    // inside its event loop. The two refused folders must leave the dialog open, and the last
    // accept is what lets DoModal return.
    QTimer::singleShot(0, &dialog, [&] {
        dialog.grab().save(guitest::ScreenshotPath("ysolde_folder_dialog.png"));
        for (const char* outside : {"elsewhere", "data/link"}) {
            dialog.selectFile(QString::fromStdString((dir.Path() / outside).string()));
            dialog.accept();
            stayedOpen.push_back(dialog.isVisible());
        }
        dialog.selectFile(QString::fromStdString((dir.Path() / "data" / "job").string()));
        dialog.accept();
    });
    EXPECT_EQ(dialog.DoModal(), CFolderDialog::kOk);
    EXPECT_EQ(stayedOpen, (std::vector<bool>{true, true}));
    EXPECT_TRUE(dialog.GetFolderPath().endsWith("job"));
}

TEST(GraphCanvasTest, LinesDrawnOnAnotherThreadReachTheCanvas)
{
    LidarGraph graph(1);
    LidarGraphParameters params;
    params.type = GraphType::Intensity;
    params.rangeMin = 1.0f;
    params.rangeMax = 20.0f;
    graph.SetParameters(params);
    // Held by pointer so that the canvas can be destroyed while the graph it watches lives on,
    // which the end of the test needs.
    auto canvas = std::make_unique<GraphCanvas>(graph);
    canvas->resize(402, 202);
    canvas->show();
    ScanLineRecord line;
    ASSERT_TRUE(line.SetDimensions(400, 1, 0.0f, 1.0f, 1.0f, 1.34));
    for (uint16_t i = 0; i < 400; ++i) {
        LineOfSight sight;
        // Spreads the 400 sights evenly from -10 to +10 degrees; dividing by 399 puts the last one
        // exactly on +10.
        sight.azimuth = -10.0f + 20.0f * i / 399.0f;
        sight.ranges[0] = 8.0f;
        sight.intensities[0] = 20000;
        sight.azimuthOffset = 0.0f;
        sight.elevationOffset = 0.0f;
        ASSERT_TRUE(line.SetLineOfSight(i, sight));
    }
    std::thread drawing([&] {
        for (int i = 0; i < 20; ++i) graph.AddScanLine(line);
    });
    // The main thread runs no events while it waits here, so AddScanLine must not wait for the
    // canvas to repaint, or both threads would hang.
    drawing.join();
    ASSERT_TRUE(guitest::WaitUntil([&] {
        const QImage shown = canvas->grab().toImage();
        // A red or green part above zero at this point near the top means that a line has been
        // painted there.
        return qRed(shown.pixel(200, 12)) > 0 || qGreen(shown.pixel(200, 12)) > 0;
    }));
    canvas->grab().save(guitest::ScreenshotPath("ysolde_graph_waterfall.png"));
    // A canvas gone while the graph still draws: the queued repaints find nothing to do.
    canvas.reset();
    graph.AddScanLine(line);
    // Runs the event loop for a moment, so that a repaint still queued for the destroyed canvas
    // would be delivered inside the test.
    guitest::SpinFor(50);
}

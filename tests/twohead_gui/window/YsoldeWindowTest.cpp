// Ysolde's main window against two fake heads: start-up, lamps, status lines, the fault window,
// the emergency stop, the close confirmation, the window's size operations and layout, and
// screenshots of each window.
#include "guikit/CColorListBox.h"
#include "tests/guikit/GuiTestSupport.h"
#include "tests/support/NXFakeHead.h"
#include "tests/twohead_gui/window/YsoldeLogFixture.h"
#include "twohead_gui/CommSubsystem.h"
#include "twohead_gui/window/ConfirmDialogs.h"
#include "twohead_gui/window/ControlDlg.h"
#include "twohead_gui/window/StatusDlg.h"
#include "twohead_gui/window/StatusText.h"
#include "twohead_gui/window/YsoldeDlg.h"

#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

using ysolde::CYsoldeDlg;
using ysolde::Rect;

namespace {

// Upper bound, in milliseconds, for waits on something that must travel between the window and a
// fake head. Waits on the window's own geometry, visibility or text leave WaitUntil at its
// default.
constexpr int kLinkWaitMs = 60000;

// Gives a window that neither connects nor archives, for tests that need no heads. The options
// come back by value, so a test can switch one on again, as ArchivingAtStartUpNeedsFoldersAndRoom
// does with autoArchive.
CYsoldeDlg::Options Offline()
{
    CYsoldeDlg::Options options;
    options.autoConnect = false;
    options.autoArchive = false;
    return options;
}

// Tests that call StartHeads use dlg_ and heads_; the offline tests build a local window and leave
// both empty.
class YsoldeWindow : public YsoldeRoot {
protected:
    // The heads start before the window is built, because the window gets their port numbers
    // through its options. The function returns void because gtest's ASSERT macros need that.
    void StartHeads()
    {
        for (auto& head : heads_) {
            head = std::make_unique<NXFakeHead>();
            ASSERT_TRUE(head->HasPorts());
            ASSERT_TRUE(head->Start());
        }
        CYsoldeDlg::Options options;
        // autoConnect keeps its default. Archiving is off because no folders are chosen here, and
        // start-up with archiving on and no folders logs an error.
        options.autoArchive = false;
        for (int h = 0; h < 2; ++h)
            options.ports[h] = {heads_[h]->DataPort(), heads_[h]->ControlPort(), heads_[h]->TextPort()};
        dlg_ = std::make_unique<CYsoldeDlg>(options);
    }

    // Returns the result instead of asserting, so that the ASSERT_TRUE around the call ends the
    // test itself and not just this helper.
    bool WaitSystemOk()
    {
        return guitest::WaitUntil([&] { return dlg_->SystemOk(); }, kLinkWaitMs);
    }

    // Declared before dlg_, so the window is destroyed first, while the heads it talks to still
    // exist. Index 0 is head 1 and index 1 is head 2.
    std::array<std::unique_ptr<NXFakeHead>, 2> heads_;
    std::unique_ptr<CYsoldeDlg> dlg_;
};

}  // namespace

TEST(YsoldeStatusText, FaultWordsPowerCodesLabelsAndTitles)
{
    // The braces zero every byte, so the fault word is 0 and the text is empty, without even the
    // "Head 1:" prefix.
    ysolde::StatusBlock block{};
    EXPECT_EQ(ysolde::FaultText(1, block), "");
    // 0x0021 sets bits 0 and 5, which pick the first and the last of the six fault names. The word
    // is copied in with memcpy because the block is raw bytes addressed by offset.
    const uint16_t word = 0x0021;
    std::memcpy(block.data() + nxstatus::kFaultBits, &word, 2);
    EXPECT_EQ(ysolde::FaultText(1, block), "Head 1:   OCB TEMP      DIG TEMP");
    // 0x003F sets bits 0 to 5, so all six names appear, in bit order.
    const uint16_t all = 0x003F;
    std::memcpy(block.data() + nxstatus::kFaultBits, &all, 2);
    EXPECT_EQ(ysolde::FaultText(2, block),
              "Head 2:   OCB TEMP  OCB HUMID  ELEC PB TEMP 1  ELEC PB TEMP 2  ELEC PB HUMID  DIG TEMP");

    // A reported code indexes the power table only inside 1..12.
    struct {
        int code;
        // Always four characters, padded on the left: code 5 reads " 100". Codes 0 and -1 both
        // read 0, while 13 and 255, past the table's end, read a question mark.
        const char* text;
    } codes[] = {{0, "   0"}, {1, "   1"}, {5, " 100"}, {12, "4000"}, {13, "   ?"}, {255, "   ?"}, {-1, "   0"}};
    for (const auto& c : codes) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(ysolde::LaserPowerText(c.code), c.text);
    }
    // A positive value gets an explicit plus sign and one decimal; zero gets neither.
    EXPECT_EQ(ysolde::ScaleLabel(1.5f), "+1.5 m");
    EXPECT_EQ(ysolde::ScaleLabel(-2.0f), "-2.0 m");
    EXPECT_EQ(ysolde::ScaleLabel(0.0f), "0 m");
    // The arguments are the head, the graph type (0 range, 1 intensity, 2 profile) and the
    // operation mode, where 1 adds the replay mark.
    EXPECT_EQ(ysolde::GraphTitle(1, 2, 1), "Head #1 - Profile Graph   DATA REPLAY MODE");
    EXPECT_EQ(ysolde::GraphTitle(2, 0, 0), "Head #2 - Range Graph");
    EXPECT_EQ(ysolde::GraphTitle(2, 1, 0), "Head #2 - Intensity Graph");

    // An all-zero block is also what the window holds for a head that has gone away, so this text
    // is what the operator sees then.
    ysolde::StatusBlock zero{};
    EXPECT_EQ(ysolde::HeadStatusLine(2, zero),
              "Head #2 --> Init state OFF     comm ctrl 0     comm data 0     Scan rate 0.0Hz     OCB Init 0     "
              "OCB 0C     OCB 0%     OPB 0C     Laser 0.0C     Dig 0.0C     Scan Az fault 0     gain 0     laser state 0");
    ysolde::StatusBlock head2{};
    // Only head 2's block carries a count, so 0 after "Packet" and 4242 after "#2" show that the
    // two numbers come from different blocks.
    const uint32_t head2Packet = 4242;
    std::memcpy(head2.data() + nxstatus::kStatusRequestCount, &head2Packet, sizeof head2Packet);
    EXPECT_EQ(ysolde::SystemStatusLine(zero, head2),
              "System NOT Initialized     Gain 0     Elec PB 0.0C     Elec PB 0.0%     Elec PB 5V 0.0V     "
              "Elec PB 3V 0.0V     CTD 0.0C     CTD 0.0dbar     CTD 0.0psu     index 0.00     Packet 0  #2 4242");
}

TEST_F(YsoldeWindow, SizeOperationsKeepTheMinimumAndRestore)
{
    // Sizes are the whole window's, its frame included.
    CYsoldeDlg dlg(Offline());
    // The window system may apply a new size some time after the call, so the size is waited for
    // and not compared once.
    const auto frameIs = [&](int width, int height) {
        return guitest::WaitUntil([&] { return dlg.frameGeometry().size() == QSize(width, height); });
    };
    dlg.show();
    // Asking for less than the minimum gives the minimum: 400 x 300 becomes a frame of 561 x 484.
    dlg.resize(400, 300);
    ASSERT_TRUE(frameIs(561, 484));
    EXPECT_EQ(dlg.WindowRect().width, 561);
    EXPECT_EQ(dlg.WindowRect().height, 484);

    // Shrinking takes a tenth off each side: 600 x 500 becomes 540 x 450. The next step would give
    // 486 x 405, so it stops at its own floor of 510 x 440, which is lower than the one resize()
    // meets.
    dlg.SetWindowRect(0, 0, 600, 500, 0, 1);
    dlg.ShrinkWindow();
    ASSERT_TRUE(frameIs(540, 450));
    dlg.ShrinkWindow();
    ASSERT_TRUE(frameIs(510, 440));

    // Compacting goes straight to the shrink floor, and restoring must bring back the position as
    // well as the size, hence the corner away from 0, 0.
    dlg.SetWindowRect(10, 20, 700, 600, 0, 1);
    dlg.CompactWindow();
    ASSERT_TRUE(frameIs(510, 440));
    dlg.RestoreWindow();
    ASSERT_TRUE(frameIs(700, 600));
    EXPECT_EQ(dlg.frameGeometry().topLeft(), QPoint(10, 20));

    // Growing stops at the work area's right and bottom.
    const QRect area = dlg.screen()->availableGeometry();
    dlg.SetWindowRect(0, 0, 600, 500, 0, 1);
    ASSERT_TRUE(frameIs(600, 500));
    // In whole numbers the width goes 600, 660, 726, 798, 877, 964, 1060. The check after the loop
    // therefore needs a work area whose right edge is at 1060 or less.
    for (int i = 0; i < 6; ++i) {
        // The expected size is worked out before GrowWindow, from the frame as it still is. The
        // window sits at 0, 0, so the area's right and bottom edges are also the largest width and
        // height.
        const int w = std::min(dlg.frameGeometry().width() * 11 / 10, area.x() + area.width());
        const int h = std::min(dlg.frameGeometry().height() * 11 / 10, area.y() + area.height());
        dlg.GrowWindow();
        ASSERT_TRUE(frameIs(w, h)) << i;
    }
    EXPECT_EQ(dlg.frameGeometry().width(), area.x() + area.width());

    dlg.FillWorkArea();
    ASSERT_TRUE(guitest::WaitUntil([&] { return dlg.frameGeometry() == area; }));
    dlg.RestoreWindow();
    EXPECT_TRUE(guitest::WaitUntil([&] { return dlg.frameGeometry().width() == area.x() + area.width(); }));
}

TEST(YsoldeLayout, BandsDoNotOverlap)
{
    for (int type : {0, 2}) {
        for (int align : {0, 1}) {
            // The trace number joins both choices: 21 means type 2 with align 1.
            SCOPED_TRACE(type * 10 + align);
            const auto a = ysolde::layout::Arrange(1152, 921, 18, 50, type, align);
            EXPECT_EQ(a.panel.y, 5);
            EXPECT_EQ(a.panel.height, 156);
            // The three status rows are 15 apart and end 10 above the bottom edge, so in a window
            // 921 high the last starts at 896 and the first at 866.
            EXPECT_EQ(a.status[2].y, 921 - 10 - 15);
            EXPECT_EQ(a.status[0].y, 921 - 10 - 45);
            for (int g = 0; g < 2; ++g) {
                EXPECT_GE(a.title[g].y, a.panel.y + a.panel.height);
                EXPECT_LE(a.widthMin[g].y + a.widthMin[g].height, a.messages.y);
                EXPECT_GT(a.graph[g].height, 100);
                EXPECT_GE(a.rangeMin[g].x, 0);
            }
            // Align 1 puts the graphs side by side, head 1 on the left. Align 0 stacks them, so
            // head 1's lowest labels must end above head 2's title.
            if (align == 1)
                EXPECT_LE(a.graph[0].x + a.graph[0].width, a.graph[1].x);
            else
                EXPECT_LE(a.widthMin[0].y + a.widthMin[0].height, a.title[1].y);
            EXPECT_LE(a.messages.x + a.messages.width, a.estop.x);
            EXPECT_EQ(a.estop.x + a.estop.width, 1152 - 15);
        }
    }
}

TEST_F(YsoldeWindow, StartUpConnectsBothHeadsAndShowsTheirStatus)
{
    StartHeads();
    ASSERT_TRUE(WaitSystemOk());
    // Lamp state 0 is the good state; the same lamp reads 1 below, once a head is lost.
    EXPECT_EQ(dlg_->Panel().LampState(ysolde::kLampSensorOk), 0);
    EXPECT_EQ(dlg_->Panel().LampState(1), 0);
    EXPECT_EQ(dlg_->Panel().LampState(2), 0);
    // FindLine gives the index of the line found, or -1 if there is none, so 0 or more means it
    // was logged.
    EXPECT_GE(FindLine("GUI: Korvalunith Nerix GUI, version 2.02.10"), 0);
    EXPECT_GE(FindLine("GUI: Nerix GUI started at "), 0);
    EXPECT_GE(FindLine("GUI: Logging status to "), 0);
    EXPECT_GE(FindLine("GUI: Established Communications with Head 1."), 0);
    EXPECT_GE(FindLine("GUI: Established Communications with Head 2."), 0);
    ASSERT_TRUE(guitest::WaitUntil([&] { return dlg_->StatusLine(1).contains("Init state OK"); }, kLinkWaitMs));
    EXPECT_TRUE(dlg_->StatusLine(0).startsWith("System  Initialized"));
    EXPECT_TRUE(dlg_->StatusLine(2).startsWith("Head #2 --> Init state OK     comm ctrl 1     comm data 1"));
    EXPECT_EQ(dlg_->GraphTitleText(1), "Head #1 - Range Graph");
    ASSERT_TRUE(guitest::WaitUntil([&] { return dlg_->Messages().List().GetCount() >= 5; }));
    dlg_->grab().save(guitest::ScreenshotPath("ysolde_main_window.png"));
    dlg_->Messages().grab().save(guitest::ScreenshotPath("ysolde_message_window.png"));

    // A head that goes away: zeros, red lamps, no Sensor OK.
    heads_[1]->Kill();
    ASSERT_TRUE(guitest::WaitUntil([&] { return !dlg_->SystemOk(); }, kLinkWaitMs));
    // SystemOk can turn false before the block is cleared, and the status line is redrawn later
    // still, so each is waited for in turn.
    ASSERT_TRUE(guitest::WaitUntil([&] { return dlg_->GetStatusBlocks()[1] == ysolde::StatusBlock{}; }, kLinkWaitMs));
    EXPECT_EQ(dlg_->Panel().LampState(ysolde::kLampSensorOk), 1);
    EXPECT_TRUE(guitest::WaitUntil([&] { return dlg_->StatusLine(2).startsWith("Head #2 --> Init state OFF"); }));
}

TEST_F(YsoldeWindow, FaultWordOnHead1FillsTheFaultWindowsHead1Line)
{
    StartHeads();
    ASSERT_TRUE(WaitSystemOk());
    heads_[0]->SetFaultWord(0x0021);
    ysolde::SensorFault& fault = dlg_->FaultDialog();
    ASSERT_TRUE(guitest::WaitUntil([&] { return fault.isVisible(); }, kLinkWaitMs));
    // Made by the first fault: the placeholders stay until the next second's refresh.
    ASSERT_TRUE(guitest::WaitUntil([&] { return fault.Line(1) != "Fault List"; }, kLinkWaitMs));
    EXPECT_EQ(fault.Line(1).toStdString(), "Head 1:   OCB TEMP      DIG TEMP");
    // A head without faults leaves its line empty.
    EXPECT_EQ(fault.Line(2).toStdString(), "");
    EXPECT_EQ(fault.pos(), QPoint(200, 200));
    EXPECT_EQ(fault.size(), QSize(470, 220));
    fault.grab().save(guitest::ScreenshotPath("ysolde_fault_window.png"));

    // It stays open after the fault clears, until the operator presses OK.
    heads_[0]->SetFaultWord(0);
    // Without this wait the window could still be open just because the old fault word was still
    // in the block.
    ASSERT_TRUE(guitest::WaitUntil([&] { return ysolde::FaultWord(dlg_->GetStatusBlocks()[0]) == 0; }, kLinkWaitMs));
    // Runs a refresh with the cleared word now, so the next check does not depend on when the
    // timer fires.
    dlg_->OnTimer();
    EXPECT_TRUE(fault.isVisible());
    fault.findChild<QPushButton*>("IDOK")->click();
    EXPECT_FALSE(fault.isVisible());
}

TEST_F(YsoldeWindow, EveryEStopPressIsSentAcknowledgedAndConfirmedByTheLaserState)
{
    StartHeads();
    ASSERT_TRUE(WaitSystemOk());
    // Both lasers must be on first; otherwise a laser state of 0 would prove nothing about the
    // stop.
    NXGuiConfig start;
    start.start = 1;
    start.laserPowerCode = 5;
    dlg_->Links()->QueueGuiConfig(start, start);
    ASSERT_TRUE(guitest::WaitUntil(
        [&] {
            const auto blocks = dlg_->GetStatusBlocks();
            return blocks[0][nxstatus::kLaserState] == 1 && blocks[1][nxstatus::kLaserState] == 1;
        },
        kLinkWaitMs));

    // Searches start here, so lines logged before the presses cannot match.
    const int before = static_cast<int>(LogLines().size());
    QTest::mouseClick(dlg_->Panel().EStopButton(), Qt::LeftButton);
    QTest::mouseClick(dlg_->Panel().EStopButton(), Qt::LeftButton);  // within 10 s: taken as well
    ASSERT_TRUE(guitest::WaitUntil(
        [&] {
            return dlg_->EStop().StageOf(1) == ysolde::EmergencyStop::Stage::LaserOff &&
                   dlg_->EStop().StageOf(2) == ysolde::EmergencyStop::Stage::LaserOff;
        },
        kLinkWaitMs));
    for (int head = 0; head < 2; ++head) {
        SCOPED_TRACE(head + 1);
        const auto configs = heads_[head]->Configs();
        // At least the start configuration and one stop; the newest must carry the stop and no
        // longer ask for a start.
        ASSERT_GE(configs.size(), 2u);
        EXPECT_EQ(configs.back().emergencyStop, 1);
        EXPECT_EQ(configs.back().start, 0);
        const std::string h = std::to_string(head + 1);
        // Each search begins at the previous hit, so the lines must appear in order: both presses,
        // sent, acknowledged, laser off. Starting at pressed + 1 keeps the first press from being
        // counted twice. A missing line gives -1 and fails its comparison.
        const int pressed = FindLine("GUI: EStop Pressed. Commanding Lasers off...", before);
        const int second = FindLine("GUI: EStop Pressed. Commanding Lasers off...", pressed + 1);
        const int sent = FindLine("GUI: EStop: emergency stop sent to Head " + h + ".", second);
        const int acked = FindLine("GUI: EStop: Head " + h + " acknowledged the emergency stop.", sent);
        const int off = FindLine("GUI: EStop: Head " + h + " reports laser state 0, its laser is off.", acked);
        EXPECT_GE(pressed, before);
        EXPECT_GT(second, pressed);
        EXPECT_GT(sent, second);
        EXPECT_GT(acked, sent);
        EXPECT_GT(off, acked);
    }
    EXPECT_FALSE(dlg_->EStop().Pending());
}

TEST_F(YsoldeWindow, EStopForAHeadThatIsDownGoesOutWhenItIsBack)
{
    StartHeads();
    ASSERT_TRUE(WaitSystemOk());
    heads_[1]->Kill();
    // The link must be seen as down before the stop is pressed, or the stop could still go out
    // over it.
    ASSERT_TRUE(guitest::WaitUntil([&] { return !dlg_->Links()->HeadLinksUp(2); }, kLinkWaitMs))
        << "the GUI's log:\n" << testing::PrintToString(LogLines());
    dlg_->OnEStop();
    EXPECT_GE(FindLine("ERROR - EStop: Head 2 is not connected; its stop goes out when the link is back."), 0);
    ASSERT_TRUE(guitest::WaitUntil(
        [&] { return dlg_->EStop().StageOf(1) == ysolde::EmergencyStop::Stage::LaserOff; }, kLinkWaitMs));
    // Head 1 has finished while head 2's stop is still waiting: one lost head does not hold up the
    // other.
    EXPECT_EQ(dlg_->EStop().StageOf(2), ysolde::EmergencyStop::Stage::Sending);
    // No second press follows, so the stop that arrives can only be the one kept since the link
    // was lost.
    ASSERT_TRUE(heads_[1]->Start());
    ASSERT_TRUE(guitest::WaitUntil(
        [&] { return dlg_->EStop().StageOf(2) == ysolde::EmergencyStop::Stage::LaserOff; }, kLinkWaitMs));
    ASSERT_FALSE(heads_[1]->Configs().empty());
    EXPECT_EQ(heads_[1]->Configs().back().emergencyStop, 1);
}

TEST_F(YsoldeWindow, CloseBoxAsksOnceAndNoLeavesLinksAndArchiveRunning)
{
    StartHeads();
    ASSERT_TRUE(WaitSystemOk());
    dlg_->close();
    ysolde::AreYouSureDlg* ask = dlg_->CloseDialog();
    ASSERT_NE(ask, nullptr);
    ASSERT_TRUE(guitest::WaitUntil([&] { return ask->isVisible(); }));
    EXPECT_EQ(ask->windowTitle(), "CONFIRM YOU WANT TO CLOSE APPLICATION");
    EXPECT_TRUE(ask->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    // With No as the default button, a stray Enter leaves the program running.
    EXPECT_TRUE(ask->NoButton()->isDefault());
    ask->grab().save(guitest::ScreenshotPath("ysolde_close_confirmation.png"));
    dlg_->close();  // a second press shows the same window
    EXPECT_EQ(dlg_->CloseDialog(), ask);
    EXPECT_TRUE(dlg_->isVisible());

    const bool archiveBefore = dlg_->Links()->ArchiveSwitch();
    QTest::mouseClick(ask->NoButton(), Qt::LeftButton);
    EXPECT_FALSE(ask->isVisible());
    EXPECT_FALSE(dlg_->Ended());
    // Keeps events running for a while, so that a shutdown begun by mistake would show in the
    // checks below.
    guitest::SpinFor(1500);
    EXPECT_TRUE(dlg_->isVisible());
    EXPECT_TRUE(dlg_->SystemOk());
    EXPECT_TRUE(dlg_->Links()->HeadLinksUp(1) && dlg_->Links()->HeadLinksUp(2));
    EXPECT_EQ(dlg_->Links()->ArchiveSwitch(), archiveBefore);

    dlg_->close();
    ASSERT_TRUE(guitest::WaitUntil([&] { return ask->isVisible(); }));
    QTest::mouseClick(ask->YesButton(), Qt::LeftButton);
    EXPECT_TRUE(dlg_->Ended());
    EXPECT_FALSE(dlg_->isVisible());
    // The exit line is searched for from here on, so it must come after the one for the Yes
    // button.
    const int yes = FindLine("GUI: OnBnClickedOk");
    EXPECT_GE(yes, 0);
    EXPECT_GT(FindLine("GUI: Exiting the Nerix GUI..", yes), yes);
}

TEST_F(YsoldeWindow, StartWarningAndScreenshot)
{
    CYsoldeDlg dlg(Offline());
    dlg.ShowStartWarning();
    ysolde::SystemStartDlg* warning = dlg.StartWarning();
    ASSERT_NE(warning, nullptr);
    EXPECT_TRUE(warning->isVisible());
    EXPECT_EQ(warning->windowTitle(), "WARNING");
    // A second call must reuse the open warning and not stack another on top.
    dlg.ShowStartWarning();
    EXPECT_EQ(dlg.StartWarning(), warning);
    warning->grab().save(guitest::ScreenshotPath("ysolde_system_start_warning.png"));
    warning->close();
    EXPECT_FALSE(warning->isVisible());
}

TEST_F(YsoldeWindow, ArchivingAtStartUpNeedsFoldersAndRoom)
{
    struct Case {
        const char* name;
        bool folders;
        // No disk can offer UINT64_MAX free bytes, and any disk meets 0, so the outcome does not
        // depend on the machine.
        uint64_t minFree;
        const char* error;  // nullptr: archiving on
    } cases[] = {
        {"no folders chosen", false, 0, "GUI: ERROR - Need to select data archive and job folders to enable archiving!"},
        {"too little room", true, UINT64_MAX, "GUI: ERROR - Not enough disk space to archive data!"},
        {"folders and room", true, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The log keeps growing over the cases, so each looks only at lines written by its own
        // window.
        const int before = static_cast<int>(LogLines().size());
        CYsoldeDlg::Options options = Offline();
        options.autoArchive = true;
        if (c.folders) {
            options.archive.dataFolder = root_.Path() / "DATA";
            std::filesystem::create_directories(options.archive.dataFolder);
            options.archive.jobFolder = "JOB";
        }
        options.archive.minFreeBytes = c.minFree;
        CYsoldeDlg dlg(options);
        // The constructor has already decided on archiving, so the switch and the log are checked
        // without waiting.
        if (c.error) {
            EXPECT_GE(FindLine(c.error, before), before);
            EXPECT_FALSE(dlg.Links()->ArchiveSwitch());
        } else {
            EXPECT_EQ(FindLine("ERROR", before), -1);
            EXPECT_TRUE(dlg.Links()->ArchiveSwitch());
        }
    }
}

TEST_F(YsoldeWindow, ReplayModesMarkTheGraphTitles)
{
    CYsoldeDlg::Options options = Offline();
    options.graphType = ysolde::layout::kProfile;
    CYsoldeDlg dlg(options);
    EXPECT_EQ(dlg.GraphTitleText(1), "Head #1 - Profile Graph");
    // The titles of both heads change within the call, and going back to mode 0 takes the mark off
    // again.
    dlg.SetOperationMode(1);
    EXPECT_EQ(dlg.GraphTitleText(1), "Head #1 - Profile Graph   DATA REPLAY MODE");
    EXPECT_EQ(dlg.GraphTitleText(2), "Head #2 - Profile Graph   DATA REPLAY MODE");
    dlg.SetOperationMode(0);
    EXPECT_EQ(dlg.GraphTitleText(2), "Head #2 - Profile Graph");
}

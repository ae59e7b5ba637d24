// Ysolde against two real NX_EC processes on loopback, each on its simulated head: start-up
// connects both heads, Sensor OK turns green and the status lines fill; head 1's fault word
// fills the fault window; a START turns head 2's laser on while head 1, its faults standing,
// refuses it and keeps its laser off; the emergency stop, pressed twice, is
// sent with the emergency-stop byte, acknowledged and confirmed by laser state 0 on both heads;
// the close box asks once and NO leaves the links and the archive running.
#include "tests/guikit/GuiTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FreePorts.h"
#include "tests/support/TempDir.h"
#include "tests/twohead_controller/HeadFiles.h"
#include "tests/twohead_gui/window/YsoldeLogFixture.h"
#include "twohead_gui/CommSubsystem.h"
#include "twohead_gui/window/ConfirmDialogs.h"
#include "twohead_gui/window/ControlDlg.h"
#include "twohead_gui/window/StatusDlg.h"
#include "twohead_gui/window/YsoldeDlg.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <set>

#ifdef NX_EC_PATH

using namespace std::chrono_literals;
using ysolde::CYsoldeDlg;

namespace {

constexpr int kHeadWaitMs = 120000;  // start-up of a head under the sanitizers on a loaded machine

// The keys the simulated head must agree with (mirror drive, feedback, T0 reference).
// Head 1's optics-board and digitizer temperature limits are 0 C, so its emergency monitor
// reports fault word 0x0021 from its first look on.
std::string SimulatorMatchedFile(int head, bool hotLimits)
{
    std::set<std::string> omit = {"AZ_AO_DEG_TO_VOLT", "DIG_REF_POS_T0_CNTS", "SCANNER_SHIFT_CTS", "PRF_TUNE_WAIT_MS"};
    std::string extra = "AZ_AO_DEG_TO_VOLT = 2.2\nDIG_REF_POS_T0_CNTS = 75\nSCANNER_SHIFT_CTS = 0\nPRF_TUNE_WAIT_MS = 0\n";
    if (head == 1 && hotLimits) {
        omit.insert({"OCB_TEMPERATURE_LIMIT_C", "DIG_TEMPERATURE_LIMIT_C"});
        extra += "OCB_TEMPERATURE_LIMIT_C = 0\nDIG_TEMPERATURE_LIMIT_C = 0\n";
    }
    for (int i = 0; i < 5; ++i)
        for (const char* side : {"NEG", "POS"}) {
            const std::string key = std::string("SCANNER_") + side + "_POLYNOM_" + std::to_string(i);
            omit.insert(key);
            extra += key + (i == 0 ? " = 1.0\n" : " = 0.0\n");
        }
    return HeadFileText(head, omit, extra);
}

struct Head {
    TempDir root;
    HeadPorts ports;
    std::unique_ptr<ChildProcess> process;
};

// hotLimits: head 1's temperature limits at 0 C, so its emergency monitor reports faults (and
// turns its laser off when it is on).
bool StartHead(Head& head, int number, bool hotLimits = true)
{
    const uint16_t base = FreeLoopbackPorts(3);
    if (base == 0)
        return false;
    head.ports = {base, static_cast<uint16_t>(base + 1), static_cast<uint16_t>(base + 2)};
    WriteHeadFile(head.root.Path(), SimulatorMatchedFile(number, hotLimits));
    head.process = std::make_unique<ChildProcess>(NX_EC_PATH);
    head.process->DropEnvironment("KVD_");
    head.process->SetEnvironment("KVD_ROOT", head.root.Path().string());
    head.process->SetEnvironment("KVD_TIME_SCALE", "10");
    head.process->SetEnvironment("KVD_NX_RAW_POOL_MB", "20");
    head.process->SetEnvironment("KVD_NX_RANGE_POOL_MB", "5");
    head.process->SetEnvironment("KVD_NX_DATA_PORT", std::to_string(head.ports.data));
    head.process->SetEnvironment("KVD_NX_CONTROL_PORT", std::to_string(head.ports.control));
    head.process->SetEnvironment("KVD_NX_TEXT_PORT", std::to_string(head.ports.text));
    return head.process->Start();
}

class YsoldeEndToEnd : public YsoldeRoot {};

}  // namespace

TEST_F(YsoldeEndToEnd, TwoSimulatedHeadsStatusEStopAndClose)
{
    Head heads[2];
    for (int h = 0; h < 2; ++h)
        ASSERT_TRUE(StartHead(heads[h], h + 1));

    CYsoldeDlg::Options options;
    for (int h = 0; h < 2; ++h)
        options.ports[h] = heads[h].ports;
    options.archive.dataFolder = root_.Path() / "DATA";
    options.archive.jobFolder = "E2E";
    options.archive.minFreeBytes = 0;
    auto dlg = std::make_unique<CYsoldeDlg>(options);

    const auto output = [&] { return heads[0].process->Output() + "\n----\n" + heads[1].process->Output(); };
    ASSERT_TRUE(guitest::WaitUntil(
        [&] {
            return FindLine("GUI: Established Communications with Head 1.") >= 0 &&
                   FindLine("GUI: Established Communications with Head 2.") >= 0;
        },
        kHeadWaitMs))
        << output();
    ASSERT_TRUE(guitest::WaitUntil([&] { return dlg->SystemOk(); }, kHeadWaitMs)) << output();
    EXPECT_EQ(dlg->Panel().LampState(ysolde::kLampSensorOk), 0);  // green
    ASSERT_TRUE(guitest::WaitUntil(
        [&] {
            return dlg->StatusLine(0).startsWith("System  Initialized") &&
                   dlg->StatusLine(1).startsWith("Head #1 --> Init state OK     comm ctrl 1     comm data 1") &&
                   dlg->StatusLine(2).startsWith("Head #2 --> Init state OK     comm ctrl 1     comm data 1");
        },
        kHeadWaitMs));
    EXPECT_TRUE(dlg->StatusLine(0).contains("index 1.33"));
    EXPECT_TRUE(dlg->Links()->ArchiveSwitch());

    // Head 1's fault word 0x0021 in the fault window's head-1 line; head 2 has none.
    ysolde::SensorFault& fault = dlg->FaultDialog();
    ASSERT_TRUE(guitest::WaitUntil(
        [&] { return fault.isVisible() && fault.Line(1) == "Head 1:   OCB TEMP      DIG TEMP"; }, kHeadWaitMs))
        << output();
    EXPECT_EQ(fault.Line(2).toStdString(), "");
    EXPECT_EQ(fault.pos(), QPoint(200, 200));
    fault.grab().save(guitest::ScreenshotPath("ysolde_fault_window_two_heads.png"));
    fault.hide();

    // A START to both heads, as Start Scan would send it: head 2 turns its laser on; head 1, with
    // its emergency faults standing, refuses it, says why and keeps its laser off.
    const int beforeStart = static_cast<int>(LogLines().size());
    const NXGuiConfig start = SimScanStart();
    dlg->Links()->QueueGuiConfig(start, start);
    ASSERT_TRUE(guitest::WaitUntil(
        [&] {
            const auto blocks = dlg->GetStatusBlocks();
            return blocks[1][nxstatus::kLaserState] == 1;
        },
        kHeadWaitMs))
        << output();
    ASSERT_TRUE(guitest::WaitUntil(
        [&] { return FindLine("Head 1: Scan refused: emergency fault", beforeStart) >= beforeStart; }, kHeadWaitMs))
        << output();
    EXPECT_EQ(dlg->GetStatusBlocks()[0][nxstatus::kLaserState], 0);
    ASSERT_TRUE(guitest::WaitUntil([&] { return dlg->StatusLine(2).endsWith("laser state 1"); }));
    dlg->grab().save(guitest::ScreenshotPath("ysolde_main_window_two_heads.png"));

    // EStop twice within 10 s: both presses are taken.
    const int before = static_cast<int>(LogLines().size());
    QTest::mouseClick(dlg->Panel().EStopButton(), Qt::LeftButton);
    QTest::mouseClick(dlg->Panel().EStopButton(), Qt::LeftButton);
    ASSERT_TRUE(guitest::WaitUntil(
        [&] {
            return dlg->EStop().StageOf(1) == ysolde::EmergencyStop::Stage::LaserOff &&
                   dlg->EStop().StageOf(2) == ysolde::EmergencyStop::Stage::LaserOff;
        },
        kHeadWaitMs))
        << output();
    const int pressed = FindLine("GUI: EStop Pressed. Commanding Lasers off...", before);
    const int second = FindLine("GUI: EStop Pressed. Commanding Lasers off...", pressed + 1);
    ASSERT_GE(pressed, before);
    ASSERT_GT(second, pressed);
    for (int head = 1; head <= 2; ++head) {
        SCOPED_TRACE(head);
        const std::string h = std::to_string(head);
        const int sent = FindLine("GUI: EStop: emergency stop sent to Head " + h + ".", second);
        const int acked = FindLine("GUI: EStop: Head " + h + " acknowledged the emergency stop.", sent);
        const int off = FindLine("GUI: EStop: Head " + h + " reports laser state 0, its laser is off.", acked);
        EXPECT_GT(sent, second);
        EXPECT_GT(acked, sent);
        EXPECT_GT(off, acked);
        // The head took it as an emergency stop: it says so in its text.
        EXPECT_TRUE(guitest::WaitUntil([&] { return FindLine("Head " + h + ": ESTOP", pressed) > pressed; }, 30000));
        EXPECT_EQ(dlg->GetStatusBlocks()[head - 1][nxstatus::kLaserState], 0);
    }

    // The close box asks once; NO leaves links and archive running.
    dlg->close();
    ysolde::AreYouSureDlg* ask = dlg->CloseDialog();
    ASSERT_NE(ask, nullptr);
    EXPECT_TRUE(ask->isVisible());
    dlg->close();
    EXPECT_EQ(dlg->CloseDialog(), ask);
    QTest::mouseClick(ask->NoButton(), Qt::LeftButton);
    EXPECT_FALSE(ask->isVisible());
    guitest::SpinFor(1500);
    EXPECT_FALSE(dlg->Ended());
    EXPECT_TRUE(dlg->SystemOk());
    EXPECT_TRUE(dlg->Links()->HeadLinksUp(1) && dlg->Links()->HeadLinksUp(2));
    EXPECT_TRUE(dlg->Links()->DataLinkUp(1) && dlg->Links()->DataLinkUp(2));
    EXPECT_TRUE(dlg->Links()->ArchiveSwitch());
    EXPECT_EQ(FindLine("Lost Communications"), -1);

    dlg.reset();
    for (Head& head : heads) {
        head.process->Signal(SIGINT);
        const auto code = head.process->WaitForExit(60s);
        EXPECT_TRUE(code.has_value());
    }
}


// The operator's road with the control panel: Start Scan before the heads are there shows the
// start warning; then the panel's sensor settings, Start Scan, both heads scanning, waterfall rows
// in both graphs and the .raa written; Start Scan again stops; the file replayed with its titles
// marked; the settings there after a restart.
TEST_F(YsoldeEndToEnd, ControlPanelScansArchivesAndReplays)
{
    Head heads[2];
    for (int h = 0; h < 2; ++h)
        ASSERT_TRUE(StartHead(heads[h], h + 1, false));
    CYsoldeDlg::Options options;
    for (int h = 0; h < 2; ++h)
        options.ports[h] = heads[h].ports;
    options.archive.minFreeBytes = 0;
    const std::filesystem::path settingsFile = root_.Path() / "C" / "KVD" / "CFG" / "Nerix_Gui.cfg";
    options.settingsFile = settingsFile;
    const std::filesystem::path data = root_.Path() / "DATA";
    options.adjustSettings = [&](ysolde::ControlSettings& settings) {
        settings.dataFolder = data.string();
        settings.jobFolder = "SCAN";
        settings.graphType = 0;  // range waterfalls
    };
    auto dlg = std::make_unique<CYsoldeDlg>(options);
    ysolde::ControlDlg& panel = dlg->Panel();
    const auto output = [&] { return heads[0].process->Output() + "\n----\n" + heads[1].process->Output(); };

    if (!dlg->SystemOk()) {
        QTest::mouseClick(panel.findChild<QPushButton*>("startScan"), Qt::LeftButton);
        ASSERT_NE(dlg->StartWarning(), nullptr);
        EXPECT_TRUE(dlg->StartWarning()->isVisible());
        EXPECT_FALSE(panel.LasersOn());
        dlg->StartWarning()->hide();
    }
    ASSERT_TRUE(guitest::WaitUntil([&] { return dlg->SystemOk(); }, kHeadWaitMs)) << output();

    ysolde::SensorParameters sensor = panel.GetSensorParameters();
    sensor.scanWidthDeg = 7.0f;
    sensor.minRange = 1.5f;
    sensor.maxRange = 10.0f;
    sensor.linesOfSight = 500;
    sensor.pointsPerLos = 1;
    sensor.laserPowerA = 100;
    sensor.laserPowerB = 100;
    sensor.recordLength = ysolde::RecordLength(sensor.maxRange);
    panel.SetSensorParameters(sensor);
    ysolde::GraphParameters graph = panel.GetGraphParameters();
    graph.rangeMin = 1.0f;
    graph.rangeMax = 12.0f;
    panel.SetGraphParameters(graph);
    QTest::mouseClick(panel.findChild<QPushButton*>("startScan"), Qt::LeftButton);
    ASSERT_TRUE(panel.LasersOn());
    EXPECT_EQ(panel.Payload(1).recordLength, 577u);
    ASSERT_TRUE(guitest::WaitUntil(
        [&] {
            const auto blocks = dlg->GetStatusBlocks();
            return blocks[0][nxstatus::kLaserState] == 1 && blocks[1][nxstatus::kLaserState] == 1;
        },
        kHeadWaitMs))
        << output();

    // Rows fill both waterfalls (each line scrolls the picture down one row).
    const auto litRows = [&](int head) {
        const QImage picture = dlg->Graph(head).Picture();
        int rows = 0;
        for (int y = 0; y < picture.height(); ++y)
            for (int x = 0; x < picture.width(); ++x)
                if (qRed(picture.pixel(x, y)) + qGreen(picture.pixel(x, y)) + qBlue(picture.pixel(x, y)) > 0) {
                    ++rows;
                    break;
                }
        return rows;
    };
    ASSERT_TRUE(guitest::WaitUntil([&] { return litRows(1) >= 5 && litRows(2) >= 5; }, kHeadWaitMs))
        << "rows " << litRows(1) << " and " << litRows(2) << "\n" << output();
    EXPECT_TRUE(guitest::WaitUntil([&] { return panel.findChild<QLabel*>("activePower")->text() == " 100   100"; }, 10000))
        << panel.findChild<QLabel*>("activePower")->text().toStdString();
    dlg->grab().save(guitest::ScreenshotPath("ysolde_scanning.png"));

    QTest::mouseClick(panel.findChild<QPushButton*>("startScan"), Qt::LeftButton);
    EXPECT_FALSE(panel.LasersOn());
    ASSERT_TRUE(guitest::WaitUntil(
        [&] {
            const auto blocks = dlg->GetStatusBlocks();
            return blocks[0][nxstatus::kLaserState] == 0 && blocks[1][nxstatus::kLaserState] == 0;
        },
        kHeadWaitMs))
        << output();
    std::vector<std::filesystem::path> files;
    ASSERT_TRUE(guitest::WaitUntil(
        [&] {
            files.clear();
            std::error_code ec;
            for (const auto& entry : std::filesystem::directory_iterator(data / "SCAN", ec))
                if (entry.path().extension() == ".raa")
                    files.push_back(entry.path());
            return !files.empty() && !dlg->Links()->Archive().FileOpen();
        },
        30000));
    EXPECT_GT(std::filesystem::file_size(files.front()), 923u);

    // The archived file replayed: the titles say so; STOP, RESUME and START.
    panel.chooseReplayFile = [&] { return QString::fromStdString(files.front().string()); };
    dlg->Graph(1).Clear();
    QTest::mouseClick(panel.findChild<QPushButton*>("replayFileButton"), Qt::LeftButton);
    EXPECT_EQ(panel.Mode(), 2);
    EXPECT_TRUE(dlg->GraphTitleText(1).endsWith("   DATA REPLAY MODE")) << dlg->GraphTitleText(1).toStdString();
    ASSERT_TRUE(guitest::WaitUntil([&] { return litRows(1) >= 2; }, 30000));
    panel.ReplayStop();
    EXPECT_EQ(panel.Mode(), 1);
    panel.ReplayResume();
    EXPECT_EQ(panel.Mode(), 3);
    panel.ReplayStart();
    EXPECT_EQ(panel.Mode(), 2);

    // The settings are there after a restart.
    dlg->OnOK();
    dlg.reset();
    ASSERT_EQ(std::filesystem::file_size(settingsFile), 1648u);
    CYsoldeDlg::Options again;
    again.settingsFile = settingsFile;
    again.ports = options.ports;
    again.autoConnect = false;
    auto restarted = std::make_unique<CYsoldeDlg>(again);
    EXPECT_EQ(restarted->Panel().GetSensorParameters().linesOfSight, 500);
    EXPECT_FLOAT_EQ(restarted->Panel().GetSensorParameters().scanWidthDeg, 7.0f);
    EXPECT_EQ(restarted->Panel().Settings().jobFolder, "SCAN");
    EXPECT_EQ(restarted->Panel().Settings().graphType, 0);
    restarted.reset();

    for (Head& head : heads) {
        head.process->Signal(SIGINT);
        EXPECT_TRUE(head.process->WaitForExit(60s).has_value());
    }
}

#endif

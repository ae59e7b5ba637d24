// The pan/tilt control, script and factory manual mode dialogs against the real EC-QX on the
// simulated head, this process's clock and the controller's both running ten times fast:
// the pan-tilt unit is powered, homed, zeroed, moved and stowed through the dialog while it
// follows the simulated unit; a three-step script (move, scan, pause) runs with a slow scan
// start, pause and resume, and its recording lands in the archive; the factory dialog acquires
// and plots a waveform whose range is the simulated scene's, and its temperature test writes
// its rows.
#include "sensor_gui/window/InstrumentPower.h"
#include "sensor_gui/window/ManualMode.h"
#include "sensor_gui/window/ScriptDlg.h"

#include <gtest/gtest.h>

#include <atomic>

#include <thread>

#include <QComboBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "devices/LaserPulse.h"
#include "devices/SimWorld.h"
#include "guikit/CColorListBox.h"
#include "guikit/CLabel.h"
#include "guikit/GraphWidget.h"
#include "guikit/NumericEdit.h"
#include "guikit/StatusLog.h"
#include "guikit/ToneSink.h"
#include "guikit/TwoStateButton.h"
#include "platform/Clock.h"
#include "platform/PathMap.h"
#include "sensor_gui/ScanLog.h"
#include "sensor_gui/SensorComm.h"
#include "sensor_gui/StatusStore.h"
#include "sensor_gui/TopsideParams.h"
#include "tests/guikit/GuiTestSupport.h"
#include "tests/sensor_controller/ControllerProcess.h"
#include "tests/support/SimScanConfig.h"
#include "tests/support/SimSensorConfig.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
constexpr int kTimeScale = 10;
constexpr int kLongMs = 120000;

constexpr uint8_t kPowered = 0x01, kInitialised = 0x04, kHomed = 0x10, kMoveComplete = 0x40;

// The message log as a test reads it: every message moved out of the ring into a list.
struct LogReader {
    explicit LogReader(StatusLog& l) : log(l) {}
    StatusLog& log;
    std::vector<std::pair<int, std::string>> seen;
    void Drain()
    {
        std::array<char, StatusLog::kSlotChars> text{};
        uint8_t kind = 0;
        while (log.NextMessage(text, kind))
            seen.emplace_back(kind, text.data());
    }
    bool Contains(const std::string& fragment, int kind = -1)
    {
        Drain();
        for (const auto& [k, t] : seen)
            if (t.find(fragment) != std::string::npos && (kind < 0 || k == kind))
                return true;
        return false;
    }
    std::string All()
    {
        Drain();
        std::string all;
        for (const auto& [k, t] : seen)
            all += std::to_string(k) + " " + t + "\n";
        return all;
    }
};

// The main window's side of a script, on the GUI thread: moves and scans through the link as
// the operator's window starts them.
struct MainWindowHost final : ScriptHost {
    SensorComm& comm;
    StatusStore& store;
    ScriptDlg* dialog = nullptr;
    std::vector<std::string> calls;
    int scanStarts = 0;
    MainWindowHost(SensorComm& c, StatusStore& s) : comm(c), store(s) {}
    void ShowScriptRunning(bool running) override { calls.push_back(running ? "running" : "stopped"); }
    void StartPanTiltMove() override
    {
        float pan = 0.0f, tilt = 0.0f;
        dialog->GetRequestedPanTilt(pan, tilt);
        calls.push_back("move");
        comm.RequestPanTiltMove(0, pan, tilt, 0);
    }
    void StartScriptedScan() override
    {
        calls.push_back("scan");
        SimScanSettings sim;
        FullCFG cfg = MakeSimScanConfig(sim);
        dialog->FillFullCFG(cfg);
        cfg.Scanner.ScanMode = SCAN_MODE_STABLE_RASTER;
        // The first start comes late, as a window busy elsewhere would: the engine reports the
        // slow start and keeps waiting.
        const int delayMs = scanStarts++ == 0 ? 12000 / kTimeScale : 0;
        QTimer::singleShot(delayMs, [this, cfg] {
            comm.ClearTransferCancel();
            comm.RequestFullCFG(cfg);
            comm.RequestAutoScan(1);
        });
    }
    void StopScanIfRunning() override
    {
        calls.push_back("stop scan");
        if (store.GetStatus().ScanState != 0) {
            comm.SetTransferCancel();
            comm.RequestAutoScan(0);
        }
    }
    bool AskYesNo(const std::string& question) override
    {
        calls.push_back("ask " + question);
        return true;
    }
    void Warn(const std::string& text) override { calls.push_back("warn " + text); }
    StatusBlock LatestStatus() override { return store.GetStatus(); }
    std::string LastArchivedName() override { return fs::path(store.GetText()).filename().string(); }
    bool RecordingInTransfer() override { return comm.RecordingInTransfer(); }
};

struct YesToAll final : FormDialogs {
    std::vector<std::string> shown;
    void Warn(const std::string& text) override { shown.push_back(text); }
    bool Ask(const std::string& question) override
    {
        shown.push_back(question);
        return true;
    }
};

class DialogsEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        SimSensorConfig sensor;
        sensor.serialNumber = "QX1-031";
        ASSERT_TRUE(WriteSimSensorConfig(controllerRoot.Path(), sensor, true));
        ASSERT_TRUE(devices::WriteMatchedFilterPulse(SimSensorConfigFolder(controllerRoot.Path()) / "mf_pulse.bin"));
        controller = std::make_unique<ControllerProcess>(controllerRoot.Path());
        controller->SetEnvironment("KVD_TIME_SCALE", std::to_string(kTimeScale));
        ASSERT_TRUE(controller->Start());
        ASSERT_TRUE(params.SetString("EC_IP", "127.0.0.1"));
        ASSERT_TRUE(params.SetString("RAW_ARCHIVE_PATH", archive.string()));
        ASSERT_TRUE(scanLog.CreateLogFolders());
        SensorComm::Options options;
        options.basePort = controller->BasePort();
        comm = std::make_unique<SensorComm>(&log, store, params, nullptr, options);
        comm->SetScanLog(&scanLog);
        ASSERT_TRUE(comm->Start());
        // The keep-alive as the program's window timer sends it (the link arms it at connect, and
        // the controller then ends a link that falls silent while the laser is on or a unit
        // moves); every 50 ms of real time is well within the controller's scaled second.
        keepAlive = std::thread([this] {
            while (!stopKeepAlive) {
                comm->RequestKeepAlive();
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        ASSERT_TRUE(guitest::WaitUntil([&] { return comm->Connected(); }, kLongMs)) << controller->Output();
        ASSERT_TRUE(guitest::WaitUntil([&] { return store.GetStatus().Initialised == 1; }, kLongMs))
            << controller->Output();
    }
    void TearDown() override
    {
        stopKeepAlive = true;
        if (keepAlive.joinable())
            keepAlive.join();
        if (comm)
            comm->Stop();
    }
    uint8_t Bits() { return seen.PanTiltStatus; }
    std::string Dump() { return reader.All() + "\n" + controller->Output(); }

    TempDir controllerRoot;
    ScopedKvdRoot topside;
    platform::ScaledClock fast{double(kTimeScale)};
    platform::ScopedTestClock useFast{fast};
    fs::path archive = topside.Path() / "archive";
    StatusLog log;
    LogReader reader{log};
    CFGParams_GUI params{&log};
    ScanLog scanLog{&log};
    StatusStore store;
    std::atomic<bool> stopKeepAlive{false};
    std::thread keepAlive;
    std::unique_ptr<ControllerProcess> controller;
    std::unique_ptr<SensorComm> comm;
    StatusBlock seen;
};

TEST_F(DialogsEndToEnd, PanTiltScriptAndFactoryDialogsDriveTheSimulatedSensor)
{
    // --- Factory manual mode: a waveform whose range is the scene's, and the temperature test.
    const fs::path cfgFolder = topside.Path() / "cfg";
    fs::create_directories(cfgFolder);
    fs::create_directories(platform::MapPath("C:\\KVD\\CFG"));
    {
        CFGParams_Scan scan(&log);
        scan.SetDefaults();
        FullCFG saved = MakeSimScanConfig(SimScanSettings{});
        ASSERT_TRUE(scan.WriteFile(cfgFolder / "default.cfg", saved));
    }
    guikit::SilentToneSink tones;
    ManualMode manual(store, &log, *comm, 0, tones);
    manual.SetScanFolder(cfgFolder);
    bool plotted = false;
    double measured = 0.0;
    std::string temperatureFile;
    QTimer::singleShot(0, &manual, [&] {
        // The simulated head's digitizer settings, then laser and acquisition on.
        // (channel 1.0 V, external trigger range 5.0 V at 500 mV, gain 4000).
        manual.findChild<NumericEdit*>("samples")->SetValue(600);
        manual.findChild<NumericEdit*>("trLevel")->SetValue(500);
        manual.findChild<NumericEdit*>("procStart")->SetValue(0.5);
        const auto lists = manual.findChildren<QComboBox*>();
        ASSERT_EQ(lists.size(), 3);
        lists[0]->setCurrentIndex(6);
        lists[1]->setCurrentIndex(8);
        lists[2]->setCurrentIndex(11);
        QTest::mouseClick(manual.LaserButton(), Qt::LeftButton);
        QTest::mouseClick(manual.AcquireButton(), Qt::LeftButton);
        plotted = guitest::WaitUntil(
            [&] {
                manual.RefreshFromStatus();
                return manual.UpperGraph()->PointCount("Plot-1") == 600 && manual.Logic().View().rangeFromGlass != "";
            },
            kLongMs);
        // Settled acquisitions: the range of the latest one.
        guitest::SpinFor(3000);
        manual.RefreshFromStatus();
        ManModeAcqPacket packet;
        store.GetManualData(packet);
        measured = packet.GetRange();
        manual.grab().save(guitest::ScreenshotPath("tarnwick_manual_mode_simulated.png"));

        // One cycle of the temperature test with the fast clock: its row lands in the day's file.
        QTest::mouseClick(manual.TemperatureTestButton(), Qt::LeftButton);
        temperatureFile = TemperatureTest::FileFor(platform::LocalNow()).string();
        guitest::WaitUntil(
            [&] {
                std::ifstream in(temperatureFile);
                const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
                return std::count(text.begin(), text.end(), '\n') >= 3;
            },
            4 * kLongMs);
        QTest::mouseClick(manual.TemperatureTestButton(), Qt::LeftButton);
        EXPECT_FALSE(manual.LaserButton()->Value()) << "a stopped test leaves the laser off";
        manual.close();
    });
    manual.exec();
    ASSERT_TRUE(plotted) << Dump();
    // The simulated scene with the head on its unpowered pan-tilt unit at its start position.
    // The factory zero-range time is the simulated head's for the trigger delay the topside's
    // records carry, and the tank's water follows the index the dialog sent: the sensor
    // measures the scene's range on the boresight.
    devices::SimWorld world;
    world.LoadTestTank();
    const devices::RayHit hit = world.Cast(0.0, 0.0);
    ASSERT_TRUE(hit.hit);
    const FullCFG& sent = manual.Logic().Record();
    const double n = sent.Processing.RefractiveIndex;
    EXPECT_EQ(+sent.Digitizer.TriggerDelayNs, 0.0f);
    const double expected = hit.range;
    EXPECT_NEAR(measured, expected, 0.03) << hit.surface << " " << hit.range << ", index " << n << "\n" << Dump();
    std::ifstream in(temperatureFile);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_NE(text.find("Starting Test"), std::string::npos) << text;
    EXPECT_GE(std::count(text.begin(), text.end(), '\n'), 3) << text << Dump();
    EXPECT_TRUE(reader.Contains("CAL TEST: CT_SAMPLES")) << Dump();

    // --- Pan/tilt control: power, home, zero, stow, following the simulated unit.
    InstrumentPower power(*comm, &log, params);
    YesToAll answers;
    power.SetFormDialogs(&answers);
    // The dialog gets the status the test looks at, so a click acts on what was checked.
    auto follow = [&](const std::function<bool()>& done) {
        return guitest::WaitUntil(
            [&] {
                seen = store.GetStatus();
                power.SetStatus(seen);
                power.Tick();
                return done();
            },
            kLongMs);
    };
    power.TakeFlagsFromStatus(store.GetStatus());
    power.show();
    QTest::mouseClick(power.PowerButton(), Qt::LeftButton);
    ASSERT_TRUE(follow([&] { return (Bits() & (kPowered | kInitialised)) == (kPowered | kInitialised); })) << Dump();
    QTest::mouseClick(power.HomeButton(), Qt::LeftButton);
    ASSERT_TRUE(follow([&] { return power.StateText() == "  HOME COMPLETE"; }))
        << int(Bits()) << " " << power.StateText().toStdString() << " " << ::testing::PrintToString(answers.shown)
        << Dump();
    EXPECT_TRUE(Bits() & kHomed);
    EXPECT_EQ(power.Lamp(), PanTiltControlView::Lamp::Green);
    answers.shown.clear();
    QTest::mouseClick(power.OverrideButton(), Qt::LeftButton);
    EXPECT_EQ(answers.shown, std::vector<std::string>{"Home/Zero Operation has already been performed, are you sure?"});
    // A move as the main window makes one, then the stow back from there.
    ASSERT_TRUE(comm->RequestPanTiltMove(0, -30.0f, 10.0f, 0));
    ASSERT_TRUE(follow([&] {
        const StatusBlock& s = seen;
        return (s.PanTiltStatus & kMoveComplete) && std::fabs(s.Pan + 30.0f) < 0.5f && std::fabs(s.Tilt - 10.0f) < 0.5f;
    })) << Dump();
    QTest::mouseClick(power.StowButton(), Qt::LeftButton);
    ASSERT_TRUE(follow([&] { return power.StateText() == "  STOW Complete"; })) << Dump();
    EXPECT_TRUE(power.IsStowed());
    EXPECT_NEAR(seen.Pan, 90.0f, 0.5f) << "complete only once the unit is there";
    EXPECT_NEAR(seen.Tilt, 20.0f, 0.5f);
    power.close();

    // --- Script: move, scan, pause.
    const fs::path script = topside.Path() / "survey.csv";
    std::ofstream(script) << "Script #,Enable,Job Name,Sub Folder,File Tag,Pos,Scan Note,Pan,Tilt,Max Range,W Start,"
                             "W End,W Pts,H Start,H End,H Pts,Gain,Save To\n"
                             "1,enabled,DOCK,East,MOVETO,1,look,10,0,10,-10,10,150,-5,5,50,4000,laptop\n"
                             "2,enabled,DOCK,East,pier,1,pier scan,0,0,10,-10,10,150,-5,5,50,4000,laptop\n"
                             "3,enabled,DOCK,East,DELAY_20,1,rest,0,0,10,-10,10,150,-5,5,50,4000,laptop\n";
    MainWindowHost host(*comm, store);
    {
        ScriptDlg dialog(host);
        host.dialog = &dialog;
        dialog.SetLogger(&log);
        ASSERT_TRUE(dialog.Start(store));
        ASSERT_TRUE(dialog.LoadScript(script));
        ASSERT_EQ(dialog.StepList()->GetCount(), 3);
        dialog.show();
        QTest::mouseClick(dialog.StartButton(), Qt::LeftButton);
        ASSERT_TRUE(guitest::WaitUntil([&] { return dialog.IsRunning(); }, kLongMs));
        ASSERT_TRUE(guitest::WaitUntil([&] { return reader.Contains("Excessive Scan startup time", 5); }, kLongMs))
            << Dump();
        ASSERT_TRUE(guitest::WaitUntil(
            [&] { return dialog.Engine().GetState() == ScriptEngine::State::WaitForScanEnd; }, kLongMs))
            << Dump();
        QTest::mouseClick(dialog.PauseButton(), Qt::LeftButton);
        ASSERT_TRUE(dialog.IsPaused());
        ASSERT_TRUE(guitest::WaitUntil([&] { return dialog.Engine().GetState() == ScriptEngine::State::Paused; },
                                       4 * kLongMs))
            << Dump();
        ASSERT_TRUE(guitest::WaitUntil([&] { return comm->ArchivedCount() == 1; }, kLongMs)) << Dump();
        const fs::path recording = store.GetText();
        EXPECT_EQ(recording.parent_path(), archive / "DOCK" / "East");
        EXPECT_TRUE(recording.filename().string().ends_with("_pier.raw")) << recording;
        EXPECT_TRUE(fs::exists(recording));
        ASSERT_TRUE(guitest::WaitUntil(
            [&] { return dialog.StepList()->GetText(1).contains(QString::fromStdString(recording.filename().string())); },
            kLongMs))
            << dialog.StepList()->GetText(1).toStdString();
        QTest::mouseClick(dialog.PauseButton(), Qt::LeftButton);
        ASSERT_TRUE(guitest::WaitUntil([&] { return !dialog.IsRunning(); }, kLongMs)) << Dump();
        EXPECT_TRUE(reader.Contains("Starting Script delay : 20 sec..."));
        EXPECT_TRUE(reader.Contains("Script: ", 5));
        EXPECT_EQ(host.calls, (std::vector<std::string>{"running", "move", "move", "scan", "stop scan", "stopped"}));
        dialog.close();
    }

}

}  // namespace

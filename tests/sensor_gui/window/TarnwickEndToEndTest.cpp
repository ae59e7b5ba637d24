// Tarnwick's main window against the real EC-QX on the simulated head: certify through the
// window, connect, start a scan with the Scan button, and the streamed recording lands in the
// archive; screenshots of the window during the scan and after; then the emergency stop ends a
// second scan with the laser off. "Exit GUI" during a scan stops it before the links close.
#include "sensor_gui/window/TarnwickDlg.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>

#include "devices/LaserPulse.h"
#include "guikit/NumericEdit.h"
#include "guikit/TwoStateButton.h"
#include "processing/RawFileReader.h"
#include "sensor_gui/StatusStore.h"
#include "sensor_gui/window/LaserSafetyCertDlg.h"
#include "tests/guikit/GuiTestSupport.h"
#include "tests/sensor_controller/ControllerProcess.h"
#include "tests/support/SimSensorConfig.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;

// The real controller on the simulated head and Tarnwick's window connected to it, the sensor
// initialised; every question answered Yes (the simulated pan-tilt is not homed).
class TarnwickWithController : public ::testing::Test {
protected:
    void SetUp() override
    {
        SimSensorConfig sensor;
        sensor.serialNumber = "QX1-030";
        ASSERT_TRUE(WriteSimSensorConfig(sensorRoot.Path(), sensor, true));
        ASSERT_TRUE(devices::WriteMatchedFilterPulse(SimSensorConfigFolder(sensorRoot.Path()) / "mf_pulse.bin"));
        controller.SetEnvironment("KVD_TIME_SCALE", "10");
        ASSERT_TRUE(controller.Start());
        {
            std::ofstream out(params);
            out << "EC_IP = \"127.0.0.1\"\nRAW_ARCHIVE_PATH = \"" << archive.string() << "\"\n";
        }
        CTarnwick_TestDlg::Options options;
        options.guiParamFile = params;
        options.comm.basePort = controller.BasePort();
        options.comm.retryMs = 200;
        options.exitPauseMs = 0;
        options.messageBoxes = [this](QWidget*, const QString& text, LogMessageBox::Type type) {
            boxes.push_back(text.toStdString());
            return type == LogMessageBox::Type::YesNo ? LogMessageBox::kIdYes : LogMessageBox::kIdOk;
        };
        options.certify = [](LaserSafetyCertDlg& cert) {
            QTimer::singleShot(0, &cert, [&cert] {
                QTest::keyClicks(cert.PasswordField(), "q7");
                cert.AcceptButton()->click();
            });
            return cert.DoModal();
        };
        dlg = std::make_unique<CTarnwick_TestDlg>(std::move(options));
        dlg->resize(1180, 800);
        dlg->show();
        ASSERT_TRUE(guitest::WaitUntil([&] { return dlg->StartupDone(); }, 30000)) << dump();
        ASSERT_TRUE(guitest::WaitUntil([&] { return dlg->Comm()->Connected(); }, 60000)) << dump();
        ASSERT_TRUE(guitest::WaitUntil([&] { return dlg->Store()->GetStatus().Initialised == 1; }, 120000)) << dump();
    }
    void TearDown() override { dlg.reset(); }

    std::string dump() const { return ::testing::PrintToString(boxes) + "\n" + controller.Output(); }
    std::string dailyLog() const { return guitest::ReadDayLog(topside.Path()); }
    // An entry as the operator leaves it: the form's rules (and the resolution readout) follow.
    void enter(const char* name, double value)
    {
        auto* edit = dlg->findChild<NumericEdit*>(name);
        ASSERT_NE(edit, nullptr) << name;
        const double before = edit->Value();
        edit->SetValue(value);
        emit edit->valueCommitted(edit->Value(), before);
    }

    // A scan of that many points at a short range, started with the Scan button.
    void ClickScan(double widthPoints, double heightPoints)
    {
        enter("maxRange", 5.0);
        enter("widthPoints", widthPoints);
        enter("heightPoints", heightPoints);
        guitest::SpinFor(500);  // a status or two, so the pan-tilt bits are known
        dlg->ScanButton()->click();
        ASSERT_TRUE(dlg->Form().ScanStarted()) << dump();
    }

    bool ScanningWithTheLaserOn()
    {
        return guitest::WaitUntil([&] {
            const StatusBlock s = dlg->Store()->GetStatus();
            return s.ScanState == 1 && s.LaserOn == 1;
        }, 120000);
    }

    TempDir sensorRoot;
    ControllerProcess controller{sensorRoot.Path()};
    ScopedKvdRoot topside;
    fs::path archive = topside.Path() / "archive";
    fs::path params = topside.Path() / "params_tarnwick.cfg";
    std::vector<std::string> boxes;
    std::unique_ptr<CTarnwick_TestDlg> dlg;
};

TEST_F(TarnwickWithController, CertifyConnectScanAndTheRecordingIsArchived)
{
    // A small scan: the fewest points the form allows, a short range.
    dlg->JobNameEdit()->setText("Harbour");
    dlg->findChild<QLineEdit*>("fileTag")->setText("e2e");
    ClickScan(75, 76);
    ASSERT_TRUE(guitest::WaitUntil([&] { return dlg->Store()->GetStatus().ScanState == 1; }, 120000)) << dump();
    guitest::SpinFor(1500);
    dlg->Timer2();
    EXPECT_TRUE(dlg->ScanButton()->Value());
    dlg->grab().save(guitest::ScreenshotPath("tarnwick_main_dialog_scanning.png"));

    ASSERT_TRUE(guitest::WaitUntil([&] { return dlg->Comm()->ArchivedCount() == 1; }, 300000)) << dump();
    const fs::path recording = dlg->Store()->GetText();
    EXPECT_EQ(recording.parent_path(), archive / "Harbour" / "SubFolder");
    EXPECT_TRUE(recording.filename().string().ends_with("_e2e.raw")) << recording;
    RawFileReader reader;
    ASSERT_TRUE(reader.Open(recording)) << reader.Error();
    EXPECT_EQ(reader.RecordCount(), 76u);
    EXPECT_TRUE(fs::exists(dlg->DefaultCfgPath()));
    ASSERT_TRUE(guitest::WaitUntil([&] { return dlg->Store()->GetStatus().ScanState == 0; }, 120000)) << dump();
    guitest::SpinFor(1500);
    dlg->Timer2();
    EXPECT_FALSE(dlg->ScanButton()->Value());
    // The result stays in view after the scan: the bars full and the file named.
    ASSERT_TRUE(guitest::WaitUntil([&] { return !dlg->ScanResultLabel()->text().isEmpty(); }, 30000)) << dump();
    EXPECT_TRUE(dlg->ScanResultLabel()->text().startsWith("Scan complete: " +
                                                          QString::fromStdString(recording.filename().string()) + ", "))
        << dlg->ScanResultLabel()->text().toStdString();
    EXPECT_EQ(dlg->ScansCompleteBar()->value(), 100);
    EXPECT_EQ(dlg->XferCompleteBar()->value(), 100);
    dlg->grab().save(guitest::ScreenshotPath("tarnwick_main_dialog_after_scan.png"));

    // A second, longer scan ended by the emergency stop. A lost link stops the laser and the
    // scan as well, so the link has to outlive the check: it runs until the window is destroyed.
    ClickScan(200, 400);
    ASSERT_TRUE(ScanningWithTheLaserOn()) << dump();
    dlg->EmergencyStopButton()->click();
    EXPECT_TRUE(guitest::WaitUntil([&] { return !dlg->isVisible(); }, 30000)) << "the program ends";
    EXPECT_TRUE(dlg->Exiting());
    ASSERT_TRUE(guitest::WaitUntil([&] {
        const StatusBlock s = dlg->Store()->GetStatus();
        return s.ScanState == 0 && s.LaserOn == 0;
    }, 60000)) << dump();
    EXPECT_TRUE(dlg->Comm()->Connected()) << "the sensor stopped on the commands, not on a lost link";
    // Cut short, not run to its end: the controller's own words, in the day's log.
    EXPECT_TRUE(guitest::WaitUntil([&] { return dailyLog().find("Scan Cancelled") != std::string::npos; }, 30000))
        << dailyLog();
    const std::string daily = dailyLog();
    std::size_t completed = 0;
    for (auto at = daily.find("Scan Complete"); at != std::string::npos; at = daily.find("Scan Complete", at + 1))
        ++completed;
    EXPECT_EQ(completed, 1u) << "only the first scan ran to its end\n" << daily;
    // Stopped on purpose: no acquisition reported as a fault.
    EXPECT_EQ(daily.find("Acquisition ERROR"), std::string::npos) << daily;
    EXPECT_EQ(daily.find("samples were acquired within the time-out"), std::string::npos) << daily;
    guitest::SpinFor(1000);
    EXPECT_EQ(dlg->Comm()->ArchivedCount(), 1u) << "the stopped scan's transfer was cancelled";
    dlg.reset();
}

// "Exit GUI" during a scan: the scan stop goes out and the sensor shows the scan ended before
// the links close, so the controller runs the operator's stop and not a lost link's.
TEST_F(TarnwickWithController, ExitDuringAScanStopsTheScanBeforeTheLinksClose)
{
    ClickScan(200, 400);
    ASSERT_TRUE(ScanningWithTheLaserOn()) << dump();
    const std::size_t consoleFrom = controller.Output().size();
    const auto asked = std::chrono::steady_clock::now();
    dlg->close();  // the "Exit GUI" command; its question is answered Yes
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    EXPECT_FALSE(dlg->isVisible());
    std::cout << "[ figures  ] Exit to the window closed, with the scan stopped: " << took.count() << " ms\n";
    const std::string daily = dailyLog();
    EXPECT_NE(daily.find("Scan stopped before exit"), std::string::npos) << daily;
    EXPECT_NE(daily.find("Stable Platform AzEl Scan Cancelled"), std::string::npos)
        << "the controller's stop text came in before the links closed\n" << daily;
    dlg.reset();  // the links close
    ASSERT_TRUE(guitest::WaitUntil([&] {
        return controller.Output().find("Ethernet Communications lost", consoleFrom) != std::string::npos;
    }, 60000)) << controller.Output();
    EXPECT_EQ(controller.Output().find("Digitizer acquisition failed"), std::string::npos) << controller.Output();
    EXPECT_EQ(controller.Output().find("SCAN CANCELLED"), std::string::npos) << controller.Output();
}

}  // namespace

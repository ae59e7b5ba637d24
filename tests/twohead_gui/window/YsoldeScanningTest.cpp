// Ysolde's main window scanning against two fake heads: every way of ending the program, with any
// dialog open, stops the lasers, closes the archive and ends the event loop; an emergency stop
// or a head that drops out leaves the panel stopped and the archive closed; the start-of-lasers
// alarm; the Archive lamp and button against what the archive does; enabling and disabling a
// head in the address dialog.
#include "guikit/ToneSink.h"
#include "tests/guikit/GuiTestSupport.h"
#include "tests/support/LaserDataPackets.h"
#include "tests/support/NXFakeHead.h"
#include "tests/twohead_gui/window/YsoldeLogFixture.h"
#include "twohead_gui/CommSubsystem.h"
#include "twohead_gui/window/ConfirmDialogs.h"
#include "twohead_gui/window/ControlDlg.h"
#include "twohead_gui/window/EcStatusDlg.h"
#include "twohead_gui/window/SettingsDialogs.h"
#include "twohead_gui/window/StatusDlg.h"
#include "guikit/CColorListBox.h"
#include "twohead_gui/window/YsoldeDlg.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

using namespace std::chrono_literals;
using ysolde::CYsoldeDlg;
using ysolde::ControlDlg;

namespace {

constexpr int kLinkWaitMs = 60000;
constexpr int kEndBoundMs = 60000;

class RecordingTones final : public guikit::ToneSink {
public:
    void Tone(uint32_t frequencyHz, uint32_t durationMs) override
    {
        std::lock_guard lock(lock_);
        tones_.emplace_back(frequencyHz, durationMs);
    }
    std::vector<std::pair<uint32_t, uint32_t>> Tones() const
    {
        std::lock_guard lock(lock_);
        return tones_;
    }

private:
    mutable std::mutex lock_;
    std::vector<std::pair<uint32_t, uint32_t>> tones_;
};

template <class T>
T* FindChild(QWidget& parent, const char* name)
{
    T* widget = parent.findChild<T*>(name);
    EXPECT_NE(widget, nullptr) << name;
    return widget;
}

class YsoldeScanning : public YsoldeRoot {
protected:
    void SetUp() override
    {
        YsoldeRoot::SetUp();
        for (auto& head : heads_) {
            head = std::make_unique<NXFakeHead>();
            ASSERT_TRUE(head->HasPorts());
            ASSERT_TRUE(head->Start());
        }
        dataFolder_ = root_.Path() / "DATA";
        std::filesystem::create_directories(dataFolder_);
    }
    void TearDown() override
    {
        dlg_.reset();
        YsoldeRoot::TearDown();
    }

    CYsoldeDlg::Options HeadOptions(const std::string& job)
    {
        CYsoldeDlg::Options options;
        options.autoArchive = true;
        options.archive.dataFolder = dataFolder_;
        options.archive.jobFolder = job;
        options.archive.minFreeBytes = 0;
        options.tones = tones_;
        for (int h = 0; h < 2; ++h)
            options.ports[h] = {heads_[h]->DataPort(), heads_[h]->ControlPort(), heads_[h]->TextPort()};
        return options;
    }

    void Open(const std::string& job) { dlg_ = std::make_unique<CYsoldeDlg>(HeadOptions(job)); }

    bool WaitSystemOk() { return guitest::WaitUntil([&] { return dlg_->SystemOk(); }, kLinkWaitMs); }

    // The last configuration head `h` (1, 2) received starts (1) or stops (0) its laser.
    bool LastStart(int h, uint8_t start) const
    {
        const auto configs = heads_[h - 1]->Configs();
        return !configs.empty() && configs.back().start == start;
    }
    bool WaitLastStart(int h, uint8_t start)
    {
        return guitest::WaitUntil([&] { return LastStart(h, start); }, kLinkWaitMs);
    }

    // Start Scan, taken by both heads (or by the one head `only`).
    void StartScan(int only = 0)
    {
        dlg_->Panel().StartStop();
        ASSERT_TRUE(dlg_->Panel().LasersOn());
        for (int h = 1; h <= 2; ++h) {
            if (only == 0 || only == h) {
                ASSERT_TRUE(WaitLastStart(h, 1)) << "head " << h;
            }
        }
    }

    // A packet of scan lines from head `h` at `s` seconds after 12:00; true once the window
    // took it.
    bool SendLines(int h, int s)
    {
        const TimeTag time = WireTime(2026, 1, 31, 12, static_cast<uint8_t>(s / 60), static_cast<uint8_t>(s % 60));
        return heads_[h - 1]->SendLaserData(LaserDataPacket(h, 100, 1, {time}), 30s);
    }

    size_t ArchiveFiles(const std::string& job) const
    {
        size_t n = 0;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(dataFolder_ / job, ec))
            n += entry.path().extension() == ".raa" ? 1 : 0;
        return n;
    }

    QPushButton* PanelButton(const char* name) { return FindChild<QPushButton>(dlg_->Panel(), name); }

    std::array<std::unique_ptr<NXFakeHead>, 2> heads_;
    std::shared_ptr<RecordingTones> tones_ = std::make_shared<RecordingTones>();
    std::filesystem::path dataFolder_;
    std::unique_ptr<CYsoldeDlg> dlg_;
};

enum class Way { PanelX, WindowClose, Enter, Signal };
enum class Shown { None, Diagnostics, Archive, Address, Graph, GuiConfig, Sensor, All };

}  // namespace

TEST_F(YsoldeScanning, EveryWayOfEndingStopsTheLasersClosesTheArchiveAndEndsTheLoop)
{
    const struct Case {
        const char* name;
        Shown open;
        Way way;
    } cases[] = {
        {"diagnostics, YES", Shown::Diagnostics, Way::PanelX},
        {"archive dialog, YES", Shown::Archive, Way::PanelX},
        {"address dialog, window manager's close then YES", Shown::Address, Way::WindowClose},
        {"graph dialog, Enter", Shown::Graph, Way::Enter},
        {"GUI configuration dialog, SIGTERM", Shown::GuiConfig, Way::Signal},
        {"sensor dialog, YES", Shown::Sensor, Way::PanelX},
        {"diagnostics, SIGTERM", Shown::Diagnostics, Way::Signal},
        {"every dialog, window manager's close then YES", Shown::All, Way::WindowClose},
        {"no dialog, SIGTERM", Shown::None, Way::Signal},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string job = "JOB" + std::to_string(++n);
        Open(job);
        ASSERT_TRUE(WaitSystemOk());
        ASSERT_TRUE(dlg_->Links()->ArchiveSwitch());
        StartScan();
        ASSERT_TRUE(SendLines(1, 1));
        ASSERT_TRUE(guitest::WaitUntil([&] { return dlg_->Links()->Archive().FileOpen(); }));
        ControlDlg& panel = dlg_->Panel();
        std::vector<QWidget*> dialogs;
        const auto open = [&](Shown which) { return c.open == which || c.open == Shown::All; };
        if (open(Shown::Diagnostics)) {
            panel.OpenDiagnostics();
            ASSERT_NE(panel.StatusDialog(), nullptr);
            ASSERT_TRUE(panel.StatusDialog()->isVisible());
        }
        if (open(Shown::Archive))
            dialogs.push_back(&panel.OpenArchiveDialog());
        if (open(Shown::Address))
            dialogs.push_back(&panel.OpenAddressDialog());
        if (open(Shown::Graph))
            dialogs.push_back(&panel.OpenGraphDialog());
        if (open(Shown::GuiConfig))
            dialogs.push_back(&panel.OpenGuiConfigDialog());
        if (open(Shown::Sensor))
            dialogs.push_back(&panel.OpenSensorDialog());
        for (QWidget* dialog : dialogs) {
            ASSERT_TRUE(dialog->isVisible());
        }
        if (c.way == Way::Signal) {
            ASSERT_TRUE(dlg_->EndOnConsoleSignals());
        }

        // The end runs inside the program's own event loop, which must return.
        const auto yes = [&] {
            ysolde::AreYouSureDlg* ask = dlg_->CloseDialog();
            ASSERT_NE(ask, nullptr);
            ASSERT_TRUE(ask->isVisible());
            QTest::mouseClick(ask->YesButton(), Qt::LeftButton);
        };
        QTimer::singleShot(0, dlg_.get(), [&] {
            switch (c.way) {
            case Way::PanelX: QTest::mouseClick(PanelButton("sizeX"), Qt::LeftButton); yes(); break;
            case Way::WindowClose: dlg_->close(); yes(); break;
            case Way::Enter: QTest::keyClick(dlg_.get(), Qt::Key_Return); break;
            case Way::Signal: std::raise(SIGTERM); break;
            }
        });
        QTimer bound;
        bound.setSingleShot(true);
        QObject::connect(&bound, &QTimer::timeout, [] { QCoreApplication::exit(99); });
        bound.start(kEndBoundMs);
        EXPECT_EQ(QCoreApplication::exec(), 0) << "the event loop did not end";
        bound.stop();

        EXPECT_TRUE(dlg_->Ended());
        EXPECT_FALSE(dlg_->isVisible());
        EXPECT_TRUE(guitest::WaitUntil([&] { return panel.StatusDialog() == nullptr; }));
        for (QWidget* dialog : dialogs)
            EXPECT_FALSE(dialog->isVisible()) << dialog->windowTitle().toStdString();
        // What the heads were sent: a stop after the start.
        for (int h = 1; h <= 2; ++h)
            EXPECT_TRUE(WaitLastStart(h, 0)) << "head " << h << " was not commanded off";
        EXPECT_FALSE(dlg_->Links()->Archive().FileOpen());
        EXPECT_FALSE(dlg_->Links()->ArchiveSwitch());
        EXPECT_EQ(ArchiveFiles(job), 1u);
        // Lines still arriving before the process ends open no new file.
        ASSERT_TRUE(SendLines(1, 30));
        guitest::SpinFor(200);
        EXPECT_FALSE(dlg_->Links()->Archive().FileOpen());
        EXPECT_EQ(ArchiveFiles(job), 1u);
        dlg_.reset();
    }
}

TEST_F(YsoldeScanning, EStopAndAHeadDropOutLeaveThePanelStoppedAndTheArchiveClosed)
{
    Open("JOB");
    ASSERT_TRUE(WaitSystemOk());
    ControlDlg& panel = dlg_->Panel();
    QPushButton* startScan = PanelButton("startScan");

    // The start sounds the alarm: three short tones and a long one at 2100 Hz.
    StartScan();
    const std::vector<std::pair<uint32_t, uint32_t>> alarm = {{2100, 250}, {2100, 250}, {2100, 250}, {2100, 900}};
    EXPECT_TRUE(guitest::WaitUntil([&] { return tones_->Tones().size() >= alarm.size(); }));
    EXPECT_EQ(tones_->Tones(), alarm);
    ASSERT_TRUE(SendLines(1, 1));
    ASSERT_TRUE(guitest::WaitUntil([&] { return dlg_->Links()->Archive().FileOpen(); }));
    EXPECT_EQ(startScan->text(), "Stop Scan");
    EXPECT_EQ(panel.LiveLampState(), ControlDlg::kGreen);
    dlg_->grab().save(guitest::ScreenshotPath("ysolde_scanning.png"));

    // EStop: stopped at once, archive file closed, the next press starts again.
    QTest::mouseClick(panel.EStopButton(), Qt::LeftButton);
    EXPECT_FALSE(panel.LasersOn());
    EXPECT_EQ(startScan->text(), "Start Scan");
    EXPECT_EQ(FindChild<QLabel>(panel, "laserState")->text(), "Laser Off");
    EXPECT_EQ(panel.LiveLampState(), ControlDlg::kGrey);
    EXPECT_FALSE(dlg_->Links()->Archive().FileOpen());
    ASSERT_TRUE(WaitLastStart(1, 0));
    ASSERT_TRUE(WaitLastStart(2, 0));
    ASSERT_TRUE(guitest::WaitUntil([&] { return !dlg_->EStop().Pending(); }, kLinkWaitMs));
    QTest::mouseClick(startScan, Qt::LeftButton);
    EXPECT_TRUE(panel.LasersOn());
    ASSERT_TRUE(WaitLastStart(1, 1));
    ASSERT_TRUE(WaitLastStart(2, 1));
    ASSERT_TRUE(SendLines(1, 2));
    ASSERT_TRUE(guitest::WaitUntil([&] { return dlg_->Links()->Archive().FileOpen(); }));

    // Head 2 drops out: head 1 is commanded off, the panel shows the stop, the file is closed.
    heads_[1]->Kill();
    ASSERT_TRUE(guitest::WaitUntil([&] { return !panel.LasersOn(); }, kLinkWaitMs));
    EXPECT_EQ(startScan->text(), "Start Scan");
    EXPECT_EQ(panel.LiveLampState(), ControlDlg::kGrey);
    EXPECT_FALSE(dlg_->Links()->Archive().FileOpen());
    EXPECT_TRUE(WaitLastStart(1, 0));
    EXPECT_GE(FindLine("Head 2 dropped out: commanding lasers off."), 0);
    ASSERT_TRUE(guitest::WaitUntil([&] { return panel.ArchiveLampState() == ControlDlg::kRed; }, kLinkWaitMs));
    dlg_->grab().save(guitest::ScreenshotPath("ysolde_head2_dropped_out.png"));
    // Back again: the next press starts both heads.
    ASSERT_TRUE(heads_[1]->Start());
    ASSERT_TRUE(WaitSystemOk());
    StartScan();
}

TEST_F(YsoldeScanning, ArchiveLampAndButtonFollowTheArchive)
{
    Open("JOB");
    ControlDlg& panel = dlg_->Panel();
    QPushButton* button = PanelButton("archive");
    // Archiving from the start: green at once, the button pressed.
    EXPECT_TRUE(dlg_->Links()->ArchiveSwitch());
    EXPECT_EQ(panel.ArchiveLampState(), ControlDlg::kGreen);
    EXPECT_TRUE(button->isChecked());
    ASSERT_TRUE(WaitSystemOk());

    // The operator's switch.
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_FALSE(dlg_->Links()->ArchiveSwitch());
    EXPECT_EQ(panel.ArchiveLampState(), ControlDlg::kRed);
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(panel.ArchiveLampState(), ControlDlg::kGreen);

    // A lost link switches archiving off (red) until the head is back.
    heads_[0]->Kill();
    ASSERT_TRUE(guitest::WaitUntil([&] { return panel.ArchiveLampState() == ControlDlg::kRed; }, kLinkWaitMs));
    EXPECT_FALSE(button->isChecked());
    EXPECT_FALSE(dlg_->Links()->ArchiveSwitch());
    ASSERT_TRUE(heads_[0]->Start());
    ASSERT_TRUE(guitest::WaitUntil([&] { return panel.ArchiveLampState() == ControlDlg::kGreen; }, kLinkWaitMs));
    EXPECT_TRUE(button->isChecked());
    ASSERT_TRUE(WaitSystemOk());

    // Files roll over (60 s each) under a green lamp.
    StartScan();
    ASSERT_TRUE(SendLines(1, 0));
    ASSERT_TRUE(guitest::WaitUntil([&] { return dlg_->Links()->Archive().FileOpen(); }));
    const std::string first = dlg_->Links()->Archive().CurrentFile();
    ASSERT_TRUE(SendLines(1, 70));
    ASSERT_TRUE(guitest::WaitUntil([&] { return dlg_->Links()->Archive().CurrentFile() != first; }));
    EXPECT_EQ(ArchiveFiles("JOB"), 2u);
    guitest::SpinFor(1100);
    EXPECT_EQ(panel.ArchiveLampState(), ControlDlg::kGreen);

    // The archive dialog's settings reach the archive at once, for the next file.
    ysolde::ArchiveDlg& archiveDialog = panel.OpenArchiveDialog();
    FindChild<QLineEdit>(archiveDialog, "c1077")->setText("TAGGED");
    QTest::mouseClick(archiveDialog.OkButton(), Qt::LeftButton);
    EXPECT_EQ(dlg_->Links()->Archive().Settings().fileTag, "TAGGED");
    EXPECT_GE(FindLine("Archive settings changed: the open file keeps its name and length; the next file takes them."), 0);
    dlg_->Panel().StartStop();  // stop: the file closes
    StartScan();
    ASSERT_TRUE(SendLines(1, 5));
    ASSERT_TRUE(guitest::WaitUntil([&] { return dlg_->Links()->Archive().FileOpen(); }));
    EXPECT_NE(dlg_->Links()->Archive().CurrentFile().find("TAGGED"), std::string::npos);
}

TEST_F(YsoldeScanning, AnArchiveFileThatCannotBeOpenedTurnsTheSwitchOffAndSaysWhy)
{
    // The job folder cannot be made: a plain file stands where it would go.
    std::ofstream(dataFolder_ / "BLOCKED") << "not a folder";
    Open("BLOCKED");
    ControlDlg& panel = dlg_->Panel();
    QPushButton* button = PanelButton("archive");
    ASSERT_TRUE(WaitSystemOk());
    ASSERT_EQ(panel.ArchiveLampState(), ControlDlg::kGreen);
    StartScan();
    ASSERT_TRUE(SendLines(1, 1));
    ASSERT_TRUE(guitest::WaitUntil([&] { return panel.ArchiveLampState() == ControlDlg::kRed; }));
    EXPECT_FALSE(button->isChecked());
    EXPECT_FALSE(button->toolTip().isEmpty());
    EXPECT_FALSE(dlg_->Links()->ArchiveSwitch());
    EXPECT_GE(FindLine("ERROR - Archiving switched off: no archive file could be opened"), 0);
    guitest::WaitUntil([&] { return dlg_->Messages().List().GetCount() > 0 && FindLine("Archiving switched off") >= 0; });
    guitest::SpinFor(300);  // the message window drains every 250 ms
    dlg_->grab().save(guitest::ScreenshotPath("ysolde_archive_open_failure.png"));
    // It stays off: the lines after it open nothing and the lamp stays red.
    ASSERT_TRUE(SendLines(1, 2));
    guitest::SpinFor(1200);
    EXPECT_EQ(panel.ArchiveLampState(), ControlDlg::kRed);
    EXPECT_FALSE(dlg_->Links()->Archive().FileOpen());
}

TEST_F(YsoldeScanning, AHeadDisabledInTheAddressDialogLeavesAOneHeadSensor)
{
    for (int failed : {2, 1}) {
        SCOPED_TRACE(failed);
        const int other = 3 - failed;
        const std::string job = "JOB" + std::to_string(failed);
        Open(job);
        ASSERT_TRUE(WaitSystemOk());
        ControlDlg& panel = dlg_->Panel();
        heads_[failed - 1]->Kill();
        ASSERT_TRUE(guitest::WaitUntil([&] { return !dlg_->SystemOk(); }, kLinkWaitMs));
        EXPECT_EQ(panel.LampState(ysolde::kLampSensorOk), ControlDlg::kRed);
        // The lost link switched archiving off.
        ASSERT_TRUE(guitest::WaitUntil([&] { return panel.ArchiveLampState() == ControlDlg::kRed; }, kLinkWaitMs));

        // Unticked in the address dialog: Sensor OK at once, no waiting for the next second.
        ysolde::EcIpAddressDlg& dialog = panel.OpenAddressDialog();
        FindChild<QCheckBox>(dialog, failed == 1 ? "c1245" : "c1246")->setChecked(false);
        QTest::mouseClick(dialog.OkButton(), Qt::LeftButton);
        EXPECT_TRUE(dlg_->SystemOk());
        EXPECT_EQ(panel.LampState(ysolde::kLampSensorOk), ControlDlg::kGreen);

        // The other head scans and archives alone: the archive switch the lost link turned off
        // comes back without the disabled head.
        ASSERT_TRUE(guitest::WaitUntil([&] { return panel.ArchiveLampState() == ControlDlg::kGreen; }, kLinkWaitMs));
        EXPECT_TRUE(dlg_->Links()->ArchiveSwitch());
        const size_t configsBefore = heads_[failed - 1]->Configs().size();
        StartScan(other);
        ASSERT_TRUE(SendLines(other, 1));
        ASSERT_TRUE(guitest::WaitUntil([&] { return dlg_->Links()->Archive().FileOpen(); }));
        EXPECT_EQ(ArchiveFiles(job), 1u);
        guitest::SpinFor(1200);  // a few one-second checks: the disabled head does not stop the scan
        EXPECT_TRUE(panel.LasersOn());
        EXPECT_EQ(heads_[failed - 1]->Configs().size(), configsBefore);
        dlg_->grab().save(guitest::ScreenshotPath(("ysolde_one_head_" + std::to_string(other) + ".png").c_str()));

        // Ticked again with the head back: both heads again.
        panel.StartStop();
        ASSERT_TRUE(heads_[failed - 1]->Start());
        FindChild<QCheckBox>(panel.OpenAddressDialog(), failed == 1 ? "c1245" : "c1246")->setChecked(true);
        QTest::mouseClick(dialog.OkButton(), Qt::LeftButton);
        ASSERT_TRUE(WaitSystemOk());
        StartScan();
        dlg_.reset();
    }
}

TEST_F(YsoldeScanning, AHeadLeftOutAtStartUpIsConnectedWhenEnabled)
{
    CYsoldeDlg::Options options = HeadOptions("JOB");
    options.headEnabled = {true, false};
    dlg_ = std::make_unique<CYsoldeDlg>(options);
    ASSERT_TRUE(WaitSystemOk());
    guitest::SpinFor(600);
    EXPECT_TRUE(heads_[1]->Accepted().empty());
    ysolde::EcIpAddressDlg& dialog = dlg_->Panel().OpenAddressDialog();
    FindChild<QCheckBox>(dialog, "c1246")->setChecked(true);
    QTest::mouseClick(dialog.OkButton(), Qt::LeftButton);
    ASSERT_TRUE(guitest::WaitUntil([&] { return dlg_->Links()->HeadLinksUp(2) && dlg_->SystemOk(); }, kLinkWaitMs));
    StartScan();
    dlg_->Panel().StartStop();
    ASSERT_TRUE(WaitLastStart(2, 0));

    // Disabled while it is still connected: it is let go and gets no start (a stop at most),
    // the other head scans.
    const size_t configsBefore = heads_[1]->Configs().size();
    FindChild<QCheckBox>(dlg_->Panel().OpenAddressDialog(), "c1246")->setChecked(false);
    QTest::mouseClick(dialog.OkButton(), Qt::LeftButton);
    StartScan(1);
    guitest::SpinFor(600);
    const auto configs = heads_[1]->Configs();
    for (size_t i = configsBefore; i < configs.size(); ++i)
        EXPECT_EQ(configs[i].start, 0) << i;
}

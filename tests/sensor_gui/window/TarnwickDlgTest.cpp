// Tarnwick's main window on the offscreen platform: the laser safety gate, the start-up in its
// order with its parameter cases, the message window, the keyboard and exit paths, the scan
// start as a fake controller sees it, the status display bound to its controls, the emergency
// stop with the link up and down, the pan-tilt move, the script button and the script thread's
// queued calls, and the single-instance lock.
#include "sensor_gui/window/TarnwickDlg.h"
#include "sensor_gui/window/InstrumentPower.h"
#include "sensor_gui/window/ManualMode.h"
#include "sensor_gui/window/ScriptDlg.h"
#include "sensor_gui/window/TarnwickDialogs.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QCompleter>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QStringListModel>
#include <QTest>
#include <QTimer>
#include <QToolTip>
#include <QWindow>
#include <QPainter>
#include <QPointer>

#include <algorithm>
#include <atomic>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <type_traits>
#include <vector>

#include <poll.h>

#include "guikit/AppMessage.h"
#include "guikit/CColorListBox.h"
#include "guikit/CLabel.h"
#include "guikit/NumericEdit.h"
#include "guikit/StatusLog.h"
#include "guikit/TwoStateButton.h"
#include "platform/Clock.h"
#include "platform/PathMap.h"
#include "platform/Socket.h"
#include "protocol/CommandIds.h"
#include "protocol/ECCmdPacket.h"
#include "protocol/EmergencyShutdownPacket.h"
#include "protocol/FullCFGPacket.h"
#include "protocol/StatusPacket.h"
#include "sensor_gui/StatusStore.h"
#include "sensor_gui/TopsideParams.h"
#include "sensor_gui/window/LaserSafetyCertDlg.h"
#include "sensor_gui/window/PopupClearance.h"
#include "sensor_gui/window/SingleInstanceGuard.h"
#include "sensor_gui/window/StopKeeper.h"
#include "sensor_gui/window/TarnwickWidgets.h"
#include "tests/guikit/GuiTestSupport.h"
#include "tests/sensor_gui/FakeController.h"
#include "tests/support/FullFileSystem.h"
#include "tests/support/TempDir.h"
#include "utils/AtomicFileWriter.h"

namespace {

namespace fs = std::filesystem;
using namespace pantiltbits;
using Dlg = CTarnwick_TestDlg;

// The message boxes the window showed, answered from a table (a question not in it: No); the
// texts in `real` are shown as the program shows them, in a box the operator answers.
struct Boxes {
    std::vector<std::string> shown;
    std::map<std::string, bool> answers;
    std::set<std::string> real;
    LogMessageBox::Presenter Presenter()
    {
        return [this](QWidget* parent, const QString& text, LogMessageBox::Type type) {
            shown.push_back(text.toStdString());
            if (real.count(text.toStdString()))
                return LogMessageBox::ShowBox(parent, text, type);
            if (whileUp)
                whileUp(text.toStdString());
            if (type != LogMessageBox::Type::YesNo)
                return LogMessageBox::kIdOk;
            auto it = answers.find(text.toStdString());
            return it != answers.end() && it->second ? LogMessageBox::kIdYes : LogMessageBox::kIdNo;
        };
    }
    int Count(const std::string& text) const { return static_cast<int>(std::count(shown.begin(), shown.end(), text)); }
    std::function<void(const std::string&)> whileUp;  // looks at the windows while a box is up
};

// A stand-in for the pan/tilt control, manual mode and script dialogs: records what the main
// window asks of them.
struct FakeSecondary final : SecondaryDialogs {
    std::vector<std::string> calls;
    bool powered = false;
    bool scriptRunning = false;
    bool scriptVisible = false;
    float requestedPan = 0.0f, requestedTilt = 0.0f;
    void PanTiltSetStatus(const StatusBlock&) override { ++statuses; }
    void PanTiltTakeFlags(const StatusBlock&) override { calls.push_back("PanTiltTakeFlags"); }
    void PanTiltSetStowed(bool s) override { calls.push_back(s ? "stowed" : "not stowed"); }
    void PanTiltShowModal() override { calls.push_back("PanTiltShowModal"); }
    bool PanTiltPowered() override { return powered; }
    void ManualModeShowModal() override { calls.push_back("ManualModeShowModal"); }
    bool ScriptIsRunning() override { return scriptRunning; }
    void ScriptRequestRun(bool run) override { calls.push_back(run ? "run" : "stop request"); }
    void ScriptSetPanTiltEnabled(bool on) override { calls.push_back(on ? "pan-tilt on" : "pan-tilt off"); }
    void ScriptGetRequestedPanTilt(float& pan, float& tilt) override { pan = requestedPan, tilt = requestedTilt; }
    void ScriptFillFullCFG(FullCFG& cfg) override { cfg.Scanner.PointsPerLine = 150; }
    bool ScriptWindowVisible() override { return scriptVisible; }
    void ScriptShowWindow() override { calls.push_back("ScriptShowWindow"); }
    void RequestsDropped(const std::vector<CmdRequest>& dropped) override
    {
        for (const CmdRequest& r : dropped)
            calls.push_back("dropped " + RequestName(r));
    }
    int statuses = 0;
};

// Sends the current status block every 100 ms on the fake controller's status link.
class StatusPump {
public:
    explicit StatusPump(FakeController& peer) : peer_(peer), thread_([this] { Run(); }) {}
    ~StatusPump()
    {
        stop_ = true;
        thread_.join();
    }
    void Set(const StatusBlock& block)
    {
        std::lock_guard<std::mutex> hold(mutex_);
        block_ = block;
    }

private:
    void Run()
    {
        while (!stop_) {
            StatusPacket packet;
            {
                std::lock_guard<std::mutex> hold(mutex_);
                packet.SetStatus(block_);
            }
            peer_.Send(packet);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    FakeController& peer_;
    std::mutex mutex_;
    StatusBlock block_{};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Sent {
    uint16_t type = 0;
    uint8_t command = 0;
    ECCmd cmd{};
    FullCFG cfg{};
};

std::optional<Sent> NextSent(FakeController& peer)
{
    auto packet = peer.Next(std::chrono::seconds(30));
    if (!packet)
        return std::nullopt;
    Sent sent;
    sent.type = packet->header.GetType();
    if (sent.type == PACKET_EC_CMD) {
        ECCmdPacket command;
        if (command.Parse(packet->bytes) == PacketResult::Ok) {
            sent.cmd = command.GetCommand();
            sent.command = sent.cmd.CommandId;
        }
    } else if (sent.type == PACKET_FULL_CFG) {
        FullCFGPacket full;
        if (full.Parse(packet->bytes) == PacketResult::Ok)
            sent.cfg = full.GetCFG();
    }
    return sent;
}

// Reads what the window sends until a command with this id arrives; the packets before it go
// to `before`.
std::optional<Sent> SkipToCommand(FakeController& peer, EcCommand id, std::vector<Sent>* before = nullptr)
{
    for (int i = 0; i < 50; ++i) {
        auto sent = NextSent(peer);
        if (!sent)
            return std::nullopt;
        if (sent->type == PACKET_EC_CMD && sent->command == ToByte(id))
            return sent;
        if (before)
            before->push_back(*sent);
    }
    return std::nullopt;
}

class MainDialogTest : public ::testing::Test {
protected:
    void WriteParams(const std::vector<std::string>& lines, bool withAddress = true)
    {
        std::ofstream out(paramFile);
        if (withAddress)
            out << "EC_IP = \"127.0.0.1\"\n";
        out << "RAW_ARCHIVE_PATH = \"" << (root.Path() / "archive").string() << "\"\n";
        for (const std::string& line : lines)
            out << line << "\n";
    }

    // A window whose certification is answered with `password` (empty: "Do Not Accept").
    // `dialogs`: the program's real dialogs instead of the recording stand-in.
    std::unique_ptr<Dlg> Make(const std::string& password = "q7", bool startLink = true, uint16_t port = 0,
                              SecondaryDialogsFactory dialogs = {})
    {
        Dlg::Options options;
        options.guiParamFile = paramFile;
        options.comm.basePort = port ? port : peer.BasePort();
        options.comm.retryMs = 100;
        options.secondaryDialogs = dialogs ? std::move(dialogs)
                                           : [this](SecondaryDialogs::Context& context) -> std::unique_ptr<SecondaryDialogs> {
            EXPECT_EQ(&context.scriptHost, static_cast<ScriptHost*>(dialog));
            auto fake = std::make_unique<FakeSecondary>();
            secondary = fake.get();
            return fake;
        };
        options.messageBoxes = boxes.Presenter();
        options.certify = [this, password](LaserSafetyCertDlg& cert) {
            if (beforeCertify)
                beforeCertify();
            QTimer::singleShot(0, &cert, [this, &cert, password] {
                if (!certifyAttempts.empty()) {
                    for (const std::string& attempt : certifyAttempts) {
                        if (!cert.isVisible())
                            break;
                        cert.PasswordField()->clear();
                        QTest::keyClicks(cert.PasswordField(), QString::fromStdString(attempt));
                        cert.AcceptButton()->click();
                    }
                    return;
                }
                if (password.empty()) {
                    cert.DoNotAcceptButton()->click();
                    return;
                }
                QTest::keyClicks(cert.PasswordField(), QString::fromStdString(password));
                cert.AcceptButton()->click();
            });
            return cert.DoModal();
        };
        if (!realPassword)
            options.factoryPassword = [](PasswordDlg&) { return 1; };
        options.chooseScanCfg = chooseScanCfg;
        options.exitPauseMs = 0;
        options.startLink = startLink;
        auto made = std::make_unique<Dlg>(std::move(options));
        dialog = made.get();
        return made;
    }

    // Passwords typed into the certification one after another, in place of Make's one.
    std::vector<std::string> certifyAttempts;
    // Looks at the window as the certification opens.
    std::function<void()> beforeCertify;
    // The factory password dialog itself instead of an accepted password.
    bool realPassword = false;

    // Shows the window and waits until the start-up has run.
    void Open(Dlg& dlg)
    {
        dlg.resize(1180, 800);
        dlg.show();
        ASSERT_TRUE(guitest::WaitUntil([&] { return dlg.StartupDone(); }, 30000)) << ::testing::PrintToString(boxes.shown);
    }

    // Opens the window connected to the fake controller, which then sends `status` every 100 ms.
    void OpenConnected(Dlg& dlg, const StatusBlock& status)
    {
        std::atomic<bool> accepted{false};
        std::thread acceptor([&] { accepted = peer.Accept(); });
        Open(dlg);
        const bool connected = guitest::WaitUntil([&] { return accepted.load() && dlg.Comm()->Connected(); }, 60000);
        if (!accepted)
            peer.Drop();
        acceptor.join();
        ASSERT_TRUE(connected);
        pump = std::make_unique<StatusPump>(peer);
        pump->Set(status);
        ASSERT_TRUE(guitest::WaitUntil([&] { return dlg.Store()->GetStatus().Initialised == status.Initialised &&
                                                    dlg.View() && secondary && secondary->statuses > 0; },
                                       30000));
    }

    std::vector<std::string> MessageWindowLines(Dlg& dlg)
    {
        dlg.Timer2();
        std::vector<std::string> lines;
        for (int i = 0; i < dlg.MessageWindow()->GetCount(); ++i)
            lines.push_back(dlg.MessageWindow()->GetText(i).toStdString());
        return lines;
    }

    void TearDown() override
    {
        pump.reset();
        peer.Drop();
    }

    ScopedKvdRoot root;
    fs::path paramFile = root.Path() / "params_tarnwick.cfg";
    FakeController peer;
    Boxes boxes;
    FakeSecondary* secondary = nullptr;
    Dlg* dialog = nullptr;
    std::function<QString(QWidget*, bool, const QString&)> chooseScanCfg;
    std::unique_ptr<StatusPump> pump;
};

StatusBlock Ready(uint8_t panTilt = kPowered | kInitComplete | kHomed)
{
    StatusBlock s;
    s.Initialised = 1;
    s.OpticsState = 33;
    s.PanTiltStatus = panTilt;
    s.PanTiltModel = 1;
    return s;
}

TEST_F(MainDialogTest, CertificationRefusedEndsTheProgramWithoutAnyConnection)
{
    // A listener of our own as the controller: it must never see a connection attempt.
    auto listener = platform::Socket::Listen("127.0.0.1", 0, 4);
    ASSERT_TRUE(listener);
    WriteParams({});
    auto dlg = Make("", true, listener->LocalPort());
    dlg->show();
    ASSERT_TRUE(guitest::WaitUntil([&] { return !dlg->isVisible(); }, 30000));
    EXPECT_TRUE(dlg->Exiting());
    EXPECT_FALSE(dlg->StartupDone());
    EXPECT_EQ(dlg->Comm(), nullptr) << "nothing that talks to the sensor was created";
    EXPECT_EQ(boxes.shown, std::vector<std::string>{"Unable to start Brennic GUI, exiting ... "})
        << "no exit question";
    EXPECT_FALSE(fs::exists(root.Path() / "C" / "KVD" / "CFG" / "default.cfg"));
    guitest::SpinFor(300);
    pollfd pending{listener->Fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&pending, 1, 200), 0) << "the controller saw a connection";
}

// EMERGENCY STOP pressed while the certification is open, before anything talks to the sensor:
// the click is taken, and the operator is told that there is nothing to stop yet; the
// certification stays open, and once answered the program starts as ever.
TEST_F(MainDialogTest, TheStopPressedDuringTheCertificationSaysThereIsNothingToStopYet)
{
    WriteParams({});
    bool certificationOpen = false;
    int boxesAfterTheClick = -1;
    beforeCertify = [&] {
        // Before the certification's answer (queued after this).
        QTimer::singleShot(0, dialog, [&] {
            for (QWidget* w : QApplication::topLevelWidgets())
                certificationOpen = certificationOpen || (w->isVisible() && w->inherits("LaserSafetyCertDlg"));
            QTest::mouseClick(dialog->EmergencyStopButton(), Qt::LeftButton);
            boxesAfterTheClick = static_cast<int>(boxes.shown.size());
        });
    };
    auto dlg = Make("q7", false);
    Open(*dlg);
    EXPECT_TRUE(certificationOpen);
    EXPECT_EQ(boxesAfterTheClick, 1);
    EXPECT_EQ(boxes.Count(MainCommands::kNothingToStopText), 1) << ::testing::PrintToString(boxes.shown);
    EXPECT_EQ(boxes.Count(MainCommands::kEmergencyNotConfirmedText), 0);
    EXPECT_FALSE(dlg->Exiting());
    EXPECT_FALSE(dlg->EmergencyPending());
    EXPECT_FALSE(dlg->EmergencyStopButton()->Value()) << "the stop is ready for the next press";
    EXPECT_EQ(dlg->windowTitle(), Dlg::Title(false));
    // Kept for the log, which begins after the certification.
    const auto lines = MessageWindowLines(*dlg);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("Emergency Stop: there is nothing to stop yet.") != std::string::npos; }),
              1)
        << ::testing::PrintToString(lines);
}

// The certification comes before the logger exists; its failed attempts reach the day's log
// all the same, whether the program goes on or ends, and never with the text typed.
TEST_F(MainDialogTest, FailedCertificationAttemptsAreLoggedWithoutWhatWasTyped)
{
    WriteParams({});
    certifyAttempts = {"guess-one", "q7"};
    {
        auto dlg = Make("q7", false);
        Open(*dlg);
        const auto lines = MessageWindowLines(*dlg);
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& l) {
                                    return l.find("Laser safety certification: wrong password entered (failed attempt 1)") !=
                                           std::string::npos;
                                }),
                  1)
            << ::testing::PrintToString(lines);
    }
    certifyAttempts = {"guess-two", "guess-three", "guess-four", "guess-five"};
    auto dlg = Make("q7", false);
    dlg->show();
    ASSERT_TRUE(guitest::WaitUntil([&] { return !dlg->isVisible(); }, 30000));
    EXPECT_FALSE(dlg->StartupDone());
    const std::string daily = guitest::ReadDayLog(root.Path());
    EXPECT_NE(daily.find("(failed attempt 4)"), std::string::npos) << daily;
    EXPECT_NE(daily.find("Unable to start Brennic GUI"), std::string::npos) << daily;
    for (const char* typed : {"guess-one", "guess-two", "guess-three", "guess-four", "guess-five"})
        EXPECT_EQ(daily.find(typed), std::string::npos) << typed;
}

// The key control password may be kept in the parameter file as its digest.
TEST_F(MainDialogTest, CertificationTakesThePasswordWhoseDigestTheParameterFileHolds)
{
    WriteParams({"TARNWICK_PASSWORD = \"sha256:C9c7ahpcaM8211MQfAGRL1CrHVk1wvxhefN82qPFo68=\""});
    auto dlg = Make("q7", false);
    Open(*dlg);
    EXPECT_TRUE(dlg->StartupDone());
}

TEST_F(MainDialogTest, StartupWithoutParameterFileOrDefaultCfgTakesEveryDefault)
{
    ASSERT_FALSE(fs::exists(paramFile));
    // No link is started: the default address is not on this machine's loopback.
    auto dlg = Make("q7", false);
    Open(*dlg);
    EXPECT_EQ(dlg->Comm()->SensorAddress(), CFGParams_GUI::kDefaultSensorAddress);
    const auto lines = MessageWindowLines(*dlg);
    const auto invalid = std::count_if(lines.begin(), lines.end(),
                                       [](const std::string& l) { return l.find("Invalid Scan CFG file") != std::string::npos; });
    EXPECT_EQ(invalid, 1) << ::testing::PrintToString(lines);
    const ScanFormValues& v = dlg->Form().Form();
    EXPECT_NEAR(v.maxRange, 16.7668, 1e-3);
    EXPECT_EQ(v.widthPoints, 200);
    EXPECT_EQ(v.heightPoints, 200);
    EXPECT_EQ(v.widthStart, 15.0);
    EXPECT_EQ(v.temperature, 10.0);
    EXPECT_EQ(v.pressure, 2000.0) << "the pressure entry holds the default record's 2,000 dbar";
    EXPECT_EQ(v.widthResolution, "43.3 mm");
    EXPECT_EQ(dlg->windowTitle(), Dlg::Title(false));
    EXPECT_TRUE(dlg->windowTitle().endsWith("version 5.08"));
    EXPECT_FALSE(dlg->PanEntry()->isEnabled());
    EXPECT_FALSE(dlg->MoveButton()->isEnabled());
    EXPECT_EQ(dlg->LaserPictureControl()->State(), LaserIndicator::kUnknown) << "no status yet";
    // No sensor: nothing of it is shown as if it were known, and the link light says so.
    dlg->LinkCheck();
    EXPECT_EQ(dlg->QxCommLed()->Color(), statuscolor::kRed);
    EXPECT_EQ(dlg->StatusLabel(4)->StoredText().toStdString(), "Voltage: --");
    EXPECT_EQ(dlg->StatusLabel(5)->StoredText().toStdString(), "Faults: --");
    dlg->grab().save(guitest::ScreenshotPath("tarnwick_main_dialog_defaults.png"));
}

TEST_F(MainDialogTest, ParameterCasesNarrowAndWidenTheEntries)
{
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        double swath, panMax, panMin, tiltMax, tiltMin;
        bool factory;
    };
    const Case cases[] = {
        {"defaults", {}, 15.0, 160.0, -160.0, 29.0, -29.0, false},
        {"soft stops", {"PAN_POS_SOFT_STOP_DEG = 200", "PAN_NEG_SOFT_STOP_DEG = -90", "TILT_NEG_SOFT_STOP_DEG = -10",
                        "TILT_POS_SOFT_STOP_DEG = 40"},
         15.0, 160.0, -90.0, 29.0, -10.0, false},
        {"factory mode", {"FACTORY_MODE = 1"}, 21.5, 160.0, -160.0, 29.0, -29.0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boxes.shown.clear();
        WriteParams(c.lines);
        auto dlg = Make("q7", false);
        Open(*dlg);
        const NumericEdit* swath = dlg->findChild<NumericEdit*>("widthStart");
        ASSERT_TRUE(swath);
        EXPECT_EQ(swath->maximum(), c.swath);
        EXPECT_EQ(swath->minimum(), -c.swath);
        EXPECT_EQ(dlg->PanEntry()->maximum(), c.panMax);
        EXPECT_EQ(dlg->PanEntry()->minimum(), c.panMin);
        EXPECT_EQ(dlg->TiltEntry()->maximum(), c.tiltMax);
        EXPECT_EQ(dlg->TiltEntry()->minimum(), c.tiltMin);
        const NumericEdit* temperature = dlg->findChild<NumericEdit*>("temperature");
        EXPECT_EQ(temperature->isEnabled(), !c.factory);
        EXPECT_EQ(dlg->windowTitle().contains("FACTORY MODE"), c.factory);
        const int warnings = boxes.Count("WARNING: Operating in Factory Mode. Water operations are disabled");
        EXPECT_EQ(warnings, c.factory ? 1 : 0);
        if (c.factory) {
            EXPECT_EQ(temperature->Value(), 0.0);
            EXPECT_EQ(dlg->findChild<NumericEdit*>("pressure")->Value(), 0.0);
            const auto lines = MessageWindowLines(*dlg);
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                    [](const std::string& l) { return l.find("FACTORY MODE ON") != std::string::npos; }));
            dlg->grab().save(guitest::ScreenshotPath("tarnwick_main_dialog_factory_mode.png"));
        }
    }
}

TEST_F(MainDialogTest, MessageWindowKeepsTheNewest1024LinesAndNeverShowsMessageBoxTexts)
{
    WriteParams({});
    auto dlg = Make("q7", false);
    Open(*dlg);
    dlg->Timer2();
    dlg->MessageWindow()->ResetContent();
    StatusLog& log = *dlg->Log();
    log.LogKind(StatusLog::kKindMessageBox, "Message Box: %s", "for the file only");
    // The logger holds 200 waiting messages; the window's timer takes them in rounds.
    for (int i = 0; i < 1100; ++i) {
        log.Log("line %d", i);
        if (i % 100 == 99)
            dlg->Timer2();
    }
    dlg->Timer2();
    const CColorListBox& window = *dlg->MessageWindow();
    ASSERT_EQ(window.GetCount(), Dlg::kMaxMessageLines);
    EXPECT_TRUE(window.GetText(window.GetCount() - 1).endsWith("line 1099"));
    EXPECT_TRUE(window.GetText(0).endsWith("line 76"));
    for (int i = 0; i < window.GetCount(); ++i)
        ASSERT_FALSE(window.GetText(i).contains("for the file only"));
}

// A value typed past a field's limit is said, beside the field and in the message window, and
// the field keeps its value: "1451" in Num Pts (at most 1450) became 145 and "2000" 200 with no
// word, and "70" (at least 75) went back to the old value without one.
TEST_F(MainDialogTest, AValueTypedPastAFieldsLimitIsSaidAndTheFieldKeepsItsValue)
{
    WriteParams({});
    auto dlg = Make("q7", false);
    Open(*dlg);
    dlg->activateWindow();
    auto* points = dlg->findChild<NumericEdit*>("widthPoints");
    ASSERT_NE(points, nullptr);
    struct Case {
        const char* typed;
        double value;
        const char* said;  // empty: nothing
    };
    const Case cases[] = {
        {"1451", 200, "Swath Width Num Pts: 1451 is above the most it takes, 1450; it keeps 200"},
        {"2000", 200, "Swath Width Num Pts: 2000 is above the most it takes, 1450; it keeps 200"},
        {"70", 200, "Swath Width Num Pts: 70 is below the least it takes, 75; it keeps 200"},
        {"1450", 1450, ""},
        {"75", 75, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        points->SetValue(200);
        points->setFocus();
        ASSERT_TRUE(guitest::WaitUntil([&] { return points->hasFocus(); }, 10000));
        points->selectAll();
        QTest::keyClicks(points, c.typed);
        EXPECT_EQ(points->Text().toStdString(), c.typed) << "the field shows what was typed";
        // Enter commits, as leaving the field does.
        QTest::keyClick(points, Qt::Key_Return);
        ASSERT_TRUE(guitest::WaitUntil([&] { return !points->hasFocus(); }, 10000));
        EXPECT_EQ(points->Value(), c.value);
        const std::vector<std::string> lines = MessageWindowLines(*dlg);
        const bool said = std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return *c.said && line.find(c.said) != std::string::npos;
        });
        EXPECT_EQ(said, *c.said != 0) << ::testing::PrintToString(lines);
        if (*c.said) {
            EXPECT_TRUE(guitest::WaitUntil([&] { return QToolTip::text().toStdString() == c.said; }, 10000))
                << "said beside the field: \"" << QToolTip::text().toStdString() << "\"";
        }
        QToolTip::hideText();
    }
}

TEST_F(MainDialogTest, EnterAndEscapeNeverCloseNoKeepsRunningYesWritesDefaultCfg)
{
    WriteParams({});
    auto dlg = Make("q7", false);
    Open(*dlg);
    QLineEdit* job = dlg->JobNameEdit();
    job->setFocus();
    for (int key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
        QTest::keyClick(job, static_cast<Qt::Key>(key));
        guitest::SpinFor(50);
        EXPECT_TRUE(dlg->isVisible()) << key;
    }
    EXPECT_TRUE(boxes.shown.empty()) << ::testing::PrintToString(boxes.shown);

    const fs::path defaultCfg = dlg->DefaultCfgPath();
    dlg->ExitAction()->trigger();
    EXPECT_EQ(boxes.Count("Are you sure you want to exit the Brennic GUI?"), 1);
    EXPECT_TRUE(dlg->isVisible());
    EXPECT_FALSE(dlg->ShuttingDown());
    EXPECT_FALSE(fs::exists(defaultCfg));

    // Yes: the form as the operator left it is what default.cfg holds.
    job->setText("Harbour7");
    boxes.answers["Are you sure you want to exit the Brennic GUI?"] = true;
    dlg->close();
    EXPECT_EQ(boxes.Count("Are you sure you want to exit the Brennic GUI?"), 2) << "one question per exit";
    EXPECT_FALSE(dlg->isVisible());
    EXPECT_TRUE(dlg->ShuttingDown());
    ASSERT_TRUE(fs::exists(defaultCfg));
    CFGParams_Scan scan;
    scan.SetDefaults();
    FullCFG read = ScanForm::DefaultRecord();
    ASSERT_TRUE(scan.ReadIntoFullCFG(defaultCfg, read));
    EXPECT_STREQ(read.Env.JobName, "Harbour7");
    const auto lines = MessageWindowLines(*dlg);
    EXPECT_EQ(lines.back().find("EXITING GUI..."), lines.back().size() - std::string("EXITING GUI...").size());
    // Every message box is written to the daily log file first (and never to the window).
    const std::string daily = guitest::ReadDayLog(root.Path());
    EXPECT_NE(daily.find("Message Box: Are you sure you want to exit the Brennic GUI?"), std::string::npos) << daily;
    for (const std::string& line : lines)
        EXPECT_EQ(line.find("Message Box:"), std::string::npos) << line;
}

TEST_F(MainDialogTest, AStartWritesDefaultCfgThenSendsTheRecordAndCommand1OnlyAfterTheChecks)
{
    WriteParams({});
    auto dlg = Make();
    StatusBlock notReady = Ready();
    notReady.Initialised = 0;
    OpenConnected(*dlg, notReady);
    // The start-up's bytes for the optics electronics come first.
    auto first = SkipToCommand(peer, EcCommand::MicroPBytes);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->cmd.RawBlock[0], 1);

    const fs::path defaultCfg = dlg->DefaultCfgPath();
    dlg->ScanButton()->click();
    EXPECT_EQ(boxes.shown, std::vector<std::string>{"Warning, System Not Initialized Yet"});
    EXPECT_FALSE(dlg->ScanButton()->Value());
    EXPECT_FALSE(fs::exists(defaultCfg));

    pump->Set(Ready());
    ASSERT_TRUE(guitest::WaitUntil([&] { return dlg->Store()->GetStatus().Initialised == 1; }, 30000));
    guitest::SpinFor(300);
    boxes.shown.clear();
    dlg->ScanButton()->click();
    EXPECT_TRUE(boxes.shown.empty()) << ::testing::PrintToString(boxes.shown);
    EXPECT_TRUE(dlg->ScanButton()->Value());
    EXPECT_TRUE(dlg->ClickToStop()->isVisible());
    EXPECT_TRUE(fs::exists(defaultCfg)) << "written before the record is queued";

    std::vector<Sent> before;
    auto start = SkipToCommand(peer, EcCommand::StartScan, &before);
    ASSERT_TRUE(start);
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(before.back().type, PACKET_FULL_CFG) << "the record goes right before command 1";
    const FullCFG& cfg = before.back().cfg;
    const uint16_t samples = cfg.Digitizer.NumSamples;
    const double index = cfg.Processing.RefractiveIndex;
    EXPECT_EQ(samples, 600);
    EXPECT_NEAR(index, 1.34, 0.01) << "computed from 10 C, 35 PSU and 2000 dbar";
    for (const Sent& s : before)
        EXPECT_NE(s.command, ToByte(EcCommand::StartScan));
}

TEST_F(MainDialogTest, StatusFieldsLedsAndLabelsFollowTheStatusBlocks)
{
    platform::ManualClock clock;
    platform::SetClockForTesting(&clock);
    WriteParams({});
    auto dlg = Make("q7", false);
    Open(*dlg);
    auto feed = [&](const StatusBlock& s) {
        dlg->Store()->SetStatus(s);
        guikit::SendAppMessage(dlg.get(), guikit::kWmApp + Dlg::kStatus);
    };
    struct Step {
        const char* name;
        std::function<void(StatusBlock&)> change;
        bool evaluate;  // let the 5 s refresh of the labels run
        std::function<void()> check;
    };
    StatusBlock s;
    s.Initialised = 1;
    const Step steps[] = {
        {"first status", [](StatusBlock& b) { b.PanTiltStatus = 0; }, false,
         [&] {
             EXPECT_EQ(dlg->PanTiltLed()->Color(), statuscolor::kGrey);
             EXPECT_FALSE(dlg->PitchRollLed()->IsOn());
             EXPECT_EQ(dlg->PitchRollLed()->Color(), statuscolor::kRed);
         }},
        {"scanning", [](StatusBlock& b) { b.ScanState = 1, b.ScanProgress = 42, b.LaserOn = 1, b.GainCode = 6; }, false,
         [&] {
             EXPECT_TRUE(dlg->ScanButton()->Value());
             EXPECT_EQ(dlg->ScanButton()->text(), "Running");
             EXPECT_TRUE(dlg->ClickToStop()->isVisible());
             EXPECT_EQ(dlg->ScansCompleteBar()->value(), 42);
             EXPECT_EQ(dlg->LaserPictureControl()->State(), 2);
         }},
        {"scan ended", [](StatusBlock& b) { b.ScanState = 0, b.LaserOn = 0; }, false,
         [&] {
             EXPECT_FALSE(dlg->ScanButton()->Value());
             EXPECT_FALSE(dlg->ClickToStop()->isVisible());
             EXPECT_EQ(dlg->LaserPictureControl()->State(), 0);
         }},
        {"pan-tilt powered", [](StatusBlock& b) { b.PanTiltStatus = kPowered, b.OpticsState = 33; }, false,
         [&] {
             EXPECT_EQ(dlg->PanTiltLed()->Color(), statuscolor::kLightYellow);
             EXPECT_TRUE(dlg->PitchRollLed()->IsOn());
             EXPECT_EQ(dlg->PitchRollLed()->Color(), statuscolor::kGreen);
             EXPECT_TRUE(dlg->PanEntry()->isEnabled());
             EXPECT_TRUE(dlg->MoveButton()->isEnabled());
             EXPECT_EQ(dlg->findChild<CLabel*>() != nullptr, true);
         }},
        {"initialised and homed", [](StatusBlock& b) { b.PanTiltStatus = kPowered | kInitComplete | kHomed; }, false,
         [&] { EXPECT_EQ(dlg->PanTiltLed()->Color(), statuscolor::kGreen); }},
        {"pan-only unit", [](StatusBlock& b) { b.PanTiltModel = 3; }, false,
         [&] { EXPECT_FALSE(dlg->TiltEntry()->isEnabled()); }},
        {"laser hot, voltage bad", [](StatusBlock& b) { b.LaserHeatSinkTemp = 55.6f, b.Supply3V3 = 3.45f; }, true,
         [&] {
             EXPECT_EQ(dlg->StatusLabel(0)->StoredText().toStdString(), "Lsr: 56 C");
             EXPECT_EQ(dlg->StatusLabel(0)->TextColor(), statuscolor::kAlarm);
             EXPECT_TRUE(dlg->StatusLabel(0)->Blinking());
             EXPECT_EQ(dlg->StatusLabel(4)->StoredText().toStdString(), "Voltage: FAULT");
             EXPECT_TRUE(dlg->StatusLabel(5)->StoredText().contains("Laser Temp"));
             EXPECT_TRUE(dlg->StatusLabel(5)->StoredText().contains("Voltage"));
             EXPECT_EQ(dlg->StatusLabel(5)->TextColor(), statuscolor::kAlarm);
         }},
        {"back within limits", [](StatusBlock& b) { b.LaserHeatSinkTemp = 52.3f, b.Supply3V3 = 3.3f; }, true,
         [&] {
             EXPECT_EQ(dlg->StatusLabel(0)->StoredText().toStdString(), "Lsr: 52 C");
             EXPECT_EQ(dlg->StatusLabel(0)->TextColor(), statuscolor::kWarning);
             EXPECT_EQ(dlg->StatusLabel(4)->StoredText().toStdString(), "Voltage: OK");
             EXPECT_EQ(dlg->StatusLabel(5)->StoredText().toStdString(), "FAULTS: None");
             EXPECT_FALSE(dlg->StatusLabel(5)->Blinking());
         }},
        {"pitch moved", [](StatusBlock& b) { b.Pitch = 1.25f; }, false,
         [&] { EXPECT_EQ(dlg->StatusLabel(6)->StoredText().toStdString(), "Pitch: 1.25"); }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change(s);
        if (step.evaluate)
            clock.Advance(std::chrono::milliseconds(5100));
        feed(s);
        step.check();
    }
    // The link LED follows the age of the last status: green while statuses come, red once none
    // came for two status periods and the margin, with the sensor's readouts blanked and the
    // laser shown as unknown (a hung controller may still have it on).
    s.LaserOn = 1;
    s.GainCode = 3;
    feed(s);
    EXPECT_EQ(dlg->LaserPictureControl()->State(), 1);
    EXPECT_EQ(dlg->QxCommLed()->Color(), statuscolor::kGreen);
    clock.Advance(StatusDisplay::kStaleAfter);
    dlg->LinkCheck();
    EXPECT_EQ(dlg->QxCommLed()->Color(), statuscolor::kGreen);
    clock.Advance(std::chrono::milliseconds(1));
    dlg->LinkCheck();
    EXPECT_EQ(dlg->QxCommLed()->Color(), statuscolor::kRed);
    for (int i = 0; i < 8; ++i)
        EXPECT_TRUE(dlg->StatusLabel(i)->StoredText().endsWith("--")) << dlg->StatusLabel(i)->StoredText().toStdString();
    EXPECT_EQ(dlg->StatusLabel(0)->TextColor(), statuscolor::kStale);
    EXPECT_FALSE(dlg->StatusLabel(5)->Blinking());
    EXPECT_EQ(dlg->LaserPictureControl()->State(), LaserIndicator::kUnknown);
    dlg->grab().save(guitest::ScreenshotPath("tarnwick_link_down.png"));
    feed(s);
    EXPECT_EQ(dlg->LaserPictureControl()->State(), 1) << "known again with the next status";
    EXPECT_EQ(dlg->QxCommLed()->Color(), statuscolor::kGreen);
    EXPECT_EQ(dlg->StatusLabel(6)->StoredText().toStdString(), "Pitch: 1.25") << "back at once";
    // A reported loss turns it red at once.
    guikit::SendAppMessage(dlg.get(), guikit::kWmApp + Dlg::kLinkState, 0, 0);
    EXPECT_EQ(dlg->QxCommLed()->Color(), statuscolor::kRed);
    EXPECT_EQ(dlg->StatusLabel(4)->StoredText().toStdString(), "Voltage: --");
    EXPECT_EQ(dlg->LaserPictureControl()->State(), LaserIndicator::kUnknown);
    // The restart stores a cleared block (laser off) that no sensor sent and tells the window as
    // a status: it is not shown as the sensor's state.
    feed(s);
    dlg->Store()->SetUnknownStatus(SensorComm::ClearedStatus(s));
    guikit::SendAppMessage(dlg.get(), guikit::kWmApp + Dlg::kStatus);
    guikit::SendAppMessage(dlg.get(), guikit::kWmApp + Dlg::kLinkRestarted);
    EXPECT_EQ(dlg->LaserPictureControl()->State(), LaserIndicator::kUnknown);
    EXPECT_EQ(dlg->QxCommLed()->Color(), statuscolor::kRed);
    EXPECT_EQ(dlg->StatusLabel(4)->StoredText().toStdString(), "Voltage: --");
    EXPECT_EQ(dlg->StatusLabel(5)->StoredText().toStdString(), "Faults: --");
    dlg->grab().save(guitest::ScreenshotPath("tarnwick_link_lost_restarting.png"));
    guikit::SendAppMessage(dlg.get(), guikit::kWmApp + Dlg::kXferProgress, 57, 1);
    EXPECT_EQ(dlg->XferCompleteBar()->value(), 57);
    dlg.reset();
    platform::SetClockForTesting(nullptr);
}

TEST_F(MainDialogTest, EmergencyStopSendsLaserOffPanTiltStopScanStopInOrderThenEnds)
{
    WriteParams({});
    auto dlg = Make();
    StatusBlock scanning = Ready();
    scanning.ScanState = 1;
    OpenConnected(*dlg, scanning);
    ASSERT_TRUE(SkipToCommand(peer, EcCommand::MicroPBytes));
    const fs::path defaultCfg = dlg->DefaultCfgPath();
    dlg->EmergencyStopButton()->click();
    EXPECT_EQ(boxes.shown, std::vector<std::string>{MainCommands::kEmergencyStopText});
    EXPECT_FALSE(dlg->isVisible()) << "the program ends";
    EXPECT_TRUE(dlg->Comm()->TransferCancelled()) << "the recording in transfer is not archived";
    EXPECT_FALSE(fs::exists(defaultCfg)) << "no exit question, no default.cfg";
    std::vector<uint8_t> commands;
    for (int i = 0; i < 10 && commands.size() < 3; ++i) {
        auto sent = NextSent(peer);
        ASSERT_TRUE(sent);
        if (sent->type == PACKET_EC_CMD && sent->command != ToByte(EcCommand::MicroPBytes) &&
            sent->command != ToByte(EcCommand::Command19))  // the window timer's keep-alive
            commands.push_back(sent->command);
    }
    EXPECT_EQ(commands, (std::vector<uint8_t>{ToByte(EcCommand::LaserOff), ToByte(EcCommand::PanTiltEStop),
                                              ToByte(EcCommand::StopScan)}));
}

TEST_F(MainDialogTest, AnUnconfirmedEmergencyStopKeepsTheWindowOpenAndStopsWhenTheLinkIsBack)
{
    WriteParams({});
    uint16_t base = 0;
    {
        FakeController probe;  // three free ports in a row, closed again: nobody listens there
        base = probe.BasePort();
    }
    ASSERT_NE(base, 0);
    auto dlg = Make("q7", true, base);
    Open(*dlg);
    ASSERT_FALSE(dlg->Comm()->Connected());
    dlg->EmergencyStopButton()->click();
    // The operator is told to switch the sensor off, and the window stays open saying so.
    EXPECT_EQ(boxes.shown, std::vector<std::string>{MainCommands::kEmergencyNotConfirmedText});
    EXPECT_TRUE(dlg->isVisible()) << "the sensor's state is unknown: the window stays";
    EXPECT_TRUE(dlg->EmergencyPending());
    EXPECT_TRUE(dlg->windowTitle().contains("EMERGENCY STOP NOT CONFIRMED"));
    const auto lines = MessageWindowLines(*dlg);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("Emergency Stop NOT confirmed") != std::string::npos; }));
    // The link comes back: the stop goes out again, is confirmed, and the program ends.
    FakeController back(base);
    ASSERT_EQ(back.BasePort(), base) << "the test's ports were taken meanwhile";
    std::atomic<bool> accepted{false};
    std::thread acceptor([&] { accepted = back.Accept(); });
    const bool ended = guitest::WaitUntil([&] { return !dlg->isVisible(); }, 60000);
    if (!accepted)
        back.Drop();
    acceptor.join();
    ASSERT_TRUE(ended) << ::testing::PrintToString(boxes.shown);
    EXPECT_EQ(boxes.shown.back(), MainCommands::kEmergencyStopText);
    // What waited from the start-up may go first; the three stops follow in their order.
    std::vector<uint8_t> commands;
    for (int i = 0; i < 60; ++i) {
        auto sent = NextSent(back);
        ASSERT_TRUE(sent);
        if (sent->type != PACKET_EC_CMD)
            continue;
        if (sent->command == ToByte(EcCommand::LaserOff) || !commands.empty())
            commands.push_back(sent->command);
        if (commands.size() == 3)
            break;
    }
    EXPECT_EQ(commands, (std::vector<uint8_t>{ToByte(EcCommand::LaserOff), ToByte(EcCommand::PanTiltEStop),
                                              ToByte(EcCommand::StopScan)}));
}

// Switch-ons made while the link is down are dropped at the reconnect, and the windows show
// them as not done: no "(click to STOP)" for a scan that never started, the dialogs told.
TEST_F(MainDialogTest, SwitchOnsWaitingThroughALossAreDroppedAndShownAsNotDone)
{
    WriteParams({});
    auto dlg = Make();
    OpenConnected(*dlg, Ready());
    pump.reset();
    peer.Drop();
    ASSERT_TRUE(guitest::WaitUntil([&] { return dlg->Comm()->Restarts() > 0 && !dlg->Comm()->Connected(); }, 30000));
    ASSERT_TRUE(dlg->Comm()->RequestLaser(1));
    ASSERT_TRUE(dlg->Comm()->RequestPanTiltPower(1));
    ASSERT_TRUE(dlg->Comm()->RequestAutoScan(1));
    dlg->ClickToStop()->show();
    std::atomic<bool> accepted{false};
    std::thread acceptor([&] { accepted = peer.Accept(); });
    const bool back = guitest::WaitUntil([&] { return accepted.load() && dlg->Comm()->Connected(); }, 60000);
    acceptor.join();
    ASSERT_TRUE(back);
    ASSERT_TRUE(guitest::WaitUntil([&] { return std::count(secondary->calls.begin(), secondary->calls.end(),
                                                           "dropped scan start") == 1; }, 30000));
    for (const char* name : {"dropped laser on", "dropped pan-tilt power on"})
        EXPECT_EQ(std::count(secondary->calls.begin(), secondary->calls.end(), name), 1) << name;
    EXPECT_FALSE(dlg->ClickToStop()->isVisible());
    EXPECT_TRUE(dlg->ScanResultLabel()->text().startsWith("Scan start not sent")) << dlg->ScanResultLabel()->text().toStdString();
    // The keep-alive comes first, and nothing that switches on reaches the controller.
    ASSERT_TRUE(peer.NextIsKeepAlive());
    while (auto next = peer.Next(std::chrono::milliseconds(1200))) {
        ECCmdPacket command;
        if (next->header.GetType() != PACKET_EC_CMD || command.Parse(next->bytes) != PacketResult::Ok)
            continue;
        const ECCmd c = command.GetCommand();
        EXPECT_NE(c.CommandId, ToByte(EcCommand::LaserOn));
        EXPECT_NE(c.CommandId, ToByte(EcCommand::StartScan));
        EXPECT_FALSE(c.CommandId == ToByte(EcCommand::PanTiltPower) && c.OnOff != 0);
    }
    const auto lines = MessageWindowLines(*dlg);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("requests made while the link was down not sent: laser on, pan-tilt power on, scan start") !=
               std::string::npos;
    }));
}

TEST_F(MainDialogTest, MoveSendsCommand16WithTheEntriesAndShowsStop)
{
    struct Case {
        const char* name;
        bool factory;
        uint8_t bits;
        bool queued;
        uint8_t flag;
    };
    const Case cases[] = {
        {"ready", false, kPowered | kInitComplete | kHomed, true, 0},
        {"factory mode", true, kPowered | kInitComplete | kHomed, true, 1},
        {"homing", false, kPowered | kInitComplete | kHoming, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boxes.shown.clear();
        WriteParams(c.factory ? std::vector<std::string>{"FACTORY_MODE = 1"} : std::vector<std::string>{});
        auto dlg = Make();
        OpenConnected(*dlg, Ready(c.bits));
        ASSERT_TRUE(SkipToCommand(peer, EcCommand::MicroPBytes));
        ASSERT_TRUE(guitest::WaitUntil([&] { return dlg->PanEntry()->isEnabled(); }, 30000));
        dlg->PanEntry()->SetValue(10.5);
        dlg->TiltEntry()->SetValue(-3.0);
        dlg->MoveButton()->click();
        if (c.queued) {
            EXPECT_TRUE(dlg->MoveButton()->Value());
            EXPECT_EQ(dlg->MoveButton()->text(), "STOP");
            auto move = SkipToCommand(peer, EcCommand::PanTiltMove);
            ASSERT_TRUE(move);
            EXPECT_EQ(static_cast<float>(move->cmd.Pan), 10.5f);
            EXPECT_EQ(static_cast<float>(move->cmd.Tilt), -3.0f);
            EXPECT_EQ(move->cmd.MoveFlag, c.flag);
        } else {
            EXPECT_FALSE(dlg->MoveButton()->Value());
            EXPECT_EQ(boxes.Count("Unable to perform Move operation, Unit not initialized"), 1);
        }
        boxes.answers["Are you sure you want to exit the Brennic GUI?"] = true;
        pump.reset();
        dlg.reset();
        peer.Drop();
    }
}

TEST_F(MainDialogTest, ScriptButtonTableAndTheScriptThreadsQueuedCalls)
{
    WriteParams({});
    auto dlg = Make("q7", false);
    Open(*dlg);
    ASSERT_TRUE(secondary);
    auto status = [&](uint8_t initialised, uint8_t bits) {
        StatusBlock s = Ready(bits);
        s.Initialised = initialised;
        dlg->Store()->SetStatus(s);
        guikit::SendAppMessage(dlg.get(), guikit::kWmApp + Dlg::kStatus);
    };
    struct Case {
        const char* name;
        uint8_t initialised;
        uint8_t bits;
        bool visible;
        std::map<std::string, bool> answers;
        std::vector<std::string> calls;
        std::vector<std::string> shown;
    };
    const std::string notPowered = "Warning: Pan Tilt unit is not powered on, do you wish to continue?";
    const std::string notInit = "Warning: Pan Tilt unit is not initialized, do you wish to continue?";
    const Case cases[] = {
        {"not initialised", 0, kPowered, false, {}, {}, {"Warning, System Not Initialized Yet"}},
        {"ready", 1, kPowered | kInitComplete | kHomed, false, {}, {"ScriptShowWindow"}, {}},
        {"unpowered, no", 1, 0, false, {}, {}, {notPowered}},
        {"unpowered, yes", 1, 0, false, {{notPowered, true}}, {"ScriptShowWindow"}, {notPowered}},
        {"homing, yes", 1, kPowered | kInitComplete | kHoming, false, {{notInit, true}},
         {"pan-tilt off", "ScriptShowWindow"}, {notInit}},
        {"window open", 1, kPowered | kInitComplete | kHomed, true, {}, {"ScriptShowWindow"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        status(c.initialised, c.bits);
        secondary->calls.clear();
        secondary->scriptVisible = c.visible;
        boxes.shown.clear();
        boxes.answers = c.answers;
        std::vector<std::string> looksWhileBoxUp;
        boxes.whileUp = [&](const std::string&) { looksWhileBoxUp.push_back(dlg->ScriptButton()->text().toStdString()); };
        dlg->ScriptButton()->click();
        boxes.whileUp = nullptr;
        EXPECT_EQ(secondary->calls, c.calls);
        EXPECT_EQ(boxes.shown, c.shown);
        // No script runs while its question is up, whatever the answer will be.
        EXPECT_EQ(looksWhileBoxUp, std::vector<std::string>(c.shown.size(), "Script"));
        EXPECT_FALSE(dlg->ScriptButton()->Value()) << "the button shows whether a script runs";
    }

    // The script thread: each call runs on the GUI thread while the thread waits for it.
    status(1, kPowered | kInitComplete | kHomed);
    std::atomic<bool> done{false};
    std::thread script([&] {
        dialog->ShowScriptRunning(true);
        done = true;
    });
    ASSERT_TRUE(guitest::WaitUntil([&] { return done.load(); }, 30000));
    script.join();
    EXPECT_TRUE(dlg->ScriptButton()->Value());
    EXPECT_TRUE(dlg->Commands().ScriptRunning());
    // While it runs, the Scan button only brings the script window back.
    secondary->calls.clear();
    dlg->ScanButton()->click();
    EXPECT_EQ(secondary->calls, std::vector<std::string>{"ScriptShowWindow"});
    // A script's move goes through the MOVE button's checks (the bypass is set above).
    secondary->requestedPan = 12.5f;
    secondary->requestedTilt = -4.0f;
    done = false;
    script = std::thread([&] {
        dialog->StartPanTiltMove();
        done = true;
    });
    ASSERT_TRUE(guitest::WaitUntil([&] { return done.load(); }, 30000));
    script.join();
    EXPECT_EQ(dlg->PanEntry()->Value(), 12.5);
    EXPECT_EQ(dlg->TiltEntry()->Value(), -4.0);
    EXPECT_FALSE(dlg->MoveButton()->Value()) << "the pan-tilt bypass makes a script's move do nothing";

    // A question asked by the script thread while the window goes away gives up (No).
    std::atomic<int> answer{-1};
    script = std::thread([&] { answer = dialog->AskYesNo("Stop Current Script?") ? 1 : 0; });
    // Wait (without running the GUI thread's events) until the call waits for the GUI thread.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (dlg->WaitingGuiCalls() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(dlg->WaitingGuiCalls(), 1);
    dlg.reset();  // the GUI thread never ran the call
    script.join();
    EXPECT_EQ(answer.load(), 0);
}

// The keep-alive (command 19) comes from the window's own timer once a second: while the window
// thread is blocked none goes out, so the controller can tell a hung window from a busy link;
// once the thread runs again they resume.
TEST_F(MainDialogTest, TheKeepAliveComesFromTheWindowThreadAndStopsWhileItIsBlocked)
{
    using namespace std::chrono_literals;
    using SteadyClock = std::chrono::steady_clock;
    WriteParams({});
    auto dlg = Make();
    OpenConnected(*dlg, Ready());
    std::mutex mutex;
    std::vector<SteadyClock::time_point> beats;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            auto packet = peer.Next(200ms);
            if (!packet || packet->header.GetType() != PACKET_EC_CMD)
                continue;
            ECCmdPacket command;
            if (command.Parse(packet->bytes) == PacketResult::Ok &&
                command.GetCommand().CommandId == ToByte(EcCommand::Command19)) {
                std::lock_guard<std::mutex> hold(mutex);
                beats.push_back(SteadyClock::now());
            }
        }
    });
    auto count = [&] {
        std::lock_guard<std::mutex> hold(mutex);
        return beats.size();
    };
    const bool beating = guitest::WaitUntil([&] { return count() >= 2; }, 30000);
    // The window thread blocked, as a hung window would be.
    const auto blockedAt = SteadyClock::now();
    std::this_thread::sleep_for(3500ms);
    const auto releasedAt = SteadyClock::now();
    const std::size_t before = count();
    const bool resumed = guitest::WaitUntil([&] { return count() >= before + 2; }, 30000);
    stop = true;
    reader.join();
    ASSERT_TRUE(beating) << "no keep-alive while the window runs";
    EXPECT_TRUE(resumed) << "no keep-alive after the window thread ran again";
    std::lock_guard<std::mutex> hold(mutex);
    for (const auto& at : beats) {
        // One put just before the block may still arrive at its start.
        EXPECT_FALSE(at > blockedAt + 500ms && at < releasedAt)
            << "a keep-alive went out "
            << std::chrono::duration_cast<std::chrono::milliseconds>(at - blockedAt).count()
            << " ms into the block";
    }
}

TEST_F(MainDialogTest, PanTiltControlIsRefusedDuringAScanUntilTimer1SawItEnd)
{
    WriteParams({});
    auto dlg = Make("q7", false);
    Open(*dlg);
    auto feed = [&](uint8_t scanState) {
        StatusBlock s = Ready();
        s.ScanState = scanState;
        dlg->Store()->SetStatus(s);
        guikit::SendAppMessage(dlg.get(), guikit::kWmApp + Dlg::kStatus);
    };
    feed(0);
    dlg->ScanButton()->click();
    ASSERT_TRUE(dlg->Form().ScanStarted()) << ::testing::PrintToString(boxes.shown);
    secondary->calls.clear();
    boxes.shown.clear();
    dlg->PanTiltControlButton()->click();
    EXPECT_EQ(boxes.shown, std::vector<std::string>{"A Scan is in Progress, Please wait unit it finishes"});
    EXPECT_TRUE(secondary->calls.empty());
    feed(1);
    dlg->Timer1();  // the scan is seen running
    feed(0);
    dlg->Timer1();  // and seen ended: the start is over
    EXPECT_FALSE(dlg->Form().ScanStarted());
    secondary->powered = true;
    dlg->PanTiltControlButton()->click();
    EXPECT_EQ(secondary->calls, (std::vector<std::string>{"PanTiltTakeFlags", "not stowed", "PanTiltShowModal"}));
    EXPECT_TRUE(dlg->PanEntry()->isEnabled()) << "entries follow the dialog's powered flag";
    EXPECT_TRUE(dlg->MoveButton()->isEnabled());

    // Before a pan/tilt power, home or zero command the entries go to 0.
    dlg->PanEntry()->SetValue(20.0);
    dlg->TiltEntry()->SetValue(-5.0);
    QMetaObject::invokeMethod(dlg.get(), "ResetPanTiltEntries");
    EXPECT_EQ(dlg->PanEntry()->Value(), 0.0);
    EXPECT_EQ(dlg->TiltEntry()->Value(), 0.0);

    // Factory: the password, then the record is written and queued and manual mode opens.
    secondary->calls.clear();
    dlg->FactoryButton()->click();
    EXPECT_EQ(secondary->calls, std::vector<std::string>{"ManualModeShowModal"});
    EXPECT_TRUE(std::filesystem::exists(dlg->DefaultCfgPath()));
}

// The controller sends its recording while its status may still tell the scan running (its
// laser is switched off after the file is closed): statuses that come after the recording's
// result leave the bars full as the result set them, as does the status of the scan's end.
TEST_F(MainDialogTest, ARunningStatusAfterTheRecordingsResultLeavesTheBarsFull)
{
    WriteParams({});
    auto dlg = Make();
    StatusBlock status = Ready();
    status.ScanState = 1;
    status.ScanProgress = 97;
    OpenConnected(*dlg, status);
    ASSERT_TRUE(guitest::WaitUntil([&] { return dlg->ScansCompleteBar()->value() == 97; }, 30000));
    const RawFileHeader header = FakeController::RecordingHeader(2, 40);
    ASSERT_TRUE(peer.AnnounceRecording(header, 2));
    ASSERT_TRUE(peer.ReadRecordRequests(2));
    ASSERT_TRUE(peer.SendRecordsAndTrailer(header, 2));
    ASSERT_TRUE(guitest::WaitUntil([&] { return !dlg->ScanResultLabel()->text().isEmpty(); }, 30000));
    EXPECT_TRUE(dlg->ScanResultLabel()->text().startsWith("Scan complete: ")) << dlg->ScanResultLabel()->text().toStdString();
    const auto statusesShown = [&](int more) {
        const int from = secondary->statuses;
        return guitest::WaitUntil([&] { return secondary->statuses >= from + more; }, 30000);
    };
    ASSERT_TRUE(statusesShown(2));
    EXPECT_EQ(dlg->ScansCompleteBar()->value(), 100);
    EXPECT_EQ(dlg->XferCompleteBar()->value(), 100);
    status.ScanState = 0;
    status.ScanProgress = 0;
    pump->Set(status);
    ASSERT_TRUE(statusesShown(2));
    EXPECT_FALSE(dlg->ScanButton()->Value());
    EXPECT_EQ(dlg->ScansCompleteBar()->value(), 100);
    EXPECT_EQ(dlg->XferCompleteBar()->value(), 100);
}

TEST_F(MainDialogTest, AnEmergencyShutdownPacketIsShownWithEveryFaultAndTheWindowStaysUsable)
{
    WriteParams({});
    auto dlg = Make();
    OpenConnected(*dlg, Ready());
    EmergencyShutdownPacket packet;
    for (EmergencyFault fault : {FAULT_LASER_HIGH_TEMP, FAULT_OPTICS_HUMIDITY, FAULT_POWER_BOARD_HIGH_TEMP_2,
                                 FAULT_POWER_BOARD_LEAK, FAULT_POWER_BOARD_HUMIDITY})
        packet.SetFlag(fault, 1);
    ASSERT_TRUE(peer.Send(packet));
    QMessageBox* box = nullptr;
    ASSERT_TRUE(guitest::WaitUntil([&] {
        box = dlg->findChild<QMessageBox*>("emergencyShutdownBox");
        return box && box->isVisible();
    }, 30000));
    const std::string text = box->text().toStdString();
    EXPECT_EQ(text.rfind("SENSOR EMERGENCY SHUT DOWN", 0), 0u) << text;
    // Every fault present, the last ones too (a fixed 127-character text would cut them).
    for (const char* name : {"LASER HIGH TEMPERATURE\n", "OPTICS ELECTRONICS HUMIDITY\n", "POWER BOARD HIGH TEMPERATURE2\n",
                             "POWER BOARD LEAK\n", "POWER BOARD HUMIDITY\n"})
        EXPECT_NE(text.find(name), std::string::npos) << name;
    EXPECT_EQ(text.find("PROCESSOR HIGH TEMPERATURE"), std::string::npos);
    // And every one logged, whole.
    const auto lines = MessageWindowLines(*dlg);
    for (const char* line : {"Brennic: SENSOR EMERGENCY SHUT DOWN", "Brennic: FAULT: LASER HIGH TEMPERATURE",
                             "Brennic: FAULT: OPTICS ELECTRONICS HUMIDITY", "Brennic: FAULT: POWER BOARD HIGH TEMPERATURE2",
                             "Brennic: FAULT: POWER BOARD LEAK", "Brennic: FAULT: POWER BOARD HUMIDITY"})
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line << "\n" << ::testing::PrintToString(lines);
    EXPECT_FALSE(box->isModal()) << "the window and the links go on while it is shown";
    box->grab().save(guitest::ScreenshotPath("tarnwick_emergency_shutdown_box.png"));
    // The status display goes on while the box is open.
    StatusBlock moving = Ready();
    moving.ScanProgress = 77;
    pump->Set(moving);
    EXPECT_TRUE(guitest::WaitUntil([&] { return dlg->ScansCompleteBar()->value() == 77; }, 30000));
    box->close();
}

// "Load Scan CFG" and "Save Scan CFG": the form goes into a scan file and comes back from it; a
// name without ".cfg" gets it; a file that is no scan file leaves the form as it is.
TEST_F(MainDialogTest, SaveAndLoadScanCfgKeepTheFormInAScanFile)
{
    WriteParams({});
    QString answer;
    std::vector<bool> asked;
    chooseScanCfg = [&](QWidget*, bool save, const QString&) {
        asked.push_back(save);
        return answer;
    };
    auto dlg = Make("q7", false);
    Open(*dlg);
    auto trigger = [&](const char* text) {
        for (QAction* action : dlg->findChildren<QAction*>())
            if (action->text() == text)
                action->trigger();
    };

    dlg->JobNameEdit()->setText("Survey");
    answer = QString::fromStdString((root.Path() / "harbour").string());
    trigger("Save Scan CFG");
    ASSERT_TRUE(fs::exists(root.Path() / "harbour.cfg"));

    dlg->JobNameEdit()->setText("Other");
    answer.clear();  // cancelled
    trigger("Load Scan CFG");
    EXPECT_EQ(dlg->JobNameEdit()->text(), "Other");
    answer = QString::fromStdString((root.Path() / "harbour.cfg").string());
    trigger("Load Scan CFG");
    EXPECT_EQ(dlg->JobNameEdit()->text(), "Survey");

    std::ofstream(root.Path() / "notes.cfg") << "this is no scan file\n";
    answer = QString::fromStdString((root.Path() / "notes.cfg").string());
    trigger("Load Scan CFG");
    EXPECT_EQ(dlg->JobNameEdit()->text(), "Survey");
    const std::vector<std::string> lines = MessageWindowLines(*dlg);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("Invalid Scan CFG file") != std::string::npos; }));
    // The refusal is a box, not only a line in the message window.
    EXPECT_EQ(boxes.Count("Invalid Scan CFG file: " + answer.toStdString() + "\nThe form is unchanged."), 1);

    // Names from a file are held to the rule of typed names, and the operator is told.
    std::string text;
    {
        std::ifstream in(root.Path() / "harbour.cfg");
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const std::size_t at = text.find("\"Survey\"");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 8, "\"../Sur vey\"");
    std::ofstream(root.Path() / "dotted.cfg") << text;
    answer = QString::fromStdString((root.Path() / "dotted.cfg").string());
    boxes.shown.clear();
    trigger("Load Scan CFG");
    EXPECT_EQ(dlg->JobNameEdit()->text(), "Survey");
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_NE(boxes.shown[0].find("Job Name \"../Sur vey\" read as \"Survey\""), std::string::npos) << boxes.shown[0];
    EXPECT_EQ(asked, (std::vector<bool>{true, false, false, false, false}));
}

// A scan file that cannot be saved - a full disk, a folder under its name - is shown to the
// operator in the program's box (the emergency stop still taking clicks), naming the file and
// the reason, as well as logged; the file saved before stays as it was.
TEST_F(MainDialogTest, ASaveScanCfgThatFailsIsShownInABoxNamingTheFile)
{
    WriteParams({});
    QString answer;
    chooseScanCfg = [&](QWidget*, bool, const QString&) { return answer; };
    auto dlg = Make("q7", false);
    Open(*dlg);
    auto save = [&] {
        for (QAction* action : dlg->findChildren<QAction*>())
            if (action->text() == "Save Scan CFG")
                action->trigger();
    };
    // The box as the operator gets it, pictured and answered once it is up.
    std::vector<std::string> seen;
    const char* screenshot = "";
    QTimer answerer;
    QObject::connect(&answerer, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
                seen.push_back(box->windowTitle().toStdString() + ": " + box->text().toStdString());
                box->grab().save(guitest::ScreenshotPath(screenshot));
                box->button(QMessageBox::Ok)->click();
            }
    });
    answerer.start(20);

    enum class Fault { FullFileSystem, FolderUnderTheName };
    for (const Fault fault : {Fault::FullFileSystem, Fault::FolderUnderTheName}) {
        const bool full = fault == Fault::FullFileSystem;
        SCOPED_TRACE(full ? "a full file system" : "a folder under the name");
        const fs::path folder = root.Path() / (full ? "full" : "scans");
        std::optional<FullFileSystem> small;
        if (full) {
            small.emplace(folder);
            if (!small->Mounted()) {
                std::printf("%s\n", small->Why().c_str());
                continue;
            }
        }
        const fs::path file = folder / "harbour.cfg";
        answer = QString::fromStdString(file.string());
        std::string earlier;
        if (full) {
            save();
            std::ifstream in(file, std::ios::binary);
            earlier.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            ASSERT_FALSE(earlier.empty());
            ASSERT_TRUE(small->Fill());
        } else {
            fs::create_directories(file / "inside");
        }
        const std::string said = "Unable to write CFG file: " + file.string() + " not saved: " +
                                 (full ? "cannot write " : "cannot rename ") + TemporaryPathOf(file).string() + ": " +
                                 (full ? "No space left on device" : "Is a directory");
        boxes.real = {said};
        boxes.shown.clear();
        seen.clear();
        screenshot = full ? "tarnwick_scan_cfg_not_saved.png" : "tarnwick_scan_cfg_not_saved_folder.png";
        dlg->JobNameEdit()->setText("Later");
        save();
        EXPECT_EQ(boxes.shown, std::vector<std::string>{said});
        EXPECT_EQ(seen, std::vector<std::string>{"Brennic GUI: " + said}) << "the box the operator gets";
        const std::vector<std::string> lines = MessageWindowLines(*dlg);
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find("Unable to write CFG file:  " + file.string() + " not saved: ") != std::string::npos;
        })) << "the log line is kept";
        if (full) {
            std::ifstream in(file, std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), earlier);
        } else {
            EXPECT_TRUE(fs::is_directory(file / "inside"));
        }
    }
}

TEST_F(MainDialogTest, ARefusedDefaultCfgIsKeptAsRejectedBeforeTheDefaultsAreWritten)
{
    WriteParams({});
    const fs::path defaultCfg = platform::MapPath("C:\\KVD\\CFG\\default.cfg");
    fs::create_directories(defaultCfg.parent_path());
    const std::string operatorsFile = "GAIN = 3\nAZ_START_DEG = -20,5\n";  // a bad line: refused whole
    std::ofstream(defaultCfg, std::ios::binary) << operatorsFile;
    auto dlg = Make("q7", false);
    Open(*dlg);
    ASSERT_EQ(dlg->DefaultCfgPath(), defaultCfg);
    const fs::path kept = defaultCfg.string() + ".rejected";
    ASSERT_TRUE(fs::exists(kept));
    std::ifstream in(kept, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), operatorsFile);
    ASSERT_EQ(boxes.shown.size(), 1u) << ::testing::PrintToString(boxes.shown);
    EXPECT_NE(boxes.shown[0].find("Invalid Scan CFG file: " + defaultCfg.string()), std::string::npos);
    EXPECT_NE(boxes.shown[0].find("kept as " + kept.string()), std::string::npos);
    // The exit writes the form's defaults; the operator's file stays in the copy.
    boxes.answers["Are you sure you want to exit the Brennic GUI?"] = true;
    dlg->close();
    EXPECT_NE(fs::file_size(defaultCfg), operatorsFile.size());
    EXPECT_EQ(fs::file_size(kept), operatorsFile.size());
}

// The program's own dialogs behind the main window's buttons: the script window opens modeless,
// the pan/tilt control modally (its "entries to 0" reaches the main window), the factory
// manual mode after the password.
TEST_F(MainDialogTest, TheProgramsDialogsOpenFromTheMainWindowsButtons)
{
    WriteParams({});
    auto dlg = Make("q7", false, 0, TarnwickDialogsFactory());
    Open(*dlg);
    StatusBlock ready = Ready();
    dlg->Store()->SetStatus(ready);
    guikit::SendAppMessage(dlg.get(), guikit::kWmApp + Dlg::kStatus);

    auto topLevel = [](auto* none) {
        using T = std::remove_pointer_t<decltype(none)>;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* found = qobject_cast<T*>(w))
                return found;
        return static_cast<T*>(nullptr);
    };
    ScriptDlg* script = topLevel(static_cast<ScriptDlg*>(nullptr));
    ASSERT_NE(script, nullptr);
    EXPECT_FALSE(script->isVisible()) << "created hidden at start-up";
    dlg->ScriptButton()->click();
    EXPECT_TRUE(script->isVisible()) << ::testing::PrintToString(boxes.shown);
    script->reject();

    // Modal dialogs (modal to everything of the main window but its emergency stop): look at
    // what opened, then close it.
    std::string opened;
    auto closeModal = [&] {
        QTimer::singleShot(0, [&] {
            QWidget* modal = dlg->Keeper()->Innermost();
            opened = modal ? modal->metaObject()->className() : "";
            if (auto* power = qobject_cast<InstrumentPower*>(modal))
                emit power->ResetPanTiltEntries();
            if (auto* d = qobject_cast<QDialog*>(modal))
                d->reject();
        });
    };
    dlg->PanEntry()->SetValue(20.0);
    closeModal();
    dlg->PanTiltControlButton()->click();
    EXPECT_EQ(opened, "InstrumentPower");
    EXPECT_EQ(dlg->PanEntry()->Value(), 0.0);

    // Manual mode configures the sensor from the default.cfg the main window has just written,
    // not from a folder named in some other parameter file.
    const fs::path otherGuiFile = TopsidePath(CFGParams_GUI::kFileName);
    fs::create_directories(otherGuiFile.parent_path());
    std::ofstream(otherGuiFile) << "CFG_PATH = \"" << (root.Path() / "elsewhere").string() << "\"\n";
    opened.clear();
    fs::path manualScanFile;
    QTimer::singleShot(0, [&] {
        if (auto* manual = qobject_cast<ManualMode*>(dlg->Keeper()->Innermost()))
            manualScanFile = manual->Logic().ScanFilePath();
    });
    closeModal();
    dlg->FactoryButton()->click();
    EXPECT_EQ(opened, "ManualMode");
    EXPECT_EQ(manualScanFile, dlg->DefaultCfgPath());
    // The dialogs play their alarms on the program's sound output (here a silent one), which
    // alone says what the operator must know about it.
    const auto lines = MessageWindowLines(*dlg);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("No audio output") != std::string::npos; }),
              0)
        << ::testing::PrintToString(lines);
}

TEST(SingleInstanceGuardTest, ASecondGuardOnTheSameFileIsRefusedUntilTheFirstGoes)
{
    TempDir dir;
    const fs::path file = dir.Path() / "gui.lock";
    auto first = std::make_unique<SingleInstanceGuard>(file);
    ASSERT_TRUE(first->Acquired()) << first->Error();
    {
        SingleInstanceGuard second(file);
        EXPECT_FALSE(second.Acquired());
        EXPECT_TRUE(second.AnotherInstanceRunning());
    }
    first.reset();
    SingleInstanceGuard third(file);
    EXPECT_TRUE(third.Acquired());
    EXPECT_STREQ(SingleInstanceGuard::kAlreadyRunningText, "ERROR!  Another instance of the KVD GUI is already running!");
    EXPECT_EQ((fs::status(file).permissions() & (fs::perms::group_all | fs::perms::others_all)), fs::perms::none);
}

TEST(SingleInstanceGuardTest, TheDefaultFileIsPerUserInTheRuntimeFolder)
{
    TempDir runtime;
    const char* previous = std::getenv("XDG_RUNTIME_DIR");
    const std::string saved = previous ? previous : "";
    setenv("XDG_RUNTIME_DIR", runtime.Path().c_str(), 1);
    const fs::path path = SingleInstanceGuard::DefaultLockPath();
    EXPECT_EQ(path.parent_path(), runtime.Path());
    EXPECT_NE(path.filename().string().find(std::to_string(::getuid())), std::string::npos);
    unsetenv("XDG_RUNTIME_DIR");
    EXPECT_NE(SingleInstanceGuard::DefaultLockPath().filename().string().find(std::to_string(::getuid())),
              std::string::npos);
    if (previous)
        setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
}

// Before any status has come in (the certification, the start-up) the laser picture says the
// laser is not known, not that it is off.
TEST_F(MainDialogTest, TheLaserIsUnknownUntilTheFirstStatus)
{
    WriteParams({});
    auto dlg = Make();
    std::vector<int> duringCertification;
    beforeCertify = [&] { duringCertification.push_back(dlg->LaserPictureControl()->State()); };
    Open(*dlg);
    EXPECT_EQ(duringCertification, std::vector<int>{LaserIndicator::kUnknown});
    EXPECT_EQ(dlg->LaserPictureControl()->State(), LaserIndicator::kUnknown);
    dlg->grab().save(guitest::ScreenshotPath("tarnwick_laser_unknown_at_start.png"));
}

// A scan the form refuses leaves the button as it was, also while the refusal's box is up.
TEST_F(MainDialogTest, ARefusedScanLeavesTheScanButtonAsItWas)
{
    WriteParams({});
    auto dlg = Make();
    StatusBlock notReady = Ready();
    notReady.Initialised = 0;
    OpenConnected(*dlg, notReady);
    std::vector<std::string> looksWhileBoxUp;
    boxes.whileUp = [&](const std::string&) { looksWhileBoxUp.push_back(dlg->ScanButton()->text().toStdString()); };
    QTest::mouseClick(dlg->ScanButton(), Qt::LeftButton);
    EXPECT_EQ(boxes.shown, std::vector<std::string>{"Warning, System Not Initialized Yet"});
    EXPECT_EQ(looksWhileBoxUp, std::vector<std::string>{"Scan"});
    EXPECT_FALSE(dlg->ScanButton()->Value());
    EXPECT_EQ(dlg->ScanButton()->text().toStdString(), "Scan");
}

// What a click at the emergency stop's place found while another window was open.
struct StopClick {
    bool done = false;
    std::string window;       // the other window's class
    QRect windowFrame, stop;  // global
    QWidget* hit = nullptr;   // the widget under the stop's centre
};

// While the window `find` names is open over the main window (it is opened by `open`, which
// may block as a modal dialog does), the widget under the stop's centre is looked up and a
// mouse click is sent there as the system sends a user's: to the window under the point,
// through Qt's modality checks.
StopClick ClickTheStopWhileOpen(Dlg& dlg, const std::function<QWidget*()>& find, const std::function<void()>& open,
                                const char* screenshot)
{
    StopClick result;
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QWidget* window = find();
        if (!window || !window->isVisible())
            return;
        poll.stop();
        QApplication::processEvents();  // placements asked for on showing are made
        QWidget* stop = dlg.EmergencyStopButton();
        const QPoint centre = stop->mapToGlobal(stop->rect().center());
        result.window = window->metaObject()->className();
        result.windowFrame = window->frameGeometry();
        result.stop = QRect(stop->mapToGlobal(QPoint(0, 0)), stop->size());
        result.hit = QApplication::widgetAt(centre);
        // The screen as the operator sees it: the main window with the other one over it.
        const QRect all = dlg.frameGeometry().united(result.windowFrame);
        QImage picture(all.size(), QImage::Format_RGB32);
        picture.fill(Qt::darkGray);
        {
            QPainter painter(&picture);
            painter.drawPixmap(dlg.geometry().topLeft() - all.topLeft(), dlg.grab());
            painter.drawPixmap(window->geometry().topLeft() - all.topLeft(), window->grab());
            painter.setPen(QPen(Qt::blue, 2, Qt::DashLine));
            painter.drawRect(QRect(centre - all.topLeft() - QPoint(4, 4), QSize(8, 8)));
        }
        picture.save(guitest::ScreenshotPath(screenshot));
        result.done = true;
        // A click that does not reach the stop leaves the window open: it is closed here after a
        // while, so the test ends (and fails) instead of waiting for ever.
        QTimer::singleShot(10000, window, [window] {
            if (auto* d = qobject_cast<QDialog*>(window))
                d->reject();
            else
                window->close();
        });
        if (QWidget* top = result.hit ? result.hit->window() : dlg.window(); top && top->windowHandle()) {
            QWindow* handle = top->windowHandle();
            QTest::mouseClick(handle, Qt::LeftButton, {}, handle->mapFromGlobal(centre));
        }
    });
    poll.start();
    open();
    guitest::WaitUntil([&] { return result.done; }, 30000);
    poll.stop();
    return result;
}

// Whatever other window of the program is open over the main window, the emergency stop is the
// widget under its own centre (no window covers it) and a click there runs the emergency stop
// (no dialog blocks it): the stop goes out and the program ends, the other window with it.
TEST_F(MainDialogTest, TheEmergencyStopTakesAClickWhateverOtherWindowIsOpen)
{
    struct Case {
        const char* name;
        std::function<QWidget*()> find;
        std::function<void(Dlg&)> open;
        // The dialogs the window is built with (empty: the program's real ones).
        SecondaryDialogsFactory dialogs = {};
    };
    auto topLevel = [](const char* className) {
        return [className]() -> QWidget* {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (w->isVisible() && w->inherits(className))
                    return w;
            return nullptr;
        };
    };
    auto trigger = [](Dlg& dlg, const char* text) {
        for (QAction* action : dlg.findChildren<QAction*>())
            if (action->text() == text)
                action->trigger();
    };
    const std::vector<Case> cases{
        {"script", topLevel("ScriptDlg"), [](Dlg& dlg) { dlg.ScriptButton()->click(); }},
        {"pan_tilt_control", topLevel("InstrumentPower"), [](Dlg& dlg) { dlg.PanTiltControlButton()->click(); }},
        {"factory_password", topLevel("PasswordDlg"), [](Dlg& dlg) { dlg.FactoryButton()->click(); }},
        {"manual_mode", topLevel("ManualMode"), [](Dlg& dlg) { dlg.FactoryButton()->click(); }},
        {"message_box", topLevel("QMessageBox"),
         [](Dlg& dlg) { LogMessageBox(&dlg).Show("Warning, System Not Initialized Yet", LogMessageBox::Type::Warning); }},
        {"load_scan_cfg", topLevel("QFileDialog"), [trigger](Dlg& dlg) { trigger(dlg, "Load Scan CFG"); }},
        // A build without the secondary dialogs says so in a box of its own.
        {"not_available_box", topLevel("QMessageBox"), [](Dlg& dlg) { dlg.PanTiltControlButton()->click(); },
         NullSecondaryDialogs::Factory()},
        // Left open without blocking: only where it is shown matters.
        {"emergency_shutdown_box",
         [this]() -> QWidget* { return dialog ? dialog->findChild<QMessageBox*>("emergencyShutdownBox") : nullptr; },
         [this](Dlg&) {
             EmergencyShutdownPacket packet;
             packet.SetFlag(FAULT_LASER_HIGH_TEMP, 1);
             ASSERT_TRUE(peer.Send(packet));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        realPassword = std::string(c.name) == "factory_password";
        WriteParams({});
        auto dlg = Make("q7", true, 0, c.dialogs ? c.dialogs : TarnwickDialogsFactory());
        std::atomic<bool> accepted{false};
        std::thread acceptor([&] { accepted = peer.Accept(); });
        Open(*dlg);
        const bool connected = guitest::WaitUntil([&] { return accepted.load() && dlg->Comm()->Connected(); }, 60000);
        if (!accepted)
            peer.Drop();
        acceptor.join();
        ASSERT_TRUE(connected);
        pump = std::make_unique<StatusPump>(peer);
        pump->Set(Ready());
        // Shown, not only stored: the move button follows the pan-tilt's power in the status.
        ASSERT_TRUE(guitest::WaitUntil([&] { return dlg->Store()->GetStatus().Initialised == 1 && dlg->View() &&
                                                    dlg->MoveButton()->isEnabled(); }, 30000));
        // The offscreen platform's screen is 800 x 600 and finds no window at a point off it:
        // the main window is moved so that its stop is on the screen.
        const QPoint stopAt = dlg->EmergencyStopButton()->mapToGlobal(dlg->EmergencyStopButton()->rect().center());
        dlg->move(dlg->pos() - QPoint(stopAt.x() - 500, std::max(0, stopAt.y() - 300)));
        QApplication::processEvents();
        ASSERT_EQ(QApplication::widgetAt(dlg->EmergencyStopButton()->mapToGlobal(
                      dlg->EmergencyStopButton()->rect().center())),
                  dlg->EmergencyStopButton());
        int stops = 0;
        QObject::connect(dlg->EmergencyStopButton(), &TwoStateButton::valueChanged, [&](bool on) { stops += on; });

        const std::string shot = std::string("tarnwick_stop_over_") + c.name + ".png";
        const StopClick click = ClickTheStopWhileOpen(*dlg, c.find, [&] { c.open(*dlg); }, shot.c_str());
        ASSERT_TRUE(click.done) << "the window did not open; boxes: " << ::testing::PrintToString(boxes.shown);
        EXPECT_EQ(click.hit, dlg->EmergencyStopButton())
            << click.window << " at " << click.windowFrame.x() << "," << click.windowFrame.y() << " "
            << click.windowFrame.width() << "x" << click.windowFrame.height() << " covers the stop at "
            << click.stop.x() << "," << click.stop.y();
        EXPECT_FALSE(click.windowFrame.intersects(click.stop)) << click.window;
        EXPECT_EQ(stops, 1) << "the click at the stop did not reach it with " << click.window << " open";
        // The stop went out and the program ended, the other window with it.
        EXPECT_TRUE(guitest::WaitUntil([&] { return !dlg->isVisible(); }, 30000));
        EXPECT_TRUE(guitest::WaitUntil([&] { return c.find() == nullptr; }, 30000)) << click.window << " stayed open";
        EXPECT_EQ(boxes.Count(MainCommands::kEmergencyStopText), 1)
            << ::testing::PrintToString(boxes.shown);
        boxes.shown.clear();
        pump.reset();
        peer.Drop();
        dlg.reset();
    }
}

// The emergency stop pressed while the exit question is open, asked from the Exit menu or from
// the window's close box, ends the program as a stop always does: its message, then the end
// without writing default.cfg, whatever the question would have been answered. The main
// window's loop returns as the program's own does, and no control starts anything afterwards:
// the sensor sees the three stops and nothing else that moves or scans.
TEST_F(MainDialogTest, TheEmergencyStopDuringTheExitQuestionEndsTheProgramWithoutDefaultCfg)
{
    const std::string question = "Are you sure you want to exit the Brennic GUI?";
    struct Case {
        const char* name;
        std::function<void(Dlg&)> ask;
    };
    const std::vector<Case> cases{
        {"exit_menu", [](Dlg& dlg) { dlg.ExitAction()->trigger(); }},
        // As the window system delivers a click on the close box: a spontaneous close.
        {"close_box", [](Dlg& dlg) { dlg.windowHandle()->close(); }},
    };
    constexpr int kStillOpen = 99;  // the test ended the loop itself: the program did not end
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteParams({});
        auto dlg = Make();
        OpenConnected(*dlg, Ready());
        ASSERT_TRUE(guitest::WaitUntil([&] { return dlg->MoveButton()->isEnabled(); }, 30000));
        // The offscreen screen is 800 x 600 and finds no window off it: the stop is put on it.
        const QPoint stopAt = dlg->EmergencyStopButton()->mapToGlobal(dlg->EmergencyStopButton()->rect().center());
        dlg->move(dlg->pos() - QPoint(stopAt.x() - 500, std::max(0, stopAt.y() - 300)));
        QApplication::processEvents();
        boxes.real = {question};
        const fs::path defaultCfg = dlg->DefaultCfgPath();
        int stops = 0;
        QObject::connect(dlg->EmergencyStopButton(), &TwoStateButton::valueChanged, [&](bool on) { stops += on; });
        auto questionBox = []() -> QWidget* {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (w->isVisible() && w->inherits("QMessageBox"))
                    return w;
            return nullptr;
        };

        StopClick click;
        bool questionLeftOpen = true;
        QTimer::singleShot(0, dlg.get(), [&] {
            const std::string shot = std::string("tarnwick_stop_over_exit_question_") + c.name + ".png";
            click = ClickTheStopWhileOpen(*dlg, questionBox, [&] { c.ask(*dlg); }, shot.c_str());
            questionLeftOpen = questionBox() != nullptr;
            // Every control that would start something, as the operator would try them next.
            secondary->calls.clear();
            dlg->ScanButton()->click();
            dlg->MoveButton()->click();
            dlg->ScriptButton()->click();
            dlg->PanTiltControlButton()->click();
            if (dlg->isVisible())
                dlg->done(kStillOpen);
        });
        const int result = dlg->exec();
        ASSERT_TRUE(click.done) << "the exit question did not open; boxes: " << ::testing::PrintToString(boxes.shown);
        EXPECT_EQ(stops, 1) << "the click at the stop did not reach it";
        EXPECT_EQ(result, QDialog::Rejected) << "the program did not end as an emergency stop ends it";
        EXPECT_FALSE(dlg->isVisible());
        EXPECT_FALSE(questionLeftOpen);
        EXPECT_EQ(boxes.shown, (std::vector<std::string>{question, MainCommands::kEmergencyStopText}));
        EXPECT_FALSE(fs::exists(defaultCfg)) << "an emergency stop writes no default.cfg";
        EXPECT_EQ(secondary->calls, std::vector<std::string>{}) << "a control opened a window after the stop";
        const auto lines = MessageWindowLines(*dlg);
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                [](const std::string& l) { return l.find("EXITING GUI...") != std::string::npos; }));

        // What the sensor received, up to the links' close at the window's end.
        dlg.reset();
        std::vector<uint8_t> commands;  // from the laser off on; the keep-alives left out
        std::vector<uint8_t> starts;    // anything that scans or moves, from the start-up on
        while (auto sent = NextSent(peer)) {
            if (sent->type != PACKET_EC_CMD || sent->command == ToByte(EcCommand::Command19))
                continue;
            if (sent->command == ToByte(EcCommand::StartScan) || sent->command == ToByte(EcCommand::PanTiltMove) ||
                sent->command == ToByte(EcCommand::PanTiltHome))
                starts.push_back(sent->command);
            if (sent->command == ToByte(EcCommand::LaserOff) || !commands.empty())
                commands.push_back(sent->command);
        }
        EXPECT_EQ(commands, (std::vector<uint8_t>{ToByte(EcCommand::LaserOff), ToByte(EcCommand::PanTiltEStop),
                                                  ToByte(EcCommand::StopScan)}));
        EXPECT_EQ(starts, std::vector<uint8_t>{}) << "a scan or a move went out";
        boxes.shown.clear();
        boxes.real.clear();
        pump.reset();
        peer.Drop();
    }
}

// Whatever popup of the program opens where EMERGENCY STOP or the laser indicator is, it is
// moved clear of both as it is shown: a context menu popped up at the stop, a
// submenu that would open over it beside its menu, a tool tip shown at the indicator, a
// completer's list dropped onto the stop. Nothing but the stop and the indicator is then at
// their places.
TEST_F(MainDialogTest, PopupsOpenedOverTheStopOrTheLaserIndicatorAreMovedClear)
{
    WriteParams({});
    auto dlg = Make("q7", false);
    Open(*dlg);
    QWidget* stop = dlg->EmergencyStopButton();
    QWidget* laser = dlg->LaserPictureControl();
    // The offscreen platform's screen is 800 x 600: the window is moved so that the stop is on
    // it with room on its left.
    const QPoint stopAt = stop->mapToGlobal(stop->rect().center());
    dlg->move(dlg->pos() - QPoint(stopAt.x() - 500, std::max(0, stopAt.y() - 300)));
    QApplication::processEvents();
    auto global = [](QWidget* w) { return QRect(w->mapToGlobal(QPoint(0, 0)), w->size()); };
    const QRect stopRect = global(stop), laserRect = global(laser);
    ASSERT_TRUE(QRect(0, 0, 800, 600).contains(stopRect) && QRect(0, 0, 800, 600).contains(laserRect));

    struct Case {
        const char* name;
        // Opens the popup; returns it.
        std::function<QWidget*()> open;
    };
    auto menuOf = [&](int items) {
        auto* menu = new QMenu(dlg.get());
        menu->setAttribute(Qt::WA_DeleteOnClose);
        for (int i = 0; i < items; ++i)
            menu->addAction(QString("Item %1").arg(i));
        return menu;
    };
    auto shownTopLevel = [](Qt::WindowType type) -> QWidget* {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible() && w->windowType() == type)
                return w;
        return nullptr;
    };
    QStringListModel words(QStringList{"RUN1", "RUN2", "RUN3", "RUN4", "RUN5", "RUN6"});
    auto* completer = new QCompleter(&words, dlg->JobNameEdit());
    completer->setCompletionMode(QCompleter::UnfilteredPopupCompletion);
    dlg->JobNameEdit()->setCompleter(completer);
    const std::vector<Case> cases{
        {"context menu at the stop",
         [&]() -> QWidget* {
             QMenu* menu = menuOf(8);
             menu->popup(stopRect.center());
             return menu;
         }},
        {"context menu at the laser indicator",
         [&]() -> QWidget* {
             QMenu* menu = menuOf(8);
             menu->popup(laserRect.topLeft() + QPoint(10, 10));
             return menu;
         }},
        {"submenu beside its menu",
         [&]() -> QWidget* {
             QMenu* menu = menuOf(3);
             QMenu* sub = menu->addMenu("More");
             for (int i = 0; i < 6; ++i)
                 sub->addAction(QString("Sub item %1").arg(i));
             // The menu ends just left of the stop; its submenu opens to its right, over the stop.
             menu->popup(QPoint(stopRect.left() - PopupClearance::kMargin - menu->sizeHint().width() - 2,
                                stopRect.top() - 40));
             menu->setActiveAction(menu->actions().back());
             guitest::WaitUntil([&] { return sub->isVisible(); }, 5000);
             return sub;
         }},
        {"tool tip at the laser indicator",
         [&]() -> QWidget* {
             QToolTip::showText(laserRect.center(), "Laser emission: a tool tip long enough to reach the stop", laser);
             guitest::WaitUntil([&] { return shownTopLevel(Qt::ToolTip) != nullptr; }, 5000);
             return shownTopLevel(Qt::ToolTip);
         }},
        {"completer's list dropped onto the stop",
         [&]() -> QWidget* {
             QLineEdit* edit = dlg->JobNameEdit();
             const QPoint at = edit->mapFromGlobal(stopRect.topLeft());
             completer->complete(QRect(at.x(), at.y() - 1, 220, 1));
             return completer->popup();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A tool tip deletes itself when it hides.
        const QPointer<QWidget> popup = c.open();
        ASSERT_NE(popup, nullptr);
        ASSERT_TRUE(guitest::WaitUntil([&] { return popup && popup->isVisible(); }, 5000));
        QApplication::processEvents();
        const QRect frame = popup->frameGeometry();
        const auto text = [](const QRect& r) {
            return std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) + "x" +
                   std::to_string(r.height());
        };
        EXPECT_FALSE(frame.intersects(stopRect)) << "at " << text(frame) << " over the stop at " << text(stopRect);
        EXPECT_FALSE(frame.intersects(laserRect)) << "at " << text(frame) << " over the indicator at " << text(laserRect);
        EXPECT_TRUE(QRect(0, 0, 800, 600).contains(frame)) << "at " << text(frame) << ", off the screen";
        EXPECT_EQ(QApplication::widgetAt(stopRect.center()), stop);
        // Closed, innermost first, for the next case.
        while (QWidget* open = QApplication::activePopupWidget())
            open->close();
        QToolTip::hideText();
        completer->popup()->hide();
        ASSERT_TRUE(guitest::WaitUntil([&] { return !popup || !popup->isVisible(); }, 5000));
    }
}

}  // namespace

// The emergency stop pressed while another window of Tarnwick works the sensor: the real EC-QX
// on the simulated head, Tarnwick's main window with its real secondary dialogs, and between
// them a relay that records every packet Tarnwick sends on the command link. With Manual Mode,
// the temperature test, Pan Tilt Control, a running script or the file chooser's overwrite
// question open, EMERGENCY STOP is pressed; under the stop's message every control of that
// window is pressed (also once it has closed, as input queued before the stop would reach it).
// From the stop's first command on the sensor receives nothing but the stops, the ends of what
// Manual Mode started and keep-alives, and the program ends. With Manual Mode's laser and
// acquisition on, the stop ends the acquisition and manual mode: the next topside to connect
// hears of no acquisition, failed or made.
#include "sensor_gui/window/TarnwickDlg.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QFileDialog>
#include <QPointer>
#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devices/LaserPulse.h"
#include "guikit/NumericEdit.h"
#include "guikit/TwoStateButton.h"
#include "platform/Socket.h"
#include "protocol/CommandIds.h"
#include "protocol/ECCmdPacket.h"
#include "protocol/PacketFraming.h"
#include "sensor_gui/ScriptEngine.h"
#include "sensor_gui/SensorComm.h"
#include "sensor_gui/StatusStore.h"
#include "sensor_gui/window/InstrumentPower.h"
#include "sensor_gui/window/LaserSafetyCertDlg.h"
#include "sensor_gui/window/ManualMode.h"
#include "sensor_gui/window/PasswordDlg.h"
#include "sensor_gui/window/ScriptDlg.h"
#include "sensor_gui/window/StopKeeper.h"
#include "sensor_gui/window/TarnwickDialogs.h"
#include "tests/guikit/GuiTestSupport.h"
#include "tests/sensor_controller/ControllerProcess.h"
#include "tests/sensor_gui/window/RecordingRelay.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/SimSensorConfig.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using estoptest::AfterTheStop;
using estoptest::RecordingRelay;
constexpr int kLongWaitMs = 120000;

// Presses every control of `window`: each button clicked, each entry committed.
void PressEveryControl(QWidget& window)
{
    for (QAbstractButton* b : window.findChildren<QAbstractButton*>())
        b->click();
    for (NumericEdit* e : window.findChildren<NumericEdit*>()) {
        const double before = e->Value();
        e->SetValue(before + 1.0);
        emit e->valueCommitted(e->Value(), before);
    }
}

QWidget* TopLevelTitled(const QString& title)
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && w->windowTitle().startsWith(title))
            return w;
    return nullptr;
}

// The real controller (started once), Tarnwick's window with its real dialogs against it
// through the relay, certified and the sensor initialised.
enum class Window { ManualMode, ManualModeAcquiring, TemperatureTest, PanTiltControl, Script, OverwriteQuestion };

class EmergencyStopWithWindowOpen : public ::testing::TestWithParam<Window> {
protected:
    static void SetUpTestSuite()
    {
        sensorRoot_ = new TempDir;
        SimSensorConfig sensor;
        ASSERT_TRUE(WriteSimSensorConfig(sensorRoot_->Path(), sensor, true));
        ASSERT_TRUE(devices::WriteMatchedFilterPulse(SimSensorConfigFolder(sensorRoot_->Path()) / "mf_pulse.bin"));
        controller_ = new ControllerProcess(sensorRoot_->Path());
        controller_->SetEnvironment("KVD_TIME_SCALE", "10");
        ASSERT_TRUE(controller_->Start());
    }
    static void TearDownTestSuite()
    {
        delete controller_;
        controller_ = nullptr;
        delete sensorRoot_;
        sensorRoot_ = nullptr;
    }

    void SetUp() override
    {
        ASSERT_NE(controller_, nullptr);
        relay = std::make_unique<RecordingRelay>(controller_->BasePort());
        ASSERT_NE(relay->BasePort(), 0);
        fs::create_directories(cfgFolder);
        {
            std::ofstream out(params);
            out << "EC_IP = \"127.0.0.1\"\nRAW_ARCHIVE_PATH = \"" << (topside.Path() / "archive").string()
                << "\"\nCFG_PATH = \"" << cfgFolder.string() << "\"\nTARNWICK_FACTORY_PASSWORD = \"f4\"\n";
        }
        CTarnwick_TestDlg::Options options;
        options.guiParamFile = params;
        options.comm.basePort = relay->BasePort();
        options.comm.retryMs = 200;
        options.exitPauseMs = 0;
        options.secondaryDialogs = TarnwickDialogsFactory();
        options.messageBoxes = [this](QWidget*, const QString& text, LogMessageBox::Type type) {
            boxes.push_back(text.toStdString());
            if (text.toStdString() == MainCommands::kEmergencyStopText && underTheMessage)
                underTheMessage();
            return type == LogMessageBox::Type::YesNo ? LogMessageBox::kIdYes : LogMessageBox::kIdOk;
        };
        options.certify = [](LaserSafetyCertDlg& cert) {
            QTimer::singleShot(0, &cert, [&cert] {
                QTest::keyClicks(cert.PasswordField(), "q7");
                cert.AcceptButton()->click();
            });
            return cert.DoModal();
        };
        options.factoryPassword = [](PasswordDlg&) { return 1; };
        dlg = std::make_unique<CTarnwick_TestDlg>(std::move(options));
        dlg->resize(1180, 800);
        dlg->show();
        ASSERT_TRUE(guitest::WaitUntil([&] { return dlg->StartupDone(); }, 30000)) << Dump();
        ASSERT_TRUE(guitest::WaitUntil([&] { return dlg->Comm()->Connected(); }, 60000)) << Dump();
        ASSERT_TRUE(guitest::WaitUntil([&] { return dlg->Store()->GetStatus().Initialised == 1; }, kLongWaitMs))
            << Dump();
    }
    void TearDown() override
    {
        dlg.reset();
        relay.reset();
    }

    std::string Dump() const
    {
        std::string text = ::testing::PrintToString(boxes) + "\nsent: ";
        if (relay)
            for (const std::string& s : relay->Seen())
                text += s + " ";
        return text + "\n" + (controller_ ? controller_->Output() : std::string());
    }

    // Commands the relay has seen so far.
    std::size_t SeenCount() const { return relay->Seen().size(); }

    // The next topside, connected straight to the sensor once this one has gone: over many of
    // the sensor's statuses it is sent no acquisition and told of no failed one, and the
    // sensor's own console says of none.
    void ExpectNothingAcquiresForTheNextTopside()
    {
        const std::size_t mark = controller_->Output().size();
        ScopedKvdRoot next;
        RecordingSink log;
        CFGParams_GUI params(&log);
        ASSERT_TRUE(params.SetString("EC_IP", "127.0.0.1"));
        ASSERT_TRUE(params.SetString("RAW_ARCHIVE_PATH", (next.Path() / "archive").string()));
        StatusStore store;
        SensorComm::Options options;
        options.basePort = controller_->BasePort();
        options.retryMs = 200;
        SensorComm comm(&log, store, params, nullptr, options);
        ASSERT_TRUE(comm.Start());
        ASSERT_TRUE(guitest::WaitUntil([&] { return comm.Connected(); }, 60000)) << controller_->Output();
        // Forty statuses (six seconds of the sensor's time): an acquisition still running would
        // have failed or come in several times over.
        int statuses = 0;
        platform::SteadyTime last = store.StatusAt();
        ASSERT_TRUE(guitest::WaitUntil(
            [&] {
                if (const platform::SteadyTime at = store.StatusAt(); at != last) {
                    last = at;
                    ++statuses;
                }
                return statuses >= 40;
            },
            kLongWaitMs));
        comm.Stop();
        EXPECT_EQ(store.ManualDataCount(), 0u) << "an acquisition came in after the stop";
        for (const std::string& text : log.Texts())
            EXPECT_EQ(text.find("Acquisition ERROR"), std::string::npos) << text;
        const std::string after = controller_->Output().substr(mark);
        for (const char* acquiring : {"failed manual mode single sample", "Acquisition ERROR"})
            EXPECT_EQ(after.find(acquiring), std::string::npos) << acquiring << "\n" << after;
    }
    bool HasSeen(const std::string& what, std::size_t from = 0) const
    {
        const std::vector<std::string> seen = relay->Seen();
        for (std::size_t i = from; i < seen.size(); ++i)
            if (seen[i] == what)
                return true;
        return false;
    }

    static TempDir* sensorRoot_;
    static ControllerProcess* controller_;
    ScopedKvdRoot topside;
    fs::path cfgFolder = topside.Path() / "cfg";
    fs::path params = topside.Path() / "params_tarnwick.cfg";
    std::unique_ptr<RecordingRelay> relay;
    std::vector<std::string> boxes;
    std::function<void()> underTheMessage;
    std::unique_ptr<CTarnwick_TestDlg> dlg;
};

TempDir* EmergencyStopWithWindowOpen::sensorRoot_ = nullptr;
ControllerProcess* EmergencyStopWithWindowOpen::controller_ = nullptr;

// Steps run one after the other from a timer, so they go on inside whichever window's own
// loop is running: a step returns true when done (it is called again until then).
class Steps : public QObject {
public:
    explicit Steps(std::vector<std::pair<const char*, std::function<bool()>>> steps) : steps_(std::move(steps))
    {
        timer_.setInterval(20);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] {
            if (busy_ || next_ >= steps_.size())
                return;
            busy_ = true;  // a step that runs an event loop of its own is not entered again
            if (steps_[next_].second())
                ++next_;
            busy_ = false;
        });
        timer_.start();
    }
    bool Done() const { return next_ >= steps_.size(); }
    const char* Waiting() const { return Done() ? "nothing" : steps_[next_].first; }

private:
    std::vector<std::pair<const char*, std::function<bool()>>> steps_;
    std::size_t next_ = 0;
    bool busy_ = false;
    QTimer timer_;
};

bool AnyBoxSaying(const QString& text)
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible() && box->text().contains(text))
            return true;
    return false;
}

TEST_P(EmergencyStopWithWindowOpen, NothingButTheStopsLeavesWhicheverWindowAsks)
{
    const Window which = GetParam();
    if (which == Window::Script) {
        // The script's move goes out only to a ready pan-tilt unit.
        ASSERT_TRUE(dlg->Comm()->RequestPanTiltPower(1));
        ASSERT_TRUE(
            guitest::WaitUntil([&] { return (dlg->Store()->GetStatus().PanTiltStatus & 0x04) != 0; }, kLongWaitMs))
            << Dump();
        guitest::SpinFor(500);  // the window's status copy follows
    }
    QPointer<QWidget> window;
    std::size_t mark = 0;
    bool pressed = false;
    const QString title = which == Window::PanTiltControl      ? "Pan/Tilt Control"
                          : which == Window::Script            ? "Script"
                          : which == Window::OverwriteQuestion ? "Save Scan CFG"
                                                               : "Factory Manual Mode";
    std::vector<std::pair<const char*, std::function<bool()>>> steps;
    steps.emplace_back("the window", [&] {
        window = TopLevelTitled(title);
        return window && ((which != Window::ManualMode && which != Window::ManualModeAcquiring &&
                           which != Window::TemperatureTest) ||
                          HasSeen("3"));
    });
    uint64_t acquisitionsBefore = 0;
    switch (which) {
    case Window::ManualModeAcquiring:
        steps.emplace_back("Laser and Acquire on", [&] {
            auto* manual = qobject_cast<ManualMode*>(window.data());
            acquisitionsBefore = dlg->Store()->ManualDataCount();
            manual->LaserButton()->click();
            manual->AcquireButton()->click();
            return true;
        });
        // Acquisitions come in: the sensor acquires.
        steps.emplace_back("acquisitions coming in",
                           [&] { return dlg->Store()->ManualDataCount() >= acquisitionsBefore + 2; });
        break;
    case Window::TemperatureTest:
        steps.emplace_back("the temperature test on", [&] {
            qobject_cast<ManualMode*>(window.data())->TemperatureTestButton()->click();
            mark = SeenCount();
            return true;
        });
        // It works the laser from its timer.
        steps.emplace_back("the test's laser on", [&] { return HasSeen("7", mark); });
        break;
    case Window::Script:
        steps.emplace_back("the script started", [&] {
            auto* script = qobject_cast<ScriptDlg*>(window.data());
            const fs::path file = topside.Path() / "wait_and_move.csv";
            std::ofstream(file) << "Script #,Enable,Job Name,Sub Folder,File Tag,Pos,Scan Note,Pan,Tilt,Max Range,"
                                   "W Start,W End,W Pts,H Start,H End,H Pts,Gain,Save To\n"
                                   "1,enabled,DOCK,East,DELAY_3,1,rest,0,0,10,-10,10,150,-5,5,50,4000,laptop\n"
                                   "2,enabled,DOCK,East,MOVETO,1,look,10,0,10,-10,10,150,-5,5,50,4000,laptop\n";
            EXPECT_TRUE(script->LoadScript(file));
            script->StartButton()->click();
            return true;
        });
        steps.emplace_back("the script's delay", [&] {
            return qobject_cast<ScriptDlg*>(window.data())->Engine().GetState() == ScriptEngine::State::Delay;
        });
        break;
    case Window::OverwriteQuestion:
        steps.emplace_back("Save pressed on default.cfg", [&] {
            auto* chooser = qobject_cast<QFileDialog*>(window.data());
            std::ofstream(cfgFolder / "default.cfg") << "kept\n";
            // The name typed into the chooser's name field, as the operator types it.
            auto* name = chooser->findChild<QLineEdit*>("fileNameEdit");
            EXPECT_NE(name, nullptr);
            if (name)
                name->setText(QString::fromStdString((cfgFolder / "default.cfg").string()));
            // Its accept, as the chooser's Save button runs it.
            QMetaObject::invokeMethod(chooser, "accept", Qt::QueuedConnection);
            return true;
        });
        steps.emplace_back("the replace question", [&] {
            return AnyBoxSaying("already exists");
        });
        break;
    default: break;
    }
    steps.emplace_back("the stop pressed", [&] {
        std::string shot = std::string("tarnwick_estop_before_") +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".png";
        std::replace(shot.begin(), shot.end(), '/', '_');
        window->grab().save(guitest::ScreenshotPath(shot.c_str()));
        // Under the stop's message: every control of the window pressed (also after it closed,
        // as input queued before the stop reaches it); a running script's delay let run out.
        underTheMessage = [&, held = window] {
            if (which == Window::TemperatureTest) {
                if (auto* manual = qobject_cast<ManualMode*>(held.data())) {
                    EXPECT_FALSE(manual->Logic().TemperatureTestRun().IsOn()) << "the temperature test ended";
                }
            }
            // A question a control asks is answered No (its box closed), as an operator who
            // pressed the stop would.
            QTimer closer;
            QObject::connect(&closer, &QTimer::timeout, [] {
                for (QWidget* w : QApplication::topLevelWidgets())
                    if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible())
                        box->reject();
            });
            closer.start(20);
            if (held)
                PressEveryControl(*held);
            // The script ended at the stop: it does not go on to its move once its delay is over.
            if (auto* script = qobject_cast<ScriptDlg*>(held.data())) {
                EXPECT_TRUE(guitest::WaitUntil([&] {
                    return !script->IsRunning() && script->Engine().GetState() == ScriptEngine::State::Idle;
                }, 30000)) << "the script still runs under the stop's message";
            }
        };
        // The operator's click, through the window system as every click comes (a box that
        // blocks the whole program blocks it).
        pressed = true;
        QTest::mouseClick(dlg->EmergencyStopButton(), Qt::LeftButton);
        return true;
    });
    Steps run(std::move(steps));
    bool returned = false;
    // Opened from the main window, as the operator does; the call returns once the window closed.
    QTimer::singleShot(0, dlg.get(), [&] {
        switch (which) {
        case Window::ManualMode:
        case Window::ManualModeAcquiring:
        case Window::TemperatureTest: dlg->FactoryButton()->click(); break;
        case Window::PanTiltControl: dlg->PanTiltControlButton()->click(); break;
        case Window::Script: dlg->ScriptButton()->click(); break;
        case Window::OverwriteQuestion:
            for (QAction* a : dlg->findChildren<QAction*>())
                if (a->text() == "Save Scan CFG")
                    a->trigger();
            break;
        }
        returned = true;
    });
    auto stopShown = [&] {
        return std::find(boxes.begin(), boxes.end(), MainCommands::kEmergencyStopText) != boxes.end();
    };
    const bool stopped = guitest::WaitUntil([&] { return run.Done() && stopShown(); }, kLongWaitMs);
    if (!stopped) {
        // Whatever holds the program is closed to end the test.
        while (QWidget* modal = QApplication::activeModalWidget())
            modal->close();
        if (window)
            window->close();
    }
    ASSERT_TRUE(stopped) << (pressed ? "the click on the stop was not taken" : "waiting for ") << run.Waiting()
                         << "\n" << Dump();
    EXPECT_TRUE(guitest::WaitUntil([&] { return returned && !dlg->isVisible(); }, 60000)) << "the program ends\n"
                                                                                           << Dump();
    // Everything Tarnwick sent has reached the relay once the links are closed.
    dlg.reset();
    ASSERT_TRUE(guitest::WaitUntil([&] { return relay->CommandLinksOpen() == 0; }, 30000));
    bool found = false;
    const std::vector<std::string> after = AfterTheStop(relay->Seen(), found);
    EXPECT_TRUE(found) << "the stops did not reach the sensor\n" << Dump();
    EXPECT_EQ(after, std::vector<std::string>{}) << "sent after the emergency stop\n" << Dump();
    if (which == Window::Script) {
        // Its move (16) never left, before the stop or after it.
        const std::vector<std::string> seen = relay->Seen();
        EXPECT_EQ(std::count(seen.begin(), seen.end(), "16"), 0) << "the script's move was sent\n" << Dump();
    }
    if (which == Window::ManualModeAcquiring) {
        // The acquisition's end (6) and manual mode's (4) left with the stop.
        const std::vector<std::string> seen = relay->Seen();
        const auto stop = std::find(seen.begin(), seen.end(), "18");
        EXPECT_NE(std::find(stop, seen.end(), "6"), seen.end()) << "no acquisition off after the stop\n" << Dump();
        EXPECT_NE(std::find(stop, seen.end(), "4"), seen.end()) << "no manual mode off after the stop\n" << Dump();
        ExpectNothingAcquiresForTheNextTopside();
    }
}

INSTANTIATE_TEST_SUITE_P(Windows, EmergencyStopWithWindowOpen,
                         ::testing::Values(Window::ManualMode, Window::ManualModeAcquiring, Window::TemperatureTest,
                                           Window::PanTiltControl, Window::Script, Window::OverwriteQuestion),
                         [](const ::testing::TestParamInfo<Window>& info) {
                             switch (info.param) {
                             case Window::ManualMode: return std::string("ManualMode");
                             case Window::ManualModeAcquiring: return std::string("ManualModeAcquiring");
                             case Window::TemperatureTest: return std::string("TemperatureTest");
                             case Window::PanTiltControl: return std::string("PanTiltControl");
                             case Window::Script: return std::string("RunningScript");
                             case Window::OverwriteQuestion: return std::string("OverwriteQuestion");
                             }
                             return std::string("unknown");
                         });

}  // namespace

// The main window's construction, first showing (the laser safety gate), start-up, message boxes and exit.
#include "sensor_gui/window/TarnwickDlg.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>
#include <QRadioButton>

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>

#include "guikit/AppMessage.h"
#include "guikit/CLabel.h"
#include "guikit/NumericEdit.h"
#include "guikit/StatusLog.h"
#include "guikit/StatusLogDrain.h"
#include "guikit/TwoStateButton.h"
#include "platform/Clock.h"
#include "sensor_gui/GuiProcessing.h"
#include "sensor_gui/ScanLog.h"
#include "sensor_gui/StatusStore.h"
#include "sensor_gui/TopsideParams.h"
#include "sensor_gui/window/LaserSafetyCertDlg.h"
#include "sensor_gui/window/LimitedEdit.h"
#include "sensor_gui/window/PasswordDlg.h"
#include "sensor_gui/window/PopupClearance.h"
#include "sensor_gui/window/StopClickGuard.h"
#include "sensor_gui/window/StopKeeper.h"
#include "sensor_gui/window/StopKey.h"
#include "sensor_gui/window/TarnwickDlgAdapters.h"
#include "sensor_gui/window/TarnwickWidgets.h"

using guikit::kWmApp;
using tarnwickdlg::InFolder;

// ---------------------------------------------------------------------------------------------
// Construction and opening

CTarnwick_TestDlg::CTarnwick_TestDlg(Options options, QWidget* parent)
    : QDialog(parent),
      options_(std::move(options)),
      tones_(options_.tones ? options_.tones : std::make_shared<guikit::SilentToneSink>()),
      beeper_(std::make_unique<Beeper>(*tones_)),
      gate_(std::make_shared<GuiCallGate>()),
      dialogs_(std::make_unique<Dialogs>(*this)),
      requests_(std::make_unique<Requests>(*this)),
      link_(std::make_unique<Link>(*this)),
      form_(*dialogs_, *requests_),
      commands_(form_, *dialogs_, *link_)
{
    setObjectName("TarnwickMainDialog");
    setWindowTitle(Title(false));
    setWindowFlags(windowFlags() | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    BuildControls();
    // A value typed past a field's limit is refused and said in the message list too.
    for (LimitedEdit* edit : findChildren<LimitedEdit*>())
        edit->SetReporter([this](const QString& text) {
            if (log_)
                log_->LogKind(StatusLog::kKindWarning, "%s", text.toStdString().c_str());
        });
    // As large as the form wants, as far as the screen has room for it with a frame around;
    // the form's area grows the window later when its content wants more.
    ensurePolished();
    resize(sizeHint().boundedTo(WholeScrollArea::ScreenRoom(*this)).expandedTo(minimumSizeHint()));
    // Whatever other window of the program is open, the emergency stop is in sight and takes a
    // click.
    keeper_ = new StopKeeper(*this, *eStopButton_);
    // Moved clear of the stop, a window must not come to lie over the laser indicator or the
    // line naming the stop's key either: they are read with the stop.
    keeper_->KeepClearToo({laserCaption_, laser_, stopKeyCaption_});
    // An open menu, drop-down list or tool tip does not take the first click off the stop.
    clickGuard_ = new StopClickGuard(*eStopButton_);
    // No popup opens over the stop or the laser indicator, and F12 presses the stop from
    // anywhere, an open menu included (both are the stop's children).
    new PopupClearance(*eStopButton_, *laser_);
    new StopKey(*eStopButton_);
    timer1_.setInterval(kTimer1Ms);
    connect(&timer1_, &QTimer::timeout, this, [this] { Timer1(); });
    linkTimer_.setInterval(kLinkCheckMs);
    connect(&linkTimer_, &QTimer::timeout, this, [this] { LinkCheck(); });
    // Enter and Escape move the focus on like Tab: neither ever closes the window.
    qApp->installEventFilter(this);
}

CTarnwick_TestDlg::~CTarnwick_TestDlg()
{
    qApp->removeEventFilter(this);
    {
        // The script thread's pending calls give up before its thread is stopped.
        std::lock_guard<std::mutex> hold(gate_->mutex);
        gate_->closed = true;
    }
    gate_->done.notify_all();
    timer1_.stop();
    linkTimer_.stop();
    if (drain_)
        drain_->Stop();
    secondary_.reset();
    if (comm_)
        comm_->Stop();  // no link thread posts to the window any more
}

QString CTarnwick_TestDlg::Title(bool factoryMode)
{
    QString title = "Korvalunith" + QString(54, ' ') + "Brennic GUI" + QString(39, ' ') +
                    QString::asprintf("version %d.%02d", kVersionMajor, kVersionMinor);
    if (factoryMode)
        title += "   [FACTORY MODE]";
    return title;
}

void CTarnwick_TestDlg::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // The laser safety gate runs once, after the window is on screen, outside the paint.
    if (firstPaint_) {
        firstPaint_ = false;
        QMetaObject::invokeMethod(this, [this] { FirstPaint(); }, Qt::QueuedConnection);
    }
}

void CTarnwick_TestDlg::FirstPaint()
{
    // No logger yet: the certification's messages are held until there is one.
    box_ = std::make_unique<LogMessageBox>(this);
    if (options_.messageBoxes)
        box_->SetPresenter(options_.messageBoxes);
    // Nothing has come from the sensor yet: whether it emits is not known.
    ShowLaserIndicator(LaserIndicator::kUnknown);

    // The key control password is a setting of the GUI parameter file (its default when absent).
    std::string password;
    {
        CFGParams_GUI pre(nullptr);
        if (!options_.guiParamFile.empty())
            pre.SetFilePath(options_.guiParamFile);
        pre.SetDefaults();
        pre.Read(false);
        pre.GetString("TARNWICK_PASSWORD", password);
    }
    int certified = 0;
    {
        LaserSafetyCertDlg cert(QString::fromStdString(password), &beforeLog_, this);
        if (options_.messageBoxes)
            cert.SetMessageBox([this](QWidget* owner, const QString&, const QString& text) {
                options_.messageBoxes(owner, text, LogMessageBox::Type::Warning);
            });
        certified = options_.certify ? options_.certify(cert) : cert.DoModal();
    }
    if (certified == 1) {
        exiting_ = false;
        guikit::SendAppMessage(this, kWmApp + kStartup);
        timer1_.start();
        linkTimer_.start();
        if (drain_)
            drain_->Start();
        startupDone_ = true;
        form_.SetStartupDone(true);
        return;
    }
    exiting_ = true;
    // The refused attempts belong in the day's log although the program goes no further.
    log_ = std::make_unique<StatusLog>();
    beforeLog_.HandOn(*log_);
    box_->SetLogger(log_.get());
    Box("Unable to start Brennic GUI, exiting ... ");
    close();
}

// ---------------------------------------------------------------------------------------------
// Start-up

int CTarnwick_TestDlg::Startup()
{
    // 1. The logger.
    log_ = std::make_unique<StatusLog>();
    drain_ = std::make_unique<StatusLogDrain>(*log_, *messages_);
    log_->LogKind(StatusLog::kKindWarning, "Korvalunith, Brennic GUI, version %d.%02d", kVersionMajor, kVersionMinor);
    log_->Log("Initializing System...");
    tones_->ReportTo(log_.get());  // the beeper's output was made before there was a log
    beforeLog_.HandOn(*log_);       // so was the certification
    // 2. Message boxes are logged from here on.
    if (!box_)
        box_ = std::make_unique<LogMessageBox>(this);
    box_->SetLogger(log_.get());

    // 3. GUI parameter set.
    guiParams_ = std::make_unique<CFGParams_GUI>(log_.get());
    if (!options_.guiParamFile.empty())
        guiParams_->SetFilePath(options_.guiParamFile);
    guiParams_->SetDefaults();
    guiParams_->Read(true);
    const int32_t ctdSource = guiParams_->GetCTDSource();
    display_ = std::make_unique<StatusDisplay>(ctdSource == CTD_SOURCE_TARVO_TCP);
    int32_t factory = 0;
    guiParams_->GetInt("FACTORY_MODE", factory);
    factoryMode_ = factory == 1 ? 1 : 0;
    if (factory != 0 && factory != 1)
        log_->LogKind(StatusLog::kKindWarning, "FACTORY_MODE = %d is not 0 or 1: factory mode stays off", factory);
    commands_.SetFactoryMode(factoryMode_ == 1);
    if (factoryMode_) {
        // Factory mode widens the swath and switches the water corrections off: say so where
        // the operator and the log see it.
        log_->LogKind(StatusLog::kKindWarning, "FACTORY MODE ON (FACTORY_MODE = 1 in %s)",
                      guiParams_->FilePath().string().c_str());
        setWindowTitle(Title(true));
    }

    // 4. Scan parameter set and default.cfg.
    scanParams_ = std::make_unique<CFGParams_Scan>(log_.get());
    scanParams_->SetDefaults();
    scanParams_->GetString("CFG_PATH", cfgPath_);
    if (!scanParams_->ReadIntoFullCFG(InFolder(cfgPath_, "default.cfg"), form_.Record())) {
        // The form starts from its defaults and the exit writes them to default.cfg: what the
        // operator had is kept, and they are told.
        const std::filesystem::path kept = scanParams_->KeepRejected();
        if (!kept.empty())
            Box(QString::fromStdString("Invalid Scan CFG file: " + DefaultCfgPath().string() +
                                       "\nThe form starts from its defaults; the refused file is kept as " +
                                       kept.string()),
                LogMessageBox::Type::Warning);
    }

    // 5. Line scan.
    guiParams_->GetInt("LINE_SCAN", lineScan_);
    lineScanButton_->setEnabled(lineScan_ > 0);

    // 6. Status store.
    store_ = std::make_unique<StatusStore>();

    // 7. The sensor link and the dialogs that use it.
    listener_ = std::make_unique<Listener>(this);
    comm_ = std::make_unique<SensorComm>(log_.get(), *store_, *guiParams_, listener_.get(), options_.comm);
    if (options_.startLink && !comm_->Start())
        Box("ERROR: Initializing Comm Object");
    SecondaryDialogs::Context context{
        *comm_, *store_, log_.get(), *guiParams_, factoryMode_, *this, this, DefaultCfgPath().parent_path(), *tones_};
    secondary_ = options_.secondaryDialogs ? options_.secondaryDialogs(context)
                                           : NullSecondaryDialogs::Factory()(context);
    std::string factoryPassword;
    guiParams_->GetString("TARNWICK_FACTORY_PASSWORD", factoryPassword);
    password_ = std::make_unique<PasswordDlg>(QString::fromStdString(factoryPassword), log_.get(), this);
    if (options_.messageBoxes)
        password_->SetMessageBox([this](QWidget* owner, const QString&, const QString& text) {
            options_.messageBoxes(owner, text, LogMessageBox::Type::Warning);
        });
    scanLog_ = std::make_unique<ScanLog>(log_.get());
    comm_->SetScanLog(scanLog_.get());

    // 8. Processing object: made, with its template, as the start-up order has it; the form's
    // refractive index comes from the processor's static rule, so nothing here reads it yet.
    processing_ = std::make_unique<GuiProcessing>(guiParams_->FilePath());

    // 9. Status line.
    clickToStop_->SetFontSize(14);
    clickToStop_->hide();
    // Nothing is known of the sensor yet: the readouts in the stale colour.
    for (CLabel* label : statusLabels_)
        label->SetFontSize(12).SetTextColor(statuscolor::kStale).show();
    widthResolution_->SetText("");
    heightResolution_->SetText("");
    laserCaption_->SetFontSize(12).SetTextColor(laserCaption_->normalColor);
    interlockCaption_->SetFontSize(12).SetTextColor(interlockCaption_->normalColor);
    stopKeyCaption_->SetFontSize(14).SetTextColor(stopKeyCaption_->alarmColor);

    // 10. The optics electronics board's start-up bytes.
    comm_->RequestMicroPBytes({1, 0, 0, 0, 0, 0, 0, 0});

    // 11, 12. Nothing known yet.
    for (StatusLed* led : {panTiltLed_, pitchRollLed_, qxCommLed_})
        led->SetOn(true), led->SetColor(statuscolor::kGrey);
    ShowLaserIndicator(LaserIndicator::kUnknown);

    // 13. Pan and tilt limits: the soft stops, within the unit's mechanical range.
    ScanFormLimits& limits = form_.Limits();
    float value = 0.0f;
    if (guiParams_->GetFloat("PAN_POS_SOFT_STOP_DEG", value))
        limits.panMax = std::min(value, 160.0f);
    if (guiParams_->GetFloat("PAN_NEG_SOFT_STOP_DEG", value))
        limits.panMin = std::max(value, -160.0f);
    if (guiParams_->GetFloat("TILT_POS_SOFT_STOP_DEG", value))
        limits.tiltMax = std::min(value, 29.0f);
    if (guiParams_->GetFloat("TILT_NEG_SOFT_STOP_DEG", value))
        limits.tiltMin = std::max(value, -29.0f);

    // 14. Swath limits and the CTD entries.
    form_.SetFactoryMode(factoryMode_ == 1);
    for (NumericEdit* edit : {temperature_, salinity_, pressure_})
        edit->setEnabled(!factoryMode_);
    ApplyLimits();
    if (factoryMode_) {
        ScanFormValues& values = form_.Form();
        values.temperature = values.salinity = values.pressure = 0.0;
        Box("WARNING: Operating in Factory Mode. Water operations are disabled", LogMessageBox::Type::Warning);
    }

    // 15. Pan-tilt controls until it reports power.
    SetPanTiltEntries(PanTiltEntryState{});

    // 16. Laser power list (position + 1 is the gain code).
    laserPower_->clear();
    for (const char* entry : {"1 (eye safe)", "2 (eye safe)", "3 (eye safe)", "4 (eye safe)", "100", "200", "300", "400",
                              "1000", "2000", "3000", "4000"})
        laserPower_->addItem(entry);

    // 17. The scan record in the form.
    form_.FullCFGToForm();
    form_.CTDToForm();
    form_.UpdateResolution();

    // 18. Scan log.
    int32_t rate = 60;
    if (!guiParams_->GetInt("PITCH_ROLL_LOG_RATE_SEC", rate))
        rate = 60;
    scanLog_->SetPitchRollRate(rate);
    scanLog_->CreateLogFolders();

    // 20.
    WriteControls();
    return 1;
}

int CTarnwick_TestDlg::Box(const QString& text, LogMessageBox::Type type)
{
    if (!box_)
        box_ = std::make_unique<LogMessageBox>(this, log_.get());
    if (options_.messageBoxes)
        box_->SetPresenter(options_.messageBoxes);
    return box_->Show(text, type);
}

// ---------------------------------------------------------------------------------------------
// Keyboard and exit

bool CTarnwick_TestDlg::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::KeyPress) {
        auto* widget = qobject_cast<QWidget*>(watched);
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Escape && menu_) {
            if (menuBarEscape_ && watched == menu_)
                return QDialog::eventFilter(watched, event);
            // A menu of the menu bar closes as Escape has it; then the keys leave the menu bar.
            if (auto* menu = qobject_cast<QMenu*>(watched); menu && menu_->actions().contains(menu->menuAction()))
                QTimer::singleShot(0, this, [this] { LeaveMenuBarKeys(); });
        }
        if (widget && widget->window() == this &&
            (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape)) {
            // As Tab: an entry commits its value when it loses the focus.
            focusNextChild();
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void CTarnwick_TestDlg::LeaveMenuBarKeys()
{
    // A submenu's Escape leaves its menu open; a menu opened again meanwhile keeps the keys.
    if (QApplication::activePopupWidget() || !menu_ || !menu_->hasFocus())
        return;
    // The menu bar's own Escape ends its keyboard mode and gives the keys back.
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    menuBarEscape_ = true;
    QApplication::sendEvent(menu_, &escape);
    menuBarEscape_ = false;
    if (menu_->hasFocus())
        menu_->clearFocus();
}

void CTarnwick_TestDlg::reject() { close(); }

void CTarnwick_TestDlg::closeEvent(QCloseEvent* event)
{
    if (shuttingDown_) {
        event->accept();
        return;
    }
    if (!exiting_) {
        const bool yes = Ask("Are you sure you want to exit the Brennic GUI?");
        // An emergency stop pressed while the question was open could not close the window
        // itself (this close was under way): it ends the program here, as it would have,
        // whatever the question's answer, and writes no default.cfg.
        if (!yes && !exiting_) {
            event->ignore();
            return;
        }
    }
    if (!exiting_) {
        if (scanParams_) {
            FormToFullCFG();
            requests_->WriteDefaultCfg(form_.Record());
        }
        // A scan in progress is stopped on purpose and its stop has gone out before the links
        // close: the controller sees the operator's stop, not a lost link.
        if (comm_ && startupDone_)
            StopScanAtExit();
    }
    shuttingDown_ = true;
    ExitGUI();
    event->accept();
    keeper_->RejectAll();  // a dialog still open ends with the program
    done(exiting_ ? QDialog::Rejected : QDialog::Accepted);
}

void CTarnwick_TestDlg::StopScanAtExit()
{
    switch (comm_->StopScanBeforeClosing(form_.ScanStarted())) {
    case SensorComm::ScanStopAtEnd::NoScan: return;
    case SensorComm::ScanStopAtEnd::Stopped:
        if (log_)
            log_->Log("Scan stopped before exit");
        break;
    case SensorComm::ScanStopAtEnd::SentNotEnded:
        if (log_)
            log_->LogKind(StatusLog::kKindError, "Scan stop sent before exit; the sensor had not yet shown the scan ended");
        break;
    case SensorComm::ScanStopAtEnd::NotSent:
        if (log_)
            log_->LogKind(StatusLog::kKindError, "WARNING: the scan stop could not be sent before exit");
        break;
    }
    form_.ClearScanStarted();
}

void CTarnwick_TestDlg::ExitGUI()
{
    if (log_)
        log_->Log("EXITING GUI...");
    platform::Sleep(options_.exitPauseMs);
}

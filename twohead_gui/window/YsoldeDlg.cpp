// Ysolde's main window: its construction and start-up, the panel's settings it takes, the emergency stop and the exit.
#include "twohead_gui/window/YsoldeDlg.h"

#include "guikit/AppMessage.h"
#include "platform/ConsoleControl.h"
#include "twohead_gui/CommSubsystem.h"
#include "twohead_gui/GuiMessageLevels.h"
#include "twohead_gui/window/ConfirmDialogs.h"
#include "twohead_gui/window/ControlDlg.h"
#include "twohead_gui/window/GraphCanvas.h"
#include "twohead_gui/window/StatusDlg.h"
#include "twohead_gui/window/StatusLineLabel.h"
#include "utils/MessageSink.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QMetaObject>
#include <QPushButton>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace ysolde {

namespace {

QLabel* MakeLabel(QWidget* parent, const char* id)
{
    auto* label = new QLabel(parent);
    label->setObjectName(id);
    return label;
}

// Shared code (the sound output) logs info, warning and error as levels 0, 1 and 2, which in
// this program's log mark texts from a sensor: they become GUI messages, warnings and errors.
class SharedCodeLevels final : public MessageSink {
public:
    explicit SharedCodeLevels(MessageSink& log) : log_(log) {}

protected:
    void PostText(std::string_view text) override { Log(&log_, guilevel::kGui, "%.*s", Size(text), text.data()); }
    void PostTextLevel(uint8_t level, std::string_view text) override
    {
        const uint8_t gui = level >= kLevelError ? guilevel::kError : level == kLevelWarning ? guilevel::kWarning : guilevel::kGui;
        Log(&log_, gui, "%.*s", Size(text), text.data());
    }

private:
    static int Size(std::string_view text) { return static_cast<int>(text.size()); }
    MessageSink& log_;
};

}  // namespace

CYsoldeDlg::CYsoldeDlg(Options options, QWidget* parent) : QWidget(parent), options_(std::move(options))
{
    // The beeper is the first thread of the program (the control panel's).
    tones_ = options_.tones ? options_.tones : std::make_shared<guikit::SilentToneSink>();
    beeper_ = std::make_unique<Beeper>(*tones_);
    OnInitDialog();
}

CYsoldeDlg::~CYsoldeDlg()
{
    if (consoleHandler_)
        platform::RemoveConsoleHandler();
    timer_.stop();
    // The link threads end before any widget they could post to goes.
    estop_.reset();
    scan_.reset();
    links_.reset();
    beeper_.reset();
    // The canvases show the graphs, which are members: they go first.
    for (GraphCanvas*& canvas : canvases_) {
        delete canvas;
        canvas = nullptr;
    }
}

StatusLog& CYsoldeDlg::Log()
{
    return messages_->Log();
}

void CYsoldeDlg::OnInitDialog()
{
    setObjectName("CYsoldeDlg");
    char title[160];
    std::snprintf(title, sizeof title, "Korvalunith%54sNerix GUI%35sversion %d.%02d.%02d", "", "", kVersion[0],
                  kVersion[1], kVersion[2]);
    setWindowTitle(title);

    // The controls of the main window.
    const char* titleIds[2] = {"1094", "1095"};
    const char* canvasIds[2] = {"1249", "1250"};
    const char* widthIds[2][2] = {{"1101", "1102"}, {"1103", "1104"}};
    const char* rangeIds[2][2] = {{"1098", "1096"}, {"1099", "1097"}};
    for (int g = 0; g < 2; ++g) {
        titles_[g] = MakeLabel(this, titleIds[g]);
        QFont bold = titles_[g]->font();
        bold.setBold(true);
        titles_[g]->setFont(bold);
        graphs_[g] = std::make_unique<LidarGraph>(g + 1);
        graphs_[g]->SetScaleLabelsHandler([this](int head, float a, float b, float c, float d) {
            // The graphs call it on the GUI thread, from ApplyGraphParameters.
            SetScaleLabels(head, a, b, c, d);
        });
        auto* canvas = new GraphCanvas(*graphs_[g], this);
        canvas->setObjectName(canvasIds[g]);
        canvases_[g] = canvas;
        widthMin_[g] = MakeLabel(this, widthIds[g][0]);
        widthMax_[g] = MakeLabel(this, widthIds[g][1]);
        widthMax_[g]->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        rangeMin_[g] = MakeLabel(this, rangeIds[g][0]);
        rangeMax_[g] = MakeLabel(this, rangeIds[g][1]);
        widthMin_[g]->setText("0 m");
        widthMax_[g]->setText("0 m");
    }
    const char* lineIds[3] = {"1116", "1117", "1118"};
    for (int i = 0; i < 3; ++i) {
        statusLines_[i] = new StatusLineLabel(this);
        statusLines_[i]->setObjectName(lineIds[i]);
        QFont small = statusLines_[i]->font();
        small.setPointSize(8);
        statusLines_[i]->setFont(small);
        // Whatever the window's size: head 1's gain and both heads' packet counts, each head's
        // gain and laser state.
        statusLines_[i]->SetVitalValues(i == 0 ? QStringList{QStringLiteral("Gain "), QStringLiteral("Packet ")}
                                               : QStringList{QStringLiteral("gain "), QStringLiteral("laser state ")});
    }
    hiddenEStop_ = new QPushButton("ESTOP", this);
    hiddenEStop_->setObjectName("1251");
    hiddenEStop_->hide();
    connect(hiddenEStop_, &QPushButton::clicked, this, &CYsoldeDlg::OnEStop);

    const QFontMetrics metrics(titles_[0]->font());
    titleHeight_ = metrics.height() + 2;
    labelWidth_ = QFontMetrics(widthMin_[0]->font()).horizontalAdvance("+99.9 m") + 4;

    // The message window, which makes the program's log, and the control panel with its
    // settings (the configuration file when the program has one).
    messages_ = new StatusDlg(this, options_.logPrefix);
    sharedCodeLog_ = std::make_unique<SharedCodeLevels>(messages_->Log());
    tones_->ReportTo(sharedCodeLog_.get());
    panel_ = new ControlDlg(*this, &messages_->Log(), this);
    ControlSettings settings;
    if (options_.settingsFile) {
        panel_->SetConfigPath(*options_.settingsFile);
        panel_->ReadGuiConfig();
        settings = panel_->Settings();
    } else {
        settings.head1Address = options_.headAddress[0];
        settings.head2Address = options_.headAddress[1];
        settings.connectHead1 = options_.headEnabled[0] ? 1 : 0;
        settings.connectHead2 = options_.headEnabled[1] ? 1 : 0;
        settings.dataFolder = options_.archive.dataFolder.string();
        settings.jobFolder = options_.archive.jobFolder;
        settings.fileTag = options_.archive.fileTag;
        settings.fileLengthSeconds = static_cast<uint16_t>(options_.archive.fileLengthSeconds);
        settings.graphType = options_.graphType;
        settings.alignment = options_.alignment;
    }
    if (options_.adjustSettings)
        options_.adjustSettings(settings);
    panel_->SetSettings(settings);
    TakePanelSettings();
    operationMode_ = 0;
    PlaceWindow();
    ShowGraphTitles();
    ArrangeWindows();

    StatusLog& log = messages_->Log();
    char line[128];
    std::snprintf(line, sizeof line, "Korvalunith Nerix GUI, version %d.%02d.%02d", kVersion[0], kVersion[1], kVersion[2]);
    log.Log(line, guilevel::kGui);
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::snprintf(line, sizeof line, "Nerix GUI started at %d_%02d_%02d_%02d:%02d:%02d", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    log.Log(line, guilevel::kGui);
    log.Log("Logging status to " + log.GetLogFileName(), guilevel::kGui);

    // The links of both heads (their replay thread starts here) and the one-second timer.
    links_ = std::make_unique<CommSubsystem>(&log, &graphSink_, options_.ports);
    links_->Archive().SetSettings(options_.archive);
    // The end of a replayed file stops the replay as the panel's STOP does.
    links_->Replay().SetEndHandler([this] {
        QMetaObject::invokeMethod(this, [this] { if (!ended_) panel_->ReplayStop(); }, Qt::QueuedConnection);
    });
    for (auto& graph : graphs_)
        graph->SetXyMapping(settings.xyGraph != 0);
    ApplyGraphParameters();
    // The supervisors turn the archive switch from their threads: the window does it on its own.
    links_->SetArchiveSwitchHandler(
        [this](bool on) { guikit::PostAppMessage(this, guikit::kWmApp + kArchiveSwitchMessage, on ? 1 : 0); });
    // The heads the settings enable (this also chooses the head whose lines open the files).
    for (int head = 1; head <= 2; ++head)
        links_->SetHeadEnabled(head, options_.headEnabled[static_cast<size_t>(head - 1)]);
    scan_ = std::make_unique<ScanControl>(*links_, &log);
    scan_->SetAlarmHandler([this] {
        if (beeper_)
            beeper_->RequestAlarm();
    });
    scan_->SetStoppedHandler([this](ScanControl::StopCause) { ScanStopped(); });
    estop_ = std::make_unique<EmergencyStop>(*links_, &log);
    timer_.setInterval(kTimerMs);
    connect(&timer_, &QTimer::timeout, this, &CYsoldeDlg::OnTimer);
    timer_.start();

    if (options_.autoConnect && operationMode_ == 0)
        ConnectHeads();

    // Archiving starts by itself only with room for it on the data folder.
    std::error_code ec;
    const auto space = options_.archive.dataFolder.empty()
                           ? std::filesystem::space_info{}
                           : std::filesystem::space(options_.archive.dataFolder, ec);
    const bool known = !options_.archive.dataFolder.empty() && !ec;
    if (known && space.available <= options_.archive.minFreeBytes)
        log.Log("ERROR - Not enough disk space to archive data!", guilevel::kError);
    else if (options_.autoArchive && operationMode_ == 0)
        panel_->SetArchive(true);
    SetOperationMode(operationMode_);

    faultDlg_ = new SensorFault(this);
    initialised_ = true;
}

void CYsoldeDlg::TakePanelSettings()
{
    const ControlSettings& s = panel_->Settings();
    options_.headAddress = {s.head1Address, s.head2Address};
    options_.headEnabled = {s.connectHead1 != 0, s.connectHead2 != 0};
    options_.archive.dataFolder = FolderOfText(s.dataFolder);
    options_.archive.jobFolder = s.jobFolder;
    options_.archive.fileTag = s.fileTag;
    options_.archive.fileLengthSeconds = s.fileLengthSeconds;
    options_.archive.scanWidthDeg = s.sensor.scanWidthDeg;
    options_.graphType = s.graphType;
    options_.alignment = s.alignment;
    if (links_)
        links_->Archive().SetSettings(options_.archive);
}

void CYsoldeDlg::ConnectHeads()
{
    TakePanelSettings();
    operationMode_ = 0;
    links_->SetMode(0);
    links_->Start(options_.headEnabled[0], options_.headAddress[0], options_.headEnabled[1], options_.headAddress[1]);
}

void CYsoldeDlg::SetOperationMode(int mode)
{
    operationMode_ = mode;
    links_->SetMode(mode);
    ShowGraphTitles();
}

bool CYsoldeDlg::EnableArchiving(bool on)
{
    TakePanelSettings();
    archivingOn_ = on;
    if (on)
        archiveOffByLink_ = false;
    if (on && (options_.archive.dataFolder.empty() || options_.archive.jobFolder.empty())) {
        archivingOn_ = false;
        Log().Log("ERROR - Need to select data archive and job folders to enable archiving!", guilevel::kError);
    }
    links_->SetArchiving(archivingOn_);
    return archivingOn_;
}

void CYsoldeDlg::OnEStop()
{
    if (!estop_)
        return;
    // The scan ends without a stop of its own (the emergency stop sends its own configurations):
    // the panel shows the lasers off and the archive file ends with the scan. A head left out of
    // the settings but still connected is stopped as well.
    scan_->Stop(ScanControl::StopCause::EmergencyStop);
    estop_->Press(links_->HeadEnabled(1) || links_->HeadLinksUp(1), links_->HeadEnabled(2) || links_->HeadLinksUp(2));
}

void CYsoldeDlg::ShowStartWarning()
{
    if (!startDlg_)
        startDlg_ = new SystemStartDlg(this);
    startDlg_->show();
    startDlg_->raise();
}

void CYsoldeDlg::OnCancel()
{
    if (ended_)
        return;
    if (!closeDlg_)
        closeDlg_ = new AreYouSureDlg(&Log(), [this] { CloseApplication(); }, this);
    closeDlg_->move(window_.width / 2 - 100, window_.height / 2 - 50);
    closeDlg_->ShowOnTop();
}

void CYsoldeDlg::CloseApplication()
{
    Log().Log("Exiting the Nerix GUI..", guilevel::kGui);
    OnOK();
}

void CYsoldeDlg::OnOK()
{
    if (ended_ || !links_)
        return;
    ended_ = true;
    timer_.stop();
    // The scans stop first: both lasers are commanded off, and the archive takes no more lines,
    // so no line opens a new file once this one is closed.
    panel_->Stop();
    links_->SetArchiving(false);
    archivingOn_ = false;
    panel_->ShowArchiveSwitch(false);
    panel_->SetWindowPlacement(window_.x, window_.y, window_.width, window_.height);
    if (options_.settingsFile)
        panel_->WriteGuiConfig();
    WaitForStopsSent();
    // Nothing of the program stays on screen, and the event loop ends (the links end with the
    // window, after the stops went out).
    panel_->CloseDialogs();
    for (QWidget* dialog : {static_cast<QWidget*>(faultDlg_), static_cast<QWidget*>(startDlg_),
                            static_cast<QWidget*>(closeDlg_)})
        if (dialog)
            dialog->hide();
    close();
    QCoreApplication::exit(0);
}

void CYsoldeDlg::WaitForStopsSent()
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopSendWaitMs);
    for (;;) {
        bool pending = false;
        for (int head = 1; head <= 2; ++head)
            pending = pending || (links_->HeadLinksUp(head) && links_->Control(head).ConfigPending());
        if (!pending)
            return;
        if (std::chrono::steady_clock::now() >= deadline) {
            Log().Log("ERROR - A head's link did not take the stop before the end.", guilevel::kError);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool CYsoldeDlg::EndOnConsoleSignals()
{
    if (consoleHandler_)
        return true;
    // The handler's watcher thread only posts: the end runs on the GUI thread.
    consoleHandler_ = platform::InstallConsoleHandler([this](int event) {
        QMetaObject::invokeMethod(
            this,
            [this, event] {
                if (ended_)
                    return;
                Log().Log("Exiting the Nerix GUI.. (console event " + std::to_string(event) + ")", guilevel::kGui);
                OnOK();
            },
            Qt::QueuedConnection);
    });
    return consoleHandler_;
}

void CYsoldeDlg::closeEvent(QCloseEvent* event)
{
    if (ended_) {
        event->accept();
        return;
    }
    event->ignore();
    OnCancel();
}

void CYsoldeDlg::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape)
        OnCancel();
    else if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
        OnOK();
    else
        QWidget::keyPressEvent(event);
}

}  // namespace ysolde

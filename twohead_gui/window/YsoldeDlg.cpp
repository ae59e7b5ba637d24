#include "twohead_gui/window/YsoldeDlg.h"

#include "guikit/AppMessage.h"
#include "platform/ConsoleControl.h"
#include "twohead_gui/CommSubsystem.h"
#include "twohead_gui/GuiMessageLevels.h"
#include "protocol/ScanLineRecord.h"
#include "twohead_gui/window/ConfirmDialogs.h"
#include "twohead_gui/window/ControlDlg.h"
#include "twohead_gui/window/GraphCanvas.h"
#include "twohead_gui/window/StatusDlg.h"
#include "twohead_gui/window/StatusLineLabel.h"
#include "utils/MessageSink.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFontMetrics>
#include <QFrame>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMetaObject>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <thread>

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

void CYsoldeDlg::customEvent(QEvent* event)
{
    if (event->type() != guikit::AppMessageEvent::EventType())
        return QWidget::customEvent(event);
    auto* message = static_cast<guikit::AppMessageEvent*>(event);
    if (!links_ || ended_)
        return;
    if (message->Message() != guikit::kWmApp + kArchiveSwitchMessage)
        return;
    const bool on = message->WParam() != 0;
    if (!on && links_->Archive().State() == ArchiveState::Failed) {
        // The archive switched itself off: a file could not be opened or written.
        ArchiveFailed();
        return;
    }
    // Through the panel, so its button and lamp say what the links did.
    archiveOffByLink_ = !on && archivingOn_;
    panel_->SetArchive(on);
}

void CYsoldeDlg::ArchiveFailed()
{
    if (!archivingOn_)
        return;
    archivingOn_ = false;
    archiveOffByLink_ = false;
    const ArchiveFailure failure = links_->Archive().LastFailure();
    const std::string why = failure.writing
                                ? "Archiving switched off: the archive file could not be written (" + failure.Reason() +
                                      "); it keeps its whole lines (see the messages above)."
                                : "Archiving switched off: no archive file could be opened (see the message above).";
    Log().Log("ERROR - " + why, guilevel::kError);
    panel_->ShowArchiveSwitch(false, QString::fromStdString(why));
}

void CYsoldeDlg::ShowArchiveTruth()
{
    // Archiving a lost link switched off comes back once every enabled head is there again;
    // a head the operator has since disabled is not waited for.
    if (archiveOffByLink_ && !archivingOn_ && SystemOk() && operationMode_ == 0) {
        archiveOffByLink_ = false;
        panel_->SetArchive(true);
        return;
    }
    // A failed file whose switch message is still on its way: the lamp does not stay green.
    if (archivingOn_ && links_->Archive().State() == ArchiveState::Failed)
        ArchiveFailed();
}

std::array<StatusBlock, 2> CYsoldeDlg::GetStatusBlocks() const
{
    std::lock_guard lock(statusLock_);
    return status_;
}

QString CYsoldeDlg::StatusLine(int index) const
{
    return statusLines_[static_cast<size_t>(index)]->text();
}

QString CYsoldeDlg::GraphTitleText(int head) const
{
    return titles_[head == 2 ? 1 : 0]->text();
}

void CYsoldeDlg::OnTimer()
{
    if (!links_ || !scan_ || ended_)
        return;
    std::array<StatusBlock, 2> blocks;
    {
        // A head whose control and text links are not both up shows zeros.
        std::lock_guard lock(statusLock_);
        status_ = links_->GetStatus();
        blocks = status_;
    }
    const StatusBlock& s1 = blocks[0];
    const StatusBlock& s2 = blocks[1];
    panel_->SetStatusLamp(4, s1[nxstatus::kPpsGood] != 0);
    panel_->SetStatusLamp(6, s2[nxstatus::kPpsGood] != 0);
    panel_->SetStatusLamp(5, s1[nxstatus::kZdaGood] != 0);
    panel_->SetStatusLamp(7, s2[nxstatus::kZdaGood] != 0);
    panel_->SetStatusLamp(9, s1[nxstatus::kCtdGood] != 0);
    panel_->SetStatusLamp(10, s2[nxstatus::kCtdGood] != 0);

    // Sensor OK and the Comm lamps; a head that dropped out stops the scan (ScanStopped).
    const ScanControl::Check check = scan_->Tick(blocks);
    panel_->SetStatusLamp(kLampSensorOk, check.systemOk);
    panel_->SetStatusLamp(kLampComm1, check.commLamp[0]);
    panel_->SetStatusLamp(kLampComm2, check.commLamp[1]);
    panel_->SetActiveLaserPower(s1[nxstatus::kGainCode], s2[nxstatus::kGainCode]);
    ShowStatusLines();
    estop_->Tick(blocks);
    ShowArchiveTruth();
    ShowFaultWindow(check.connected);
}

void CYsoldeDlg::ScanStopped()
{
    // ScanControl calls it inside the window's own calls; from any other thread it is posted.
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(this, [this] { ScanStopped(); }, Qt::QueuedConnection);
        return;
    }
    if (panel_)
        panel_->ShowStopped();
}

void CYsoldeDlg::ShowStatusLines()
{
    std::array<StatusBlock, 2> blocks;
    {
        std::lock_guard lock(statusLock_);
        blocks = status_;
    }
    statusLines_[0]->setText(QString::fromStdString(SystemStatusLine(blocks[0], blocks[1])));
    statusLines_[1]->setText(QString::fromStdString(HeadStatusLine(1, blocks[0])));
    statusLines_[2]->setText(QString::fromStdString(HeadStatusLine(2, blocks[1])));
    // A value wider than the widest the rows were laid out for takes another row.
    if (StatusRows() != statusRows_)
        ArrangeWindows();
}

int CYsoldeDlg::StatusRows() const
{
    if (!statusLines_[0])
        return 1;
    const QFontMetrics metrics(statusLines_[0]->font());
    // The lines are as wide with any number of rows.
    const int lineWidth = std::max(
        layout::Arrange(width(), height(), titleHeight_, labelWidth_, options_.graphType, options_.alignment).status[0].width,
        1);
    qsizetype rows = 1;
    for (const std::string& line : WidestStatusLines())
        rows = std::max(rows, StatusLineLabel::RowsFor(QString::fromStdString(line), metrics, lineWidth).size());
    for (const StatusLineLabel* line : statusLines_)
        rows = std::max(rows, StatusLineLabel::RowsFor(line->text(), metrics, lineWidth).size());
    return static_cast<int>(std::min<qsizetype>(rows, layout::kMaxStatusRows));
}

void CYsoldeDlg::ShowFaultWindow(const std::array<bool, 2>& connected)
{
    if (!SystemOk()) {
        if (faultDlg_->Initialised() && faultDlg_->isVisible()) {
            faultDlg_->hide();
            // Hidden by the program, not by the operator: the faults that stand when the heads
            // are back are told again.
            faultsTold_ = {};
        }
        return;
    }
    std::array<std::string, 2> texts;
    bool anyFault = false;
    bool newFault = false;
    for (int head = 1; head <= 2; ++head) {
        const auto h = static_cast<size_t>(head - 1);
        const StatusBlock& block = status_[h];
        const uint16_t word = connected[h] ? FaultWord(block) : 0;
        // A fault bit not set at the last report is a new fault; one that cleared is new again
        // when it comes back.
        newFault = newFault || (word & ~faultsTold_[h]) != 0;
        faultsTold_[h] = word;
        if (word != 0) {
            texts[h] = FaultText(head, block);
            anyFault = true;
        }
    }
    if (!anyFault)
        return;
    faultDlg_->SetFaultTexts(texts[0], texts[1]);
    if (!faultDlg_->Initialised())
        faultDlg_->Create();
    // Opened once for each new fault, and refreshed while it is open; once the operator pressed
    // OK it stays closed while the same faults stand. It never takes the keys from the window
    // the operator is using.
    if (newFault && !faultDlg_->isVisible()) {
        faultDlg_->move(200, 200);
        faultDlg_->resize(SensorFault::kWidth, SensorFault::kHeight);
        faultDlg_->ShowWithoutFocus();
    }
}

void CYsoldeDlg::ShowGraphTitles()
{
    options_.graphType = panel_->Settings().graphType;
    for (int head = 1; head <= 2; ++head)
        titles_[head - 1]->setText(
            QString::fromStdString(GraphTitle(head, options_.graphType, operationMode_ < 0 ? 0 : operationMode_)));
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

Rect CYsoldeDlg::WorkArea() const
{
    const QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1280, 1024);
    return {area.x(), area.y(), area.width(), area.height()};
}

FrameMargins CYsoldeDlg::Margins() const
{
    const QRect frame = frameGeometry();
    const QRect client = geometry();
    return {client.left() - frame.left(), client.top() - frame.top(), frame.right() - client.right(),
            frame.bottom() - client.bottom()};
}

Rect CYsoldeDlg::FrameRect() const
{
    const QRect frame = frameGeometry();
    return {frame.x(), frame.y(), frame.width(), frame.height()};
}

// `r` is the whole window, frame included. move() places the frame's top left (before the window
// system has drawn a frame too, so the caption never lands above the screen); the client area is
// the frame less the margins known now. Once the window system tells other margins (when it
// first frames the window), the same frame is placed again.
void CYsoldeDlg::ApplyGeometry(const Rect& r)
{
    const Rect frame = layout::FitInto(layout::KeepMinimum(r), WorkArea());
    const FrameMargins margins = Margins();
    const Rect client = layout::ClientOf(frame, margins);
    intended_ = frame;
    window_ = frame;
    placedMargins_ = margins;
    resize(client.width, client.height);
    move(frame.x, frame.y);
}

bool CYsoldeDlg::PlaceAgainForNewFrame()
{
    if (!isVisible() || Margins() == placedMargins_)
        return false;
    ApplyGeometry(intended_);
    return true;
}

void CYsoldeDlg::SetWindowRect(int x, int y, int width, int height, int graphType, int alignment)
{
    options_.graphType = graphType;
    options_.alignment = alignment;
    ApplyGeometry({x, y, width, height});
    show();
}

void CYsoldeDlg::PlaceWindow()
{
    if (window_.width != 0 && window_.height != 0) {
        SetWindowRect(window_.x, window_.y, window_.width, window_.height, options_.graphType, options_.alignment);
        return;
    }
    const Rect placed = layout::FirstPlacement(WorkArea());
    SetWindowRect(placed.x, placed.y, placed.width, placed.height, options_.graphType, options_.alignment);
}

void CYsoldeDlg::ShrinkWindow()
{
    ApplyGeometry(layout::Shrink(window_));
}

void CYsoldeDlg::GrowWindow()
{
    const Rect area = WorkArea();
    ApplyGeometry(layout::Grow(window_, area.x + area.width, area.y + area.height));
}

void CYsoldeDlg::CompactWindow()
{
    saved_ = window_;
    haveSaved_ = true;
    panel_->SetCompact(true);
    ApplyGeometry(layout::Compact(WorkArea()));
}

void CYsoldeDlg::FillWorkArea()
{
    saved_ = window_;
    haveSaved_ = true;
    ApplyGeometry(layout::Fill(WorkArea()));
}

void CYsoldeDlg::RestoreWindow()
{
    panel_->SetCompact(false);
    if (haveSaved_)
        ApplyGeometry(saved_);
}

void CYsoldeDlg::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (PlaceAgainForNewFrame())
        return;
    const Rect now = FrameRect();
    window_ = now;
    if (!(layout::KeepMinimum(now) == now)) {
        ApplyGeometry(now);
        return;
    }
    if (initialised_)
        ArrangeWindows();
}

void CYsoldeDlg::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // A window system that frames the window as it shows it tells the margins now.
    PlaceAgainForNewFrame();
}

void CYsoldeDlg::moveEvent(QMoveEvent* event)
{
    QWidget::moveEvent(event);
    if (PlaceAgainForNewFrame())
        return;
    const Rect now = FrameRect();
    window_.x = now.x;
    window_.y = now.y;
}

void CYsoldeDlg::ArrangeWindows()
{
    if (!panel_ || !messages_)
        return;
    statusRows_ = StatusRows();
    arrangement_ = layout::Arrange(width(), height(), titleHeight_, labelWidth_, options_.graphType, options_.alignment,
                                   statusRows_);
    const auto set = [](QWidget* w, const Rect& r) { w->setGeometry(r.x, r.y, r.width, r.height); };
    set(panel_, arrangement_.panel);
    const Rect& m = arrangement_.messages;
    messages_->Place(m.x, m.y, m.width, m.height);
    set(hiddenEStop_, arrangement_.estop);
    for (int i = 0; i < 3; ++i)
        set(statusLines_[i], arrangement_.status[i]);
    const bool profile = options_.graphType == layout::kProfile;
    for (int g = 0; g < 2; ++g) {
        set(canvases_[g], arrangement_.graph[g]);
        set(titles_[g], arrangement_.title[g]);
        set(widthMin_[g], arrangement_.widthMin[g]);
        set(widthMax_[g], arrangement_.widthMax[g]);
        set(rangeMin_[g], arrangement_.rangeMin[g]);
        set(rangeMax_[g], arrangement_.rangeMax[g]);
        rangeMin_[g]->setVisible(profile);
        rangeMax_[g]->setVisible(profile);
    }
}

}  // namespace ysolde

namespace ysolde {

void CYsoldeDlg::GraphSink::OnScanLine(int head, const ScanLineRecord& record, bool lastOfPacket)
{
    if (head != 1 && head != 2)
        return;
    window_.panel_->ShowHeadTime(head, record.GetTimeTag());
    LidarGraph& graph = *window_.graphs_[static_cast<size_t>(head - 1)];
    // A profile redraws the whole picture: only the last line of each packet is drawn.
    if (graph.Parameters().type == GraphType::Profile && !lastOfPacket)
        return;
    graph.AddScanLine(record);
}

unsigned CYsoldeDlg::StartScan(const NXGuiConfig& head1, const NXGuiConfig& head2)
{
    // The archive files of this scan take the panel's present settings.
    TakePanelSettings();
    return scan_->Start(head1, head2);
}

void CYsoldeDlg::StopScan()
{
    scan_->Stop(ScanControl::StopCause::Operator);
}

void CYsoldeDlg::QueueGain(int head, uint8_t code)
{
    links_->QueueGain(head, code);
}

void CYsoldeDlg::SetOperationMode(int mode, const std::string& replayFile)
{
    links_->SetMode(mode, replayFile);
    // A replay file the links refused leaves them live.
    operationMode_ = links_->Mode();
    if (operationMode_ != 1 && operationMode_ != 3)
        ApplyGraphParameters();
    ShowGraphTitles();
}

int CYsoldeDlg::OperationMode() const
{
    return links_ ? links_->Mode() : -1;
}

void CYsoldeDlg::ArchiveSettingsChanged()
{
    TakePanelSettings();
    if (links_ && links_->Archive().FileOpen())
        Log().Log("Archive settings changed: the open file keeps its name and length; the next file takes them.",
                  guilevel::kGui);
}

void CYsoldeDlg::HeadsChanged()
{
    const auto addresses = options_.headAddress;
    TakePanelSettings();
    if (!links_ || ended_)
        return;
    for (int head = 1; head <= 2; ++head) {
        const size_t i = static_cast<size_t>(head - 1);
        // A head enabled now that was left out at start-up is connected at once; a disabled one
        // is stopped and let go.
        const bool opened = links_->HeadOpened(head);
        links_->SetHeadEnabled(head, options_.headEnabled[i], options_.headAddress[i]);
        if (options_.headEnabled[i] && opened && addresses[i] != options_.headAddress[i]) {
            Log().Log("Head " + std::to_string(head) + " address " + options_.headAddress[i] +
                          " is used from the next start of the program.",
                      guilevel::kWarning);
        }
    }
    // Lamps, Sensor OK and Start Scan follow at once, not at the next second.
    OnTimer();
}

bool CYsoldeDlg::ReplayBusy() const
{
    return links_->Replay().IsOpen();
}

uint64_t CYsoldeDlg::ReplayBytesRead() const
{
    return links_->Replay().BytesRead();
}

void CYsoldeDlg::SeekReplay(int percent)
{
    links_->Replay().SeekReplay(percent);
}

void CYsoldeDlg::ApplyGraphParameters()
{
    const ControlSettings& s = panel_->Settings();
    for (int head = 1; head <= 2; ++head) {
        LidarGraphParameters p;
        p.type = static_cast<GraphType>(std::clamp(s.graphType, 0, 2));
        p.alignment = static_cast<uint8_t>(s.alignment);
        p.colourScale = static_cast<uint8_t>(s.colourScale);
        p.pixelSize = s.graph.pixelSize;
        p.rangeMin = s.graph.rangeMin;
        p.rangeMax = s.graph.rangeMax;
        p.intensityMin = s.graph.intensityMin;
        p.intensityMax = s.graph.intensityMax;
        p.widthMin = head == 1 ? s.graph.lidar1WidthMin : s.graph.lidar2WidthMin;
        p.widthMax = head == 1 ? s.graph.lidar1WidthMax : s.graph.lidar2WidthMax;
        p.intensityFilter = s.graph.intensityFilter;
        p.minIntensity = s.graph.filterMinIntensity;
        p.pointsPerLos = s.graph.filterPointsPerLos;
        p.flipX = head == 1 ? s.graph.head1FlipX : s.graph.head2FlipX;
        LidarGraph& graph = *graphs_[static_cast<size_t>(head - 1)];
        graph.SetParameters(p);
        graph.SetGuiConfig(s.gui);
    }
    if (options_.graphType != s.graphType || options_.alignment != s.alignment) {
        options_.graphType = s.graphType;
        options_.alignment = s.alignment;
        ArrangeWindows();
    }
    for (GraphCanvas* canvas : canvases_)
        if (canvas)
            canvas->update();
}

void CYsoldeDlg::SetScaleLabels(int head, float widthMin, float widthMax, float rangeMin, float rangeMax)
{
    const auto text = [](float v) {
        if (v == 0.0f)
            return QString("0 m");
        return QString::asprintf("%c%1.1f m", v > 0.0f ? '+' : '-', static_cast<double>(std::fabs(v)));
    };
    const size_t g = head == 2 ? 1 : 0;
    widthMin_[g]->setText(text(widthMin));
    widthMax_[g]->setText(text(widthMax));
    if (rangeMin != LidarGraph::kEmpty && rangeMax != LidarGraph::kEmpty) {
        rangeMin_[g]->setText(text(rangeMin));
        rangeMax_[g]->setText(text(rangeMax));
    }
}

QString CYsoldeDlg::ScaleLabelText(int head, int which) const
{
    const size_t g = head == 2 ? 1 : 0;
    const QLabel* labels[4] = {widthMin_[g], widthMax_[g], rangeMin_[g], rangeMax_[g]};
    return labels[std::clamp(which, 0, 3)]->text();
}

void CYsoldeDlg::GetStatusBlocks(StatusCopy& head1, StatusCopy& head2) const
{
    std::lock_guard lock(statusLock_);
    std::copy(status_[0].begin(), status_[0].end(), head1.begin());
    std::copy(status_[1].begin(), status_[1].end(), head2.begin());
}

raa::CalibrationBlock CYsoldeDlg::Head1Calibration() const
{
    return links_ ? links_->Calibration().Calibration(1) : raa::CalibrationBlock{};
}

void CYsoldeDlg::ResizeWindow(WindowSizeOp op)
{
    switch (op) {
    case WindowSizeOp::Shrink: ShrinkWindow(); break;
    case WindowSizeOp::Grow: GrowWindow(); break;
    case WindowSizeOp::Compact: CompactWindow(); break;
    case WindowSizeOp::Fill: FillWorkArea(); break;
    case WindowSizeOp::Restore: RestoreWindow(); break;
    }
}

}  // namespace ysolde

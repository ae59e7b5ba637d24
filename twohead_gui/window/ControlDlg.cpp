#include "twohead_gui/window/ControlDlg.h"

#include "guikit/CFolderDialog.h"
#include "twohead_gui/GuiMessageLevels.h"
#include "twohead_gui/window/EcStatusDlg.h"
#include "twohead_gui/window/LaserStateLamp.h"
#include "twohead_gui/window/Led.h"
#include "twohead_gui/window/SettingsDialogs.h"
#include "utils/MessageSink.h"

#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QProgressBar>
#include <QToolButton>
#include <QPushButton>
#include <QSlider>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cstring>

namespace ysolde {

namespace {

LED* Lamp(const char* name, QWidget* parent)
{
    auto* lamp = new LED(parent);
    lamp->setObjectName(name);
    lamp->SetSlotImage(ControlDlg::kGreen, LED::LampImage(LED::kGreen));
    lamp->SetSlotImage(ControlDlg::kRed, LED::LampImage(LED::kRed));
    lamp->SetSlotImage(ControlDlg::kGrey, LED::LampImage(LED::kGrey));
    lamp->SetSlotImage(ControlDlg::kBlue, LED::LampImage(LED::kBlue));
    return lamp;  // slot kBlank stays empty: a blank lamp
}

QPushButton* Button(const char* text, const char* name, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setObjectName(name);
    button->setAutoDefault(false);
    return button;
}

QLabel* Value(const char* name, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    return label;
}

// A folder or file path in the narrow band: its middle elided past `width` pixels, the whole path
// in the tooltip.
void ShowPath(QLabel* label, const std::string& path, int width)
{
    const QString text = QString::fromStdString(path);
    label->setText(label->fontMetrics().elidedText(text, Qt::ElideMiddle, width));
    label->setToolTip(text);
}

constexpr int kPathWidth = 150;

float StatusFloat(const StatusCopy& status, size_t offset)
{
    float value;
    std::memcpy(&value, status.data() + offset, sizeof value);
    return value;
}

}  // namespace

ControlDlg::ControlDlg(ControlHost& host, MessageSink* log, QWidget* parent)
    : QFrame(parent), host_(host), log_(log), configPath_(GuiConfigPath())
{
    setWindowTitle("Control");
    setObjectName("ControlDlg");
    setFrameShape(QFrame::StyledPanel);
    lastSecondShown_[0] = -1;
    lastSecondShown_[1] = -1;
    chooseReplayFile = [this] {
        return QFileDialog::getOpenFileName(this, "Replay File", QString(), "Product Files: (*.raa)");
    };
    chooseFolder = [this](const QString& title, const QString& root) {
        CFolderDialog dialog(title, root, this, 0);
        if (!root.isEmpty() && !dialog.SetRootFolder(root)) return QString();
        return dialog.DoModal() == CFolderDialog::kOk ? dialog.GetFolderPath() : QString();
    };
    BuildWidgets();
    SetLamp(archiveLamp_, kRed);
    SetLamp(replayLamp_, kGrey);
    SetLamp(liveLamp_, kGrey);
    for (int i : {kLampComm1, kLampComm2, kLampPps1, kLampZda1, kLampPps2, kLampZda2, kLampSensorOk, kLampCtd1, kLampCtd2})
        SetLamp(lamps_[static_cast<size_t>(i)], kRed);
    timer1_ = new QTimer(this);
    timer2_ = new QTimer(this);
    connect(timer1_, &QTimer::timeout, this, &ControlDlg::OnTimer1);
    connect(timer2_, &QTimer::timeout, this, &ControlDlg::OnTimer2);
    timer1_->start(1000);
    timer2_->start(500);
    ShowSensorValues();
    ShowGraphValues();
    ShowArchiveValues();
    RefreshModeControls();
}

ControlDlg::~ControlDlg()
{
    // Deleted now: a close would only post its deletion, which no event loop serves any more.
    delete statusDlg_;
}

void ControlDlg::BuildWidgets()
{
    // A band across the main window: small type and tight spacing, so every group fits.
    QFont small = font();
    small.setPointSizeF(std::max(6.5, small.pointSizeF() * 0.8));
    setFont(small);
    auto* main = new QHBoxLayout(this);
    main->setContentsMargins(3, 2, 3, 2);
    main->setSpacing(4);
    // The main window sets the band's size; the groups that do not fit go to other pages.
    main->setSizeConstraint(QLayout::SetNoConstraint);
    main_ = main;
    pager_ = new QWidget(this);
    pager_->setObjectName("groupPages");
    auto* pages = new QVBoxLayout(pager_);
    pages->setContentsMargins(0, 2, 0, 0);
    pages->setSpacing(2);
    const char* pageNames[] = {"Conn.", "Sensor", "Graph", "Archive"};
    for (size_t i = 0; i < pageButtons_.size(); ++i) {
        auto* button = new QToolButton(pager_);
        button->setObjectName(QString("page%1").arg(i));
        button->setText(pageNames[i]);
        button->setCheckable(true);
        button->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        connect(button, &QToolButton::clicked, this, [this, i] { ShowGroup(static_cast<int>(i)); });
        pages->addWidget(button);
        pageButtons_[i] = button;
    }
    pages->addStretch(1);
    pager_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    pager_->hide();
    main->addWidget(pager_);

    auto* connection = new QGroupBox("Connection Status", this);
    auto* cGrid = new QGridLayout(connection);
    const char* lampNames[] = {nullptr, "comm1", "comm2", nullptr, "pps1", "zda1", "pps2", "zda2", "sensorOk", "ctd1", "ctd2"};
    for (size_t i = 1; i < lamps_.size(); ++i)
        if (lampNames[i]) lamps_[i] = Lamp(lampNames[i], connection);
    cGrid->addWidget(new QLabel("Head 1", connection), 0, 1);
    cGrid->addWidget(new QLabel("Head 2", connection), 0, 2);
    const std::tuple<const char*, int, int> rows[] = {
        {"Comm", kLampComm1, kLampComm2}, {"PPS", kLampPps1, kLampPps2}, {"ZDA", kLampZda1, kLampZda2}, {"CTD", kLampCtd1, kLampCtd2}};
    int r = 1;
    for (const auto& [label, a, b] : rows) {
        cGrid->addWidget(new QLabel(label, connection), r, 0);
        cGrid->addWidget(lamps_[static_cast<size_t>(a)], r, 1);
        cGrid->addWidget(lamps_[static_cast<size_t>(b)], r++, 2);
    }
    cGrid->addWidget(new QLabel("Sensor OK", connection), r, 0);
    cGrid->addWidget(lamps_[kLampSensorOk], r++, 1);
    clocks_ = {Value("clock1", connection), Value("clock2", connection)};
    cGrid->addWidget(new QLabel("Time", connection), r, 0);
    cGrid->addWidget(clocks_[0], r, 1);
    cGrid->addWidget(clocks_[1], r++, 2);
    auto* addressCfg = Button("CFG", "addressCfg", connection);
    cGrid->addWidget(addressCfg, r, 0, 1, 3);
    main->addWidget(connection);

    auto* sensor = new QGroupBox("Sensor Parameters", this);
    auto* sGrid = new QGridLayout(sensor);
    scanWidth_ = Value("scanWidth", sensor);
    rangeWindow_ = Value("rangeWindow", sensor);
    laserPowers_ = Value("laserPowers", sensor);
    losPerLine_ = Value("losPerLine", sensor);
    pointsPerLos_ = Value("pointsPerLos", sensor);
    const std::pair<const char*, QLabel*> sensorRows[] = {{"Swath Width (+/- deg)", scanWidth_},
                                                          {"Range (m)", rangeWindow_},
                                                          {"Laser Power", laserPowers_},
                                                          {"LOS per Scan Line", losPerLine_},
                                                          {"Points per LOS", pointsPerLos_}};
    r = 0;
    for (const auto& [label, value] : sensorRows) {
        sGrid->addWidget(new QLabel(label, sensor), r, 0);
        sGrid->addWidget(value, r++, 1);
    }
    auto* sensorCfg = Button("CFG", "sensorCfg", sensor);
    sGrid->addWidget(sensorCfg, r, 0, 1, 2);
    main->addWidget(sensor);

    auto* graphs = new QGroupBox("Graph Parameters", this);
    auto* gGrid = new QGridLayout(graphs);
    graphRange_ = Value("graphRange", graphs);
    graphIntensity_ = Value("graphIntensity", graphs);
    lidar1Width_ = Value("lidar1Width", graphs);
    lidar2Width_ = Value("lidar2Width", graphs);
    const std::pair<const char*, QLabel*> graphRows[] = {
        {"Range (m)", graphRange_}, {"Intensity", graphIntensity_}, {"Lidar 1 Width (m)", lidar1Width_}, {"Lidar 2 Width (m)", lidar2Width_}};
    r = 0;
    for (const auto& [label, value] : graphRows) {
        gGrid->addWidget(new QLabel(label, graphs), r, 0);
        gGrid->addWidget(value, r++, 1);
    }
    auto* graphCfg = Button("CFG", "graphCfg", graphs);
    auto* guiCfg = Button("GUI CFG", "guiCfg", graphs);
    gGrid->addWidget(graphCfg, r, 0);
    gGrid->addWidget(guiCfg, r, 1);
    main->addWidget(graphs);

    auto* archive = new QGroupBox("Data Archive", this);
    auto* aGrid = new QGridLayout(archive);
    dataFolder_ = Value("dataFolder", archive);
    jobFolder_ = Value("jobFolder", archive);
    fileTag_ = Value("fileTag", archive);
    fileLength_ = Value("fileLength", archive);
    replayFile_ = Value("replayFile", archive);
    // The archive texts and the replay controls share the rows: one set is shown per mode.
    archiveLabels_ = {new QLabel("Data:", archive), new QLabel("Job:", archive), new QLabel("Tag:", archive)};
    aGrid->addWidget(archiveLabels_[0], 0, 0);
    aGrid->addWidget(dataFolder_, 0, 1, 1, 2);
    aGrid->addWidget(archiveLabels_[1], 1, 0);
    aGrid->addWidget(jobFolder_, 1, 1, 1, 2);
    aGrid->addWidget(archiveLabels_[2], 2, 0);
    aGrid->addWidget(fileTag_, 2, 1);
    aGrid->addWidget(fileLength_, 2, 2);
    aGrid->addWidget(replayFile_, 3, 0, 1, 3);
    replayProgress_ = new QProgressBar(archive);
    replayProgress_->setObjectName("replayProgress");
    replayProgress_->setRange(0, 100);
    replaySlider_ = new QSlider(Qt::Horizontal, archive);
    replaySlider_->setObjectName("replaySlider");
    replaySlider_->setRange(0, 100);
    replaySlider_->setPageStep(10);
    aGrid->addWidget(replayProgress_, 4, 0, 1, 3);
    aGrid->addWidget(replaySlider_, 5, 0, 1, 3);
    replayStart_ = Button("START", "replayStart", archive);
    replayStop_ = Button("STOP", "replayStop", archive);
    replayResume_ = Button("RESUME", "replayResume", archive);
    aGrid->addWidget(replayStart_, 6, 0);
    aGrid->addWidget(replayStop_, 6, 1);
    aGrid->addWidget(replayResume_, 6, 2);
    auto* archiveCfg = Button("CFG", "archiveCfg", archive);
    archiveButton_ = Button("Archive", "archive", archive);
    archiveButton_->setCheckable(true);
    auto* replayButton = Button("Replay File...", "replayFileButton", archive);
    aGrid->addWidget(archiveCfg, 7, 0);
    aGrid->addWidget(archiveButton_, 7, 1);
    aGrid->addWidget(replayButton, 7, 2);
    main->addWidget(archive);

    groups_ = {connection, sensor, graphs, archive};
    commandsBox_ = new QWidget(this);
    commandsBox_->setObjectName("commands");
    auto* commands = new QVBoxLayout(commandsBox_);
    commands->setContentsMargins(0, 0, 0, 0);
    commands_ = commands;
    auto* lampRow = new QHBoxLayout;
    liveLamp_ = Lamp("liveLamp", this);
    replayLamp_ = Lamp("replayLamp", this);
    archiveLamp_ = Lamp("archiveLamp", this);
    for (auto [label, lamp] : {std::pair{"Live", liveLamp_}, std::pair{"Replay", replayLamp_}, std::pair{"Archive", archiveLamp_}}) {
        lampRow->addWidget(new QLabel(label, this));
        lampRow->addWidget(lamp);
    }
    commands->addLayout(lampRow);
    startScan_ = Button("Start Scan", "startScan", this);
    startScan_->setMinimumHeight(26);
    laserState_ = new LaserStateLamp(this);
    auto* estop = Button("EStop", "estop", this);
    estop_ = estop;
    estop->setMinimumHeight(26);
    estop->setStyleSheet("background-color: rgb(200, 0, 0); color: white; font-weight: bold;");
    activePower_ = Value("activePower", this);
    activePower_->setText("off off");
    auto* diagnostics = Button("Diagnostics", "diagnostics", this);
    commands->addWidget(startScan_);
    commands->addWidget(laserState_);
    commands->addWidget(activePower_);
    commands->addWidget(estop);
    commands->addWidget(diagnostics);
    auto* sizes = new QHBoxLayout;
    const std::pair<const char*, WindowSizeOp> sizeButtons[] = {{"D", WindowSizeOp::Shrink},
                                                                {"I", WindowSizeOp::Grow},
                                                                {"-", WindowSizeOp::Compact},
                                                                {"+", WindowSizeOp::Fill},
                                                                {"R", WindowSizeOp::Restore}};
    for (const auto& [text, op] : sizeButtons) {
        auto* button = Button(text, (std::string("size") + text).c_str(), this);
        button->setFixedWidth(26);
        const WindowSizeOp sizeOp = op;
        connect(button, &QPushButton::clicked, this, [this, sizeOp] { host_.ResizeWindow(sizeOp); });
        sizes->addWidget(button);
    }
    auto* close = Button("X", "sizeX", this);
    close->setFixedWidth(26);
    connect(close, &QPushButton::clicked, this, [this] { host_.CloseRequested(); });
    sizes->addWidget(close);
    commands->addLayout(sizes);
    main->addWidget(commandsBox_);
    for (QGridLayout* grid : {cGrid, sGrid, gGrid, aGrid}) {
        grid->setContentsMargins(4, 2, 4, 2);
        grid->setHorizontalSpacing(4);
        grid->setVerticalSpacing(0);
    }
    commands->setSpacing(1);

    connect(startScan_, &QPushButton::clicked, this, &ControlDlg::StartStop);
    connect(estop, &QPushButton::clicked, this, [this] { host_.EmergencyStopPressed(); });
    connect(diagnostics, &QPushButton::clicked, this, &ControlDlg::OpenDiagnostics);
    connect(addressCfg, &QPushButton::clicked, this, [this] { OpenAddressDialog(); });
    connect(sensorCfg, &QPushButton::clicked, this, [this] { OpenSensorDialog(); });
    connect(graphCfg, &QPushButton::clicked, this, [this] { OpenGraphDialog(); });
    connect(guiCfg, &QPushButton::clicked, this, [this] { OpenGuiConfigDialog(); });
    connect(archiveCfg, &QPushButton::clicked, this, [this] { OpenArchiveDialog(); });
    connect(archiveButton_, &QPushButton::clicked, this, [this](bool on) { SetArchive(on); });
    connect(replayButton, &QPushButton::clicked, this, &ControlDlg::ChooseReplayFile);
    connect(replayStart_, &QPushButton::clicked, this, &ControlDlg::ReplayStart);
    connect(replayStop_, &QPushButton::clicked, this, &ControlDlg::ReplayStop);
    connect(replayResume_, &QPushButton::clicked, this, &ControlDlg::ReplayResume);
    connect(replaySlider_, &QSlider::sliderReleased, this, [this] { SeekReleased(replaySlider_->value()); });
}

void ControlDlg::resizeEvent(QResizeEvent* event)
{
    QFrame::resizeEvent(event);
    Reflow();
}

QSize ControlDlg::sizeHint() const
{
    // What Reflow needs to show every group on one page.
    const QMargins m = main_->contentsMargins();
    int width = m.left() + m.right() + commandsBox_->minimumSizeHint().width() + main_->spacing();
    int height = commandsBox_->sizeHint().height();
    for (const QGroupBox* group : groups_) {
        width += main_->spacing() + group->minimumSizeHint().width();
        height = std::max(height, group->sizeHint().height());
    }
    return {width, height + m.top() + m.bottom()};
}

void ControlDlg::Reflow()
{
    if (!pager_) return;
    const QMargins m = main_->contentsMargins();
    const int spacing = main_->spacing();
    int room = width() - m.left() - m.right() - commandsBox_->minimumSizeHint().width() - spacing;
    std::array<int, 4> need{};
    int all = 0;
    for (size_t i = 0; i < groups_.size(); ++i) {
        need[i] = groups_[i]->minimumSizeHint().width();
        all += need[i] + spacing;
    }
    if (all <= room) {
        pageOf_.fill(0);
    } else {
        // The tabs take their width; each page gets as many whole groups as fit, in order.
        room -= pager_->sizeHint().width() + spacing;
        int page = 0, used = 0;
        for (size_t i = 0; i < groups_.size(); ++i) {
            if (used > 0 && used + need[i] > room) {
                ++page;
                used = 0;
            }
            pageOf_[i] = page;
            used += need[i] + spacing;
        }
    }
    pager_->setVisible(GroupPages() > 1);
    ShowPage(std::min(page_, GroupPages() - 1));
}

void ControlDlg::ShowPage(int page)
{
    page_ = page;
    for (size_t i = 0; i < groups_.size(); ++i) {
        groups_[i]->setVisible(pageOf_[i] == page);
        pageButtons_[i]->setChecked(pageOf_[i] == page);
    }
    // The layout takes the shown groups now, not at the next event.
    main_->invalidate();
    main_->activate();
}

void ControlDlg::ShowGroup(int group)
{
    if (group >= 0 && group < static_cast<int>(groups_.size())) ShowPage(pageOf_[static_cast<size_t>(group)]);
}

void ControlDlg::SetCompact(bool compact)
{
    if (compact == compact_) return;
    compact_ = compact;
    // Smallest window: EStop first in the commands, a smaller face; back in its place after R.
    commands_->removeWidget(estop_);
    commands_->insertWidget(compact ? 0 : commands_->indexOf(activePower_) + 1, estop_);
    estop_->setMinimumHeight(compact ? 18 : 26);
    estop_->setMaximumHeight(compact ? 18 : QWIDGETSIZE_MAX);
    Reflow();
}

void ControlDlg::SetLamp(LED* lamp, int slot)
{
    if (lamp)
        lamp->SetLampState(slot);
}

int ControlDlg::LampState(int index) const
{
    if (index < 1 || index >= static_cast<int>(lamps_.size()) || !lamps_[static_cast<size_t>(index)])
        return -1;
    return lamps_[static_cast<size_t>(index)]->LampState();
}

int ControlDlg::LiveLampState() const { return liveLamp_->LampState(); }
int ControlDlg::ReplayLampState() const { return replayLamp_->LampState(); }
int ControlDlg::ArchiveLampState() const { return archiveLamp_->LampState(); }

// --- settings ---------------------------------------------------------------------------------

void ControlDlg::ShowSensorValues()
{
    const SensorParameters& p = settings_.sensor;
    scanWidth_->setText(QString::asprintf("%4.1f", p.scanWidthDeg));
    rangeWindow_->setText(QString::asprintf("%1.1f ... %1.1f", p.minRange, p.maxRange));
    laserPowers_->setText(QString::asprintf("%d %d", p.laserPowerA, p.laserPowerB));
    losPerLine_->setText(QString::asprintf("%d", p.linesOfSight));
    pointsPerLos_->setText(QString::asprintf("%1d", p.pointsPerLos));
}

void ControlDlg::ShowGraphValues()
{
    const GraphParameters& g = settings_.graph;
    graphRange_->setText(QString::asprintf("%.2f ... %.2f", g.rangeMin, g.rangeMax));
    graphIntensity_->setText(
        QString::asprintf("%.0f ... %.0f %%", g.intensityMin * 100.0 / kIntensityFullScale, g.intensityMax * 100.0 / kIntensityFullScale));
    lidar1Width_->setText(QString::asprintf("%1.2f ... %1.2f", g.lidar1WidthMin, g.lidar1WidthMax));
    lidar2Width_->setText(QString::asprintf("%.2f ... %.2f", g.lidar2WidthMin, g.lidar2WidthMax));
}

void ControlDlg::ShowArchiveValues()
{
    ShowPath(dataFolder_, settings_.dataFolder, kPathWidth);
    ShowPath(jobFolder_, settings_.jobFolder, kPathWidth);
    fileTag_->setText(QString::fromStdString(settings_.fileTag));
    fileLength_->setText(QString("%1 s").arg(settings_.fileLengthSeconds));
    ShowPath(replayFile_, settings_.replayFile, 2 * kPathWidth);
}

void ControlDlg::SetSettings(const ControlSettings& settings)
{
    settings_ = settings;
    ShowSensorValues();
    ShowGraphValues();
    ShowArchiveValues();
    RefreshModeControls();
}

void ControlDlg::SetSensorParameters(const SensorParameters& parameters)
{
    settings_.sensor = parameters;
    ShowSensorValues();
}

void ControlDlg::SetGraphParameters(const GraphParameters& g)
{
    const GraphParameters old = settings_.graph;
    const bool rangeOrProfile = settings_.graphType == 0 || settings_.graphType == 2;
    const char* kind = settings_.graphType == 2 ? "Profile" : "Range";
    if (rangeOrProfile && (g.rangeMin != old.rangeMin || g.rangeMax != old.rangeMax))
        ::Log(log_, guilevel::kGui, "%s graph range changed --> %1.2fm..%1.2fm", kind, g.rangeMin, g.rangeMax);
    if (g.intensityMin != old.intensityMin || g.intensityMax != old.intensityMax)
        ::Log(log_, guilevel::kGui, "Intensity graph range changed --> %d%c..%d%c", IntensityPercent(g.intensityMin), '%',
              IntensityPercent(g.intensityMax), '%');
    if (rangeOrProfile && (g.lidar1WidthMin != old.lidar1WidthMin || g.lidar1WidthMax != old.lidar1WidthMax))
        ::Log(log_, guilevel::kGui, "Lidar 1 %s graph width changed --> %1.2fm..%1.2fm", kind, g.lidar1WidthMin, g.lidar1WidthMax);
    if (rangeOrProfile && (g.lidar2WidthMin != old.lidar2WidthMin || g.lidar2WidthMax != old.lidar2WidthMax))
        ::Log(log_, guilevel::kGui, "Lidar 2 %s graph width changed --> %1.2fm..%1.2fm", kind, g.lidar2WidthMin, g.lidar2WidthMax);
    settings_.graph = g;
    ShowGraphValues();
    host_.ApplyGraphParameters();
}

void ControlDlg::SelectGraphs(int graphType, int colourScale, int alignment)
{
    settings_.graphType = std::clamp(graphType, 0, 2);
    settings_.colourScale = colourScale ? 1 : 0;
    settings_.alignment = alignment ? 1 : 0;
    // "Range graphs selected." and the alignment messages are debug messages (always off).
    ::Log(log_, guilevel::kGui, settings_.colourScale ? "Color scale for displays selected." : "Gray scale for displays selected.");
    host_.ApplyGraphParameters();
    host_.ShowGraphTitles();
}

void ControlDlg::SetArchiveParameters(const std::string& dataFolder, const std::string& jobFolder,
                                      const std::string& fileTag, uint16_t fileLength)
{
    settings_.dataFolder = dataFolder;
    settings_.jobFolder = jobFolder;
    settings_.fileTag = fileTag;
    settings_.fileLengthSeconds = fileLength;
    ShowArchiveValues();
    host_.ArchiveSettingsChanged();
}

void ControlDlg::SetHeadAddresses(const std::string& head1, const std::string& head2)
{
    settings_.head1Address = head1;
    settings_.head2Address = head2;
}

void ControlDlg::SetHeadsEnabled(bool head1, bool head2)
{
    settings_.connectHead1 = head1 ? 1 : 0;
    settings_.connectHead2 = head2 ? 1 : 0;
    host_.HeadsChanged();
}

void ControlDlg::SetGuiConfiguration(const GuiConfiguration& config)
{
    settings_.gui = config;
    host_.ApplyGraphParameters();
}

void ControlDlg::SetWindowPlacement(int x, int y, int width, int height)
{
    if (width != 0 && height != 0) windowPlacement_ = {x, y, width, height};
}

bool ControlDlg::ReadGuiConfig()
{
    const int32_t t0 = T0CountsOf(host_.Head1Calibration()).value_or(kDefaultT0Counts);
    const bool read = ysolde::ReadGuiConfig(configPath_, settings_, log_, t0);
    // The hidden debug switches run forced: XY graph, automatic connection and archive on.
    settings_.xyGraph = 1;
    settings_.autoConnect = 1;
    settings_.autoArchive = 1;
    settings_.debugMessages = 0;
    replayFileSize_ = 0;
    if (!settings_.replayFile.empty()) {
        std::error_code error;
        replayFileSize_ = std::filesystem::file_size(FolderOfText(settings_.replayFile), error);
        if (error) replayFileSize_ = 0;
    }
    ShowSensorValues();
    ShowGraphValues();
    ShowArchiveValues();
    RefreshModeControls();
    return read;
}

bool ControlDlg::WriteGuiConfig()
{
    ControlSettings settings = settings_;
    settings.operationMode = mode_;
    return ysolde::WriteGuiConfig(configPath_, settings, log_);
}

// --- scanning ---------------------------------------------------------------------------------

void ControlDlg::StartStop()
{
    if (!host_.SystemStarted()) {
        host_.ShowSystemStartWarning();
        return;
    }
    SetMode(0);
    if (lasersOn_) {
        Stop();
        return;
    }
    payloads_[0] = BuildGuiPayload(settings_.sensor, 1);
    payloads_[1] = BuildGuiPayload(settings_.sensor, 2);
    headsStarted_ = host_.StartScan(payloads_[0], payloads_[1]);
    if (headsStarted_ == 0) {
        // No head took the start: the lasers stay off and the next press starts again.
        ::Log(log_, guilevel::kError, "ERROR - No head connected: the lasers were not started.");
        payloads_[0].start = payloads_[1].start = 0;
        return;
    }
    lasersOn_ = true;
    SetLamp(liveLamp_, kGreen);
    startScan_->setText("Stop Scan");
    startScan_->setProperty("image", "scanning");
    blink_ = false;
    laserRule_.Start(std::max(payloads_[0].laserPowerCode, payloads_[1].laserPowerCode), headsStarted_, platform::Now());
    laserState_->Show(laserRule_.Shown());
}

void ControlDlg::Stop()
{
    host_.StopScan();
    ShowStopped();
}

void ControlDlg::ShowStopped()
{
    lasersOn_ = false;
    headsStarted_ = 0;
    payloads_[0].start = 0;
    payloads_[1].start = 0;
    startScan_->setText("Start Scan");
    startScan_->setProperty("image", "stopped");
    laserRule_.Stop();
    laserState_->Show(laserRule_.Shown());
    SetLamp(liveLamp_, kGrey);
}

bool ControlDlg::HeadScanning(int head, const StatusCopy& status) const
{
    return (headsStarted_ & (head == 1 ? 1u : 2u)) != 0 && status[kStatusLaserState] == 1;
}

void ControlDlg::SetArchive(bool on)
{
    ShowArchiveSwitch(host_.EnableArchiving(on));
}

void ControlDlg::ShowArchiveSwitch(bool on, const QString& why)
{
    archiveButton_->setChecked(on);
    archiveButton_->setToolTip(why);
    archiveLamp_->setToolTip(why);
    if (mode_ == 0) SetLamp(archiveLamp_, on ? kGreen : kRed);
}

void ControlDlg::SetStatusLamp(int index, bool on)
{
    if (index < 1 || index >= static_cast<int>(lamps_.size()) || !lamps_[static_cast<size_t>(index)]) return;
    SetLamp(lamps_[static_cast<size_t>(index)], on ? kGreen : kRed);
}

void ControlDlg::ShowHeadTime(int head, const TimeTag& tag)
{
    if (head != 1 && head != 2) return;
    const int second = tag.GetSecond();
    if (lastSecondShown_[static_cast<size_t>(head - 1)].exchange(second) == second) return;
    const QString text = QString::asprintf("%02d:%02d:%02d", tag.GetHour(), tag.GetMinute(), second);
    QLabel* clock = clocks_[static_cast<size_t>(head - 1)];
    QMetaObject::invokeMethod(clock, [clock, text] { clock->setText(text); }, Qt::QueuedConnection);
}

void ControlDlg::SetActiveLaserPower(int head1Code, int head2Code)
{
    activeLaserPower_ = {ActiveLaserPower(head1Code).value_or(-1), ActiveLaserPower(head2Code).value_or(-1)};
    laserRule_.ReportCodes(head1Code, head2Code, platform::Now());
}

double ControlDlg::ReportedWaterIndex() const
{
    StatusCopy head1{}, head2{};
    host_.GetStatusBlocks(head1, head2);
    if (head1[kStatusControlLink] != 0) return StatusFloat(head1, kStatusIndex);
    if (head2[kStatusControlLink] != 0) return StatusFloat(head2, kStatusIndex);
    return 1.34;
}

void ControlDlg::OnTimer1()
{
    replayProgress_->setValue(replayFileSize_ == 0 ? 0 : static_cast<int>(host_.ReplayBytesRead() * 100 / replayFileSize_));
}

void ControlDlg::OnTimer2()
{
    laserRule_.Tick();
    if (lasersOn_) {
        StatusCopy head1{}, head2{};
        host_.GetStatusBlocks(head1, head2);
        const auto power = [this](int head, bool scanning) {
            const int value = activeLaserPower_[static_cast<size_t>(head - 1)];
            if (!scanning) return QString(" off");
            return value < 0 ? QString("   ?") : QString::asprintf("%4d", value);
        };
        const bool scanning1 = HeadScanning(1, head1);
        const bool scanning2 = HeadScanning(2, head2);
        activePower_->setText(power(1, scanning1) + "  " + power(2, scanning2));
        laserRule_.ReportLasers(head1[kStatusLaserState] == 1, head2[kStatusLaserState] == 1);
        blink_ = !blink_;
        startScan_->setProperty("image", blink_ ? "scanning1" : "scanning2");
    } else {
        activePower_->setText("off off");
    }
    laserState_->Show(laserRule_.Shown());
    if (stopRequest_) {
        stopRequest_ = false;
        Stop();
    }
}

// --- replay -----------------------------------------------------------------------------------

void ControlDlg::SetMode(int mode)
{
    const bool wasLive = mode_ == 0;
    mode_ = mode;
    std::string file = settings_.replayFile;
    host_.SetOperationMode(mode, FolderOfText(file).string());
    // A replay file the links refused leaves them live: the panel follows them.
    const int taken = host_.OperationMode();
    if (taken >= 0 && taken != mode) {
        mode = taken;
        mode_ = taken;
    }
    if (mode == 0) {
        // Green while the lasers are on in live mode.
        SetLamp(liveLamp_, lasersOn_ ? kGreen : kGrey);
        SetLamp(replayLamp_, kGrey);
        SetLamp(archiveLamp_, host_.ArchivingOn() ? kGreen : kRed);
        if (!wasLive) ::Log(log_, guilevel::kGui, "Live mode ON.");
    } else {
        SetLamp(liveLamp_, kGrey);
        SetLamp(archiveLamp_, kBlank);
    }
    RefreshModeControls();
}

void ControlDlg::RefreshModeControls()
{
    const bool live = mode_ == 0;
    for (QWidget* w : {static_cast<QWidget*>(dataFolder_), static_cast<QWidget*>(jobFolder_), static_cast<QWidget*>(fileTag_),
                       static_cast<QWidget*>(fileLength_)})
        w->setVisible(live);
    for (QLabel* label : archiveLabels_) label->setVisible(live);
    for (QWidget* w : {static_cast<QWidget*>(replayFile_), static_cast<QWidget*>(replayProgress_), static_cast<QWidget*>(replaySlider_)})
        w->setVisible(!live);
    replayStart_->setVisible(false);
    replayStop_->setVisible(false);
    replayResume_->setVisible(false);
    if (live) return;
    if (mode_ == 2 || mode_ == 3) {
        replayStop_->setVisible(true);
    } else if (host_.ReplayBusy()) {
        replayResume_->setVisible(true);
    } else {
        replayStart_->setVisible(true);
    }
}

void ControlDlg::ChooseReplayFile()
{
    if (lasersOn_) Stop();
    SetMode(1);
    const QString chosen = chooseReplayFile();
    if (!chosen.isEmpty()) {
        settings_.replayFile = QDir::fromNativeSeparators(chosen).toStdString();
        ShowPath(replayFile_, settings_.replayFile, 2 * kPathWidth);
        replayFileSize_ = static_cast<uint64_t>(QFileInfo(chosen).size());
        SetLamp(replayLamp_, kBlue);
        ::Log(log_, guilevel::kGui, "Replay mode ON.");
        SetMode(2);
    }
    RefreshModeControls();
}

void ControlDlg::ReplayStart()
{
    if (settings_.replayFile.empty()) {
        ::Log(log_, guilevel::kError, "ERROR - Select a file to replay!");
        return;
    }
    replayFileSize_ = static_cast<uint64_t>(QFileInfo(QString::fromStdString(settings_.replayFile)).size());
    SetLamp(replayLamp_, kBlue);
    SetMode(2);
}

void ControlDlg::ReplayStop() { SetMode(1); }

void ControlDlg::ReplayResume() { SetMode(3); }

void ControlDlg::SeekReleased(int percent)
{
    SetMode(1);
    host_.SeekReplay(percent);
    replayProgress_->setValue(percent);
}

// --- dialogs ----------------------------------------------------------------------------------

ArchiveDlg& ControlDlg::OpenArchiveDialog()
{
    if (!archiveDlg_) archiveDlg_ = std::make_unique<ArchiveDlg>(*this);
    archiveDlg_->Refresh();
    archiveDlg_->show();
    return *archiveDlg_;
}

EcIpAddressDlg& ControlDlg::OpenAddressDialog()
{
    if (!addressDlg_) addressDlg_ = std::make_unique<EcIpAddressDlg>(*this);
    addressDlg_->Refresh();
    addressDlg_->show();
    return *addressDlg_;
}

GraphSelectionDlg& ControlDlg::OpenGraphDialog()
{
    if (!graphDlg_) graphDlg_ = std::make_unique<GraphSelectionDlg>(*this);
    graphDlg_->show();  // keeps what it showed last
    return *graphDlg_;
}

GUI_CFG& ControlDlg::OpenGuiConfigDialog()
{
    if (!guiCfgDlg_) guiCfgDlg_ = std::make_unique<GUI_CFG>(*this);
    guiCfgDlg_->Refresh(settings_.gui);
    guiCfgDlg_->show();
    return *guiCfgDlg_;
}

SensorParametersDlg& ControlDlg::OpenSensorDialog()
{
    if (!sensorDlg_) sensorDlg_ = std::make_unique<SensorParametersDlg>(*this);
    sensorDlg_->Refresh(ReportedWaterIndex());
    sensorDlg_->show();
    return *sensorDlg_;
}

void ControlDlg::CloseDialogs()
{
    delete statusDlg_;  // its destruction clears the pointer
    for (QDialog* dialog : {static_cast<QDialog*>(archiveDlg_.get()), static_cast<QDialog*>(addressDlg_.get()),
                            static_cast<QDialog*>(graphDlg_.get()), static_cast<QDialog*>(guiCfgDlg_.get()),
                            static_cast<QDialog*>(sensorDlg_.get())})
        if (dialog) dialog->hide();
}

void ControlDlg::OpenDiagnostics()
{
    if (statusDlg_) return;  // one at a time
    statusDlg_ = new EcStatusDlg(host_);
    connect(statusDlg_, &QObject::destroyed, this, [this] { statusDlg_ = nullptr; });
    statusDlg_->move(0, 0);
    statusDlg_->resize(885, 635);
    statusDlg_->show();
}

}  // namespace ysolde

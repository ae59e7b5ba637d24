// The control panel's widgets, and how its groups share the band (pages when they do not all fit).
#include "twohead_gui/window/ControlDlg.h"

#include "twohead_gui/window/LaserStateLamp.h"
#include "twohead_gui/window/Led.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <string>
#include <tuple>
#include <utility>

namespace ysolde {

namespace {

// The slot numbers are the panel's and the images are LED's, so each pair is joined by name and
// does not depend on both numberings agreeing.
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
    // Keeps Return from pressing the button as a dialog's default button.
    button->setAutoDefault(false);
    return button;
}

QLabel* Value(const char* name, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    return label;
}

// A group's grid: tight, so every group fits the band.
void Tighten(QGridLayout* grid)
{
    grid->setContentsMargins(4, 2, 4, 2);
    grid->setHorizontalSpacing(4);
    grid->setVerticalSpacing(0);
}

}  // namespace

void ControlDlg::BuildWidgets()
{
    // A band across the main window: small type and tight spacing, so every group fits.
    QFont small = font();
    // A 9 point font becomes 7.2, while 8 points would give 6.4 and is held at 6.5. A font sized
    // in pixels reports -1 here and also ends at 6.5.
    small.setPointSizeF(std::max(6.5, small.pointSizeF() * 0.8));
    setFont(small);
    auto* main = new QHBoxLayout(this);
    main->setContentsMargins(3, 2, 3, 2);
    main->setSpacing(4);
    // The main window sets the band's size; the groups that do not fit go to other pages.
    main->setSizeConstraint(QLayout::SetNoConstraint);
    // Kept because sizeHint, Reflow and ShowPage work on this layout's margins, spacing and
    // activation.
    main_ = main;
    // Made in the order they stand, which is the order the focus takes.
    main->addWidget(BuildPager());
    QGroupBox* connection = BuildConnectionGroup();
    QGroupBox* sensor = BuildSensorGroup();
    QGroupBox* graphs = BuildGraphGroup();
    QGroupBox* archive = BuildArchiveGroup();
    // The position in this array ties a group to its tab and to its entry in pageOf_. It must
    // match the order of the names in BuildPager, or a tab would show another group.
    groups_ = {connection, sensor, graphs, archive};
    for (QGroupBox* group : groups_)
        main->addWidget(group);
    // The commands are not in groups_, so paging does not hide them.
    main->addWidget(BuildCommands());
}

// Makes one tab per group, not per page, so two tabs can lead to the same page. The pager starts
// hidden, and Reflow shows it once the groups need more than one page.
QWidget* ControlDlg::BuildPager()
{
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
        // A click toggles the button by itself, but ShowPage then sets the tabs again from
        // pageOf_. So a click on the tab of the page already shown leaves it checked, and when two
        // groups share a page both their tabs are checked.
        button->setCheckable(true);
        button->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        // The index is captured by value, since the loop variable is gone when the click comes.
        connect(button, &QToolButton::clicked, this, [this, i] { ShowGroup(static_cast<int>(i)); });
        pages->addWidget(button);
        pageButtons_[i] = button;
    }
    pages->addStretch(1);
    // Fixed at its hint's width, which is the width Reflow sets aside for it.
    pager_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    pager_->hide();
    return pager_;
}

QGroupBox* ControlDlg::BuildConnectionGroup()
{
    auto* connection = new QGroupBox("Connection Status", this);
    auto* cGrid = new QGridLayout(connection);
    // The position is the StatusLampIndex value. The null names at 0 and 3 leave those entries of
    // lamps_ null, which SetLamp and LampState allow for. A new lamp needs a name here, an enum
    // value and room in lamps_.
    const char* lampNames[] = {nullptr, "comm1", "comm2", nullptr, "pps1", "zda1", "pps2", "zda2", "sensorOk", "ctd1", "ctd2"};
    for (size_t i = 1; i < lamps_.size(); ++i)
        if (lampNames[i]) lamps_[i] = Lamp(lampNames[i], connection);
    cGrid->addWidget(new QLabel("Head 1", connection), 0, 1);
    cGrid->addWidget(new QLabel("Head 2", connection), 0, 2);
    // Each row names its two lamps outright because the indices of a pair need not be neighbours:
    // PPS is 4 and 6, ZDA 5 and 7.
    const std::tuple<const char*, int, int> rows[] = {
        {"Comm", kLampComm1, kLampComm2}, {"PPS", kLampPps1, kLampPps2}, {"ZDA", kLampZda1, kLampZda2}, {"CTD", kLampCtd1, kLampCtd2}};
    // Row 0 holds the head titles. The four pairs take rows 1 to 4, so Sensor OK lands in row 5,
    // the clocks in 6 and the CFG button in 7.
    int r = 1;
    for (const auto& [label, a, b] : rows) {
        cGrid->addWidget(new QLabel(label, connection), r, 0);
        cGrid->addWidget(lamps_[static_cast<size_t>(a)], r, 1);
        cGrid->addWidget(lamps_[static_cast<size_t>(b)], r++, 2);
    }
    cGrid->addWidget(new QLabel("Sensor OK", connection), r, 0);
    // One lamp serves both heads, so column 2 stays empty in this row.
    cGrid->addWidget(lamps_[kLampSensorOk], r++, 1);
    clocks_ = {Value("clock1", connection), Value("clock2", connection)};
    cGrid->addWidget(new QLabel("Time", connection), r, 0);
    cGrid->addWidget(clocks_[0], r, 1);
    cGrid->addWidget(clocks_[1], r++, 2);
    auto* addressCfg = Button("CFG", "addressCfg", connection);
    cGrid->addWidget(addressCfg, r, 0, 1, 3);
    Tighten(cGrid);
    connect(addressCfg, &QPushButton::clicked, this, [this] { OpenAddressDialog(); });
    return connection;
}

// The value labels are created without text and kept as members, so later changes only set their
// text and the grid is built once.
QGroupBox* ControlDlg::BuildSensorGroup()
{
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
    int r = 0;
    for (const auto& [label, value] : sensorRows) {
        sGrid->addWidget(new QLabel(label, sensor), r, 0);
        sGrid->addWidget(value, r++, 1);
    }
    auto* sensorCfg = Button("CFG", "sensorCfg", sensor);
    // After the five value rows r is 5, and the button spans both columns below them.
    sGrid->addWidget(sensorCfg, r, 0, 1, 2);
    Tighten(sGrid);
    connect(sensorCfg, &QPushButton::clicked, this, [this] { OpenSensorDialog(); });
    return sensor;
}

// Built like the sensor group, but its last row, row 4, carries two buttons. The second opens the
// GUI configuration, which has no group of its own.
QGroupBox* ControlDlg::BuildGraphGroup()
{
    auto* graphs = new QGroupBox("Graph Parameters", this);
    auto* gGrid = new QGridLayout(graphs);
    graphRange_ = Value("graphRange", graphs);
    graphIntensity_ = Value("graphIntensity", graphs);
    lidar1Width_ = Value("lidar1Width", graphs);
    lidar2Width_ = Value("lidar2Width", graphs);
    const std::pair<const char*, QLabel*> graphRows[] = {
        {"Range (m)", graphRange_}, {"Intensity", graphIntensity_}, {"Lidar 1 Width (m)", lidar1Width_}, {"Lidar 2 Width (m)", lidar2Width_}};
    int r = 0;
    for (const auto& [label, value] : graphRows) {
        gGrid->addWidget(new QLabel(label, graphs), r, 0);
        gGrid->addWidget(value, r++, 1);
    }
    auto* graphCfg = Button("CFG", "graphCfg", graphs);
    auto* guiCfg = Button("GUI CFG", "guiCfg", graphs);
    gGrid->addWidget(graphCfg, r, 0);
    gGrid->addWidget(guiCfg, r, 1);
    Tighten(gGrid);
    connect(graphCfg, &QPushButton::clicked, this, [this] { OpenGraphDialog(); });
    connect(guiCfg, &QPushButton::clicked, this, [this] { OpenGuiConfigDialog(); });
    return graphs;
}

// Rows 0 to 2 hold the archive texts, 3 to 6 the replay file, progress, slider and buttons, and 7
// the buttons that choose between the uses. A grid row whose widgets are all hidden takes no
// height, so hiding one set gives its space back.
QGroupBox* ControlDlg::BuildArchiveGroup()
{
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
    // The range makes the slider's value the percentage that SeekReleased takes, with no
    // conversion.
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
    Tighten(aGrid);
    connect(archiveCfg, &QPushButton::clicked, this, [this] { OpenArchiveDialog(); });
    // The button is checkable, so clicked carries its new state. The signal comes from a press and
    // not from setChecked, so code can correct the button's look without switching the archive.
    connect(archiveButton_, &QPushButton::clicked, this, [this](bool on) { SetArchive(on); });
    connect(replayButton, &QPushButton::clicked, this, &ControlDlg::ChooseReplayFile);
    connect(replayStart_, &QPushButton::clicked, this, &ControlDlg::ReplayStart);
    connect(replayStop_, &QPushButton::clicked, this, &ControlDlg::ReplayStop);
    connect(replayResume_, &QPushButton::clicked, this, &ControlDlg::ReplayResume);
    // Seeks once, when the handle is let go. valueChanged would fire at each step of the drag and
    // also when code moves the slider.
    connect(replaySlider_, &QSlider::sliderReleased, this, [this] { SeekReleased(replaySlider_->value()); });
    return archive;
}

// Builds the column that stays beside the groups. Its box is measured as one piece by sizeHint and
// Reflow, so anything added here widens what is taken from the groups.
QWidget* ControlDlg::BuildCommands()
{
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
    // Joining the column's layout moves the row's labels and lamps from the panel into
    // commandsBox_, so they belong to the box that is measured and laid out.
    commands->addLayout(lampRow);
    startScan_ = Button("Start Scan", "startScan", this);
    startScan_->setMinimumHeight(26);
    laserState_ = new LaserStateLamp(this);
    auto* estop = Button("EStop", "estop", this);
    // Kept as a member because SetCompact moves this button within the column.
    estop_ = estop;
    estop->setMinimumHeight(26);
    estop->setStyleSheet("background-color: rgb(200, 0, 0); color: white; font-weight: bold;");
    activePower_ = Value("activePower", this);
    // One word for each head, standing until SetActiveLaserPower has codes to show.
    activePower_->setText("off off");
    auto* diagnostics = Button("Diagnostics", "diagnostics", this);
    commands->addWidget(startScan_);
    commands->addWidget(laserState_);
    commands->addWidget(activePower_);
    // EStop stands directly after the active power, and SetCompact uses that label to find the
    // place again. Moving either one here means changing the index there.
    commands->addWidget(estop);
    commands->addWidget(diagnostics);
    auto* sizes = new QHBoxLayout;
    const std::pair<const char*, WindowSizeOp> sizeButtons[] = {{"D", WindowSizeOp::Shrink},
                                                                {"I", WindowSizeOp::Grow},
                                                                {"-", WindowSizeOp::Compact},
                                                                {"+", WindowSizeOp::Fill},
                                                                {"R", WindowSizeOp::Restore}};
    for (const auto& [text, op] : sizeButtons) {
        // The temporary string lives until Button returns, and setObjectName has made its own copy
        // by then.
        auto* button = Button(text, (std::string("size") + text).c_str(), this);
        button->setFixedWidth(26);
        // The binding refers into a local array that is gone when the button is clicked, so the
        // lambda holds a copy.
        const WindowSizeOp sizeOp = op;
        connect(button, &QPushButton::clicked, this, [this, sizeOp] { host_.ResizeWindow(sizeOp); });
        sizes->addWidget(button);
    }
    auto* close = Button("X", "sizeX", this);
    close->setFixedWidth(26);
    // The panel only passes the request on; whether and how the window closes is the host's
    // decision.
    connect(close, &QPushButton::clicked, this, [this] { host_.CloseRequested(); });
    sizes->addWidget(close);
    commands->addLayout(sizes);
    commands->setSpacing(1);

    connect(startScan_, &QPushButton::clicked, this, &ControlDlg::StartStop);
    // Goes straight to the host and not through Stop. The host brings the panel to its stopped
    // state with ShowStopped.
    connect(estop, &QPushButton::clicked, this, [this] { host_.EmergencyStopPressed(); });
    connect(diagnostics, &QPushButton::clicked, this, &ControlDlg::OpenDiagnostics);
    return commandsBox_;
}

// The width decides how many pages are needed, so each resize spreads the groups again.
void ControlDlg::resizeEvent(QResizeEvent* event)
{
    QFrame::resizeEvent(event);
    Reflow();
}

QSize ControlDlg::sizeHint() const
{
    // What Reflow needs to show every group on one page.
    const QMargins m = main_->contentsMargins();
    // Must add up the same parts as Reflow. With margins of 3, spacing 4, commands 120 wide and
    // four groups of 100, the width is 6 + 120 + 4 + 4 * 104 = 546. At 546 Reflow has 416 of room
    // for a need of 416 and keeps one page; at 545 it starts paging. The layout's own hint would
    // not do, as it leaves out groups hidden on other pages.
    int width = m.left() + m.right() + commandsBox_->minimumSizeHint().width() + main_->spacing();
    int height = commandsBox_->sizeHint().height();
    for (const QGroupBox* group : groups_) {
        width += main_->spacing() + group->minimumSizeHint().width();
        // Hidden groups count too, so the wanted height does not change from page to page.
        height = std::max(height, group->sizeHint().height());
    }
    return {width, height + m.top() + m.bottom()};
}

// Fills pageOf_ from the present width and then shows a page that still exists. It measures the
// groups and not the visible layout, so the result does not depend on which page was shown before.
void ControlDlg::Reflow()
{
    // A resize can arrive before the widgets are built.
    if (!pager_) return;
    const QMargins m = main_->contentsMargins();
    const int spacing = main_->spacing();
    int room = width() - m.left() - m.right() - commandsBox_->minimumSizeHint().width() - spacing;
    std::array<int, 4> need{};
    int all = 0;
    for (size_t i = 0; i < groups_.size(); ++i) {
        // The minimum hint is the narrowest width at which the group is shown whole.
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
            // With 246 of room and four groups of 100, the first two reach 204 and share page 0.
            // The third would need 308 and opens page 1, and the fourth joins it, giving 0, 0, 1,
            // 1. The test for used > 0 lets a group wider than the room have a page to itself
            // instead of leaving an empty page before it.
            if (used > 0 && used + need[i] > room) {
                ++page;
                used = 0;
            }
            // Page numbers do not fall from one group to the next, so GroupPages can read the
            // count from the last entry.
            pageOf_[i] = page;
            used += need[i] + spacing;
        }
    }
    // Set before ShowPage, whose layout pass must already count the tabs or their absence.
    pager_->setVisible(GroupPages() > 1);
    // A wider band can have fewer pages than page_ names: page 3 becomes 1 when two are left. The
    // page number is kept, not the group, so a resize can bring other groups into view.
    ShowPage(std::min(page_, GroupPages() - 1));
}

// Sets the groups and tabs from pageOf_ alone, so the caller must have that filled for the present
// width.
void ControlDlg::ShowPage(int page)
{
    page_ = page;
    for (size_t i = 0; i < groups_.size(); ++i) {
        groups_[i]->setVisible(pageOf_[i] == page);
        pageButtons_[i]->setChecked(pageOf_[i] == page);
    }
    // The layout takes the shown groups now, not at the next event.
    main_->invalidate();
    // This also runs within resizeEvent. With the size constraint off, activating the layout sets
    // no minimum size on the panel, which could otherwise bring on another resize.
    main_->activate();
}

// Turns a group into its page: with pages 0, 0, 1, 1, group 3 shows page 1. A number outside 0 to
// 3 is ignored, and with a single page nothing changes.
void ControlDlg::ShowGroup(int group)
{
    if (group >= 0 && group < static_cast<int>(groups_.size())) ShowPage(pageOf_[static_cast<size_t>(group)]);
}

// Only the button's place and height change; it stays the same object with its connection, so it
// works in both forms.
void ControlDlg::SetCompact(bool compact)
{
    if (compact == compact_) return;
    compact_ = compact;
    // Smallest window: EStop first in the commands, a smaller face; back in its place after R.
    commands_->removeWidget(estop_);
    // The index is counted with EStop already taken out. The lamp row is 0, Start Scan 1, the
    // laser state 2 and the active power 3, so EStop returns at 4, above Diagnostics. In the
    // compact form it goes to 0, above the lamps.
    commands_->insertWidget(compact ? 0 : commands_->indexOf(activePower_) + 1, estop_);
    estop_->setMinimumHeight(compact ? 18 : 26);
    // Equal minimum and maximum hold the button at 18 pixels. QWIDGETSIZE_MAX is Qt's value for no
    // limit, so the normal form can grow again.
    estop_->setMaximumHeight(compact ? 18 : QWIDGETSIZE_MAX);
    // Moving the button can change the commands' minimum width, and so the room left for the
    // groups.
    Reflow();
}

}  // namespace ysolde

/*
 * Turns the panel's settings into text and check marks, and on OK reads them back into whole sets
 * of values for the ControlDlg. The shared base owns the OK button and calls the derived Apply,
 * which hands over its values or refuses them. Until then edits live only in the controls, apart
 * from a separate button that queues laser powers at once. Most dialogs are filled again by
 * Refresh; the graph dialog fills itself once in its constructor. Converting and limiting numbers
 * is left to helper functions, so Apply mostly gathers the entries.
 */
#include "twohead_gui/window/SettingsDialogs.h"

#include "twohead_gui/GuiMessageLevels.h"
#include "twohead_gui/HeadPorts.h"
#include "twohead_gui/RaaArchive.h"
#include "twohead_gui/window/ControlDlg.h"
#include "utils/MessageSink.h"
#include "utils/NumberText.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

namespace ysolde {

namespace {

// 1007 becomes "c1007". Ids repeat between dialogs (1007 and 1027 are in both the graph and the
// sensor dialog), so a lookup by name has to start from one dialog.
QString Id(int id) { return QString("c%1").arg(id); }

// Returns the widget with its own type, so creating, naming and storing it fit in one expression.
template <typename W>
W* Named(W* widget, int id)
{
    widget->setObjectName(Id(id));
    return widget;
}

QLineEdit* Edit(int id, QWidget* parent)
{
    return Named(new QLineEdit(parent), id);
}

// Trailing text does no harm: "30 m" reads as 30.
double Number(const QLineEdit* edit) { return LeadingNumber(edit->text().toStdString()); }

// An entry's figure as the settings file takes it back (never in the user's locale).
QString Fixed(double value, int decimals) { return QString::fromStdString(numtext::Fixed(value, decimals)); }

// These texts are parsed again by LaserPowerFromText when the entry is read, so a reworded entry
// must still be readable by it.
const char* const kPowerList[] = {"1 (eye safe)", "2 (eye safe)", "3 (eye safe)", "4 (eye safe)", "100", "200",
                                  "300",          "400",          "1000",         "2000",         "3000", "4000"};

QComboBox* PowerList(int id, QWidget* parent)
{
    auto* list = Named(new QComboBox(parent), id);
    // Being editable lets the operator type a power that is not listed, and lets setCurrentText
    // show one; a fixed list would ignore a text it does not hold.
    list->setEditable(true);
    for (const char* text : kPowerList) list->addItem(text);
    return list;
}

QComboBox* PointsList(int id, QWidget* parent)
{
    auto* list = Named(new QComboBox(parent), id);
    list->setEditable(true);
    // 1 to 5 are suggestions only: the list is editable, so other text can reach Apply.
    for (int p = 1; p <= 5; ++p) list->addItem(QString::number(p));
    return list;
}

}  // namespace

// Built without a parent widget, so Qt does not delete the dialog along with the panel. panel_ is
// a plain reference, and the panel must outlive every use of the dialog.
PanelDialog::PanelDialog(ControlDlg& panel, const QString& title) : QDialog(nullptr), panel_(panel)
{
    setWindowTitle(title);
    setModal(false);
}

// Call this after the derived constructor has made its QVBoxLayout: the button is placed through
// layout(), and without that layout it is created but never positioned.
void PanelDialog::AddOk(int id)
{
    ok_ = Named(new QPushButton("OK", this), id);
    // Auto-default is on for buttons inside a dialog and makes a focused one take Enter as a
    // click, which would apply the values instead of only hiding.
    ok_->setAutoDefault(false);
    connect(ok_, &QPushButton::clicked, this, [this] {
        if (Apply()) hide();  // a refused value keeps the dialog open
    });
    if (auto* box = qobject_cast<QVBoxLayout*>(layout())) box->addWidget(ok_, 0, Qt::AlignRight);
}

void PanelDialog::keyPressEvent(QKeyEvent* event)
{
    // These keys are caught before QDialog sees them, as its own handling of Enter can click a
    // default button. Typed text is not reset here; it stays in the controls until something
    // overwrites it.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Escape) {
        hide();  // the hidden framework buttons: nothing applied
        return;
    }
    QDialog::keyPressEvent(event);
}

// ---------------------------------------------------------------------------------------------

ArchiveDlg::ArchiveDlg(ControlDlg& panel) : PanelDialog(panel, "Archive Parameters")
{
    auto* box = new QVBoxLayout(this);
    auto* grid = new QGridLayout;
    box->addLayout(grid);
    auto* dataButton = Named(new QPushButton("Data Folder...", this), 1011);
    auto* jobButton = Named(new QPushButton("Job Folder...", this), 1070);
    // The folders are labels, not edits: they change only through the two choosers and Refresh,
    // and hold the choice until Apply reads them back.
    dataFolder_ = Named(new QLabel(this), 1143);
    jobFolder_ = Named(new QLabel(this), 1144);
    dataFolder_->setMinimumWidth(260);
    fileTag_ = Edit(1077, this);
    fileTime_ = Edit(1080, this);
    grid->addWidget(dataButton, 0, 0);
    grid->addWidget(dataFolder_, 0, 1);
    grid->addWidget(jobButton, 1, 0);
    grid->addWidget(jobFolder_, 1, 1);
    grid->addWidget(new QLabel("File Tag:", this), 2, 0);
    grid->addWidget(fileTag_, 2, 1);
    grid->addWidget(new QLabel("File Time (s):", this), 3, 0);
    grid->addWidget(fileTime_, 3, 1);
    connect(dataButton, &QPushButton::clicked, this, &ArchiveDlg::ChooseDataFolder);
    connect(jobButton, &QPushButton::clicked, this, &ArchiveDlg::ChooseJobFolder);
    AddOk();
    Refresh();
}

// Overwrites choices and typing that were not applied, so the dialog again shows what the panel
// holds.
void ArchiveDlg::Refresh()
{
    const ControlSettings& s = panel_.Settings();
    dataFolder_->setText(QString::fromStdString(s.dataFolder));
    jobFolder_->setText(QString::fromStdString(s.jobFolder));
    fileTag_->setText(QString::fromStdString(s.fileTag));
    fileTime_->setText(QString::number(s.fileLengthSeconds));
}

void ArchiveDlg::ChooseDataFolder()
{
    const QString chosen = panel_.chooseFolder("Select Folder for Data Archival", QString());
    // A cancelled chooser returns an empty text and leaves the label as it was. Where the platform
    // uses backslashes, "D:\data" is kept as "D:/data".
    if (!chosen.isEmpty()) dataFolder_->setText(QDir::fromNativeSeparators(chosen));
}

void ArchiveDlg::ChooseJobFolder()
{
    // The data folder is both the place where the chooser opens and the parent the choice is
    // checked against, so nothing can be picked without it.
    if (dataFolder_->text().isEmpty()) {
        ::Log(panel_.Log(), guilevel::kError, "ERROR - Need to select data folder before job folder!");
        return;
    }
    const QString root = QString::fromStdString(FolderOfText(dataFolder_->text().toStdString()).string());
    const QString chosen = panel_.chooseFolder("Select Job for Data Archival", root);
    if (chosen.isEmpty()) return;
    // Only a folder directly below the data folder can be the job: the archive path is built
    // from its name.
    const QFileInfo info(chosen);
    // With root D:/data, D:/data/job7 passes and D:/data/old/job7 is refused, its parent being
    // D:/data/old. Canonical paths resolve links and "..", so two spellings of the same folder
    // compare equal.
    if (QFileInfo(info.absolutePath()).canonicalFilePath() != QFileInfo(root).canonicalFilePath()) {
        ::Log(panel_.Log(), guilevel::kError, "ERROR - The job folder must lie directly in the data folder!");
        return;
    }
    // Only the last name is kept, "job7" for D:/data/job7; the parent is already known from the
    // data folder.
    jobFolder_->setText(info.fileName());
}

bool ArchiveDlg::Apply()
{
    const std::string tag = fileTag_->text().toStdString();
    const std::string job = jobFolder_->text().toStdString();
    // The job is checked again although the chooser limits it, because the label may also hold a
    // name that Refresh took from the settings. The check comes before the panel is touched, so a
    // refusal leaves all archive parameters unchanged.
    if (!IsSinglePathComponent(tag) || !IsSinglePathComponent(job)) {
        ::Log(panel_.Log(), guilevel::kError,
              "ERROR - The job folder and the file tag must be plain names (no '/', '\\', ':' or \"..\")!");
        return false;
    }
    panel_.SetArchiveParameters(dataFolder_->text().toStdString(), job, tag,
                                ClampFileLength(Number(fileTime_)));
    return true;
}

// ---------------------------------------------------------------------------------------------

EcIpAddressDlg::EcIpAddressDlg(ControlDlg& panel) : PanelDialog(panel, "Startup Configuration")
{
    auto* box = new QVBoxLayout(this);
    auto* grid = new QGridLayout;
    box->addLayout(grid);
    connect1_ = Named(new QCheckBox("Connect to Head 1", this), 1245);
    address1_ = Edit(1090, this);
    connect2_ = Named(new QCheckBox("Connect to Head 2", this), 1246);
    address2_ = Edit(1091, this);
    grid->addWidget(connect1_, 0, 0, 1, 2);
    grid->addWidget(new QLabel("EC IP Address 1:", this), 1, 0);
    grid->addWidget(address1_, 1, 1);
    grid->addWidget(connect2_, 2, 0, 1, 2);
    grid->addWidget(new QLabel("EC IP Address 2:", this), 3, 0);
    grid->addWidget(address2_, 3, 1);
    // Assigned during construction, so a replacement has to be set afterwards. Only Yes counts as
    // consent; closing the box acts like No.
    confirmBothDisabled = [this] {
        return QMessageBox::question(this, "Ysolde", "Warning, Leave both heads disabled?",
                                     QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
    };
    AddOk();
    Refresh();
}

void EcIpAddressDlg::Refresh()
{
    const ControlSettings& s = panel_.Settings();
    connect1_->setChecked(s.connectHead1 != 0);
    connect2_->setChecked(s.connectHead2 != 0);
    address1_->setText(QString::fromStdString(s.head1Address));
    address2_->setText(QString::fromStdString(s.head2Address));
}

bool EcIpAddressDlg::Apply()
{
    // The question is asked only when both boxes are clear, since the tests stop at the first
    // checked one. Answering No returns false and keeps the dialog open.
    if (!connect1_->isChecked() && !connect2_->isChecked() && !confirmBothDisabled()) return false;
    std::string a1 = address1_->text().trimmed().toStdString();
    std::string a2 = address2_->text().trimmed().toStdString();
    // Trimming came first, so a field of blanks alone also gets the default address.
    if (a1.empty()) a1 = kDefaultHeadAddress;
    if (a2.empty()) a2 = kDefaultHeadAddress;
    // The links connect only to dotted IPv4 addresses: anything else is refused here, where the
    // operator can still correct it.
    for (const auto& [address, head] : {std::pair{a1, 1}, std::pair{a2, 2}}) {
        // Both addresses are checked, even that of a head left unconnected. The first bad one
        // returns before either setter below runs, so addresses and enable flags are not applied
        // by halves.
        if (!IsHeadAddress(address)) {
            ::Log(panel_.Log(), guilevel::kError, "ERROR - EC IP Address %d is not an IPv4 address: %s", head,
                  address.c_str());
            return false;
        }
    }
    panel_.SetHeadAddresses(a1, a2);
    panel_.SetHeadsEnabled(connect1_->isChecked(), connect2_->isChecked());
    return true;
}

// ---------------------------------------------------------------------------------------------

GraphSelectionDlg::GraphSelectionDlg(ControlDlg& panel) : PanelDialog(panel, "Graph Parameters")
{
    auto* box = new QVBoxLayout(this);
    auto* top = new QHBoxLayout;
    box->addLayout(top);

    auto* typeBox = new QGroupBox("Type", this);
    auto* typeLayout = new QVBoxLayout(typeBox);
    // Radio buttons exclude each other among those with the same parent, so each set has its group
    // box as parent. With the dialog as common parent, choosing a colour would clear the chosen
    // type.
    type_ = {Named(new QRadioButton("Range Display", typeBox), 1007),
             Named(new QRadioButton("Intensity Display", typeBox), 1008),
             Named(new QRadioButton("Profile Display", typeBox), 1009)};
    for (auto* radio : type_) typeLayout->addWidget(radio);
    auto* colourBox = new QGroupBox("Color", this);
    auto* colourLayout = new QVBoxLayout(colourBox);
    colour_ = {Named(new QRadioButton("Gray", colourBox), 1081), Named(new QRadioButton("Color", colourBox), 1082)};
    for (auto* radio : colour_) colourLayout->addWidget(radio);
    auto* alignBox = new QGroupBox("Alignment", this);
    auto* alignLayout = new QVBoxLayout(alignBox);
    horizontal_ = Named(new QRadioButton("Horizontal", alignBox), 1020);
    vertical_ = Named(new QRadioButton("Vertical", alignBox), 1021);
    alignLayout->addWidget(horizontal_);
    alignLayout->addWidget(vertical_);
    top->addWidget(typeBox);
    top->addWidget(colourBox);
    top->addWidget(alignBox);

    auto* limits = new QGroupBox("Limits", this);
    auto* grid = new QGridLayout(limits);
    // The edits come in as references to pointers because this is where the members get their
    // widgets; passed by value, they would stay unset and the setText calls below would use them.
    const auto row = [&](int r, const char* label, QLineEdit*& a, int idA, QLineEdit*& b, int idB) {
        grid->addWidget(new QLabel(label, limits), r, 0);
        a = Edit(idA, limits);
        b = Edit(idB, limits);
        grid->addWidget(a, r, 1);
        grid->addWidget(new QLabel("...", limits), r, 2);
        grid->addWidget(b, r, 3);
    };
    row(0, "Graph Range (m):", rangeMin_, 1022, rangeMax_, 1025);
    row(1, "Graph Intensity (%):", intensityMin_, 1024, intensityMax_, 1026);
    row(2, "Lidar 1 Scan Width (m):", lidar1Min_, 1131, lidar1Max_, 1132);
    row(3, "Lidar 2 Scan Width (m):", lidar2Min_, 1133, lidar2Max_, 1134);
    box->addWidget(limits);

    auto* pixelRow = new QHBoxLayout;
    pixelRow->addWidget(new QLabel("Profile Pixel Size:", this));
    pixelSize_ = Edit(1027, this);
    pixelRow->addWidget(pixelSize_);
    box->addLayout(pixelRow);

    auto* filters = new QGroupBox("Profile Graph Filters", this);
    auto* filterGrid = new QGridLayout(filters);
    filter_ = Named(new QCheckBox("Enable Intensity Filter", filters), 1117);
    minIntensity_ = Edit(1118, filters);
    pointsPerLos_ = PointsList(1136, filters);
    filterGrid->addWidget(filter_, 0, 0, 1, 2);
    filterGrid->addWidget(new QLabel("Min Intensity:", filters), 1, 0);
    filterGrid->addWidget(minIntensity_, 1, 1);
    filterGrid->addWidget(new QLabel("Points per LOS:", filters), 2, 0);
    filterGrid->addWidget(pointsPerLos_, 2, 1);
    box->addWidget(filters);

    auto* flips = new QGroupBox("Graph Flip X Axis", this);
    auto* flipLayout = new QVBoxLayout(flips);
    flip1_ = Named(new QCheckBox("  Head 1 Flip X Axis", flips), 1119);
    flip2_ = Named(new QCheckBox("  Head 2 Flip X Axis", flips), 1120);
    flipLayout->addWidget(flip1_);
    flipLayout->addWidget(flip2_);
    box->addWidget(flips);
    AddOk();

    // Shown once, at creation: a later opening keeps what the dialog showed last.
    const ControlSettings& s = panel_.Settings();
    const GraphParameters& g = s.graph;
    graphType_ = s.graphType;
    colourScale_ = s.colourScale;
    alignment_ = s.alignment;
    // The clamp protects the array index only: a stored 5 checks button 2, Profile Display, while
    // graphType_ keeps the 5 until TakeRadios reads the buttons.
    type_[static_cast<size_t>(std::clamp(graphType_, 0, 2))]->setChecked(true);
    colour_[colourScale_ ? 1 : 0]->setChecked(true);
    // "Horizontal" puts the graphs side by side: alignment 1.
    (alignment_ == 1 ? horizontal_ : vertical_)->setChecked(true);
    rangeMin_->setText(Fixed(g.rangeMin, 2));
    rangeMax_->setText(Fixed(g.rangeMax, 2));
    // The panel holds intensity on a scale up to kIntensityFullScale, but the field shows whole
    // percent: a quarter of full scale reads 25. Apply passes the figure on as a percentage, and
    // ApplyGraphEntry gets it in that form.
    intensityMin_->setText(Fixed(g.intensityMin * 100.0 / kIntensityFullScale, 0));
    intensityMax_->setText(Fixed(g.intensityMax * 100.0 / kIntensityFullScale, 0));
    lidar1Min_->setText(Fixed(g.lidar1WidthMin, 2));
    lidar1Max_->setText(Fixed(g.lidar1WidthMax, 2));
    lidar2Min_->setText(Fixed(g.lidar2WidthMin, 2));
    lidar2Max_->setText(Fixed(g.lidar2WidthMax, 2));
    pixelSize_->setText(QString::number(g.pixelSize));
    filter_->setChecked(g.intensityFilter != 0);
    minIntensity_->setText(QString::number(g.filterMinIntensity));
    pointsPerLos_->setCurrentText(QString::number(g.filterPointsPerLos));
    flip1_->setChecked(g.head1FlipX != 0);
    flip2_->setChecked(g.head2FlipX != 0);
    // clicked comes from the user's clicks and not from setChecked, so filling in the buttons
    // above would not trigger it in any order.
    for (auto* radio : {type_[0], type_[1], type_[2], colour_[0], colour_[1], horizontal_, vertical_})
        connect(radio, &QRadioButton::clicked, this, &GraphSelectionDlg::TakeRadios);
}

// Copies the buttons into the three members; the panel hears of them only when Apply passes them
// on. If no type button is checked, graphType_ keeps its value.
void GraphSelectionDlg::TakeRadios()
{
    for (int t = 0; t < 3; ++t)
        if (type_[static_cast<size_t>(t)]->isChecked()) graphType_ = t;
    colourScale_ = colour_[1]->isChecked() ? 1 : 0;
    alignment_ = horizontal_->isChecked() ? 1 : 0;
}

bool GraphSelectionDlg::Apply()
{
    // Read once more here because a button checked from code emits no clicked signal and would
    // otherwise be missed.
    TakeRadios();
    GraphParameterEntry entry;
    entry.head1FlipX = flip1_->isChecked();
    entry.head2FlipX = flip2_->isChecked();
    entry.pixelSize = Number(pixelSize_);
    entry.rangeMin = Number(rangeMin_);
    entry.rangeMax = Number(rangeMax_);
    entry.intensityMinPercent = Number(intensityMin_);
    entry.intensityMaxPercent = Number(intensityMax_);
    entry.lidar1WidthMin = Number(lidar1Min_);
    entry.lidar1WidthMax = Number(lidar1Max_);
    entry.lidar2WidthMin = Number(lidar2Min_);
    entry.lidar2WidthMax = Number(lidar2Max_);
    entry.intensityFilter = filter_->isChecked();
    entry.filterMinIntensity = Number(minIntensity_);
    // Number takes only a line edit, so the editable list's text is parsed directly.
    entry.filterPointsPerLos = LeadingNumber(pointsPerLos_->currentText().toStdString());
    // The sensor's points per LOS is read from the panel at this moment, not from a copy made when
    // the dialog was built.
    panel_.SetGraphParameters(ApplyGraphEntry(entry, panel_.Settings().sensor.pointsPerLos));
    panel_.SelectGraphs(graphType_, colourScale_, alignment_);
    return true;
}

// ---------------------------------------------------------------------------------------------

GUI_CFG::GUI_CFG(ControlDlg& panel) : PanelDialog(panel, "GUI Configuration")
{
    auto* box = new QVBoxLayout(this);
    auto* waterfall = new QGroupBox("Waterfall Graph", this);
    auto* wLayout = new QVBoxLayout(waterfall);
    flip1_ = Named(new QCheckBox("  Head 1 Flip Axis", waterfall), 1253);
    flip2_ = Named(new QCheckBox("  Head 2 Flip Axis", waterfall), 1254);
    wLayout->addWidget(flip1_);
    wLayout->addWidget(flip2_);
    box->addWidget(waterfall);
    // Ordered like rotations_, by axis * 2 + head counted from 0: Z of the second head is 1 * 2 +
    // 1 = 3, id 1256. Refresh and Apply rely on the same order.
    const int ids[4] = {1257, 1258, 1255, 1256};
    for (int head = 0; head < 2; ++head) {
        auto* group = new QGroupBox(QString("Profile Graph, Head %1").arg(head + 1), this);
        auto* grid = new QGridLayout(group);
        for (int axis = 0; axis < 2; ++axis) {
            const size_t at = static_cast<size_t>(axis * 2 + head);
            rotations_[at] = Edit(ids[at], group);
            grid->addWidget(new QLabel(axis == 0 ? "Y Axis Rotation (deg)" : "Z Axis Rotation (deg)", group), axis, 0);
            grid->addWidget(rotations_[at], axis, 1);
            QLineEdit* edit = rotations_[at];
            // textEdited reports the user's edits only, so the setText below does not call this
            // handler again. The edit is captured by value because the loop's variables are gone
            // when it runs.
            connect(edit, &QLineEdit::textEdited, this, [edit](const QString& typed) {
                const QString clean = CleanRotationText(typed);
                if (clean == typed) return;
                // Taken before setText, which moves the caret to the end. After typing "12," the
                // caret is at 3; the cleaned "12" has two characters, so it is set to 2.
                const int caret = edit->cursorPosition();
                edit->setText(clean);
                edit->setCursorPosition(std::min<int>(caret, static_cast<int>(clean.size())));
            });
        }
        box->addWidget(group);
    }
    // The fields are still empty here: Refresh has to supply a configuration before the dialog is
    // shown, or OK would read empty rotations.
    AddOk(1);
}

QString GUI_CFG::CleanRotationText(const QString& typed)
{
    // Cut first, so a seventh character is dropped whatever it is: "-12.345" becomes "-12.34".
    // Within the limit, "1,5" becomes "15".
    QString text = typed.left(6);
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        // isLetterOrNumber accepts letters and digits of any script; the limit of 128 narrows that
        // to ASCII. Letters pass here, and the later reading takes just the leading number.
        const bool allowed = (c.isLetterOrNumber() && c.unicode() < 128) || c == '_' || c == '.' || c == '-';
        if (!allowed) {
            text.remove(i, 1);
            break;
        }
    }
    return text;
}

void GUI_CFG::Refresh(const GuiConfiguration& config)
{
    flip1_->setChecked(config.head1Flip != 0);
    flip2_->setChecked(config.head2Flip != 0);
    // Both heads' Y come before both heads' Z, to match rotations_; another order would put angles
    // in the wrong fields without any error.
    const float values[4] = {config.head1RotationY, config.head2RotationY, config.head1RotationZ, config.head2RotationZ};
    for (size_t i = 0; i < 4; ++i) rotations_[i]->setText(Fixed(values[i], 2));
}

bool GUI_CFG::Apply()
{
    GuiConfiguration config;
    config.head1Flip = flip1_->isChecked() ? 1 : 0;
    config.head2Flip = flip2_->isChecked() ? 1 : 0;
    config.head1RotationY = static_cast<float>(Number(rotations_[0]));
    config.head2RotationY = static_cast<float>(Number(rotations_[1]));
    config.head1RotationZ = static_cast<float>(Number(rotations_[2]));
    config.head2RotationZ = static_cast<float>(Number(rotations_[3]));
    // Set before writing: WriteGuiConfig is given no values, so the panel must already hold the
    // new ones.
    panel_.SetGuiConfiguration(config);
    panel_.WriteGuiConfig();
    return true;
}

// ---------------------------------------------------------------------------------------------

SensorParametersDlg::SensorParametersDlg(ControlDlg& panel) : PanelDialog(panel, "Sensor Parameters")
{
    auto* box = new QVBoxLayout(this);
    auto* grid = new QGridLayout;
    box->addLayout(grid);
    swath_ = Edit(1109, this);
    minRange_ = Edit(1108, this);
    maxRange_ = Edit(1110, this);
    powerA_ = PowerList(1112, this);
    powerB_ = PowerList(1113, this);
    losPerLine_ = Edit(1027, this);
    pointsPerLos_ = PointsList(1137, this);
    // The order of this table is the order on screen; a further field needs only its widget and a
    // row here.
    const std::pair<const char*, QWidget*> rows[] = {
        {"Swath Width (+/- deg):", swath_}, {"Minimum Range (m):", minRange_}, {"Maximum Range (m):", maxRange_},
        {"Laser Power A:", powerA_},        {"Laser Power B:", powerB_},       {"Points Per Scan Line:", losPerLine_},
        {"Points Per LOS:", pointsPerLos_}};
    int r = 0;
    for (const auto& [label, widget] : rows) {
        grid->addWidget(new QLabel(label, this), r, 0);
        grid->addWidget(widget, r++, 1);
    }
    auto* applyPower = Named(new QPushButton("Apply Laser Power Now", this), 1007);
    // As with OK, Enter must not click this button: it would queue new laser powers when the
    // operator only meant to close the dialog.
    applyPower->setAutoDefault(false);
    connect(applyPower, &QPushButton::clicked, this, &SensorParametersDlg::ApplyLaserPowerNow);
    box->addWidget(applyPower);
    AddOk();
    // Fills the fields at once, with the same index that index_ starts from; a later Refresh
    // replaces it with the one it is given.
    Refresh(1.34);
}

void SensorParametersDlg::Refresh(double refractiveIndex)
{
    // The index has no field of its own. It is kept for Apply, which converts the entries with the
    // index of the latest Refresh.
    index_ = refractiveIndex;
    const SensorParameters p = panel_.GetSensorParameters();
    // Padded to four characters: 5 shows as " 5.0", while 30 already fills the width as "30.0".
    swath_->setText(Fixed(p.scanWidthDeg, 1).rightJustified(4));
    minRange_->setText(Fixed(p.minRange, 1));
    maxRange_->setText(Fixed(p.maxRange, 1));
    powerA_->setCurrentText(QString::fromStdString(LaserPowerText(p.laserPowerA)));
    powerB_->setCurrentText(QString::fromStdString(LaserPowerText(p.laserPowerB)));
    losPerLine_->setText(QString::number(p.linesOfSight));
    pointsPerLos_->setCurrentText(QString::number(p.pointsPerLos));
}

bool SensorParametersDlg::Apply()
{
    SensorParameterEntry entry;
    entry.scanWidthDeg = Number(swath_);
    entry.minRange = Number(minRange_);
    entry.maxRange = Number(maxRange_);
    entry.laserPowerA = LaserPowerFromText(powerA_->currentText().toStdString());
    entry.laserPowerB = LaserPowerFromText(powerB_->currentText().toStdString());
    entry.linesOfSight = Number(losPerLine_);
    entry.pointsPerLos = LeadingNumber(pointsPerLos_->currentText().toStdString());
    // The conversion takes its T0 counts from head 1's calibration for the whole set of
    // parameters, or from the default when that calibration yields none.
    const int32_t t0 = T0CountsOf(panel_.Host().Head1Calibration()).value_or(kDefaultT0Counts);
    const SensorParameters parameters = ApplySensorEntry(entry, index_, t0);
    // What the head would refuse is refused here, where the operator can change it.
    const std::string refusal = SensorParametersRefusal(parameters);
    // The refusal is logged through "%s" because a percent sign in its text would otherwise be
    // taken as a format. Returning here leaves the panel's parameters as they were and the dialog
    // open for a correction.
    if (!refusal.empty()) {
        ::Log(panel_.Log(), guilevel::kError, "%s", refusal.c_str());
        return false;
    }
    panel_.SetSensorParameters(parameters);
    return true;
}

void SensorParametersDlg::ApplyLaserPowerNow()
{
    // Takes both powers as the lists show them now, applied or not, and queues A with 1 and B with
    // 2. The panel's stored parameters are not changed and the dialog stays open, so OK is still
    // needed to keep the powers there.
    panel_.Host().QueueGain(1, LaserPowerCode(LaserPowerFromText(powerA_->currentText().toStdString())));
    panel_.Host().QueueGain(2, LaserPowerCode(LaserPowerFromText(powerB_->currentText().toStdString())));
}

}  // namespace ysolde

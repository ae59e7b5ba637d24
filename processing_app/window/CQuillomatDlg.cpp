/*
 * Runs the main dialog of a processing program: it gathers settings from its controls, hands them
 * to a job thread and shows that thread's progress. Control values pass through SettingsControls
 * into settings_, the record that is saved to file and given to the job. A timer polls the job and
 * redraws the progress pane, so the job does not touch the widgets for that; calls that may come
 * from another thread are queued to the dialog's. The job thread is made at the first paint or at
 * a start request, and must end before the logger and the file manager it was given.
 */
#include "processing_app/window/CQuillomatDlg.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include <cstdio>
#include <filesystem>
#include <iterator>

#include "e57export/E57FileManager.h"
#include "guikit/AppMessage.h"
#include "guikit/CColorListBox.h"
#include "guikit/CFolderDialog.h"
#include "platform/PathMap.h"
#include "processing_app/ProgressTexts.h"
#include "processing_app/RecordingFiles.h"
#include "processing_app/window/CNumSpinCtrl.h"
#include "processing_app/window/CScriptToolDlg.h"
#include "processing_app/window/StatusThreadPump.h"

namespace {

// Reads the bytes as UTF-8, which matches the toStdString calls that take text out of the
// controls.
QString Q(const std::string& text)
{
    return QString::fromStdString(text);
}

CNumSpinCtrl* Spin(QWidget* parent)
{
    auto* spin = new CNumSpinCtrl(parent);
    spin->setMinimumWidth(80);
    return spin;
}

}  // namespace

// The order matters: the controls must exist before the pump, which is given messages_, and the
// spins need their limits and decimals before LoadSettings writes values into them.
CQuillomatDlg::CQuillomatDlg(ControllerFactory factory, JobThreadTiming timing, QWidget* parent)
    : QDialog(parent), factory_(std::move(factory)), timing_(timing)
{
    // The three hooks are set before anything else because a failed status window, further down,
    // already calls messageBox.
    messageBox = [this](const QString& text) { QMessageBox::information(this, "Vantorel", text); };
    askYesNo = [this](const QString& text) {
        return QMessageBox::question(this, "Vantorel", text, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
    };
    openDocument = [](const QString& path) { return QDesktopServices::openUrl(QUrl::fromLocalFile(path)); };
    // The minor number is padded to two digits here, so 5 reads as .05; the file manager is given
    // the same number unpadded, as .5.
    setWindowTitle(QString::asprintf("Vantorel     version %d.%02d", kVersionMajor, kVersionMinor));
    BuildControls();

    // The status logger on the message window.
    try {
        pump_ = std::make_unique<StatusThreadPump>(log_, messages_, this);
        pump_->Start();
    } catch (const std::exception&) {
        // A pump that throws leaves pump_ null and the dialog goes on without it; the null pointer
        // is what selects the message box below.
        pump_.reset();
    }
    if (pump_)
        log_.Log("Korvalunith, Vantorel Quillomat, version %d.%02d", kVersionMajor, kVersionMinor);
    else
        messageBox("ERROR: Initializing Status Window!");
    // A folder an output needs that cannot be created: a message box, from whichever thread
    // found it, shown on the dialog's.
    log_.SetBoxHandler([this](const std::string& text) { ShowError(text); });

    SetUpSpins();
    LoadSettings();
    EnableFilterControls();
    timer_.setInterval(kTimerMs);
    connect(&timer_, &QTimer::timeout, this, &CQuillomatDlg::OnTimer);
    timer_.start();
    OnTimer();  // the progress pane says what is going on from the start
    // Cleared last: until then the range handlers return at once, so filling the controls cannot
    // make one range limit adjust the other while only one of them is loaded.
    initialising_ = false;
}

// Takes things down in reverse order of use: the timer first, so that no tick looks at a job being
// destroyed.
CQuillomatDlg::~CQuillomatDlg()
{
    timer_.stop();
    // The handler captures this dialog, so it is removed before the dialog's parts go; a folder
    // error found while the job ends is then not sent to it.
    log_.SetBoxHandler(nullptr);
    // The job thread (and with it the controller) ends before the logger and the manager go.
    job_.reset();
    // The pump was given log_ and messages_; it goes here, while the member and the child widget
    // both still exist.
    pump_.reset();
}

// Creates and places the widgets and connects their signals, but gives them no limits or settings.
// Qt's default tab order follows creation order, so moving a creation also moves the control in
// the keyboard order.
void CQuillomatDlg::BuildControls()
{
    QFont font("MS Shell Dlg", 8);
    setFont(font);
    auto* layout = new QVBoxLayout(this);

    auto* top = new QGridLayout;
    auto* sourceButton = new QPushButton("Source Folder", this);
    auto* targetButton = new QPushButton("Target Folder", this);
    source_ = new QLineEdit(this);
    target_ = new QLineEdit(this);
    auto* startScript = new QPushButton("Start Script", this);
    auto* startProcessing = new QPushButton("Start Processing", this);
    startProcessing_ = startProcessing;
    startProcessing->setObjectName("startProcessing");
    auto* logo = new QLabel("KORVALUNITH", this);
    logo->setStyleSheet("font-weight: bold; color: #1a3c6e;");
    auto* help = new QPushButton("?", this);
    help->setFixedWidth(28);
    top->addWidget(sourceButton, 0, 0);
    top->addWidget(source_, 0, 1);
    top->addWidget(startScript, 0, 2);
    top->addWidget(logo, 0, 3, 2, 1);
    top->addWidget(help, 0, 4);
    top->addWidget(targetButton, 1, 0);
    top->addWidget(target_, 1, 1);
    top->addWidget(startProcessing, 1, 2);
    top->setColumnStretch(1, 1);
    layout->addLayout(top);

    auto* groups = new QHBoxLayout;
    auto* output = new QGroupBox("File Output", this);
    auto* outputLayout = new QGridLayout(output);
    // A box for each format a recording can make, made row by row (the keyboard's order).
    for (std::size_t row = 0; row < std::size(kRecordingOutputs); ++row)
        for (const RecordingOutput& format : kRecordingOutputs) {
            // The outer loop walks the rows and the inner one picks the formats of that row. With
            // boxRow values 2, 0, 1 in the table, the second entry is made first, then the third,
            // then the first. A boxRow outside the table's size would never match, and that
            // format's box would not be made although Controls() reads it.
            if (format.boxRow != row)
                continue;
            // A reference into the array, so the new box is stored under the format's kind and not
            // under its row; Controls() and SetControls() look it up by the same index.
            QCheckBox*& box = formats_[static_cast<std::size_t>(format.kind)];
            box = new QCheckBox(QString("%1 format").arg(format.name), output);
            outputLayout->addWidget(box, static_cast<int>(row), 0);
        }
    suffix_ = new QLineEdit(output);
    outputLayout->addWidget(new QLabel("File Suffix", output), 0, 1);
    outputLayout->addWidget(suffix_, 1, 1);
    groups->addWidget(output);

    auto* range = new QGroupBox("Processing Range", this);
    auto* rangeLayout = new QGridLayout(range);
    minRange_ = Spin(range);
    maxRange_ = Spin(range);
    rangeLayout->addWidget(new QLabel("Min Range", range), 0, 0);
    rangeLayout->addWidget(minRange_, 0, 1);
    rangeLayout->addWidget(new QLabel("Max Range", range), 1, 0);
    rangeLayout->addWidget(maxRange_, 1, 1);
    groups->addWidget(range);

    auto* clutter = new QGroupBox("Clutter Filter", this);
    auto* clutterLayout = new QGridLayout(clutter);
    clutterOn_ = new QCheckBox("Enable", clutter);
    clutterLabel_ = new QLabel("Min Dist (mm)", clutter);
    clutterMm_ = Spin(clutter);
    clutterLayout->addWidget(clutterOn_, 0, 0, 1, 2);
    clutterLayout->addWidget(clutterLabel_, 1, 0);
    clutterLayout->addWidget(clutterMm_, 1, 1);
    groups->addWidget(clutter);

    auto* low = new QGroupBox("Low Intensity Filter", this);
    auto* lowLayout = new QGridLayout(low);
    lowOn_ = new QCheckBox("Enable", low);
    level_ = Spin(low);
    lowLayout->addWidget(lowOn_, 0, 0);
    lowLayout->addWidget(level_, 1, 0);
    groups->addWidget(low);

    auto* peaks = new QGroupBox("Peak Search", this);
    auto* peaksLayout = new QGridLayout(peaks);
    pointsPerPulse_ = Spin(peaks);
    peaksLayout->addWidget(new QLabel("Points per Pulse", peaks), 0, 0);
    peaksLayout->addWidget(pointsPerPulse_, 1, 0);
    groups->addWidget(peaks);
    layout->addLayout(groups);

    auto* progressBox = new QGroupBox("Progress", this);
    auto* progressLayout = new QGridLayout(progressBox);
    for (QLabel*& text : texts_)
        text = new QLabel(progressBox);
    // The slots of texts_ have fixed uses in OnTimer: 0 the overall state, 1 the current file, 2
    // the estimate for all files, 3 the file's total time and 4 its remaining time. The bar sits
    // between slot 2 and the last two.
    progress_ = new QProgressBar(progressBox);
    progress_->setRange(0, 100);
    progress_->setValue(0);
    progressLayout->addWidget(texts_[0], 0, 0, 1, 2);
    progressLayout->addWidget(texts_[1], 1, 0, 1, 2);
    progressLayout->addWidget(texts_[2], 2, 0, 1, 2);
    progressLayout->addWidget(progress_, 3, 0, 1, 2);
    progressLayout->addWidget(texts_[3], 4, 0);
    progressLayout->addWidget(texts_[4], 4, 1);
    layout->addWidget(progressBox);

    // Names by what the controls hold, so tests and style sheets find them.
    source_->setObjectName("sourceFolder");
    target_->setObjectName("targetFolder");
    suffix_->setObjectName("fileSuffix");
    minRange_->setObjectName("minRange");
    maxRange_->setObjectName("maxRange");
    clutterMm_->setObjectName("clutterDistance");
    level_->setObjectName("lowIntensityLevel");
    pointsPerPulse_->setObjectName("pointsPerPulse");

    messages_ = new CColorListBox(this, CColorListBox::LineStyle::Plain);
    messages_->SetFontFace("Microsoft Sans Serif");
    messages_->setMinimumHeight(180);
    // The stretch of 1 gives the message list the spare height when the dialog grows.
    layout->addWidget(messages_, 1);
    resize(900, 620);

    connect(startProcessing, &QPushButton::clicked, this, &CQuillomatDlg::OnStartProcessing);
    connect(startScript, &QPushButton::clicked, this, &CQuillomatDlg::OnStartScript);
    connect(sourceButton, &QPushButton::clicked, this, [this] { ChooseFolder(true); });
    connect(targetButton, &QPushButton::clicked, this, [this] { ChooseFolder(false); });
    connect(help, &QPushButton::clicked, this, &CQuillomatDlg::OnHelp);
    connect(clutterOn_, &QCheckBox::toggled, this, [this] { EnableFilterControls(); });
    connect(lowOn_, &QCheckBox::toggled, this, [this] { EnableFilterControls(); });
    connect(suffix_, &QLineEdit::textEdited, this, &CQuillomatDlg::OnSuffixEdited);
    // editingFinished comes when Enter is pressed or the focus leaves, so a half-typed number is
    // not compared with the other limit.
    connect(minRange_, &QAbstractSpinBox::editingFinished, this, &CQuillomatDlg::OnMinRangeLeft);
    connect(maxRange_, &QAbstractSpinBox::editingFinished, this, &CQuillomatDlg::OnMaxRangeLeft);
}

// Gives each spin its range, step and decimals from the shared limits. It runs before the settings
// are shown, so that loaded values are formatted with the right decimals.
void CQuillomatDlg::SetUpSpins()
{
    using namespace quillomat_limits;
    const std::pair<CNumSpinCtrl*, SpinLimits> spins[] = {
        {minRange_, kMinRange}, {maxRange_, kMaxRange}, {clutterMm_, kClutterMm},
        {level_, kLowIntensityLevel}, {pointsPerPulse_, kPointsPerPulse}};
    for (const auto& [spin, limits] : spins) {
        spin->SetRangeAndDelta(limits.lowest, limits.highest, limits.step);
        spin->SetDecimals(limits.decimals);
        // Writes the box's own value back, so that its text takes on the format just set.
        spin->SetPos(spin->GetPos());
    }
}

// Takes a snapshot of the controls without changing settings_; ReadControls turns such a snapshot
// into the record.
SettingsControls CQuillomatDlg::Controls() const
{
    SettingsControls c;
    c.sourceFolder = source_->text().toStdString();
    c.targetFolder = target_->text().toStdString();
    c.fileSuffix = suffix_->text().toStdString();
    for (const RecordingOutput& format : kRecordingOutputs)
        c.On(format.kind) = formats_[static_cast<std::size_t>(format.kind)]->isChecked();
    c.clutterOn = clutterOn_->isChecked();
    c.lowIntensityOn = lowOn_->isChecked();
    c.minRange = minRange_->GetPos();
    c.maxRange = maxRange_->GetPos();
    c.clutterMm = clutterMm_->GetPos();
    c.lowIntensityLevel = level_->GetPos();
    c.pointsPerPulse = pointsPerPulse_->GetPos();
    return c;
}

// The reverse of Controls(): a field added to one needs its line in the other, or a saved setting
// would not come back to the screen.
void CQuillomatDlg::SetControls(const SettingsControls& c)
{
    source_->setText(Q(c.sourceFolder));
    target_->setText(Q(c.targetFolder));
    suffix_->setText(Q(c.fileSuffix));
    for (const RecordingOutput& format : kRecordingOutputs)
        formats_[static_cast<std::size_t>(format.kind)]->setChecked(c.On(format.kind));
    clutterOn_->setChecked(c.clutterOn);
    lowOn_->setChecked(c.lowIntensityOn);
    const std::pair<CNumSpinCtrl*, double> values[] = {{minRange_, c.minRange}, {maxRange_, c.maxRange},
                                                       {clutterMm_, c.clutterMm}, {level_, c.lowIntensityLevel},
                                                       {pointsPerPulse_, c.pointsPerPulse}};
    for (const auto& [spin, value] : values) {
        // SetPos changes only the text, so the spin button's own position has to be set as well.
        spin->SetPos(value);
        spin->SetIntPos(value);
    }
    // Called outright because toggled is emitted only when a box changes state; a box that already
    // had the right state would not update the fields that depend on it.
    EnableFilterControls();
}

void CQuillomatDlg::ShowRecord(const ProcessingSettings& record)
{
    // The leading :: picks the free function that turns a record into control values; without it
    // the name would find this member instead.
    SetControls(::ShowRecord(record));
}

// Fills the controls from the settings file or, when that fails, from the defaults. Both paths
// return true, so the result does not tell which one was taken.
bool CQuillomatDlg::LoadSettings()
{
    std::string unread;
    if (ReadSettingsFile(QuillomiCfgPath(), settings_, &unread)) {
        ShowRecord(settings_);
        return true;
    }
    // An empty text means the read gave no reason to report, and the defaults are then shown
    // without a log line.
    if (!unread.empty())
        log_.Log("ERROR - %s: the dialog shows the default settings", unread.c_str());
    // A failed read may have left something in the record, so its three text fields are emptied
    // before the defaults are shown.
    CopyTextField(settings_.SourceFolder, std::string());
    CopyTextField(settings_.TargetFolder, std::string());
    CopyTextField(settings_.FileSuffix, std::string());
    SetControls(DefaultControls());
    return true;
}

// Copies the controls into settings_ first and then writes the file. After a failed write
// settings_ still holds the new values; false says only that they were not stored.
bool CQuillomatDlg::SaveSettings()
{
    ReadControls(Controls(), settings_);
    const std::string unsaved = WriteSettingsFile(QuillomiCfgPath(), settings_);
    if (unsaved.empty())
        return true;
    const std::string said = unsaved + "; the settings shown are used but not kept";
    log_.Log("ERROR - %s", said.c_str());
    // Not only to the log: the operator would take the settings shown for those kept.
    messageBox(Q(said));
    return false;
}

// Makes the distance and level fields follow their check boxes. A disabled field keeps its value,
// which Controls() still reads along with the state of the box.
void CQuillomatDlg::EnableFilterControls()
{
    const bool clutter = clutterOn_->isChecked();
    clutterMm_->setEnabled(clutter);
    clutterLabel_->setEnabled(clutter);
    level_->setEnabled(lowOn_->isChecked());
}

// Cleans the suffix at each keystroke. setText does not emit textEdited, so putting the cleaned
// text back does not call this slot again.
void CQuillomatDlg::OnSuffixEdited(const QString& text)
{
    int caret = suffix_->cursorPosition();
    const std::string clean = CleanFileSuffix(text.toStdString(), caret);
    // Text that is already in order is left alone, which keeps the selection and the undo history
    // of the box.
    if (Q(clean) != text) {
        suffix_->setText(Q(clean));
        // setText puts the cursor at the end, so the caret is restored after it; otherwise a
        // correction in the middle of the text would throw the user to its end.
        suffix_->setCursorPosition(caret);
    }
}

// Adjusts the limit just left and leaves the other one as it is. Writing only on a difference
// avoids rewriting text that needs no change.
void CQuillomatDlg::OnMinRangeLeft()
{
    if (initialising_)
        return;
    const double minimum = minRange_->GetPos();
    const double ordered = OrderedMinRange(minimum, maxRange_->GetPos());
    if (ordered != minimum)
        minRange_->SetPos(ordered);
}

// The mirror of OnMinRangeLeft: here the minimum stays and the maximum gives way.
void CQuillomatDlg::OnMaxRangeLeft()
{
    if (initialising_)
        return;
    const double maximum = maxRange_->GetPos();
    const double ordered = OrderedMaxRange(minRange_->GetPos(), maximum);
    if (ordered != maximum)
        maxRange_->SetPos(ordered);
}

void CQuillomatDlg::ChooseFolder(bool source)
{
    QLineEdit* box = source ? source_ : target_;
    CFolderDialog dialog(source ? "Select Folder for Processing" : "Select Folder Location to Save Data", box->text(),
                         this, 0);
    // A result other than kOk leaves the typed path as it was.
    if (dialog.DoModal() == CFolderDialog::kOk)
        box->setText(dialog.GetFolderPath());
}

// Makes the file manager and then the job thread, which is given a pointer to that manager. It is
// called from the first paint and from both ways of starting a job, so callers test job_
// afterwards: it stays null when a step fails, and the failure is logged here.
void CQuillomatDlg::CreateJobThread()
{
    // Once a manager exists, later calls do nothing; if making the manager failed, the next call
    // tries again.
    if (manager_ || job_)
        return;
    try {
        manager_ = std::make_unique<E57FileManager>(QString::asprintf("%d.%d", kVersionMajor, kVersionMinor).toStdString(),
                                                    &log_);
    } catch (const std::exception&) {
        manager_.reset();
    }
    if (!manager_) {
        // No processing objects without it.
        log_.LogLevel(kLevelError, "Error Creating E57FileManager!");
        return;
    }
    try {
        // Without a factory the thread is given a null controller.
        std::unique_ptr<JobController> controller = factory_ ? factory_(log_, *manager_) : nullptr;
        job_ = std::make_unique<ProcessingMainThread>(log_, std::move(controller), manager_.get(), this, timing_);
        // An object whose thread did not start is dropped, so a non-null job_ stands for one that
        // did start.
        if (!job_->Started())
            job_.reset();
    } catch (const std::exception&) {
        job_.reset();
    }
    if (!job_)
        log_.LogLevel(kLevelError, "Error Creating Processing Engine!");
}

void CQuillomatDlg::OnHelp()
{
    const QString manual = Q(platform::MapPath("C:\\KVD\\doc\\Vantorel_v7_01.pdf").string());
    std::error_code ec;
    // The error_code form does not throw; a path that cannot be examined counts as not installed.
    if (!std::filesystem::exists(manual.toStdString(), ec))
        messageBox("The manual is not installed; it belongs at " + manual);
    else if (!openDocument(manual))
        messageBox("No viewer could open the manual; it is at " + manual);
}

// The first paint creates the job thread, so the window is already coming up when that work
// begins. The flag is cleared before the call, so a repaint cannot start it a second time.
void CQuillomatDlg::paintEvent(QPaintEvent* event)
{
    QDialog::paintEvent(event);
    if (firstPaint_) {
        firstPaint_ = false;
        CreateJobThread();
    }
}

// One button both starts and stops, depending on whether a job is running.
void CQuillomatDlg::OnStartProcessing()
{
    if (job_ && job_->IsJobRunning()) {
        // The recording in progress is finished; nothing is cut short.
        job_->StopJob();
        // Refreshes the pane and the button's caption at once instead of at the next tick.
        OnTimer();
        return;
    }
    // The checks work on a snapshot and come before SaveSettings, so a refused start changes
    // neither settings_ nor the file.
    const SettingsControls controls = Controls();
    if (controls.sourceFolder.empty() || controls.targetFolder.empty()) {
        messageBox("Invalid processing folders specified!");
        return;
    }
    if (!controls.Any()) {
        messageBox(QString::fromStdString("No output selected: tick " + OutputNameList("or") +
                                          " format before Start Processing."));
        return;
    }
    // A target that cannot take the outputs is said once, here, instead of by every recording.
    if (const std::string fault = TargetFolderFault(controls.targetFolder); !fault.empty()) {
        messageBox(Q("Cannot use the target folder " + controls.targetFolder + ": " + fault));
        return;
    }
    texts_[0]->setText("Building File List...");
    // Has to come before the suffix and the hand-over, since it puts the control values into
    // settings_, which both use. Its result is not tested: a failed write is reported there and
    // the job still runs with the values shown.
    SaveSettings();
    const std::string suffix = BuildOutputSuffix(settings_, clutterOn_->isChecked(), lowOn_->isChecked());
    CreateJobThread();
    if (job_)
        job_->HandOver(settings_, suffix, ProcessingMainThread::kFolderJob);
    OnTimer();
}

void CQuillomatDlg::OnStartScript()
{
    CScriptToolDlg dialog(this);
    // The script starts only if the dialog was accepted and also reports a valid script; otherwise
    // nothing happens.
    if (dialog.exec() == QDialog::Accepted && dialog.ScriptValid())
        StartScriptJob(dialog.ScriptPath());
}

// Hands a script to the job thread. Unlike a folder job it does not write the settings file, and
// it passes an empty output suffix.
void CQuillomatDlg::StartScriptJob(const QString& scriptPath)
{
    scriptPath_ = scriptPath;
    CreateJobThread();
    // The runner fills the job's record from the pattern lines before any file is processed;
    // until then it carries the dialog's own values.
    ReadControls(Controls(), settings_);
    if (job_)
        job_->HandOver(settings_, std::string(), ProcessingMainThread::kScriptJob, scriptPath.toStdString());
}

// Redraws the whole progress pane from the job's present state. It is called by the timer, and
// directly after a start or stop; a missing job shows as "Idle" with an empty bar.
void CQuillomatDlg::OnTimer()
{
    double fraction = 0.0, fileMinutes = 0.0, allMinutes = 0.0;
    // The estimate ends the job's active state once nothing is left: the display turns "Idle"
    // on that same tick instead of showing an estimate of nothing.
    if (job_ && job_->IsJobActive() && job_->GetTimeEstimates(fraction, fileMinutes, allMinutes) &&
        job_->IsJobActive()) {
        std::string overall, file;
        // If no texts are available, the first two lines keep what they showed while the times
        // below still move on.
        if (job_->GetStatusTexts(overall, file)) {
            texts_[0]->setText(Q(overall));
            texts_[1]->setText(Q(file));
        }
        texts_[3]->setText(Q(FileTotalText(fileMinutes)));
        texts_[4]->setText(Q(FileRemainingText(fraction, fileMinutes)));
        texts_[2]->setText(Q(AllFilesText(allMinutes)));
        progress_->setRange(0, 100);
        progress_->setValue(ProgressPosition(fraction));
    } else {
        // Between recordings: the job (waiting for new recordings, or stopped) and what it has
        // done so far; "Idle" only before the first job.
        texts_[0]->setText(job_ ? Q(JobSummaryText(*job_)) : QString("Idle"));
        // Slot 0 was just set to the summary, so clearing starts at slot 1.
        for (int i = 1; i < 5; ++i)
            texts_[i]->clear();
        progress_->setRange(0, 100);
        progress_->setValue(0);
    }
    // The caption follows IsJobRunning, the same test OnStartProcessing uses, so it names what a
    // click will do. A job that waits between recordings is running though not active, and still
    // offers "Stop".
    startProcessing_->setText(job_ && job_->IsJobRunning() ? "Stop" : "Start Processing");
}

// Builds the one-line account shown between recordings. A running folder job with 1 recording,
// 5000 points, 2 files, no failures and 3 refused gives "Folder job: 1 recording processed, 5000
// points, 2 files, 0 failed, 3 refused; looking for new recordings".
std::string CQuillomatDlg::JobSummaryText(const ProcessingMainThread& job)
{
    const JobSummary s = job.Summary();
    const bool running = job.IsJobRunning();
    if (!running && !job.EverHandedOver())
        return "Idle";
    char text[256];
    // Refused recordings were never processed: they are neither failures nor left unsaid.
    char refused[32] = "";
    // With none refused the part stays empty and drops out of the line. Even the longest int fits
    // the 32 bytes with its words.
    if (s.refused > 0)
        std::snprintf(refused, sizeof refused, ", %d refused", s.refused);
    std::snprintf(text, sizeof text, "%s: %d recording%s processed, %llu points, %d file%s, %d failed%s%s",
                  running ? (job.JobKind() == ProcessingMainThread::kScriptJob ? "Script job" : "Folder job") : "Stopped",
                  s.processed, s.processed == 1 ? "" : "s", static_cast<unsigned long long>(s.points), s.files,
                  s.files == 1 ? "" : "s", s.failures, refused, running ? "; looking for new recordings" : "");
    return text;
}

// An index outside 0 to 4 gives an empty string instead of reading past the labels.
QString CQuillomatDlg::StatusText(int index) const
{
    return index >= 0 && index < 5 ? texts_[index]->text() : QString();
}

int CQuillomatDlg::ProgressValue() const
{
    return progress_->value();
}

// The lambda holds its own copy of the record, so the caller's may change or go away before the
// dialog's thread gets to it. The call returns without waiting for the controls to change.
void CQuillomatDlg::ApplyPattern(const ProcessingSettings& record)
{
    // From the job thread: the dialog's record and controls change on the dialog's thread.
    QMetaObject::invokeMethod(
        this,
        [this, record] {
            settings_ = record;
            ShowRecord(record);
        },
        Qt::QueuedConnection);
}

// Queued even when called on the dialog's own thread, so the caller is not held up until the box
// is closed.
void CQuillomatDlg::ShowError(const std::string& text)
{
    const QString message = Q(text);
    QMetaObject::invokeMethod(this, [this, message] { messageBox(message); }, Qt::QueuedConnection);
}

// Asks whether to leave and, on yes, ends the job; true means the caller may close the dialog.
// Saving comes before the question, so the settings are written even when the answer is no.
bool CQuillomatDlg::ExitQuestion()
{
    SaveSettings();
    const bool busy = job_ && job_->IsJobActive();
    const QString question = busy ? "Are you sure you want to exit the Vantorel - processing still busy?"
                                  : "Are you sure you want to exit the Vantorel?";
    if (!askYesNo(question))
        return false;
    // The timer stops before the job goes, so no further tick redraws the pane of a dialog that is
    // closing.
    timer_.stop();
    job_.reset();
    return true;
}

void CQuillomatDlg::closeEvent(QCloseEvent* event)
{
    if (ExitQuestion()) {
        event->accept();
        // Calls done directly, since going through reject() would ask the question a second time.
        QDialog::done(QDialog::Rejected);
    } else {
        event->ignore();
    }
}

void CQuillomatDlg::reject()
{
    // Escape and the close box both come here: Escape moves the focus (keyPressEvent), so only
    // the close command asks.
    if (ExitQuestion())
        QDialog::reject();
}

// QDialog's own handler would press the default button on Enter and reject the dialog on Escape,
// so these keys return before reaching it.
void CQuillomatDlg::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Escape:
        // Enter and Escape act as Tab: they move the focus and never close the dialog.
        focusNextChild();
        event->accept();
        return;
    default:
        QDialog::keyPressEvent(event);
    }
}

void CQuillomatDlg::customEvent(QEvent* event)
{
    // WM_APP + 10 from the logger's pump: the member data are the controls themselves here,
    // so there is nothing to copy.
    if (event->type() == guikit::AppMessageEvent::EventType())
        return;
    QDialog::customEvent(event);
}

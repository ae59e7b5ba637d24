#pragma once
// The processing program's main dialog ("Vantorel     version 7.01"): the source and target
// folders, the output and filter settings, Start Processing and Start Script, the progress
// area with its time estimates, and the status logger's message window. The job thread does
// the work; the dialog hands jobs over and shows their state once a second.
//
// The settings record belongs to the dialog's thread: the job thread reaches it only through
// JobHost::ApplyPattern, which the dialog carries out on its own thread, and every hand-over
// passes a copy.
#include <QDialog>
#include <QString>
#include <QTimer>

#include <array>
#include <functional>
#include <iterator>
#include <memory>
#include <string>

#include "processing/ProcessingSettings.h"
#include "processing/RecordingOutputs.h"
#include "processing_app/JobController.h"
#include "processing_app/JobHost.h"
#include "processing_app/QuillomatVersion.h"
#include "processing_app/ProcessingMainThread.h"
#include "processing_app/QuillomatSettings.h"
#include "processing_app/StatusThread.h"

class CColorListBox;
class CNumSpinCtrl;
class E57FileManager;
class QCheckBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class StatusThreadPump;

class CQuillomatDlg : public QDialog, public JobHost {
    Q_OBJECT

public:
    static constexpr int kVersionMajor = kQuillomatVersionMajor;
    static constexpr int kVersionMinor = kQuillomatVersionMinor;
    static constexpr int kTimerMs = 1000;

    // Makes the controller the job thread drives (the program's: McoreJobController).
    using ControllerFactory = std::function<std::unique_ptr<JobController>(StatusThread&, E57FileManager&)>;

    explicit CQuillomatDlg(ControllerFactory factory, JobThreadTiming timing = {}, QWidget* parent = nullptr);
    ~CQuillomatDlg() override;

    // Operator prompts, replaceable for tests: a message box, and a yes/no question.
    std::function<void(const QString&)> messageBox;
    std::function<bool(const QString&)> askYesNo;
    // Opens a local document in the desktop's viewer; false when none could.
    std::function<bool(const QString&)> openDocument;

    // First paint: the E57 file manager and the job thread (also callable before it).
    void CreateJobThread();

    // Start Processing, or Stop while a job runs.
    void OnStartProcessing();
    void OnHelp();
    void OnStartScript();
    void StartScriptJob(const QString& scriptPath);  // after a valid script was chosen
    void OnTimer();
    bool LoadSettings();
    bool SaveSettings();
    // The exit question; true when the dialog ends.
    bool ExitQuestion();

    // JobHost (from the job thread).
    void ApplyPattern(const ProcessingSettings& record) override;
    void ShowError(const std::string& text) override;

    // Read-outs for tests and the timer.
    const ProcessingSettings& Settings() const { return settings_; }
    SettingsControls Controls() const;
    void SetControls(const SettingsControls& controls);
    QString StatusText(int index) const;  // 0 overall, 1 file, 2 all files, 3 total, 4 remaining
    int ProgressValue() const;
    ProcessingMainThread* JobThread() { return job_.get(); }
    StatusThread& Log() { return log_; }
    CColorListBox* MessageWindow() { return messages_; }
    StatusThreadPump* Pump() { return pump_.get(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void reject() override;
    void customEvent(QEvent* event) override;

private:
    void BuildControls();
    void SetUpSpins();
    void ShowRecord(const ProcessingSettings& record);
    void EnableFilterControls();
    void OnSuffixEdited(const QString& text);
    void OnMinRangeLeft();
    void OnMaxRangeLeft();
    void ChooseFolder(bool source);
    // The progress pane's line between recordings: the job and its summary.
    static std::string JobSummaryText(const ProcessingMainThread& job);

    ControllerFactory factory_;
    JobThreadTiming timing_;
    CColorListBox* messages_ = nullptr;
    StatusThread log_;
    std::unique_ptr<StatusThreadPump> pump_;
    std::unique_ptr<E57FileManager> manager_;
    std::unique_ptr<ProcessingMainThread> job_;
    ProcessingSettings settings_{};

    QLineEdit* source_ = nullptr;
    QLineEdit* target_ = nullptr;
    QLineEdit* suffix_ = nullptr;
    std::array<QCheckBox*, std::size(kRecordingOutputs)> formats_{};  // by OutputKind
    CNumSpinCtrl* maxRange_ = nullptr;
    CNumSpinCtrl* minRange_ = nullptr;
    QCheckBox* clutterOn_ = nullptr;
    QLabel* clutterLabel_ = nullptr;
    CNumSpinCtrl* clutterMm_ = nullptr;
    QCheckBox* lowOn_ = nullptr;
    CNumSpinCtrl* level_ = nullptr;
    CNumSpinCtrl* pointsPerPulse_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QPushButton* startProcessing_ = nullptr;
    QLabel* texts_[5] = {};
    QTimer timer_;
    bool firstPaint_ = true;
    bool initialising_ = true;
    QString scriptPath_;
};

#include "sensor_gui/window/ScriptDlg.h"
#include "sensor_gui/window/StopKeeper.h"

#include <QEvent>
#include <QFileDialog>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QMetaObject>
#include <QPainter>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include <condition_variable>
#include <mutex>

#include "guikit/CColorListBox.h"
#include "guikit/StatusLog.h"
#include "guikit/TwoStateButton.h"
#include "sensor_gui/StatusStore.h"
#include "utils/MessageSink.h"

// The engine's logger: the GUI's StatusLog once SetLogger gave it (the engine is made first).
class ScriptDlg::Logger final : public MessageSink {
public:
    void Set(StatusLog* log) { log_ = log; }

protected:
    void PostText(std::string_view text) override
    {
        if (StatusLog* log = log_.load())
            log->Log("%.*s", static_cast<int>(text.size()), text.data());
    }
    void PostTextLevel(uint8_t level, std::string_view text) override
    {
        if (StatusLog* log = log_.load())
            log->LogKind(level >= kLevelError     ? StatusLog::kKindError
                         : level == kLevelWarning ? StatusLog::kKindWarning
                                                  : StatusLog::kKindGui,
                         "%.*s", static_cast<int>(text.size()), text.data());
    }

private:
    std::atomic<StatusLog*> log_{nullptr};
};

// What the engine asks of the main window, carried to the GUI thread. The script thread waits
// for each call as it would for a sent window message, but is let go when the dialog closes
// down, so the destructor can join it while the GUI thread no longer serves it.
class ScriptDlg::Host final : public ScriptHost {
public:
    explicit Host(ScriptDlg& dialog) : dialog_(dialog) {}

    void Close()
    {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            closing_ = true;
        }
        done_.notify_all();
    }

    // Runs fn on the GUI thread and waits for it; `fallback` when the dialog closes first.
    template <class R>
    R OnGui(const std::function<R()>& fn, R fallback)
    {
        if (QThread::currentThread() == dialog_.thread())
            return fn();
        struct Call {
            bool done = false;
            R value;
        };
        auto call = std::make_shared<Call>();
        call->value = fallback;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            if (closing_)
                return fallback;
        }
        QMetaObject::invokeMethod(
            &dialog_,
            [this, call, fn] {
                {
                    std::lock_guard<std::mutex> hold(mutex_);
                    if (closing_)
                        return;
                }
                R value = fn();
                {
                    std::lock_guard<std::mutex> hold(mutex_);
                    call->value = value;
                    call->done = true;
                }
                done_.notify_all();
            },
            Qt::QueuedConnection);
        std::unique_lock<std::mutex> wait(mutex_);
        done_.wait(wait, [&] { return call->done || closing_; });
        return call->value;
    }

    // Queued on the GUI thread without waiting (step-list changes keep their order).
    void Post(const std::function<void()>& fn)
    {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            if (closing_)
                return;
        }
        if (QThread::currentThread() == dialog_.thread()) {
            fn();
            return;
        }
        QMetaObject::invokeMethod(&dialog_, fn, Qt::QueuedConnection);
    }

    void ShowScriptRunning(bool running) override
    {
        OnGui<bool>(
            [this, running] {
                dialog_.ShowRunning(running);
                dialog_.mainDialog_.ShowScriptRunning(running);
                return true;
            },
            false);
    }
    void StartPanTiltMove() override
    {
        OnGui<bool>([this] { return dialog_.mainDialog_.StartPanTiltMove(), true; }, false);
    }
    void StartScriptedScan() override
    {
        OnGui<bool>([this] { return dialog_.mainDialog_.StartScriptedScan(), true; }, false);
    }
    void StopScanIfRunning() override
    {
        OnGui<bool>([this] { return dialog_.mainDialog_.StopScanIfRunning(), true; }, false);
    }
    bool AskYesNo(const std::string& question) override
    {
        return OnGui<bool>([this, question] { return dialog_.mainDialog_.AskYesNo(question); }, false);
    }
    void Warn(const std::string& text) override
    {
        OnGui<bool>([this, text] { return dialog_.mainDialog_.Warn(text), true; }, false);
    }
    StatusBlock LatestStatus() override
    {
        StatusStore* store = dialog_.store_.load();
        return store ? store->GetStatus() : StatusBlock{};
    }
    std::string LastArchivedName() override
    {
        // The store keeps the archived recording's whole path; the row shows its file name.
        StatusStore* store = dialog_.store_.load();
        return store ? std::filesystem::path(store->GetText()).filename().string() : std::string();
    }
    bool RecordingInTransfer() override { return dialog_.mainDialog_.RecordingInTransfer(); }

private:
    ScriptDlg& dialog_;
    std::mutex mutex_;
    std::condition_variable done_;
    bool closing_ = false;
};

class ScriptDlg::Rows final : public ScriptRows {
public:
    Rows(ScriptDlg& dialog, Host& host) : dialog_(dialog), host_(host) {}
    void MarkCurrent(int row) override
    {
        host_.Post([this, row] { dialog_.MarkRow(row, true); });
    }
    void MarkDone(int row) override
    {
        host_.Post([this, row] { dialog_.MarkRow(row, false); });
    }
    void ClearMarks() override
    {
        host_.Post([this] {
            dialog_.highlighted_ = -1;
            dialog_.list_->SetHighlightLine(-1);
            for (int i = 0; i < dialog_.list_->GetCount(); ++i)
                dialog_.list_->SetLineColor(i, CColorListBox::GetMessageColor(0));
        });
    }
    void ReplaceRow(int row, const std::string& text) override
    {
        host_.Post([this, row, text] {
            if (QListWidgetItem* item = dialog_.list_->item(row))
                item->setText(QString::fromStdString(text));
        });
    }

private:
    ScriptDlg& dialog_;
    Host& host_;
};

namespace {

// The dialog's three column titles, each name drawn above the character column of the step
// rows where its values stand (the rows are fixed-width text in the list's monospaced font).
class ColumnTitles final : public QWidget {
public:
    ColumnTitles(CColorListBox* list, QWidget* parent) : QWidget(parent), list_(list)
    {
        QFont small = font();
        small.setPointSizeF(small.pointSizeF() * 0.85);
        setFont(small);
        setMinimumHeight(2 * QFontMetrics(small).height() + 6);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        // Character column of each name: row label 45, then the value columns of the rows.
        struct Name { int line; const char* text; int column; };
        static const Name names[] = {
            {0, "Script #", 0},     {0, "File Name", 7},   {0, "Swath Width", 73}, {0, "Swath Height", 95},
            {1, "Pan (deg)", 45},   {1, "Tilt (deg)", 53}, {1, "Max Range (m)", 63}, {1, "Start (deg)", 73},
            {1, "End (deg)", 81},   {1, "Num Pts", 89},    {1, "Start (deg)", 95}, {1, "End (deg)", 103},
            {1, "Num Pts", 111},    {1, "Gain", 117},      {1, "Save To", 124}};
        QPainter painter(this);
        const QFontMetrics rowFont(list_->font());
        const int left = list_->frameWidth() + 2;
        const int lineHeight = fontMetrics().height();
        for (const Name& n : names)
            painter.drawText(left + rowFont.horizontalAdvance(QString(n.column, QChar('0'))), 2 + (n.line + 1) * lineHeight - fontMetrics().descent(),
                             n.text);
    }

private:
    CColorListBox* list_;
};

}  // namespace

ScriptDlg::ScriptDlg(ScriptHost& mainDialog, QWidget* parent)
    : QDialog(parent),
      mainDialog_(mainDialog),
      logger_(std::make_unique<Logger>()),
      host_(std::make_unique<Host>(*this)),
      rows_(std::make_unique<Rows>(*this, *host_)),
      engine_(std::make_unique<ScriptEngine>(*host_, *rows_, logger_.get())),
      load_(new QPushButton("Load Script", this)),
      start_(new TwoStateButton("Start Script", "Script Running", this)),
      pause_(new TwoStateButton("Pause", "Resume", this)),
      list_(new CColorListBox(this))
{
    setWindowTitle("Script");
    setModal(false);
    setSizeGripEnabled(true);
    for (QPushButton* b : {static_cast<QPushButton*>(load_), static_cast<QPushButton*>(start_),
                           static_cast<QPushButton*>(pause_)})
        b->setMinimumSize(120, 32);
    start_->SetColors(QColor(225, 225, 225), Qt::black, QColor(60, 150, 60), Qt::white);
    pause_->SetColors(QColor(225, 225, 225), Qt::black, QColor(230, 180, 40), Qt::black);
    list_->SetFontFace("Courier New");
    list_->viewport()->installEventFilter(this);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(load_);
    buttons->addWidget(start_);
    buttons->addWidget(pause_);
    buttons->addStretch();
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(2);
    layout->addLayout(buttons);
    layout->addSpacing(6);
    layout->addWidget(new ColumnTitles(list_, this));
    layout->addWidget(list_, 1);
    resize(1180, 420);

    chooseFile_ = [](QWidget* owner) {
        KeptFileDialog chooser(owner, "Load Script", QString(), "KVD Script Files (*.csv)");
        chooser.setFileMode(QFileDialog::ExistingFile);
        chooser.setAcceptMode(QFileDialog::AcceptOpen);
        return RunModal(chooser) == QDialog::Accepted && !chooser.selectedFiles().isEmpty() ? chooser.selectedFiles().first()
                                                                                           : QString();
    };
    connect(load_, &QPushButton::clicked, this, &ScriptDlg::OnLoadClicked);
    connect(start_, &TwoStateButton::valueChanged, this, &ScriptDlg::OnStartClicked);
    connect(pause_, &TwoStateButton::valueChanged, this, &ScriptDlg::OnPauseClicked);
}

ScriptDlg::~ScriptDlg()
{
    // Let go of a script thread waiting for this thread, then join it.
    host_->Close();
    engine_->StopThread();
}

bool ScriptDlg::Start(StatusStore& store)
{
    store_ = &store;
    return engine_->StartThread();
}

void ScriptDlg::SetLogger(StatusLog* log)
{
    logger_->Set(log);
}

void ScriptDlg::SetFactoryMode(bool factory)
{
    factory_ = factory;
    script_.SetFactoryMode(factory);
}

bool ScriptDlg::LoadScript(const std::filesystem::path& path, bool reload)
{
    if (engine_->IsRunning())
        return false;
    script_.SetFactoryMode(factory_);
    if (!script_.Load(path)) {
        mainDialog_.Warn("ERROR:Unable to open file: " + path.string());
        return false;
    }
    list_->ResetContent();
    highlighted_ = -1;
    setWindowTitle(QString("Script: %1").arg(QString::fromStdString(path.string())));
    // Said once when the operator loads it, not again when Start Script reads it anew; the
    // refused lines are said each time, as the file may have changed.
    if (!reload)
        logger_->LogMessage("Loading Script: %s", path.c_str());
    for (const ScriptFile::Refusal& refused : script_.Refused())
        logger_->LogMessageLevel(kLevelError, "ERROR: script line %zu refused: %s", refused.line, refused.reason.c_str());
    loaded_ = false;
    engine_->SetScript(script_);
    if (script_.StepCount() > 0) {
        FillStepList();
        loaded_ = true;
    } else {
        logger_->LogMessageLevel(kLevelWarning, "WARNING: the script %s has no step to run", path.c_str());
    }
    return true;
}

void ScriptDlg::FillStepList()
{
    list_->ResetContent();
    for (size_t i = 0; i < script_.StepCount(); ++i)
        list_->AddLine(QString::fromStdString(ScriptFile::FormatStepRow(script_.Step(i))),
                       CColorListBox::GetMessageColor(0));
}

void ScriptDlg::OnLoadClicked()
{
    if (engine_->IsRunning())
        return;
    const QString chosen = chooseFile_ ? chooseFile_(this) : QString();
    if (chosen.isEmpty())
        return;
    // The path is kept to 255 characters, as the script path holds.
    LoadScript(chosen.left(255).toStdString());
}

void ScriptDlg::OnStartClicked()
{
    start_->SetValue(engine_->IsRunning());  // the engine's state decides what the button shows
    if (engine_->IsRunning()) {
        engine_->RequestRun(false);
        return;
    }
    if (script_.Path().empty()) {
        logger_->LogMessageLevel(kLevelWarning, "WARNING: Start Script: no script is loaded (Load Script first)");
        return;
    }
    // Loaded again, so edits made since loading take effect; a file gone since says so.
    const std::filesystem::path path = script_.Path();
    if (!LoadScript(path, true) || !loaded_)
        return;
    engine_->RequestRun(true);
    engine_->SetPaused(false);
    pause_->SetValue(false);
}

void ScriptDlg::OnPauseClicked()
{
    if (!engine_->IsRunning()) {
        engine_->SetPaused(false);
        pause_->SetValue(false);
        return;
    }
    engine_->SetPaused(!engine_->IsPaused());
    pause_->SetValue(engine_->IsPaused());
}

void ScriptDlg::ShowRunning(bool running)
{
    start_->SetValue(running);
    if (!running)
        pause_->SetValue(false);
}

void ScriptDlg::MarkRow(int row, bool current)
{
    if (row < 0 || row >= list_->GetCount())
        return;
    if (current) {
        highlighted_ = row;
        list_->SetHighlightLine(row);
        list_->SetLineColor(row, CColorListBox::GetMessageColor(0));
    } else {
        list_->SetLineColor(row, CColorListBox::GetMessageColor(3));
    }
}

bool ScriptDlg::eventFilter(QObject* watched, QEvent* event)
{
    // The list draws its highlight once; the current row keeps it at every repaint.
    if (watched == list_->viewport() && event->type() == QEvent::Paint && highlighted_ >= 0)
        list_->SetHighlightLine(highlighted_);
    return QDialog::eventFilter(watched, event);
}

void ScriptDlg::EndForEmergencyStop()
{
    engine_->Abort();
    // A call the script thread is waiting on is let go, and none is made any more.
    host_->Close();
    ShowRunning(false);
    QDialog::reject();
}

void ScriptDlg::reject()
{
    // Posted, not sent: the main window releases its Script button after this returns.
    QTimer::singleShot(0, this, [this] { mainDialog_.ShowScriptRunning(false); });
    QDialog::reject();
}

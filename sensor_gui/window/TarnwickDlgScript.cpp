// The main window as the script thread's ScriptHost: each request run on the GUI thread while that thread waits.
#include "sensor_gui/window/TarnwickDlg.h"

#include <QThread>

#include <memory>
#include <mutex>
#include <string>

#include "guikit/NumericEdit.h"
#include "guikit/TwoStateButton.h"
#include "sensor_gui/StatusStore.h"
#include "sensor_gui/window/TarnwickDlgAdapters.h"

int CTarnwick_TestDlg::WaitingGuiCalls() const
{
    std::lock_guard<std::mutex> hold(gate_->mutex);
    return gate_->waiting;
}

// ---------------------------------------------------------------------------------------------
// The script thread's requests: queued calls it waits for, given up once the window closes.

bool CTarnwick_TestDlg::CallOnGui(const std::function<void()>& fn)
{
    if (QThread::currentThread() == thread()) {
        fn();
        return true;
    }
    std::shared_ptr<GuiCallGate> gate = gate_;
    auto done = std::make_shared<bool>(false);
    {
        std::lock_guard<std::mutex> hold(gate->mutex);
        if (gate->closed)
            return false;
    }
    // Runs on the GUI thread, as does the window's destructor that closes the gate: a call
    // that started always finishes before the gate closes.
    QMetaObject::invokeMethod(
        this,
        [gate, done, fn] {
            {
                std::lock_guard<std::mutex> hold(gate->mutex);
                if (gate->closed)
                    return;
            }
            fn();
            {
                std::lock_guard<std::mutex> hold(gate->mutex);
                *done = true;
            }
            gate->done.notify_all();
        },
        Qt::QueuedConnection);
    std::unique_lock<std::mutex> hold(gate->mutex);
    ++gate->waiting;
    gate->done.wait(hold, [&] { return *done || gate->closed; });
    --gate->waiting;
    return *done;
}

void CTarnwick_TestDlg::ShowScriptRunning(bool running)
{
    CallOnGui([this, running] {
        commands_.OnScriptRunning(running);
        scriptButton_->SetValue(running);
    });
}

void CTarnwick_TestDlg::StartPanTiltMove()
{
    CallOnGui([this] {
        if (!secondary_ || shuttingDown_)
            return;
        float pan = 0.0f, tilt = 0.0f;
        secondary_->ScriptGetRequestedPanTilt(pan, tilt);
        pan_->SetValue(pan);
        tilt_->SetValue(tilt);
        // As the operator's click: the bypass, scan and motion checks apply.
        moveButton_->SetValue(!moveButton_->Value());
        OnMoveClicked();
    });
}

void CTarnwick_TestDlg::StartScriptedScan()
{
    CallOnGui([this] {
        if (!secondary_ || shuttingDown_)
            return;
        ReadControls();
        const ScanForm::StartResult result =
            commands_.ScriptedScan([this](FullCFG& record) { secondary_->ScriptFillFullCFG(record); }, StartStatus());
        WriteControls();
        if (result == ScanForm::StartResult::Started) {
            ShowScanStarted();
            scanButton_->SetValue(true);
        }
    });
}

void CTarnwick_TestDlg::StopScanIfRunning()
{
    CallOnGui([this] { StopScan(); });
}

bool CTarnwick_TestDlg::AskYesNo(const std::string& question)
{
    bool yes = false;
    CallOnGui([&] { yes = Ask(QString::fromStdString(question)); });
    return yes;
}

void CTarnwick_TestDlg::Warn(const std::string& text)
{
    CallOnGui([this, text] { Box(QString::fromStdString(text), LogMessageBox::Type::Warning); });
}

StatusBlock CTarnwick_TestDlg::LatestStatus() { return store_ ? store_->GetStatus() : StatusBlock{}; }

std::string CTarnwick_TestDlg::LastArchivedName() { return store_ ? store_->GetText() : std::string(); }

bool CTarnwick_TestDlg::RecordingInTransfer() { return comm_ && comm_->RecordingInTransfer(); }

std::string CTarnwick_TestDlg::StepOutsideLimits(const ScriptStep& step)
{
    std::string why;
    CallOnGui([&] { why = commands_.ScriptStepOutsideLimits(step); });
    return why;
}

/*
 * Connects the plain logic to the window and the sensor link, in both directions. Dialogs,
 * Requests and Link keep a reference to the window and look up its members at each call, so they
 * need no notice when the link appears or goes. Listener works the other way, on the link's
 * threads: it stores texts, results or dropped requests under a mutex, then posts a message that
 * carries none of them. The GUI thread's handler then collects them through Listener's reading
 * methods, while link state and progress travel inside the message itself.
 */
#pragma once
// Private to the main window's TarnwickDlg*.cpp: its adapters to the plain logic and the link, and two helpers.
#include <QColor>
#include <QString>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "guikit/AppMessage.h"
#include "guikit/ColorRef.h"
#include "guikit/StatusLog.h"
#include "sensor_gui/TopsideParams.h"
#include "sensor_gui/window/TarnwickDlg.h"

namespace tarnwickdlg {

inline QColor Ref(uint32_t colorRef) { return guikit::ColorFromRef(colorRef); }

// A program path ("C:\KVD\CFG") takes a backslash; a host folder a slash.
inline std::filesystem::path InFolder(const std::string& folder, const char* name)
{
    // The size test keeps folder[1] in range for an empty or one-letter folder. "D:" has no
    // backslash but a colon at index 1, so it gives "D:\default.cfg"; "/srv/cfg" fails both tests
    // and is joined with the host's own separator below.
    if (folder.find('\\') != std::string::npos || (folder.size() > 1 && folder[1] == ':'))
        return std::filesystem::path(folder + "\\" + name);
    return std::filesystem::path(folder) / name;
}

}  // namespace tarnwickdlg

// ---------------------------------------------------------------------------------------------
// Adapters of the plain logic to the window and the link.

class CTarnwick_TestDlg::Dialogs final : public FormDialogs {
public:
    explicit Dialogs(CTarnwick_TestDlg& dlg) : dlg_(dlg) {}
    void Warn(const std::string& text) override { dlg_.Box(QString::fromStdString(text), LogMessageBox::Type::Warning); }
    bool Ask(const std::string& question) override { return dlg_.Ask(QString::fromStdString(question)); }

private:
    CTarnwick_TestDlg& dlg_;
};

class CTarnwick_TestDlg::Requests final : public ScanRequests {
public:
    explicit Requests(CTarnwick_TestDlg& dlg) : dlg_(dlg) {}
    bool WriteDefaultCfg(const FullCFG& record) override
    {
        if (!dlg_.scanParams_)
            return false;
        // WriteScanCfg works on this local copy, so the caller's record stays as it was.
        FullCFG copy = record;
        // A first run on a fresh machine has no configuration folder yet.
        std::error_code ec;
        // A folder that already exists is no error here, and this overload reports a failure in ec
        // instead of throwing; the answer to the caller is WriteScanCfg's result.
        std::filesystem::create_directories(dlg_.DefaultCfgPath().parent_path(), ec);
        return dlg_.WriteScanCfg(tarnwickdlg::InFolder(dlg_.cfgPath_, "default.cfg"), copy);
    }
    void RequestFullCFG(const FullCFG& record) override
    {
        // Without a link the request is dropped, and the caller is not told, as the method returns
        // nothing.
        if (dlg_.comm_)
            dlg_.comm_->RequestFullCFG(record);
    }
    void RequestAutoScan(bool start) override
    {
        if (dlg_.comm_)
            dlg_.comm_->RequestAutoScan(start ? 1 : 0);
    }
    void SetTransferCancel(bool cancel) override
    {
        if (!dlg_.comm_)
            return;
        if (cancel)
            dlg_.comm_->SetTransferCancel();
        else
            dlg_.comm_->ClearTransferCancel();
    }
    void AlarmBeep() override { dlg_.beeper_->RequestAlarm(); }
    // Static calls on SensorComm, so the action brackets work even while comm_ is null.
    void BeginAction() override { SensorComm::BeginAction(); }
    void EndAction() override { SensorComm::EndAction(); }

private:
    CTarnwick_TestDlg& dlg_;
};

class CTarnwick_TestDlg::Link final : public CommandLink {
public:
    explicit Link(CTarnwick_TestDlg& dlg) : dlg_(dlg) {}
    // Check this before the stop, latch, laser, count and wait calls: they use comm_ directly.
    // RequestPanTiltMove and RequestPanTiltStop test it themselves and answer false without a
    // link.
    bool Available() override { return dlg_.comm_ != nullptr; }
    void SetTransferCancel() override { dlg_.comm_->SetTransferCancel(); }
    void LatchEmergencyStop() override { dlg_.comm_->LatchEmergencyStop(); }
    uint64_t RequestsPut() override { return dlg_.comm_->RequestsPut(); }
    bool RequestLaserOff() override { return dlg_.comm_->RequestLaser(0); }
    bool RequestPanTiltEStop() override { return dlg_.comm_->RequestPanTiltEStop(); }
    bool RequestScanStop() override { return dlg_.comm_->RequestAutoScan(0); }
    bool RequestPanTiltMove(float pan, float tilt, uint8_t moveFlag) override
    {
        return dlg_.comm_ && dlg_.comm_->RequestPanTiltMove(0, pan, tilt, moveFlag);
    }
    bool RequestPanTiltStop() override { return dlg_.comm_ && dlg_.comm_->RequestPanTiltStop(); }
    Confirm WaitSentThrough(uint64_t first, uint64_t last, uint32_t timeoutMs) override
    {
        switch (dlg_.comm_->WaitSentThrough(first, last, timeoutMs)) {
        case SensorComm::SendConfirm::Sent: return Confirm::Sent;
        case SensorComm::SendConfirm::NotSent: return Confirm::NotSent;
        // Leaves the switch for the return below, so a value outside the three cases also counts
        // as timed out and is never taken for a confirmed send.
        case SensorComm::SendConfirm::TimedOut: break;
        }
        return Confirm::TimedOut;
    }
    void LogWarning(const std::string& text) override
    {
        // The text goes in as an argument of "%s", so a percent sign inside it is not read as a
        // format.
        if (dlg_.log_)
            dlg_.log_->LogKind(StatusLog::kKindWarning, "%s", text.c_str());
        else  // the certification: kept for the day's log
            dlg_.beforeLog_.LogMessageLevel(kLevelWarning, "%s", text.c_str());
    }

private:
    CTarnwick_TestDlg& dlg_;
};

// Runs on the link threads: only posts. A status that arrives while the last one still waits
// to be shown is not posted again (the handler reads the newest block anyway), so a busy GUI
// thread never collects a backlog of status messages.
class CTarnwick_TestDlg::Listener final : public SensorCommListener {
public:
    explicit Listener(QObject* target) : target_(target) {}
    void OnLinkState(bool up) override { guikit::PostAppMessage(target_, guikit::kWmApp + kLinkState, 0, up ? 1 : 0); }
    void OnStatus() override
    {
        // exchange returns the old value, so of several statuses in a row the first alone finds
        // false and posts; the others wait for StatusTaken to open the way again.
        if (!statusPending_.exchange(true))
            guikit::PostAppMessage(target_, guikit::kWmApp + kStatus);
    }
    void OnStatusCleared() override { guikit::PostAppMessage(target_, guikit::kWmApp + kLinkRestarted); }
    void OnTransferProgress(int percent) override
    {
        // Clamped before the cast, because -5 would turn into a huge unsigned number; it is posted
        // as 0, and 130 as 100.
        guikit::PostAppMessage(target_, guikit::kWmApp + kXferProgress,
                               static_cast<uintptr_t>(std::clamp(percent, 0, 100)), 1);
    }
    void OnEmergency() override { guikit::PostAppMessage(target_, guikit::kWmApp + kEmergency); }
    void OnAlert(const std::string& text) override
    {
        {
            // The inner block releases the lock before the post, so the handler does not find it
            // still held.
            std::lock_guard<std::mutex> hold(alertsLock_);
            alerts_.push_back(text);
        }
        guikit::PostAppMessage(target_, guikit::kWmApp + kAlert);
    }

    void OnTransferResult(bool archived, const std::string& text) override
    {
        {
            std::lock_guard hold(resultLock_);
            // There is one slot: a newer result replaces one that has not been read yet.
            result_ = {archived, text};
        }
        guikit::PostAppMessage(target_, guikit::kWmApp + kTransferResult);
    }

    void OnRequestsDropped(const std::vector<CmdRequest>& dropped) override
    {
        {
            std::lock_guard hold(droppedLock_);
            // Appended, not assigned, so requests dropped in several rounds before the handler
            // runs are all kept.
            dropped_.insert(dropped_.end(), dropped.begin(), dropped.end());
        }
        guikit::PostAppMessage(target_, guikit::kWmApp + kRequestsDropped);
    }
    void OnSensorText(const std::string& text) override
    {
        {
            std::lock_guard hold(textsLock_);
            texts_.push_back(text);
        }
        guikit::PostAppMessage(target_, guikit::kWmApp + kSensorText);
    }
    std::vector<std::string> TakeSensorTexts()
    {
        std::lock_guard hold(textsLock_);
        // Hands over the whole list and leaves an empty one. After two quick posts the first take
        // gets both texts and the second gets none, so a caller must accept an empty list.
        return std::exchange(texts_, {});
    }
    std::vector<CmdRequest> TakeDropped()
    {
        std::lock_guard hold(droppedLock_);
        return std::exchange(dropped_, {});
    }

    // Call this before reading the status block. If the flag were cleared after the read, a status
    // arriving in between would get no message.
    void StatusTaken() { statusPending_ = false; }
    std::vector<std::string> TakeAlerts()
    {
        std::lock_guard<std::mutex> hold(alertsLock_);
        return std::exchange(alerts_, {});
    }
    std::pair<bool, std::string> LastResult()
    {
        std::lock_guard hold(resultLock_);
        // Returns a copy and leaves the result in place, unlike the Take methods.
        return result_;
    }

private:
    QObject* target_;
    std::mutex resultLock_;
    std::pair<bool, std::string> result_;
    std::atomic<bool> statusPending_{false};
    std::mutex alertsLock_;
    std::vector<std::string> alerts_;
    std::mutex droppedLock_;
    std::vector<CmdRequest> dropped_;
    std::mutex textsLock_;
    std::vector<std::string> texts_;
};

struct CTarnwick_TestDlg::GuiCallGate {
    std::mutex mutex;
    std::condition_variable done;
    bool closed = false;
    int waiting = 0;  // calls whose thread waits for the GUI thread
};

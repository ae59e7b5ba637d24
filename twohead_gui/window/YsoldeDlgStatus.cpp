// Ysolde's main window each second: the panel's lamps, the status lines, the fault window and the archive's state.
#include "twohead_gui/window/YsoldeDlg.h"

#include "guikit/AppMessage.h"
#include "twohead_gui/CommSubsystem.h"
#include "twohead_gui/GuiMessageLevels.h"
#include "twohead_gui/window/ConfirmDialogs.h"
#include "twohead_gui/window/ControlDlg.h"
#include "twohead_gui/window/StatusLineLabel.h"
#include "twohead_gui/window/StatusLog.h"

#include <QFontMetrics>
#include <QMetaObject>
#include <QThread>

#include <algorithm>
#include <array>
#include <mutex>
#include <string>

namespace ysolde {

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
    // A lost head's "off" that comes after the operator disabled that head, while every enabled
    // head is there, is out of date: it would switch off the archive of the heads that scan.
    if (!on && LinkOffOutOfDate())
        return;
    // Through the panel, so its button and lamp say what the links did. A lost link's supervisor
    // says "off" on every pass until the switch is off, so on a busy window a second "off" comes
    // after the first one switched archiving off: it must not forget that the link did it, or
    // archiving never comes back.
    archiveOffByLink_ = !on && (archiveOffByLink_ || archivingOn_);
    panel_->SetArchive(on);
}

bool CYsoldeDlg::LinkOffOutOfDate() const
{
    bool anyDisabled = false;
    for (int head = 1; head <= 2; ++head) {
        if (!links_->HeadEnabled(head))
            anyDisabled = true;
        else if (!links_->HeadLinksUp(head) || !links_->DataLinkUp(head))
            return false;
    }
    return anyDisabled;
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

}  // namespace ysolde

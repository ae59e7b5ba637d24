// What the control panel asks of Ysolde's main window (scans, gain, replay, archive settings, heads), and the graphs.
#include "twohead_gui/window/YsoldeDlg.h"

#include "protocol/ScanLineRecord.h"
#include "twohead_gui/CommSubsystem.h"
#include "twohead_gui/GuiMessageLevels.h"
#include "twohead_gui/window/ControlDlg.h"
#include "twohead_gui/window/GraphCanvas.h"
#include "twohead_gui/window/StatusLog.h"
#include "twohead_gui/window/StatusText.h"

#include <QLabel>

#include <algorithm>
#include <mutex>
#include <string>

namespace ysolde {

// Each scan line updates the head's clock in the panel, and then goes to that head's graph unless
// the profile rule below holds it back.
void CYsoldeDlg::GraphSink::OnScanLine(int head, const ScanLineRecord& record, bool lastOfPacket)
{
    // Head numbers start at 1 and index a two-element array as head - 1, so a 0 would wrap to a
    // huge size_t if it got past this check.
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

// The panel's way to change mode, with a replay file. The mode kept is the one the links report
// afterwards, not the one asked for.
void CYsoldeDlg::SetOperationMode(int mode, const std::string& replayFile)
{
    links_->SetMode(mode, replayFile);
    // A replay file the links refused leaves them live.
    operationMode_ = links_->Mode();
    // Live mode (0) and mode 2 take the panel's graph settings at once; modes 1 and 3 leave the
    // graphs as they are.
    if (operationMode_ != 1 && operationMode_ != 3)
        ApplyGraphParameters();
    ShowGraphTitles();
}

int CYsoldeDlg::OperationMode() const
{
    // The panel exists before the links do during start-up, so until then the answer is -1, the
    // same value operationMode_ starts with.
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
    // A copy, because TakePanelSettings overwrites options_.headAddress and the loop compares old
    // with new.
    const auto addresses = options_.headAddress;
    TakePanelSettings();
    if (!links_ || ended_)
        return;
    for (int head = 1; head <= 2; ++head) {
        const size_t i = static_cast<size_t>(head - 1);
        // A head enabled now that was left out at start-up is connected at once; a disabled one
        // is stopped and let go.
        const bool opened = links_->HeadOpened(head);
        // The opened flag is read before this call because the call can connect the head. A head
        // first connected here already uses the new address and needs no warning; one that was
        // open before gets it if its address changed.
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

// Needs links_, which OnInitDialog makes only after the panel.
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
        // An out-of-range type is forced to the nearest valid one: -1 becomes 0 and 5 becomes 2.
        p.type = static_cast<GraphType>(std::clamp(s.graphType, 0, 2));
        p.alignment = static_cast<uint8_t>(s.alignment);
        p.colourScale = static_cast<uint8_t>(s.colourScale);
        p.pixelSize = s.graph.pixelSize;
        p.rangeMin = s.graph.rangeMin;
        p.rangeMax = s.graph.rangeMax;
        p.intensityMin = s.graph.intensityMin;
        p.intensityMax = s.graph.intensityMax;
        // Width limits and the X flip are set per head; the other parameters are the same for both
        // graphs.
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
    // Windows are arranged again only when the type or alignment differs from options_; a change
    // of colour or range alone just repaints the canvases.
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
    const auto text = [](float v) { return QString::fromStdString(ScaleLabel(v)); };
    const size_t g = head == 2 ? 1 : 0;
    widthMin_[g]->setText(text(widthMin));
    widthMax_[g]->setText(text(widthMax));
    // If either range limit is kEmpty, both range labels keep their last text, while the width
    // labels above are always replaced.
    if (rangeMin != LidarGraph::kEmpty && rangeMax != LidarGraph::kEmpty) {
        rangeMin_[g]->setText(text(rangeMin));
        rangeMax_[g]->setText(text(rangeMax));
    }
}

QString CYsoldeDlg::ScaleLabelText(int head, int which) const
{
    const size_t g = head == 2 ? 1 : 0;
    const QLabel* labels[4] = {widthMin_[g], widthMax_[g], rangeMin_[g], rangeMax_[g]};
    // An index outside 0 to 3 is clamped, so 7 reads the range maximum.
    return labels[std::clamp(which, 0, 3)]->text();
}

void CYsoldeDlg::GetStatusBlocks(StatusCopy& head1, StatusCopy& head2) const
{
    // One lock covers both copies, so the two blocks belong together. The length comes from the
    // source, so each StatusCopy must hold at least a whole StatusBlock.
    std::lock_guard lock(statusLock_);
    std::copy(status_[0].begin(), status_[0].end(), head1.begin());
    std::copy(status_[1].begin(), status_[1].end(), head2.begin());
}

raa::CalibrationBlock CYsoldeDlg::Head1Calibration() const
{
    // Before the links exist the caller gets a value-initialised block instead of a failure.
    return links_ ? links_->Calibration().Calibration(1) : raa::CalibrationBlock{};
}

}  // namespace ysolde

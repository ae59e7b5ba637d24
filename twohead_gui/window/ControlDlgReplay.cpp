// The control panel's live and replay modes: the replay file, its start, stop, resume and seek.
#include "twohead_gui/window/ControlDlg.h"

#include "twohead_gui/GuiMessageLevels.h"
#include "twohead_gui/window/ControlDlgHelpers.h"
#include "twohead_gui/window/Led.h"
#include "utils/MessageSink.h"

#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>

#include <string>

namespace ysolde {

using namespace controldlg;

// --- replay -----------------------------------------------------------------------------------

void ControlDlg::SetMode(int mode)
{
    // The old mode is read before it is overwritten, so the live message below is logged only on a
    // change from a replay mode, not when live mode is asked for again.
    const bool wasLive = mode_ == 0;
    mode_ = mode;
    std::string file = settings_.replayFile;
    host_.SetOperationMode(mode, FolderOfText(file).string());
    // A replay file the links refused leaves them live: the panel follows them.
    const int taken = host_.OperationMode();
    // A negative answer means the host cannot tell, and the requested mode stands. If mode 2 was
    // asked for and the links answer 0, both the local mode and mode_ become 0 and the live branch
    // below sets the lamps.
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

// Hides all three replay buttons, then shows at most one: Stop in modes 2 and 3, Resume in mode 1
// while the host is busy with a replay, Start otherwise.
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
    // A running scan is stopped first, then playback is put in mode 1 while the user chooses.
    // Cancelling leaves the former file and path as they were.
    if (lasersOn_) Stop();
    SetMode(1);
    const QString chosen = chooseReplayFile();
    if (!chosen.isEmpty()) {
        settings_.replayFile = QDir::fromNativeSeparators(chosen).toStdString();
        ShowPath(replayFile_, settings_.replayFile, 2 * kPathWidth);
        replayFileSize_ = static_cast<uint64_t>(QFileInfo(chosen).size());
        // The lamp turns blue before SetMode: if the links refuse the file, SetMode falls back to
        // live and turns it grey, which a later call here would undo.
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
    // The size is taken afresh at each start because OnTimer1 divides by it; a missing file gives
    // 0, which holds the bar at 0.
    replayFileSize_ = static_cast<uint64_t>(QFileInfo(QString::fromStdString(settings_.replayFile)).size());
    SetLamp(replayLamp_, kBlue);
    SetMode(2);
}

void ControlDlg::ReplayStop() { SetMode(1); }

void ControlDlg::ReplayResume() { SetMode(3); }

// Leaves playback in mode 1 at the new position; it goes on when ReplayResume asks for mode 3.
void ControlDlg::SeekReleased(int percent)
{
    SetMode(1);
    host_.SeekReplay(percent);
    replayProgress_->setValue(percent);
}

}  // namespace ysolde

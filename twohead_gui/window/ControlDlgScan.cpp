// The control panel's scan start and stop, the archive switch, the lamps and clocks the window feeds, and its timers.
#include "twohead_gui/window/ControlDlg.h"

#include "platform/Clock.h"
#include "twohead_gui/GuiMessageLevels.h"
#include "twohead_gui/window/LaserStateLamp.h"
#include "twohead_gui/window/Led.h"
#include "utils/MessageSink.h"

#include <QLabel>
#include <QMetaObject>
#include <QProgressBar>
#include <QPushButton>

#include <algorithm>
#include <cstring>

namespace ysolde {

namespace {

// Copies the bytes because an offset in the block need not be aligned for a float. The offset is
// not checked: four bytes must fit in the 199, so 195 is the highest usable one.
float StatusFloat(const StatusCopy& status, size_t offset)
{
    float value;
    std::memcpy(&value, status.data() + offset, sizeof value);
    return value;
}

}  // namespace

// --- scanning ---------------------------------------------------------------------------------

void ControlDlg::StartStop()
{
    if (!host_.SystemStarted()) {
        host_.ShowSystemStartWarning();
        return;
    }
    // Any replay is left before the press is handled as a start or a stop. When the lasers are on
    // this sets the live lamp green for a moment, and Stop then turns it grey.
    SetMode(0);
    if (lasersOn_) {
        Stop();
        return;
    }
    payloads_[0] = BuildGuiPayload(settings_.sensor, 1);
    payloads_[1] = BuildGuiPayload(settings_.sensor, 2);
    // The result is a bit mask, not a count: 1 is head 1 alone, 2 is head 2 alone, 3 is both.
    // HeadScanning tests these bits later.
    headsStarted_ = host_.StartScan(payloads_[0], payloads_[1]);
    if (headsStarted_ == 0) {
        // No head took the start: the lasers stay off and the next press starts again.
        ::Log(log_, guilevel::kError, "ERROR - No head connected: the lasers were not started.");
        // The payloads outlive this call, so the start flag is cleared in them, as ShowStopped
        // does after a stop.
        payloads_[0].start = payloads_[1].start = 0;
        return;
    }
    lasersOn_ = true;
    SetLamp(liveLamp_, kGreen);
    startScan_->setText("Stop Scan");
    startScan_->setProperty("image", "scanning");
    blink_ = false;
    // One lamp covers both heads, so the rule gets the larger code: 5 and 8 give 8.
    laserRule_.Start(std::max(payloads_[0].laserPowerCode, payloads_[1].laserPowerCode), headsStarted_, platform::Now());
    laserState_->Show(laserRule_.Shown());
}

void ControlDlg::Stop()
{
    host_.StopScan();
    ShowStopped();
}

// Puts only the panel in the stopped state and sends nothing to the heads; Stop does the sending
// before it calls this.
void ControlDlg::ShowStopped()
{
    lasersOn_ = false;
    headsStarted_ = 0;
    payloads_[0].start = 0;
    payloads_[1].start = 0;
    startScan_->setText("Start Scan");
    startScan_->setProperty("image", "stopped");
    laserRule_.Stop();
    laserState_->Show(laserRule_.Shown());
    SetLamp(liveLamp_, kGrey);
}

// Needs both the head's bit from the last start and its own report. With headsStarted_ at 1, head
// 2 does not count as scanning even if its status says 1.
bool ControlDlg::HeadScanning(int head, const StatusCopy& status) const
{
    return (headsStarted_ & (head == 1 ? 1u : 2u)) != 0 && status[kStatusLaserState] == 1;
}

// The switch shows what the host answered, not what was asked, so a refused request puts the
// button back to off.
void ControlDlg::SetArchive(bool on)
{
    ShowArchiveSwitch(host_.EnableArchiving(on));
}

void ControlDlg::ShowArchiveSwitch(bool on, const QString& why)
{
    archiveButton_->setChecked(on);
    archiveButton_->setToolTip(why);
    archiveLamp_->setToolTip(why);
    // In replay the lamp keeps the blank that SetMode gave it; the next change to live sets it
    // from the host.
    if (mode_ == 0) SetLamp(archiveLamp_, on ? kGreen : kRed);
}

void ControlDlg::SetStatusLamp(int index, bool on)
{
    if (index < 1 || index >= static_cast<int>(lamps_.size()) || !lamps_[static_cast<size_t>(index)]) return;
    SetLamp(lamps_[static_cast<size_t>(index)], on ? kGreen : kRed);
}

// Can be called outside the GUI thread: the exchange lets one call per new second through, and the
// queued call sets the text in the label's own thread. Many tags within second 17 cause one
// update.
void ControlDlg::ShowHeadTime(int head, const TimeTag& tag)
{
    if (head != 1 && head != 2) return;
    const int second = tag.GetSecond();
    if (lastSecondShown_[static_cast<size_t>(head - 1)].exchange(second) == second) return;
    const QString text = QString::asprintf("%02d:%02d:%02d", tag.GetHour(), tag.GetMinute(), second);
    QLabel* clock = clocks_[static_cast<size_t>(head - 1)];
    QMetaObject::invokeMethod(clock, [clock, text] { clock->setText(text); }, Qt::QueuedConnection);
}

void ControlDlg::SetActiveLaserPower(int head1Code, int head2Code)
{
    // A code without a known power is kept as -1, which OnTimer2 shows as a question mark, while
    // the rule receives the codes unchanged.
    activeLaserPower_ = {ActiveLaserPower(head1Code).value_or(-1), ActiveLaserPower(head2Code).value_or(-1)};
    laserRule_.ReportCodes(head1Code, head2Code, platform::Now());
}

// Head 1 is preferred whenever its control link is up, then head 2; with neither, a fixed 1.34 is
// returned.
double ControlDlg::ReportedWaterIndex() const
{
    StatusCopy head1{}, head2{};
    host_.GetStatusBlocks(head1, head2);
    if (head1[kStatusControlLink] != 0) return StatusFloat(head1, kStatusIndex);
    if (head2[kStatusControlLink] != 0) return StatusFloat(head2, kStatusIndex);
    return 1.34;
}

void ControlDlg::OnTimer1()
{
    // Multiplying before the integer division keeps the percentage: 250 of 1000 bytes gives 25,
    // while dividing first would give 0.
    replayProgress_->setValue(replayFileSize_ == 0 ? 0 : static_cast<int>(host_.ReplayBytesRead() * 100 / replayFileSize_));
}

void ControlDlg::OnTimer2()
{
    laserRule_.Tick();
    if (lasersOn_) {
        StatusCopy head1{}, head2{};
        host_.GetStatusBlocks(head1, head2);
        // Each of the three texts is four characters wide, so the two columns stay in place as
        // values change.
        const auto power = [this](int head, bool scanning) {
            const int value = activeLaserPower_[static_cast<size_t>(head - 1)];
            if (!scanning) return QString(" off");
            return value < 0 ? QString("   ?") : QString::asprintf("%4d", value);
        };
        const bool scanning1 = HeadScanning(1, head1);
        const bool scanning2 = HeadScanning(2, head2);
        activePower_->setText(power(1, scanning1) + "  " + power(2, scanning2));
        // The rule gets the reported laser states without the headsStarted_ test, so a laser that
        // is on in a head outside the mask still reaches it.
        laserRule_.ReportLasers(head1[kStatusLaserState] == 1, head2[kStatusLaserState] == 1);
        blink_ = !blink_;
        startScan_->setProperty("image", blink_ ? "scanning1" : "scanning2");
    } else {
        activePower_->setText("off off");
    }
    laserState_->Show(laserRule_.Shown());
    // A stop asked for through the flag is carried out here, at the end of a timer pass. The flag
    // is cleared first, so one request gives one stop.
    if (stopRequest_) {
        stopRequest_ = false;
        Stop();
    }
}

}  // namespace ysolde

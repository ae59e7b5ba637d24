#pragma once
// What the control panel asks of Ysolde's main window: the links, the archive, the graphs, the
// status copies and the window's size. The main window implements it; tests give a fake, so the
// panel and its dialogs are tested without heads.
#include "protocol/NXPacket.h"
#include "twohead_gui/RaaFormat.h"

#include <array>
#include <cstdint>
#include <string>

namespace ysolde {

inline constexpr size_t kStatusBlockSize = 199;
using StatusCopy = std::array<uint8_t, kStatusBlockSize>;

enum class WindowSizeOp { Shrink, Grow, Compact, Fill, Restore };

class ControlHost {
public:
    virtual ~ControlHost() = default;

    // The last one-second check: every enabled head connected and initialised.
    virtual bool SystemStarted() const = 0;
    // Hands each head its configuration when its control and text links are up; the heads that
    // took it (bit 0 head 1, bit 1 head 2).
    virtual unsigned QueueGuiConfigs(const NXGuiConfig& head1, const NXGuiConfig& head2) = 0;
    virtual void QueueGain(int head, uint8_t code) = 0;
    virtual void StopArchive(bool stopped) = 0;
    // Archiving on or off through the main window (it refuses without data and job folders).
    virtual bool EnableArchiving(bool on) = 0;
    virtual bool ArchivingOn() const = 0;
    // Live (0) or replay (1 paused, 2 playing, 3 resumed) for the links and the graph titles.
    virtual void SetOperationMode(int mode, const std::string& replayFile) = 0;
    virtual bool ReplayBusy() const = 0;
    virtual uint64_t ReplayBytesRead() const = 0;
    virtual void SeekReplay(int percent) = 0;
    virtual void EmergencyStopPressed() = 0;
    // The graph parameters changed: the main window takes both graph locks and applies them.
    virtual void ApplyGraphParameters() = 0;
    virtual void ShowGraphTitles() = 0;
    // Copies of both heads' status blocks (zeros for a head whose links are down).
    virtual void GetStatusBlocks(StatusCopy& head1, StatusCopy& head2) const = 0;
    // Head 1's latest calibration block (zeros until it answered).
    virtual raa::CalibrationBlock Head1Calibration() const = 0;
    virtual void ResizeWindow(WindowSizeOp op) = 0;
    virtual void CloseRequested() = 0;
    // The start warning: the system is not initialised.
    virtual void ShowSystemStartWarning() = 0;
    // The mode the links are in after the last SetOperationMode (a refused replay file leaves
    // them live); -1 when the host does not know.
    virtual int OperationMode() const { return -1; }
    // A start went out to at least one head: the start-of-lasers alarm sounds.
    virtual void RequestAlarm() {}
    // The archive dialog changed the archive settings: the archive takes them at once (an open
    // file keeps its name; the next file is made with them).
    virtual void ArchiveSettingsChanged() {}
    // The address dialog changed which heads are enabled or where they are.
    virtual void HeadsChanged() {}
};

}  // namespace ysolde

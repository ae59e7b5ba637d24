#pragma once
// The latest status block, the latest manual-mode acquisition and the name of the latest
// received recording, as the link threads store them and the dialogs read them. Copies in and
// out are made under a lock and nothing else is done while it is held.
#include "protocol/ManModeAcqPacket.h"
#include "platform/Clock.h"
#include "protocol/StatusBlock.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

class StatusStore {
public:
    static constexpr std::size_t kMaxText = 255;

    StatusStore();

    // A status the controller sent: it is current from now on.
    void SetStatus(const StatusBlock& status);
    // A status no controller sent (the cleared block of a lost link): stored, but nothing in it
    // is known until the next SetStatus.
    void SetUnknownStatus(const StatusBlock& status);
    StatusBlock GetStatus() const;
    // True while the stored status came from the controller no longer ago than `maxAge`: a
    // window shows the laser, voltages and faults only then, and unknown otherwise.
    bool StatusCurrent(std::chrono::milliseconds maxAge) const;
    // False from a SetUnknownStatus (and before the first status) to the next SetStatus.
    bool StatusKnown() const;
    // When the controller's last status was stored (the epoch when none is known).
    platform::SteadyTime StatusAt() const;
    void SetManualData(const ManModeAcqPacket& packet);
    void GetManualData(ManModeAcqPacket& packet) const;
    // How many acquisitions came in so far: a new one shows the acquisition running.
    uint64_t ManualDataCount() const;
    void SetText(std::string_view text);  // cut to 255 characters
    std::string GetText() const;

private:
    mutable std::mutex statusLock_;  // the status block and the text
    mutable std::mutex dataLock_;    // the manual data packet
    StatusBlock status_;
    std::optional<platform::SteadyTime> statusAt_;  // when the controller's last status came
    ManModeAcqPacket manual_;
    uint64_t manualCount_ = 0;
    std::string text_;
};

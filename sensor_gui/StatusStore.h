#pragma once
// The latest status block, the latest manual-mode acquisition and the name of the latest
// received recording, as the link threads store them and the dialogs read them. Copies in and
// out are made under a lock and nothing else is done while it is held.
#include "protocol/ManModeAcqPacket.h"
#include "protocol/StatusBlock.h"

#include <mutex>
#include <string>
#include <string_view>

class StatusStore {
public:
    static constexpr std::size_t kMaxText = 255;

    StatusStore();

    void SetStatus(const StatusBlock& status);
    StatusBlock GetStatus() const;
    void SetManualData(const ManModeAcqPacket& packet);
    void GetManualData(ManModeAcqPacket& packet) const;
    void SetText(std::string_view text);  // cut to 255 characters
    std::string GetText() const;

private:
    mutable std::mutex statusLock_;  // the status block and the text
    mutable std::mutex dataLock_;    // the manual data packet
    StatusBlock status_;
    ManModeAcqPacket manual_;
    std::string text_;
};
